#pragma once

// IP address literals as configuration texts give them: dotted-decimal IPv4
// (four decimal parts of 0 to 255, no leading zeros) or IPv6 text (hexadecimal
// groups, one "::", an optional dotted-decimal tail; no brackets, no zone).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::runtime {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  bool is_unspecified() const noexcept;  // 0.0.0.0 or ::
};

std::optional<IpAddress> parse_ip_address(std::string_view text) noexcept;

// Dotted decimal, or the canonical compressed IPv6 form.
std::string ip_address_text(const IpAddress& address);
// The address followed by "/32" or "/128".
std::string host_route_text(const IpAddress& address);

}  // namespace tessaryn::runtime
