// Reading and writing the IPC v3 records and the service's other own records.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "ipc/enums.h"
#include "ipc/envelope.h"
#include "ipc/payloads.h"
#include "ipc/service_records.h"
#include "ipc/transport_specs.h"
#include "json/reader.h"

namespace tessaryn::ipc {
namespace {

// Reads a record from the document of `text` through its read entry; "ok" or
// the read error.
template <class T>
std::string outcome(const Result<T>& result) {
  // A value that was read is dropped here, so the tables built on this only prove that a text is
  // accepted or give the exact refusal. What ends up in the fields is checked apart, in
  // ReadValues.
  return result ? "ok" : result.error();
}
// Adapts a read entry that takes an already parsed value to the text-in, outcome-out shape of the
// reader table. Because the entry sees a value and not bytes, its errors carry no position, while
// the entries that read text directly end theirs with "at line L column C". T has to be spelled
// out by the caller, since it cannot be deduced from the entry.
template <class T, class Entry>
std::function<std::string(std::string_view)> from_value(Entry entry) {
  // The entry is captured by copy, so the returned function stays usable in the table long after
  // this call has ended.
  return [entry](std::string_view text) {
    auto value = json::parse_json(text);
    // The prefix keeps a mistyped table text apart from a refusal by the record reader. No row
    // expects it, so a row on this route whose text is not JSON fails and shows the parser's own
    // message instead of passing by chance.
    if (!value) return "unparsable: " + value.error();
    // The parsed tree is handed over by move and not used again. Naming T makes the entry's result
    // bind to Result<T>, so a table line that pairs a record with the wrong entry fails to compile
    // unless the two results convert.
    return outcome<T>(entry(std::move(*value)));
  };
}

const std::map<std::string, std::function<std::string(std::string_view)>, std::less<>>& readers() {
  // Built once on the first call and then shared by every row, which is why a reference to it can
  // be returned. A new record needs its line here before any row can name it.
  static const std::map<std::string, std::function<std::string(std::string_view)>, std::less<>>
      map = {
          {"IpcRequest", from_value<IpcRequest>(read_ipc_request)},
          {"IpcResponse", [](std::string_view t) { return outcome(read_ipc_response_bytes(t)); }},
          {"IpcError", [](std::string_view t) { return outcome(read_ipc_error_bytes(t)); }},
          {"AccountConstraint", from_value<AccountConstraint>(read_account_constraint)},
          {"BeginEnrollmentPayload",
           from_value<BeginEnrollmentPayload>(read_begin_enrollment_payload)},
          {"RefreshEnrollmentCapabilityPayload", from_value<RefreshEnrollmentCapabilityPayload>(
                                                     read_refresh_enrollment_capability_payload)},
          {"CompleteProofPayload", from_value<CompleteProofPayload>(read_complete_proof_payload)},
          {"FinalizeKeyPayload", from_value<FinalizeKeyPayload>(read_finalize_key_payload)},
          {"ResetInstallationPayload",
           from_value<ResetInstallationPayload>(read_reset_installation_payload)},
          {"RolloutAdmissionChallengePayload",
           from_value<RolloutAdmissionChallengePayload>(read_rollout_admission_challenge_payload)},
          {"RolloutAdmissionVerifyPayload",
           from_value<RolloutAdmissionVerifyPayload>(read_rollout_admission_verify_payload)},
          {"FinalizeManagedDeliveryRollbackPayload",
           from_value<FinalizeManagedDeliveryRollbackPayload>(
               read_finalize_managed_delivery_rollback_payload)},
          {"Cursor", from_value<Cursor>(read_cursor)},
          {"ConnectUserLocalPayload",
           from_value<ConnectUserLocalPayload>(read_connect_user_local_payload)},
          {"ConnectManagedPayload",
           from_value<ConnectManagedPayload>(read_connect_managed_payload)},
          {"ConnectManagedTargetPayload",
           from_value<ConnectManagedTargetPayload>(read_connect_managed_target_payload)},
          {"ManagedTargetAuthorityStatusPayload",
           from_value<ManagedTargetAuthorityStatusPayload>(
               read_managed_target_authority_status_payload)},
          {"ManagedTargetScope", from_value<ManagedTargetScope>(read_managed_target_scope)},
          {"ManagedTargetBundleAcceptPayload",
           from_value<ManagedTargetBundleAcceptPayload>(read_managed_target_bundle_accept_payload)},
          {"NaiveSpec", from_value<NaiveSpec>(read_naive_spec)},
          {"VlessSpec", from_value<VlessSpec>(read_vless_spec)},
          {"CasklineSpec", from_value<CasklineSpec>(read_caskline_spec)},
          {"TrustTunnelSpec", from_value<TrustTunnelSpec>(read_trust_tunnel_spec)},
          {"RendererArtifactManifest",
           from_value<RendererArtifactManifest>(read_renderer_artifact_manifest)},
          {"Event", [](std::string_view t) { return outcome(read_diagnostic_event_bytes(t)); }},
          {"UpdateIpcCommand",
           [](std::string_view t) { return outcome(json::read_bytes<UpdateIpcCommand>(t)); }},
          {"ArtifactTrust",
           [](std::string_view t) { return outcome(json::read_bytes<ArtifactTrust>(t)); }},
          {"TransportKind",
           from_value<TransportKind>([](json::JsonValue v) { return read_transport_kind(v); })},
          {"ServiceState",
           from_value<ServiceState>([](json::JsonValue v) { return read_service_state(v); })},
          {"EngineKind", [](std::string_view t) { return outcome(read_engine_kind(t)); }},
      };
  return map;
}

// One row of the tables below: which reader to use, what to feed it and the complete outcome it
// must give.
struct ReadCase {
  // Has to be a key of readers(). It is the table's own label and need not be the C++ type name:
  // "Event" stands for the diagnostic event record.
  std::string record;
  // Handed to the reader unchanged, so blanks and line ends in it count towards the columns in the
  // expected error. It may be empty, as in one "Event" row.
  std::string text;
  std::string expected;  // "ok" or the read error
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReadCase. Without it a failing row would be printed as raw bytes of the struct, which does not
// tell which text failed.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.record << " " << c.text; }

class Reads : public ::testing::TestWithParam<ReadCase> {};
// Runs once for each row of each suite instantiated from Reads below. The suites share this one
// body and differ only in their rows, so a new case is normally a new row and not a new test.
TEST_P(Reads, GiveTheExpectedOutcome) {
  const auto& c = GetParam();
  auto reader = readers().find(c.record);
  // Has to be an ASSERT: it leaves the test before the end iterator is dereferenced on the next
  // line when a row names a record that is not in the table.
  ASSERT_NE(reader, readers().end()) << c.record;
  // The whole text is compared, position included. A change in wording, in the order of listed
  // names or in a column therefore breaks rows even where the same input is still refused.
  EXPECT_EQ(reader->second(c.text), c.expected);
}

// The members of a good request without the surrounding braces, so a row can close the object at
// once or append one more member, such as the unknown `data`. These macros work through joining of
// adjacent string literals, which is why they must expand to literals and nothing else.
#define REQ_MEMBERS \
  R"("schema_version":3,"message_type":"request","request_id":"r-1","command":"status","payload":{})"
// A complete object with its braces, unlike the member lists here, so it can stand directly after
// a "scope": key.
#define SCOPE R"({"account_device_binding_id":"a","device_id":"d","installation_id":"i"})"
#define CONTEXT R"({"request_id":"p","request_nonce":"n","request_authority_digest":"g"})"
// The members of an online response without braces and without the accept_kind tag. Each row adds
// the tag itself, which lets one row leave it out and get "missing field `accept_kind`". Note that
// response_jcs is a string that contains {} and not an object.
#define ONLINE                                                                              \
  R"("operation":"prepared","scope":)" SCOPE R"(,"credential_target_account_subject":"s",)" \
  R"("expected_source_authority_digest":"e","request_context":)" CONTEXT R"(,"response_jcs":"{}")"
// The members of a rollback, again without braces and tag. One row puts the tag after them, to
// show that the tag need not come first in the object.
#define ROLLBACK                                                                        \
  R"("scope":)" SCOPE                                                                   \
  R"(,"credential_target_account_subject":"s","expected_source_authority_digest":"e",)" \
  R"("profile_keyset":{},"rollback_receipt":{})"
// This text is 91 characters long and the error columns of the rows using it depend on that. With
// the opening brace it ends at column 92, so in `{EVENT} {}` the closing brace is column 93, the
// blank 94 and the second object starts at 95, the column expected for the trailing characters.
// Changing any value here to one of another length moves those columns.
#define EVENT \
  R"("sequence":1,"unix_time":5,"engine":"sing_box","phase":"start","causes":["process_started"])"
// The 17 cause names in the order in which the reader lists them for an unknown variant. A cause
// that is added, renamed or moved in the enumeration has to be changed here as well.
#define NAMES17                                                                             \
  "one of `process_started`, `process_stopped`, `connected`, `recovery`, `dns_failed`, "    \
  "`dns_timeout`, "                                                                         \
  "`connection_timeout`, `connection_refused`, `connection_reset`, `network_unreachable`, " \
  "`certificate_failed`, `authentication_failed`, `route_failed`, `config_failed`, "        \
  "`unexpected_eof`, `fatal`, "                                                             \
  "`unclassified`"

// Covers requests read from a value, and responses and errors read from text. Members may come in
// any order, and a record may also be an array in declaration order. schema_version 4 is accepted,
// so this reader checks the type and range of the version and not its value; 4294967296 is one
// above the largest u32. When several members are missing, the first declared one is named. In the
// response rows a column marks where the fault is noticed: 21 is the opening quote of the repeated
// key, 73 the closing brace at which `ok` is still missing.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Reads,
    ::testing::Values(
        ReadCase{"IpcRequest", "{" REQ_MEMBERS "}", "ok"},
        ReadCase{
            "IpcRequest",
            R"({"payload":{},"command":"status","request_id":"r","message_type":"request","schema_version":3})",
            "ok"},
        ReadCase{"IpcRequest", R"({)" REQ_MEMBERS R"(,"data":1})",
                 "unknown field `data`, expected one of `schema_version`, `message_type`, "
                 "`request_id`, `command`, "
                 "`payload`"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":3,"message_type":"request","request_id":"r","command":"status","payload":null})",
            "ok"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":3.0,"message_type":"request","request_id":"r","command":"status","payload":{}})",
            "invalid type: floating point `3.0`, expected u32"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":"3","message_type":"request","request_id":"r","command":"status","payload":{}})",
            "invalid type: string \"3\", expected u32"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":4294967296,"message_type":"request","request_id":"r","command":"status","payload":{}})",
            "invalid value: integer `4294967296`, expected u32"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":4,"message_type":{"request":null},"request_id":"r","command":{"status":null},"payload":{}})",
            "ok"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":3,"message_type":"REQUEST","request_id":"r","command":"status","payload":{}})",
            "unknown variant `REQUEST`, expected `request`"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":3,"message_type":"response","request_id":"r","command":"status","payload":{}})",
            "unknown variant `response`, expected `request`"},
        ReadCase{
            "IpcRequest",
            R"({"schema_version":3,"message_type":"request","request_id":"r","command":"Status","payload":{}})",
            "unknown variant `Status`, expected one of `version`, `status`, `diagnostic_events`, "
            "`disconnect`, "
            "`credential_key_status`, `credential_key_begin_enrollment`, "
            "`credential_key_refresh_enrollment_capability`, `credential_key_begin_rotation`, "
            "`credential_key_begin_recovery`, `credential_key_complete_proof`, "
            "`credential_key_finalize`, "
            "`credential_key_revoke`, `credential_key_finalize_delete`, "
            "`credential_installation_reset`, "
            "`rollout_admission_challenge`, `rollout_admission_verify`, "
            "`managed_delivery_finalize_rollback`, "
            "`managed_target_execution_capabilities`, `managed_target_bundle_accept`, "
            "`managed_target_authority_status`, `connect_managed_target`, `connect_managed`, "
            "`connect_user_local`"},
        ReadCase{"IpcRequest", R"([3,"request","r","connect_user_local",{}])", "ok"},
        ReadCase{"IpcRequest", R"([3,"request","r","status"])",
                 "invalid length 4, expected struct IpcRequest with 5 elements"},
        ReadCase{"IpcRequest", R"([3,"request","r","status",{},1])",
                 "invalid length 6, expected fewer elements in array"},
        ReadCase{"IpcRequest", R"({"request_id":"r"})", "missing field `schema_version`"},
        ReadCase{"IpcRequest", R"("status")",
                 "invalid type: string \"status\", expected struct IpcRequest"},
        ReadCase{
            "IpcResponse",
            R"({"schema_version":3,"message_type":"response","request_id":"r","ok":true,"data":null,"error":null} )",
            "ok"},
        ReadCase{"IpcResponse",
                 R"({"schema_version":3,"message_type":"response","request_id":"r","data":{}})",
                 "missing field `ok` at line 1 column 73"},
        ReadCase{"IpcResponse",
                 R"({"schema_version":3,"message_type":"request","request_id":"r","ok":true})",
                 "unknown variant `request`, expected `response` at line 1 column 36"},
        ReadCase{"IpcResponse", R"({"schema_version":3,"schema_version":3})",
                 "duplicate field `schema_version` at line 1 column 21"},
        ReadCase{"IpcResponse",
                 R"({"schema_version":3,"message_type":"response","request_id":"r","ok":true} x)",
                 "trailing characters at line 1 column 75"},
        ReadCase{
            "IpcResponse",
            R"([3,"response","r",false,null,{"code":"C","message":"m","retryable":false,"recovery":"NONE","correlation_id":"c"}])",
            "ok"},
        ReadCase{"IpcError", R"(["C","m",true,"RETRY","c"])", "ok"},
        ReadCase{
            "IpcError",
            R"({"code":"C","message":"m","retryable":true,"recovery":"retry","correlation_id":"c"})",
            "unknown variant `retry`, expected one of `NONE`, `RETRY`, `REFRESH_ACCOUNT`, "
            "`REFRESH_PROFILES`, "
            "`REAUTHENTICATE`, `REENROLL_DEVICE`, `UPDATE_CLIENT`, `CONTACT_SUPPORT` at line 1 "
            "column 55"}));

INSTANTIATE_TEST_SUITE_P(
    Enumerations, Reads,
    ::testing::Values(
        ReadCase{"TransportKind", R"("vless")", "ok"},
        ReadCase{"TransportKind", R"({"vless":null})", "ok"},
        ReadCase{"TransportKind", R"("VLESS")",
                 "unknown variant `VLESS`, expected one of `naive`, `trust_tunnel`, `caskline`, "
                 "`vless`"},
        ReadCase{"TransportKind", R"({"vless":{}})", "invalid type: map, expected unit"},
        ReadCase{"TransportKind", R"({"vless":null,"naive":null})",
                 "invalid value: map, expected map with a single key"},
        ReadCase{"TransportKind", "{}", "invalid value: map, expected map with a single key"},
        ReadCase{"TransportKind", "0", "invalid type: integer `0`, expected string or map"},
        ReadCase{
            "TransportKind", R"("none")",
            "unknown variant `none`, expected one of `naive`, `trust_tunnel`, `caskline`, `vless`"},
        ReadCase{"ServiceState", R"({"error":null})", "ok"},
        ReadCase{"ServiceState", R"({"idle":1})", "invalid type: integer `1`, expected unit"},
        ReadCase{"EngineKind", R"( {"caskline":null} )", "ok"},
        ReadCase{"EngineKind", R"("Sing_box")",
                 "unknown variant `Sing_box`, expected one of `sing_box`, `trust_tunnel`, "
                 "`caskline` at line 1 "
                 "column 1"},
        ReadCase{"EngineKind", "1", "expected value at line 1 column 1"},
        ReadCase{"UpdateIpcCommand", R"({"cancel":null})", "ok"},
        ReadCase{"UpdateIpcCommand", R"({"cancel":1})",
                 "invalid type: integer `1`, expected unit at line 1 column 11"},
        ReadCase{"UpdateIpcCommand", R"({})", "expected value at line 1 column 2"},
        ReadCase{"ArtifactTrust", R"("public_authenticode")", "ok"},
        ReadCase{"ArtifactTrust", R"("Public_authenticode")",
                 "unknown variant `Public_authenticode`, expected `private_ed25519` or "
                 "`public_authenticode` at line "
                 "1 column 1"}));

// Members holding free JSON, such as receipt, must be present but may be null: {} fails and
// {"receipt":null} passes. In [[1]] the outer array is the record and [1] its receipt.
// reset_readiness may be absent, null or, in the array form, left off the end, so ["h"] is
// complete. Empty strings pass, as the reader does not judge content. For after_sequence,
// 18446744073709551615 is the largest u64; -1 is an "invalid value", being an integer out of
// range, while 1.5 is an "invalid type".
INSTANTIATE_TEST_SUITE_P(
    CredentialPayloads, Reads,
    ::testing::Values(
        ReadCase{"ResetInstallationPayload", "{}", "missing field `receipt`"},
        ReadCase{"ResetInstallationPayload", R"({"receipt":null})", "ok"},
        ReadCase{"ResetInstallationPayload", R"([[1]])", "ok"},
        ReadCase{"ResetInstallationPayload", R"([])",
                 "invalid length 0, expected struct ResetInstallationPayload with 1 element"},
        ReadCase{"AccountConstraint", R"({"expected_account_id_hash":"h"})", "ok"},
        ReadCase{"AccountConstraint", R"({"expected_account_id_hash":"h","reset_readiness":null})",
                 "ok"},
        ReadCase{"AccountConstraint",
                 R"({"expected_account_id_hash":"h","reset_readiness":"true"})",
                 "invalid type: string \"true\", expected a boolean"},
        ReadCase{"AccountConstraint", R"({"expected_account_id_hash":null})",
                 "invalid type: null, expected a string"},
        ReadCase{"AccountConstraint", R"(["h"])", "ok"},
        ReadCase{"AccountConstraint", R"(["h",true])", "ok"},
        ReadCase{"AccountConstraint", R"(["h",true,1])",
                 "invalid length 3, expected fewer elements in array"},
        ReadCase{"AccountConstraint", "[]",
                 "invalid length 0, expected struct AccountConstraint with 2 elements"},
        ReadCase{"BeginEnrollmentPayload", R"({"device_id":"d","enrollment_handoff_id":"e"})",
                 "ok"},
        ReadCase{"BeginEnrollmentPayload", R"({"device_id":1,"enrollment_handoff_id":"e"})",
                 "invalid type: integer `1`, expected a string"},
        ReadCase{"BeginEnrollmentPayload", R"({"device_id":"","enrollment_handoff_id":""})", "ok"},
        ReadCase{"RefreshEnrollmentCapabilityPayload", R"(["d","p","e"])", "ok"},
        ReadCase{"RefreshEnrollmentCapabilityPayload",
                 R"({"device_id":"d","pending_key_handle":"p"})",
                 "missing field `enrollment_handoff_id`"},
        ReadCase{"CompleteProofPayload", R"({"profile_keyset":[1],"challenge":"c"})", "ok"},
        ReadCase{"FinalizeKeyPayload", R"({"profile_keyset":3,"receipt":{}})", "ok"},
        ReadCase{"FinalizeKeyPayload", R"({"receipt":{}})", "missing field `profile_keyset`"},
        ReadCase{
            "RolloutAdmissionChallengePayload",
            R"({"requested_kind":{"enforce":null},"device_id":"d","expected_account_id_hash":"h"})",
            "ok"},
        ReadCase{"RolloutAdmissionChallengePayload",
                 R"({"requested_kind":"ENFORCE","device_id":"d","expected_account_id_hash":"h"})",
                 "unknown variant `ENFORCE`, expected one of `enrollment`, `prepare`, `enforce`"},
        ReadCase{
            "RolloutAdmissionChallengePayload",
            R"({"requested_kind":{"enforce":true},"device_id":"d","expected_account_id_hash":"h"})",
            "invalid type: boolean `true`, expected unit"},
        ReadCase{"RolloutAdmissionChallengePayload",
                 R"({"requested_kind":2,"device_id":"d","expected_account_id_hash":"h"})",
                 "invalid type: integer `2`, expected string or map"},
        ReadCase{"RolloutAdmissionVerifyPayload",
                 R"({"response":{},"expected_account_id_hash":"h"})", "ok"},
        ReadCase{"FinalizeManagedDeliveryRollbackPayload", R"([{},{}])", "ok"},
        ReadCase{"Cursor", R"({"after_sequence":0})", "ok"},
        ReadCase{"Cursor", R"({"after_sequence":18446744073709551615})", "ok"},
        ReadCase{"Cursor", R"({"after_sequence":-1})", "invalid value: integer `-1`, expected u64"},
        ReadCase{"Cursor", R"({"after_sequence":1.5})",
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"Cursor", R"({"after_sequence":"1"})", "invalid type: string \"1\", expected u64"},
        ReadCase{"Cursor", "{}", "missing field `after_sequence`"},
        ReadCase{"Cursor", R"({"after_sequence":1,"x":1})",
                 "unknown field `x`, expected `after_sequence`"},
        ReadCase{"Cursor", "null", "invalid type: null, expected struct Cursor"},
        ReadCase{"Cursor", "[]", "invalid length 0, expected struct Cursor with 1 element"}));

// traffic_limit_bytes may be left out of an object but not out of an array, where its place must
// be filled with null: four elements fail and five pass. This differs from reset_readiness in
// AccountConstraint. A profile may be null yet not absent. Object and array forms can be mixed, so
// a scope written as ["a","d","i"] is accepted inside an object, and an unknown field inside a
// nested scope is refused with the names of the scope and not of the outer record.
INSTANTIATE_TEST_SUITE_P(
    ConnectionPayloads, Reads,
    ::testing::Values(
        ReadCase{
            "ConnectUserLocalPayload",
            R"({"origin":"user_local","transport":"naive","profile":null,"local_policy":null})",
            "ok"},
        ReadCase{
            "ConnectUserLocalPayload",
            R"({"origin":{"user_local":null},"transport":"naive","profile":{},"local_policy":{},"traffic_limit_bytes":null})",
            "ok"},
        ReadCase{
            "ConnectUserLocalPayload",
            R"({"origin":{"user_local":{}},"transport":"naive","profile":{},"local_policy":{}})",
            "invalid type: map, expected unit"},
        ReadCase{
            "ConnectUserLocalPayload",
            R"({"origin":"user_local","transport":"naive","profile":{},"local_policy":{},"traffic_limit_bytes":-1})",
            "invalid value: integer `-1`, expected u64"},
        ReadCase{"ConnectUserLocalPayload",
                 R"({"origin":"user_local","transport":"naive","local_policy":{}})",
                 "missing field `profile`"},
        ReadCase{"ConnectUserLocalPayload", R"({"profile":{}})", "missing field `origin`"},
        ReadCase{"ConnectUserLocalPayload", R"(["user_local","vless",{},{}])",
                 "invalid length 4, expected struct ConnectUserLocalPayload with 5 elements"},
        ReadCase{"ConnectUserLocalPayload", R"(["user_local","vless",{},{},null])", "ok"},
        ReadCase{"ConnectUserLocalPayload", R"(["user_local","vless",{},{},null,1])",
                 "invalid length 6, expected fewer elements in array"},
        ReadCase{"ConnectManagedPayload", R"({"connection_id":"c","bundle":{},"local_policy":{}})",
                 "ok"},
        ReadCase{
            "ConnectManagedTargetPayload",
            R"({"scope":["a","d","i"],"expected_source_authority_digest":"e","profile_id":"p","local_policy":{}})",
            "ok"},
        ReadCase{
            "ConnectManagedTargetPayload",
            R"({"scope":{"account_device_binding_id":"a","device_id":"d","installation_id":"i","x":1},"expected_source_authority_digest":"e","profile_id":"p","local_policy":{}})",
            "unknown field `x`, expected one of `account_device_binding_id`, `device_id`, "
            "`installation_id`"},
        ReadCase{
            "ConnectManagedTargetPayload",
            R"({"scope":"s","expected_source_authority_digest":"e","profile_id":"p","local_policy":{}})",
            "invalid type: string \"s\", expected struct ManagedTargetScope"},
        ReadCase{"ManagedTargetAuthorityStatusPayload", R"({"scope":)" SCOPE "}", "ok"},
        ReadCase{
            "ManagedTargetAuthorityStatusPayload", "[]",
            "invalid length 0, expected struct ManagedTargetAuthorityStatusPayload with 1 element"},
        ReadCase{"ManagedTargetScope", R"(["a","d"])",
                 "invalid length 2, expected struct ManagedTargetScope with 3 elements"}));

// The tag accept_kind picks the variant, and the other members are then read by that variant's
// rules. The account subject may be absent or null in an online response but must be a string in a
// rollback. The tag has to be a plain string, while operation also takes the map form, here even
// with an empty map as its value. In the array form the tag is the first element and is not
// counted: ["online_response"] has length 0 of 6. Elements in excess are worded differently here
// than for untagged records.
INSTANTIATE_TEST_SUITE_P(
    BundleAccept, Reads,
    ::testing::Values(
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({"accept_kind":"online_response",)" ONLINE "}", "ok"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({)" ROLLBACK R"(,"accept_kind":"rollback"})", "ok"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"({)" ONLINE "}",
                 "missing field `accept_kind`"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"({"accept_kind":"Rollback",)" ROLLBACK "}",
                 "unknown variant `Rollback`, expected `online_response` or `rollback`"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({"accept_kind":{"rollback":null},)" ROLLBACK "}",
                 "invalid type: map, expected variant identifier"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({"accept_kind":"online_response","operation":"prepared","scope":)" SCOPE
                 R"(,"expected_source_authority_digest":"e","request_context":)" CONTEXT
                 R"(,"response_jcs":"{}"})",
                 "ok"},
        ReadCase{
            "ManagedTargetBundleAcceptPayload",
            R"({"accept_kind":"online_response","operation":{"prepared":{}},"scope":)" SCOPE
            R"(,"credential_target_account_subject":null,"expected_source_authority_digest":"e","request_context":)" CONTEXT
            R"(,"response_jcs":"{}"})",
            "ok"},
        ReadCase{
            "ManagedTargetBundleAcceptPayload",
            R"({"accept_kind":"online_response","operation":{"prepared":{"a":1}},"scope":)" SCOPE
            R"(,"expected_source_authority_digest":"e","request_context":)" CONTEXT
            R"(,"response_jcs":"{}"})",
            "invalid type: map, expected unit"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({"accept_kind":"online_response","operation":"Prepared","scope":)" SCOPE
                 R"(,"expected_source_authority_digest":"e","request_context":)" CONTEXT
                 R"(,"response_jcs":"{}"})",
                 "unknown variant `Prepared`, expected one of `idempotent`, `reconciled`, "
                 "`prepared`, `enforced`, "
                 "`repackaged`, `refreshed`, `rolled_back`, `recovered`"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"({"accept_kind":"online_response","profile_keyset":{},)" ONLINE "}",
                 "unknown field `profile_keyset`, expected one of `operation`, `scope`, "
                 "`credential_target_account_subject`, `expected_source_authority_digest`, "
                 "`request_context`, "
                 "`response_jcs`"},
        ReadCase{
            "ManagedTargetBundleAcceptPayload",
            R"({"accept_kind":"rollback","scope":)" SCOPE
            R"(,"expected_source_authority_digest":"e","profile_keyset":{},"rollback_receipt":{}})",
            "missing field `credential_target_account_subject`"},
        ReadCase{
            "ManagedTargetBundleAcceptPayload",
            R"({"accept_kind":"rollback","scope":)" SCOPE
            R"(,"credential_target_account_subject":null,"expected_source_authority_digest":"e","profile_keyset":{},"rollback_receipt":{}})",
            "invalid type: null, expected a string"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"(["online_response","prepared",["a","d","i"],null,"e",["p","n","g"],"{}"])",
                 "ok"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"(["online_response"])",
                 "invalid length 0, expected struct variant "
                 "ManagedTargetBundleAcceptPayload::OnlineResponse with 6 "
                 "elements"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"(["online_response","prepared",["a","d","i"],null,"e",["p","n","g"],"{}",1])",
                 "invalid length 7, expected 6 elements in sequence"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"(["online_response","prepared",["a","d","i","x"],null,"e",["p","n","g"],"{}"])",
                 "invalid length 4, expected 3 elements in sequence"},
        ReadCase{"ManagedTargetBundleAcceptPayload",
                 R"(["online_response","prepared",["a","d"],null,"e",["p","n","g"],"{}"])",
                 "invalid length 2, expected struct ManagedTargetScope with 3 elements"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"(["rollback",["a","d","i"],"s","e",{},{}])",
                 "ok"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"(["rollback",["a","d","i"],"s","e",{}])",
                 "invalid length 4, expected struct variant "
                 "ManagedTargetBundleAcceptPayload::Rollback with 5 "
                 "elements"},
        ReadCase{"ManagedTargetBundleAcceptPayload", R"([1,["a","d","i"],"s","e",{},{}])",
                 "invalid type: integer `1`, expected variant identifier"},
        ReadCase{"ManagedTargetBundleAcceptPayload", "[]", "missing field `accept_kind`"},
        ReadCase{"ManagedTargetBundleAcceptPayload", "true",
                 "invalid type: boolean `true`, expected internally tagged enum "
                 "ManagedTargetBundleAcceptPayload"},
        ReadCase{
            "ManagedTargetBundleAcceptPayload",
            R"({"accept_kind":"online_response","operation":"prepared","scope":)" SCOPE
            R"(,"expected_source_authority_digest":"e","request_context":"c","response_jcs":"{}"})",
            "invalid type: string \"c\", expected struct ManagedTargetFreshnessContext"}));

// Errors name these records "struct Spec", so the text alone does not tell which one failed. Port
// 0 passes and 65536, one above the largest u16, does not. cdn_ip may be absent from an object but
// not null. It also explains the array of six elements reported as length 7: the missing seventh
// element is cdn_ip, which has a default, so the first place that cannot be filled is the one
// after it, with seven places before it. tunnel_transport takes any JSON, null included.
INSTANTIATE_TEST_SUITE_P(
    TransportSpecs, Reads,
    ::testing::Values(
        ReadCase{"NaiveSpec", R"({"host":"h","port":443,"tls_server_name":"t"})", "ok"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":0,"tls_server_name":"t"})", "ok"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":65536,"tls_server_name":"t"})",
                 "invalid value: integer `65536`, expected u16"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":443.0,"tls_server_name":"t"})",
                 "invalid type: floating point `443.0`, expected u16"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":"443","tls_server_name":"t"})",
                 "invalid type: string \"443\", expected u16"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":443,"tls_server_name":"t","sni":1})",
                 "unknown field `sni`, expected one of `host`, `port`, `tls_server_name`"},
        ReadCase{"NaiveSpec", R"({"host":"h","port":443})", "missing field `tls_server_name`"},
        ReadCase{"NaiveSpec", "null", "invalid type: null, expected struct Spec"},
        ReadCase{
            "VlessSpec",
            R"({"host":"h","port":1,"security":"s","stream_transport":"t","websocket_path":"/","tls_server_name":"n","sni_fragment_enabled":true,"sni_fragment_delay_ms":5})",
            "ok"},
        ReadCase{
            "VlessSpec",
            R"({"host":"h","port":1,"security":"s","stream_transport":"t","websocket_path":"/","tls_server_name":"n","cdn_ip":null,"sni_fragment_enabled":true,"sni_fragment_delay_ms":5})",
            "invalid type: null, expected a string"},
        ReadCase{"VlessSpec", R"(["h",1,"s","t","/","n","",false,0])", "ok"},
        ReadCase{"VlessSpec", R"(["h",1,"s","t","/","n","",false])",
                 "invalid length 8, expected struct Spec with 9 elements"},
        ReadCase{"VlessSpec", R"(["h",1,"s","t","/","n"])",
                 "invalid length 7, expected struct Spec with 9 elements"},
        ReadCase{"VlessSpec", R"(["h",1,"s","t","/","n","",false,0,1])",
                 "invalid length 10, expected fewer elements in array"},
        ReadCase{"CasklineSpec", R"({"host":"h","port":1,"tunnel_transport":null})", "ok"},
        ReadCase{"CasklineSpec", R"(["h",1,[1,{"a":2}]])", "ok"},
        ReadCase{
            "TrustTunnelSpec",
            R"({"hostname":"h","addresses":[],"dns_upstreams":[],"upstream_protocol":"p","anti_dpi":false,"custom_sni":"","client_random":"","certificate":"","skip_verification":false,"has_ipv6":true,"mtu":18446744073709551615})",
            "ok"},
        ReadCase{
            "TrustTunnelSpec",
            R"({"hostname":"h","addresses":["a",1],"dns_upstreams":[],"upstream_protocol":"p","anti_dpi":false,"custom_sni":"","client_random":"","certificate":"","skip_verification":false,"has_ipv6":true,"mtu":1})",
            "invalid type: integer `1`, expected a string"},
        ReadCase{
            "TrustTunnelSpec",
            R"({"hostname":"h","addresses":"a","dns_upstreams":[],"upstream_protocol":"p","anti_dpi":false,"custom_sni":"","client_random":"","certificate":"","skip_verification":false,"has_ipv6":true,"mtu":1})",
            "invalid type: string \"a\", expected a sequence"},
        ReadCase{
            "TrustTunnelSpec",
            R"({"hostname":"h","addresses":[],"dns_upstreams":[],"upstream_protocol":"p","anti_dpi":false,"custom_sni":"","client_random":"","certificate":"","skip_verification":false,"has_ipv6":true,"mtu":1500.0})",
            "invalid type: floating point `1500.0`, expected u64"}));

// Event rows are read from text. exit_code is an i32, so 2147483648 is one too large, and its
// column 106 is the first digit. A broken literal is reported at the first wrong character: in
// `nope` that is the o at column 83, in `nul}` the brace at 109. Input that ends early gives the
// last column read, which is 0 for an empty text. Causes may repeat and mix both variant forms. An
// array with one element too many is reported as trailing characters here, not as a wrong length.
INSTANTIATE_TEST_SUITE_P(
    OtherRecords, Reads,
    ::testing::Values(
        ReadCase{
            "RendererArtifactManifest",
            R"({"schema_version":1,"renderer_jar_sha256":"","renderer_java_sha256":"a","client_launcher_sha256":"b","client_runtime_sha256":"c"})",
            "ok"},
        ReadCase{
            "RendererArtifactManifest",
            R"({"schema_version":-1,"renderer_jar_sha256":"","renderer_java_sha256":"a","client_launcher_sha256":"b","client_runtime_sha256":"c"})",
            "invalid value: integer `-1`, expected u32"},
        ReadCase{
            "RendererArtifactManifest",
            R"({"schema_version":1,"renderer_jar_sha256":null,"renderer_java_sha256":"a","client_launcher_sha256":"b","client_runtime_sha256":"c"})",
            "invalid type: null, expected a string"},
        ReadCase{"RendererArtifactManifest", R"([1,"","a","b"])",
                 "invalid length 4, expected struct RendererArtifactManifest with 5 elements"},
        ReadCase{"RendererArtifactManifest", R"([1,"","a","b","c"])", "ok"},
        ReadCase{"Event", "{" EVENT R"(,"exit_code":null})", "ok"},
        ReadCase{"Event", "{" EVENT "}\n", "ok"},
        ReadCase{"Event", "{" EVENT R"(,"exit_code":2147483648})",
                 "invalid value: integer `2147483648`, expected i32 at line 1 column 106"},
        ReadCase{
            "Event",
            R"({"sequence":1,"unix_time":5,"engine":"sing_box","phase":"exit","causes":["fatal","fatal",{"fatal":null}],"exit_code":-1})",
            "ok"},
        ReadCase{
            "Event",
            R"({"sequence":1,"unix_time":5,"engine":"sing_box","phase":"exit","causes":["Fatal"]})",
            "unknown variant `Fatal`, expected " NAMES17 " at line 1 column 74"},
        ReadCase{"Event", "{" EVENT "} {}", "trailing characters at line 1 column 95"},
        ReadCase{"Event", R"({"sequence":1,"sequence":1})",
                 "duplicate field `sequence` at line 1 column 15"},
        ReadCase{"Event", R"([1,5,"caskline","exit",[],null])", "ok"},
        ReadCase{"Event", R"([1,5,"caskline","exit",[]])",
                 "invalid length 5, expected struct Event with 6 elements at line 1 column 26"},
        ReadCase{"Event", R"([1,5,"caskline","exit",[],null,1])",
                 "trailing characters at line 1 column 32"},
        ReadCase{"Event", "{" EVENT R"(,"exit_code":nul})", "expected ident at line 1 column 109"},
        ReadCase{"Event", "{" EVENT R"(,"exit_code":)",
                 "EOF while parsing a value at line 1 column 105"},
        ReadCase{
            "IpcResponse",
            R"({"schema_version":3,"message_type":"response","request_id":"r","ok":true,"error":nope})",
            "expected ident at line 1 column 83"},
        ReadCase{"Event", "", "EOF while parsing a value at line 1 column 0"},
        ReadCase{"Event", "7",
                 "invalid type: integer `7`, expected struct Event at line 1 column 1"}));

// Array forms of the records the tables above read only as objects.
INSTANTIATE_TEST_SUITE_P(
    ArrayForms, Reads,
    ::testing::Values(
        ReadCase{"BeginEnrollmentPayload", R"(["d","e"])", "ok"},
        ReadCase{"CompleteProofPayload", R"([{},null])", "ok"},
        ReadCase{"FinalizeKeyPayload", R"([{},{}])", "ok"},
        ReadCase{"RolloutAdmissionChallengePayload", R"([{"prepare":null},"d","h"])", "ok"},
        ReadCase{"RolloutAdmissionVerifyPayload", R"([{},"h"])", "ok"},
        ReadCase{"RolloutAdmissionVerifyPayload", R"([{}])",
                 "invalid length 1, expected struct RolloutAdmissionVerifyPayload with 2 elements"},
        ReadCase{"Cursor", "[7]", "ok"}, ReadCase{"ConnectManagedPayload", R"(["c",{},{}])", "ok"},
        ReadCase{"ConnectManagedPayload", R"(["c",{}])",
                 "invalid length 2, expected struct ConnectManagedPayload with 3 elements"},
        ReadCase{"ConnectManagedTargetPayload", R"([["a","d","i"],"e","p",{}])", "ok"},
        ReadCase{"ManagedTargetAuthorityStatusPayload", R"([["a","d","i"]])", "ok"},
        ReadCase{"NaiveSpec", R"(["h",443,"t"])", "ok"},
        ReadCase{"TrustTunnelSpec", R"(["h",[],["1.1.1.1"],"p",true,"s","r","c",false,false,1280])",
                 "ok"},
        ReadCase{"TrustTunnelSpec", R"(["h",[],[],"p",true,"s","r","c",false,false])",
                 "invalid length 10, expected struct Spec with 11 elements"}));

// Read from the object form in declaration order, every record writes the
// same text back.
template <class T, class Entry>
std::string round_trip(Entry entry, std::string_view text) {
  // The parse result is dereferenced without a check, so the text passed in must be valid JSON.
  // The texts used are the constants of the test below.
  auto record = entry(*json::parse_json(text));
  // A refused text returns its read error, which then differs from the input in the comparison, so
  // the failure shows why the record was not read.
  return record ? json::write_compact(*record) : record.error();
}

// Each text is both the input and the expected output, so it has to be written exactly as the
// writer would: no blanks, members in declaration order, variants as plain names and not as maps.
TEST(Writes, EveryRecordInDeclarationOrder) {
  // Inside free JSON such as payload, the keys must already be in sorted order, here a before b,
  // because such a value comes back with its keys sorted whatever order it was read in. Only the
  // members of the record itself keep declaration order.
  const std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> cases = {
      {R"({"schema_version":3,"message_type":"request","request_id":"r","command":"connect_managed","payload":{"a":null,"b":[1]}})",
       [](std::string_view t) { return round_trip<IpcRequest>(read_ipc_request, t); }},
      {R"({"expected_account_id_hash":"h","reset_readiness":true})",
       [](std::string_view t) {
         // The optional member is given a value here so that it takes part in the writing; its
         // absent and null forms are covered in ReadValues.
         return round_trip<AccountConstraint>(read_account_constraint, t);
       }},
      {R"({"requested_kind":"enforce","device_id":"d","expected_account_id_hash":"h"})",
       [](std::string_view t) {
         return round_trip<RolloutAdmissionChallengePayload>(
             read_rollout_admission_challenge_payload, t);
       }},
      {R"({"after_sequence":18446744073709551615})",
       [](std::string_view t) { return round_trip<Cursor>(read_cursor, t); }},
      {R"({"origin":"user_local","transport":"caskline","profile":{"x":"y"},"local_policy":[],"traffic_limit_bytes":5})",
       [](std::string_view t) {
         // The limit is set to 5 because an empty one is left out when written; that case is
         // covered in AreCompactInDeclarationOrder.
         return round_trip<ConnectUserLocalPayload>(read_connect_user_local_payload, t);
       }},
      {R"({"scope":{"account_device_binding_id":"a","device_id":"d","installation_id":"i"},"expected_source_authority_digest":"e","profile_id":"p","local_policy":{}})",
       [](std::string_view t) {
         // Also proves that a nested record is written as an object in its own declaration order.
         return round_trip<ConnectManagedTargetPayload>(read_connect_managed_target_payload, t);
       }},
      {R"({"accept_kind":"online_response","operation":"enforced","scope":{"account_device_binding_id":"a","device_id":"d","installation_id":"i"},"credential_target_account_subject":"s","expected_source_authority_digest":"e","request_context":{"request_id":"p","request_nonce":"n","request_authority_digest":"g"},"response_jcs":"{}"})",
       [](std::string_view t) {
         // The variant holds no tag member in its text position by itself: the writer has to put
         // accept_kind in front of the members of the chosen alternative for this text to come
         // back unchanged.
         return round_trip<ManagedTargetBundleAcceptPayload>(
             read_managed_target_bundle_accept_payload, t);
       }},
      {R"({"host":"h","port":1,"security":"s","stream_transport":"t","websocket_path":"/","tls_server_name":"n","cdn_ip":"1.2.3.4","sni_fragment_enabled":true,"sni_fragment_delay_ms":5})",
       [](std::string_view t) { return round_trip<VlessSpec>(read_vless_spec, t); }},
      {R"({"hostname":"h","addresses":["a"],"dns_upstreams":[],"upstream_protocol":"p","anti_dpi":false,"custom_sni":"","client_random":"","certificate":"","skip_verification":false,"has_ipv6":true,"mtu":1})",
       [](std::string_view t) { return round_trip<TrustTunnelSpec>(read_trust_tunnel_spec, t); }},
      {R"({"schema_version":1,"renderer_jar_sha256":"a","renderer_java_sha256":"b","client_launcher_sha256":"c","client_runtime_sha256":"d"})",
       [](std::string_view t) {
         return round_trip<RendererArtifactManifest>(read_renderer_artifact_manifest, t);
       }},
  };
  // EXPECT and not ASSERT, so one record that does not come back unchanged does not hide the
  // results of those after it.
  for (const auto& [text, trip] : cases) EXPECT_EQ(trip(text), text);
}

// Complements the Reads tables, which see only success or an error: here the fields are looked at,
// mainly where a value was absent, null, defaulted or given in array form and could land in the
// wrong member.
TEST(ReadValues, KeepWhatTheyRead) {
  auto request =
      read_ipc_request(*json::parse_json(R"([3,"request","r-1","connect_user_local",{"a":[1]}])"));
  // Guards the dereferences that follow; the same check stands before each group in this test.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->schema_version, 3u);
  EXPECT_EQ(request->command, IpcCommand::connect_user_local);
  // The free JSON payload is compared through its compact text, which shows the nested array was
  // kept whole.
  EXPECT_EQ(json::to_compact_json(request->payload), R"({"a":[1]})");
  // This field does not come from the document: the array above has five elements and none of them
  // fills it. Reading from a parsed value leaves it at 0.
  EXPECT_EQ(request->request_byte_length, 0u);

  auto constraint = read_account_constraint(*json::parse_json(R"(["h",null])"));
  ASSERT_TRUE(constraint);
  // A null in the array reads as no value. Together with the check below, it keeps "not stated"
  // apart from a stated false, which a plain bool would merge.
  EXPECT_FALSE(constraint->reset_readiness.has_value());
  // The same variable is assigned again, so the check after it has to be repeated before the new
  // result is used.
  constraint = read_account_constraint(
      *json::parse_json(R"({"expected_account_id_hash":"h","reset_readiness":false})"));
  ASSERT_TRUE(constraint);
  EXPECT_EQ(constraint->reset_readiness, std::optional<bool>(false));

  // The array form has to carry all nine places, so the cdn_ip that may be left out of an object
  // is an explicit empty string here.
  auto vless = read_vless_spec(*json::parse_json(R"(["h",1,"s","t","/","n","",false,0])"));
  ASSERT_TRUE(vless);
  auto vless_object = read_vless_spec(*json::parse_json(
      R"({"host":"h","port":1,"security":"s","stream_transport":"t","websocket_path":"/","tls_server_name":"n","sni_fragment_enabled":true,"sni_fragment_delay_ms":5})"));
  ASSERT_TRUE(vless_object);
  // An absent cdn_ip becomes an empty string and not an empty optional, so a caller cannot tell an
  // absent address from one given as "".
  EXPECT_EQ(vless_object->cdn_ip, "");

  // Combines the harder forms in one text: tag as first element, operation as a one-key map, and
  // scope and context as nested arrays. A shift by one place would show up in the checks below.
  auto accept = read_managed_target_bundle_accept_payload(*json::parse_json(
      R"(["online_response",{"reconciled":null},["a","d","i"],null,"e",["p","n","g"],"{}"])"));
  ASSERT_TRUE(accept);
  // std::get throws std::bad_variant_access if the tag had selected the other alternative, so this
  // line also checks which variant was built.
  const auto& online = std::get<OnlineResponse>(*accept);
  EXPECT_EQ(online.operation, DeliveryOperation::reconciled);
  EXPECT_FALSE(online.credential_target_account_subject.has_value());
  // The context was given as ["p","n","g"], so "n" proves that the second element goes to the
  // second declared member.
  EXPECT_EQ(online.request_context.request_nonce, "n");

  auto event = read_diagnostic_event_bytes(
      R"({"sequence":1,"unix_time":5,"engine":"caskline","phase":"exit","causes":[]})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->engine, EngineKind::caskline);
  EXPECT_EQ(event->phase, DiagnosticPhase::exit);
  // The text has no exit_code at all; it reads as an empty optional, just as the explicit null
  // accepted in the Event rows is a legal form of the same member.
  EXPECT_FALSE(event->exit_code.has_value());
}

// Compares written text byte for byte, with attention to what is left out, what is written as null
// and how keys are ordered. These choices differ between records, so a change to a shared writer
// can break some of them and leave others as they were.
TEST(Writes, AreCompactInDeclarationOrder) {
  // Only the request id and the error are set. The version 3 and ok false in the expected text
  // come from the defaults of the type, so changing those defaults changes what is sent.
  IpcResponse failed;
  failed.request_id = "r";
  failed.error = IpcError{"C", "m", false, RecoveryAction::CONTACT_SUPPORT, "cor_x"};
  // data is empty and does not appear at all, not even as null. The success case below shows the
  // same for error.
  EXPECT_EQ(
      write_ipc_response(failed),
      R"({"schema_version":3,"message_type":"response","request_id":"r","ok":false,"error":{"code":"C","message":"m","retryable":false,"recovery":"CONTACT_SUPPORT","correlation_id":"cor_x"}})");
  IpcResponse succeeded;
  succeeded.request_id = "r";
  succeeded.ok = true;
  succeeded.data = *json::parse_json(R"({"b":1,"a":"\t\n\u0001/é"})");
  EXPECT_EQ(write_ipc_response(succeeded),
            "{\"schema_version\":3,\"message_type\":\"response\",\"request_id\":\"r\",\"ok\":true,"
            "\"data\":{\"a\":\"\\t\\n\\u0001/\xc3\xa9\",\"b\":1}}");
  // And back.
  auto read_back = read_ipc_response_bytes(write_ipc_response(failed));
  ASSERT_TRUE(read_back);
  // The error is reached through an optional inside the response, so this line relies on the
  // written text having contained one.
  EXPECT_EQ(read_back->error->recovery, RecoveryAction::CONTACT_SUPPORT);
  // A member left out by the writer has to come back empty and not as a JSON null.
  EXPECT_FALSE(read_back->data.has_value());

  // Aggregate initialization goes by position: 7 is the sequence, 9 the time, and the last entry
  // the absent exit code. Reordering the members of the struct would change the meaning of this
  // line.
  DiagnosticEvent event{7,
                        9,
                        EngineKind::trust_tunnel,
                        DiagnosticPhase::poll,
                        {DiagnosticCause::dns_failed, DiagnosticCause::unclassified},
                        std::nullopt};
  // Unlike the response, the event writes an empty exit_code as null. The array form of the event
  // needs that place filled, and the object form reads null and absence alike.
  EXPECT_EQ(
      write_diagnostic_event(event),
      R"({"sequence":7,"unix_time":9,"engine":"trust_tunnel","phase":"poll","causes":["dns_failed","unclassified"],"exit_code":null})");
  // Compares the complete record and not single fields, so a member added to the event is covered
  // once its equality includes it.
  EXPECT_EQ(read_diagnostic_event_bytes(write_diagnostic_event(event)), event);
  event.exit_code = -3;
  // The same event turned into a JSON value first loses declaration order: the keys come out
  // sorted, causes first and unix_time last. Text meant to match write_diagnostic_event must
  // therefore not take this route. The negative code also shows that the sign is kept.
  EXPECT_EQ(
      json::to_compact_json(diagnostic_event_to_json_value(event)),
      R"({"causes":["dns_failed","unclassified"],"engine":"trust_tunnel","exit_code":-3,"phase":"poll","sequence":7,"unix_time":9})");

  // A default JsonValue is JSON null, which is a value, while std::nullopt is the absence of one.
  // The two empty states are set side by side to show how differently they are written.
  ConnectUserLocalPayload payload{OriginKind::user_local, TransportKind::vless, json::JsonValue(),
                                  json::JsonValue(), std::nullopt};
  // profile and local_policy appear as null, because the reader requires both members, and the
  // empty traffic limit is dropped. The result is a text that read_connect_user_local_payload
  // accepts, as the first row of ConnectionPayloads shows.
  EXPECT_EQ(json::write_compact(payload),
            R"({"origin":"user_local","transport":"vless","profile":null,"local_policy":null})");
  // The payload type is a variant, so building it from a Rollback selects that alternative, and
  // with it the tag that is written.
  ManagedTargetBundleAcceptPayload rollback =
      Rollback{{"a", "d", "i"}, "s", "e", json::JsonValue(), json::JsonValue()};
  // The text starts with accept_kind although the struct above was given no such value, and the
  // two free JSON members are written as null and not left out.
  EXPECT_EQ(
      json::write_compact(rollback),
      R"({"accept_kind":"rollback","scope":{"account_device_binding_id":"a","device_id":"d","installation_id":"i"},"credential_target_account_subject":"s","expected_source_authority_digest":"e","profile_keyset":null,"rollback_receipt":null})");
}

// The named functions have to give exactly the spelling that the readers accept, since both ends
// of a message depend on it. The quotes in the expected text show that the first group yields JSON
// strings.
TEST(EnumNames, AreTextValues) {
  EXPECT_EQ(json::to_compact_json(service_state_name(ServiceState::disconnecting)),
            R"("disconnecting")");
  EXPECT_EQ(json::to_compact_json(engine_kind_json_name(EngineKind::sing_box)), R"("sing_box")");
  EXPECT_EQ(json::to_compact_json(transport_kind_json_name(TransportKind::trust_tunnel)),
            R"("trust_tunnel")");
  EXPECT_EQ(json::to_compact_json(delivery_operation_json_name(DeliveryOperation::rolled_back)),
            R"("rolled_back")");
  // enum_name gives the bare name without quotes. Recovery actions are spelled in capitals on the
  // wire, unlike the commands, and the readers do not fold case: "retry" is refused above.
  EXPECT_EQ(enum_name(RecoveryAction::CONTACT_SUPPORT), "CONTACT_SUPPORT");
  EXPECT_EQ(enum_name(IpcCommand::connect_user_local), "connect_user_local");
  // Pins the numeric value. Counted from zero, this command is the last of the 23 names in the
  // unknown-variant message for commands, hence 22. A command inserted before it without an
  // explicit number would shift the value and fail here.
  EXPECT_EQ(static_cast<int>(IpcCommand::connect_user_local), 22);
}

}  // namespace
}  // namespace tessaryn::ipc
