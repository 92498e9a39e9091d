#include "runtime/dns_upstreams.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "runtime/ip_address.h"
#include "base/text.h"

namespace tessaryn::runtime {

namespace {

struct SchemeType {
  std::string_view scheme;
  std::string_view type;
  std::uint16_t default_port;
};

// Several schemes share a type, as "dot" and "tls" do. Schemes are stored in lower case because
// the lookup compares lowered input.
constexpr std::array<SchemeType, 10> kSchemes{{
    {"udp", "udp", 53},
    {"tcp", "tcp", 53},
    {"tls", "tls", 853},
    {"dot", "tls", 853},
    {"quic", "quic", 853},
    {"doq", "quic", 853},
    {"https", "https", 443},
    {"doh", "https", 443},
    {"h3", "h3", 443},
    {"doh3", "h3", 443},
}};

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The lambda picks the char overload; the bare name would be ambiguous here.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
  return out;
}

bool is_label_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Expects lowered text, as upper-case letters are not label bytes.
bool is_valid_label(std::string_view label) noexcept {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), is_label_byte);
}

// An optional "+" and decimal digits, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 before the test and cannot overflow.
    // Leading zeros are accepted: "0053" gives 53.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool has_line_break_or_nul(std::string_view text) noexcept {
  // The length is given because the literal starts with a NUL and would otherwise be read as
  // empty.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

bool takes_path(std::string_view type) noexcept { return type == "https" || type == "h3"; }

}  // namespace

Built<std::string> normalize_dns_hostname(std::string_view text) {
  const std::string name = ascii_lower(text::trim_white_space(text));
  if (name.empty() || name.size() > 253) return rejected();
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = std::string_view(name).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // Empty labels fail here, which rejects "a..b" as well as a leading or trailing dot.
    if (!is_valid_label(label)) return rejected();
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return name;
}

Built<DnsUpstream> parse_dns_upstream(std::string_view raw) {
  const std::string_view text = text::trim_white_space(raw);
  if (text.empty() || has_line_break_or_nul(text)) return rejected();

  // A text without a scheme means TCP on port 53.
  std::string_view type = "tcp";
  std::uint16_t port = 53;
  std::string_view address = text;
  if (const std::size_t mark = text.find("://"); mark != std::string_view::npos) {
    const std::string scheme = ascii_lower(text.substr(0, mark));
    const auto known = std::find_if(kSchemes.begin(), kSchemes.end(),
                                    [&](const SchemeType& s) { return s.scheme == scheme; });
    if (scheme.empty() || known == kSchemes.end()) return rejected();
    type = known->type;
    port = known->default_port;
    address = text.substr(mark + 3);
  }
  if (address.find('#') != std::string_view::npos) return rejected();

  std::string_view authority = address;
  std::optional<std::string_view> explicit_path;
  if (const std::size_t slash = address.find('/'); slash != std::string_view::npos) {
    authority = address.substr(0, slash);
    explicit_path = address.substr(slash);
  }
  if (authority.empty()) return rejected();
  if (explicit_path && !takes_path(type)) return rejected();

  std::optional<std::string_view> name_part;
  std::string_view host_part = authority;
  if (authority.front() == '@') return rejected();
  // The last "@" separates the name from the host. An earlier one stays in the name and fails the
  // host name check.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    name_part = authority.substr(0, at);
    host_part = authority.substr(at + 1);
  }
  if (host_part.empty()) return rejected();

  std::string_view host = host_part;
  if (host_part.front() == '[') {
    // The search starts at index 2, so "[]" finds no closing bracket and is rejected. For
    // "[::1]:853" the bracket is at 4, the host is "::1" and the rest is ":853".
    const std::size_t close = host_part.find(']', 2);
    if (close == std::string_view::npos) return rejected();
    host = host_part.substr(1, close - 1);
    const std::string_view rest = host_part.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return rejected();
      const auto given = parse_port(rest.substr(1));
      if (!given) return rejected();
      port = *given;
    }
  } else if (std::count(host_part.begin(), host_part.end(), ':') == 1) {
    // Exactly one colon separates host and port. With more colons and no brackets, the whole part
    // is taken as an IPv6 address and the default port stays.
    const std::size_t colon = host_part.find(':');
    host = host_part.substr(0, colon);
    const auto given = parse_port(host_part.substr(colon + 1));
    if (!given) return rejected();
    port = *given;
  }

  DnsUpstream upstream;
  upstream.type = std::string(type);
  upstream.port = port;
  if (const auto ip = parse_ip_address(host)) {
    // Written back from the parsed address, not copied from the input.
    upstream.server = ip_address_text(*ip);
  } else {
    upstream.server = TRY(normalize_dns_hostname(host));
  }
  upstream.server_name = name_part ? TRY(normalize_dns_hostname(*name_part)) : upstream.server;
  if (takes_path(type)) {
    upstream.path = explicit_path ? std::string(*explicit_path) : std::string("/dns-query");
    if (text::contains_white_space(upstream.path)) return rejected();
  }
  return upstream;
}

Built<std::vector<DnsUpstream>> parse_dns_upstreams(std::span<const std::string> texts) {
  std::vector<DnsUpstream> upstreams;
  for (const std::string& text : texts) {
    DnsUpstream upstream = TRY(parse_dns_upstream(text));
    if (std::find(upstreams.begin(), upstreams.end(), upstream) == upstreams.end())
      upstreams.push_back(std::move(upstream));
  }
  return upstreams;
}

DnsPlan fixed_vpn_dns_plan() {
  return DnsPlan{std::string(kRouteVpn), {DnsUpstream{"tcp", "1.1.1.1", "1.1.1.1", "", 53}}};
}

// Plain UDP upstreams are switched to TCP when the route is the tunnel. Their port stays as it
// was, and plans for the direct route pass unchanged.
DnsPlan finish_dns_plan(DnsPlan plan) {
  if (plan.route == kRouteVpn) {
    for (DnsUpstream& upstream : plan.upstreams) {
      if (upstream.type == "udp") upstream.type = "tcp";
    }
  }
  return plan;
}

}  // namespace tessaryn::runtime
