// The system's own Caskline transport: an SSH session, authenticated by
// password, over a TLS underlay that is direct, a WebSocket or an HTTP
// CONNECT proxy.

#include <memory>

#include "ipc/transport_specs.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_plugins/plugin_payload.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

namespace {

// The limits count bytes through size() and are inclusive: a payload of 8192 bytes passes and one
// of 8193 is refused.
constexpr std::size_t kMaxDirectPayloadBytes = 8192;
constexpr std::size_t kMaxPathBytes = 2048;
constexpr std::size_t kMaxHostHeaderBytes = 253;

// An absent member, a member of another type and a plain false all give false, so the text "true"
// does not count as TLS being on.
bool is_true(const json::JsonValue* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Null stands both for a missing member and for one that is not a string, so callers need a single
// test. The result points into the object and must not outlive it.
const json::JsonString* string_member(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* value = object.find(name);
  return value != nullptr ? value->if_string() : nullptr;
}

bool is_host_member(const json::JsonObject& object, std::string_view name) {
  const json::JsonString* text = string_member(object, name);
  return text != nullptr && is_plain_host_text(*text);
}

// There is no lower bound: an empty text passes, but the member has to be present and a string.
bool is_short_member(const json::JsonObject& object, std::string_view name, std::size_t max_bytes) {
  const json::JsonString* text = string_member(object, name);
  return text != nullptr && text->size() <= max_bytes;
}

bool is_port_member(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* value = object.find(name);
  // The kind of number is tested before as_u64 reads it, so a number not held as unsigned is
  // refused and not converted.
  if (value == nullptr || !value->is_number() || !value->as_number().is_unsigned()) return false;
  const std::uint64_t port = value->as_number().as_u64();
  // Both ends are allowed: 1 and 65535 pass, 0 and 65536 do not.
  return port >= 1 && port <= 65535;
}

bool direct_is_sound(const json::JsonValue& transport) {
  const json::JsonObject* members =
      object_with_field_set(transport, {"mode", "payload", "use_tls", "tls_server_name"});
  // The pointer leads the chain because the later terms dereference it. The payload may be empty,
  // while the TLS server name must be plain host text.
  return members && is_true(members->find("use_tls")) &&
         is_host_member(*members, "tls_server_name") &&
         is_short_member(*members, "payload", kMaxDirectPayloadBytes);
}

bool websocket_is_sound(const json::JsonValue& transport) {
  const json::JsonObject* members = object_with_field_set(
      transport, {"mode", "path", "use_tls", "tls_server_name", "host_header"});
  if (!members || !is_true(members->find("use_tls"))) return false;
  const json::JsonString* path = string_member(*members, "path");
  // The emptiness test has to come before front(), which is undefined on an empty string. "/ws"
  // passes, "ws" and "" do not. The host header may be empty.
  return path != nullptr && !path->empty() && path->size() <= kMaxPathBytes &&
         path->front() == '/' && is_host_member(*members, "tls_server_name") &&
         is_short_member(*members, "host_header", kMaxHostHeaderBytes);
}

bool http_connect_is_sound(const json::JsonValue& transport) {
  const json::JsonObject* members = object_with_field_set(
      transport,
      {"mode", "proxy_host", "proxy_port", "host_header", "tls_after_connect", "tls_server_name"});
  // TLS is required here too, but under the name tls_after_connect. The proxy port is still raw
  // JSON at this point, so is_port_member checks its type as well as its range.
  return members && is_true(members->find("tls_after_connect")) &&
         is_host_member(*members, "proxy_host") && is_port_member(*members, "proxy_port") &&
         is_short_member(*members, "host_header", kMaxHostHeaderBytes) &&
         is_host_member(*members, "tls_server_name");
}

// Picks the rule set by the exact text of mode. An unknown mode, or a known one in other letter
// case such as "Direct", is refused. A new mode needs a branch here and, in the present scheme, a
// graph of its own in graphs().
bool tunnel_transport_is_sound(const json::JsonValue& transport) {
  const json::JsonValue* mode = transport.find("mode");
  if (mode == nullptr || !mode->is_string()) return false;
  if (mode->as_string() == "direct") return direct_is_sound(transport);
  if (mode->as_string() == "websocket") return websocket_is_sound(transport);
  if (mode->as_string() == "http_connect") return http_connect_is_sound(transport);
  return false;
}

class CasklinePlugin final : public TargetOnlyPlugin {
 public:
  const TargetOnlyPluginDescriptor& descriptor() const override {
    // A function-local static, because the registry keeps views of this text as index keys and the
    // returned reference must stay valid.
    static const TargetOnlyPluginDescriptor descriptor{
        .transport_id = "caskline",
        .upstream_modes = {"direct"},
        .output_mode = "local_socks5",
        .spec_contract_id = "caskline-spec-v1",
        .credential_slots = {{"backend_auth", "ssh_password", "ssh-password-v2"}},
        .contract_version = 1,
        .spec_contract_version = 1,
    };
    return descriptor;
  }

  std::span<const TargetOnlyPluginGraph> graphs() const override {
    // One graph for each mode that tunnel_transport_is_sound accepts. The array is static because
    // the registry stores the addresses of its elements.
    static const TargetOnlyPluginGraph graphs[] = {
        graph("tgr_fX2csrieFcM1c5_4Qql5_w", "caskline.direct_tls.v2"),
        graph("tgr_9PogymrN5s0itZRNRTggWA", "caskline.http_connect_tls.v2"),
        graph("tgr_RuONx92uC2ZiXTNk67vKyw", "caskline.websocket_tls.v2"),
    };
    return graphs;
  }

  SpecCheck check_spec(const json::JsonValue& spec) const override {
    // The member names are checked on the raw JSON first; the typed read and the value rules
    // follow. The transport stays a JSON value in the typed spec, since its members depend on its
    // mode.
    if (!object_with_field_set(spec, {"host", "port", "tunnel_transport"}))
      return SpecCheck::refused;
    const auto caskline = json::read<ipc::CasklineSpec>(spec);
    return caskline && is_plain_host_text(caskline->host) && caskline->port != 0 &&
                   tunnel_transport_is_sound(caskline->tunnel_transport)
               ? SpecCheck::accepted
               : SpecCheck::refused;
  }

  // Repeats check_spec, so no payload is built from a spec that it refuses. A spec with host, port
  // and tunnel_transport becomes a profile with those three plus transport, username and auth,
  // where auth holds the mode and the password.
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                   const BoundCredentials& credentials,
                                                   std::string member_id) const override {
    if (check_spec(spec) == SpecCheck::refused) return fail(kManagedEngineNotAvailable);
    // The role must be spelled as in the descriptor's credential slot. An unbound role fails with
    // the same error as a refused spec.
    const TargetMaterial* material = bound_material(credentials, "backend_auth");
    if (material == nullptr) return fail(kManagedEngineNotAvailable);
    // TRY hands a read failure to the caller at once, before the profile is started.
    const crypto::SecretString username = TRY(read_secret_string_field(*material, "username"));
    const crypto::SecretString password = TRY(read_secret_string_field(*material, "password"));

    json::JsonObject auth;
    auth.insert_or_assign("mode", json::JsonValue("password"));
    set_secret_member(auth, "password", password.view());
    json::JsonObject profile = copy_spec_members(spec);
    profile.insert_or_assign("transport", json::JsonValue("caskline"));
    set_secret_member(profile, "username", username.view());
    // The auth object is moved in only after its password is set; it must not be used after this
    // line.
    profile.insert_or_assign("auth", json::JsonValue(std::move(auth)));
    return make_secret_payload(TransportKind::caskline, std::move(member_id), std::move(profile));
  }

 private:
  // The three graphs differ only in their ids. Transport "caskline" and version 1 in the node have
  // to match a registered descriptor, or the registry build fails. A single node goes with an
  // empty edge list, because the registry wants one edge fewer than nodes.
  static TargetOnlyPluginGraph graph(const char* graph_id, const char* variant) {
    return {
        .graph_id = graph_id,
        .execution_variant_id = variant,
        .nodes = {{"cask", "caskline", "direct", "local_socks5", 1}},
        .edges = {},
        .final_output = "local_socks5",
        .graph_version = 1,
    };
  }
};

}  // namespace

std::unique_ptr<const TargetOnlyPlugin> make_caskline_plugin() {
  return std::make_unique<CasklinePlugin>();
}

}  // namespace tessaryn::runtime
