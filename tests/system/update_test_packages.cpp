// Makes the update tests' packages once per build, as a build step:
//
//   update_test_packages <folder> <service program>
//
// writes into <folder> the three 0.5.41 packages of the update runtime tests
// (unsigned.msi, and signed.msi and other.msi signed by the expected and by
// another signer; they hold README.txt alone, in a folder of their own
// beside the product folder ("Tessaryn Notes"), so installing one leaves the
// running service in place), the whole-cycle package cycle.msi (signed; README.txt and
// a copy of the built service that reports 0.5.41, signed with the test
// package signer as installed services are), and the file "made" last.
// Where wixl, osslsigncode or msiextract is missing it writes nothing but
// "tools-missing", and the tests skip. A service whose version text cannot be
// replaced (see copy_service_with_version) gets no whole-cycle package but
// "cycle-refused" with the reason, which fails the whole-cycle test.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "test_packages.h"

namespace fs = std::filesystem;
using namespace tessaryn::testing;

namespace {

int failed(const std::string& why) {
  fmt::print(stderr, "update_test_packages: {}\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return failed("usage: update_test_packages <folder> <service program>");
  const fs::path folder = argv[1];
  const fs::path service = argv[2];
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder / "scratch");
  if (package_tools_missing()) {
    std::ofstream(folder / "tools-missing") << "osslsigncode, wixl or msiextract is missing\n";
    return 0;
  }
  const fs::path readme = folder / "README.txt";
  std::ofstream(readme) << "release 0.5.41\n";
  const fs::path unsigned_msi = folder / "unsigned.msi";
  if (!build_product_msi(folder / "scratch", unsigned_msi, "0.5.41", {{"README.txt", readme}},
                         "Tessaryn Notes"))
    return failed("wixl failed");
  if (!sign_msi(unsigned_msi, folder / "signed.msi", "signer") ||
      !sign_msi(unsigned_msi, folder / "other.msi", "other-signer"))
    return failed("osslsigncode failed");

  const fs::path cycle = folder / "cycle";
  fs::create_directories(cycle);
  const fs::path newer = cycle / "tessaryn-vpn-service.exe";
  if (auto refused = copy_service_with_version(service, newer, "0.5.41")) {
    // The other packages stand; the whole-cycle test fails with the reason.
    std::ofstream(folder / "cycle-refused") << *refused << "\n";
    fs::remove_all(folder / "scratch", error);
    std::ofstream(folder / "made") << "\n";
    return 0;
  }
  if (!sign_package(newer)) return failed("sign-package failed");
  const fs::path cycle_msi = cycle / "unsigned.msi";
  if (!build_product_msi(folder / "scratch", cycle_msi, "0.5.41",
                         {{"README.txt", readme},
                          {"service/tessaryn-vpn-service.exe", newer},
                          {"service/tessaryn-vpn-service.exe.p7s", newer.string() + ".p7s"}}))
    return failed("wixl failed on the whole-cycle package");
  if (!sign_msi(cycle_msi, folder / "cycle.msi", "signer")) return failed("osslsigncode failed");
  fs::remove(cycle_msi, error);
  fs::remove_all(folder / "scratch", error);
  std::ofstream(folder / "made") << "\n";
  return 0;
}
