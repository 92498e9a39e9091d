#pragma once

// Real MSI packages for the update tests: built with wixl, signed with
// osslsigncode under the test CA of tests/support/test-ca.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::testing {

// tests/support/test-ca.
std::filesystem::path test_ca_folder();

// Whether osslsigncode, wixl and msiextract are installed.
bool package_tools_missing();

// Runs a program to its end with its output discarded; its exit code, or -1.
int run_quietly(const std::string& program, std::vector<std::string> arguments,
                std::optional<std::filesystem::path> folder = {});

// A small product package in `out`: Tessaryn\README.txt and
// Tessaryn\service\tessaryn-vpn-service.exe under the 64-bit Program Files
// folder, their texts naming `version`. `folder` is the build's scratch folder.
bool build_msi(const std::filesystem::path& folder, const std::filesystem::path& out,
               std::string_view version);

// One file of a product package: its name below the product folder
// ("service/tessaryn-vpn-service.exe") and where its bytes come from.
struct PackageFile {
  std::string name;
  std::filesystem::path source;
};

// A product package of version `version` holding `files` under
// `product_folder`\ (Tessaryn\) in the 64-bit Program Files folder.
bool build_product_msi(const std::filesystem::path& folder, const std::filesystem::path& out,
                       std::string_view version, const std::vector<PackageFile>& files,
                       std::string_view product_folder = "Tessaryn");

// A copy of the service program that reports `version` (as long as
// "0.5.40"): the program's one "0.5.40", the product version constant, is
// replaced byte for byte. Fails, saying why, when the program holds that text
// inside a longer one, or not exactly once.
std::optional<std::string> copy_service_with_version(const std::filesystem::path& service,
                                                     const std::filesystem::path& out,
                                                     std::string_view version);

// Signs `in` into `out` with the certificate and key `<signer>.pem`/`.key`.
bool sign_msi(const std::filesystem::path& in, const std::filesystem::path& out,
              std::string_view signer);

// tests/support/package-signer/sign-package: the detached signature
// "<file>.p7s" the package identity reads, by the pinned test signer with
// one time stamp of the test authority unless `options` say otherwise.
bool sign_package(const std::filesystem::path& file, std::vector<std::string> options = {});

// SHA-256 of a PEM certificate's DER bytes, lower-case hexadecimal.
std::string certificate_sha256(const std::filesystem::path& pem);

// Puts a CA into a machine root's trust file.
void trust_ca(const std::filesystem::path& machine_root, const std::filesystem::path& ca);

}  // namespace tessaryn::testing
