/*
 * Builds the documents of an installation reset from one ResetInstallation, which is filled either
 * from a readiness answer or from the journal's two records. That snapshot goes into the receipt
 * payload, and then, with the payload and its digest, into the lineage digest. The epochs in both
 * documents come from the same snapshot, so the caller must pass the same one to both steps. The
 * digest that comes out belongs in the snapshot for the next reset, which chains the resets
 * together.
 */
#include "reset_receipts.h"

#include <stdexcept>

#include "json/canonical.h"

namespace tessaryn::testing {
namespace {

using json::JsonObject;
using json::JsonValue;

std::string text_member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  // A missing member and one of another type both end in logic_error, so a badly shaped record
  // stops the test here instead of putting an empty string into a receipt.
  if (value == nullptr || !value->is_string()) {
    throw std::logic_error("reset receipts: no text member " + std::string(name));
  }
  return std::string(value->as_string());
}

void put(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

// The key's members, named as a readiness answer or a key record names them.
ResetInstallation reset_installation_of_key(const JsonValue& key, std::string_view state_member) {
  // Epoch, lineage digest and minimum delivery mode are not read here; they keep the struct's
  // defaults until the caller sets them.
  ResetInstallation installation;
  installation.device_id = text_member(key, "device_id");
  installation.account_device_binding_id = text_member(key, "account_device_binding_id");
  installation.installation_lineage_id = text_member(key, "installation_lineage_id");
  installation.installation_id = text_member(key, "installation_id");
  installation.key_id = text_member(key, "key_id");
  installation.public_key_sha256 = text_member(key, "public_key_sha256");
  // The state is the one member whose name differs between the two sources: "key_state" in a
  // readiness answer, "state" in a key record.
  installation.key_state = text_member(key, state_member);
  return installation;
}

}  // namespace

ResetInstallation reset_installation_of(const JsonValue& readiness,
                                        std::uint64_t installation_epoch,
                                        std::string_view installation_lineage_digest) {
  ResetInstallation installation = reset_installation_of_key(readiness, "key_state");
  // The minimum delivery mode stays at its default, "legacy_plaintext"; a test that needs another
  // sets it on the result.
  installation.installation_epoch = installation_epoch;
  installation.installation_lineage_digest = std::string(installation_lineage_digest);
  return installation;
}

ResetInstallation reset_installation_of_records(const JsonValue& key_record,
                                                const JsonValue& installation_record) {
  ResetInstallation installation = reset_installation_of_key(key_record, "state");
  // The record must hold a numeric installation_epoch: unlike the text members, it is read without
  // a check of its own.
  installation.installation_epoch =
      installation_record.find("installation_epoch")->as_number().as_u64();
  installation.installation_lineage_digest =
      text_member(installation_record, "installation_lineage_digest");
  installation.minimum_delivery_mode = text_member(installation_record, "minimum_delivery_mode");
  return installation;
}

JsonValue reset_receipt_payload(const ResetInstallation& installation, DateTime issued_at,
                                int schema_version) {
  JsonObject payload;
  put(payload, "schema", "tessaryn.credential-key-lifecycle-receipt");
  payload.insert_or_assign("schema_version",
                           JsonValue::from_u64(static_cast<std::uint64_t>(schema_version)));
  // Drawn anew on each call, so two payloads for the same installation differ and have different
  // digests. Keep the payload that was sent for reset_lineage_digest.
  put(payload, "transition_id", AccountServer::new_id("trs_"));
  put(payload, "operation", "authorize_delete");
  put(payload, "state", "revoked");
  put(payload, "device_id", installation.device_id);
  put(payload, "account_device_binding_id", installation.account_device_binding_id);
  put(payload, "installation_lineage_id", installation.installation_lineage_id);
  put(payload, "installation_id", installation.installation_id);
  put(payload, "key_id", installation.key_id);
  put(payload, "algorithm", "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm");
  put(payload, "public_key_sha256", installation.public_key_sha256);
  put(payload, "previous_key_state", installation.key_state);
  put(payload, "delete_scope", "installation_reset");
  put(payload, "delivery_mode", "legacy_plaintext");
  put(payload, "minimum_delivery_mode", installation.minimum_delivery_mode);
  payload.insert_or_assign("previous_installation_epoch",
                           JsonValue::from_u64(installation.installation_epoch));
  put(payload, "previous_installation_lineage_digest", installation.installation_lineage_digest);
  // The replacement is one epoch on: an installation at epoch 1 gives previous 1 and replacement
  // 2.
  payload.insert_or_assign("replacement_installation_epoch",
                           JsonValue::from_u64(installation.installation_epoch + 1));
  put(payload, "issued_at", timestamp_at(issued_at));
  // Any version other than 2 gets an expiry: issued at 12:00:00, it ends at 12:05:00.
  if (schema_version != 2) put(payload, "expires_at", timestamp_at(issued_at, 300));
  return JsonValue(std::move(payload));
}

std::string reset_lineage_digest(const ResetInstallation& previous,
                                 std::string_view replacement_installation_id,
                                 const JsonValue& receipt_payload,
                                 std::string_view receipt_digest) {
  JsonObject lineage;
  put(lineage, "schema", "tessaryn.installation-lineage");
  lineage.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(lineage, "installation_lineage_id", previous.installation_lineage_id);
  put(lineage, "device_id", previous.device_id);
  put(lineage, "previous_installation_id", previous.installation_id);
  put(lineage, "replacement_installation_id", replacement_installation_id);
  lineage.insert_or_assign("previous_installation_epoch",
                           JsonValue::from_u64(previous.installation_epoch));
  lineage.insert_or_assign("replacement_installation_epoch",
                           JsonValue::from_u64(previous.installation_epoch + 1));
  put(lineage, "previous_installation_lineage_digest", previous.installation_lineage_digest);
  // The transition id is taken from the payload, while the receipt digest is used as given, so
  // both arguments must belong to the same receipt.
  put(lineage, "reset_transition_id", text_member(receipt_payload, "transition_id"));
  put(lineage, "reset_receipt_digest", receipt_digest);
  put(lineage, "minimum_delivery_mode", previous.minimum_delivery_mode);
  // Hashing the canonical form makes the digest independent of the order in which the members were
  // inserted above.
  auto canonical = json::canonical_json(JsonValue(std::move(lineage)));
  if (!canonical) throw std::logic_error("reset receipts: lineage has no canonical form");
  return json::sha256_base64url(*canonical);
}

Registration approve_in_lineage(const JsonValue& pending_entry,
                                std::string_view installation_lineage_id) {
  Registration registration = AccountServer::approve(pending_entry);
  // Replaces whatever lineage id the approval set; the rest of the registration stays as approved.
  registration.installation_lineage_id = std::string(installation_lineage_id);
  return registration;
}

}  // namespace tessaryn::testing
