#pragma once

// The test release key (tests/support/release-key): signs update manifests the
// way the release pipeline does, so tests can hand the programs manifests of
// any content.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaryn::testing {

class ReleaseSigner {
 public:
  // The test release key, or a key of its own drawn from `seed`.
  ReleaseSigner();
  explicit ReleaseSigner(const std::array<std::uint8_t, 32>& seed);

  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  // The 64-byte signature over the bytes, as unpadded base64url.
  std::string sign(std::string_view bytes) const;
  // A whole manifest: {"schema_version":2,"payload":<payload text>,"signature":...}.
  std::string envelope(std::string_view payload_text) const;

 private:
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace tessaryn::testing
