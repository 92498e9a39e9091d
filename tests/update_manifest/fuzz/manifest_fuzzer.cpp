// libFuzzer target for the signed update manifest, which comes from the
// release server and anything between it and the device. The first byte
// picks what the rest is: a whole manifest, verified with the test release
// key as it stands; or a release payload, which the target signs with that
// key so that the payload's reader and rules are reached, and then spoils
// three ways (one bit of the signature, one byte of the signed payload, a
// key of another signer), each of which must be refused. Whatever is
// accepted carries a signature libsodium verifies over the payload's bytes
// and a release the rules admit; every refusal is a clean error value.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "json/record.h"
#include "release_signer.h"
#include "update_manifest/records.h"
#include "update_manifest/verification.h"
#include "update_manifest/versions.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::update_manifest;

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kPrefix = "https://releases.example.test/downloads/windows/Tessaryn-";
constexpr std::string_view kInstalled = "0.5.40";

const testing::ReleaseSigner& signer() {
  static const testing::ReleaseSigner release_key;
  return release_key;
}

const testing::ReleaseSigner& other_signer() {
  static const testing::ReleaseSigner other(std::array<std::uint8_t, 32>{7, 7, 7});
  return other;
}

DateTime now() {
  static const DateTime fixed = parse_rfc3339("2026-12-14T12:00:00Z").value();
  return fixed;
}

Result<std::optional<ReleaseUpdatePayload>> verify(std::string_view manifest,
                                                   const testing::ReleaseSigner& key) {
  const ManifestTrust trust{key.public_key(), std::string(kPrefix)};
  return verify_signed_update_envelope(manifest, kInstalled, trust, now());
}

// What an accepted manifest must be, checked by other means than the
// verification's own.
void check_accepted(std::string_view manifest, const ReleaseUpdatePayload& release) {
  auto envelope = read_signed_update_envelope(manifest);
  check(envelope.has_value() && envelope->schema_version == 2);
  unsigned char signature[crypto_sign_BYTES];
  std::size_t length = 0;
  check(sodium_base642bin(signature, sizeof signature, envelope->signature.data(),
                          envelope->signature.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0 &&
        length == crypto_sign_BYTES);
  check(crypto_sign_verify_detached(signature,
                                    reinterpret_cast<const unsigned char*>(envelope->payload.data()),
                                    envelope->payload.size(), signer().public_key().data()) == 0);
  auto payload = read_release_update_payload(envelope->payload);
  check(payload.has_value() && *payload == release);
  check(validate_release_payload(release, now(), kPrefix).has_value());
  check(release.msi_url == std::string(kPrefix) + release.version + "-x64.msi");
  check(release.size >= 1 && release.size <= 1073741824);
  check(parse_product_version(release.version).value() > parse_product_version(kInstalled).value());
  check(!(parse_product_version(kInstalled).value() < parse_product_version(release.minimum_version).value()));
}

void refused(const Result<std::optional<ReleaseUpdatePayload>>& result) {
  check(!result.has_value() && !result.error().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // The readers alone: a refusal carries the reader's position.
  if (auto envelope = read_signed_update_envelope(text); !envelope) {
    check(envelope.error().find(" at line ") != std::string::npos);
  }
  if (auto payload = read_release_update_payload(text); payload) {
    auto again = read_release_update_payload(json::write_compact(*payload));
    check(again.has_value() && *again == *payload);
  } else {
    check(payload.error().find(" at line ") != std::string::npos);
  }

  if (data[0] % 2 == 0) {
    auto result = verify(text, signer());
    if (!result) {
      check(!result.error().empty());
    } else if (*result) {
      check_accepted(text, **result);
    }
    return 0;
  }

  const std::string manifest = signer().envelope(text);
  auto result = verify(manifest, signer());
  auto payload = read_release_update_payload(text);
  if (!result) {
    check(!result.error().empty());
  } else {
    check(payload.has_value() && validate_release_payload(*payload, now(), kPrefix).has_value());
    if (*result) check_accepted(manifest, **result);
  }

  // The same manifest spoiled: none of these may pass.
  refused(verify(manifest, other_signer()));
  std::string bit_flipped = signer().sign(text);
  const std::size_t bit = std::hash<std::string_view>{}(text) % (bit_flipped.size() * 6);
  {
    // One bit of the signature's bytes, through its base64url text.
    unsigned char raw[crypto_sign_BYTES];
    std::size_t length = 0;
    check(sodium_base642bin(raw, sizeof raw, bit_flipped.data(), bit_flipped.size(), nullptr,
                            &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) == 0);
    raw[(bit / 8) % crypto_sign_BYTES] ^= static_cast<unsigned char>(1u << (bit % 8));
    char encoded[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    bit_flipped = encoded;
  }
  std::string spoiled = "{\"schema_version\":2,\"payload\":";
  json::write_json_string(spoiled, text);
  spoiled += ",\"signature\":";
  json::write_json_string(spoiled, bit_flipped);
  spoiled += "}";
  refused(verify(spoiled, signer()));
  // One byte of the payload changed under the same signature.
  std::string changed(text);
  if (changed.empty()) {
    changed = " ";
  } else {
    changed[bit % changed.size()] ^= 0x01;
  }
  spoiled = "{\"schema_version\":2,\"payload\":";
  json::write_json_string(spoiled, changed);
  spoiled += ",\"signature\":";
  json::write_json_string(spoiled, signer().sign(text));
  spoiled += "}";
  refused(verify(spoiled, signer()));
  return 0;
}
