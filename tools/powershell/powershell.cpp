// powershell.exe (System32/WindowsPowerShell/v1.0): runs only the system's own
// scripts, each recognised by its exact text and argument form; anything else
// is refused with a line on standard error and exit code 1, before anything is
// checked or started. No shell ever runs: each script is a C++ function doing
// what the PowerShell text does, with the same exit codes.
//
// The Authenticode script (-NoProfile -NonInteractive -Command <script>):
//   1  TESSARYN_VERIFY_PATH is unset or names no regular file (or another step
//      fails, as an error under $ErrorActionPreference = 'Stop' would)
//   3  the signature is not valid: `osslsigncode verify` against the machine's
//      trust file fails, or the signature names no signer
//   4  the signer certificate's SHA-256 (its DER, lower-case hexadecimal)
//      differs, compared case-sensitively, from TESSARYN_VERIFY_CERT_SHA256
//   0  otherwise
//
// The package identity script (-NoLogo -NoProfile -NonInteractive -Command
// <script>): the script this build embeds is POSIX sh, run by /bin/sh with
// PATH=/usr/bin:/bin and neither ENV nor BASH_ENV, the machine's trust file
// as its first argument; its exit code and streams are the stand-in's.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypto/sha.h"
#include "platform/known_folders.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "admission/package_identity_script.h"
#include "update_manifest/authenticode_script.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

constexpr const char* kOsslsigncode = "/usr/bin/osslsigncode";

constexpr int kFailed = 1;
constexpr int kSignatureInvalid = 3;
constexpr int kOtherSigner = 4;

int failed(std::string_view why) {
  fmt::print(stderr, "powershell.exe: {}\n", why);
  return kFailed;
}

// Runs osslsigncode with its output discarded and its errors on ours; the
// exit code, or none when it could not run to its end.
std::optional<platform::ExitCode> osslsigncode(std::vector<std::string> arguments) {
  auto process = platform::spawn({.program = kOsslsigncode,
                                  .arguments = std::move(arguments),
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::null(),
                                  .std_err = platform::Stdio::inherit()});
  if (!process) {
    fmt::print(stderr, "powershell.exe: failed to start {}: {}\n", kOsslsigncode,
               process.error().text());
    return std::nullopt;
  }
  auto ended = process->wait();
  if (!ended) return std::nullopt;
  return *ended;
}

struct Pkcs7Free {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

// The SHA-256 of the DER of the PKCS#7's first signer, as lower-case
// hexadecimal; empty when there is none.
std::string signer_digest(const std::vector<unsigned char>& der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return {};
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr) return {};
  std::string hex;
  if (sk_X509_num(signers) > 0) {
    unsigned char* cert = nullptr;
    int length = i2d_X509(sk_X509_value(signers, 0), &cert);
    if (length > 0) {
      auto digest = crypto::compute_sha256(
          std::span<const std::uint8_t>(cert, static_cast<std::size_t>(length)));
      hex = fmt::format("{:02x}", fmt::join(digest, ""));
    }
    OPENSSL_free(cert);
  }
  sk_X509_free(signers);
  return hex;
}

int check_authenticode_signer() {
  const char* path = std::getenv(update_manifest::kAuthenticodeVariablePath.data());
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
    return failed("TESSARYN_VERIFY_PATH names no file");
  auto trust = platform::machine_trust_file();
  if (!trust) return failed(trust.error());

  auto verified = osslsigncode({"verify", "-in", path, "-CAfile", trust->string()});
  if (!verified) return kFailed;
  if (*verified != 0) return kSignatureInvalid;

  std::error_code no_temp;
  auto folder = platform::PrivateFolder::create(fs::temp_directory_path(no_temp),
                                                "tessaryn-authenticode-");
  if (!folder)
    return failed(fmt::format("failed to create a temporary folder: {}", folder.error().text()));
  const fs::path signature = folder->path() / "signature.p7";
  auto extracted =
      osslsigncode({"extract-signature", "-in", path, "-out", signature.string()});
  if (!extracted) return kFailed;
  if (*extracted != 0) return failed("the signature could not be extracted");
  std::ifstream in(signature, std::ios::binary);
  std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return failed("the extracted signature could not be read");

  const std::string digest = signer_digest(der);
  if (digest.empty()) return kSignatureInvalid;
  const char* expected = std::getenv(update_manifest::kAuthenticodeVariableDigest.data());
  if (expected == nullptr || digest != expected) return kOtherSigner;
  return 0;
}

extern "C" char** environ;

int run_package_identity_script() {
  auto trust = platform::machine_trust_file();
  if (!trust) return failed(trust.error());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::string_view name = text.substr(0, text.find('='));
    if (name == "PATH" || name == "ENV" || name == "BASH_ENV") continue;
    environment.emplace_back(text);
  }
  environment.emplace_back("PATH=/usr/bin:/bin");
  auto process = platform::spawn(
      {.program = "/bin/sh",
       .arguments = {"-c", std::string(admission::kPackageIdentityScript), "powershell.exe",
                     trust->string()},
       .environment = std::move(environment),
       .std_in = platform::Stdio::inherit(),
       .std_out = platform::Stdio::inherit(),
       .std_err = platform::Stdio::inherit()});
  if (!process) return failed(fmt::format("failed to start /bin/sh: {}", process.error().text()));
  auto ended = process->wait();
  if (!ended) return failed(fmt::format("failed to wait for /bin/sh: {}", ended.error().text()));
  if ((*ended & 0x80000000u) != 0) return kFailed;
  return static_cast<int>(*ended);
}

struct Script {
  std::vector<std::string_view> options;  // the arguments before the text
  std::string_view text;
  int (*run)();
};

const Script kScripts[] = {
    {{"-NoProfile", "-NonInteractive", "-Command"},
     update_manifest::kAuthenticodeScript,
     check_authenticode_signer},
    {{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"},
     admission::kPackageIdentityScript,
     run_package_identity_script},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const Script& script : kScripts) {
    if (args.size() == script.options.size() + 1 &&
        std::equal(script.options.begin(), script.options.end(), args.begin()) &&
        args.back() == script.text)
      return script.run();
  }
  return failed("this stand-in runs only the system's own scripts");
}
