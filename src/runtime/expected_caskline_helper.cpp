/*
 * Derives the tunnel client's configuration from the profile and the network context in two steps:
 * a typed record, then its JSON form. Small readers check the type of one member each, and TRY
 * passes their rejection straight up, so a caller gets a complete record or none. The JSON step
 * then removes whatever the chosen SSH and transport modes do not use. The SSH host and port have
 * to be read before the transport, which takes both over.
 */
#include "runtime/expected_caskline_helper.h"

#include <cstdint>
#include <utility>

#include "caskline/config_reader.h"
#include "json/record.h"
#include "runtime/expected_config_plan.h"

namespace tessaryn::runtime {

namespace {

using caskline::SecretString;
using json::JsonObject;
using json::JsonValue;

// Neither the profile nor the network context can change this number; it goes into each record as
// it stands.
constexpr std::uint64_t kKeepAliveSeconds = 15;

// The result points into the given object and is valid only as long as that object lives and keeps
// the member.
Built<const JsonObject*> object_member(const JsonObject& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value == nullptr || !value->is_object()) return rejected();
  return &value->as_object();
}

// Only the type is checked: a present but empty text is accepted, so an empty "payload" passes
// while a missing one is rejected.
Built<SecretString> text_member(const JsonObject& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value == nullptr || !value->is_string()) return rejected();
  return SecretString(value->as_string());
}

// Absent is the empty text; anything present must be a text.
Built<SecretString> optional_text_member(const JsonObject& object, std::string_view name) {
  if (!object.contains(name)) return SecretString();
  return text_member(object, name);
}

// There is no default: a missing flag is rejected rather than read as false.
Built<bool> flag_member(const JsonObject& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value == nullptr || !value->is_bool()) return rejected();
  return value->as_bool();
}

// Only the members of the chosen mode are read. With mode "key", a stray "password" is neither
// checked nor kept, and a missing "passphrase" becomes an empty text, which
// caskline_helper_document later drops.
Built<caskline::SshAuthConfig> read_auth(const JsonObject& auth) {
  caskline::SshAuthConfig out;
  const SecretString mode = TRY(text_member(auth, "mode"));
  if (mode.view() == "password") {
    out.mode = caskline::SshAuthMode::kPassword;
    out.password = TRY(text_member(auth, "password"));
  } else if (mode.view() == "key") {
    out.mode = caskline::SshAuthMode::kKey;
    out.private_key = TRY(text_member(auth, "private_key"));
    out.private_key_passphrase = TRY(optional_text_member(auth, "passphrase"));
  } else {
    return rejected();
  }
  return out;
}

// The host and port are those of the SSH server. Each branch fills exactly one optional section,
// and the others stay unset, which is what lets the JSON step find and remove them.
Built<caskline::TransportConfig> read_transport(const JsonObject& transport,
                                                const SecretString& host, std::uint16_t port) {
  caskline::TransportConfig out;
  const SecretString mode = TRY(text_member(transport, "mode"));
  if (mode.view() == "direct") {
    out.mode = caskline::TransportMode::kDirect;
    caskline::DirectConfig& direct = out.direct.emplace();
    direct.host = host;
    direct.port = port;
    direct.payload = TRY(text_member(transport, "payload"));
    direct.use_tls = TRY(flag_member(transport, "use_tls"));
    direct.tls_server_name = TRY(text_member(transport, "tls_server_name"));
  } else if (mode.view() == "http_connect") {
    out.mode = caskline::TransportMode::kHttpConnect;
    caskline::HttpConnectConfig& http = out.http_connect.emplace();
    http.proxy_host = TRY(text_member(transport, "proxy_host"));
    http.proxy_port = TRY(read_port_member(transport, "proxy_port"));
    // In this mode the SSH server is the target named to the proxy; the proxy's own host and port
    // come from the transport object.
    http.target_host = host;
    http.target_port = port;
    http.host_header = TRY(text_member(transport, "host_header"));
    http.tls_after_connect = TRY(flag_member(transport, "tls_after_connect"));
    http.tls_server_name = TRY(text_member(transport, "tls_server_name"));
  } else if (mode.view() == "websocket") {
    out.mode = caskline::TransportMode::kWebSocket;
    caskline::WebSocketConfig& websocket = out.websocket.emplace();
    websocket.host = host;
    websocket.port = port;
    websocket.path = TRY(text_member(transport, "path"));
    websocket.use_tls = TRY(flag_member(transport, "use_tls"));
    websocket.tls_server_name = TRY(text_member(transport, "tls_server_name"));
    websocket.host_header = TRY(text_member(transport, "host_header"));
  } else {
    return rejected();
  }
  return out;
}

// The context's `local_proxy_port`: a non-negative integer up to 65535.
Built<std::uint16_t> local_proxy_port(const JsonValue& network_context) {
  const JsonValue* value = network_context.find("local_proxy_port");
  const json::JsonNumber* number = value ? value->if_number() : nullptr;
  // The range is checked on the 64-bit value before narrowing: 65536 cast to 16 bits would turn
  // into 0. Zero itself passes here, whereas read_port_member starts at 1.
  if (number == nullptr || !number->is_unsigned() || number->as_u64() > 65535) return rejected();
  return static_cast<std::uint16_t>(number->as_u64());
}

// A missing member or one that is not a text is left as it is.
void erase_empty_text(JsonObject& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value != nullptr && value->is_string() && value->as_string().empty()) object.erase(name);
}

}  // namespace

// Reads in dependency order and stops at the first rejected member. Profile members that no reader
// asks for are ignored, not rejected.
Built<caskline::CasklineClientConfig> expected_caskline_helper_record(
    const JsonValue& profile_value, const JsonValue& network_context) {
  const JsonObject* profile = profile_value.if_object();
  if (profile == nullptr) return rejected();
  caskline::CasklineClientConfig config;
  config.schema_version = 1;
  config.ssh.host = TRY(text_member(*profile, "host"));
  config.ssh.port = TRY(read_port_member(*profile, "port"));
  config.ssh.username = TRY(text_member(*profile, "username"));
  config.ssh.host_key_policy = caskline::HostKeyPolicy::kTofu;
  config.ssh.keep_alive_seconds = kKeepAliveSeconds;
  // The inner TRY yields a pointer into the profile, which outlives this call, so it can be
  // dereferenced directly.
  config.ssh.auth = TRY(read_auth(*TRY(object_member(*profile, "auth"))));
  config.transport = TRY(read_transport(*TRY(object_member(*profile, "tunnel_transport")),
                                        config.ssh.host, config.ssh.port));
  config.socks.listen_host = SecretString("127.0.0.1");
  config.socks.listen_port = TRY(local_proxy_port(network_context));
  // Without "socks_auth" both credentials keep their initial state. When it is present it must be
  // an object, though either text in it may be missing.
  if (profile->contains("socks_auth")) {
    const JsonObject* socks_auth = TRY(object_member(*profile, "socks_auth"));
    config.socks.username = TRY(optional_text_member(*socks_auth, "username"));
    config.socks.password = TRY(optional_text_member(*socks_auth, "password"));
  }
  return config;
}

// Relies on the record's JSON form having "ssh" with "auth", "transport" and "socks" as objects;
// their lookups are dereferenced without a check, so renaming one of these members has to be
// followed here.
JsonValue caskline_helper_document(const caskline::CasklineClientConfig& config) {
  JsonValue document = json::to_value(config);
  JsonObject& root = document.as_object();

  JsonObject& auth = root.find("ssh")->as_object().find("auth")->as_object();
  // The record has room for the credentials of both modes, so the unused ones are removed by name.
  // A missing member and an empty one differ in a JSON comparison.
  if (config.ssh.auth.mode == caskline::SshAuthMode::kPassword) {
    auth.erase("private_key");
    auth.erase("private_key_passphrase");
  } else {
    auth.erase("password");
    erase_empty_text(auth, "private_key_passphrase");
  }

  // The sections of the other modes are left out, not written as null.
  JsonObject& transport = root.find("transport")->as_object();
  for (std::string_view section : {"direct", "http_connect", "websocket"}) {
    const JsonValue* value = transport.find(section);
    if (value != nullptr && value->is_null()) transport.erase(section);
  }

  JsonObject& socks = root.find("socks")->as_object();
  // Each credential is judged alone: a username without a password keeps "username" and loses only
  // "password".
  erase_empty_text(socks, "username");
  erase_empty_text(socks, "password");
  return document;
}

Built<JsonValue> build_expected_caskline_helper_config(const JsonValue& profile,
                                                       const JsonValue& network_context) {
  const caskline::CasklineClientConfig config =
      TRY(expected_caskline_helper_record(profile, network_context));
  return caskline_helper_document(config);
}

}  // namespace tessaryn::runtime
