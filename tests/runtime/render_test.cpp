/*
 * Drives the code that asks a separate renderer program for a proxy configuration and judges its
 * reply. Most tests go through a fixture that replaces the launch with a lambda: it captures the
 * request bytes, hands back a canned reply and counts launches, so request writing, reply parsing
 * and the work folder checks run without a process. Outcomes are turned into short names, so that
 * accepted and refused replies can share one table. Further tests cover the mapping from failures
 * to client codes, the form of correlation ids, and a full run against a real child process.
 */
#include "runtime/render.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/reader.h"
#include "json/record.h"
#include "json_text.h"
#include "runtime/trusted_renderer.h"
#include "temporary_folder.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::parse;

namespace fs = std::filesystem;

// These ids have the prefix "cor_" and 22 further characters, the length that the
// CorrelationIdText test pins. Two different valid ids are needed to show that a well-formed reply
// to some other request is refused, and a third keeps the diagnostic id distinct from the
// request's own.
constexpr std::string_view kCorrelation = "cor_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherCorrelation = "cor_BBBBBBBBBBBBBBBBBBBBBB";
constexpr std::string_view kDiagnostic = "cor_diagnosticdiagnostic00";

// Gives every test its own valid request, which it may change without affecting others. The
// profile and policy members are deliberately not in alphabetical order, so the request order test
// can see that the writer sorts them. The password holds a quote character, which has to survive
// JSON escaping in both directions.
RenderRequest naive_request() {
  RenderRequest request;
  request.correlation_id = std::string(kCorrelation);
  request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.transport = TransportKind::naive;
  request.secret_payload.profile =
      parse(R"({"port":443,"host":"proxy.example","username":"u","password":"p\"w"})");
  request.local_policy = parse(R"({"split":null,"lan_bypass":true,"dns":null})");
  request.network_context =
      parse(R"({"interface_index":7,"interface_name":"eth0","local_proxy_port":31884})");
  return request;
}

std::string b64(std::string_view text) { return crypto::encode_base64url(crypto::as_bytes(text)); }

// The configuration must already be encoded and is pasted in as it stands, so a test can pass
// broken base64url here. The correlation id defaults to the one in naive_request, since a reply
// with another id is refused before its configuration matters to the test.
std::string success(std::string_view engine, std::string_view config_b64,
                    std::string_view correlation = kCorrelation) {
  return R"({"schema_version":1,"message_type":"render_response","correlation_id":")" +
         std::string(correlation) + R"(","ok":true,"engine":")" + std::string(engine) +
         R"(","config":")" + std::string(config_b64) + R"("})";
}

// `members` is pasted directly after `"ok":false`, so it has to begin with its own comma, as in
// `,"error_code":"RENDER_FAILED"`. The closing brace is added here, which means a caller that ends
// on a string value must supply the closing quote itself.
std::string failure(std::string_view members) {
  return R"({"schema_version":1,"message_type":"render_response","correlation_id":")" +
         std::string(kCorrelation) + R"(","ok":false)" + std::string(members) + "}";
}

// Reduces a result to one word so that tests can compare success and every kind of failure in the
// same way, and a mismatch prints readable names instead of enum numbers. A new failure kind needs
// its own case here, or it falls through to "?".
std::string name_of(const Result<RenderedConfig, RenderFailure>& result) {
  if (result) return "accepted";
  switch (result.error()) {
    case RenderFailure::kInvalidRequest:
      return "invalid_request";
    case RenderFailure::kInvalidProfile:
      return "invalid_profile";
    case RenderFailure::kInvalidPolicy:
      return "invalid_policy";
    case RenderFailure::kUnsupportedTransport:
      return "unsupported_transport";
    case RenderFailure::kRenderFailed:
      return "render_failed";
    case RenderFailure::kUnavailable:
      return "unavailable";
    case RenderFailure::kOutputRejected:
      return "output_rejected";
  }
  return "?";
}

// Stands in for the final check on the configuration, so that an "output_rejected" in tests using
// it must come from the reply handling itself.
bool accept_all(TransportKind, std::string_view, const json::JsonValue&, const json::JsonValue&,
                const json::JsonValue&) {
  return true;
}

// The leading colons matter: inside this namespace a plain `testing` finds tessaryn::testing,
// which holds the project's helpers, and not the GoogleTest namespace.
class Render : public ::testing::Test {
 protected:
  // `folder_` has to be declared before `work_`, because members are initialised in order of
  // declaration and the path of `work_` is taken from it. The work folder starts out existing and
  // empty, as render_with requires before it launches anything.
  Render() : work_(folder_.path() / "work") { fs::create_directories(work_); }

  // Renders with a launcher that answers `reply` as the payload.
  Result<RenderedConfig, RenderFailure> render_reply(std::string reply,
                                                     const RenderRequest& request = naive_request(),
                                                     const ConfigAcceptance& accept = accept_all) {
    // Resetting here makes the count apply to the latest call alone, so a test can render several
    // times and check each one separately.
    launched_ = 0;
    auto launch = [&](crypto::SecretBytes bytes) -> Result<crypto::SecretBytes, RenderFailure> {
      ++launched_;
      // Copies the request out, since the bytes belong to the launcher and are gone once it
      // returns. If no launch happens, the text of an earlier call stays in place, so read it only
      // after a render that reached the launcher.
      seen_request_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return crypto::SecretBytes(crypto::as_bytes(reply));
    };
    return render_with(request, work_, launch, accept);
  }

  testing::TemporaryFolder folder_;
  fs::path work_;
  int launched_ = 0;
  std::string seen_request_;
};

// Compares the request byte for byte. The envelope members come in a set order that is not
// alphabetical, while members inside the profile and policy are sorted by name: `port, host,
// username, password` goes in and `host, password, port, username` comes out. There is no white
// space between tokens, and the quote in the password is escaped again.
TEST_F(Render, RequestIsCompactInTheFixedOrder) {
  auto rendered = render_reply(success("sing_box", b64("{}")));
  ASSERT_TRUE(rendered);
  EXPECT_EQ(seen_request_,
            R"({"schema_version":1,"message_type":"render_request",)"
            R"("correlation_id":"cor_AAAAAAAAAAAAAAAAAAAAAA",)"
            R"("secret_payload":{"schema_version":1,)"
            R"("schema":"tessaryn.credential-envelope.secret-payload",)"
            R"("member_id":"mem_AAAAAAAAAAAAAAAAAAAAAA","transport":"naive",)"
            R"("profile":{"host":"proxy.example","password":"p\"w","port":443,"username":"u"}},)"
            R"("local_policy":{"dns":null,"lan_bypass":true,"split":null},)"
            R"("network_context":{"interface_index":7,"interface_name":"eth0",)"
            R"("local_proxy_port":31884}})");
  EXPECT_EQ(rendered->config.view(), "{}");
  EXPECT_EQ(rendered->engine, EngineKind::sing_box);
}

// Tests both sides of the 262144 byte limit on the written request. One byte more must be refused
// before the launcher runs, which the launch count of 0 proves; the exact limit must still be
// launched and accepted.
TEST_F(Render, OversizedRequestStartsNoRenderer) {
  RenderRequest request = naive_request();
  // The size of the unpadded request, from which the filler is worked out. A change to
  // naive_request therefore needs no new numbers here.
  const std::size_t base = write_render_request(request).size();
  auto with_padding = [&](std::size_t total) {
    RenderRequest padded = naive_request();
    // "x" adds its own 6 bytes of name and quotes plus the comma.
    const std::size_t pad = total - base - std::string_view(R"(,"x":"")").size();
    // The filler is the letter p, which JSON writes as one byte without escaping, so one more
    // letter makes the request exactly one byte longer.
    padded.secret_payload.profile.as_object().insert_or_assign(
        "x", json::JsonValue(std::string(pad, 'p')));
    // Checks the arithmetic itself; without it a wrong filler length could let the limit test pass
    // for the wrong reason.
    EXPECT_EQ(write_render_request(padded).size(), total);
    return padded;
  };
  EXPECT_EQ(name_of(render_reply(success("sing_box", b64("{}")), with_padding(262145))),
            "invalid_request");
  EXPECT_EQ(launched_, 0);
  EXPECT_EQ(name_of(render_reply(success("sing_box", b64("{}")), with_padding(262144))),
            "accepted");
  EXPECT_EQ(launched_, 1);
}

// Each row sends one complete reply to the same naive request and names the expected outcome.
// Anything that breaks the protocol ends as "output_rejected", while a well-formed failure reply
// is translated from its error code. OUTPUT_TOO_LARGE and RENDER_FAILED both become
// "render_failed", so the caller can't tell these two apart.
TEST_F(Render, ReplyTable) {
  const std::string ok_config = b64("{\"outbounds\":[]}");
  struct Case {
    const char* name;
    // The raw payload, without any framing. Rows that call `insert(1, ...)` place a member just
    // behind the opening brace, so the inserted text must end with a comma. The row with a NUL
    // passes the length 3 explicitly, because a plain literal would stop at the NUL and yield only
    // "{".
    std::string reply;
    const char* expected;
  };
  // The array form has eight places: version, message type, correlation id, ok, engine, config,
  // error code and diagnostic id, with null for those that don't apply. Among the encoding rows,
  // "e30" is "{}"; "e31" differs only in the last two bits, which carry no data and must be zero.
  // For size, 786300 bytes encode to 1048400 characters, and with 141 bytes of envelope the reply
  // stays below 1048576. 786432 bytes encode to 1048576 characters, so the envelope pushes that
  // reply over.
  const Case cases[] = {
      {"success", success("sing_box", ok_config), "accepted"},
      {"members in another order",
       R"({"config":")" + ok_config + R"(","ok":true,"engine":"sing_box","correlation_id":")" +
           std::string(kCorrelation) + R"(","message_type":"render_response","schema_version":1})",
       "accepted"},
      {"message type as a one-member object",
       R"({"schema_version":1,"message_type":{"render_response":null},"correlation_id":")" +
           std::string(kCorrelation) + R"(","ok":true,"engine":{"sing_box":null},"config":")" +
           ok_config + R"("})",
       "accepted"},
      {"array form, success",
       R"([1,"render_response",")" + std::string(kCorrelation) + R"(",true,"sing_box",")" +
           ok_config + R"(",null,null])",
       "accepted"},
      {"white space after the reply", success("sing_box", ok_config) + " \r\n\t", "accepted"},
      {"another correlation id", success("sing_box", ok_config, kOtherCorrelation),
       "output_rejected"},
      {"malformed correlation id", success("sing_box", ok_config, "cor_AAAAAAAAAAAAAAAAAAAAA"),
       "output_rejected"},
      {"schema version 2",
       R"({"schema_version":2,"message_type":"render_response","correlation_id":")" +
           std::string(kCorrelation) + R"(","ok":true,"engine":"sing_box","config":")" + ok_config +
           R"("})",
       "output_rejected"},
      {"unknown member", success("sing_box", ok_config).insert(1, R"("extra":null,)"),
       "output_rejected"},
      {"member twice", success("sing_box", ok_config).insert(1, R"("ok":true,)"),
       "output_rejected"},
      {"missing ok",
       R"({"schema_version":1,"message_type":"render_response","correlation_id":")" +
           std::string(kCorrelation) + R"(","engine":"sing_box","config":")" + ok_config + R"("})",
       "output_rejected"},
      {"unknown message type",
       R"({"schema_version":1,"message_type":"render_request","correlation_id":")" +
           std::string(kCorrelation) + R"(","ok":true,"engine":"sing_box","config":")" + ok_config +
           R"("})",
       "output_rejected"},
      {"array form of seven",
       R"([1,"render_response",")" + std::string(kCorrelation) + R"(",true,"sing_box",")" +
           ok_config + R"(",null])",
       "output_rejected"},
      {"array form of nine",
       R"([1,"render_response",")" + std::string(kCorrelation) + R"(",true,"sing_box",")" +
           ok_config + R"(",null,null,null])",
       "output_rejected"},
      {"not an object", "\"render_response\"", "output_rejected"},
      {"second value", success("sing_box", ok_config) + "{}", "output_rejected"},
      {"invalid UTF-8", success("sing_box", ok_config) + "\xff", "output_rejected"},
      {"empty payload", "", "output_rejected"},
      {"success with diagnostic id",
       success("sing_box", ok_config)
           .insert(1, R"("diagnostic_id":")" + std::string(kDiagnostic) + R"(",)"),
       "output_rejected"},
      {"success with error code",
       success("sing_box", ok_config).insert(1, R"("error_code":"RENDER_FAILED",)"),
       "output_rejected"},
      {"success without config",
       R"({"schema_version":1,"message_type":"render_response","correlation_id":")" +
           std::string(kCorrelation) + R"(","ok":true,"engine":"sing_box"})",
       "output_rejected"},
      {"config with padding", success("sing_box", b64("{}x") + "="), "output_rejected"},
      {"config outside the alphabet", success("sing_box", "e30+"), "output_rejected"},
      {"config of length 1 mod 4", success("sing_box", "e30xx"), "output_rejected"},
      {"config with stray bits", success("sing_box", "e31"), "output_rejected"},
      {"empty config", success("sing_box", ""), "output_rejected"},
      {"config with a NUL", success("sing_box", b64(std::string("{\0}", 3))), "output_rejected"},
      {"config not UTF-8", success("sing_box", b64("{\xff}")), "output_rejected"},
      // The reply's own limit of 1 MiB keeps a base64url configuration below
      // 786432 bytes, under the configuration limit of 983040.
      {"config filling a 1 MiB reply", success("sing_box", b64(std::string(786300, 'c'))),
       "accepted"},
      {"reply over 1 MiB", success("sing_box", b64(std::string(786432, 'c'))), "output_rejected"},
      {"naive answered with trust_tunnel", success("trust_tunnel", ok_config), "output_rejected"},
      {"naive answered with caskline", success("caskline", ok_config), "output_rejected"},
      {"unknown engine", success("wireguard", ok_config), "output_rejected"},
      {"INVALID_REQUEST",
       failure(R"(,"error_code":"INVALID_REQUEST","diagnostic_id":")" + std::string(kDiagnostic) +
               "\""),
       "invalid_request"},
      {"UNSUPPORTED_TRANSPORT",
       failure(R"(,"error_code":"UNSUPPORTED_TRANSPORT","diagnostic_id":")" +
               std::string(kDiagnostic) + "\""),
       "unsupported_transport"},
      {"INVALID_PROFILE",
       failure(R"(,"error_code":"INVALID_PROFILE","diagnostic_id":")" + std::string(kDiagnostic) +
               "\""),
       "invalid_profile"},
      {"INVALID_POLICY",
       failure(R"(,"error_code":"INVALID_POLICY","diagnostic_id":")" + std::string(kDiagnostic) +
               "\""),
       "invalid_policy"},
      {"RENDER_FAILED",
       failure(R"(,"error_code":"RENDER_FAILED","diagnostic_id":")" + std::string(kDiagnostic) +
               "\""),
       "render_failed"},
      {"OUTPUT_TOO_LARGE",
       failure(R"(,"error_code":"OUTPUT_TOO_LARGE","diagnostic_id":")" + std::string(kDiagnostic) +
               "\""),
       "render_failed"},
      {"unknown error code",
       failure(R"(,"error_code":"TOO_LATE","diagnostic_id":")" + std::string(kDiagnostic) + "\""),
       "output_rejected"},
      {"failure without error code",
       failure(R"(,"diagnostic_id":")" + std::string(kDiagnostic) + "\""), "output_rejected"},
      {"failure without diagnostic id", failure(R"(,"error_code":"RENDER_FAILED")"),
       "output_rejected"},
      {"failure with a short diagnostic id",
       failure(R"(,"error_code":"RENDER_FAILED","diagnostic_id":"cor_AAAAAAAAAAAAAAAAAAAAA")"),
       "output_rejected"},
      {"failure with an engine",
       failure(R"(,"engine":"sing_box","error_code":"RENDER_FAILED","diagnostic_id":")" +
               std::string(kDiagnostic) + "\""),
       "output_rejected"},
      {"array form, failure without error code",
       R"([1,"render_response",")" + std::string(kCorrelation) + R"(",false,null,null,null,")" +
           std::string(kDiagnostic) + R"("])",
       "output_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_of(render_reply(c.reply)), c.expected);
  }
}

// A reply can be valid in itself and still name an engine that doesn't serve the requested
// transport. Only the transport changes between rows, and the naive profile stays, so the outcome
// depends on the pairing. The configuration "cfg" is not JSON, which shows that judging its
// content is left to the acceptance function.
TEST_F(Render, EngineMustFitTheTransport) {
  const std::string config = b64("cfg");
  struct Case {
    TransportKind transport;
    const char* engine;
    const char* expected;
  };
  const Case cases[] = {
      {TransportKind::vless, "sing_box", "accepted"},
      {TransportKind::trust_tunnel, "trust_tunnel", "accepted"},
      {TransportKind::trust_tunnel, "sing_box", "output_rejected"},
      {TransportKind::caskline, "caskline", "accepted"},
      {TransportKind::caskline, "sing_box", "output_rejected"},
  };
  for (const Case& c : cases) {
    RenderRequest request = naive_request();
    request.secret_payload.transport = c.transport;
    EXPECT_EQ(name_of(render_reply(success(c.engine, config), request)), c.expected) << c.engine;
  }
}

TEST_F(Render, AcceptanceSeesTheRequestAndDecides) {
  std::string seen;
  // Records what it is given and then refuses. The recorded text proves that the configuration
  // arrives decoded ("cfg", not its base64url form) along with the request's own profile and
  // network context, and the refusal must turn an otherwise good reply into "output_rejected".
  auto refuse = [&](TransportKind transport, std::string_view config,
                    const json::JsonValue& profile, const json::JsonValue&,
                    const json::JsonValue& context) {
    seen = std::string(json::enum_name(transport)) + " " + std::string(config) + " " +
           std::string(profile.find("host")->as_string()) + " " +
           std::to_string(context.find("interface_index")->as_number().as_u64());
    return false;
  };
  EXPECT_EQ(name_of(render_reply(success("sing_box", b64("cfg")), naive_request(), refuse)),
            "output_rejected");
  EXPECT_EQ(seen, "naive cfg proxy.example 7");
}

TEST_F(Render, WorkFolderMustBeCleanBeforeAndIsCleanedAfter) {
  std::ofstream(work_ / "stale") << "x";
  EXPECT_EQ(name_of(render_reply(success("sing_box", b64("{}")))), "render_failed");
  EXPECT_EQ(launched_, 0);
  // The next case expects "render_failed" too. With the stale file still present it would get that
  // answer without its launcher running, and so prove nothing.
  fs::remove(work_ / "stale");

  // Returns a perfectly good reply but leaves a file behind. The render has to fail all the same,
  // and the folder must be empty afterwards so that the next render can start.
  auto leave_file = [&](crypto::SecretBytes) -> Result<crypto::SecretBytes, RenderFailure> {
    std::ofstream(work_ / "left-behind") << "x";
    return crypto::SecretBytes(crypto::as_bytes(success("sing_box", b64("{}"))));
  };
  EXPECT_EQ(name_of(render_with(naive_request(), work_, leave_file, accept_all)), "render_failed");
  EXPECT_TRUE(is_empty_work_folder(work_));

  // An error from the launcher is passed on unchanged. Reaching "unavailable" instead of
  // "render_failed" also confirms that the work folder was usable again after the previous case.
  auto fail_launch = [](crypto::SecretBytes) -> Result<crypto::SecretBytes, RenderFailure> {
    return fail(RenderFailure::kUnavailable);
  };
  EXPECT_EQ(name_of(render_with(naive_request(), work_, fail_launch, accept_all)), "unavailable");
}

// The same failure can mean different things to the client depending on where the profile came
// from. For a user's local profile, the four failures about the request's content all report an
// invalid profile; for a managed one, a bad policy has its own code and the other three count as a
// renderer failure. An unavailable renderer reads the same in both.
TEST(RenderErrorCodes, EachFailureHasItsClientCode) {
  struct Case {
    RenderFailure failure;
    const char* user_local;
    const char* managed;
  };
  const Case cases[] = {
      {RenderFailure::kInvalidRequest, "IPC_USER_LOCAL_PROFILE_INVALID", "IPC_RENDERER_FAILED"},
      {RenderFailure::kInvalidProfile, "IPC_USER_LOCAL_PROFILE_INVALID", "IPC_RENDERER_FAILED"},
      {RenderFailure::kUnsupportedTransport, "IPC_USER_LOCAL_PROFILE_INVALID",
       "IPC_RENDERER_FAILED"},
      {RenderFailure::kInvalidPolicy, "IPC_USER_LOCAL_PROFILE_INVALID",
       "IPC_MANAGED_REFERENCE_REQUIRED"},
      {RenderFailure::kRenderFailed, "IPC_RENDERER_FAILED", "IPC_RENDERER_FAILED"},
      {RenderFailure::kOutputRejected, "IPC_RENDERER_FAILED", "IPC_RENDERER_FAILED"},
      {RenderFailure::kUnavailable, "IPC_RENDERER_UNAVAILABLE", "IPC_RENDERER_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_local_render_error_code(c.failure), c.user_local);
    EXPECT_EQ(managed_render_error_code(c.failure), c.managed);
  }
}

// Fixes the form at "cor_" and exactly 22 characters of the base64url alphabet, including "_" and
// "-". The refused texts have 21 characters, 23 characters, a padding sign in the last place, and
// the wrong prefix.
TEST(CorrelationIdText, Form) {
  EXPECT_TRUE(is_correlation_id_text("cor_AZaz09_-AAAAAAAAAAAAAA"));
  EXPECT_FALSE(is_correlation_id_text("cor_AAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(is_correlation_id_text("cor_AAAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(is_correlation_id_text("cor_AAAAAAAAAAAAAAAAAAAAA="));
  EXPECT_FALSE(is_correlation_id_text("mem_AAAAAAAAAAAAAAAAAAAAAA"));
}

// The whole road through the renderer double, speaking the framed protocol.
TEST(RenderWithDouble, NaiveProfileBecomesASingBoxConfiguration) {
  ::signal(SIGPIPE, SIG_IGN);
  // The folder must outlive the renderer's runs, since the jar and the work folder lie inside it.
  // Its path is made canonical next, so links in the system's temporary path don't reach the
  // renderer settings.
  testing::TemporaryFolder folder;
  const fs::path root = fs::canonical(folder.path());
  fs::create_directories(root / "work");
  std::ofstream(root / "tessaryn-renderer.jar") << "mode=render\n";
  TrustedRenderer renderer;
  renderer.java_executable = TESSARYN_RENDERER_DOUBLE;
  renderer.renderer_jar = root / "tessaryn-renderer.jar";
  renderer.work_folder = root / "work";
  renderer.environment = {{"SystemRoot", "/w"}, {"WINDIR", "/w"}};
  renderer.accept = accept_all;

  auto rendered = renderer.render(naive_request());
  ASSERT_TRUE(rendered) << name_of(rendered);
  EXPECT_EQ(rendered->engine, EngineKind::sing_box);
  auto config = json::parse_strict_json(rendered->config.view());
  ASSERT_TRUE(config);
  // A reference into `config`, which must stay alive while the checks below read from it.
  const json::JsonValue& outbound = config->find("outbounds")->as_array().front();
  EXPECT_EQ(outbound.find("type")->as_string(), "naive");
  EXPECT_EQ(outbound.find("server")->as_string(), "proxy.example");
  EXPECT_EQ(outbound.find("server_port")->as_number().as_u64(), 443u);
  EXPECT_EQ(outbound.find("password")->as_string(), "p\"w");

  // The profile is still the naive one; just the transport changes. The refusal comes back through
  // the same framed protocol, and the work folder must be empty after this failure as well as
  // after the success before it.
  RenderRequest caskline = naive_request();
  caskline.secret_payload.transport = TransportKind::caskline;
  EXPECT_EQ(name_of(renderer.render(caskline)), "unsupported_transport");
  EXPECT_TRUE(is_empty_work_folder(renderer.work_folder));
}

}  // namespace
}  // namespace tessaryn::runtime
