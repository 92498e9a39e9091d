// The package identity through the installed powershell.exe stand-in and the
// embedded script: a table of signatures (detached DER CMS made by the test
// support's package signer, time-stamped by the tests' own authority) and
// their outcomes, each measured on a small signed file; and the service's
// console mode end to end, on a signed copy of the service itself.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission/package_identity.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/writer.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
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
const fs::path kChains = kPinned / "chains";
const fs::path kTestCa = testing::test_ca_folder();
// Bytes that are not the signed file's, for a stamp over them.
const fs::path kOtherBytes = kTestCa / "ca.pem";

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
    // The test CA, and the root of the signer whose certificate expired in
    // 2020 and of its time-stamp authority.
    testing::trust_ca(machine_.root(), kTestCa / "ca.pem");
    auto trust = platform::machine_trust_file();
    ASSERT_TRUE(trust.has_value());
    testing::write_file(*trust,
                        testing::read_file(*trust) + testing::read_file(kChains / "dated-ca.pem"));
    // The table's rows sign and measure a small file: the script reads no
    // more of the service's program than its bytes, and signing, hashing
    // and starting the sanitizer builds' 70 MB service for every row took
    // two thirds of these tests' processor time.
    package_ = folder_.path() / "package.exe";
    testing::write_file(package_, "the bytes a package signature covers\n");
    package_digest_ = base64url_sha256(testing::read_file(package_));
  }

  void check(const struct Signing& row);

  // The service's console mode, run from `program`, which measures itself.
  static Console console_identity(const fs::path& program) {
    auto process = platform::spawn({.program = program,
                                    .arguments = {"--phase9-package-identity-json"},
                                    .std_out = platform::Stdio::pipe(),
                                    .std_err = platform::Stdio::pipe()});
    EXPECT_TRUE(process.has_value());
    if (!process) return {};
    Console console;
    auto out = platform::read_to_limit(process->take_stdout().get(), 1 << 16);
    auto err = platform::read_to_limit(process->take_stderr().get(), 1 << 16);
    if (out)
      console.out.assign(reinterpret_cast<const char*>(out->bytes.data()), out->bytes.size());
    if (err)
      console.err.assign(reinterpret_cast<const char*>(err->bytes.data()), err->bytes.size());
    console.exit_code = static_cast<int>(process->wait().value_or(255));
    return console;
  }

  // The identity's compact JSON for a file of `artifact_digest` signed by
  // `certificate`.
  static std::string expected(const std::string& artifact_digest, const fs::path& certificate) {
    return fmt::format(
        R"({{"artifact_digest":"{}","platform":"windows","product_id":"app.tessaryn.desktop",)"
        R"("signer_digest":"{}","version":"0.5.40"}})",
        artifact_digest, der_of(certificate));
  }

  testing::TemporaryMachine machine_;
  testing::TemporaryFolder folder_;
  fs::path package_;
  std::string package_digest_;
};

// The last byte of `file` flipped while it lives.
class ByteFlipped {
 public:
  explicit ByteFlipped(const fs::path& file) : file_(file) { flip(); }
  ~ByteFlipped() { flip(); }
  ByteFlipped(const ByteFlipped&) = delete;
  ByteFlipped& operator=(const ByteFlipped&) = delete;

 private:
  void flip() {
    std::fstream stream(file_, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(-1, std::ios::end);
    const int byte = stream.get();
    stream.seekp(-1, std::ios::end);
    stream.put(static_cast<char>(byte ^ 1));
    ASSERT_TRUE(stream.good()) << "failed to change the last byte of " << file_;
  }

  fs::path file_;
};

// What becomes of the file after it is signed.
enum class Afterwards {
  kNothing,
  kFileChanged,
  kSignatureTruncated,
  // The options sign another file, whose signature then lies beside the
  // measured file as its own.
  kSignatureOfOtherFile,
};

// One row: how the file is signed, what becomes of it afterwards, and the
// signer whose identity is measured (none: unavailable).
struct Signing {
  const char* name;
  std::vector<std::string> options;  // sign-package's; empty: left unsigned
  std::optional<fs::path> measured;
  Afterwards afterwards = Afterwards::kNothing;
};

const fs::path kTsa = kSupport / "time-stamp";

// Times around the end of the expired authorities' certificates (the chains
// folder's expired-tsa and stray-tsa), on the day the test signers share.
constexpr const char* kWhileTheAuthorityWasValid = "20261215120000Z";
constexpr const char* kAfterTheAuthoritysEnd = "20261216010000Z";
// Before the test CA's certificates and the pinned signer began (December
// 2026); the dated authority was valid then.
constexpr const char* kBeforeTheTestSigners = "20260601120000Z";
// While the signers of 2020 were valid, and after they ended.
constexpr const char* kIn2020 = "20200601120000Z";
constexpr const char* kIn2021 = "20210601120000Z";

std::vector<std::string> by(const fs::path& prefix, std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"--signer", prefix.string()});
  return more;
}

// The code signer that `intermediate` (of the chains folder) issued, the
// intermediate carried in the signature; no time stamp.
std::vector<std::string> under(const std::string& intermediate) {
  return by(kChains / (intermediate + "-signer"),
            {"--chain", (kChains / (intermediate + ".pem")).string(), "--no-time-stamp"});
}

// Counter-signers of the dated authority (trusted since 2019): `kind` is
// sign-package's option for each, `times` their times in that order.
std::vector<std::string> dated_stamps(const std::string& kind,
                                      const std::vector<const char*>& times) {
  std::vector<std::string> options;
  for (std::size_t i = 0; i < times.size(); ++i)
    options.insert(options.end(), {kind, (kChains / "dated-tsa").string()});
  for (const char* time : times) options.insert(options.end(), {"--stamp-time", time});
  return options;
}

std::vector<std::string> plus(std::vector<std::string> options,
                              const std::vector<std::string>& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

void PackageIdentitySystem::check(const Signing& row) {
  SCOPED_TRACE(row.name);
  const std::string signature = package_.string() + ".p7s";
  fs::remove(signature);
  if (row.afterwards == Afterwards::kSignatureOfOtherFile) {
    const fs::path other = folder_.path() / "other-file.exe";
    testing::write_file(other, "another program\n");
    std::vector<std::string> options = row.options;
    options.insert(options.end(), {"--out", signature});
    ASSERT_TRUE(testing::sign_package(other, options));
  } else if (!row.options.empty()) {
    ASSERT_TRUE(testing::sign_package(package_, row.options));
  }
  std::optional<ByteFlipped> changed;
  if (row.afterwards == Afterwards::kFileChanged) changed.emplace(package_);
  if (row.afterwards == Afterwards::kSignatureTruncated) {
    testing::write_file(signature, testing::read_file(signature).substr(1));
  }
  const auto identity = admission::read_package_identity({.executable = package_});
  if (row.measured) {
    ASSERT_TRUE(identity.has_value()) << identity.error();
    EXPECT_EQ(json::to_compact_json(*identity), expected(package_digest_, *row.measured));
  } else {
    ASSERT_FALSE(identity.has_value()) << json::to_compact_json(*identity);
    EXPECT_EQ(identity.error(), admission::kPackageIdentityUnavailable);
  }
}

// The service's console mode measures the program it runs from: its own
// signed copy, not a file beside it, and not once it has changed.
TEST_F(PackageIdentitySystem, TheServicesConsoleModeMeasuresItsOwnProgram) {
  const fs::path service = folder_.path() / "tessaryn-vpn-service.exe";
  fs::copy_file(TESSARYN_SERVICE_PROGRAM, service);
  const std::string digest = base64url_sha256(testing::read_file(service));
  const Console unsigned_copy = console_identity(service);
  EXPECT_EQ(unsigned_copy.out, "");
  EXPECT_EQ(unsigned_copy.err, "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE\n");
  EXPECT_EQ(unsigned_copy.exit_code, 1);

  ASSERT_TRUE(testing::sign_package(service, by(kTestCa / "signer", {"--no-time-stamp"})));
  const Console signed_copy = console_identity(service);
  EXPECT_EQ(signed_copy.out, expected(digest, kTestCa / "signer.pem") + "\n");
  EXPECT_EQ(signed_copy.err, "");
  EXPECT_EQ(signed_copy.exit_code, 0);

  // The last byte lies in the section table, which no loader reads: the
  // changed program still starts, to find itself changed.
  const ByteFlipped changed(service);
  const Console changed_copy = console_identity(service);
  EXPECT_EQ(changed_copy.out, "");
  EXPECT_EQ(changed_copy.err, "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE\n");
  EXPECT_EQ(changed_copy.exit_code, 1);
}

// "Valid": a signer under the machine's trust whose certificate is for code
// signing, as is every certificate of its chain that states usages; no time
// stamp is asked of it.
TEST_F(PackageIdentitySystem, ASignatureValidUnderTheMachinesTrustNeedsACodeSigningSigner) {
  const Signing rows[] = {
      {"no signature", {}, std::nullopt},
      {"trusted code-signing signer", by(kTestCa / "signer", {"--no-time-stamp"}),
       kTestCa / "signer.pem"},
      {"trusted signer without code-signing usage", by(kTestCa / "server", {"--no-time-stamp"}),
       std::nullopt},
      {"a signer no machine trusts", by(kTestCa / "untrusted-server", {"--no-time-stamp"}),
       std::nullopt},
      {"trusted signer, file changed after signing", by(kTestCa / "signer", {"--no-time-stamp"}),
       std::nullopt, Afterwards::kFileChanged},
      {"code-signing signer under an intermediate for e-mail protection only", under("email-ca"),
       std::nullopt},
      {"code-signing signer under an intermediate that states no usages", under("open-ca"),
       kChains / "open-ca-signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// A time-stamped signature under the machine's trust is judged at the time
// of its time stamp: a product whose signer has expired since keeps its
// identity.
TEST_F(PackageIdentitySystem, AValidSignatureIsJudgedAtTheTimeOfItsTimeStamp) {
  const fs::path expired = kChains / "expired-signer";
  const auto stamped_at = [&](const char* time) {
    return by(expired, {"--time-stamp", (kChains / "dated-tsa").string(), "--stamp-time", time});
  };
  const Signing rows[] = {
      {"signer of 2020, time-stamped in 2020", stamped_at("20200601120000Z"),
       kChains / "expired-signer.pem"},
      {"signer of 2020, time-stamped in 2021", stamped_at("20210601120000Z"), std::nullopt},
      {"signer of 2020, no time stamp", by(expired, {"--no-time-stamp"}), std::nullopt},
      {"signer of 2020, time-stamped in 2020 by an authority expired since",
       by(expired,
          {"--time-stamp", (kChains / "expired-tsa").string(), "--stamp-time", "20200601120000Z"}),
       kChains / "expired-signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// With several counter-signers the chain must hold at the time of each:
// Windows dates it by one of them, and no choice of it is then more lenient.
TEST_F(PackageIdentitySystem, AValidSignatureIsJudgedAtTheTimeOfEveryCounterSigner) {
  const fs::path expired = kChains / "expired-signer";
  const fs::path recent = kTestCa / "signer";  // valid since December 2026
  const Signing rows[] = {
      {"signer of 2020, two time stamps of 2020",
       by(expired, dated_stamps("--time-stamp", {kIn2020, kIn2020})),
       kChains / "expired-signer.pem"},
      {"signer of 2020, time stamps of 2020 and of 2021",
       by(expired, dated_stamps("--time-stamp", {kIn2020, kIn2021})), std::nullopt},
      {"recent signer, one time stamp from before it began",
       by(recent, dated_stamps("--time-stamp", {kBeforeTheTestSigners})), std::nullopt},
      {"recent signer, two time stamps from before it began",
       by(recent, dated_stamps("--time-stamp", {kBeforeTheTestSigners, kBeforeTheTestSigners})),
       std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// A signer stating the lifetime-signing usage is judged now: its signatures
// lapse with it, whatever time stamps they carry.
TEST_F(PackageIdentitySystem, AValidSignatureOfALifetimeSignerIsJudgedNow) {
  const Signing rows[] = {
      {"lifetime signer of 2020, time-stamped in 2020",
       by(kChains / "expired-lifetime-signer", dated_stamps("--time-stamp", {kIn2020})),
       std::nullopt},
      {"signer of 2020 without that usage, time-stamped in 2020",
       by(kChains / "expired-signer", dated_stamps("--time-stamp", {kIn2020})),
       kChains / "expired-signer.pem"},
      {"lifetime signer valid now, time-stamped now",
       by(kChains / "lifetime-signer", {"--time-stamp", (kChains / "dated-tsa").string()}),
       kChains / "lifetime-signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// Authenticode's older time stamp, a PKCS#9 counter-signature, is verified
// and dates the signature as a token does; one that fails is an error of the
// signature.
TEST_F(PackageIdentitySystem, AValidSignatureIsDatedByAPkcs9CounterSignature) {
  const fs::path expired = kChains / "expired-signer";
  const std::vector<std::string> by_the_authority = {"--counter-signature",
                                                     (kTsa / "tsa").string()};
  const Signing rows[] = {
      {"trusted signer, a good counter-signature", by(kTestCa / "signer", by_the_authority),
       kTestCa / "signer.pem"},
      {"trusted signer, its counter-signature's signature broken",
       by(kTestCa / "signer", plus(by_the_authority, {"--break-token"})), std::nullopt},
      {"trusted signer, a counter-signature over a SHA-384 digest",
       by(kTestCa / "signer", plus(by_the_authority, {"--stamp-digest", "sha384"})),
       kTestCa / "signer.pem"},
      {"trusted signer, a counter-signature by a certificate stating no time stamping",
       by(kTestCa / "signer", {"--counter-signature", (kTsa / "bare-tsa").string()}), std::nullopt},
      {"signer of 2020, counter-signed in 2020",
       by(expired, dated_stamps("--counter-signature", {kIn2020})), kChains / "expired-signer.pem"},
      {"signer of 2020, counter-signed in 2021",
       by(expired, dated_stamps("--counter-signature", {kIn2021})), std::nullopt},
      {"signer of 2020, counter-signed and time-stamped in 2020",
       by(expired, plus(dated_stamps("--counter-signature", {kIn2020}),
                        dated_stamps("--time-stamp", {kIn2020}))),
       kChains / "expired-signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// A PKCS#9 counter-signature's one message digest, of the signature value,
// is all that binds it to the signature it dates: one taken from a signature
// of other bytes by the same expired key would date this one. RFC 5652
// allows one message digest and one signing time.
TEST_F(PackageIdentitySystem, APkcs9CounterSignatureIsBoundToTheSignatureItDates) {
  const auto counter_signed_in_2020 = [](std::vector<std::string> more) {
    return by(kChains / "expired-signer",
              plus(dated_stamps("--counter-signature", {kIn2020}), more));
  };
  const Signing rows[] = {
      {"signer of 2020, counter-signed in 2020", counter_signed_in_2020({}),
       kChains / "expired-signer.pem"},
      {"signer of 2020, counter-signed in 2020 over other bytes",
       counter_signed_in_2020({"--stamp-over", kOtherBytes.string()}), std::nullopt},
      {"signer of 2020, counter-signed in 2020 without a signing time",
       counter_signed_in_2020({"--stamp-attributes", "no-signing-time"}), std::nullopt},
      // The first of each would date the signer while it was valid.
      {"signer of 2020, counter-signed with two signing times, of 2020 and of 2021",
       counter_signed_in_2020({"--stamp-attributes", "two-signing-times"}), std::nullopt},
      {"signer of 2020, counter-signed in 2020 with two message digests, the true one first",
       counter_signed_in_2020({"--stamp-attributes", "two-digests"}), std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// A counter-signer's signature is read by the algorithm its SignerInfo
// names, with that algorithm's parameters: RSA PKCS#1 v1.5 (elsewhere),
// RSA-PSS or ECDSA, which must be of the authority's key. Those that pass
// date the signer of 2020.
TEST_F(PackageIdentitySystem, ACounterSignerIsReadByItsOwnAlgorithm) {
  for (const char* kind : {"--time-stamp", "--counter-signature"}) {
    SCOPED_TRACE(kind);
    const auto stamped = [&](std::vector<const char*> authorities, std::vector<std::string> more) {
      std::vector<std::string> options = {"--stamp-time", kIn2020};
      for (const char* authority : authorities)
        options.insert(options.end(), {kind, (kChains / authority).string()});
      return by(kChains / "expired-signer", plus(options, more));
    };
    const Signing rows[] = {
        {"one signed with RSA-PSS, one with ECDSA",
         stamped({"dated-tsa", "ec-tsa"}, {"--stamp-rsa-pss"}), kChains / "expired-signer.pem"},
        {"signed with RSA-PSS, its parameters naming another salt length",
         stamped({"dated-tsa"},
                 {"--stamp-rsa-pss", "--stamp-signature-algorithm", "rsassa-pss-salt-20"}),
         std::nullopt},
        {"signed with ECDSA, named rsaEncryption",
         stamped({"ec-tsa"}, {"--stamp-signature-algorithm", "rsaEncryption"}), std::nullopt},
        // Windows' PSS verification takes one digest for both.
        {"signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
         stamped({"dated-tsa"}, {"--stamp-rsa-pss", "--mgf1-digest", "sha384"}), std::nullopt},
    };
    for (const Signing& row : rows) check(row);
  }
}

// The signer's own RSA-PSS signature hashes its mask (MGF1) with the digest
// it signs with, as a counter-signer's must: Windows' PSS verification takes
// one digest for both, and OpenSSL's CMS verification any mask.
TEST_F(PackageIdentitySystem, ASignersRsaPssSignatureMasksWithItsOwnDigest) {
  const std::vector<std::string> pss = {"--rsa-pss"};
  const std::vector<std::string> other_mask = {"--rsa-pss", "--mgf1-digest", "sha384"};
  std::vector<Signing> rows = {
      {"trusted signer, signed with RSA-PSS",
       by(kTestCa / "signer", plus({"--no-time-stamp"}, pss)), kTestCa / "signer.pem"},
      {"trusted signer, signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
       by(kTestCa / "signer", plus({"--no-time-stamp"}, other_mask)), std::nullopt},
  };
#ifdef TESSARYN_TEST_ANCHORS
  rows.push_back({"pinned signer, signed with RSA-PSS", pss, kPinned / "signer.pem"});
  rows.push_back({"pinned signer, signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
                  other_mask, std::nullopt});
#endif
  for (const Signing& row : rows) check(row);
}

// Every certificate whose signature a chain's building checks (all but its
// trust anchor) is held to that rule too, on every road: Windows cannot
// verify such a certificate's signature, and OpenSSL's chain building takes
// any mask. The test CA signed the chains folder's pss-* certificates with
// RSA-PSS of SHA-256, masked with SHA-256 (pss-signer, pss-tsa), SHA-384 or
// SHA-1 (which its parameters leave unnamed).
TEST_F(PackageIdentitySystem, EveryCertificateOfAChainMasksWithItsOwnDigest) {
  const auto authority = [](const char* kind, const char* name) {
    return std::vector<std::string>{kind, (kChains / name).string()};
  };
  std::vector<Signing> rows = {
      {"a signer the test CA signed with RSA-PSS, its mask of its own digest",
       by(kChains / "pss-signer", {"--no-time-stamp"}), kChains / "pss-signer.pem"},
      {"a signer the test CA signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
       by(kChains / "pss-sha384-mask-signer", {"--no-time-stamp"}), std::nullopt},
      {"a signer under an intermediate signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
       under("pss-sha384-mask-ca"), std::nullopt},
      {"trusted signer, a token of an authority signed with RSA-PSS, its mask of its own digest",
       by(kTestCa / "signer", authority("--time-stamp", "pss-tsa")), kTestCa / "signer.pem"},
      {"trusted signer, a token of an authority signed with RSA-PSS of SHA-256, its mask MGF1 of "
       "SHA-384",
       by(kTestCa / "signer", authority("--time-stamp", "pss-sha384-mask-tsa")), std::nullopt},
      {"trusted signer, a PKCS#9 counter-signature of an authority signed with RSA-PSS, its mask "
       "of its own digest",
       by(kTestCa / "signer", authority("--counter-signature", "pss-tsa")), kTestCa / "signer.pem"},
      {"trusted signer, a PKCS#9 counter-signature of an authority signed with RSA-PSS of "
       "SHA-256, its mask MGF1 of SHA-1",
       by(kTestCa / "signer", authority("--counter-signature", "pss-sha1-mask-tsa")), std::nullopt},
  };
#ifdef TESSARYN_TEST_ANCHORS
  rows.push_back(
      {"pinned signer, a token of an authority signed with RSA-PSS, its mask of its own digest",
       authority("--time-stamp", "pss-tsa"), kPinned / "signer.pem"});
  rows.push_back(
      {"pinned signer, a token of an authority signed with RSA-PSS of SHA-256, its "
       "mask MGF1 of SHA-384",
       authority("--time-stamp", "pss-sha384-mask-tsa"), std::nullopt});
#endif
  for (const Signing& row : rows) check(row);
}

// The signer's signature algorithm, where its name states a digest, states
// the one the SignerInfo signs with, as a counter-signer's must: a name
// stating another leaves in doubt which one was signed with.
TEST_F(PackageIdentitySystem, ASignersAlgorithmNamesTheDigestItSignsWith) {
  const auto named = [](const char* algorithm) {
    return by(kTestCa / "signer", {"--no-time-stamp", "--signature-algorithm", algorithm});
  };
  std::vector<Signing> rows = {
      {"trusted signer, named sha256WithRSAEncryption over a SHA-256 signature",
       named("sha256WithRSAEncryption"), kTestCa / "signer.pem"},
      {"trusted signer, named sha384WithRSAEncryption over a SHA-256 signature",
       named("sha384WithRSAEncryption"), std::nullopt},
  };
#ifdef TESSARYN_TEST_ANCHORS
  rows.push_back({"pinned signer, named md5WithRSAEncryption over a SHA-256 signature",
                  {"--signature-algorithm", "md5WithRSAEncryption"},
                  std::nullopt});
#endif
  for (const Signing& row : rows) check(row);
}

// A time-stamp authority must state time stamping, as Windows reads it:
// critical or not, alone or beside other usages; so must every certificate
// of its chain that states usages.
TEST_F(PackageIdentitySystem, AValidSignaturesAuthorityStatesTimeStamping) {
  const auto token_by = [](const fs::path& authority) {
    return by(kTestCa / "signer",
              {"--time-stamp", (kTsa / "tsa").string(), "--token-signed-by", authority.string()});
  };
  const Signing rows[] = {
      {"an authority stating time stamping alone and critical", token_by(kTsa / "tsa"),
       kTestCa / "signer.pem"},
      {"an authority stating time stamping, not critical", token_by(kTsa / "loose-tsa"),
       kTestCa / "signer.pem"},
      {"an authority stating time stamping beside code signing", token_by(kTsa / "mixed-tsa"),
       kTestCa / "signer.pem"},
      {"an authority stating no extended key usage", token_by(kTsa / "bare-tsa"), std::nullopt},
      {"an authority under an intermediate for e-mail protection only",
       by(kTestCa / "signer", {"--time-stamp", (kChains / "email-ca-tsa").string(), "--stamp-chain",
                               (kChains / "email-ca.pem").string()}),
       std::nullopt},
      {"an authority under an intermediate that states no usages",
       by(kTestCa / "signer", {"--time-stamp", (kChains / "open-ca-tsa").string(), "--stamp-chain",
                               (kChains / "open-ca.pem").string()}),
       kTestCa / "signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// A token's imprint may be any SHA-2 digest of the signature value.
TEST_F(PackageIdentitySystem, AValidSignaturesTokenMayImprintAnySha2Digest) {
  const auto digest = [](const char* name) {
    return by(kTestCa / "signer", {"--stamp-digest", name});
  };
  const Signing rows[] = {
      {"a SHA-384 imprint", digest("sha384"), kTestCa / "signer.pem"},
      {"a SHA-512 imprint", digest("sha512"), kTestCa / "signer.pem"},
      {"a SHA-1 imprint", digest("sha1"), std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// A counter-signer that fails its checks is an error of the signature: a
// signer the machine trusts, valid now, is not judged now in its place.
TEST_F(PackageIdentitySystem, AValidSignatureNeedsItsTimeStampToPass) {
  const Signing rows[] = {
      {"trusted signer, its token's signature broken", by(kTestCa / "signer", {"--break-token"}),
       std::nullopt},
      {"trusted signer, its token made after its authority's certificate ended",
       by(kTestCa / "signer", {"--time-stamp", (kChains / "expired-tsa").string(), "--stamp-time",
                               kAfterTheAuthoritysEnd}),
       std::nullopt},
      {"trusted signer, a PKCS#9 counter-signature that countersigns nothing",
       by(kTestCa / "signer", {"--no-time-stamp", "--pkcs9-counter-signature"}), std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// The pinned signer, whom no machine trusts, passes with exactly one time
// stamp over its signature value from an authority the machine trusts.
TEST_F(PackageIdentitySystem, ThePinnedSignerNeedsOneTrustedTimeStampOverItsSignature) {
#ifndef TESSARYN_TEST_ANCHORS
  GTEST_SKIP() << "the build does not pin the test package signer (cmake/test-trust-anchors.cmake)";
#endif
  const std::string tsa = (kTsa / "tsa").string();
  const Signing rows[] = {
      {"pinned signer with one good token", {"--time-stamp", tsa}, kPinned / "signer.pem"},
      {"pinned signer, a token signed as a plain CMS by the authority",
       {"--time-stamp", tsa, "--token-signed-by", tsa},
       kPinned / "signer.pem"},
      // An authority that also signs code signs other content: its signature
      // of bytes that read as a TSTInfo, named a token, would date the
      // signer whenever those bytes say.
      {"a signature of data by an authority that also signs code, named a token",
       {"--time-stamp", tsa, "--token-signed-by", (kTsa / "mixed-tsa").string(),
        "--token-signed-as-data"},
       std::nullopt},
      {"a token over other bytes",
       {"--time-stamp", tsa, "--stamp-over", kOtherBytes.string()},
       std::nullopt},
      {"a token from an untrusted authority",
       {"--time-stamp", (kTsa / "untrusted-tsa").string()},
       std::nullopt},
      {"a token whose certificate lacks the time-stamping usage",
       {"--time-stamp", tsa, "--token-signed-by", (kTestCa / "signer").string()},
       std::nullopt},
      {"a file changed after signing",
       {"--time-stamp", tsa},
       std::nullopt,
       Afterwards::kFileChanged},
  };
  for (const Signing& row : rows) check(row);
}

// The pinned signer's token is read as on the other road: its authority
// states time stamping, critical or not, its imprint is a SHA-2 digest, and
// its RSA-PSS signature masks with its own digest.
TEST_F(PackageIdentitySystem, ThePinnedSignersTimeStampIsReadAsWindowsReadsIt) {
#ifndef TESSARYN_TEST_ANCHORS
  GTEST_SKIP() << "the build does not pin the test package signer (cmake/test-trust-anchors.cmake)";
#endif
  const auto token_by = [](const char* authority) {
    return std::vector<std::string>{"--time-stamp", (kTsa / "tsa").string(), "--token-signed-by",
                                    (kTsa / authority).string()};
  };
  const Signing rows[] = {
      {"pinned signer, an authority stating time stamping, not critical", token_by("loose-tsa"),
       kPinned / "signer.pem"},
      {"pinned signer, an authority stating time stamping beside code signing",
       token_by("mixed-tsa"), kPinned / "signer.pem"},
      {"pinned signer, an authority stating no extended key usage", token_by("bare-tsa"),
       std::nullopt},
      {"pinned signer, a SHA-512 imprint", {"--stamp-digest", "sha512"}, kPinned / "signer.pem"},
      {"pinned signer, a SHA-1 imprint", {"--stamp-digest", "sha1"}, std::nullopt},
      {"pinned signer, a token signed with RSA-PSS", {"--stamp-rsa-pss"}, kPinned / "signer.pem"},
      {"pinned signer, a token signed with RSA-PSS of SHA-256, its mask MGF1 of SHA-384",
       {"--stamp-rsa-pss", "--mgf1-digest", "sha384"},
       std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// A time stamp outlives its authority's certificate: its chain is judged at
// the time the token gives, which must lie inside the validity of every
// certificate of that chain, and must still lead to a root the machine
// trusts.
TEST_F(PackageIdentitySystem, ThePinnedSignersTimeStampIsJudgedAtItsOwnTime) {
#ifndef TESSARYN_TEST_ANCHORS
  GTEST_SKIP() << "the build does not pin the test package signer (cmake/test-trust-anchors.cmake)";
#endif
  const auto stamped = [](const char* authority, const char* time) {
    return std::vector<std::string>{"--time-stamp", (kChains / authority).string(), "--stamp-time",
                                    time};
  };
  const Signing rows[] = {
      {"pinned signer, its token made while its authority's certificate was valid",
       stamped("expired-tsa", kWhileTheAuthorityWasValid), kPinned / "signer.pem"},
      {"pinned signer, its token made after its authority's certificate ended",
       stamped("expired-tsa", kAfterTheAuthoritysEnd), std::nullopt},
      {"pinned signer, its token from an authority under no root the machine trusts",
       stamped("stray-tsa", kWhileTheAuthorityWasValid), std::nullopt},
      // The pinned certificate must have been valid at the stamp's time too.
      {"pinned signer, its token made before the pinned certificate began",
       stamped("dated-tsa", kBeforeTheTestSigners), std::nullopt},
      {"pinned signer, its token of the same authority made now",
       {"--time-stamp", (kChains / "dated-tsa").string()},
       kPinned / "signer.pem"},
  };
  for (const Signing& row : rows) check(row);
}

// The one counter-signer is counted among every RFC 3161 token the signer
// carries, in CMS's attribute or in Authenticode's own.
TEST_F(PackageIdentitySystem, ThePinnedSignerCountsEveryTokenAsACounterSigner) {
#ifndef TESSARYN_TEST_ANCHORS
  GTEST_SKIP() << "the build does not pin the test package signer (cmake/test-trust-anchors.cmake)";
#endif
  const std::string tsa = (kTsa / "tsa").string();
  const Signing rows[] = {
      {"no token", {"--no-time-stamp"}, std::nullopt},
      {"pinned signer, its one token in Authenticode's attribute",
       {"--authenticode-time-stamp", tsa},
       kPinned / "signer.pem"},
      {"two tokens", {"--time-stamp", tsa, "--time-stamp", tsa}, std::nullopt},
      {"a second token in Authenticode's attribute",
       {"--time-stamp", tsa, "--authenticode-time-stamp", tsa},
       std::nullopt},
      // A PKCS#9 counter-signature is a counter-signer, but not the token
      // this road asks for.
      {"a good PKCS#9 counter-signature alone", {"--counter-signature", tsa}, std::nullopt},
      {"a good token and a good PKCS#9 counter-signature",
       {"--time-stamp", tsa, "--counter-signature", tsa},
       std::nullopt},
  };
  for (const Signing& row : rows) check(row);
}

// A good signature of another file, beside the measured file as its own, by
// either road's signer.
TEST_F(PackageIdentitySystem, ASignatureOfOtherContentIsUnavailable) {
  const Signing rows[] = {
      {"trusted code-signing signer", by(kTestCa / "signer", {"--no-time-stamp"}), std::nullopt,
       Afterwards::kSignatureOfOtherFile},
#ifdef TESSARYN_TEST_ANCHORS
      // Without the test anchors no pin names this signer: the row would pass
      // for that alone.
      {"pinned signer with one good token",
       {"--time-stamp", (kTsa / "tsa").string()},
       std::nullopt,
       Afterwards::kSignatureOfOtherFile},
#endif
  };
  for (const Signing& row : rows) check(row);
}

// A signer the machine trusts, whose whole signature would be valid.
TEST_F(PackageIdentitySystem, ATruncatedSignatureIsUnavailable) {
  check({"trusted code-signing signer, first byte cut off",
         by(kTestCa / "signer", {"--no-time-stamp"}), std::nullopt,
         Afterwards::kSignatureTruncated});
}

}  // namespace
}  // namespace tessaryn
