/*
 * Tests the journal signing key and the credential keys, both of which rest on a key storage
 * provider that keeps keys as files. The fixture stacks the layers: a file-backed provider does
 * the work, a fake around it counts calls and can replace single results, and the two key stores
 * talk to the fake. The tests then spoil a property, a blob, a signature or the file itself below
 * the stores and expect kUnavailable, which must stay distinct from the successful but empty
 * result for an absent key. OpenSSL checks the exported key and the signature independently.
 */
#include "journal/cng_keys.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "fake_key_storage.h"
#include "platform/known_folders.h"
#include "platform/security_descriptor.h"
#include "temporary_machine.h"
#include "terminal_in_place.h"
#include "test_files.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;
using platform::KeyStatus;
using testing::FakeKeyStorageProvider;
using Call = FakeKeyStorageProvider::Call;

// Four times five characters plus two make 22, the suffix length a credential key name needs; the
// refused names below try 21 and 23. Upper and lower case, digit, underscore and hyphen all occur
// in it.
constexpr std::string_view kSuffix = "Ab0_-Ab0_-Ab0_-Ab0_-Ab";
const std::string kCredentialName = std::string(kCredentialKeyPrefix) + std::string(kSuffix);

// Writes each character as a little-endian UTF-16 unit and adds a two-byte terminator, so "RSA"
// becomes 8 bytes. The zero high byte is right for ASCII text only.
std::vector<std::uint8_t> utf16(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}
// Least significant byte first, as the provider's numeric properties are laid out: 2048 gives 0,
// 8, 0, 0.
std::vector<std::uint8_t> u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

using testing::read_file;

class CngKeysTest : public ::testing::Test {
 protected:
  fs::path key_file(std::string_view name) const {
    return platform::key_storage_folder().value() / (std::string(name) + ".key");
  }

  // A key made straight through the provider, as something outside the
  // service might.
  void make_key(std::string_view name, std::string_view algorithm, std::uint32_t length,
                std::uint32_t export_policy, std::uint32_t usage, std::string_view sddl) {
    auto p = real->open_storage_provider(platform::kSoftwareKeyStorageProvider).value();
    auto k = real->create_persisted_key(p, algorithm, name, 0x60).value();
    // The properties are set while the key is still being made, before finalize_key completes it.
    // A failed ASSERT here leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(real->set_property(k, platform::kLengthProperty, u32(length), 0));
    ASSERT_TRUE(real->set_property(k, platform::kExportPolicyProperty, u32(export_policy), 0));
    ASSERT_TRUE(real->set_property(k, platform::kKeyUsageProperty, u32(usage), 0));
    ASSERT_TRUE(real->set_property(k, platform::kSecurityDescrProperty, text_bytes(sddl), 0));
    ASSERT_TRUE(real->finalize_key(k, 0));
    ASSERT_TRUE(real->free_object(k));
    ASSERT_TRUE(real->free_object(p));
  }

  // The order of these members matters: they are built from the top down and destroyed in reverse.
  // The provider is therefore made after the temporary machine, and the key stores are gone before
  // the fake they were built on.
  testing::TemporaryMachine machine;
  std::unique_ptr<platform::KeyStorageProvider> real = platform::make_file_key_storage_provider();
  FakeKeyStorageProvider fake{*real};
  std::unique_ptr<JournalKeyProvider> journal_keys = make_cng_journal_key_provider(fake);
  std::unique_ptr<CredentialKeyStore> credentials = make_cng_credential_key_store(fake);
};

// The names miss the accepted form by version, by case, by a suffix one character short or long,
// by a character outside the suffix alphabet, by an empty suffix or by an added path.
TEST_F(CngKeysTest, RefusedNamesAndCiphertextSizesMakeNoProviderCall) {
  const std::string prefix(kCredentialKeyPrefix);
  for (const std::string& name :
       {std::string("Tessaryn.Phase9.JournalSigning.v2"), std::string("tessaryn.Phase9.JournalSigning.v1"),
        prefix + std::string(21, 'A'), prefix + std::string(23, 'A'),
        prefix + "AAAAAAAAAA.AAAAAAAAAAA", prefix + "AAAAAAAAAA=AAAAAAAAAAA", prefix,
        std::string("Tessaryn.Phase9.JournalSigning.v1/../x")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_key_name(name));
    EXPECT_EQ(credentials->open_or_create_credential_key(name).error(),
              JournalCommitOutcome::kUnavailable);
    EXPECT_EQ(credentials->export_credential_public_key(name).error(),
              JournalCommitOutcome::kUnavailable);
    EXPECT_EQ(credentials->delete_credential_key(name).error(), JournalCommitOutcome::kUnavailable);
  }
  // A 3072-bit RSA ciphertext has 3072 / 8 = 384 bytes, so 383 and 385 are the nearest wrong
  // sizes.
  for (std::size_t size : {0, 31, 32, 383, 385}) {
    std::vector<std::uint8_t> ciphertext(size, 1);
    EXPECT_EQ(credentials->decrypt_with_credential_key(kCredentialName, ciphertext).error(),
              JournalCommitOutcome::kUnavailable);
  }
  // The refusals must come before the provider is even opened. The count starts with the fixture,
  // so building the two stores makes no call either.
  EXPECT_EQ(fake.total_calls(), 0u);
}

TEST_F(CngKeysTest, EachPropertyMismatchInCheckOrderIsUnavailable) {
  // Made through the unaltered fake, so that in each case below the replaced property is the only
  // difference.
  ASSERT_TRUE(credentials->open_or_create_credential_key(kCredentialName));
  struct Case {
    std::string_view property;
    std::vector<std::uint8_t> value;
  };
  // The order of the rows is part of the test, because the call count below assumes that the store
  // checks the properties in this sequence. The first row is found after 2 calls, the eighth and
  // last after 16. A check that is added or moved needs the same change here.
  const std::vector<Case> cases = {
      {platform::kAlgorithmGroupProperty, utf16("ECDSA")},
      {platform::kAlgorithmNameProperty, utf16("RSA_SIGN")},
      {platform::kLengthProperty, u32(2048)},
      {platform::kExportPolicyProperty, u32(1)},
      {platform::kKeyUsageProperty, u32(3)},
      {platform::kSecurityDescrSupportProperty, u32(0)},
      {platform::kNameProperty, utf16(std::string(kCredentialKeyPrefix) + "BBBBBBBBBBBBBBBBBBBBBB")},
      {platform::kSecurityDescrProperty, text_bytes("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].property);
    FakeKeyStorageProvider wrong(*real);
    wrong.replace_property(cases[i].property, cases[i].value);
    auto store = make_cng_credential_key_store(wrong);
    EXPECT_EQ(store->export_credential_public_key(kCredentialName).error(),
              JournalCommitOutcome::kUnavailable);
    // Two calls (size, then value) per property up to the one that differs;
    // later checks never run.
    EXPECT_EQ(wrong.calls(Call::kGetProperty), 2 * (i + 1));
    // The public key may be exported only after all the properties have passed.
    EXPECT_EQ(wrong.calls(Call::kExportKey), 0u);
  }
  // A numeric property of 3 bytes or a text of odd length is no value either.
  for (auto [property, value] : {std::pair{platform::kLengthProperty, std::vector<std::uint8_t>{0, 12, 0}},
                                 std::pair{platform::kAlgorithmGroupProperty, std::vector<std::uint8_t>{'R', 0, 'S'}}}) {
    // The three bytes are 3072 in little-endian order without the fourth byte, and the text stops
    // in the middle of its second UTF-16 unit. Neither may be padded or cut into a usable value.
    FakeKeyStorageProvider wrong(*real);
    wrong.replace_property(property, value);
    EXPECT_FALSE(make_cng_credential_key_store(wrong)->export_credential_public_key(kCredentialName));
  }
}

TEST_F(CngKeysTest, WrongBlobsSignaturesPlaintextsAndDeletionsAreUnavailable) {
  // The key is made by the unaltered provider. Each block below wraps that same provider in a new
  // fake with a single fault, so one fault cannot reach the next block.
  auto key = journal_keys->create_journal_signing_key().value();
  Sha256Bytes digest{};
  {
    FakeKeyStorageProvider wrong(*real);
    std::vector<std::uint8_t> blob = {0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    // A header of 8 bytes and two coordinates of 32 bytes make 72, so this blob is one byte short.
    blob.resize(71, 7);
    wrong.replace_export(blob);
    auto opened = make_cng_journal_key_provider(wrong)->open_journal_signing_key().value();
    EXPECT_EQ(opened->export_journal_public_key().error(), JournalCommitOutcome::kUnavailable);
  }
  {
    FakeKeyStorageProvider wrong(*real);
    // A P-256 signature in P1363 form is r and s of 32 bytes each, 64 in all.
    wrong.replace_signature_size(63);
    auto opened = make_cng_journal_key_provider(wrong)->open_journal_signing_key().value();
    EXPECT_EQ(opened->sign_journal_digest(digest).error(), JournalCommitOutcome::kUnavailable);
  }
  {
    FakeKeyStorageProvider wrong(*real);
    wrong.fail(Call::kOpenStorageProvider, KeyStatus::kFail);
    EXPECT_EQ(make_cng_journal_key_provider(wrong)->open_journal_signing_key().error(),
              JournalCommitOutcome::kUnavailable);
  }
  {
    FakeKeyStorageProvider wrong(*real);
    // Unreadable key data must be an error. Were it reported like an absent key, which opens
    // successfully as a null pointer, a caller could take it that no key had been made.
    wrong.fail(Call::kOpenKey, KeyStatus::kBadData);
    EXPECT_EQ(make_cng_journal_key_provider(wrong)->open_journal_signing_key().error(),
              JournalCommitOutcome::kUnavailable);
  }
  ASSERT_TRUE(credentials->open_or_create_credential_key(kCredentialName));
  // The plaintext must be exactly 32 bytes, so one less and one more are both refused. The
  // ciphertext has the accepted 384 bytes, which lets the call get past the size check and reach
  // the provider.
  for (std::size_t size : {31u, 33u}) {
    FakeKeyStorageProvider wrong(*real);
    wrong.replace_plaintext_size(size);
    std::vector<std::uint8_t> ciphertext(384, 0);
    EXPECT_EQ(make_cng_credential_key_store(wrong)
                  ->decrypt_with_credential_key(kCredentialName, ciphertext)
                  .error(),
              JournalCommitOutcome::kUnavailable);
  }
  {
    FakeKeyStorageProvider wrong(*real);
    // The key is still there after the delete call, so the store may not report the deletion as
    // done.
    wrong.keep_deleted_keys();
    EXPECT_EQ(make_cng_credential_key_store(wrong)->delete_credential_key(kCredentialName).error(),
              JournalCommitOutcome::kUnavailable);
    EXPECT_TRUE(fs::exists(key_file(kCredentialName)));
  }
  {
    // A failing step of the creation deletes what it began.
    FakeKeyStorageProvider wrong(*real);
    wrong.fail(Call::kFinalizeKey, KeyStatus::kFail);
    const std::string other = std::string(kCredentialKeyPrefix) + "CCCCCCCCCCCCCCCCCCCCCC";
    EXPECT_FALSE(make_cng_credential_key_store(wrong)->open_or_create_credential_key(other));
    EXPECT_EQ(wrong.calls(Call::kDeleteKey), 1u);
    EXPECT_FALSE(fs::exists(key_file(other)));
  }
  // Deletion can be repeated: the second call finds no key and still succeeds. The export that
  // follows also succeeds, but holds no value.
  EXPECT_TRUE(credentials->delete_credential_key(kCredentialName));
  EXPECT_TRUE(credentials->delete_credential_key(kCredentialName));
  EXPECT_FALSE(credentials->export_credential_public_key(kCredentialName).value().has_value());
}

// The key file's private key, read with OpenSSL as an outside check would.
EVP_PKEY* private_key_of(const fs::path& file) {
  std::string text = read_file(file);
  // The searched text is 15 characters long, so at + 15 is the first character of the base64
  // value, which runs up to the next quote.
  auto at = text.find("\"private_key\":\"");
  auto der = crypto::decode_base64(text.substr(at + 15, text.find('"', at + 15) - at - 15)).value();
  // d2i_AutoPrivateKey moves the pointer it is given, so it gets a separate cursor. It returns
  // null if the bytes do not parse, and otherwise a key that the caller must free.
  const unsigned char* cursor = der.data();
  return d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
}

TEST_F(CngKeysTest, JournalKeyExportsItsSpkiAndSignsInP1363) {
  auto key = journal_keys->create_journal_signing_key().value();
  auto spki = key->export_journal_public_key().value();
  // A P-256 SubjectPublicKeyInfo has 26 bytes of header and a 65-byte uncompressed point, 91 in
  // all.
  ASSERT_EQ(spki.size(), 91u);
  EVP_PKEY* pkey = private_key_of(key_file(kJournalKeyName));
  ASSERT_NE(pkey, nullptr);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, which is why it is released with
  // OPENSSL_free.
  int size = i2d_PUBKEY(pkey, &der);
  EXPECT_EQ(std::vector<std::uint8_t>(der, der + size), spki);
  OPENSSL_free(der);

  Sha256Bytes digest = crypto::compute_sha256("journal record");
  auto signature = key->sign_journal_digest(digest).value();
  EXPECT_TRUE(key->verify_journal_digest(digest, signature));
  // The signature as DER, checked by OpenSSL over the digest as given.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so only sig is freed later. The first 32 bytes
  // are r and the last 32 are s, both big-endian.
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                 BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* sig_der = nullptr;
  int sig_size = i2d_ECDSA_SIG(sig, &sig_der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig_der, static_cast<std::size_t>(sig_size), digest.data(), 32), 1);
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(sig_der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(pkey);

  // Another key's signature is invalid, not a failure.
  auto other_root = machine.root() / "other";
  fs::create_directories(other_root);
  P1363Signature foreign{};
  {
    // The other root holds only within this block. The provider made under it has its own folder,
    // so a second journal key can be created beside the first, whose name is the same.
    testing::ScopedVariable root("TESSARYN_PLATFORM_ROOT", other_root.c_str());
    auto provider = platform::make_file_key_storage_provider();
    foreign = make_cng_journal_key_provider(*provider)->create_journal_signing_key().value()->sign_journal_digest(digest).value();
  }
  EXPECT_FALSE(key->verify_journal_digest(digest, foreign));
  // A signature of the wrong length is simply not valid; it must not be read as if it had all 64
  // bytes.
  EXPECT_FALSE(key->verify_journal_digest(digest, std::span(signature).first(63)));
  // The key opens again and is the same key.
  auto reopened = journal_keys->open_journal_signing_key().value();
  EXPECT_EQ(reopened->export_journal_public_key().value(), spki);
  EXPECT_TRUE(reopened->verify_journal_digest(digest, signature));
}

TEST_F(CngKeysTest, KeysNotExactlyAsMadeAreUnavailableAndLeftAlone) {
  const std::string name(kJournalKeyName);
  // The function in after changes the finished key file or its folder; a null one leaves them as
  // they were made.
  struct Case {
    const char* what;
    std::uint32_t export_policy;
    std::string_view sddl;
    std::function<void(const fs::path&)> after;
  };
  const std::vector<Case> cases = {
      {"export policy 1", 1, platform::kProtectedKeySddl, nullptr},
      {"third entry", 0, "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;IU)", nullptr},
      {"inherited entry", 0, "D:P(A;ID;GA;;;SY)(A;;GA;;;BA)", nullptr},
      {"not protected", 0, "D:(A;;GA;;;SY)(A;;GA;;;BA)", nullptr},
      {"file 0644", 0, platform::kProtectedKeySddl,
       [](const fs::path& file) { ::chmod(file.c_str(), 0644); }},
      {"folder 0755", 0, platform::kProtectedKeySddl,
       [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no key folder, as the journal key's name would otherwise already be
    // taken by the previous case.
    fs::remove_all(platform::key_storage_folder().value());
    // This replaces the provider that the fixture's fake was built on, so from here the test
    // builds its key providers on *real and leaves the fixture's stores alone.
    real = platform::make_file_key_storage_provider();
    make_key(name, platform::kEcdsaP256Algorithm, 256, c.export_policy, 2, c.sddl);
    const fs::path file = key_file(name);
    if (c.after) c.after(file);
    // The file is read before and after the refused open, to show that the key was neither
    // repaired nor rewritten.
    const std::string before = read_file(file);
    EXPECT_EQ(make_cng_journal_key_provider(*real)->open_journal_signing_key().error(),
              JournalCommitOutcome::kUnavailable);
    EXPECT_EQ(read_file(file), before);
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // A key file renamed to the journal key's name names another key.
  fs::remove_all(platform::key_storage_folder().value());
  real = platform::make_file_key_storage_provider();
  // Algorithm, length, export policy, usage and descriptor are the ones a journal key has. After
  // the rename, only the name the key was made under gives it away.
  make_key(kCredentialName.substr(0, kCredentialName.size() - 1) + "Z", platform::kEcdsaP256Algorithm, 256, 0, 2,
           platform::kProtectedKeySddl);
  fs::rename(key_file(kCredentialName.substr(0, kCredentialName.size() - 1) + "Z"), key_file(name));
  EXPECT_EQ(make_cng_journal_key_provider(*real)->open_journal_signing_key().error(),
            JournalCommitOutcome::kUnavailable);
  EXPECT_TRUE(fs::exists(key_file(name)));
}

TEST_F(CngKeysTest, DamagedKeyFileIsUnavailableNeverAbsent) {
  ASSERT_TRUE(journal_keys->create_journal_signing_key());
  const fs::path file = key_file(kJournalKeyName);
  std::string text = read_file(file);
  // The damage ranges from an empty file to one extra space at the end, so even text that is whole
  // but for its tail must be refused.
  for (const std::string& damaged : {std::string(), text.substr(0, text.size() / 2), text + " ",
                                     std::string("{}")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(journal_keys->open_journal_signing_key().error(), JournalCommitOutcome::kUnavailable);
    // Creating must fail as well. If it replaced the damaged file, the old signing key would be
    // lost without notice.
    EXPECT_EQ(journal_keys->create_journal_signing_key().error(), JournalCommitOutcome::kUnavailable);
  }
  fs::remove(file);
  // Only a missing file counts as an absent key, and that is a success holding a null pointer.
  EXPECT_EQ(journal_keys->open_journal_signing_key().value(), nullptr);
}

// Something that is no regular file in a key's place fails at once: a FIFO
// nobody writes to must not hold the open (the service's start would hang
// in it), and neither is ever taken for an absent key.
TEST_F(CngKeysTest, AKeyFileThatIsAFifoOrAFolderIsUnavailableAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::string name;
    bool fifo;
    std::function<JournalResult<void>()> open;
  };
  // The two opens return different types, so each is reduced to success or error. A key wrongly
  // reported as absent would come out as success and fail the comparison below.
  const auto journal_key = [&]() -> JournalResult<void> {
    TRY(journal_keys->open_journal_signing_key());
    return {};
  };
  const auto credential_key = [&]() -> JournalResult<void> {
    TRY(credentials->export_credential_public_key(kCredentialName));
    return {};
  };
  const std::vector<Case> cases = {
      {"journal key FIFO", std::string(kJournalKeyName), true, journal_key},
      {"journal key folder", std::string(kJournalKeyName), false, journal_key},
      {"credential key FIFO", kCredentialName, true, credential_key},
      {"credential key folder", kCredentialName, false, credential_key},
  };
  // The folder exists once a key was made.
  ASSERT_TRUE(credentials->open_or_create_credential_key(kCredentialName));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = key_file(c.name);
    fs::remove_all(file);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directory(file);
    }
    // The open runs on its own thread so that the wait for it can be limited to five seconds.
    auto opened = std::async(std::launch::async, c.open);
    const bool ended = opened.wait_for(5s) == std::future_status::ready;
    if (!ended && c.fifo) {
      // Let a blocked open go, so that the test ends.
      const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing succeeds only if the FIFO has a reader, and a blocked open
      // for reading counts as one. Without a reader it fails, so there may be nothing to close.
      if (writer >= 0) ::close(writer);
    }
    // get() waits without a limit, so a blocked open has to be released before this line.
    const JournalResult<void> result = opened.get();
    EXPECT_TRUE(ended) << "the open waited on the key file";
    EXPECT_EQ(result, std::unexpected(JournalCommitOutcome::kUnavailable));
    if (c.name == kCredentialName) {
      // What the service log says of it.
      auto inspected = credentials->inspect_credential_key(c.name);
      ASSERT_FALSE(inspected);
      EXPECT_EQ(inspected.error().fault, KeyFault::kNotAFile);
    }
    // The refusal must leave the object in place, neither deleted nor replaced by a new key.
    EXPECT_TRUE(c.fifo ? fs::is_fifo(file) : fs::is_directory(file));
    fs::remove_all(file);
  }
}

// A terminal in a key's place is no key either, and never becomes the
// controlling terminal of the process that opened it, which a session
// leader without one (as a service is) would get from an open without
// O_NOCTTY: the terminal's hang-up would then stop the service. The
// terminal is mounted over the key file in a mount namespace of a child's
// own (a terminal opens only through its own file system).
TEST_F(CngKeysTest, AKeyFileThatIsATerminalIsNoKeyAndNotTakenAsControllingTerminal) {
  ASSERT_TRUE(credentials->open_or_create_credential_key(kCredentialName));
  const fs::path file = key_file(kCredentialName);
  // The function returns true only for the one expected fault; an absent key or another error does
  // not count as a refusal.
  auto opened = testing::open_terminal_in_place(file, [] {
    // A store opened now, on the folder as this namespace shows it.
    auto provider = platform::make_file_key_storage_provider();
    auto inspected =
        make_cng_credential_key_store(*provider)->inspect_credential_key(kCredentialName);
    return !inspected && inspected.error().fault == KeyFault::kNotAFile;
  });
  if (!opened) GTEST_SKIP() << "no terminal can be mounted here (needs root)";
  EXPECT_TRUE(opened->refused) << "the terminal was not refused as no key file";
  EXPECT_FALSE(opened->controlling) << "it became the controlling terminal";
  // The mount belonged to the child's namespace, so here the path must still show the ordinary key
  // file.
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(CngKeysTest, KeyUsageIsEnforcedAndOnlyPublicBlobsExport) {
  ASSERT_TRUE(credentials->open_or_create_credential_key(kCredentialName));
  // The provider is called directly, below the stores, to show that it enforces these limits
  // itself and does not rely on the stores' checks.
  auto p = real->open_storage_provider(platform::kSoftwareKeyStorageProvider).value();
  auto k = real->open_key(p, kCredentialName, 0x60).value();
  std::array<std::uint8_t, 64> signature{};
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(real->sign_hash(k, digest, signature, 0).error(), KeyStatus::kPermissionDenied);
  // The buffer is large enough for such blobs, so the errors below come from the kind of blob
  // asked for and not from a lack of room. The ECC public blob fails as well, because this is an
  // RSA key.
  std::vector<std::uint8_t> out(4096);
  EXPECT_EQ(real->export_key(k, "RSAPRIVATEBLOB", out, 0).error(), KeyStatus::kNotSupported);
  EXPECT_EQ(real->export_key(k, "PKCS8_PRIVATEKEY", out, 0).error(), KeyStatus::kNotSupported);
  EXPECT_EQ(real->export_key(k, platform::kEccPublicBlob, out, 0).error(), KeyStatus::kNotSupported);
  EXPECT_TRUE(real->free_object(k));
  // Creating under a name already in use is refused, so an existing key is not overwritten.
  EXPECT_EQ(real->create_persisted_key(p, platform::kRsaAlgorithm, kCredentialName, 0).error(),
            KeyStatus::kExists);
  // Key names become file names, so a name with path parts must not be able to lead out of the key
  // folder.
  EXPECT_EQ(real->open_key(p, "../escape", 0).error(), KeyStatus::kInvalidParameter);
  EXPECT_TRUE(real->free_object(p));
}

TEST(DerEncoding, IntegersAndLengthsAreDistinguished) {
  using V = std::vector<std::uint8_t>;
  // A DER integer has tag 2, a length and the shortest big-endian value. Leading zeros are
  // dropped, but zero itself keeps one byte, and 0x80 gets a zero in front because a set top bit
  // would make it negative.
  EXPECT_EQ(encode_der_integer(V{0, 0, 5}), (V{2, 1, 5}));
  EXPECT_EQ(encode_der_integer(V{0, 0}), (V{2, 1, 0}));
  EXPECT_EQ(encode_der_integer(V{0x80}), (V{2, 2, 0, 0x80}));
  // 127 is the longest content with a one-byte length: tag, length and 127 bytes make 129.
  EXPECT_EQ(encode_der_element(4, V(127, 1)).size(), 129u);
  auto long_form = encode_der_element(4, V(300, 1));
  // 300 is 0x012C and needs the long form, in which 0x82 says that two length bytes follow.
  EXPECT_EQ((V(long_form.begin(), long_form.begin() + 4)), (V{4, 0x82, 0x01, 0x2C}));
}

}  // namespace
}  // namespace tessaryn::journal
