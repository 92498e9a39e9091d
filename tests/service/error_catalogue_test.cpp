/*
 * Holds the error catalogue to a second, hand-written table, so a change to any code, message,
 * retry flag or recovery action must be made in both places. The table is grouped by message, and
 * the tests expand it to single codes, build a reply for each and compare every field. Further
 * tests cover codes the catalogue does not know, the correlation id that sets two equal errors
 * apart, and the step from a handler's outcome to a reply.
 */
#include "service/error_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "service/replies.h"

namespace tessaryn::service {
namespace {

using enum ipc::RecoveryAction;

// The published catalogue, one line per message, as clients depend on it.
struct MessageGroup {
  // Shared by every code in the group, so a code that needs its own text, retry flag or recovery
  // action has to move to a group of its own.
  std::string message;
  bool retryable;
  ipc::RecoveryAction recovery;
  std::vector<std::string> codes;
};
// Groups run by recovery action, from NONE to CONTACT_SUPPORT. Two groups may share a flag and an
// action and still differ in message, as the two retryable REFRESH_PROFILES groups do. Adding a
// code here also means raising both counts of 66 in the test below.
const std::vector<MessageGroup> kPublished = {
    {"VPN service request is invalid", false, NONE, {"IPC_INVALID_COMMAND"}},
    {"VPN service request is too large", false, NONE, {"IPC_REQUEST_TOO_LARGE"}},
    {"VPN service caller was rejected",
     false,
     NONE,
     {"IPC_CALLER_NOT_INTERACTIVE", "IPC_CALLER_SESSION_MISMATCH"}},
    {"VPN local profile was rejected", false, NONE, {"IPC_USER_LOCAL_PROFILE_INVALID"}},
    {"VPN managed profile is not runnable on this device",
     false,
     NONE,
     {"MANAGED_ENGINE_NOT_AVAILABLE"}},
    {"VPN managed target authority has not been staged",
     false,
     NONE,
     {"MANAGED_TARGET_AUTHORITY_ABSENT"}},
    {"VPN engine operation failed",
     true,
     RETRY,
     {"ENGINE_RUNTIME_FAILED", "ENGINE_START_FAILED", "ENGINE_STOP_FAILED"}},
    {"VPN trusted renderer is temporarily unavailable", true, RETRY, {"IPC_RENDERER_UNAVAILABLE"}},
    {"VPN credential trust material is temporarily unavailable",
     true,
     RETRY,
     {"PROFILE_KEYSET_EXPIRED", "PROFILE_KEYSET_NOT_YET_VALID"}},
    {"Disconnect the VPN before returning to legacy profiles",
     true,
     RETRY,
     {"MANAGED_ROLLBACK_REQUIRES_IDLE"}},
    {"VPN subscription is inactive", false, REFRESH_ACCOUNT, {"SUBSCRIPTION_INACTIVE"}},
    {"VPN managed profile reference was rejected",
     false,
     REFRESH_PROFILES,
     {"IPC_MANAGED_REFERENCE_REQUIRED"}},
    {"VPN managed delivery preparation expired",
     false,
     REFRESH_PROFILES,
     {"MANAGED_DELIVERY_PREPARE_EXPIRED"}},
    {"VPN managed profile data must be refreshed",
     true,
     REFRESH_PROFILES,
     {"CREDENTIAL_ENVELOPE_EXPIRED", "CREDENTIAL_ENVELOPE_NOT_FOUND", "MANAGED_BUNDLE_INCOMPLETE",
      "MANIFEST_EXPIRED", "ROUTING_EXPIRED"}},
    {"VPN managed target authority must be refreshed",
     true,
     REFRESH_PROFILES,
     {"MANAGED_CLIENT_CAPABILITIES_EXPIRED", "MANAGED_FRESHNESS_EXPIRED"}},
    {"VPN credential enrollment proof expired",
     false,
     REENROLL_DEVICE,
     {"CREDENTIAL_CHALLENGE_EXPIRED", "CREDENTIAL_RECEIPT_EXPIRED"}},
    {"VPN credential key requires recovery",
     false,
     REENROLL_DEVICE,
     {"CREDENTIAL_KEY_RECOVERY_REQUIRED"}},
    {"VPN managed credential could not be decrypted",
     false,
     REENROLL_DEVICE,
     {"CREDENTIAL_ENVELOPE_DECRYPT_FAILED"}},
    {"VPN service schema is unsupported", false, UPDATE_CLIENT, {"IPC_UNSUPPORTED_SCHEMA"}},
    {"VPN client update is required for this managed profile",
     false,
     UPDATE_CLIENT,
     {"MANAGED_ENVELOPE_REQUIRED", "MIGRATION_REQUIRED"}},
    {"VPN credential trust verification failed closed",
     false,
     CONTACT_SUPPORT,
     {"CREDENTIAL_CHALLENGE_INVALID", "CREDENTIAL_ENVELOPE_SIGNATURE_INVALID",
      "CREDENTIAL_GENERATION_CONFLICT", "CREDENTIAL_GENERATION_REPLAY",
      "CREDENTIAL_RECEIPT_INVALID", "MANAGED_BUNDLE_DIGEST_MISMATCH", "MANAGED_BUNDLE_LINK_INVALID",
      "MANAGED_BUNDLE_SIGNATURE_INVALID", "MANAGED_DELIVERY_TRANSITION_INVALID",
      "MANIFEST_SIGNATURE_INVALID", "MANIFEST_VERSION_CONFLICT", "MANIFEST_VERSION_REPLAY",
      "PROFILE_KEYSET_CONFLICT", "PROFILE_KEYSET_INVALID", "PROFILE_KEYSET_REPLAY",
      "ROUTING_SIGNATURE_INVALID", "ROUTING_VERSION_CONFLICT", "ROUTING_VERSION_REPLAY"}},
    {"VPN managed target authority failed closed",
     false,
     CONTACT_SUPPORT,
     {"CREDENTIAL_TARGET_BINDING_INVALID", "CREDENTIAL_TARGET_DECRYPT_FAILED",
      "CREDENTIAL_TARGET_ENVELOPE_INVALID", "CREDENTIAL_TARGET_KIND_UNSUPPORTED",
      "CREDENTIAL_TARGET_MATERIAL_INVALID", "MANAGED_FRESHNESS_CONFLICT",
      "MANAGED_FRESHNESS_INVALID", "MANAGED_TARGET_AUTHORITY_MISMATCH",
      "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH"}},
    {"VPN protected credential state failed closed",
     false,
     CONTACT_SUPPORT,
     {"CREDENTIAL_ACCOUNT_BINDING_MISMATCH", "CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE",
      "CREDENTIAL_INSTALLATION_RESET_NOT_READY", "PROTECTED_JOURNAL_CONFLICT",
      "PROTECTED_STATE_UNAVAILABLE"}},
    {"VPN protected managed target material is unavailable",
     false,
     CONTACT_SUPPORT,
     {"MANAGED_TARGET_MATERIAL_UNAVAILABLE"}},
    {"VPN service could not verify its installed package identity",
     false,
     CONTACT_SUPPORT,
     {"ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE"}},
    {"VPN trusted renderer failed closed", false, CONTACT_SUPPORT, {"IPC_RENDERER_FAILED"}},
};

TEST(ErrorCatalogue, EveryPublishedCodeGetsItsRow) {
  std::set<std::string> published;
  for (const auto& group : kPublished) {
    for (const auto& code : group.codes) {
      // Adds the code to any failure message in this pass, since one loop body serves the whole
      // table.
      SCOPED_TRACE(code);
      published.insert(code);
      const ipc::IpcResponse reply = build_catalogued_error_response("r-1", code);
      // Ends the test if there is no error object, because the lines below dereference it.
      ASSERT_TRUE(reply.error.has_value());
      EXPECT_EQ(reply.error->code, code);
      EXPECT_EQ(reply.error->message, group.message);
      EXPECT_EQ(reply.error->retryable, group.retryable);
      EXPECT_EQ(reply.error->recovery, group.recovery);
      EXPECT_FALSE(reply.ok);
      EXPECT_FALSE(reply.data.has_value());
      EXPECT_EQ(reply.request_id, "r-1");
    }
  }
  // A set drops repeats, so a code listed in two groups would leave fewer than 66 entries here.
  EXPECT_EQ(published.size(), 66u);
  // And the catalogue holds nothing else.
  std::set<std::string> held;
  // Comparing the sets in full catches a row that exists on one side only, which equal counts
  // alone would miss.
  for (const auto& row : ipc_error_catalogue()) held.insert(std::string(row.code));
  EXPECT_EQ(held, published);
  // Counts the rows themselves, because a code held twice in the catalogue would vanish in the set
  // above.
  EXPECT_EQ(ipc_error_catalogue().size(), 66u);
}

TEST(ErrorCatalogue, CodesOutsideTheTableFallBackToInvalidCommand) {
  // Each entry is a near miss or an unknown code: wrong case, a trailing space, an empty string, a
  // known code with one letter added, and one of 41 characters. They show that the lookup matches
  // whole strings exactly.
  for (const std::string& code : std::vector<std::string>{
           "engine_start_failed", "ENGINE_START_FAILED ", "", "PROTECTED_JOURNAL_ROLLBACK",
           "ROLLOUT_ADMISSION_RESPONSE_INVALID", "IPC_INVALID_COMMANDS", "A", std::string(41, 'A'),
           std::string("ENGINE_START_FAILED\0", 20)}) {
    SCOPED_TRACE(code);
    const ipc::IpcResponse reply = build_catalogued_error_response("r", code);
    // The unknown code is not echoed; the reply takes the whole IPC_INVALID_COMMAND row, with its
    // message, flag and action.
    EXPECT_EQ(reply.error->code, "IPC_INVALID_COMMAND");
    EXPECT_EQ(reply.error->message, "VPN service request is invalid");
    EXPECT_FALSE(reply.error->retryable);
    EXPECT_EQ(reply.error->recovery, NONE);
  }
}

TEST(ErrorCatalogue, RepliesForTheSameCodeDifferOnlyInCorrelationId) {
  std::string first, second;
  ASSERT_TRUE(
      encode_ipc_response(build_catalogued_error_response("r", "ENGINE_START_FAILED"), first));
  ASSERT_TRUE(
      encode_ipc_response(build_catalogued_error_response("r", "ENGINE_START_FAILED"), second));
  // Equal lengths let the position found in the first text be used on the second as well.
  ASSERT_EQ(first.size(), second.size());
  const auto at = first.find("\"correlation_id\":\"cor_");
  ASSERT_NE(at, std::string::npos);
  // Everything before the id is equal here and everything after it is checked below, so the
  // difference between the two texts can only lie in the id.
  EXPECT_EQ(first.substr(0, at), second.substr(0, at));
  EXPECT_NE(first, second);
  // After the 26 characters of the id only its closing quote and braces follow.
  EXPECT_EQ(first.substr(at + 44), "\"}}");
  EXPECT_EQ(second.substr(at + 44), "\"}}");
}

TEST(ReplyFromOutcome, IsDataOrTheCataloguedError) {
  // An empty object still counts as data, so the outcome is a success.
  auto success = reply_from_outcome("r", json::JsonValue(json::JsonObject()));
  EXPECT_TRUE(success.ok);
  EXPECT_FALSE(success.error.has_value());
  auto failure = reply_from_outcome("r", std::unexpected<std::string>("MIGRATION_REQUIRED"));
  // UPDATE_CLIENT shows that the failure's string was looked up as a code; the fallback row would
  // have given NONE.
  EXPECT_EQ(failure.error->recovery, UPDATE_CLIENT);
}

}  // namespace
}  // namespace tessaryn::service
