/*
 * Tests that helper configuration text becomes a CasklineClientConfig or an exact error message.
 * Reading is tested as two layers: read_caskline_client_config checks only the JSON's shape and
 * types, while parse_caskline_client_config also validates the values and puts a prefix on reading
 * errors. The load tests go through real files and add system errors and a size bound. Most inputs
 * come from config_text, which splices raw JSON fragments into an otherwise valid document, so a
 * case differs from a good file in just the pieces it passes.
 */
#include "caskline/config_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "wipe_observer.h"

namespace tessaryn::caskline {
namespace {

// A valid file; tests replace one marked piece at a time.
std::string config_text(std::string_view ssh_port = "22", std::string_view auth = R"({"mode":"password","password":"pw"})",
                        std::string_view transport = R"({"mode":"direct","direct":{"host":"gw1","port":443,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})",
                        std::string_view socks = R"({"listen_host":"127.0.0.1","listen_port":1080})",
                        std::string_view extra = "") {
  // The arguments are pasted in unescaped, so a caller chooses the JSON type as well as the value:
  // 22 gives a number, "22" with its quotes a string. The extra text lands after the socks value
  // and before the closing brace, so a further top-level field must bring its own leading comma.
  return std::string(R"({"schema_version":1,"ssh":{"host":"gw1","port":)") + std::string(ssh_port) +
         R"(,"username":"u","host_key_policy":"tofu","keep_alive_seconds":15,"auth":)" +
         std::string(auth) + R"(},"transport":)" + std::string(transport) + R"(,"socks":)" +
         std::string(socks) + std::string(extra) + "}";
}

// Folds success into the text "ok", so that accepted and refused inputs can share one table of
// expected strings.
std::string reading_error(const std::string& text) {
  auto read = read_caskline_client_config(text);
  return read ? "ok" : read.error();
}

// Strip the position suffix for table readability; positions are checked apart.
std::string message(const std::string& text) {
  // Searching from the end cuts at the last " at line ", which leaves any earlier occurrence
  // inside the message intact. "ok" has no suffix and passes through unchanged.
  std::string error = reading_error(text);
  if (const auto at = error.rfind(" at line "); at != std::string::npos) error.resize(at);
  return error;
}

TEST(ReadCasklineClientConfig, ValidTextReads) {
  auto read = read_caskline_client_config(config_text());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->ssh.port, 22);
  EXPECT_EQ(read->ssh.auth.mode, SshAuthMode::kPassword);
  EXPECT_EQ(read->ssh.auth.password.view(), "pw");
  EXPECT_EQ(read->transport.mode, TransportMode::kDirect);
  ASSERT_TRUE(read->transport.direct.has_value());
  EXPECT_FALSE(read->transport.websocket.has_value());
  EXPECT_EQ(read->socks.listen_port, 1080);
  EXPECT_TRUE(read->socks.username.empty());
  // The same text must also pass validation, since the other tests start from it and expect
  // failures only from what they change.
  EXPECT_TRUE(parse_caskline_client_config(config_text()).has_value());
}

TEST(ReadCasklineClientConfig, GoldenMessages) {
  // A null message means that some error is required but its wording is left open, as for the text
  // that starts with a byte order mark.
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string ws_section =
      R"({"mode":"websocket","websocket":{"host":"h","port":1,"path":"/","use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})";
  // The "ok" rows accept the shape only: key mode without a private key reads, and so does direct
  // mode without its section. Records may also be arrays, filled by position: socks takes two
  // elements, but one is too short and a fifth counts as trailing characters. A null section reads
  // as absent, whereas a null password is an error. The integer rows sit just outside the range:
  // 65536 is one above the u16 maximum, 4294967296 one above that of u32.
  const Case cases[] = {
      {config_text("22.0"), "invalid type: floating point `22.0`, expected u16"},
      {config_text("65536"), "invalid value: integer `65536`, expected u16"},
      {config_text("-1"), "invalid value: integer `-1`, expected u16"},
      {config_text("\"22\""), "invalid type: string \"22\", expected u16"},
      {config_text("true"), "invalid type: boolean `true`, expected u16"},
      {config_text("null"), "invalid type: unit value, expected u16"},
      {config_text("22", R"({"mode":"Password"})"),
       "unknown variant `Password`, expected `password` or `key`"},
      {config_text("22", R"({"password":"x"})"), "missing field `mode`"},
      {config_text("22", R"({"mode":{"key":null}})"), "ok"},
      {config_text("22", R"({"mode":"key"})"), "ok"},
      {config_text("22", R"(["password"])"), "ok"},
      {config_text("22", R"({"mode":"key","mode":"key"})"), "duplicate field `mode`"},
      {config_text("22", R"({"mode":"key","secret":1})"),
       "unknown field `secret`, expected one of `mode`, `password`, `private_key`, "
       "`private_key_passphrase`"},
      {config_text("22", R"({"mode":"key","password":null})"),
       "invalid type: unit value, expected a string"},
      {config_text("22", R"("password")"), "invalid type: string \"password\", expected struct SshAuthConfig"},
      {config_text("22", "null"), "invalid type: unit value, expected struct SshAuthConfig"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct","direct":null})"), "ok"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct","direct":{}})"),
       "missing field `host`"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"Direct"})"),
       "unknown variant `Direct`, expected one of `direct`, `http_connect`, `websocket`"},
      {config_text("22", R"({"mode":"password"})", ws_section), "ok"},
      {config_text("22", R"({"mode":"password"})",
                   R"(["direct",{"host":"h","port":1,"use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}])"),
       "ok"},
      {config_text("22", R"({"mode":"password"})",
                   R"({"mode":"direct","direct":{"host":"h","port":1,"use_tls":"no","tls_server_name":"","tls_verification":"system_or_tofu"}})"),
       "invalid type: string \"no\", expected a boolean"},
      {config_text("22", R"({"mode":"password"})",
                   R"({"mode":"direct","direct":{"host":"h","port":1,"use_tls":false,"tls_server_name":"","tls_verification":"system"}})"),
       "unknown variant `system`, expected `system_or_tofu`"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct"})", R"(["127.0.0.1",1080])"), "ok"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct"})", R"(["127.0.0.1"])"),
       "invalid length 1, expected struct SocksConfig with 4 elements"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct"})",
                   R"(["127.0.0.1",1,"u","p","x"])"),
       "trailing characters"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct"})",
                   R"({"listen_host":"127.0.0.1","listen_port":1080})", R"(,"ssh":{})"),
       "duplicate field `ssh`"},
      {config_text("22", R"({"mode":"password"})", R"({"mode":"direct"})",
                   R"({"listen_host":"127.0.0.1","listen_port":1080})", R"(,"Ssh":1)"),
       "unknown field `Ssh`, expected one of `schema_version`, `ssh`, `transport`, `socks`"},
      {R"({"schema_version":1,"ssh":{"hostname":"x"}})",
       "unknown field `hostname`, expected one of `host`, `port`, `username`, `host_key_policy`, "
       "`keep_alive_seconds`, `auth`"},
      {R"({"schema_version":2})", "missing field `ssh`"},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {config_text() + " x", "trailing characters"},
      {"\xEF\xBB\xBF" + config_text(), nullptr},
      {config_text() + " \t\r\n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.message == nullptr) {
      EXPECT_NE(message(c.text), "ok");
    } else {
      EXPECT_EQ(message(c.text), c.message);
    }
  }
}

TEST(ReadCasklineClientConfig, ErrorsCarryTheirPosition) {
  // Lines and columns count from 1. On the second line the value follows 14 characters, so column
  // 15 is the first digit of 22.0.
  EXPECT_EQ(reading_error("{\"schema_version\":1,\n\"ssh\":{\"port\":22.0}}"),
            "invalid type: floating point `22.0`, expected u16 at line 2 column 15");
  // The missing field is reported at the closing brace, the 20th character, because only there is
  // it certain that no ssh field follows.
  EXPECT_EQ(reading_error(R"({"schema_version":1})"), "missing field `ssh` at line 1 column 20");
  // Both sections have the wrong type, and the error names ssh, the first in the text.
  const auto parsed = parse_caskline_client_config(R"({"schema_version":1,"ssh":1,"transport":1})");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().starts_with("invalid Caskline helper config: invalid type: integer `1`, "
                                         "expected struct SshConfig at line 1 column "))
      << parsed.error();
}

TEST(ReadCasklineClientConfig, ReadsNulAndRefusesItInValidation) {
  const std::string text = config_text(
      "22", R"({"mode":"password","password":"p"})",
      R"({"mode":"direct","direct":{"host":"h","port":1,"payload":"a\u0000b","use_tls":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})");
  auto read = read_caskline_client_config(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The length is given explicitly because a view built from the bare literal would end at the NUL
  // and compare only "a".
  EXPECT_EQ(read->transport.direct->payload.view(), std::string_view("a\0b", 3));
  EXPECT_EQ(parse_caskline_client_config(text).error(), "direct payload contains NUL");
}

TEST(ReadCasklineClientConfig, ValidationFollowsReading) {
  EXPECT_EQ(parse_caskline_client_config(config_text("22", R"({"mode":"password"})")).error(),
            "SSH password is required");
  // The opening brace, the quoted schema_version, the colon and the 1 make 19 characters. Dropping
  // them leaves text that starts at the comma before ssh, so changing the start of config_text
  // means changing this offset.
  const std::string v2 = R"({"schema_version":2)" + config_text().substr(19);
  EXPECT_EQ(parse_caskline_client_config(v2).error(),
            "unsupported Caskline helper schema version: 2");
}

TEST(ReadCasklineClientConfig, RefusedRecordsLeaveNoText) {
  tessaryn::testing::WipeObserver observer;
  const std::string secret = R"({"mode":"password","password":"hunter2hunter2hunter2hunter2"})";
  // The three calls cover different ends for a password: a record refused over its transport, one
  // refused for text after the complete object, and one accepted.
  EXPECT_FALSE(parse_caskline_client_config(config_text("22", secret, R"({"mode":"websocket"})")).has_value());
  EXPECT_FALSE(parse_caskline_client_config(config_text("22", secret) + "x").has_value());
  EXPECT_TRUE(parse_caskline_client_config(config_text("22", secret)).has_value());
  // Without this check, an observer that saw no frees at all would let the next expectation pass.
  EXPECT_GT(observer.freed_blocks(), 0u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

TEST(LoadCasklineClientConfig, FileErrors) {
  EXPECT_EQ(load_caskline_client_config("/nonexistent/helper.json").error(),
            "failed to read Caskline helper config: No such file or directory (os error 2)");
  // On Linux a directory can be opened for reading and only the read itself fails, with errno 21,
  // so checking the open alone would not catch this.
  EXPECT_EQ(load_caskline_client_config("/").error(),
            "failed to read Caskline helper config: Is a directory (os error 21)");
  const auto path = std::filesystem::temp_directory_path() / "caskline-helper-latin1.json";
  {
    std::ofstream out(path, std::ios::binary);
    // In UTF-8 the byte E9 must be followed by two continuation bytes. Here a quote follows, so
    // the text is not valid UTF-8.
    out << config_text("22", "{\"mode\":\"password\",\"password\":\"p\xE9\"}");
  }
  const auto loaded = load_caskline_client_config(path);
  // Removed before the assertions, as a failing ASSERT returns from the test at once.
  std::filesystem::remove(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().starts_with("invalid Caskline helper config: ")) << loaded.error();
}

TEST(LoadCasklineClientConfig, AFileAboveTheBoundIsNotRead) {
  const auto path = std::filesystem::temp_directory_path() / "caskline-helper-large.json";
  // The bound is inclusive: a file of exactly kMaxConfigFileBytes is still read and then fails as
  // JSON, being nothing but spaces, while one byte more is refused as too large. The message
  // prefix tells the two failures apart.
  for (const std::size_t size : {kMaxConfigFileBytes, kMaxConfigFileBytes + 1}) {
    SCOPED_TRACE(size);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(size, ' ');
    }
    const auto loaded = load_caskline_client_config(path);
    ASSERT_FALSE(loaded.has_value());
    if (size > kMaxConfigFileBytes) {
      EXPECT_EQ(loaded.error(), "failed to read Caskline helper config: File too large (os error 27)");
    } else {
      EXPECT_TRUE(loaded.error().starts_with("invalid Caskline helper config: ")) << loaded.error();
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tessaryn::caskline
