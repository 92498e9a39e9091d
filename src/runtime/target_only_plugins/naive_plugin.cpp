// The naive transport: a single TLS host whose server name is the host itself.

#include <memory>

#include "ipc/transport_specs.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_plugins/plugin_payload.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

namespace {

class NaivePlugin final : public TargetOnlyPlugin {
 public:
  const TargetOnlyPluginDescriptor& descriptor() const override {
    // The slot's role, "frontend_auth", is the key that parse_secret_payload looks up, so the two
    // have to change together.
    static const TargetOnlyPluginDescriptor descriptor{
        .transport_id = "naive",
        .upstream_modes = {"direct", "local_socks5"},
        .output_mode = "local_socks5",
        .spec_contract_id = "naive-spec-v1",
        .credential_slots = {{"frontend_auth", "naive_basic_auth", "naive-basic-auth-v2"}},
        .contract_version = 1,
        .spec_contract_version = 1,
    };
    return descriptor;
  }

  std::span<const TargetOnlyPluginGraph> graphs() const override {
    // Static because the registry keeps a pointer to the element and a view of its variant id. The
    // node's transport and version must match the descriptor above.
    static const TargetOnlyPluginGraph graphs[] = {{
        .graph_id = "tgr_ysNYzIiS9Tj0IkbCWCTNRA",
        .execution_variant_id = "naive.default.v2",
        .nodes = {{"naive", "naive", "direct", "local_socks5", 1}},
        .edges = {},
        .final_output = "local_socks5",
        .graph_version = 1,
    }};
    return graphs;
  }

  // Runs the same read as parse_secret_payload and drops the value, so the two cannot disagree on
  // which specs are acceptable.
  SpecCheck check_spec(const json::JsonValue& spec) const override {
    return read_checked(spec) ? SpecCheck::accepted : SpecCheck::refused;
  }

  // Builds the profile member by member from the typed spec instead of copying the JSON object.
  // The result has six members: transport, host, port, tls_server_name, username and password. A
  // field added to the spec therefore has to be added here too, or it will not reach the profile.
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                   const BoundCredentials& credentials,
                                                   std::string member_id) const override {
    const auto naive = read_checked(spec);
    if (!naive) return fail(kManagedEngineNotAvailable);
    const TargetMaterial* material = bound_material(credentials, "frontend_auth");
    if (material == nullptr) return fail(kManagedEngineNotAvailable);
    // Both texts are read before the profile exists; the first failure returns through TRY.
    const crypto::SecretString username = TRY(read_secret_string_field(*material, "username"));
    const crypto::SecretString password = TRY(read_secret_string_field(*material, "password"));

    json::JsonObject profile;
    profile.insert_or_assign("transport", json::JsonValue("naive"));
    profile.insert_or_assign("host", json::JsonValue(std::string_view(naive->host)));
    profile.insert_or_assign("port", json::JsonValue::from_u64(naive->port));
    profile.insert_or_assign("tls_server_name",
                             json::JsonValue(std::string_view(naive->tls_server_name)));
    set_secret_member(profile, "username", username.view());
    set_secret_member(profile, "password", password.view());
    return make_secret_payload(TransportKind::naive, std::move(member_id), std::move(profile));
  }

 private:
  // The spec read and every rule checked; nothing when it is refused.
  static std::optional<ipc::NaiveSpec> read_checked(const json::JsonValue& spec) {
    if (!object_with_field_set(spec, {"host", "port", "tls_server_name"})) return std::nullopt;
    auto naive = json::read<ipc::NaiveSpec>(spec);
    // The result is tested before its fields are read. The two names are compared byte for byte,
    // so host "a.example" with server name "b.example" is refused even though each is plain host
    // text.
    if (!naive || !is_plain_host_text(naive->host) || !is_plain_host_text(naive->tls_server_name) ||
        naive->tls_server_name != naive->host) {
      return std::nullopt;
    }
    // Moves the strings out of the local result, which is not used again.
    return std::move(*naive);
  }
};

}  // namespace

std::unique_ptr<const TargetOnlyPlugin> make_naive_plugin() {
  return std::make_unique<NaivePlugin>();
}

}  // namespace tessaryn::runtime
