/*
 * Builds, alters and signs real installer packages by driving installed command-line tools, and
 * takes exit code 0 as a tool's sign of success. A list of payload files becomes both a folder
 * tree on disk and a matching WiX source text, which wixl packs into an MSI; signing is a separate
 * step on the finished file. The functions share no state in memory, but a build keeps its payload
 * folder and product.wxs under fixed names in the scratch folder, so two builds must not use one
 * scratch folder at the same time.
 */
#include "test_packages.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "platform/process.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;

fs::path test_ca_folder() { return fs::path(TESSARYN_SOURCE_DIR) / "tests/support/test-ca"; }

// One absent tool is enough for true. Only these fixed paths count, since the builders run the
// tools by full path and a copy elsewhere on PATH would not help them.
bool package_tools_missing() {
  for (const char* tool : {"/usr/bin/osslsigncode", "/usr/bin/wixl", "/usr/bin/msiextract"})
    if (!fs::exists(tool)) return true;
  return false;
}

// A failed spawn, a failed wait and a run past the time limit all give -1, so callers that compare
// with 0 treat them like the tool's own failure.
int run_quietly(const std::string& program, std::vector<std::string> arguments,
                std::optional<fs::path> folder) {
  auto process = platform::spawn(
      {.program = program, .arguments = std::move(arguments), .working_folder = folder});
  if (!process) return -1;
  // Only a tool that never ends is failed: wixl packing the sanitizer build's
  // 85 MB service took over a minute on a loaded machine.
  auto ended = process->wait_for(std::chrono::minutes(10));
  // The outer value tells that the wait itself worked, the inner one that the process ended in
  // time. Otherwise the process is killed and then waited for, so that it does not outlive the
  // call.
  if (ended && *ended) return static_cast<int>(**ended);
  (void)process->kill();
  (void)process->wait();
  return -1;
}

namespace {

// The Directory and Component elements of one folder of the payload and of
// the folders below it.
struct PayloadFolder {
  std::map<std::string, PayloadFolder> folders;
  std::vector<std::string> files;  // names below the product folder
};

// Appends to `wxs` and `components`. Both the component list and the directory counter are passed
// by reference through the recursion, which keeps the ids unique over the whole tree; `depth` only
// sets the indent.
void write_folder(const PayloadFolder& folder, std::string& wxs,
                  std::vector<std::string>& components, int& directories, int depth) {
  const std::string indent(std::size_t(depth) * 2, ' ');
  for (const std::string& file : folder.files) {
    // The number is the count of components so far: after two files the next one gets File2, and
    // its component CFile2.
    const std::string id = fmt::format("File{}", components.size());
    wxs += fmt::format(
        "{0}<Component Id=\"C{1}\" Guid=\"*\" Win64=\"yes\">\n"
        "{0}  <File Id=\"{1}\" Name=\"{2}\" Source=\"payload/{3}\" KeyPath=\"yes\"/>\n"
        "{0}</Component>\n",
        indent, id, fs::path(file).filename().string(), file);
    components.push_back("C" + id);
  }
  for (const auto& [name, inner] : folder.folders) {
    wxs += fmt::format("{}<Directory Id=\"D{}\" Name=\"{}\">\n", indent, directories++, name);
    // The counter has already moved on here, so a folder inside D0 becomes D1 and cannot repeat
    // its parent's id.
    write_folder(inner, wxs, components, directories, depth + 1);
    wxs += fmt::format("{}</Directory>\n", indent);
  }
}

}  // namespace

bool build_product_msi(const fs::path& folder, const fs::path& out, std::string_view version,
                       const std::vector<PackageFile>& files, std::string_view product_folder) {
  PayloadFolder top;
  std::error_code error;
  fs::remove_all(folder / "payload", error);
  for (const PackageFile& file : files) {
    const fs::path name(file.name);
    PayloadFolder* at = &top;
    // "service/a.exe" goes one node down, made on first use; "README.txt" has an empty parent
    // path, so the loop does not run and the file stays at the top.
    for (const fs::path& part : name.parent_path()) at = &at->folders[part.string()];
    at->files.push_back(file.name);
    // This form throws on failure, while a failed copy below is answered with false.
    fs::create_directories((folder / "payload" / name).parent_path());
    if (!fs::copy_file(file.source, folder / "payload" / name, fs::copy_options::overwrite_existing,
                       error))
      return false;
  }
  std::string body;
  std::vector<std::string> components;
  int directories = 0;
  // Depth 5 is ten spaces, the indent of INSTALLDIR's children in the template below.
  write_folder(top, body, components, directories, 5);
  // A component is installed through a feature that refers to it, so the single feature lists them
  // all.
  std::string references;
  for (const std::string& component : components)
    references += fmt::format("<ComponentRef Id=\"{}\"/>", component);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes
  // product.wxs before wixl reads it.
  std::ofstream(folder / "product.wxs") << fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tessaryn" Language="1033" Version="{0}" Manufacturer="Tessaryn Test"
           UpgradeCode="6f1d2a7e-52a4-4b36-9d41-0c3b1f8e2a10">
    <Package InstallerVersion="500" Compressed="yes"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="{3}">
{1}        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1">{2}</Feature>
  </Product>
</Wix>
)",
                                                       version, body, references, product_folder);
  // wixl finds the sources relative to its working folder only.
  return run_quietly("/usr/bin/wixl", {"-a", "x64", "-o", out.string(), "product.wxs"}, folder) == 0;
}

bool build_msi(const fs::path& folder, const fs::path& out, std::string_view version) {
  // The texts live outside "payload", because build_product_msi empties that folder before it
  // copies its sources.
  fs::create_directories(folder / "texts");
  std::ofstream(folder / "texts/README.txt") << "release " << version << "\n";
  std::ofstream(folder / "texts/service.exe") << "service " << version;
  return build_product_msi(folder, out, version,
                           {{"README.txt", folder / "texts/README.txt"},
                            {"service/tessaryn-vpn-service.exe", folder / "texts/service.exe"}});
}

// An empty optional means success; a text says what failed.
std::optional<std::string> copy_service_with_version(const fs::path& service, const fs::path& out,
                                                     std::string_view version) {
  constexpr std::string_view kBuilt = "0.5.40";
  // Equal length keeps every later byte of the program at its offset: "0.5.41" fits, "0.5.100" is
  // refused.
  if (version.size() != kBuilt.size()) return "the version must be as long as 0.5.40";
  std::string bytes = read_file(service);
  if (bytes.empty()) return "failed to read " + service.string();
  // The product version constant is the program's one literal of it, NUL on
  // both sides; any other copy would keep reporting the built version.
  std::size_t replaced = 0;
  for (auto at = bytes.find(kBuilt); at != std::string::npos; at = bytes.find(kBuilt, at + 1)) {
    // The bounds are tested before the neighbours are read, so a match at either end of the file
    // is refused without reading outside it.
    if (at == 0 || bytes[at - 1] != '\0' || at + kBuilt.size() >= bytes.size() ||
        bytes[at + kBuilt.size()] != '\0')
      return "the program holds 0.5.40 inside a longer text";
    bytes.replace(at, kBuilt.size(), version);
    ++replaced;
  }
  // So far only the copy in memory has changed; `out` is not touched unless exactly one place was
  // replaced.
  if (replaced != 1) return fmt::format("the program holds 0.5.40 {} times, not once", replaced);
  std::ofstream(out, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::error_code error;
  fs::permissions(out, fs::perms(0755), error);
  if (error) return "failed to write " + out.string();
  return std::nullopt;
}

// `signer` is a file stem in the test CA folder: "x" signs with x.pem and x.key.
bool sign_msi(const fs::path& in, const fs::path& out, std::string_view signer) {
  const fs::path ca = test_ca_folder();
  return run_quietly("/usr/bin/osslsigncode",
                     {"sign", "-certs", (ca / fmt::format("{}.pem", signer)).string(), "-key",
                      (ca / fmt::format("{}.key", signer)).string(), "-h", "sha256", "-in",
                      in.string(), "-out", out.string()}) == 0;
}

bool sign_package(const fs::path& file, std::vector<std::string> options) {
  options.push_back(file.string());
  return run_quietly(
             (fs::path(TESSARYN_SOURCE_DIR) / "tests/support/package-signer/sign-package").string(),
             std::move(options)) == 0;
}

// Gives an empty string when the file cannot be opened or holds no readable PEM certificate.
std::string certificate_sha256(const fs::path& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
  if (!file) return {};
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  const int length = i2d_X509(cert, &der);
  const auto digest = crypto::compute_sha256(std::span<const std::uint8_t>(der, std::size_t(length)));
  OPENSSL_free(der);
  X509_free(cert);
  return crypto::to_lower_hex(digest);
}

// The given file becomes the whole bundle of that machine root, so a second call replaces the
// first CA instead of adding one.
void trust_ca(const fs::path& machine_root, const fs::path& ca) {
  fs::create_directories(machine_root / "etc/ssl/certs");
  fs::copy_file(ca, machine_root / "etc/ssl/certs/ca-certificates.crt",
                fs::copy_options::overwrite_existing);
}

}  // namespace tessaryn::testing
