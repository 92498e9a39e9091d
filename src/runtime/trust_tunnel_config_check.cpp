#include "runtime/trust_tunnel_config_check.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <toml++/toml.h>

#include "json/toml_wipe.h"

namespace tessaryn::runtime {

namespace {

using json::JsonValue;

// The deepest a document may nest: every key part, and every array, takes
// one level. The TOML reader, the tree it builds and the wipe of that tree
// all recurse once per level, and a dotted key or a header costs two bytes a
// level: a key of a few ten thousand parts, far inside the size limit, would
// overflow the thread's stack. JSON documents are held to the same depth.
// A header is counted by its own parts (and the element of [[...]]); one whose
// path runs through earlier arrays of tables nests one level more for each,
// at most twice as deep, which stays far from any stack's end.
constexpr std::size_t kMaxKeyDepth = 128;

// Reads the document's layout ahead of the TOML reader, only as far as
// depths go: the key paths of headers ([a.b], [[a.b]]), of key/value pairs
// (also inside inline tables) and the arrays values sit in. Strings and
// comments are stepped over, and other values are not looked at. Answers
// whether nothing nests deeper than the limit; text it cannot follow is
// refused too, which the TOML reader would do as well.
class TomlDepthScan {
 public:
  explicit TomlDepthScan(std::string_view text) : text_(text) {}

  bool within_limit() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    std::size_t table_depth = 0;
    for (;;) {
      skip_blank_lines();
      if (at_ == text_.size()) return true;
      if (peek() == '[') {
        const bool array = peek(1) == '[';
        at_ += array ? 2 : 1;
        // An array of tables adds its element's level.
        auto parts = key_parts(array ? 1 : 0);
        if (!parts || !take(']') || (array && !take(']'))) return false;
        table_depth = *parts;
      } else if (!key_value(table_depth)) {
        return false;
      }
      skip_spaces();
      skip_comment();
      if (at_ < text_.size() && !take_line_end()) return false;
    }
  }

 private:
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  bool take(char c) {
    skip_spaces();
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  bool take_closing(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_spaces() {
    while (peek() == ' ' || peek() == '\t') ++at_;
  }
  void skip_comment() {
    if (peek() != '#') return;
    while (at_ < text_.size() && peek() != '\n') ++at_;
  }
  bool take_line_end() {
    if (peek() == '\r' && peek(1) == '\n') ++at_;
    if (peek() != '\n') return false;
    ++at_;
    return true;
  }
  // Spaces, comments and line ends, as between statements and array values.
  void skip_blank_lines() {
    for (;;) {
      skip_spaces();
      skip_comment();
      if (at_ == text_.size() || !take_line_end()) return;
    }
  }
  static bool bare_key_char(char c) {
    // Bytes beyond ASCII as well: a reader that takes Unicode keys counts
    // their parts the same way.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
  }

  // One string of either kind, at its opening quote; multi-line ones only
  // where a value may stand.
  bool string(bool multi_line_allowed) {
    const char quote = peek();
    if (multi_line_allowed && peek(1) == quote && peek(2) == quote) {
      at_ += 3;
      for (;;) {
        if (at_ >= text_.size()) return false;
        if (quote == '"' && peek() == '\\') {
          at_ += 2;
        } else if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          at_ += 3;
          // Up to two more quotes close it: they belong to the text.
          for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++at_;
          return true;
        } else {
          ++at_;
        }
      }
    }
    ++at_;
    for (;;) {
      if (at_ >= text_.size() || peek() == '\n') return false;
      if (quote == '"' && peek() == '\\') {
        at_ += 2;
      } else if (peek() == quote) {
        ++at_;
        return true;
      } else {
        ++at_;
      }
    }
  }

  // A dotted key: the depth its last part reaches below `base`, or none
  // when it is no key or reaches too deep.
  std::optional<std::size_t> key_parts(std::size_t base) {
    std::size_t depth = base;
    for (;;) {
      skip_spaces();
      if (peek() == '"' || peek() == '\'') {
        if (!string(false)) return std::nullopt;
      } else {
        const std::size_t start = at_;
        while (bare_key_char(peek())) ++at_;
        if (at_ == start) return std::nullopt;
      }
      if (++depth > kMaxKeyDepth) return std::nullopt;
      skip_spaces();
      if (peek() != '.') return depth;
      ++at_;
    }
  }

  bool key_value(std::size_t base) {
    auto depth = key_parts(base);
    return depth && take('=') && value(*depth);
  }

  // A value whose node sits at `depth`.
  bool value(std::size_t depth) {
    skip_spaces();
    switch (peek()) {
      case '"':
      case '\'':
        return string(true);
      case '{':
        // Inline tables are one line in TOML 1.0; a reader that allows more
        // nests them the same way.
        ++at_;
        skip_blank_lines();
        if (take_closing('}')) return true;
        for (;;) {
          if (!key_value(depth)) return false;
          skip_blank_lines();
          if (take_closing('}')) return true;
          if (!take(',')) return false;
          skip_blank_lines();
          if (take_closing('}')) return true;
        }
      case '[':
        ++at_;
        if (depth + 1 > kMaxKeyDepth) return false;
        for (;;) {
          skip_blank_lines();
          if (take_closing(']')) return true;
          if (!value(depth + 1)) return false;
          skip_blank_lines();
          if (take_closing(']')) return true;
          if (!take(',')) return false;
        }
      default: {
        // Numbers, booleans and date-times: none holds a separator, a
        // bracket or a comment; a date may hold a space.
        const std::size_t start = at_;
        while (at_ < text_.size() && std::string_view(",]}#\r\n").find(peek()) ==
                                          std::string_view::npos)
          ++at_;
        return at_ != start;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<toml::table> read_toml(std::string_view config) {
  if (!TomlDepthScan(config).within_limit()) return std::nullopt;
  try {
    return toml::parse(config);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

const toml::table* table_member(const toml::table& table, std::string_view name) {
  const toml::node* node = table.get(name);
  return node ? node->as_table() : nullptr;
}

const std::string* text_member(const toml::table& table, std::string_view name) {
  const toml::node* node = table.get(name);
  const toml::value<std::string>* text = node ? node->as_string() : nullptr;
  return text ? &text->get() : nullptr;
}

bool check_endpoint(const toml::table& endpoint, const JsonValue& profile) {
  for (std::string_view name : {"hostname", "username", "password"}) {
    const std::string* configured = text_member(endpoint, name);
    const JsonValue* given = profile.find(name);
    if (given != nullptr && !given->is_string()) given = nullptr;
    if (configured == nullptr || given == nullptr) {
      if (configured != nullptr || given != nullptr) return false;
    } else if (*configured != given->as_string()) {
      return false;
    }
  }
  return true;
}

// The profile's `mtu` when it is a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> profile_mtu(const JsonValue& profile) {
  const JsonValue* value = profile.find("mtu");
  const json::JsonNumber* number = value ? value->if_number() : nullptr;
  if (number == nullptr) return std::nullopt;
  if (number->is_negative()) return number->as_i64();
  if (number->is_unsigned() &&
      number->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(number->as_u64());
  return std::nullopt;
}

bool check_document(const toml::table& document, const JsonValue& profile,
                    const JsonValue& network_context) {
  const toml::table* endpoint = table_member(document, "endpoint");
  if (endpoint == nullptr || !check_endpoint(*endpoint, profile)) return false;

  const toml::table* listener = table_member(document, "listener");
  const toml::table* tun = listener ? table_member(*listener, "tun") : nullptr;
  if (tun == nullptr) return false;

  const JsonValue* index = network_context.find("interface_index");
  if (index == nullptr || !index->is_number() || !index->as_number().is_unsigned()) return false;
  const std::string* bound_if = text_member(*tun, "bound_if");
  if (bound_if == nullptr || *bound_if != std::to_string(index->as_number().as_u64())) return false;

  const toml::node* mtu_node = tun->get("mtu_size");
  const toml::value<std::int64_t>* mtu_size = mtu_node ? mtu_node->as_integer() : nullptr;
  const std::optional<std::int64_t> mtu = profile_mtu(profile);
  if ((mtu_size != nullptr) != mtu.has_value()) return false;
  if (mtu_size != nullptr && mtu_size->get() != *mtu) return false;

  const toml::node* change_dns = tun->get("change_system_dns");
  const toml::value<bool>* flag = change_dns ? change_dns->as_boolean() : nullptr;
  return flag != nullptr && flag->get();
}

}  // namespace

bool check_trust_tunnel_engine_config(std::string_view config, const json::JsonValue& profile,
                                      const json::JsonValue& network_context) {
  std::optional<toml::table> document = read_toml(config);
  if (!document) return false;
  const bool accepted = check_document(*document, profile, network_context);
  json::drop_zeroized_toml_value(std::move(*document));
  return accepted;
}

}  // namespace tessaryn::runtime
