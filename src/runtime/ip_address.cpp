/*
 * Parses literal IPv4 and IPv6 addresses strictly and turns them back into text or single-host
 * routes. A colon decides the family; the IPv6 parser splits at "::", reads the groups on both
 * sides and hands a dotted tail to the IPv4 parser. Both families share one byte array in network
 * order, with IPv4 in the first four bytes. Text that does not fit yields an empty result, never a
 * partial address.
 */
#include "runtime/ip_address.h"

#include <algorithm>

#include "runtime/address_text.h"

namespace tessaryn::runtime {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less, so it cannot overflow. In "1234"
    // the loop ends after 123, and the leftover 4 then fails the test for a dot or for the end of
    // the text.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t length = pos - start;
    if (length == 0 || value > 255) return std::nullopt;
    // A leading zero is refused because some parsers read such a part as octal: "0" passes, "010"
    // does not.
    if (length > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Groups of one side of "::" (or of the whole text): hexadecimal groups
// separated by ":", the last of which may be a dotted-decimal IPv4 address
// when `allow_ipv4_tail`. Writes 16-bit groups; false on any fault.
bool parse_groups(std::string_view text, bool allow_ipv4_tail, std::array<std::uint16_t, 8>& out,
                  std::size_t& count) noexcept {
  count = 0;
  // Empty text is valid and means no groups, as on the left of "::1".
  if (text.empty()) return true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t colon = text.find(':', pos);
    const std::string_view group =
        text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos && allow_ipv4_tail &&
        group.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(group);
      if (!v4 || count + 2 > 8) return false;
      out[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      out[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      return true;
    }
    // An empty group comes from a stray colon, as at the end of "1:". The count test keeps the
    // write below inside the eight slots.
    if (group.empty() || group.size() > 4 || count >= 8) return false;
    unsigned value = 0;
    for (char c : group) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    out[count++] = static_cast<std::uint16_t>(value);
    if (colon == std::string_view::npos) return true;
    pos = colon + 1;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) noexcept {
  std::array<std::uint16_t, 8> head{}, tail{};
  std::size_t head_count = 0, tail_count = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head, head_count) || head_count != 8) return std::nullopt;
  } else {
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    // A second "::" would leave the number of zero groups on each side undecided.
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // No dotted tail is allowed here, since it may only end the whole address.
    if (!parse_groups(before, false, head, head_count)) return std::nullopt;
    if (!parse_groups(after, true, tail, tail_count)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head_count + tail_count > 7) return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  std::copy_n(head.begin(), head_count, groups.begin());
  // The right side is aligned to the end and the gap stays zero: "fe80::1" puts 0xfe80 in group 0
  // and 1 in group 7.
  std::copy_n(tail.begin(), tail_count,
              groups.begin() + static_cast<std::ptrdiff_t>(8 - tail_count));
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

}  // namespace

bool IpAddress::is_unspecified() const noexcept {
  // Only the bytes of the address's own family are looked at.
  return std::all_of(bytes.begin(), bytes.begin() + (v6 ? 16 : 4),
                     [](std::uint8_t b) { return b == 0; });
}

std::optional<IpAddress> parse_ip_address(std::string_view text) noexcept {
  // Brackets, ports and zone suffixes are not stripped: "[::1]" and "fe80::1%1" fail on a
  // character that is not hexadecimal.
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = parse_ipv4(text);
    if (!v4) return std::nullopt;
    IpAddress address;
    std::copy(v4->begin(), v4->end(), address.bytes.begin());
    return address;
  }
  const auto v6 = parse_ipv6(text);
  if (!v6) return std::nullopt;
  return IpAddress{true, *v6};
}

std::string ip_address_text(const IpAddress& address) {
  if (address.v6) return ipv6_text(address.bytes);
  return ipv4_text({address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
}

std::string host_route_text(const IpAddress& address) {
  // The prefix length is the full width of the family, so the route covers exactly one address.
  return ip_address_text(address) + (address.v6 ? "/128" : "/32");
}

}  // namespace tessaryn::runtime
