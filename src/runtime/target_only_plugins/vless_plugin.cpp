// The vless transport over WebSocket, with or without TLS, optionally through
// a CDN address and with the TLS client hello split into fragments.

#include <memory>

#include "ipc/transport_specs.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_plugins/plugin_payload.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

namespace {

constexpr std::size_t kMaxWebsocketPathBytes = 2048;
constexpr std::uint64_t kMaxSniFragmentDelayMs = 60000;

// The server name must be plain host text even when security is "none". An empty cdn_ip passes;
// any other value must be plain host text. The path is tested for emptiness before front() reads
// it. Splitting the client hello needs TLS, so fragments enabled with security "none" are refused.
// The delay limit holds even with fragments off: 60000 passes, 60001 does not.
bool vless_spec_is_sound(const ipc::VlessSpec& spec) {
  return is_plain_host_text(spec.host) && spec.port != 0 &&
         is_plain_host_text(spec.tls_server_name) &&
         (spec.cdn_ip.empty() || is_plain_host_text(spec.cdn_ip)) &&
         (spec.security == "tls" || spec.security == "none") && spec.stream_transport == "ws" &&
         !spec.websocket_path.empty() && spec.websocket_path.size() <= kMaxWebsocketPathBytes &&
         spec.websocket_path.front() == '/' &&
         spec.sni_fragment_delay_ms <= kMaxSniFragmentDelayMs &&
         (!spec.sni_fragment_enabled || spec.security == "tls");
}

class VlessPlugin final : public TargetOnlyPlugin {
 public:
  const TargetOnlyPluginDescriptor& descriptor() const override {
    // One slot, whose role must match the lookup in parse_secret_payload.
    static const TargetOnlyPluginDescriptor descriptor{
        .transport_id = "vless",
        .upstream_modes = {"direct"},
        .output_mode = "local_socks5",
        .spec_contract_id = "vless-spec-v1",
        .credential_slots = {{"frontend_auth", "vless_uuid", "vless-uuid-v2"}},
        .contract_version = 1,
        .spec_contract_version = 1,
    };
    return descriptor;
  }

  std::span<const TargetOnlyPluginGraph> graphs() const override {
    // The registry keeps the address of this element, so the array has to be static. The variant
    // is named for WebSocket, the only stream transport that vless_spec_is_sound accepts.
    static const TargetOnlyPluginGraph graphs[] = {{
        .graph_id = "tgr_ca8gn0--8CKku6KyLuSLNg",
        .execution_variant_id = "vless.websocket.v2",
        .nodes = {{"vless", "vless", "direct", "local_socks5", 1}},
        .edges = {},
        .final_output = "local_socks5",
        .graph_version = 1,
    }};
    return graphs;
  }

  SpecCheck check_spec(const json::JsonValue& spec) const override {
    // cdn_ip is passed apart from the other names, and the value check accepts it empty.
    if (!object_with_field_set(spec,
                               {"host", "port", "security", "stream_transport", "websocket_path",
                                "tls_server_name", "sni_fragment_enabled", "sni_fragment_delay_ms"},
                               {"cdn_ip"})) {
      return SpecCheck::refused;
    }
    const auto vless = json::read<ipc::VlessSpec>(spec);
    // The read result is tested first, because the check dereferences it.
    return vless && vless_spec_is_sound(*vless) ? SpecCheck::accepted : SpecCheck::refused;
  }

  // Checks the spec, finds the bound material and reads its uuid, in that order, and returns at
  // the first failure.
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                   const BoundCredentials& credentials,
                                                   std::string member_id) const override {
    if (check_spec(spec) == SpecCheck::refused) return fail(kManagedEngineNotAvailable);
    const TargetMaterial* material = bound_material(credentials, "frontend_auth");
    if (material == nullptr) return fail(kManagedEngineNotAvailable);
    const crypto::SecretString uuid = TRY(read_secret_string_field(*material, "uuid"));

    // Copied from the JSON and not from the typed spec, so a cdn_ip that is absent stays absent in
    // the profile instead of turning into an empty text.
    json::JsonObject profile = copy_spec_members(spec);
    profile.insert_or_assign("transport", json::JsonValue("vless"));
    set_secret_member(profile, "uuid", uuid.view());
    return make_secret_payload(TransportKind::vless, std::move(member_id), std::move(profile));
  }
};

}  // namespace

std::unique_ptr<const TargetOnlyPlugin> make_vless_plugin() {
  return std::make_unique<VlessPlugin>();
}

}  // namespace tessaryn::runtime
