#pragma once

// The signed update manifest ("stable-v1.json"), the release it describes, and
// the service's record of the last release it accepted. All three are read
// strictly: unknown, missing and repeated members fail, and the array form
// holds the members in declaration order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "json/record.h"

namespace tessaryn::update_manifest {

// How a package is trusted beyond its SHA-256: by the signed manifest alone,
// or also by its Authenticode signature and signer certificate digest.
enum class ArtifactTrust { private_ed25519, public_authenticode };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<ArtifactTrust>) {
  return {"private_ed25519", "public_authenticode"};
}

struct SignedUpdateEnvelope {
  std::uint32_t schema_version = 0;
  std::string payload;    // the JSON text the signature covers, byte for byte
  std::string signature;  // Ed25519, unpadded base64url
};

struct ReleaseUpdatePayload {
  std::string version;
  std::string msi_url;
  std::string sha256;
  std::uint64_t size = 0;
  ArtifactTrust artifact_trust = ArtifactTrust::private_ed25519;
  std::string authenticode_certificate_sha256;
  std::string published_at;
  std::string expires_at;
  std::string minimum_version;

  bool operator==(const ReleaseUpdatePayload&) const = default;
};

struct ReleaseFloor {
  std::string published_at;
  std::string version;
  std::string artifact_sha256;

  bool operator==(const ReleaseFloor&) const = default;
};

const json::Record<SignedUpdateEnvelope>& json_record(std::type_identity<SignedUpdateEnvelope>);
const json::Record<ReleaseUpdatePayload>& json_record(std::type_identity<ReleaseUpdatePayload>);
const json::Record<ReleaseFloor>& json_record(std::type_identity<ReleaseFloor>);

// The reader's own error texts ("missing field `payload` at line 1 column 30" ...).
Result<SignedUpdateEnvelope> read_signed_update_envelope(std::string_view bytes);
Result<ReleaseUpdatePayload> read_release_update_payload(std::string_view bytes);
Result<ReleaseFloor> read_release_floor(std::string_view text);

// The compact form, members in declaration order.
std::string write_release_floor(const ReleaseFloor& floor);

}  // namespace tessaryn::update_manifest
