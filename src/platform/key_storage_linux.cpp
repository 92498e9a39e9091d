// The file-backed machine key store.
//
// Folder key_storage_folder(): a folder of the service account, mode 0700.
// One file "<name>.key" per key, mode 0600, holding one JSON object:
//   {"format":"tessaryn-ksp-key-v1","name":...,"algorithm_group":...,
//    "algorithm_name":...,"length":N,"export_policy":N,"key_usage":N,
//    "security_descriptor":"<SDDL>","private_key":"<base64 of PKCS#8 DER>"}
// A key file appears complete or not at all: it is written under a temporary
// name, flushed, renamed without replacing, and the folder flushed. A file
// that cannot be read as such a key is NTE_BAD_DATA, and anything but a
// regular file in a key's place NTE_BAD_TYPE, never "not found", so a
// damaged key is never silently made again.

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <optional>

#include "crypto/base64.h"
#include "crypto/secret.h"
#include "crypto/sha.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/key_storage.h"
#include "platform/known_folders.h"
#include "platform/security_descriptor.h"

namespace tessaryn::platform {

// The texts are the Windows names of the status codes, not messages. The switch has no default, so
// a value outside the listed ones falls through to the last return and reads as NTE_FAIL.
std::string_view key_status_name(KeyStatus status) {
  switch (status) {
    case KeyStatus::kSuccess: return "ERROR_SUCCESS";
    case KeyStatus::kBadData: return "NTE_BAD_DATA";
    case KeyStatus::kBadSignature: return "NTE_BAD_SIGNATURE";
    case KeyStatus::kBadType: return "NTE_BAD_TYPE";
    case KeyStatus::kBadKeyState: return "NTE_BAD_KEY_STATE";
    case KeyStatus::kExists: return "NTE_EXISTS";
    case KeyStatus::kPermissionDenied: return "NTE_PERM";
    case KeyStatus::kNotFound: return "NTE_NOT_FOUND";
    case KeyStatus::kBadKeyset: return "NTE_BAD_KEYSET";
    case KeyStatus::kFail: return "NTE_FAIL";
    case KeyStatus::kInvalidHandle: return "NTE_INVALID_HANDLE";
    case KeyStatus::kInvalidParameter: return "NTE_INVALID_PARAMETER";
    case KeyStatus::kBufferTooSmall: return "NTE_BUFFER_TOO_SMALL";
    case KeyStatus::kNotSupported: return "NTE_NOT_SUPPORTED";
  }
  return "NTE_FAIL";
}

namespace {

// Written by store() and compared as a whole by load_key_file(), so a file carrying any other
// format text is NTE_BAD_DATA. Changing this text makes existing key files unreadable.
constexpr std::string_view kKeyFileFormat = "tessaryn-ksp-key-v1";
// Checked against the file size before a buffer is allocated, so an oversized file in a key's
// place costs no memory. A file of exactly 65536 bytes still passes.
constexpr std::size_t kKeyFileLimit = 64 * 1024;
constexpr std::uint32_t kAllUsages = 0x00FFFFFF;  // NCRYPT_ALLOW_ALL_USAGES
// What a key gets when its creator sets no descriptor: not protected, so the
// adapters' check refuses it.
constexpr std::string_view kDefaultKeySddl = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
// Appended to the descriptor text by get_property() when the real protection of a key does not
// hold, so that a caller who checks the text sees full access for everyone.
constexpr std::string_view kEveryoneEntry = "(A;;GA;;;WD)";

// The deleters let unique_ptr own OpenSSL objects, so each early return in the provider releases
// them.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
// BN_clear_free wipes the number before releasing it, which BN_free does not promise.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Names become file names: plain characters only, never "." first.
bool is_storable_key_name(std::string_view name) {
  // The length limit leaves room for the suffixes: 128 characters plus ".key.tmp" make 136, below
  // the 255 bytes that Linux file systems commonly allow for one name. Refusing a leading dot also
  // excludes "." and "..".
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    // No slash means a name cannot leave the key folder. No quote or backslash means store() can
    // write it into the JSON without escapes, which FlatObjectReader would refuse. Widening this
    // set needs a change in both.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// Gives each byte a zero high byte and ends with a 16-bit zero, which is little-endian UTF-16 for
// ASCII input alone. The terminator counts in the size: "RSA" becomes 8 bytes, "ECDSA" 12.
std::vector<std::uint8_t> utf16_text(std::string_view ascii) {
  std::vector<std::uint8_t> out;
  for (char c : ascii) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Shifts fix the byte order as little-endian whatever the host uses: 2048 (0x800) becomes 00 08 00
// 00.
std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  auto b = u32_bytes(v);
  out.insert(out.end(), b.begin(), b.end());
}

std::optional<std::uint32_t> read_u32(std::span<const std::uint8_t> value) {
  // Exactly four bytes or nothing: a shorter or longer property value is refused rather than
  // padded or cut.
  if (value.size() != 4) return std::nullopt;
  // Each byte is widened before the shift. Left as a byte it would be promoted to a signed int,
  // and a top byte of 0x80 or more shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(value[0]) | static_cast<std::uint32_t>(value[1]) << 8 |
         static_cast<std::uint32_t>(value[2]) << 16 | static_cast<std::uint32_t>(value[3]) << 24;
}

// Copies a value out in the two-call form of NCrypt.
KeyResult<std::size_t> answer_value(std::span<const std::uint8_t> value,
                                    std::span<std::uint8_t> output) {
  // An empty output is the size query and succeeds with the number of bytes needed. A buffer that
  // is too small gets nothing written, not a part of the value. A larger one is filled from the
  // start, and the result tells how much of it is valid.
  if (output.empty()) return value.size();
  if (output.size() < value.size()) return fail(KeyStatus::kBufferTooSmall);
  std::copy(value.begin(), value.end(), output.begin());
  return value.size();
}

// What a key is apart from its key material. While a key is unfinalized these values can be
// changed by set_property(); finalize_key() then generates from them and writes them to the file,
// and load_key_file() fills them from there.
struct KeyProperties {
  std::string name;
  std::string algorithm_group;
  std::string algorithm_name;
  std::uint32_t length = 0;
  std::uint32_t export_policy = 0;
  // A key whose creator sets no usage may sign and decrypt, as far as its algorithm allows;
  // sign_hash() and decrypt() test their own bit of this mask.
  std::uint32_t key_usage = kAllUsages;
  std::string security_descriptor{kDefaultKeySddl};
};

// The key file is ours: a flat object of texts and small integers, written
// without escapes, so every text is a plain slice of the file. Anything else
// is damage.
class FlatObjectReader {
 public:
  explicit FlatObjectReader(std::string_view text) : text_(text) {}

  // Sorts the members into texts and numbers by their first character. The text values are views
  // into the input, so the buffer must outlive the map and stay unchanged. Both maps may be partly
  // filled when this returns false. No white space is accepted anywhere between tokens, not even a
  // newline after the closing brace.
  bool read(std::map<std::string, std::string_view, std::less<>>& texts,
            std::map<std::string, std::uint32_t, std::less<>>& numbers) {
    if (!take('{')) return false;
    if (take('}')) return at_end();
    do {
      std::string_view name;
      if (!read_text(name) || !take(':')) return false;
      // A repeated name is damage, even when one value is a text and the other a number. Otherwise
      // emplace would silently keep the first value and drop the second.
      if (texts.contains(name) || numbers.contains(name)) return false;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        std::string_view value;
        if (!read_text(value)) return false;
        texts.emplace(std::string(name), value);
      } else {
        std::uint32_t value = 0;
        // from_chars takes no sign, space or plus for an unsigned value and reports overflow:
        // 4294967295 is read, 4294967296 fails. At the end of the text it finds no digits and
        // fails too, so a file cut off after a colon is refused.
        auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), value);
        if (ec != std::errc() || end == text_.data() + pos_) return false;
        pos_ = static_cast<std::size_t>(end - text_.data());
        numbers.emplace(std::string(name), value);
      }
    } while (take(','));
    return take('}') && at_end();
  }

 private:
  // Moves forward on a match and leaves the position alone otherwise, so callers can try one
  // character and then another.
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_end() const { return pos_ == text_.size(); }
  bool read_text(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      // The cast keeps bytes from 0x80 up out of the control character range; as a signed char
      // they would be negative and fail this test.
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    out = text_.substr(start, pos_ - start);
    // Fails when the loop stopped at the end of the input instead of at a quote, so a text that is
    // cut off is never taken as complete.
    return take('"');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// One entry of the handle table, either a provider or a key. A key is created unfinalized, with
// neither pkey nor file, and gets both before its handle can be used as a finalized one.
// Operations on key material rely on this and do not test pkey again.
struct Object {
  bool provider = false;
  // Keys only.
  KeyProperties properties;
  bool finalized = false;
  Pkey pkey;
  // Kept open so that really_protected() asks about the very file that was opened, not about
  // whatever the path names later.
  UniqueFd file;  // the key file, for its real protection
};

// Keeps providers and keys in one handle table and finds each by its handle alone. A provider
// handle can exist only once folder_ is set, and keys are opened or created through such a handle,
// so the other methods use folder_ without checking it. There is no locking here: calls that share
// one instance have to be serialized by the caller.
class FileKeyStorageProvider final : public KeyStorageProvider {
 public:
  FileKeyStorageProvider() = default;
  explicit FileKeyStorageProvider(UniqueFd folder) : folder_(std::move(folder)) {}

  KeyResult<KeyStorageHandle> open_storage_provider(std::string_view provider_name) override {
    if (provider_name != kSoftwareKeyStorageProvider) return fail(KeyStatus::kInvalidParameter);
    // The folder is opened at the first use and shared by later provider handles. After a failure
    // folder_ stays empty, so the next call tries again.
    if (!folder_) TRY(open_folder());
    Object object;
    object.provider = true;
    return add(std::move(object));
  }

  KeyResult<KeyStorageHandle> open_key(KeyStorageHandle provider, std::string_view name,
                                       std::uint32_t) override {
    TRY(provider_object(provider));
    if (!is_storable_key_name(name)) return fail(KeyStatus::kInvalidParameter);
    UniqueFd fd = TRY(open_key_file(std::string(name) + ".key"));
    Object object = TRY(load_key_file(fd.get()));
    // The descriptor used for loading becomes the one used for the protection check, so the
    // contents and the protection belong to the same file.
    object.file = std::move(fd);
    return add(std::move(object));
  }

  // Prepares a key in memory only; the folder is not written before finalize_key(). The length set
  // here is a default that set_property() may replace, and generate() judges the final value.
  KeyResult<KeyStorageHandle> create_persisted_key(KeyStorageHandle provider,
                                                   std::string_view algorithm,
                                                   std::string_view name, std::uint32_t) override {
    TRY(provider_object(provider));
    if (!is_storable_key_name(name)) return fail(KeyStatus::kInvalidParameter);
    Object object;
    object.properties.name = std::string(name);
    if (algorithm == kEcdsaP256Algorithm) {
      object.properties.algorithm_group = "ECDSA";
      object.properties.algorithm_name = std::string(kEcdsaP256Algorithm);
      object.properties.length = 256;
    } else if (algorithm == kRsaAlgorithm) {
      object.properties.algorithm_group = "RSA";
      object.properties.algorithm_name = std::string(kRsaAlgorithm);
      object.properties.length = 2048;
    } else {
      return fail(KeyStatus::kNotSupported);
    }
    // An early answer for the caller, not the guarantee: another process may create the file after
    // this test. The rename in store() refuses to replace a file and decides the race.
    if (exists(name)) return fail(KeyStatus::kExists);
    return add(std::move(object));
  }

  KeyResult<void> set_property(KeyStorageHandle key, std::string_view property,
                               std::span<const std::uint8_t> value, std::uint32_t) override {
    Object& object = TRY(key_object(key));
    // Once finalized, the properties stand in the key file. A change in memory would make this
    // handle disagree with the next open of the same key.
    if (object.finalized) return fail(KeyStatus::kBadKeyState);
    KeyProperties& p = object.properties;
    if (property == kSecurityDescrProperty) {
      // The descriptor is taken as plain SDDL text, one byte per character and with no terminator,
      // unlike the UTF-16 names that get_property() returns. It is parsed before it is kept,
      // because load_key_file() refuses a key whose descriptor does not parse.
      std::string sddl(value.begin(), value.end());
      if (!parse_sddl(sddl)) return fail(KeyStatus::kInvalidParameter);
      p.security_descriptor = std::move(sddl);
      return {};
    }
    // The remaining properties are all 32-bit numbers, so the size is checked before the name. An
    // unknown property with a value of another size is therefore an invalid parameter, not an
    // unsupported one. The range of the number is not checked here.
    auto number = read_u32(value);
    if (!number) return fail(KeyStatus::kInvalidParameter);
    if (property == kLengthProperty)
      p.length = *number;
    else if (property == kExportPolicyProperty)
      p.export_policy = *number;
    else if (property == kKeyUsageProperty)
      p.key_usage = *number;
    else
      return fail(KeyStatus::kNotSupported);
    return {};
  }

  // Generates, stores, reopens, and changes the object last. If a step fails, the object stays
  // unfinalized and the new key is freed, so no handle can sign with a key that was not stored.
  KeyResult<void> finalize_key(KeyStorageHandle key, std::uint32_t) override {
    Object& object = TRY(key_object(key));
    if (object.finalized) return fail(KeyStatus::kBadKeyState);
    Pkey pkey = TRY(generate(object.properties));
    TRY(store(object.properties, pkey.get()));
    // store() has closed its own descriptor, so the file is opened again under its final name.
    // This goes through the same checks as open_key() and gives the descriptor for the protection
    // check.
    auto fd = open_key_file(object.properties.name + ".key");
    if (!fd) return fail(KeyStatus::kFail);
    object.pkey = std::move(pkey);
    object.file = std::move(*fd);
    object.finalized = true;
    return {};
  }

  KeyResult<std::size_t> get_property(KeyStorageHandle handle, std::string_view property,
                                      std::span<std::uint8_t> output, std::uint32_t) override {
    // Looks the handle up directly, since providers and keys are both allowed here and each kind
    // answers its own properties.
    auto found = objects_.find(handle);
    if (found == objects_.end()) return fail(KeyStatus::kInvalidHandle);
    Object& object = found->second;
    if (object.provider) {
      if (property != kSecurityDescrSupportProperty) return fail(KeyStatus::kNotSupported);
      // The vectors made for these answers live until the end of the return statement. That is
      // long enough, because answer_value() copies the bytes out and returns just a size.
      return answer_value(u32_bytes(1), output);
    }
    const KeyProperties& p = object.properties;
    if (property == kAlgorithmGroupProperty) return answer_value(utf16_text(p.algorithm_group), output);
    if (property == kAlgorithmNameProperty) return answer_value(utf16_text(p.algorithm_name), output);
    if (property == kNameProperty) return answer_value(utf16_text(p.name), output);
    if (property == kLengthProperty) return answer_value(u32_bytes(p.length), output);
    if (property == kExportPolicyProperty) return answer_value(u32_bytes(p.export_policy), output);
    if (property == kKeyUsageProperty) return answer_value(u32_bytes(p.key_usage), output);
    if (property == kSecurityDescrProperty) {
      std::string sddl = p.security_descriptor;
      // The stored text says what the creator asked for, not what the file system enforces. The
      // extra entry shows when the two differ. An unfinalized key has no file and always gets it;
      // the order of the test keeps really_protected() from running on an empty descriptor. The
      // entry adds 12 bytes, so the size may change between two calls.
      if (!object.finalized || !really_protected(object.file.get())) sddl += kEveryoneEntry;
      return answer_value(crypto::as_bytes(sddl), output);
    }
    return fail(KeyStatus::kNotSupported);
  }

  KeyResult<std::size_t> export_key(KeyStorageHandle key, std::string_view blob_type,
                                    std::span<std::uint8_t> output, std::uint32_t) override {
    Object& object = TRY(finalized_key(key));
    std::vector<std::uint8_t> blob;
    // The blob type has to match the kind of key: asking an RSA key for an ECC blob is refused as
    // unsupported. Both blobs hold public values alone, so export_policy is not consulted.
    int type = EVP_PKEY_get_base_id(object.pkey.get());
    if (blob_type == kEccPublicBlob && type == EVP_PKEY_EC) {
      blob = TRY(ecc_public_blob(object.pkey.get()));
    } else if (blob_type == kRsaPublicBlob && type == EVP_PKEY_RSA) {
      blob = TRY(rsa_public_blob(object.pkey.get()));
    } else {
      return fail(KeyStatus::kNotSupported);
    }
    return answer_value(blob, output);
  }

  // Returns the signature as r followed by s, each 32 bytes big-endian, where OpenSSL gives a DER
  // sequence of two integers. The usage and the algorithm are checked before the size query, so a
  // key that may not sign fails there already.
  KeyResult<std::size_t> sign_hash(KeyStorageHandle key, std::span<const std::uint8_t> digest,
                                   std::span<std::uint8_t> signature, std::uint32_t) override {
    Object& object = TRY(finalized_key(key));
    if ((object.properties.key_usage & kAllowSigningFlag) == 0) return fail(KeyStatus::kPermissionDenied);
    if (EVP_PKEY_get_base_id(object.pkey.get()) != EVP_PKEY_EC) return fail(KeyStatus::kNotSupported);
    if (signature.empty()) return std::size_t{64};
    if (signature.size() < 64) return fail(KeyStatus::kBufferTooSmall);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, object.pkey.get(), nullptr));
    // A DER signature for P-256 takes at most 72 bytes: a 2-byte header and two integers of 2 + 33
    // bytes, the 33rd being a zero in front of a high bit. OpenSSL reads der_size as the capacity
    // and writes back the real length.
    std::array<unsigned char, 80> der{};
    std::size_t der_size = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest.data(), digest.size()) != 1)
      return fail(KeyStatus::kFail);
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_size));
    if (sig == nullptr) return fail(KeyStatus::kFail);
    // DER drops leading zeros, so r may come as 31 bytes or fewer. The padded form puts the zeros
    // back and keeps s at offset 32. It returns -1 for a number that does not fit.
    bool written = BN_bn2binpad(ECDSA_SIG_get0_r(sig), signature.data(), 32) == 32 &&
                   BN_bn2binpad(ECDSA_SIG_get0_s(sig), signature.data() + 32, 32) == 32;
    // Frees r and s as well: the get0 calls above lend them without passing ownership.
    ECDSA_SIG_free(sig);
    if (!written) return fail(KeyStatus::kFail);
    return std::size_t{64};
  }

  // Does the reverse of sign_hash(): splits the 64 bytes into r and s and encodes them as DER, the
  // form EVP_PKEY_verify expects. A signature of any other length is a bad signature, not a bad
  // parameter.
  KeyResult<void> verify_signature(KeyStorageHandle key, std::span<const std::uint8_t> digest,
                                   std::span<const std::uint8_t> signature,
                                   std::uint32_t) override {
    Object& object = TRY(finalized_key(key));
    if (EVP_PKEY_get_base_id(object.pkey.get()) != EVP_PKEY_EC) return fail(KeyStatus::kNotSupported);
    if (signature.size() != 64) return fail(KeyStatus::kBadSignature);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. In this branch the three
    // are still separate and are freed one by one, which OpenSSL allows for null; afterwards
    // freeing sig alone releases them all.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(sig);
      return fail(KeyStatus::kFail);
    }
    // A null pointer makes the encoder allocate the buffer, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    int der_size = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_size <= 0) return fail(KeyStatus::kFail);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, object.pkey.get(), nullptr));
    int verdict = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                      ? EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_size),
                                        digest.data(), digest.size())
                      : -1;
    OPENSSL_free(der);
    // Only 1 means that the signature matches. OpenSSL returns 0 for a mismatch and a negative
    // value for other errors, so testing for nonzero would accept errors as valid.
    if (verdict != 1) return fail(KeyStatus::kBadSignature);
    return {};
  }

  KeyResult<std::size_t> decrypt(KeyStorageHandle key, std::span<const std::uint8_t> ciphertext,
                                 std::span<std::uint8_t> plaintext, std::uint32_t flags) override {
    Object& object = TRY(finalized_key(key));
    if ((object.properties.key_usage & kAllowDecryptFlag) == 0) return fail(KeyStatus::kPermissionDenied);
    // OAEP is the only padding offered. A call without its flag is refused rather than given
    // another padding.
    if (EVP_PKEY_get_base_id(object.pkey.get()) != EVP_PKEY_RSA || (flags & kPadOaepFlag) == 0)
      return fail(KeyStatus::kNotSupported);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, object.pkey.get(), nullptr));
    // The padding mode has to be set before the OAEP digest, which applies to that mode alone.
    // Both digests are SHA-256, and the encrypting side must use the same pair, or decryption
    // fails.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
      return fail(KeyStatus::kFail);
    std::size_t size = 0;
    // With a null output OpenSSL reports an upper bound, not the length of the message. For a
    // 2048-bit key that is 256 bytes, though OAEP with SHA-256 carries at most 190. Callers need a
    // buffer of the larger size even for a short message.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) != 1)
      return fail(KeyStatus::kBadData);
    if (plaintext.empty()) return size;
    if (plaintext.size() < size) return fail(KeyStatus::kBufferTooSmall);
    // On input the size is the capacity, on return the real length of the plaintext, which is what
    // the caller gets.
    size = plaintext.size();
    if (EVP_PKEY_decrypt(ctx.get(), plaintext.data(), &size, ciphertext.data(),
                         ciphertext.size()) != 1)
      return fail(KeyStatus::kBadData);
    return size;
  }

  KeyResult<void> delete_key(KeyStorageHandle key, std::uint32_t) override {
    Object& object = TRY(key_object(key));
    if (object.finalized) {
      std::string file_name = object.properties.name + ".key";
      // A file that is already gone counts as deleted, so a repeated deletion succeeds.
      if (::unlinkat(folder_.get(), file_name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(KeyStatus::kFail);
      // Makes the removal last through a crash. The handle is erased only after this, so when a
      // step fails the caller still holds it and can try again or free it.
      if (::fsync(folder_.get()) != 0) return fail(KeyStatus::kFail);
    }
    // Destroys the object behind the reference above, so nothing may use it after this line. For a
    // key that was never finalized this is the whole deletion.
    objects_.erase(key);
    return {};
  }

  KeyResult<void> free_object(KeyStorageHandle handle) override {
    // Releases the memory and descriptors of the entry and leaves the key file in place. Freeing a
    // provider does not affect its keys, which are found by their own handles.
    if (objects_.erase(handle) == 0) return fail(KeyStatus::kInvalidHandle);
    return {};
  }

 private:
  KeyResult<void> open_folder() {
    auto folder = open_key_storage_folder();
    if (!folder) return fail(KeyStatus::kFail);
    folder_ = std::move(*folder);
    return {};
  }

  KeyStorageHandle add(Object object) {
    // Handles count up and are not handed out again after a free, so an old handle finds nothing
    // instead of another key.
    KeyStorageHandle handle = next_handle_++;
    objects_.emplace(handle, std::move(object));
    return handle;
  }

  KeyResult<Object*> provider_object(KeyStorageHandle handle) {
    auto found = objects_.find(handle);
    if (found == objects_.end() || !found->second.provider) return fail(KeyStatus::kInvalidHandle);
    return &found->second;
  }

  // A provider handle is as invalid here as an unknown one. The reference stays good while other
  // entries are added or erased, since map nodes do not move, but not after this entry is erased.
  KeyResult<std::reference_wrapper<Object>> key_object(KeyStorageHandle handle) {
    auto found = objects_.find(handle);
    if (found == objects_.end() || found->second.provider) return fail(KeyStatus::kInvalidHandle);
    return std::ref(found->second);
  }

  KeyResult<std::reference_wrapper<Object>> finalized_key(KeyStorageHandle handle) {
    Object& object = TRY(key_object(handle));
    if (!object.finalized) return fail(KeyStatus::kBadKeyState);
    return std::ref(object);
  }

  bool exists(std::string_view name) const {
    std::string file_name = std::string(name) + ".key";
    struct stat st {};
    // Does not follow links, so even a dangling link under the name counts as existing.
    return ::fstatat(folder_.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // The file's and the folder's real owner and mode: the protected forms
  // with the service account as owner, or the descriptor gains an entry no
  // key may have.
  bool really_protected(int file_fd) const {
    auto protected_form = [](int fd, DaclForm form) {
      auto descriptor = read_security_descriptor(fd);
      return descriptor && descriptor->owner == user_sid(service_account_uid()) &&
             check_key_dacl(&*descriptor, form);
    };
    // Both must hold: whoever can write to the folder could replace a well-protected file. The
    // descriptors are read afresh at each query, so a mode changed after the key was opened shows
    // up in the next answer.
    return protected_form(file_fd, DaclForm::kFile) && protected_form(folder_.get(), DaclForm::kFolder);
  }

  // A key file is a regular file and nothing else. The open does not wait:
  // a FIFO in a key's place would otherwise hold its opener until someone
  // wrote to it. Missing is "no such key"; a folder, FIFO, device or link
  // there is the wrong type of file; what else fails the open is damage.
  KeyResult<UniqueFd> open_key_file(const std::string& file_name) const {
    auto fd = open_in_folder_for_reading(folder_.get(), file_name);
    if (!fd) {
      if (fd.error().code == ENOENT) return fail(KeyStatus::kBadKeyset);
      // A link (not followed), or a socket, which no open reads.
      const bool no_file = fd.error().code == ELOOP || fd.error().code == ENXIO;
      return fail(no_file ? KeyStatus::kBadType : KeyStatus::kBadData);
    }
    // Checked on the opened descriptor rather than the path, so the answer is about the file that
    // will be read. EINVAL is taken as the wrong type of file, any other error as damage.
    if (auto regular = require_regular_file(fd->get()); !regular)
      return fail(regular.error().code == EINVAL ? KeyStatus::kBadType : KeyStatus::kBadData);
    return std::move(*fd);
  }

  // The file is read straight into a secret buffer: the private key never
  // passes through memory that is not wiped.
  KeyResult<Object> load_key_file(int fd) {
    auto size = file_size(fd);
    if (!size || *size == 0 || *size > kKeyFileLimit) return fail(KeyStatus::kBadData);
    crypto::SecretString text;
    // One byte more than the file size tells a finished read from a growing file. With 100 bytes
    // the buffer holds 101: a read of zero at 100 ends the loop, while a filled buffer means that
    // more has arrived. Without that test the next read would get an empty span, and its zero
    // would look like the end.
    text.resize(static_cast<std::size_t>(*size) + 1);
    std::size_t filled = 0;
    for (;;) {
      auto got = read_some(fd, std::as_writable_bytes(std::span(text.data() + filled, text.size() - filled)));
      if (!got) return fail(KeyStatus::kBadData);
      if (*got == 0) break;
      filled += *got;
      if (filled == text.size()) return fail(KeyStatus::kBadData);  // grew while read
    }
    // Must come before parsing, because the maps hold views into this buffer and a later resize
    // could leave them dangling.
    text.resize(filled);
    std::map<std::string, std::string_view, std::less<>> texts;
    std::map<std::string, std::uint32_t, std::less<>> numbers;
    const bool parsed = FlatObjectReader(text.view()).read(texts, numbers);
    const std::array<std::string_view, 6> text_names = {"format", "name", "algorithm_group",
                                                        "algorithm_name", "security_descriptor",
                                                        "private_key"};
    const std::array<std::string_view, 3> number_names = {"length", "export_policy", "key_usage"};
    // The exact counts together with the presence of each name mean that no member is missing,
    // unknown or of the wrong kind. The order of the members does not matter. The lookups below
    // rely on this and use find() without a test.
    bool complete = parsed && texts.size() == text_names.size() && numbers.size() == number_names.size();
    for (auto name : text_names) complete = complete && texts.contains(name);
    for (auto name : number_names) complete = complete && numbers.contains(name);
    if (!complete || texts.find("format")->second != kKeyFileFormat) return fail(KeyStatus::kBadData);
    Object object;
    KeyProperties& p = object.properties;
    p.name = std::string(texts.find("name")->second);
    p.algorithm_group = std::string(texts.find("algorithm_group")->second);
    p.algorithm_name = std::string(texts.find("algorithm_name")->second);
    p.security_descriptor = std::string(texts.find("security_descriptor")->second);
    p.length = numbers.find("length")->second;
    p.export_policy = numbers.find("export_policy")->second;
    p.key_usage = numbers.find("key_usage")->second;
    auto der = crypto::decode_base64_secret(texts.find("private_key")->second,
                                            crypto::Base64Alphabet::kStandard,
                                            crypto::Base64Padding::kPadded);
    if (!der) return fail(KeyStatus::kBadData);
    const unsigned char* cursor = der->data();
    object.pkey.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der->size())));
    // The decoder moves the cursor past what it used. Requiring it to stop exactly at the end
    // refuses extra bytes after the key.
    if (!object.pkey || cursor != der->data() + der->size()) return fail(KeyStatus::kBadData);
    int type = EVP_PKEY_get_base_id(object.pkey.get());
    // The algorithm text decides how callers see the key and the type what OpenSSL does with it,
    // so a file in which they disagree is refused.
    bool matches = (p.algorithm_name == kEcdsaP256Algorithm && type == EVP_PKEY_EC) ||
                   (p.algorithm_name == kRsaAlgorithm && type == EVP_PKEY_RSA);
    if (!matches || !parse_sddl(p.security_descriptor)) return fail(KeyStatus::kBadData);
    object.finalized = true;
    return object;
  }

  static KeyResult<Pkey> generate(const KeyProperties& p) {
    Pkey pkey;
    if (p.algorithm_name == kEcdsaP256Algorithm) {
      if (p.length != 256) return fail(KeyStatus::kInvalidParameter);
      pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    } else {
      // Everything but P-256 arrives here as RSA, since create_persisted_key() admits just these
      // two. 2048 and 3072 pass; 2000 is refused, as it is not a multiple of 64.
      if (p.length < 1024 || p.length > 16384 || p.length % 64 != 0)
        return fail(KeyStatus::kInvalidParameter);
      pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(p.length)));
    }
    if (!pkey) return fail(KeyStatus::kFail);
    return pkey;
  }

  // Builds the whole file in memory, then writes it under the temporary name, flushes, closes,
  // renames and flushes the folder. This order is what makes a key file complete or absent:
  // renamed before the flush, the name could survive a crash without its contents.
  KeyResult<void> store(const KeyProperties& p, EVP_PKEY* pkey) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
    if (info == nullptr) return fail(KeyStatus::kFail);
    unsigned char* der = nullptr;
    int der_size = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (der_size <= 0) return fail(KeyStatus::kFail);
    crypto::SecretString encoded = crypto::encode_base64_secret(
        {der, static_cast<std::size_t>(der_size)}, crypto::Base64Alphabet::kStandard,
        crypto::Base64Padding::kPadded);
    // Wiped as well as freed, since the buffer holds the private key unencrypted. The encoded copy
    // and the file text are kept in secret strings.
    OPENSSL_clear_free(der, static_cast<std::size_t>(der_size));

    crypto::SecretString content;
    // Writes values as they are, without escaping, so a value must hold no quote, backslash or
    // control character. The caller marks the last member, which gets no comma.
    auto text = [&](std::string_view name, std::string_view value, bool last = false) {
      content.append("\"");
      content.append(name);
      content.append("\":\"");
      content.append(value);
      content.append(last ? "\"" : "\",");
    };
    // Always ends with a comma, so a number cannot be the last member: length 256 gives
    // "length":256 and a comma.
    auto number = [&](std::string_view name, std::uint32_t value) {
      content.append("\"");
      content.append(name);
      content.append("\":");
      content.append(std::to_string(value));
      content.append(",");
    };
    content.append("{");
    text("format", kKeyFileFormat);
    text("name", p.name);
    text("algorithm_group", p.algorithm_group);
    text("algorithm_name", p.algorithm_name);
    number("length", p.length);
    number("export_policy", p.export_policy);
    number("key_usage", p.key_usage);
    text("security_descriptor", p.security_descriptor);
    text("private_key", encoded.view(), true);
    content.append("}");

    // Key files end in ".key" and temporary ones in ".tmp", so the temporary file of one key can
    // never bear the name of another key's file.
    const std::string final_name = p.name + ".key";
    const std::string temp_name = p.name + ".key.tmp";
    // A temporary file left by a crash belongs to an earlier, unfinished
    // creation of this very key.
    ::unlinkat(folder_.get(), temp_name.c_str(), 0);
    auto fd = create_private_file(folder_.get(), temp_name);
    if (!fd) return fail(KeyStatus::kFail);
    bool written = write_all(fd->get(), std::as_bytes(std::span(content.data(), content.size()))) &&
                   ::fsync(fd->get()) == 0;
    // Closed before the rename or the removal; the contents are flushed by then if the write
    // succeeded.
    fd->reset();
    if (!written) {
      ::unlinkat(folder_.get(), temp_name.c_str(), 0);
      return fail(KeyStatus::kFail);
    }
    // RENAME_NOREPLACE makes the test for an existing file and the rename one atomic step. Of two
    // creators of the same name the later one gets NTE_EXISTS, and the first key stays as it is. A
    // plain rename would overwrite it.
    if (::renameat2(folder_.get(), temp_name.c_str(), folder_.get(), final_name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      // Saved first, because the unlink that follows may change errno and hide the reason.
      int error = errno;
      ::unlinkat(folder_.get(), temp_name.c_str(), 0);
      return fail(error == EEXIST ? KeyStatus::kExists : KeyStatus::kFail);
    }
    // The rename changes the folder, so the folder needs its own flush before the key counts as
    // stored.
    if (::fsync(folder_.get()) != 0) return fail(KeyStatus::kFail);
    return {};
  }

  // A positive width gives a fixed size with zeros in front; zero gives the shortest form, so
  // 65537 becomes 01 00 01. A number wider than the given width fails instead of being cut.
  static KeyResult<std::vector<std::uint8_t>> big_endian(EVP_PKEY* pkey, const char* param,
                                                         int width) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return fail(KeyStatus::kFail);
    Bn value(raw);
    int size = width > 0 ? width : BN_num_bytes(value.get());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    if (BN_bn2binpad(value.get(), out.data(), size) != size) return fail(KeyStatus::kFail);
    return out;
  }

  static KeyResult<std::vector<std::uint8_t>> ecc_public_blob(EVP_PKEY* pkey) {
    // Coordinates are fixed at 32 bytes: one with a leading zero byte would otherwise come out
    // shorter and shift y.
    auto x = TRY(big_endian(pkey, OSSL_PKEY_PARAM_EC_PUB_X, 32));
    auto y = TRY(big_endian(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, 32));
    std::vector<std::uint8_t> blob;
    // put_u32 writes the low byte first, so the constant appears in the blob as the letters E, C,
    // S, 1. The whole blob is 8 + 32 + 32 = 72 bytes.
    put_u32(blob, 0x31534345);  // "ECS1"
    put_u32(blob, 32);
    blob.insert(blob.end(), x.begin(), x.end());
    blob.insert(blob.end(), y.begin(), y.end());
    return blob;
  }

  static KeyResult<std::vector<std::uint8_t>> rsa_public_blob(EVP_PKEY* pkey) {
    auto e = TRY(big_endian(pkey, OSSL_PKEY_PARAM_RSA_E, 0));
    int bits = EVP_PKEY_get_bits(pkey);
    // Rounds the bits up to whole bytes: 2048 bits give 256. The exponent above has no fixed
    // width, so its length has to be read from the header.
    auto n = TRY(big_endian(pkey, OSSL_PKEY_PARAM_RSA_N, (bits + 7) / 8));
    std::vector<std::uint8_t> blob;
    put_u32(blob, 0x31415352);  // "RSA1"
    put_u32(blob, static_cast<std::uint32_t>(bits));
    put_u32(blob, static_cast<std::uint32_t>(e.size()));
    put_u32(blob, static_cast<std::uint32_t>(n.size()));
    // The last two of the six header words stay zero and must still be written, because the
    // exponent starts at offset 24. With a 2048-bit modulus and exponent 65537 the blob is 24 + 3
    // + 256 = 283 bytes.
    put_u32(blob, 0);
    put_u32(blob, 0);
    blob.insert(blob.end(), e.begin(), e.end());
    blob.insert(blob.end(), n.begin(), n.end());
    return blob;
  }

  UniqueFd folder_;
  std::map<KeyStorageHandle, Object> objects_;
  // Starts at 1, so 0 is not handed out as the first handle.
  KeyStorageHandle next_handle_ = 1;
};

}  // namespace

// Makes the folder if needed, opens it and checks its protection, returning the descriptor that
// later calls work relative to. The error texts are predicates without a subject, such as "cannot
// be opened: ...", for the caller to put the folder in front.
Result<UniqueFd, std::string> open_key_storage_folder() {
  auto folder = key_storage_folder();
  if (!folder) return fail("cannot be located: " + folder.error());
  if (auto made = create_folders(*folder, 0700); !made)
    return fail("cannot be made: " + made.error().text());
  // O_NOFOLLOW refuses a link in the last part of the path, and O_DIRECTORY anything but a folder.
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  UniqueFd fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Taken before the folder is examined, since those calls may change errno.
    const OsError error = OsError::last();
    // Something else in its place: a file, or a link, which is not followed.
    if (std::string what = describe_unprotected(*folder, ProtectedPathForm::kFolder); !what.empty())
      return fail("is " + what);
    return fail("cannot be opened: " + error.text());
  }
  // Checks the opened descriptor and not the path, so the folder checked is the one used even if
  // the path is changed in between.
  if (std::string what = describe_unprotected(fd.get(), ProtectedPathForm::kFolder); !what.empty())
    return fail("is not protected: " + what);
  return fd;
}

std::unique_ptr<KeyStorageProvider> make_file_key_storage_provider() {
  // Opens nothing yet: a folder that is missing or unprotected shows up as NTE_FAIL from
  // open_storage_provider().
  return std::make_unique<FileKeyStorageProvider>();
}

std::unique_ptr<KeyStorageProvider> make_file_key_storage_provider(UniqueFd folder) {
  // Takes over a folder that is already open. open_storage_provider() then does not call
  // open_key_storage_folder(), so its check at opening is not made; really_protected() still
  // examines this folder whenever a key's descriptor is read.
  return std::make_unique<FileKeyStorageProvider>(std::move(folder));
}

}  // namespace tessaryn::platform
