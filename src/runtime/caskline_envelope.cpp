/*
 * Completes a renderer envelope for one run. prepare_caskline_envelope parses the text into an
 * EnvelopeJson, edits its two JSON trees in place and renders each into a secret string. Both
 * halves receive the same credential pair, normally from generate_caskline_socks_credentials,
 * because one side listens with it and the other dials with it. A result is returned only after
 * every check has passed; on each way out the parsed trees are wiped by the EnvelopeJson
 * destructor.
 */
#include "runtime/caskline_envelope.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "caskline/config_reader.h"
#include "caskline/validation.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "json/record.h"
#include "json/writer.h"

namespace tessaryn::runtime {

namespace {

using json::JsonObject;
using json::JsonValue;

struct EnvelopeJson {
  std::uint32_t schema_version = 0;
  JsonValue helper;
  JsonValue sing_box;

  // The destructor below would otherwise suppress the implicit moves, and the moves in turn
  // suppress the default constructor, so all are declared. Copying is deleted as a result: the
  // trees with their secrets can be moved but not duplicated.
  EnvelopeJson() = default;
  EnvelopeJson(EnvelopeJson&&) noexcept = default;
  EnvelopeJson& operator=(EnvelopeJson&&) noexcept = default;
  // Both documents carry secrets (the profile's SSH credentials, then the
  // SOCKS credentials): texts kept inline are wiped too.
  ~EnvelopeJson() {
    wipe_json_value(helper);
    wipe_json_value(sing_box);
  }
};

// The record is built on the first call and shared afterwards. All three members are required, but
// the two documents stay raw values, so their shape is checked later in prepare_caskline_envelope.
const json::Record<EnvelopeJson>& json_record(std::type_identity<EnvelopeJson>) {
  static const auto record = json::record<EnvelopeJson>(
      "EnvelopeJson", json::required("schema_version", &EnvelopeJson::schema_version),
      json::required("helper", &EnvelopeJson::helper),
      json::required("sing_box", &EnvelopeJson::sing_box));
  return record;
}

// Replaces (after wiping) or adds a text member.
void set_secret_member(JsonObject& object, std::string_view name,
                       const crypto::SecretString& text) {
  if (JsonValue* existing = object.find(name)) wipe_json_value(*existing);
  object.insert_or_assign(name, JsonValue(json::JsonString(text.view())));
}

// An element with no tag, or with a tag that is not text, simply does not match; it is not an
// error.
bool is_tagged_caskline(const JsonValue& element) {
  const JsonValue* tag = element.find("tag");
  return tag != nullptr && tag->is_string() && tag->as_string() == "caskline";
}

}  // namespace

Result<CasklineSocksCredentials> generate_caskline_socks_credentials() {
  // Unpadded base64 carries 6 bits per character: the first 16 bytes (128 bits) give 22
  // characters, so the user name has 28 with its prefix, and the other 48 bytes (384 bits) give
  // exactly 64.
  crypto::SecretBytes random(64);
  TRY(crypto::fill_system_random(random.span()));
  CasklineSocksCredentials credentials;
  credentials.username = crypto::SecretString("local_");
  const crypto::SecretString name = crypto::encode_base64_secret(
      random.span().first(16), crypto::Base64Alphabet::kUrlSafe, crypto::Base64Padding::kUnpadded);
  credentials.username.append(name.view());
  credentials.password =
      crypto::encode_base64_secret(random.span().subspan(16), crypto::Base64Alphabet::kUrlSafe,
                                   crypto::Base64Padding::kUnpadded);
  random.wipe();
  return credentials;
}

Result<PreparedCasklineEnvelope> prepare_caskline_envelope(
    std::string_view text, const CasklineSocksCredentials& credentials) {
  auto read = json::read_bytes<EnvelopeJson>(text);
  if (!read) return fail(fmt::format("invalid Caskline engine envelope: {}", read.error()));
  EnvelopeJson& envelope = *read;

  // The version is tested before the shape of either document, so an envelope of version 2 with
  // the same three members is reported as unsupported and not as malformed.
  if (envelope.schema_version != 1)
    return fail(
        fmt::format("unsupported Caskline engine schema version: {}", envelope.schema_version));
  JsonObject* sing_box = envelope.sing_box.if_object();
  if (sing_box == nullptr) return fail("Caskline sing-box config must be a JSON object");
  JsonObject* helper = envelope.helper.if_object();
  if (helper == nullptr) return fail("Caskline helper config must be a JSON object");

  JsonValue* socks_value = helper->find("socks");
  // A missing section and one that is not an object end in the same error. The user name and
  // password inside it may be absent, since they are added when not found.
  JsonObject* socks = socks_value != nullptr ? socks_value->if_object() : nullptr;
  if (socks == nullptr) return fail("Caskline helper SOCKS config is missing");
  set_secret_member(*socks, "username", credentials.username);
  set_secret_member(*socks, "password", credentials.password);

  JsonValue* outbounds_value = sing_box->find("outbounds");
  json::JsonArray* outbounds = outbounds_value != nullptr ? outbounds_value->if_array() : nullptr;
  if (outbounds == nullptr) return fail("Caskline sing-box outbounds are missing");
  JsonObject* primary = nullptr;
  // The loop runs on after a match so that a second element tagged "caskline" is noticed and
  // refused; stopping at the first would leave the choice to the array order. The pointer kept in
  // primary stays usable because the array itself is not changed afterwards.
  for (JsonValue& element : *outbounds) {
    if (!is_tagged_caskline(element)) continue;
    if (primary != nullptr) return fail("Caskline sing-box primary outbound is ambiguous");
    primary = element.if_object();
  }
  if (primary == nullptr) return fail("Caskline sing-box primary outbound is missing");
  const JsonValue* type = primary->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "socks")
    return fail("Caskline sing-box primary outbound is ambiguous");
  set_secret_member(*primary, "username", credentials.username);
  set_secret_member(*primary, "password", credentials.password);

  PreparedCasklineEnvelope prepared;
  // Rendering has to follow both edits. The helper text is parsed before the sing-box text is
  // made, so an invalid helper configuration ends the call without a second text holding the
  // credentials.
  json::write_json_indented(prepared.helper_json, envelope.helper);
  // The very bytes helper.json will hold pass the tunnel client's own checks.
  prepared.helper_config = TRY(caskline::parse_caskline_client_config(prepared.helper_json.view()));
  json::write_json_indented(prepared.sing_box_json, envelope.sing_box);
  return prepared;
}

Result<platform::IpEndpoint> check_socks_listen_host(const caskline::CasklineClientConfig& config) {
  auto endpoint = platform::ip_endpoint(config.socks.listen_host.view(), config.socks.listen_port);
  // The conversion's own error is dropped in favour of the configuration module's listen host
  // error.
  if (!endpoint) return fail(caskline::make_socks_listen_host_error());
  return *endpoint;
}

}  // namespace tessaryn::runtime
