/*
 * Opens an encrypted credential-target envelope and passes the secret inside to the payload
 * checks. The wrapped key yields the content key, which decrypts the sealed content with the
 * protected header bound to it; the plaintext is then parsed and compared with its canonical form.
 * Each step needs the result of earlier ones, and the secret is not judged until all of them
 * succeed.
 */
#include "delivery/envelope_opening.h"

#include <string>

#include "base/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/sha.h"
#include "delivery/delivery_codes.h"
#include "delivery/envelope_crypto.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

auto decrypt_failed() { return fail(std::string(codes::kDecryptFailed)); }

// The view points into the envelope, which must stay alive while it is used.
Result<std::string_view> transcript_text(const JsonValue& transcript, std::string_view name) {
  const JsonValue* member = transcript.find(name);
  if (member == nullptr || !member->is_string()) return decrypt_failed();
  return member->as_string();
}

// The parsed secret value, zeroed before it is released on every road.
class WipedJson {
 public:
  explicit WipedJson(JsonValue value) : value_(std::move(value)) {}
  // Copying is forbidden because each copy would be one more secret to wipe.
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  ~WipedJson() { json::zeroize_json_value(value_); }
  const JsonValue& get() const { return value_; }

 private:
  JsonValue value_;
};

}  // namespace

Result<OpenedTargetPayload> decrypt_credential_target_envelope(
    const JsonValue& envelope, const TargetEnvelopeFloor& floor, std::string_view key_name,
    journal::CredentialKeyStore& keys, const schema::Validator& secret_payload_validator) {
  const JsonValue* transcript = envelope.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return decrypt_failed();
  const JsonValue* header = transcript->find("protected");
  if (header == nullptr || !header->is_object()) return decrypt_failed();

  // The unwrap comes first, before the other members are even decoded.
  const auto wrapped = TRY(
      decode_exact_base64url(TRY(transcript_text(*transcript, "encrypted_key")), kWrappedKeySize));
  const crypto::SecretBytes content_key = TRY(unwrap_content_key(keys, key_name, wrapped));
  const auto nonce =
      TRY(decode_exact_base64url(TRY(transcript_text(*transcript, "nonce")), kNonceSize));
  const crypto::SecretBytes sealed = TRY(decode_sealed_content(
      TRY(transcript_text(*transcript, "ciphertext")), TRY(transcript_text(*transcript, "tag"))));
  // The header is re-encoded canonically because decryption authenticates exact bytes. A changed
  // header member gives other associated data, and the tag no longer matches.
  auto associated = json::canonical_json(*header);
  if (!associated) return decrypt_failed();

  auto cipher = crypto::new_aes256_gcm_cipher(content_key.span());
  if (!cipher) return decrypt_failed();
  auto decrypted = cipher->decrypt(nonce, crypto::as_bytes(*associated), sealed.span());
  if (!decrypted) return decrypt_failed();
  const crypto::SecretBytes plaintext = std::move(*decrypted);
  // This view borrows the plaintext buffer, so it is valid only while `plaintext` lives.
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  if (text.empty() || text.size() > kMaxSealedContent || !text::is_valid_utf8(text))
    return decrypt_failed();
  auto parsed = json::parse_strict_secret_json(text);
  if (!parsed) return decrypt_failed();
  // Wrapped at once, so the returns below also zero the parsed value.
  const WipedJson secret(std::move(*parsed));
  {
    // Only one spelling of a secret is accepted. A plaintext with an extra space after a colon
    // parses to the same value, but its re-encoding lacks the space and the comparison fails. The
    // inner block releases the re-encoding before the payload checks begin.
    auto canonical = json::canonical_secret_json(secret.get());
    if (!canonical || canonical->view() != text) return decrypt_failed();
  }

  // Read after decryption, when the tag has confirmed the header, so the plan handed on is the one
  // the envelope was sealed with.
  const JsonValue* plan = header->find("credential_target_plan");
  if (plan == nullptr) return fail(std::string(codes::kMaterialInvalid));
  return check_target_secret_payload(secret.get(), floor, *plan, secret_payload_validator);
}

}  // namespace tessaryn::delivery
