// The whole render road on the renderer double with the service's own
// acceptance: what a renderer derives correctly from the request is accepted
// for every transport (the double writes its configurations out on its own,
// so this also holds the service's derivation against a second one), and a
// configuration that does not fit the request is refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "acceptance_test_support.h"
#include "runtime/render.h"
#include "runtime/rendered_config_acceptance.h"
#include "runtime/trusted_renderer.h"
#include "temporary_folder.h"

namespace tessaryn::runtime {
namespace {

namespace fs = std::filesystem;
using testing::js;

// Gives each test its own folder with a renderer file and an empty work folder, and a
// TrustedRenderer that starts the double with the real acceptance function.
class AcceptedRender : public ::testing::Test {
 protected:
  // canonical needs a path that exists and resolves symbolic links in it. SIGPIPE is ignored for
  // the whole process, so a write to a closed pipe returns an error instead of ending the test
  // program.
  AcceptedRender() : root_(fs::canonical(folder_.path())) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root_ / "work");
    // The temporary stream is closed at the end of the statement, so the line is written out
    // before a render starts.
    std::ofstream(root_ / "tessaryn-renderer.jar") << "mode=render\n";
    renderer_.java_executable = TESSARYN_RENDERER_DOUBLE;
    renderer_.renderer_jar = root_ / "tessaryn-renderer.jar";
    renderer_.work_folder = root_ / "work";
    renderer_.environment = {{"SystemRoot", "/w"}, {"WINDIR", "/w"}};
    // The service's own function and not a stub: a render succeeds here only if the rendered
    // configuration passes it.
    renderer_.accept = accept_rendered_config;
  }

  // Profile and policy come as JSON text and are parsed anew for each request. The context is
  // taken by value, so a test can alter its own copy and hand it over.
  Result<RenderedConfig, RenderFailure> render(TransportKind transport, std::string_view profile,
                                               std::string_view policy, json::JsonValue context) {
    RenderRequest request;
    request.correlation_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
    request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
    request.secret_payload.transport = transport;
    request.secret_payload.profile = js(profile);
    request.local_policy = js(policy);
    request.network_context = std::move(context);
    return renderer_.render(request);
  }

  ::tessaryn::testing::TemporaryFolder folder_;
  // Must stay declared after folder_: members are initialized in order of declaration, and the
  // path is read from the folder.
  fs::path root_;
  TrustedRenderer renderer_;
};

constexpr std::string_view kPolicy =
    R"({"dns": {"source": "profile", "route": "vpn", "upstreams": []},
  "split": {"enabled": false, "mode": "allow", "domains": [], "applications": []},
  "lan_bypass": false})";

TEST_F(AcceptedRender, EveryTransportIsAcceptedWhenTheRendererDerivesItCorrectly) {
  struct Case {
    TransportKind transport;
    std::string profile;
    EngineKind engine;
  };
  // The values are picked to exercise the derivation. The naive password contains a quote, which
  // the output must escape again; the Caskline rows pair a host given as an IP address with a
  // websocket and a host name with an HTTP proxy.
  const Case cases[] = {
      {TransportKind::naive,
       R"({"host": "naive.example", "port": 443, "username": "u", "password": "p\"w"})",
       EngineKind::sing_box},
      {TransportKind::vless,
       R"({"host": "vless.example", "port": 443, "uuid": "0b7e", "websocket_path": "/ws",
           "cdn_ip": "104.16.0.1"})",
       EngineKind::sing_box},
      {TransportKind::trust_tunnel,
       R"({"hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280})",
       EngineKind::trust_tunnel},
      {TransportKind::caskline,
       R"({"host": "203.0.113.7", "port": 22, "username": "tess",
           "auth": {"mode": "key", "private_key": "KEY", "passphrase": ""},
           "tunnel_transport": {"mode": "websocket", "path": "/t", "use_tls": true,
                                "tls_server_name": "cdn.example", "host_header": "cdn.example"},
           "socks_auth": {"username": "me", "password": "pw"}})",
       EngineKind::caskline},
      {TransportKind::caskline,
       R"({"host": "ssh.example.net", "port": 2222, "username": "tess",
           "auth": {"mode": "password", "password": "pw"},
           "tunnel_transport": {"mode": "http_connect", "proxy_host": "198.51.100.4",
                                "proxy_port": 3128, "host_header": "", "tls_after_connect": true,
                                "tls_server_name": "ssh.example.net"}})",
       EngineKind::caskline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto rendered = render(c.transport, c.profile, kPolicy, testing::bare_network_context());
    // Must be an assertion that ends the test, as the engine is read from the value next.
    ASSERT_TRUE(rendered.has_value()) << int(rendered.error());
    EXPECT_EQ(rendered->engine, c.engine);
  }
}

TEST_F(AcceptedRender, AConfigurationThatDoesNotFitTheRequestIsRefused) {
  // The double binds the TrustTunnel listener to whatever index it was
  // given; a context without one cannot be matched, so the service refuses.
  json::JsonValue context = testing::bare_network_context();
  // The rest of the context is the one accepted in the test above, so the missing index is what
  // makes the difference.
  context.as_object().erase("interface_index");
  auto rendered = render(TransportKind::trust_tunnel,
                         R"({"hostname": "tt.example", "username": "alice", "password": "s3cret"})",
                         kPolicy, std::move(context));
  ASSERT_FALSE(rendered.has_value());
  // The exact error matters, because a renderer that failed to run would give no value either. The
  // work folder must also be empty after a refusal.
  EXPECT_EQ(rendered.error(), RenderFailure::kOutputRejected);
  EXPECT_TRUE(is_empty_work_folder(renderer_.work_folder));
}

}  // namespace
}  // namespace tessaryn::runtime
