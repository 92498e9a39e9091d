// The TrustTunnel transport: a full tunnel to one of a few server addresses.

#include <memory>

#include "ipc/transport_specs.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_plugins/plugin_payload.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

namespace {

// The size limits below are inclusive and count entries or bytes, not characters.
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxDnsUpstreams = 8;
constexpr std::size_t kMaxEntryBytes = 512;
constexpr std::size_t kMaxCustomSniBytes = 253;
constexpr std::size_t kMaxClientRandomBytes = 8192;
constexpr std::size_t kMaxCertificateBytes = 16384;
constexpr std::uint64_t kMinMtu = 576;
constexpr std::uint64_t kMaxMtu = 9000;

// At most `max_entries` pairwise different entries of `min_bytes` to 512 bytes.
bool entries_are_sound(const std::vector<std::string>& entries, std::size_t max_entries,
                       std::size_t min_bytes) {
  if (entries.size() > max_entries) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].size() < min_bytes || entries[i].size() > kMaxEntryBytes) return false;
    // Looks only at earlier entries, so each pair is compared once: a full list of 8 takes at most
    // 28 comparisons. The match is exact, so two spellings that differ in letter case count as
    // different entries.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (entries[earlier] == entries[i]) return false;
    }
  }
  return true;
}

// entries_are_sound accepts an empty list, hence the separate test that there is at least one
// address; dns_upstreams may be empty. An address needs 3 bytes or more, a DNS entry 1. The SNI,
// client random and certificate texts have only an upper limit, so empty ones pass. An mtu of 576
// or 9000 passes, 575 or 9001 does not.
bool trust_tunnel_spec_is_sound(const ipc::TrustTunnelSpec& spec) {
  return is_plain_host_text(spec.hostname) && !spec.addresses.empty() &&
         entries_are_sound(spec.addresses, kMaxAddresses, 3) &&
         entries_are_sound(spec.dns_upstreams, kMaxDnsUpstreams, 1) &&
         (spec.upstream_protocol == "http2" || spec.upstream_protocol == "http3" ||
          spec.upstream_protocol == "auto") &&
         spec.custom_sni.size() <= kMaxCustomSniBytes &&
         spec.client_random.size() <= kMaxClientRandomBytes &&
         spec.certificate.size() <= kMaxCertificateBytes && spec.mtu >= kMinMtu &&
         spec.mtu <= kMaxMtu;
}

class TrustTunnelPlugin final : public TargetOnlyPlugin {
 public:
  const TargetOnlyPluginDescriptor& descriptor() const override {
    // The output mode is "full_tunnel", not a local SOCKS5 port as in the other plugins; the graph
    // below repeats it in its node and as its final output.
    static const TargetOnlyPluginDescriptor descriptor{
        .transport_id = "trust_tunnel",
        .upstream_modes = {"direct"},
        .output_mode = "full_tunnel",
        .spec_contract_id = "trust-tunnel-spec-v1",
        .credential_slots = {{"frontend_auth", "trust_tunnel_user_pass",
                              "trust-tunnel-user-pass-v2"}},
        .contract_version = 1,
        .spec_contract_version = 1,
    };
    return descriptor;
  }

  std::span<const TargetOnlyPluginGraph> graphs() const override {
    // Kept for the life of the program, since the registry points at this element instead of
    // copying it.
    static const TargetOnlyPluginGraph graphs[] = {{
        .graph_id = "tgr_4X1rQh1tzylCiNc026X57w",
        .execution_variant_id = "trust_tunnel.default.v2",
        .nodes = {{"trust", "trust_tunnel", "direct", "full_tunnel", 1}},
        .edges = {},
        .final_output = "full_tunnel",
        .graph_version = 1,
    }};
    return graphs;
  }

  SpecCheck check_spec(const json::JsonValue& spec) const override {
    // The names are checked on the raw JSON before the typed read. A field added to the spec must
    // be listed here as well as in the spec type.
    if (!object_with_field_set(spec, {"hostname", "addresses", "dns_upstreams", "upstream_protocol",
                                      "anti_dpi", "custom_sni", "client_random", "certificate",
                                      "skip_verification", "has_ipv6", "mtu"})) {
      return SpecCheck::refused;
    }
    const auto trust = json::read<ipc::TrustTunnelSpec>(spec);
    return trust && trust_tunnel_spec_is_sound(*trust) ? SpecCheck::accepted : SpecCheck::refused;
  }

  // Checks the spec again, so a caller need not have called check_spec first. A refused spec and
  // an unbound role give the same error, while a failed read of the material passes on its own.
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                   const BoundCredentials& credentials,
                                                   std::string member_id) const override {
    if (check_spec(spec) == SpecCheck::refused) return fail(kManagedEngineNotAvailable);
    const TargetMaterial* material = bound_material(credentials, "frontend_auth");
    if (material == nullptr) return fail(kManagedEngineNotAvailable);
    const crypto::SecretString username = TRY(read_secret_string_field(*material, "username"));
    const crypto::SecretString password = TRY(read_secret_string_field(*material, "password"));

    // The copy takes the spec's members as they stand, so all eleven reach the profile without
    // being named here. The transport and the two secrets are then added at the top level, with no
    // nested auth object.
    json::JsonObject profile = copy_spec_members(spec);
    profile.insert_or_assign("transport", json::JsonValue("trust_tunnel"));
    set_secret_member(profile, "username", username.view());
    set_secret_member(profile, "password", password.view());
    return make_secret_payload(TransportKind::trust_tunnel, std::move(member_id),
                               std::move(profile));
  }
};

}  // namespace

std::unique_ptr<const TargetOnlyPlugin> make_trust_tunnel_plugin() {
  return std::make_unique<TrustTunnelPlugin>();
}

}  // namespace tessaryn::runtime
