/*
 * Binds three plain structs to tables of required JSON members and reads each of them from bytes;
 * the floor record is also written back. Each json_record overload is selected by its
 * type_identity argument and hands out one shared table. The readers settle only the shape of the
 * JSON: versions, digests, sizes and dates are judged later by validate_release_payload.
 */
#include "update_manifest/records.h"

namespace tessaryn::update_manifest {

const json::Record<SignedUpdateEnvelope>& json_record(std::type_identity<SignedUpdateEnvelope>) {
  // Built on the first call, which the language makes thread-safe for local statics, so the
  // returned reference stays valid for later callers.
  static const auto record = json::record<SignedUpdateEnvelope>(
      "SignedUpdateEnvelope",
      json::required("schema_version", &SignedUpdateEnvelope::schema_version),
      json::required("payload", &SignedUpdateEnvelope::payload),
      json::required("signature", &SignedUpdateEnvelope::signature));
  return record;
}

const json::Record<ReleaseUpdatePayload>& json_record(std::type_identity<ReleaseUpdatePayload>) {
  static const auto record = json::record<ReleaseUpdatePayload>(
      "ReleaseUpdatePayload", json::required("version", &ReleaseUpdatePayload::version),
      json::required("msi_url", &ReleaseUpdatePayload::msi_url),
      json::required("sha256", &ReleaseUpdatePayload::sha256),
      json::required("size", &ReleaseUpdatePayload::size),
      json::required("artifact_trust", &ReleaseUpdatePayload::artifact_trust),
      json::required("authenticode_certificate_sha256",
                     &ReleaseUpdatePayload::authenticode_certificate_sha256),
      json::required("published_at", &ReleaseUpdatePayload::published_at),
      json::required("expires_at", &ReleaseUpdatePayload::expires_at),
      json::required("minimum_version", &ReleaseUpdatePayload::minimum_version));
  return record;
}

const json::Record<ReleaseFloor>& json_record(std::type_identity<ReleaseFloor>) {
  // The order of these lines is the order write_release_floor puts out, so moving one changes the
  // stored text.
  static const auto record = json::record<ReleaseFloor>(
      "ReleaseFloor", json::required("published_at", &ReleaseFloor::published_at),
      json::required("version", &ReleaseFloor::version),
      json::required("artifact_sha256", &ReleaseFloor::artifact_sha256));
  return record;
}

Result<SignedUpdateEnvelope> read_signed_update_envelope(std::string_view bytes) {
  return json::read_bytes<SignedUpdateEnvelope>(bytes);
}

// Takes the payload string of an envelope that has already been read: the release is JSON inside a
// JSON string and needs this second parse.
Result<ReleaseUpdatePayload> read_release_update_payload(std::string_view bytes) {
  return json::read_bytes<ReleaseUpdatePayload>(bytes);
}

Result<ReleaseFloor> read_release_floor(std::string_view text) {
  return json::read_bytes<ReleaseFloor>(text);
}

std::string write_release_floor(const ReleaseFloor& floor) { return json::write_compact(floor); }

}  // namespace tessaryn::update_manifest
