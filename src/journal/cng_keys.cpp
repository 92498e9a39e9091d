/*
 * Keeps the journal's ECDSA signing key and the RSA credential keys in the Windows key store, and
 * encodes their public halves as DER. A key is opened by name into a CngKey, compared with the
 * settings that creation writes, and then used; one that differs is refused, not repaired. The
 * opening step keeps the store's status so that the inspect calls can name a fault, while other
 * paths reduce it to unavailable. Creation sets the properties, finalizes, drops its handles and
 * opens the key again by the same path. Deletion checks first and looks again afterwards.
 */
#include "journal/cng_keys.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "platform/security_descriptor.h"

namespace tessaryn::journal {
namespace {

using platform::KeyStatus;
using platform::KeyStorageHandle;
using platform::KeyStorageProvider;

// Opening and creating share these flags, so both work on the machine's keys rather than a user's,
// and neither may show a prompt.
constexpr std::uint32_t kOpenFlags = platform::kMachineKeyFlag | platform::kKeySilentFlag;  // 0x60
constexpr std::size_t kPropertyLimit = 65536;
// Read as little-endian bytes, the two magics spell ECS1 and RSA1, the marks at the start of the
// public key blobs.
constexpr std::uint32_t kEcs1Magic = 0x31534345;
constexpr std::uint32_t kRsa1Magic = 0x31415352;

// The caller must pass at least 4 bytes, as there is no check here. Each byte is widened to
// unsigned before its shift, since a top byte of 0x80 or more would otherwise reach the sign bit
// of an int.
std::uint32_t little_endian_u32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Low byte first, the reverse of little_endian_u32: 256 becomes 00 01 00 00.
std::array<std::uint8_t, 4> u32_value(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// An open key: its name, the provider handle and the key handle, freed in
// that order (key, then provider) when it ends.
class CngKey {
 public:
  CngKey(KeyStorageProvider& provider, std::string_view name, KeyStorageHandle provider_handle,
         KeyStorageHandle key_handle)
      : provider_(&provider), name_(name), provider_handle_(provider_handle), key_handle_(key_handle) {}
  // The source is left with zero handles, which its destructor skips. Without that, both objects
  // would free the same handles.
  CngKey(CngKey&& other) noexcept
      : provider_(other.provider_),
        name_(std::move(other.name_)),
        provider_handle_(std::exchange(other.provider_handle_, 0)),
        key_handle_(std::exchange(other.key_handle_, 0)) {}
  // Assignment would first have to free the handles already held. With it deleted, an optional
  // CngKey is filled by construction or emplace, not by assignment.
  CngKey& operator=(CngKey&&) = delete;
  ~CngKey() {
    if (key_handle_ != 0) (void)provider_->free_object(key_handle_);
    if (provider_handle_ != 0) (void)provider_->free_object(provider_handle_);
  }

  KeyStorageProvider& provider() const { return *provider_; }
  const std::string& name() const { return name_; }
  KeyStorageHandle provider_handle() const { return provider_handle_; }
  KeyStorageHandle key_handle() const { return key_handle_; }
  // NCryptDeleteKey frees the key handle itself.
  void forget_key_handle() { key_handle_ = 0; }

 private:
  // Borrowed: the provider must outlive the key, because the destructor still calls it.
  KeyStorageProvider* provider_;
  std::string name_;
  KeyStorageHandle provider_handle_;
  KeyStorageHandle key_handle_;
};

JournalResult<KeyStorageHandle> open_provider(KeyStorageProvider& provider) {
  auto handle = provider.open_storage_provider(platform::kSoftwareKeyStorageProvider);
  if (!handle) return unavailable();
  return *handle;
}

// Both statuses count as plain absence. Callers turn it into an empty result or a missing fault,
// where other statuses become a failure.
bool is_missing_key(KeyStatus status) {
  return status == KeyStatus::kNotFound || status == KeyStatus::kBadKeyset;
}

// The key, or the store's status: NTE_BAD_KEYSET (or NTE_NOT_FOUND) when
// there is none.
Result<CngKey, KeyStatus> open_cng_key_or_status(KeyStorageProvider& provider,
                                                 std::string_view name) {
  // The name is checked before the store is touched. A bad name reports kInvalidParameter, which
  // fault_of counts as a store failure and not as a missing key.
  if (!is_valid_key_name(name)) return fail(KeyStatus::kInvalidParameter);
  KeyStorageHandle provider_handle =
      TRY(provider.open_storage_provider(platform::kSoftwareKeyStorageProvider));
  auto key = provider.open_key(provider_handle, name, kOpenFlags);
  // From here the CngKey owns both handles. When the open failed there is no such owner, so the
  // provider handle is freed by hand.
  if (key) return CngKey(provider, name, provider_handle, *key);
  (void)provider.free_object(provider_handle);
  return fail(key.error());
}

// What an open's status says of the key.
KeyFault fault_of(KeyStatus status) {
  // Statuses not listed, a refused name among them, end as kStoreFailed, so a missing key is
  // reported just for the two absence statuses.
  return is_missing_key(status)          ? KeyFault::kMissing
         : status == KeyStatus::kBadType ? KeyFault::kNotAFile
         : status == KeyStatus::kBadData ? KeyFault::kDamaged
                                         : KeyFault::kStoreFailed;
}

// Three outcomes: a key, an empty optional when there is none, and unavailable when the store
// could not tell. Callers that create on empty rely on the last two staying apart.
JournalResult<std::optional<CngKey>> open_cng_key(KeyStorageProvider& provider,
                                                  std::string_view name) {
  auto key = open_cng_key_or_status(provider, name);
  if (key) return std::optional<CngKey>(std::move(*key));
  if (is_missing_key(key.error())) return std::optional<CngKey>();
  return unavailable();
}

JournalResult<CngKey> create_cng_key(KeyStorageProvider& provider, std::string_view name,
                                     std::string_view algorithm, std::uint32_t length,
                                     std::uint32_t usage) {
  if (!is_valid_key_name(name)) return unavailable();
  KeyStorageHandle provider_handle = TRY(open_provider(provider));
  // The flags do not include NCrypt's overwrite flag, so a name already in use makes creation fail
  // and leaves the existing key alone.
  auto key = provider.create_persisted_key(provider_handle, algorithm, name, kOpenFlags);
  if (!key) {
    (void)provider.free_object(provider_handle);
    return unavailable();
  }
  auto set_number = [&](std::string_view property, std::uint32_t value) {
    auto bytes = u32_value(value);
    return provider.set_property(*key, property, bytes, platform::kPersistFlag).has_value();
  };
  // The conversion of the SDDL text stands in for the descriptor Windows
  // builds from it; an empty result fails as a failed conversion does.
  auto set_descriptor = [&] {
    // The text is parsed and formatted again, so what is stored is the formatter's spelling. A
    // descriptor without access entries is refused before it can reach the key.
    auto descriptor = platform::parse_sddl(platform::kProtectedKeySddl);
    if (!descriptor || descriptor->dacl.empty()) return false;
    std::string sddl = platform::format_sddl(*descriptor);
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(sddl.data()),
                                        sddl.size());
    return provider
        .set_property(*key, platform::kSecurityDescrProperty, bytes,
                      platform::kPersistFlag | platform::kDaclSecurityInformation)
        .has_value();
  };
  // The chain stops at the first failure. The properties have to come before finalize_key, which
  // makes the key final with the length, usage and protection set so far. Export policy 0 allows
  // no export of the private key.
  bool made = set_number(platform::kLengthProperty, length) &&
              set_number(platform::kExportPolicyProperty, 0) &&
              set_number(platform::kKeyUsageProperty, usage) && set_descriptor() &&
              provider.finalize_key(*key, platform::kKeySilentFlag).has_value();
  if (!made) {
    // A successful delete has already freed the key handle, so it is freed by hand only when the
    // delete fails. The half-made key is not left usable under its name on purpose: deletion is
    // tried first.
    if (!provider.delete_key(*key, platform::kKeySilentFlag)) (void)provider.free_object(*key);
    (void)provider.free_object(provider_handle);
    return unavailable();
  }
  (void)provider.free_object(*key);
  (void)provider.free_object(provider_handle);
  // The key handed back comes from a fresh open, so its persisted state is what the later checks
  // see. An empty result means that the key just made cannot be found, which is a failure here.
  auto reopened = TRY(open_cng_key(provider, name));
  if (!reopened) return unavailable();
  return std::move(*reopened);
}

// NCrypt's two-call form: the size first (1 to 65536 bytes), then exactly
// that many bytes.
template <class Call>
JournalResult<std::vector<std::uint8_t>> read_sized(Call call) {
  // An empty buffer asks for the size alone. The callable must make the same request both times,
  // apart from the buffer.
  auto size = call(std::span<std::uint8_t>());
  if (!size || *size < 1 || *size > kPropertyLimit) return unavailable();
  std::vector<std::uint8_t> value(*size);
  auto read = call(std::span<std::uint8_t>(value));
  // A value whose size changed between the two calls is refused, not cut short or padded.
  if (!read || *read != value.size()) return unavailable();
  return value;
}

// The object is passed apart from the key because one property is read from the provider handle
// instead of the key handle.
JournalResult<std::vector<std::uint8_t>> read_property(const CngKey& key, KeyStorageHandle object,
                                                       std::string_view property,
                                                       std::uint32_t flags = 0) {
  return read_sized([&](std::span<std::uint8_t> out) {
    return key.provider().get_property(object, property, out, flags);
  });
}

JournalResult<std::vector<std::uint8_t>> export_blob(const CngKey& key, std::string_view type) {
  return read_sized([&](std::span<std::uint8_t> out) {
    return key.provider().export_key(key.key_handle(), type, out, 0);
  });
}

JournalResult<std::uint32_t> read_number(const CngKey& key, KeyStorageHandle object,
                                         std::string_view property) {
  auto value = TRY(read_property(key, object, property));
  if (value.size() != 4) return unavailable();
  return little_endian_u32(value);
}

// UTF-16LE with one trailing NUL dropped, converted to UTF-8.
JournalResult<std::string> read_text(const CngKey& key, std::string_view property) {
  auto value = TRY(read_property(key, key.key_handle(), property));
  if (value.size() < 2 || value.size() % 2 != 0) return unavailable();
  std::u16string units;
  for (std::size_t i = 0; i < value.size(); i += 2)
    units.push_back(static_cast<char16_t>(value[i] | value[i + 1] << 8));
  // A name of three letters arrives as 8 bytes, which is 4 units, and loses its NUL to become 3.
  // One NUL at most is dropped; a second would stay in the text and make the comparison with the
  // expected name fail.
  if (units.back() == 0) units.pop_back();
  auto text = text::utf8_from_utf16(units);
  if (!text) return unavailable();
  return std::move(*text);
}

// The settings must match exactly, and the first difference or failed read ends the check. The
// values compared are those create_cng_key sets, so a change to one side needs the same change to
// the other, or new keys will be refused.
JournalResult<void> check_cng_key_properties(const CngKey& key, std::string_view group,
                                             std::string_view algorithm, std::uint32_t length,
                                             std::uint32_t usage) {
  auto handle = key.key_handle();
  if (TRY(read_text(key, platform::kAlgorithmGroupProperty)) != group) return unavailable();
  if (TRY(read_text(key, platform::kAlgorithmNameProperty)) != algorithm) return unavailable();
  if (TRY(read_number(key, handle, platform::kLengthProperty)) != length) return unavailable();
  if (TRY(read_number(key, handle, platform::kExportPolicyProperty)) != 0) return unavailable();
  if (TRY(read_number(key, handle, platform::kKeyUsageProperty)) != usage) return unavailable();
  // This one is asked of the provider: 1 says that it supports security descriptors on keys,
  // without which the access check below would mean little.
  if (TRY(read_number(key, key.provider_handle(), platform::kSecurityDescrSupportProperty)) != 1)
    return unavailable();
  if (TRY(read_text(key, platform::kNameProperty)) != key.name()) return unavailable();
  // The flag limits the answer to the access list, leaving out owner and group. The bytes are then
  // parsed as SDDL text, the form that creation stores.
  auto descriptor_bytes = TRY(read_property(key, handle, platform::kSecurityDescrProperty,
                                            platform::kDaclSecurityInformation));
  auto descriptor = platform::parse_sddl(
      std::string_view(reinterpret_cast<const char*>(descriptor_bytes.data()), descriptor_bytes.size()));
  if (!descriptor || !platform::check_key_dacl(&*descriptor, platform::DaclForm::kKey))
    return unavailable();
  return {};
}

// The second header field differs by key type: an ECC blob gives the bytes of one coordinate, an
// RSA blob the bits of the modulus. The rest of the layout is left to the SPKI encoders.
JournalResult<void> check_blob_header(const CngKey& key, std::string_view type,
                                      std::uint32_t magic, std::uint32_t size_field) {
  auto blob = TRY(export_blob(key, type));
  // The length test comes first because the two reads after it need 8 bytes.
  if (blob.size() < 8 || little_endian_u32(std::span(blob).first(4)) != magic ||
      little_endian_u32(std::span(blob).subspan(4, 4)) != size_field)
    return unavailable();
  return {};
}

JournalResult<void> check_journal_signing_key(const CngKey& key) {
  TRY(check_cng_key_properties(key, "ECDSA", platform::kEcdsaP256Algorithm, 256,
                               platform::kAllowSigningFlag));
  // A 256-bit curve has coordinates of 32 bytes, hence 32 here beside 256 above.
  return check_blob_header(key, platform::kEccPublicBlob, kEcs1Magic, 32);
}

JournalResult<void> check_credential_key(const CngKey& key) {
  TRY(check_cng_key_properties(key, "RSA", platform::kRsaAlgorithm, 3072,
                               platform::kAllowDecryptFlag));
  return check_blob_header(key, platform::kRsaPublicBlob, kRsa1Magic, 3072);
}

// Holds the key open for as long as the object lives. The provider below checks the key before it
// constructs one, and signing does not repeat that check.
class CngJournalSigningKey final : public JournalSigningKey {
 public:
  explicit CngJournalSigningKey(CngKey key) : key_(std::move(key)) {}

  JournalResult<std::vector<std::uint8_t>> export_journal_public_key() override {
    auto blob = TRY(export_blob(key_, platform::kEccPublicBlob));
    return encode_ecc_public_key_spki(blob);
  }

  JournalResult<P1363Signature> sign_journal_digest(const Sha256Bytes& digest) override {
    P1363Signature signature{};
    auto size = key_.provider().sign_hash(key_.key_handle(), digest, signature,
                                          platform::kKeySilentFlag);
    // The signature must fill the whole buffer; a shorter one would leave trailing zeros that look
    // like part of it.
    if (!size || *size != signature.size()) return unavailable();
    return signature;
  }

  // False covers a store failure as well as a signature that does not match, so callers cannot
  // tell the two apart.
  bool verify_journal_digest(const Sha256Bytes& digest,
                             std::span<const std::uint8_t> signature) override {
    return key_.provider()
        .verify_signature(key_.key_handle(), digest, signature, platform::kKeySilentFlag)
        .has_value();
  }

 private:
  CngKey key_;
};

// Deletes the key of that name when it passes its check (one that does not
// is never touched), and sees that it is gone; committed also when there
// was no key.
JournalResult<void> delete_checked_key(KeyStorageProvider& provider, std::string_view name,
                                       JournalResult<void> (*check)(const CngKey&)) {
  auto key = TRY(open_cng_key(provider, name));
  if (!key) return {};
  TRY(check(*key));
  if (!provider.delete_key(key->key_handle(), platform::kKeySilentFlag)) return unavailable();
  // The order matters: the deleted key's handle is forgotten first, so that the reset frees just
  // the provider handle. The reset also closes this object before the name is looked up again.
  key->forget_key_handle();
  key.reset();
  auto again = TRY(open_cng_key(provider, name));
  if (again) return unavailable();
  return {};
}

class CngJournalKeyProvider final : public JournalKeyProvider {
 public:
  explicit CngJournalKeyProvider(KeyStorageProvider& provider) : provider_(provider) {}

  // Gives up the fault and keeps the outcome. A missing key is still a success holding a null
  // pointer, so callers must test the pointer too.
  JournalResult<std::unique_ptr<JournalSigningKey>> open_journal_signing_key() override {
    auto key = inspect_journal_signing_key();
    if (!key) return std::unexpected(key.error().outcome);
    return std::move(*key);
  }

  Result<std::unique_ptr<JournalSigningKey>, KeyRefusal> inspect_journal_signing_key() override {
    auto key = open_cng_key_or_status(provider_, kJournalKeyName);
    if (!key) {
      const KeyFault fault = fault_of(key.error());
      // Absence is not a refusal: the caller gets null and may go on to create the key.
      if (fault == KeyFault::kMissing) return std::unique_ptr<JournalSigningKey>();
      return fail(KeyRefusal{JournalCommitOutcome::kUnavailable, fault});
    }
    if (auto checked = check_journal_signing_key(*key); !checked)
      return fail(KeyRefusal{checked.error(), KeyFault::kNotAsMade});
    return std::make_unique<CngJournalSigningKey>(std::move(*key));
  }

  JournalResult<std::unique_ptr<JournalSigningKey>> create_journal_signing_key() override {
    // A key that was created but fails the check stays in the store.
    CngKey key = TRY(create_cng_key(provider_, kJournalKeyName, platform::kEcdsaP256Algorithm, 256,
                                    platform::kAllowSigningFlag));
    TRY(check_journal_signing_key(key));
    return std::make_unique<CngJournalSigningKey>(std::move(key));
  }

  JournalResult<void> delete_journal_signing_key() override {
    return delete_checked_key(provider_, kJournalKeyName, check_journal_signing_key);
  }

 private:
  KeyStorageProvider& provider_;
};

class CngCredentialKeyStore final : public CredentialKeyStore {
 public:
  explicit CngCredentialKeyStore(KeyStorageProvider& provider) : provider_(provider) {}

  JournalResult<std::vector<std::uint8_t>> open_or_create_credential_key(
      std::string_view name) override {
    // A store failure returns here, so a key is created only when the store says that there is
    // none. An existing key that fails its check is reported and not replaced.
    auto key = TRY(open_cng_key(provider_, name));
    if (!key)
      key.emplace(TRY(create_cng_key(provider_, name, platform::kRsaAlgorithm, 3072,
                                     platform::kAllowDecryptFlag)));
    return checked_public_key(*key);
  }

  JournalResult<std::optional<std::vector<std::uint8_t>>> export_credential_public_key(
      std::string_view name) override {
    auto inspected = inspect_credential_key(name);
    if (inspected) return std::optional(std::move(*inspected));
    // A missing key turns back into a successful empty result; other refusals pass on their
    // outcome.
    if (inspected.error().fault == KeyFault::kMissing)
      return std::optional<std::vector<std::uint8_t>>();
    return std::unexpected(inspected.error().outcome);
  }

  Result<std::vector<std::uint8_t>, KeyRefusal> inspect_credential_key(
      std::string_view name) override {
    auto key = open_cng_key_or_status(provider_, name);
    if (!key) return fail(KeyRefusal{JournalCommitOutcome::kUnavailable, fault_of(key.error())});
    auto public_key = checked_public_key(*key);
    if (!public_key) return fail(KeyRefusal{public_key.error(), KeyFault::kNotAsMade});
    return std::move(*public_key);
  }

  JournalResult<crypto::SecretBytes> decrypt_with_credential_key(
      std::string_view name, std::span<const std::uint8_t> ciphertext) override {
    // An RSA ciphertext is as long as the modulus: 3072 bits are 384 bytes. Other lengths are
    // refused before the key is opened.
    if (ciphertext.size() != 384) return unavailable();
    auto key = TRY(open_cng_key(provider_, name));
    if (!key) return unavailable();
    TRY(check_credential_key(*key));
    // The work buffer is a secret buffer: it is wiped when it goes, whatever
    // the outcome.
    crypto::SecretBytes buffer(384);
    auto size = provider_.decrypt(key->key_handle(), ciphertext, buffer.span(),
                                  platform::kPadOaepFlag | platform::kKeySilentFlag);
    // Just a 32-byte plaintext is accepted. A ciphertext that decrypts correctly to another length
    // fails like one that does not decrypt.
    if (!size || *size != 32) return unavailable();
    return crypto::SecretBytes(buffer.span().first(32));
  }

  JournalResult<void> delete_credential_key(std::string_view name) override {
    return delete_checked_key(provider_, name, check_credential_key);
  }

 private:
  // The check runs before the export, so the public half of a key with the wrong settings is not
  // handed out.
  JournalResult<std::vector<std::uint8_t>> checked_public_key(const CngKey& key) {
    TRY(check_credential_key(key));
    auto blob = TRY(export_blob(key, platform::kRsaPublicBlob));
    return encode_rsa_public_key_spki(blob);
  }

  KeyStorageProvider& provider_;
};

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::vector<std::uint8_t> bit_string(std::span<const std::uint8_t> content) {
  // A DER bit string begins with the count of unused bits in its last byte, which is 0 for whole
  // bytes.
  std::vector<std::uint8_t> bits{0};
  append(bits, content);
  return encode_der_element(0x03, bits);
}

// The parts are views. Callers pass temporaries inside the braces, which live until the full
// expression ends and so outlast the copying here.
std::vector<std::uint8_t> sequence(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> content;
  for (auto part : parts) append(content, part);
  return encode_der_element(0x30, content);
}

}  // namespace

// The fallback for stores that do not override it, built on the export call. The export result
// carries no cause, so a failure can be named only as kStoreFailed. A store that builds its export
// on this method must override it, as the CNG store does, or the two would call each other without
// end.
Result<std::vector<std::uint8_t>, KeyRefusal> CredentialKeyStore::inspect_credential_key(
    std::string_view name) {
  auto exported = export_credential_public_key(name);
  if (!exported) return fail(KeyRefusal{exported.error(), KeyFault::kStoreFailed});
  if (!*exported) return fail(KeyRefusal{JournalCommitOutcome::kUnavailable, KeyFault::kMissing});
  return std::move(**exported);
}

// Each phrase starts with its verb, so that the caller can put the key's name in front.
std::string_view key_fault_words(KeyFault fault) {
  using enum KeyFault;
  switch (fault) {
    case kMissing: return "is missing from the key store";
    case kNotAFile: return "is not a regular file in the key store";
    case kDamaged: return "is damaged: it cannot be read as a key";
    case kNotAsMade: return "is not as the service makes it (its properties or protection differ)";
    // Leaves the switch for the general words below, which also serve a value outside the
    // enumerators.
    case kStoreFailed: break;
  }
  return "cannot be read: the key store failed";
}

// Opening and creating both pass through this check. Besides the journal key's own name it accepts
// the credential prefix followed by exactly 22 base64url characters, the unpadded length of 16
// bytes.
bool is_valid_key_name(std::string_view name) {
  if (name == kJournalKeyName) return true;
  if (name.size() != kCredentialKeyPrefix.size() + 22 || !name.starts_with(kCredentialKeyPrefix))
    return false;
  for (char c : name.substr(kCredentialKeyPrefix.size())) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// DER wants the shortest length form. Up to 127 the length is one byte; above that comes 0x80 plus
// the digit count, then the digits, high byte first. A content of 300 bytes gives 82 01 2C.
std::vector<std::uint8_t> encode_der_element(std::uint8_t tag,
                                             std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> out{tag};
  std::size_t length = content.size();
  if (length <= 127) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    std::vector<std::uint8_t> digits;
    for (; length > 0; length >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(length));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    append(out, digits);
  }
  append(out, content);
  return out;
}

// DER integers are signed and minimal. Leading zeros go, but the last byte stays, and a zero is
// put before a set top bit so that the number is not read as negative. 00 80 gives 02 02 00 80,
// and 01 00 01 gives 02 03 01 00 01. An empty value is written as zero.
std::vector<std::uint8_t> encode_der_integer(std::span<const std::uint8_t> value) {
  std::size_t first = 0;
  while (first + 1 < value.size() && value[first] == 0) ++first;
  std::vector<std::uint8_t> content;
  if (value.empty()) content.push_back(0);
  if (!value.empty() && (value[first] & 0x80) != 0) content.push_back(0);
  append(content, value.subspan(first));
  return encode_der_element(0x02, content);
}

JournalResult<std::vector<std::uint8_t>> encode_ecc_public_key_spki(
    std::span<const std::uint8_t> blob) {
  // 72 bytes are the 8-byte header and two coordinates of 32 bytes each.
  if (blob.size() != 72 || little_endian_u32(blob.first(4)) != kEcs1Magic ||
      little_endian_u32(blob.subspan(4, 4)) != 32)
    return unavailable();
  static constexpr std::uint8_t kAlgorithm[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                                0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01,
                                                0x07};
  // The leading 0x04 marks an uncompressed point, so X and Y follow in full and the point takes 65
  // bytes.
  std::vector<std::uint8_t> point{0x04};
  append(point, blob.subspan(8));
  return sequence({encode_der_element(0x30, kAlgorithm), bit_string(point)});
}

JournalResult<std::vector<std::uint8_t>> encode_rsa_public_key_spki(
    std::span<const std::uint8_t> blob) {
  // The header is 24 bytes long, and this test makes the size reads at offsets 8 and 12 valid.
  if (blob.size() <= 23 || little_endian_u32(blob.first(4)) != kRsa1Magic ||
      little_endian_u32(blob.subspan(4, 4)) != 3072)
    return unavailable();
  std::size_t exponent_size = little_endian_u32(blob.subspan(8, 4));
  std::size_t modulus_size = little_endian_u32(blob.subspan(12, 4));
  // The sizes must account for the whole blob: a 3-byte exponent needs 24 + 3 + 384 = 411 bytes.
  // Trailing bytes are refused.
  if (modulus_size != 384 || exponent_size == 0 || blob.size() != 24 + exponent_size + modulus_size)
    return unavailable();
  // The blob stores the exponent before the modulus, while the DER key below wants the modulus
  // first.
  auto exponent = blob.subspan(24, exponent_size);
  auto modulus = blob.subspan(24 + exponent_size, modulus_size);
  static constexpr std::uint8_t kAlgorithm[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  auto rsa_key = sequence({encode_der_integer(modulus), encode_der_integer(exponent)});
  return sequence({encode_der_element(0x30, kAlgorithm), bit_string(rsa_key)});
}

// The returned object keeps a reference to the provider, as does the credential store made below,
// so the provider must outlive both.
std::unique_ptr<JournalKeyProvider> make_cng_journal_key_provider(
    platform::KeyStorageProvider& provider) {
  return std::make_unique<CngJournalKeyProvider>(provider);
}

std::unique_ptr<CredentialKeyStore> make_cng_credential_key_store(
    platform::KeyStorageProvider& provider) {
  return std::make_unique<CngCredentialKeyStore>(provider);
}

}  // namespace tessaryn::journal
