/*
 * Exercises the step that turns one JSON envelope into the two configurations Caskline runs on,
 * and the local SOCKS credentials written into both. The raw JSON constants are spliced into
 * envelopes, with small text edits to spoil one detail at a time. Each envelope goes through
 * prepare_caskline_envelope with fixed credentials, and the tests look at the parsed helper
 * config, the two JSON texts or the error. Credential generation and the loopback check on the
 * listener are also tested on their own.
 */
#include "runtime/caskline_envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "json/reader.h"

namespace tessaryn::runtime {
namespace {

// A complete helper config whose socks part has no username or password, so any that appear later
// came from the credentials passed in. The tests edit it by exact text, such as "port":22, and
// "listen_port":31884, so a change in spelling or spacing here must be made in those edits too.
const std::string kHelper =
    R"({"schema_version":1,"ssh":{"host":"gw1","port":22,"username":"tunnel",)"
    R"("host_key_policy":"tofu","keep_alive_seconds":15,"auth":{"mode":"password","password":"pw"}},)"
    R"("transport":{"mode":"direct","direct":{"host":"gw1","port":443,"use_tls":false,)"
    R"("tls_server_name":"","tls_verification":"system_or_tofu"}},)"
    R"("socks":{"listen_host":"127.0.0.1","listen_port":31884}})";

// The outbound tagged caskline is the one that receives the credentials; the direct one is there
// to show that its neighbours stay untouched.
const std::string kSingBox =
    R"({"outbounds":[{"tag":"caskline","type":"socks","server":"127.0.0.1","server_port":31884},)"
    R"({"tag":"direct","type":"direct"}],"route":{"final":"caskline"}})";

// Joins the parts as plain text without parsing them, which lets a test pass a helper or sing-box
// value of the wrong type or shape.
std::string envelope(const std::string& helper = kHelper, const std::string& sing_box = kSingBox) {
  return R"({"schema_version":1,"helper":)" + helper + R"(,"sing_box":)" + sing_box + "}";
}

// Constant values make the prepared JSON predictable down to the byte, which generated credentials
// would not.
CasklineSocksCredentials fixed_credentials() {
  return {crypto::SecretString("local_AAAAAAAAAAAAAAAAAAAAAA"),
          crypto::SecretString(std::string(64, 'p'))};
}

// Changes the first match only. The text must contain `from`: otherwise find gives npos and
// std::string::replace throws std::out_of_range, so an edit that no longer matches cannot pass
// unnoticed.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(CasklineCredentialsTest, FreshLocalPairsOfTheDocumentedForm) {
  // User names and passwords share one set, so eight rounds must yield sixteen different strings.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto credentials = generate_caskline_socks_credentials();
    ASSERT_TRUE(credentials) << credentials.error();
    const std::string_view username = credentials->username.view();
    const std::string_view password = credentials->password.view();
    EXPECT_TRUE(username.starts_with("local_"));
    // 28 is the 6 characters of "local_" plus 22 random ones, which are checked against the
    // alphabet below.
    EXPECT_EQ(username.size(), 28u);
    EXPECT_EQ(password.size(), 64u);
    const auto alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    EXPECT_EQ(username.substr(6).find_first_not_of(alphabet), std::string_view::npos);
    EXPECT_EQ(password.find_first_not_of(alphabet), std::string_view::npos);
    EXPECT_TRUE(seen.emplace(username).second);
    EXPECT_TRUE(seen.emplace(password).second);
  }
}

TEST(CasklineEnvelopeTest, CompletesBothConfigurationsWithTheCredentials) {
  // Credentials already present in the input must be replaced, not kept or duplicated.
  const std::string helper_with_old =
      replace(kHelper, R"("listen_port":31884)",
              R"("listen_port":31884,"username":"old-user","password":"old-pass")");
  // Four accepted spellings of the same content: the plain object, one with old credentials, a
  // positional array in the order version, helper, sing-box, and an object with white space around
  // it.
  for (const std::string& text :
       {envelope(), envelope(helper_with_old), "[1," + kHelper + "," + kSingBox + "]",
        " \n\t" + envelope() + "\r\n "}) {
    auto prepared = prepare_caskline_envelope(text, fixed_credentials());
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->helper_config.socks.username.view(), "local_AAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ(prepared->helper_config.socks.password.view(), std::string(64, 'p'));
    EXPECT_EQ(prepared->helper_config.socks.listen_port, 31884);
    // Searching the whole text, not just the socks fields, shows that neither old value survives
    // anywhere in the helper's JSON.
    EXPECT_EQ(prepared->helper_json.view().find("old-"), std::string_view::npos);
  }

  auto prepared = prepare_caskline_envelope(envelope(), fixed_credentials());
  ASSERT_TRUE(prepared);
  // The exact text pins the output form: two-space indentation, keys in alphabetical order rather
  // than input order (tag came first in the input, password does here), and no final line break.
  // Only the caskline outbound gains the two credential fields.
  EXPECT_EQ(prepared->sing_box_json.view(),
            "{\n"
            "  \"outbounds\": [\n"
            "    {\n"
            "      \"password\": \"" +
                std::string(64, 'p') +
                "\",\n"
                "      \"server\": \"127.0.0.1\",\n"
                "      \"server_port\": 31884,\n"
                "      \"tag\": \"caskline\",\n"
                "      \"type\": \"socks\",\n"
                "      \"username\": \"local_AAAAAAAAAAAAAAAAAAAAAA\"\n"
                "    },\n"
                "    {\n"
                "      \"tag\": \"direct\",\n"
                "      \"type\": \"direct\"\n"
                "    }\n"
                "  ],\n"
                "  \"route\": {\n"
                "    \"final\": \"caskline\"\n"
                "  }\n"
                "}");
  // The input has ssh before socks; here socks follows schema_version directly, so the helper's
  // keys are sorted as well.
  EXPECT_TRUE(
      prepared->helper_json.view().starts_with("{\n  \"schema_version\": 1,\n  \"socks\": {\n"
                                               "    \"listen_host\": \"127.0.0.1\",\n"))
      << prepared->helper_json.view();
  EXPECT_FALSE(prepared->helper_json.view().ends_with("\n"));
}

TEST(CasklineEnvelopeTest, TheFirstTaggedOutboundIsPrimaryWhateverComesBefore) {
  // Entries that cannot match are skipped, not refused: a string, an object without a tag and one
  // whose tag is a number. The match is therefore at index 3.
  const std::string sing_box =
      R"({"outbounds":["text",{"type":"socks"},{"tag":1},{"tag":"caskline","type":"socks"}]})";
  auto prepared = prepare_caskline_envelope(envelope(kHelper, sing_box), fixed_credentials());
  ASSERT_TRUE(prepared) << prepared.error();
  // Parsing the result again keeps this test independent of the layout checked above.
  auto document = json::parse_json(prepared->sing_box_json.view());
  ASSERT_TRUE(document);
  const auto& outbounds = document->find("outbounds")->as_array();
  // Being of type socks is not enough: without the tag this entry gets no credentials.
  EXPECT_EQ(outbounds[1].find("username"), nullptr);
  EXPECT_EQ(outbounds[3].find("username")->as_string(), "local_AAAAAAAAAAAAAAAAAAAAAA");
}

// Several inputs are wrong in more than one way, so the expected text also shows which check comes
// first. With version 2 and two strings as configs, the version is reported; with version 1 and
// the same strings, sing-box is reported before the helper.
TEST(CasklineEnvelopeTest, RefusalsInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;  // a prefix for reader errors, else the whole text
    bool prefix = false;
  };
  // The brackets balance, so depth is the only thing wrong with this value.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Some neighbouring cases differ on purpose. A null socks counts as missing, and so do outbounds
  // that are not an array, while an empty array lacks only the primary outbound. A single tagged
  // outbound is still called ambiguous when its type is absent or not socks. `[1,{}]` fails
  // because the positional form needs three elements.
  const Case cases[] = {
      {R"({"schema_version":1,"helper":{},"sing_box":{},"extra":1})",
       "invalid Caskline engine envelope: unknown field `extra`", true},
      {R"({"schema_version":1,"helper":{},"helper":{},"sing_box":{}})",
       "invalid Caskline engine envelope: duplicate field `helper`", true},
      {R"({"schema_version":1,"helper":{}})",
       "invalid Caskline engine envelope: missing field `sing_box`", true},
      {envelope() + "x", "invalid Caskline engine envelope: trailing characters", true},
      {R"([1,{}])", "invalid Caskline engine envelope: invalid length 2", true},
      {R"({"schema_version":1,"helper":)" + deep + R"(,"sing_box":{}})",
       "invalid Caskline engine envelope: recursion limit exceeded", true},
      {R"({"schema_version":-1,"helper":{},"sing_box":{}})",
       "invalid Caskline engine envelope: invalid value: integer `-1`, expected u32", true},
      {R"({"schema_version":2,"helper":"a","sing_box":"b"})",
       "unsupported Caskline engine schema version: 2"},
      {R"({"schema_version":1,"helper":"a","sing_box":"b"})",
       "Caskline sing-box config must be a JSON object"},
      {R"({"schema_version":1,"helper":[],"sing_box":{}})",
       "Caskline helper config must be a JSON object"},
      {envelope(R"({"ssh":{}})"), "Caskline helper SOCKS config is missing"},
      {envelope(R"({"socks":null})"), "Caskline helper SOCKS config is missing"},
      {envelope(kHelper, R"({"route":{}})"), "Caskline sing-box outbounds are missing"},
      {envelope(kHelper, R"({"outbounds":{}})"), "Caskline sing-box outbounds are missing"},
      {envelope(kHelper, R"({"outbounds":[]})"), "Caskline sing-box primary outbound is missing"},
      {envelope(kHelper, R"({"outbounds":[{"tag":"caskline","type":"socks"},{"tag":"caskline"}]})"),
       "Caskline sing-box primary outbound is ambiguous"},
      {envelope(kHelper, R"({"outbounds":[{"tag":"caskline","type":"direct"}]})"),
       "Caskline sing-box primary outbound is ambiguous"},
      {envelope(kHelper, R"({"outbounds":[{"tag":"caskline"}]})"),
       "Caskline sing-box primary outbound is ambiguous"},
      {envelope(replace(kHelper, R"("listen_host":"127.0.0.1")", R"("listen_host":"10.0.0.1")")),
       "SOCKS listener must be loopback-only"},
      {envelope(replace(kHelper, R"("port":22,)", "")),
       "invalid Caskline helper config: missing field `port`", true},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_caskline_envelope(c.text, fixed_credentials());
    ASSERT_FALSE(prepared) << c.text;
    // Reader errors may go on after the listed words, so only their start is compared; the other
    // messages must match in full.
    if (c.prefix) {
      EXPECT_TRUE(prepared.error().starts_with(c.error)) << prepared.error();
    } else {
      EXPECT_EQ(prepared.error(), c.error) << c.text;
    }
  }
}

TEST(CasklineEnvelopeTest, ListenerAddressOfEitherFamily) {
  // The IPv6 loopback address has to pass both the envelope step and the separate listener check.
  auto v6 = prepare_caskline_envelope(
      envelope(replace(kHelper, R"("listen_host":"127.0.0.1")", R"("listen_host":"::1")")),
      fixed_credentials());
  ASSERT_TRUE(v6) << v6.error();
  auto endpoint = check_socks_listen_host(v6->helper_config);
  ASSERT_TRUE(endpoint);
  EXPECT_TRUE(endpoint->ipv6);
  EXPECT_EQ(endpoint->port, 31884);
  // An IPv6 address needs brackets in the text form, or its colons would run into the one before
  // the port.
  EXPECT_EQ(platform::endpoint_text(*endpoint), "[::1]:31884");

  // Built directly, without an envelope, to reach the check alone. A host name is refused even
  // though localhost usually means loopback: the field must hold an address literal.
  caskline::CasklineClientConfig named;
  named.socks.listen_host = crypto::SecretString("localhost");
  EXPECT_EQ(check_socks_listen_host(named).error(),
            "SOCKS listen host must be a loopback IP address");
}

}  // namespace
}  // namespace tessaryn::runtime
