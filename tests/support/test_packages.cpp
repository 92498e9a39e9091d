#include "test_packages.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "crypto/sha.h"
#include "platform/process.h"
#include "tessaryn_paths.h"

namespace tessaryn::testing {

namespace fs = std::filesystem;

fs::path test_ca_folder() { return fs::path(TESSARYN_SOURCE_DIR) / "tests/support/test-ca"; }

bool package_tools_missing() {
  for (const char* tool : {"/usr/bin/osslsigncode", "/usr/bin/wixl", "/usr/bin/msiextract"})
    if (!fs::exists(tool)) return true;
  return false;
}

int run_quietly(const std::string& program, std::vector<std::string> arguments,
                std::optional<fs::path> folder) {
  auto process = platform::spawn(
      {.program = program, .arguments = std::move(arguments), .working_folder = folder});
  if (!process) return -1;
  auto ended = process->wait_for(std::chrono::seconds(60));
  return ended && *ended ? static_cast<int>(**ended) : -1;
}

bool build_msi(const fs::path& folder, const fs::path& out, std::string_view version) {
  fs::create_directories(folder / "payload/service");
  std::ofstream(folder / "payload/README.txt") << "release " << version << "\n";
  std::ofstream(folder / "payload/service/tessaryn-vpn-service.exe") << "service " << version;
  std::ofstream(folder / "product.wxs") << fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Tessaryn" Language="1033" Version="{0}" Manufacturer="Tessaryn Test"
           UpgradeCode="6f1d2a7e-52a4-4b36-9d41-0c3b1f8e2a10">
    <Package InstallerVersion="500" Compressed="yes"/>
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="Tessaryn">
          <Component Id="Readme" Guid="*" Win64="yes">
            <File Id="Readme" Source="payload/README.txt" KeyPath="yes"/>
          </Component>
          <Directory Id="ServiceDir" Name="service">
            <Component Id="Service" Guid="*" Win64="yes">
              <File Id="Service" Source="payload/service/tessaryn-vpn-service.exe" KeyPath="yes"/>
            </Component>
          </Directory>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Readme"/><ComponentRef Id="Service"/></Feature>
  </Product>
</Wix>
)",
                                                       version);
  // wixl finds the sources relative to its working folder only.
  return run_quietly("/usr/bin/wixl", {"-a", "x64", "-o", out.string(), "product.wxs"}, folder) == 0;
}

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

std::string certificate_sha256(const fs::path& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "r"), std::fclose);
  if (!file) return {};
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  const auto digest = crypto::compute_sha256(std::span<const std::uint8_t>(der, std::size_t(length)));
  OPENSSL_free(der);
  X509_free(cert);
  return crypto::to_lower_hex(digest);
}

void trust_ca(const fs::path& machine_root, const fs::path& ca) {
  fs::create_directories(machine_root / "etc/ssl/certs");
  fs::copy_file(ca, machine_root / "etc/ssl/certs/ca-certificates.crt",
                fs::copy_options::overwrite_existing);
}

}  // namespace tessaryn::testing
