// The package identity end to end: a copy of the service, signed with openssl
// (detached DER CMS beside it), measured by its console mode through the
// installed powershell.exe stand-in and the embedded script.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "temporary_folder.h"
#include "temporary_machine.h"
#include "test_files.h"
#include "test_packages.h"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;

const fs::path kSupport = testing::test_ca_folder().parent_path();
const fs::path kPinned = kSupport / "package-signer";
const fs::path kTestCa = testing::test_ca_folder();

std::string base64url_sha256(std::string_view bytes) {
  auto digest = crypto::compute_sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return crypto::encode_base64url(digest);
}

std::string der_of(const fs::path& pem) {
  std::string hex = testing::certificate_sha256(pem);
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return crypto::encode_base64url(bytes);
}

struct Console {
  std::string out;
  std::string err;
  int exit_code = -1;
};

class PackageIdentitySystem : public ::testing::Test {
 public:
  void SetUp() override {
    machine_.install_tool("WindowsPowerShell/v1.0/powershell.exe", TESSARYN_POWERSHELL);
    testing::trust_ca(machine_.root(), kTestCa / "ca.pem");
    service_ = folder_.path() / "tessaryn-vpn-service.exe";
    fs::copy_file(TESSARYN_SERVICE_PROGRAM, service_);
  }

  void sign(const fs::path& certificate, const fs::path& key) const {
    ASSERT_EQ(testing::run_quietly("/usr/bin/openssl",
                                   {"cms", "-sign", "-binary", "-outform", "DER", "-in",
                                    service_.string(), "-signer", certificate.string(), "-inkey",
                                    key.string(), "-out", service_.string() + ".p7s"}),
              0);
  }

  Console identity() const {
    auto process = platform::spawn({.program = service_,
                                    .arguments = {"--phase9-package-identity-json"},
                                    .std_out = platform::Stdio::pipe(),
                                    .std_err = platform::Stdio::pipe()});
    EXPECT_TRUE(process.has_value());
    if (!process) return {};
    Console console;
    auto out = platform::read_to_limit(process->take_stdout().get(), 1 << 16);
    auto err = platform::read_to_limit(process->take_stderr().get(), 1 << 16);
    if (out) console.out.assign(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
    if (err) console.err.assign(reinterpret_cast<const char*>(err->bytes.data()), err->bytes.size());
    console.exit_code = static_cast<int>(process->wait().value_or(255));
    return console;
  }

  std::string expected(const fs::path& certificate) const {
    return fmt::format(
        R"({{"artifact_digest":"{}","platform":"windows","product_id":"app.tessaryn.desktop",)"
        R"("signer_digest":"{}","version":"0.5.40"}})"
        "\n",
        base64url_sha256(testing::read_file(service_)), der_of(certificate));
  }

  testing::TemporaryMachine machine_;
  testing::TemporaryFolder folder_;
  fs::path service_;
};

TEST_F(PackageIdentitySystem, APackageSignedByThePinnedSignerIsMeasured) {
#ifndef TESSARYN_TEST_ANCHORS
  GTEST_SKIP() << "the build does not pin the test package signer (cmake/test-trust-anchors.cmake)";
#endif
  sign(kPinned / "signer.pem", kPinned / "signer.key");
  const Console console = identity();
  EXPECT_EQ(console.out, expected(kPinned / "signer.pem"));
  EXPECT_EQ(console.err, "");
  EXPECT_EQ(console.exit_code, 0);
}

TEST_F(PackageIdentitySystem, APackageValidUnderTheMachinesTrustIsMeasured) {
  sign(kTestCa / "signer.pem", kTestCa / "signer.key");
  const Console console = identity();
  EXPECT_EQ(console.out, expected(kTestCa / "signer.pem"));
  EXPECT_EQ(console.exit_code, 0);
}

TEST_F(PackageIdentitySystem, AnUnsignedChangedOrForeignSignedPackageIsUnavailable) {
  struct Case {
    const char* name;
    void (*prepare)(const PackageIdentitySystem&);
  } cases[] = {
      {"no signature", [](const PackageIdentitySystem&) {}},
      {"one byte changed",
       [](const PackageIdentitySystem& t) {
         t.sign(kPinned / "signer.pem", kPinned / "signer.key");
         // The last byte lies in the section table, which no loader reads:
         // the changed program must still start, to find itself changed.
         std::string bytes = testing::read_file(t.service_);
         bytes.back() ^= 1;
         testing::write_file(t.service_, bytes);
       }},
      {"another certificate",
       [](const PackageIdentitySystem& t) {
         t.sign(kTestCa / "untrusted-server.pem", kTestCa / "untrusted-server.key");
       }},
      {"a signature of other content",
       [](const PackageIdentitySystem& t) {
         t.sign(kPinned / "signer.pem", kPinned / "signer.key");
         testing::write_file(t.service_.string() + ".p7s",
                             testing::read_file(t.service_.string() + ".p7s").substr(1));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(service_.string() + ".p7s");
    fs::copy_file(TESSARYN_SERVICE_PROGRAM, service_, fs::copy_options::overwrite_existing);
    c.prepare(*this);
    const Console console = identity();
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE\n");
    EXPECT_EQ(console.exit_code, 1);
  }
}

}  // namespace
}  // namespace tessaryn
