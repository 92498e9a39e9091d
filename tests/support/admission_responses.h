#pragma once

// Rollout admission's side of the test provider: the provider's answers to a
// local challenge, of each kind and result, signed under a profile keyset,
// and the fakes an admission test drives (clock, random source, package
// identity provider).
//
// A payload is built from the challenge exactly as an honest server answers
// it; a test edits it and calls `seal` to recompute what the server derives
// (the request authority and authority state digests) or leaves them stale
// on purpose, then `response` signs it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admission/package_identity.h"
#include "base/datetime.h"
#include "journal/clock_random.h"
#include "json/value.h"
#include "profile_provider.h"

namespace tessaryn::testing {

// What signs the answers: the keyset that goes into the response and the
// signature of a keyset-signed object's transcript.
class AdmissionSigner {
 public:
  virtual ~AdmissionSigner() = default;
  virtual json::JsonValue profile_keyset() const = 0;
  virtual std::string signing_key_id() const = 0;
  virtual std::string sign_transcript(const json::JsonValue& transcript) const = 0;
};

// The test provider's keyset (version 3, minted at `minted_at`) and its first
// signing key; with `foreign_root` the keyset is signed by a root nobody
// trusts instead (under the test root's id).
class ProviderAdmissionSigner final : public AdmissionSigner {
 public:
  explicit ProviderAdmissionSigner(std::string_view minted_at);
  json::JsonValue profile_keyset() const override;
  std::string signing_key_id() const override;
  std::string sign_transcript(const json::JsonValue& transcript) const override;

  TestProfileProvider provider;
  bool foreign_root = false;

 private:
  DateTime minted_at_;
};

struct AdmissionAnswer {
  bool admitted = true;
  std::string account_id_hash = "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh";
  std::uint64_t authority_revision = 7;
  // Default: one second after the challenge was issued.
  std::optional<std::string> issued_at{};
};

class AdmissionResponses {
 public:
  explicit AdmissionResponses(const AdmissionSigner& signer) : signer_(signer) {}

  // The result payload P answering the challenge, sealed.
  json::JsonValue payload(const json::JsonValue& challenge, const AdmissionAnswer& answer = {}) const;
  // Recomputes `request_authority_digest` and `authority_state_digest` of P.
  static void seal(json::JsonValue& p);
  // The `queryResponse` carrying P signed.
  json::JsonValue response(const json::JsonValue& p) const;
  json::JsonValue answer(const json::JsonValue& challenge, const AdmissionAnswer& answer = {}) const {
    return response(payload(challenge, answer));
  }

 private:
  const AdmissionSigner& signer_;
};

// The admission digest (canonical JSON, SHA-256, unpadded base64url).
std::string value_digest(const json::JsonValue& value);
// A copy with one more second (or `seconds`) on an RFC 3339 text.
std::string add_seconds(std::string_view timestamp, std::int64_t seconds);

class FakeClock final : public journal::Clock {
 public:
  explicit FakeClock(std::string now = "2026-06-01T12:00:00Z") : now_(std::move(now)) {}
  journal::JournalResult<std::string> now_timestamp() const override {
    if (!now_) return journal::unavailable();
    return *now_;
  }
  void set(std::optional<std::string> now) { now_ = std::move(now); }
  void advance(std::int64_t seconds) { now_ = add_seconds(*now_, seconds); }
  const std::string& now() const { return *now_; }

 private:
  std::optional<std::string> now_;
};

// Distinct bytes on every call, the same sequence in every run.
class CountingRandom final : public journal::RandomSource {
 public:
  journal::JournalResult<void> fill_random(std::span<std::uint8_t> buffer) override;
  bool fail = false;

 private:
  std::uint64_t counter_ = 0;
};

class FakePackageIdentity final : public admission::PackageIdentityProvider {
 public:
  FakePackageIdentity();
  Result<json::JsonValue> read_package_identity() override {
    ++reads;
    if (!identity) return fail(std::string(admission::kPackageIdentityUnavailable));
    return json::clone_json_value(*identity);
  }
  std::optional<json::JsonValue> identity;
  int reads = 0;
};

}  // namespace tessaryn::testing
