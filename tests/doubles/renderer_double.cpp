// Stands in for the renderer: it is installed where the renderer's Java
// runtime belongs (runtime/renderer/jre/bin/java.exe), so the service starts
// it with the real command line, and it reads the file passed after -jar (the
// place of tessaryn-renderer.jar) as its script: lines `key=value`.
//
//   mode=render        (default) read the framed render request and answer it:
//                      naive and vless become a sing-box configuration built
//                      from the profile, trust_tunnel a TrustTunnel TOML file;
//                      caskline an envelope for one policy family (the
//                      profile's resolver, no split, no LAN bypass), anything
//                      else UNSUPPORTED_TRANSPORT. A profile
//                      member "renderer_double_error" (a renderer error code)
//                      is answered as that failure instead; a profile member
//                      "renderer_double_engine_pid_file" (a path) becomes the
//                      engine double's directive double_self_pid_file, on a
//                      line of its own at the start of a sing-box configuration.
//   mode=echo          answer the request bytes themselves as the payload
//   mode=report        answer what it saw: its arguments, environment, open
//                      descriptors and working folder, one `key=value` a line
//   mode=empty         write nothing, exit 0
//   mode=short_frame   a header of 10 followed by 11 bytes
//   mode=full_frame    one frame of exactly 1 MiB
//   mode=over_frame    one frame of 1 MiB + 1
//   mode=stderr_flood  8193 bytes on standard error, then answer as render
//   mode=exit1         answer as render, then exit 1
//   mode=hang          read the request, then sleep until killed
//   mode=no_read       exit 0 at once without reading anything
//   mode=fork          try to start a process; answer "fork=refused" or "fork=allowed"
//   mode=raise_limit   try to lift its CPU time limit; answer "raise=refused" or
//                      "raise=allowed"
//   mode=hand_out      pass its standard output and error to whoever listens on
//                      the socket named by hand_out=<path>, then read the
//                      request and sleep until killed: the pipes outlive it
//   mode=leave_file    answer as render and leave a file in the working folder
//   pid_file=<path>    (any mode) first write the double's process id there
//
// The arguments must be the renderer's: the five Java options, -jar and the
// jar; anything else ends the double with exit code 64.
//
// Built on nothing but the C++ library: it runs inside the renderer's
// confined job, without the sanitizer runtime.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Checks its command line, loads the script named by the last argument and lets the script's mode
// decide what happens to the one request on standard input. In the rendering modes the request
// text goes through Parser into a tree of Nodes, render_reply picks a configuration builder by
// transport, and the result goes back base64url-encoded inside a JSON reply. Nodes keep the
// original JSON text of their values, so the JSON builders paste profile values in unchanged
// instead of encoding them again. The caskline builders dereference members directly and depend on
// is_known_policy and has_caskline_members having passed first. Frames in both directions are a
// 4-byte little-endian length and then the payload.
extern char** environ;

namespace {

// --- a small JSON reader: enough to take a render request apart ----------

struct Node {
  // Booleans and numbers get no decoded form: callers read them from raw, as is_known_policy does
  // when it compares raw with "false".
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  // Stays empty for every kind but string, so comparing it with a word also turns down a value of
  // another kind.
  std::string text;  // decoded string
  // The exact slice of the input, quotes, escapes and inner blanks included: a port stays 443 and
  // a host stays "a.example" with its quotes, ready to be pasted into other JSON.
  std::string raw;   // the value's own JSON text
  // In input order, with duplicates kept; filled for objects only.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elements;

  // Returns the first match when a name occurs twice, and null when it is absent or this node is
  // not an object. The pointer leads into this node, so the tree must outlive it.
  const Node* find(std::string_view name) const {
    for (const auto& [key, value] : members)
      if (key == name) return &value;
    return nullptr;
  }
};

// Recursive descent over one text, good for one parse() because pos_ only moves forward. Each
// failure is a nullopt handed up to parse(), without position or cause. The parser holds only a
// view, so the text must outlive it; the nodes own copies of what they keep.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The whole text must be one value with nothing but blanks around it: "{} x" parses its object
  // and still fails, because pos_ has not reached the end.
  std::optional<Node> parse() {
    auto node = value();
    skip();
    if (!node || pos_ != text_.size()) return std::nullopt;
    return node;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr) ++pos_;
  }

  // Writes one code point as one to four bytes, six bits in each continuation byte. U+20AC takes
  // the three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::uint32_t> hex4() {
    // Checked once for all four digits, so the loop can index without looking at the end again.
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= std::uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= std::uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= std::uint32_t(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  // Expects pos_ on the opening quote and leaves it just past the closing one, returning the
  // decoded text. Input that ends before the closing quote fails.
  std::optional<std::string> string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        // Bytes are copied one at a time, so UTF-8 sequences in the input pass through untouched.
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, *cp);
          break;
        }
        // JSON knows no other escapes, so an unknown one fails the whole parse.
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Parses one value of any kind, calling itself for members and elements. It skips the blanks
  // before the value and leaves pos_ right behind it; blanks after it are left to the caller.
  std::optional<Node> value() {
    skip();
    // Bounds the recursion, and with it the stack: the 201st nested value fails. The decrement at
    // the end is reached only on success, which is enough because a failure ends the whole parse.
    if (pos_ >= text_.size() || ++depth_ > 200) return std::nullopt;
    // Taken after the blanks are skipped, so raw begins with the value's first character.
    const std::size_t start = pos_;
    Node node;
    char c = text_[pos_];
    if (c == '{') {
      node.kind = Node::Kind::object;
      ++pos_;
      skip();
      // The empty object is handled apart because the loop insists on a member. That also makes
      // {"a":1,} fail: after the comma string() finds a brace instead of a quote.
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
      } else {
        for (;;) {
          skip();
          auto name = string();
          skip();
          // The test itself steps over the colon; the missing name is checked first, and the
          // bounds before the character is read.
          if (!name || pos_ >= text_.size() || text_[pos_++] != ':') return std::nullopt;
          auto member = value();
          if (!member) return std::nullopt;
          node.members.emplace_back(std::move(*name), std::move(*member));
          skip();
          if (pos_ >= text_.size()) return std::nullopt;
          if (text_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (text_[pos_] == '}') {
            ++pos_;
            break;
          }
          return std::nullopt;
        }
      }
    } else if (c == '[') {
      node.kind = Node::Kind::array;
      ++pos_;
      skip();
      // As with objects, the empty case stands alone. In [1,] the call to value() after the comma
      // meets the bracket, finds no number there and fails.
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
      } else {
        for (;;) {
          auto element = value();
          if (!element) return std::nullopt;
          node.elements.push_back(std::move(*element));
          skip();
          if (pos_ >= text_.size()) return std::nullopt;
          if (text_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (text_[pos_] == ']') {
            ++pos_;
            break;
          }
          return std::nullopt;
        }
      }
    } else if (c == '"') {
      node.kind = Node::Kind::string;
      auto text = string();
      if (!text) return std::nullopt;
      node.text = std::move(*text);
    } else if (text_.substr(pos_, 4) == "null") {
      // The kind is left at null, the default of a new Node.
      pos_ += 4;
    } else if (text_.substr(pos_, 4) == "true") {
      node.kind = Node::Kind::boolean;
      pos_ += 4;
    } else if (text_.substr(pos_, 5) == "false") {
      node.kind = Node::Kind::boolean;
      pos_ += 5;
    } else {
      // Whatever matched nothing above is tried as a number: the run of characters a number can
      // contain is consumed and kept as text in raw, so no precision is lost.
      node.kind = Node::Kind::number;
      while (pos_ < text_.size() && std::strchr("+-0123456789.eE", text_[pos_]) != nullptr) ++pos_;
      // Not one such character was found, so there is no value here at all; this is where unknown
      // words end.
      if (pos_ == start) return std::nullopt;
    }
    // Cut only once the value is fully consumed, so for an object or array it spans everything up
    // to the closing bracket.
    node.raw = std::string(text_.substr(start, pos_ - start));
    --depth_;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // How many values are open around pos_; back at 0 after a successful parse.
  int depth_ = 0;
};

// --- output -------------------------------------------------------------

std::string json_string(std::string_view text) {
  // Escapes quotes, backslashes and control characters, and passes other bytes through, UTF-8
  // included. The loop variable is unsigned because a signed char would make bytes from 0x80 up
  // negative, and they would be taken for control characters.
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Encodes with the URL alphabet and without "=" padding, so the length of the output alone tells
// how many bytes the last group held: "a" becomes YQ and "ab" becomes YWI.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read off as four groups of six from the top. The casts to uint8_t
    // keep bytes from 0x80 up from being sign-extended over their neighbours.
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                      std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left over gives two characters, two bytes give three; the missing low bits are zero.
  if (bytes.size() - i == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                      std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A pipe may take fewer bytes than offered, so the loop goes on with the rest, and a write
// interrupted by a signal is tried again. Returns false on any other error, when part of the bytes
// may already be out.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

void write_frame(std::string_view payload) {
  const auto length = std::uint32_t(payload.size());
  // Lowest byte first, whatever the machine's own order: a payload of 1048577 bytes (0x100001)
  // gets the header 01 00 10 00.
  char header[4] = {char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF),
                    char((length >> 24) & 0xFF)};
  write_all(1, std::string_view(header, 4));
  write_all(1, payload);
}

// Reads until end of input, not just as far as the length says, so it returns only after the
// writer has closed its end. Gives the payload without its header, or nullopt on a read error or
// when the input is not exactly one frame.
std::optional<std::string> read_frame() {
  std::string all;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    all.append(buffer, std::size_t(n));
  }
  if (all.size() < 4) return std::nullopt;
  std::uint32_t length =
      std::uint32_t(std::uint8_t(all[0])) | std::uint32_t(std::uint8_t(all[1])) << 8 |
      std::uint32_t(std::uint8_t(all[2])) << 16 | std::uint32_t(std::uint8_t(all[3])) << 24;
  // Both missing bytes and bytes after the frame are refused. An empty payload is a valid frame
  // and gives an empty string.
  if (all.size() != std::size_t(length) + 4) return std::nullopt;
  return all.substr(4);
}

// --- rendering ----------------------------------------------------------

constexpr std::string_view kDiagnosticId = "cor_rendererdoublefailure0";

// Gives a fragment that starts with its own comma, so it must follow another member; an absent
// value gives nothing and the JSON stays valid. With port 443, asking for "port" as "server_port"
// yields ,"server_port":443.
std::string member(const Node& profile, std::string_view profile_name, std::string_view out_name) {
  const Node* value = profile.find(profile_name);
  if (value == nullptr) return "";
  return "," + json_string(out_name) + ":" + value->raw;
}

// Treats any transport but naive as vless; render_reply calls it for these two only.
std::string sing_box_config(std::string_view transport, const Node& profile) {
  // When set, it ends in a newline and then a comma: the newline closes the directive's line and
  // the comma joins it to the "log" member that follows.
  std::string directive;
  if (const Node* pid_file = profile.find("renderer_double_engine_pid_file"))
    directive = "\"double_self_pid_file\":" + json_string(pid_file->text) + "\n,";
  std::string outbound;
  if (transport == "naive") {
    // Type and tag come first so that the comma each member() fragment brings has something before
    // it.
    outbound = R"({"type":"naive","tag":"proxy")" + member(profile, "host", "server") +
               member(profile, "port", "server_port") + member(profile, "username", "username") +
               member(profile, "password", "password") + "}";
  } else {
    std::string server;
    // A non-empty cdn_ip string takes the place of host as the address to connect to; when it is
    // null, missing or "", host is used.
    const Node* cdn = profile.find("cdn_ip");
    if (cdn != nullptr && cdn->kind == Node::Kind::string && !cdn->text.empty())
      server = ",\"server\":" + cdn->raw;
    else
      server = member(profile, "host", "server");
    const Node* path = profile.find("websocket_path");
    outbound = R"({"type":"vless","tag":"proxy")" + server +
               member(profile, "port", "server_port") + member(profile, "uuid", "uuid") +
               R"(,"transport":{"type":"ws")" +
               (path != nullptr ? ",\"path\":" + path->raw : std::string()) + "}}";
  }
  // The tag "proxy", given to either kind of outbound above, is what the DNS detour and the final
  // route refer to; changing one means changing all.
  return "{" + directive + R"("log":{"level":"warn","timestamp":true},)" +
         R"("dns":{"servers":[{"tag":"remote","address":"tls://1.1.1.1","detour":"proxy"}]},)" +
         R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Tessaryn",)" +
         R"("address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"auto_route":true,)" +
         R"("strict_route":true,"stack":"system"}],)" + R"("outbounds":[)" + outbound +
         R"(,{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)" +
         R"("route":{"auto_detect_interface":true,"final":"proxy"}})";
}

// Differs from json_string in also escaping 0x7F, which a TOML basic string may not hold as it is.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Strings are encoded anew from their decoded text and not copied from raw, because JSON allows
// escapes that TOML does not, such as \/. Members that are absent or not strings are left out.
std::string trust_tunnel_config(const Node& profile, const Node& context) {
  std::string out = "[endpoint]\n";
  for (std::string_view name : {"hostname", "username", "password"}) {
    const Node* value = profile.find(name);
    if (value != nullptr && value->kind == Node::Kind::string)
      out += std::string(name) + " = " + toml_string(value->text) + "\n";
  }
  out += "\n[listener.tun]\n";
  // The index arrives as a JSON number and leaves as a quoted string: 12 becomes bound_if = "12".
  const Node* index = context.find("interface_index");
  out += "bound_if = " + toml_string(index != nullptr ? index->raw : "") + "\n";
  out += "change_system_dns = true\n";
  const Node* mtu = profile.find("mtu");
  if (mtu != nullptr && mtu->kind == Node::Kind::number) out += "mtu_size = " + mtu->raw + "\n";
  return out;
}

// Caskline: the envelope of the tunnel client configuration and sing-box,
// written out independently of the service's own derivation, for the one
// policy family the double knows (the profile's resolver through the tunnel,
// no split, no LAN bypass). Without LAN bypass the link's own prefixes are
// captured too, and the gateway is kept outside the tunnel.

std::string text_of(const Node* node) { return node != nullptr ? node->text : std::string(); }

bool is_plain_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  // The end position is let in on purpose: for "1.2.3." the last round starts there, finds no
  // digit and returns false.
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // The order matters: stoi is reached only with one to three digits, so it can neither throw
    // nor overflow.
    if (j == i || j - i > 3 || (j - i > 1 && text[i] == '0') ||
        std::stoi(std::string(text.substr(i, j - i))) > 255)
      return false;
    ++parts;
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// The context's on-link prefixes worth a route, sorted and unique: host
// prefixes, "this network", loopback and multicast are left out.
std::vector<std::string> on_link_routes(const Node& context) {
  std::vector<std::string> routes;
  const Node* prefixes = context.find("on_link_prefixes");
  // A context without the member counts as one without prefixes.
  if (prefixes == nullptr) return routes;
  for (const Node& entry : prefixes->elements) {
    const std::string& text = entry.text;
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) continue;
    const std::string address = text.substr(0, slash);
    const int length = std::atoi(text.c_str() + slash + 1);
    // The two families are told apart by a colon in the address, and each has its own rules for
    // what is left out.
    bool skipped;
    if (address.find(':') == std::string::npos) {
      const int first = std::atoi(address.c_str());
      skipped = length == 32 || first == 0 || first == 127 || first >= 224;
    } else {
      // IPv6 loopback, ::1/128, goes by its length of 128. Link-local prefixes such as fe80::/64
      // are kept.
      skipped = length == 128 || address == "::" || address.rfind("ff", 0) == 0;
    }
    if (!skipped) routes.push_back(text);
  }
  // unique drops only equal neighbours, so the sort has to come first; it also makes the result
  // independent of the order in the context.
  std::sort(routes.begin(), routes.end());
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
  return routes;
}

// The host route of the default gateway, which must stay outside the tunnel
// once the link's prefixes are captured; empty when there is none.
std::string gateway_route(const Node& context) {
  const std::string gateway = text_of(context.find("default_gateway"));
  // An absent or null gateway reads as empty text and ends here together with the unspecified
  // addresses of both families.
  if (gateway.empty() || gateway == "0.0.0.0" || gateway == "::") return "";
  return gateway + (gateway.find(':') == std::string::npos ? "/32" : "/128");
}

// Each member looked at must be present and hold the one supported value. The last condition
// protects caskline_sing_box, which adds gateway_route() to its exclusions unchecked whenever
// there are on-link routes: prefixes without a gateway are therefore not a known policy.
bool is_known_policy(const Node& policy, const Node& context) {
  const Node* dns = policy.find("dns");
  const Node* split = policy.find("split");
  const Node* lan = policy.find("lan_bypass");
  return dns != nullptr && text_of(dns->find("source")) == "profile" &&
         text_of(dns->find("route")) == "vpn" && split != nullptr &&
         split->find("enabled") != nullptr && split->find("enabled")->raw == "false" &&
         lan != nullptr && lan->raw == "false" &&
         (on_link_routes(context).empty() || !gateway_route(context).empty());
}

// Takes null for a profile without socks_auth. Each part starts with a comma, so the result must
// follow another member; missing, empty and non-string values are left out one by one. The
// helper's listener and the sing-box outbound both use it, so the two sides agree on the
// credentials.
std::string optional_credentials(const Node* socks_auth) {
  std::string out;
  for (std::string_view name : {"username", "password"}) {
    const Node* value = socks_auth != nullptr ? socks_auth->find(name) : nullptr;
    if (value != nullptr && value->kind == Node::Kind::string && !value->text.empty())
      out += "," + json_string(name) + ":" + value->raw;
  }
  return out;
}

// The profile members the envelope is made of, each of its JSON kind.
bool has_caskline_members(const Node& profile) {
  // False for null, so an absent member and one of the wrong kind fail alike.
  auto is = [](const Node* node, Node::Kind kind) { return node != nullptr && node->kind == kind; };
  using K = Node::Kind;
  const Node* auth = profile.find("auth");
  const Node* transport = profile.find("tunnel_transport");
  if (!is(profile.find("host"), K::string) || !is(profile.find("port"), K::number) ||
      !is(profile.find("username"), K::string) || !is(auth, K::object) ||
      !is(transport, K::object))
    return false;
  // Exactly two modes are accepted, each with its own secret as a string; the passphrase of a key
  // is optional and checked where it is written.
  const std::string auth_mode = text_of(auth->find("mode"));
  if (auth_mode == "password") {
    if (!is(auth->find("password"), K::string)) return false;
  } else if (auth_mode != "key" || !is(auth->find("private_key"), K::string)) {
    return false;
  }
  const std::string mode = text_of(transport->find("mode"));
  // Stays empty for an unknown or missing mode, which is then refused. The listed names must match
  // those that caskline_helper copies for the same mode, since it dereferences them unchecked.
  // Only presence is required, so a null is passed on as null.
  std::vector<std::string_view> members;
  if (mode == "direct") members = {"payload", "use_tls", "tls_server_name"};
  if (mode == "http_connect")
    members = {"proxy_host", "proxy_port", "host_header", "tls_after_connect", "tls_server_name"};
  if (mode == "websocket") members = {"path", "use_tls", "tls_server_name", "host_header"};
  if (members.empty()) return false;
  for (std::string_view name : members)
    if (transport->find(name) == nullptr) return false;
  return true;
}

// Builds the tunnel client's half of the envelope by pasting raw values between fixed pieces. Call
// it only after has_caskline_members has accepted the profile.
std::string caskline_helper(const Node& profile, const Node& context) {
  const Node* auth = profile.find("auth");
  const Node* transport = profile.find("tunnel_transport");
  // Still carries its JSON quotes, so it goes into the text without json_string; it is used both
  // for the SSH server and inside the transport.
  const std::string host = profile.find("host")->raw;
  const std::string port = profile.find("port")->raw;
  std::string out = R"({"schema_version":1,"ssh":{"host":)" + host + R"(,"port":)" + port +
                    R"(,"username":)" + profile.find("username")->raw +
                    R"(,"host_key_policy":"tofu","keep_alive_seconds":15,"auth":)";
  if (text_of(auth->find("mode")) == "password") {
    out += R"({"mode":"password","password":)" + auth->find("password")->raw + "}";
  } else {
    out += R"({"mode":"key","private_key":)" + auth->find("private_key")->raw;
    // An encrypted key brings a passphrase; an absent, null or empty one is left out altogether.
    const Node* passphrase = auth->find("passphrase");
    if (passphrase != nullptr && !passphrase->text.empty())
      out += R"(,"private_key_passphrase":)" + passphrase->raw;
    out += "}";
  }
  const std::string mode = text_of(transport->find("mode"));
  // Copies one transport member under its own name, with a comma in front.
  auto copy = [&](std::string_view name) {
    return "," + json_string(name) + ":" + transport->find(name)->raw;
  };
  // The mode is written twice, as the value of "mode" and as the name of the object holding its
  // settings: "mode":"direct","direct":{ and so on.
  out += R"(},"transport":{"mode":)" + json_string(mode) + "," + json_string(mode) + ":{";
  if (mode == "direct") {
    out += R"("host":)" + host + R"(,"port":)" + port + copy("payload") + copy("use_tls") +
           copy("tls_server_name");
  } else if (mode == "http_connect") {
    // Here the connection goes to the proxy, and the profile's host and port become the target the
    // proxy is asked for.
    out += R"("proxy_host":)" + transport->find("proxy_host")->raw + copy("proxy_port") +
           R"(,"target_host":)" + host + R"(,"target_port":)" + port + copy("host_header") +
           copy("tls_after_connect") + copy("tls_server_name");
  } else {
    out += R"("host":)" + host + R"(,"port":)" + port + copy("path") + copy("use_tls") +
           copy("tls_server_name") + copy("host_header");
  }
  // The first two braces close the mode's object and the transport, so "socks" sits beside them.
  // Its port is the one caskline_sing_box sends its traffic to.
  out += R"(,"tls_verification":"system_or_tofu"}},"socks":{"listen_host":"127.0.0.1","listen_port":)" +
         context.find("local_proxy_port")->raw + optional_credentials(profile.find("socks_auth")) +
         "}}";
  return out;
}

std::string caskline_sing_box(const Node& profile, const Node& context) {
  const Node* transport = profile.find("tunnel_transport");
  // The machine the tunnel client really connects to: the proxy with http_connect, the profile's
  // host otherwise. Its route is excluded below, or the tunnel's own connection would be sent into
  // the tunnel.
  const std::string underlay = text_of(transport->find("mode")) == "http_connect"
                                   ? text_of(transport->find("proxy_host"))
                                   : text_of(profile.find("host"));
  std::vector<std::string> excluded;
  // A host name adds no exclusion, as nothing is resolved here.
  if (is_plain_ipv4(underlay)) excluded.push_back(underlay + "/32");
  // The two default routes capture both address families; on-link prefixes are appended to them
  // below.
  std::string route_address = R"("0.0.0.0/0","::/0")";
  const std::vector<std::string> on_link = on_link_routes(context);
  if (!on_link.empty()) {
    const std::string gateway = gateway_route(context);
    if (excluded.empty() || excluded[0] != gateway) excluded.push_back(gateway);
    for (const std::string& prefix : on_link) route_address += "," + json_string(prefix);
  }
  // Grows into ,"route_exclude_address":["a","b"]: the first route opens the member, later ones
  // add a comma. With no routes it stays empty and the member is left out.
  std::string exclude;
  for (const std::string& route : excluded)
    exclude += (exclude.empty() ? R"(,"route_exclude_address":[)" : ",") + json_string(route);
  if (!exclude.empty()) exclude += "]";
  // The order of the route rules matters: UDP to port 443 is rejected first, then traffic is
  // sniffed so that DNS can be recognised and hijacked, and only then is the remaining UDP
  // rejected. With the last rule earlier, DNS over UDP would be rejected too. The tag "caskline"
  // ties the DNS detour and the final route to the socks outbound.
  return std::string(R"({"log":{"level":"warn","timestamp":true},)") +
         R"("dns":{"servers":[{"type":"tcp","tag":"policy-dns-0","server":"1.1.1.1",)" +
         R"("server_port":53,"detour":"caskline"},{"tag":"local","type":"local"}],)" +
         R"("final":"policy-dns-0","strategy":"prefer_ipv4"},)" +
         R"("inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Tessaryn",)" +
         R"("address":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"route_address":[)" + route_address +
         R"(],"auto_route":true,"strict_route":true,"stack":"mixed")" + exclude + "}]," +
         R"("outbounds":[{"type":"socks","tag":"caskline","server":"127.0.0.1","server_port":)" +
         context.find("local_proxy_port")->raw + R"(,"version":"5")" +
         optional_credentials(profile.find("socks_auth")) +
         R"(},{"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],)" +
         R"("route":{"rules":[)" +
         R"({"type":"logical","mode":"and","rules":[{"network":"udp","port":443},)" +
         R"({"type":"logical","mode":"or","rules":[{"network":"udp"}]}],)" +
         R"("action":"reject","method":"default","no_drop":true},)" +
         R"({"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},)" +
         R"({"network":"udp","action":"reject","method":"default","no_drop":true}],)" +
         R"("final":"caskline","auto_detect_interface":true,)" +
         R"("default_domain_resolver":{"server":"local"}}})";
}

// Both halves go in as JSON objects, not as encoded strings; render_reply encodes the envelope as
// a whole.
std::string caskline_envelope(const Node& profile, const Node& context) {
  return R"({"schema_version":1,"helper":)" + caskline_helper(profile, context) +
         R"(,"sing_box":)" + caskline_sing_box(profile, context) + "}";
}

std::string failure_reply(std::string_view correlation_id, std::string_view code) {
  return R"({"schema_version":1,"message_type":"render_response","correlation_id":)" +
         json_string(correlation_id) + R"(,"ok":false,"error_code":)" + json_string(code) +
         R"(,"diagnostic_id":)" + json_string(kDiagnosticId) + "}";
}

// Turns a request into a reply and reports problems in that reply, not through the exit code. The
// pointers below lead into request, which therefore lives until the end of the function.
std::string render_reply(std::string_view request_text) {
  auto request = Parser(request_text).parse();
  const Node* correlation = request ? request->find("correlation_id") : nullptr;
  // Text that is not JSON, or has no id, is still answered, with an empty correlation id.
  const std::string correlation_id = correlation != nullptr ? correlation->text : "";
  const Node* secret = request ? request->find("secret_payload") : nullptr;
  const Node* transport = secret != nullptr ? secret->find("transport") : nullptr;
  const Node* profile = secret != nullptr ? secret->find("profile") : nullptr;
  const Node* context = request ? request->find("network_context") : nullptr;
  const Node* policy = request ? request->find("local_policy") : nullptr;
  // A missing local_policy is no error here, because only caskline looks at it.
  if (transport == nullptr || profile == nullptr || profile->kind != Node::Kind::object ||
      context == nullptr)
    return failure_reply(correlation_id, "INVALID_REQUEST");
  // Tested before the transport, so a profile can ask for a failure whatever transport it names,
  // even an unknown one.
  if (const Node* error = profile->find("renderer_double_error"))
    return failure_reply(correlation_id, error->text);

  std::string engine;
  std::string config;
  if (transport->text == "naive" || transport->text == "vless") {
    engine = "sing_box";
    config = sing_box_config(transport->text, *profile);
  } else if (transport->text == "trust_tunnel") {
    engine = "trust_tunnel";
    config = trust_tunnel_config(*profile, *context);
  } else if (transport->text == "caskline" && policy != nullptr &&
             is_known_policy(*policy, *context) && has_caskline_members(*profile)) {
    engine = "caskline";
    config = caskline_envelope(*profile, *context);
  } else {
    // Also the answer for a caskline request whose policy or profile members did not pass the two
    // checks.
    return failure_reply(correlation_id, "UNSUPPORTED_TRANSPORT");
  }
  // The configuration may be JSON or TOML with line breaks; base64url lets it travel as one plain
  // string.
  return R"({"schema_version":1,"message_type":"render_response","correlation_id":)" +
         json_string(correlation_id) + R"(,"ok":true,"engine":)" + json_string(engine) +
         R"(,"config":)" + json_string(base64url(config)) + "}";
}

// --- observation ----------------------------------------------------------

std::string report(int argc, char** argv) {
  std::string out = "args=";
  // Starts at 1, leaving out the program's own name; arguments and environment entries are joined
  // with "|" so that each list stays on one line.
  for (int i = 1; i < argc; ++i) out += std::string(i > 1 ? "|" : "") + argv[i];
  out += "\nenv=";
  for (char** entry = environ; *entry != nullptr; ++entry)
    out += std::string(entry == environ ? "" : "|") + *entry;
  out += "\nfds=";
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    std::string listed;
    while (dirent* entry = ::readdir(folder)) {
      // Leaves out "." and ".." and the descriptor opened for this very listing. The status file
      // is opened only after the list is made, so it does not show up either.
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder)) continue;
      listed += std::string(listed.empty() ? "" : " ") + entry->d_name;
    }
    ::closedir(folder);
    out += listed;
  }
  char cwd[4096];
  out += "\ncwd=" + std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") + "\n";
  // The capability sets, in the order /proc names them.
  std::ifstream status("/proc/self/status");
  std::string caps;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Cap")) continue;
    // Splits a line such as "CapEff:", a tab and "00ff" into name and value, giving CapEff=00ff.
    const auto tab = line.find_first_of(" \t", line.find(':'));
    caps += std::string(caps.empty() ? "" : " ") + line.substr(0, line.find(':')) + "=" +
            line.substr(line.find_first_not_of(" \t", tab));
  }
  out += "caps=" + caps + "\n";
  return out;
}

// Splits at the first "=", so a value may contain more of them. Lines without one are ignored, and
// a name given twice keeps its last value. A file that cannot be opened gives an empty map, which
// main treats as mode render.
std::map<std::string, std::string> script(const char* jar) {
  std::map<std::string, std::string> found;
  std::ifstream file(jar);
  std::string line;
  while (std::getline(file, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) found[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return found;
}

bool renderer_arguments(int argc, char** argv) {
  static constexpr const char* kExpected[] = {"-Xms16m",
                                              "-Xmx128m",
                                              "-XX:-UsePerfData",
                                              "-Djava.awt.headless=true",
                                              "-Dfile.encoding=UTF-8",
                                              "-jar"};
  // The program name, the six fixed arguments and the jar, whose path may be anything.
  if (argc != 8) return false;
  for (int i = 0; i < 6; ++i)
    if (std::strcmp(argv[i + 1], kExpected[i]) != 0) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Must stay first: the next line reads argv[7], which this check proves to exist.
  if (!renderer_arguments(argc, argv)) return 64;
  auto settings = script(argv[7]);
  const std::string mode = settings.count("mode") != 0 ? settings["mode"] : "render";

  // The temporary stream is closed at the end of the statement, so the id is in the file before
  // any mode acts, even one that exits at once or never returns.
  if (settings.count("pid_file") != 0) std::ofstream(settings["pid_file"]) << ::getpid() << "\n";
  if (mode == "no_read") return 0;
  if (mode == "hand_out") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short of its end, so the path is
    // terminated.
    settings["hand_out"].copy(address.sun_path, sizeof address.sun_path - 1);
    // Its own exit codes tell the cause: 66 when the listener could not be reached, 67 when the
    // descriptors could not be sent.
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return 66;
    // Sent as SCM_RIGHTS, the descriptors are duplicated into the receiving process, which is why
    // the pipes stay open after this one is killed.
    int handed[2] = {1, 2};
    // CMSG_SPACE counts the padding the buffer needs, while CMSG_LEN below is the length without
    // the trailing padding. The alignment is needed because the buffer's start is used as a
    // cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof handed)] = {};
    // A stream socket needs at least one byte of ordinary data to carry descriptors along.
    char byte = 'x';
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof handed);
    std::memcpy(CMSG_DATA(rights), handed, sizeof handed);
    // sendmsg counts ordinary bytes only, so success is 1 however many descriptors went with it.
    if (::sendmsg(peer, &message, 0) != 1) return 67;
    (void)read_frame();
    for (;;) ::pause();
  }
  // Every mode below has read its input to the end. A broken frame is not refused yet, since most
  // of these modes do not need the request.
  auto request = read_frame();
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "empty") return 0;
  if (mode == "short_frame") {
    // The length is given because the header contains zero bytes; a view made from the bare
    // literal would end after the first byte.
    write_all(1, std::string_view("\x0a\x00\x00\x00", 4));
    write_all(1, "0123456789a");
    return 0;
  }
  if (mode == "full_frame" || mode == "over_frame") {
    // The size is that of the payload; the 4 bytes of the header come on top.
    write_frame(std::string(1048576 + (mode == "over_frame" ? 1 : 0), 'x'));
    return 0;
  }
  if (mode == "echo") {
    // A request that was not one whole frame is echoed as an empty payload.
    write_frame(request.value_or(""));
    return 0;
  }
  if (mode == "report") {
    write_frame(report(argc, argv));
    return 0;
  }
  if (mode == "fork") {
    pid_t child = ::fork();
    // The child leaves through _exit, so it runs none of the parent's exit handlers and flushes
    // none of its buffers; the parent then reaps it.
    if (child == 0) ::_exit(0);
    if (child > 0) ::waitpid(child, nullptr, 0);
    write_frame(child < 0 ? "fork=refused" : "fork=allowed");
    return 0;
  }
  if (mode == "raise_limit") {
    // Asks for both the soft and the hard limit. Lifting a hard limit takes privilege, but the
    // call also succeeds when no limit was set, so "allowed" can mean either.
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    write_frame(::setrlimit(RLIMIT_CPU, &unlimited) == 0 ? "raise=allowed" : "raise=refused");
    return 0;
  }
  // One byte more than 8 KiB, written in full before the reply.
  if (mode == "stderr_flood") write_all(2, std::string(8193, 'e'));
  // From here on a request is required; 65 stands for input that was not exactly one frame.
  if (!request) return 65;
  write_frame(render_reply(*request));
  // A relative name, so the file lands in whatever working folder the double was started in.
  if (mode == "leave_file") std::ofstream("left-behind") << "renderer output\n";
  // With exit1 the reply has already been written when the failing exit code follows.
  return mode == "exit1" ? 1 : 0;
}
