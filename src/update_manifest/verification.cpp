/*
 * Decides whether a manifest text offers an acceptable newer release. The envelope is parsed
 * first, then its signature is checked over the payload string, and only then is the payload
 * itself parsed and held against the release rules. The version comparison comes last and
 * separates an update, no update and a refusal. The key, URL prefix and time are passed in, and
 * the overload taking a clock fills them from the built-in trust and one clock reading.
 */
#include "update_manifest/verification.h"

#include <chrono>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "update_manifest/release_channel.h"
#include "update_manifest/versions.h"

namespace tessaryn::update_manifest {

namespace {

// 45 * 86,400 = 3,888,000.
constexpr std::int64_t kMaxValiditySeconds = 3'888'000;  // 45 days
constexpr std::int64_t kPublicationSkewSeconds = 86'400;
// 1 GiB, inclusive: a package of exactly this size passes.
constexpr std::uint64_t kMaxMsiSize = 1'073'741'824;

// Swaps the error of a failed step for a fixed text, so callers see which check failed and not the
// parser's own wording; a success passes through unchanged.
template <class T>
Result<T> or_text(Result<T> result, std::string_view text) {
  if (!result) return fail(std::string(text));
  return result;
}

}  // namespace

// The span in the result points at the key array with static storage, so it stays valid however
// long the trust value is kept.
ManifestTrust built_in_manifest_trust() {
  return ManifestTrust{release_verification_key(), release_msi_prefix()};
}

DateTime date_time_from_wall_time(platform::WallTime time) {
  const auto since_epoch = time.time_since_epoch();
  // Floor, not truncation, keeps the remainder non-negative before 1970: -0.25 s becomes second -1
  // and 750,000,000 ns, which fits the unsigned nanosecond argument.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // The wall clock of a running machine lies well inside the years 0000 to 9999.
  return date_time_from_unix(seconds.count(), static_cast<std::uint32_t>(nanos.count()))
      .value_or(DateTime{});
}

Result<void> validate_release_payload(const ReleaseUpdatePayload& payload, DateTime now,
                                      std::string_view msi_prefix) {
  TRY(or_text(parse_product_version(payload.version), "target product version is invalid"));
  TRY(or_text(parse_product_version(payload.minimum_version),
              "minimum product version is invalid"));
  // The URL is rebuilt from the version and compared whole, so version 0.5.41 allows only the
  // prefix followed by "0.5.41-x64.msi"; a query, another folder or another version's file is
  // refused.
  const std::string expected_url =
      std::string(msi_prefix).append(payload.version).append(kMsiSuffix);
  if (payload.msi_url != expected_url)
    return fail("update MSI URL is outside the fixed release path");
  // The certificate digest must be well formed even for private_ed25519 releases, where the
  // staging step does not use it.
  if (!crypto::is_lower_hex_sha256(payload.sha256) ||
      !crypto::is_lower_hex_sha256(payload.authenticode_certificate_sha256))
    return fail("update manifest hash is invalid");
  if (payload.size < 1 || payload.size > kMaxMsiSize) return fail("update MSI size is invalid");
  const DateTime published = TRY(
      or_text(parse_update_timestamp(payload.published_at), "update publication timestamp is invalid"));
  const DateTime expires = TRY(
      or_text(parse_update_timestamp(payload.expires_at), "update expiration timestamp is invalid"));
  const TimeDifference validity = date_time_difference(expires, published);
  // Equal timestamps give 0 and fail, as does an expiry before publication; one second up to
  // exactly 45 days passes.
  if (validity.seconds < 1 || validity.seconds > kMaxValiditySeconds)
    return fail("update manifest validity interval is invalid");
  // A clock so late that now + 24 h leaves the years 0000 to 9999 cannot see
  // any publication time as ahead of it.
  if (auto latest = add_seconds_to_datetime(now, kPublicationSkewSeconds);
      latest && published > *latest)
    return fail("update publication timestamp is in the future");
  // The expiry instant itself already counts as expired.
  if (!(expires > now)) return fail("update manifest has expired");
  return ok();
}

Result<std::optional<ReleaseUpdatePayload>> verify_signed_update_envelope(
    std::string_view manifest_text, std::string_view installed_version,
    const ManifestTrust& trust, DateTime now) {
  const SignedUpdateEnvelope envelope =
      TRY(or_text(read_signed_update_envelope(manifest_text), "invalid update envelope"));
  if (envelope.schema_version != 2) return fail("unsupported update manifest schema");
  // Strict unpadded base64url; its length is judged on its own below.
  const std::vector<std::uint8_t> signature = TRY(or_text(
      crypto::decode_base64url(envelope.signature), "invalid update manifest signature encoding"));
  if (signature.size() != crypto::kEd25519SignatureSize)
    return fail("invalid update manifest signature length");
  // Only a key that is no point at all stops here; a small-order key fails
  // the verification itself, as a signature that does not verify.
  if (!crypto::decodes_as_ed25519_point(trust.verification_key))
    return fail("embedded update verification key is invalid");
  const auto* payload_bytes = reinterpret_cast<const std::uint8_t*>(envelope.payload.data());
  // The signature covers the payload string after JSON unescaping, not the manifest text around
  // it. The payload is parsed only after this succeeds, so its fields are never read from unsigned
  // data.
  if (!crypto::verify_ed25519_signature(trust.verification_key,
                                        std::span(payload_bytes, envelope.payload.size()),
                                        signature))
    return fail("update manifest signature verification failed");
  ReleaseUpdatePayload payload =
      TRY(or_text(read_release_update_payload(envelope.payload), "invalid update manifest payload"));
  TRY(validate_release_payload(payload, now, trust.msi_prefix));
  const ProductVersion installed = TRY(
      or_text(parse_product_version(installed_version), "installed product version is invalid"));
  const ProductVersion offered =
      TRY(or_text(parse_product_version(payload.version), "target product version is invalid"));
  const ProductVersion minimum = TRY(
      or_text(parse_product_version(payload.minimum_version), "minimum product version is invalid"));
  // An equal or older offer is a success without a value, and is settled before the minimum is
  // looked at: installed 0.5.40 and offered 0.5.40 with minimum 0.6.0 gives nullopt, not an error.
  if (!(offered > installed)) return std::optional<ReleaseUpdatePayload>();
  // Installed 0.5.40, offered 0.7.0 and minimum 0.6.0 ends here.
  if (installed < minimum) return fail("installed version requires a manual update");
  return std::optional<ReleaseUpdatePayload>(std::move(payload));
}

Result<std::optional<ReleaseUpdatePayload>> verify_signed_update_envelope(
    std::string_view manifest_text, std::string_view installed_version,
    const platform::Clock& clock) {
  const DateTime now = date_time_from_wall_time(clock.wall_now());
  return verify_signed_update_envelope(manifest_text, installed_version, built_in_manifest_trust(),
                                       now);
}

}  // namespace tessaryn::update_manifest
