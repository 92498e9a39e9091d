/*
 * Decides whether a rendered envelope is acceptable by deriving both halves again from the
 * profile, the local policy and the network context and comparing whole documents. The public
 * function parses the text, lets check_envelope judge it and wipes the tree whatever the verdict.
 * The answer is a bare bool, so a caller cannot learn which check refused.
 */
#include "runtime/caskline_envelope_check.h"

#include <string>
#include <utility>

#include "caskline/config_reader.h"
#include "crypto/secret.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/expected_caskline_helper.h"
#include "runtime/expected_sing_box_config.h"

namespace tessaryn::runtime {

namespace {

using json::JsonValue;

// The tunnel client's own reading and validation of the helper half. The
// reason of a failure is wiped unread: it can quote the credentials.
bool helper_listens_where_expected(const JsonValue& helper, const JsonValue& network_context) {
  crypto::SecretString text;
  json::write_json_compact(text, helper);
  auto config = caskline::parse_caskline_client_config(text.view());
  // The text has served its purpose once parsed, so it is wiped before the outcomes part.
  text.wipe();
  if (!config) {
    std::string& reason = config.error();
    // Growing to the full capacity does not reallocate and brings the bytes behind the end into
    // reach: a reason of 40 characters in a buffer of 64 has all 64 overwritten.
    reason.resize(reason.capacity());
    crypto::secure_wipe(reason.data(), reason.size());
    return false;
  }

  // The port must be present, an unsigned number and within 16 bits; a negative number, a text or
  // 70000 refuses the envelope.
  const JsonValue* port = network_context.find("local_proxy_port");
  if (port == nullptr || !port->is_number() || !port->as_number().is_unsigned() ||
      port->as_number().as_u64() > 65535)
    return false;
  // Only the one loopback address the SOCKS outbound dials.
  return config->socks.listen_host.view() == "127.0.0.1" &&
         config->socks.listen_port == port->as_number().as_u64();
}

// Takes the expected document by value so that it can be wiped here once compared. A document that
// could not be built counts as a mismatch.
bool equals_expected(const JsonValue& rendered, Built<JsonValue> expected) {
  if (!expected) return false;
  const bool equal = json::json_values_equal(rendered, *expected);
  json::drop_zeroized_json_value(std::move(*expected));
  return equal;
}

bool check_envelope(const JsonValue& envelope, const JsonValue& profile,
                    const JsonValue& local_policy, const JsonValue& network_context) {
  const json::JsonObject* members = envelope.if_object();
  // Exactly three members, together with the three lookups below, means that no other member can
  // slip in: a fourth one is refused even if the rest is right.
  if (members == nullptr || members->size() != 3) return false;
  const JsonValue* schema_version = members->find("schema_version");
  const JsonValue* helper = members->find("helper");
  const JsonValue* sing_box = members->find("sing_box");
  if (schema_version == nullptr || helper == nullptr || sing_box == nullptr) return false;
  if (!schema_version->is_number() || !schema_version->as_number().is_unsigned() ||
      schema_version->as_number().as_u64() != 1)
    return false;
  if (!helper_listens_where_expected(*helper, network_context)) return false;
  if (!equals_expected(*helper, build_expected_caskline_helper_config(profile, network_context)))
    return false;
  // The expected sing-box document is built only after the helper half has matched.
  return equals_expected(*sing_box,
                         build_expected_sing_box_config(profile, local_policy, network_context));
}

}  // namespace

bool check_caskline_envelope(std::string_view config, const JsonValue& profile,
                             const JsonValue& local_policy, const JsonValue& network_context) {
  auto envelope = json::parse_secret_json(config);
  if (!envelope) return false;
  // The verdict is kept in a variable because the tree must still be wiped, on refusal as well as
  // on acceptance.
  const bool accepted = check_envelope(*envelope, profile, local_policy, network_context);
  json::drop_zeroized_json_value(std::move(*envelope));
  return accepted;
}

}  // namespace tessaryn::runtime
