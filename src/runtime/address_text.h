#pragma once

// Text forms of IP addresses: dotted decimal for IPv4 and the canonical
// compressed form for IPv6 (lower-case hexadecimal, leading zeros dropped, the
// longest run of two or more zero groups shortened to "::", the first of equal
// runs; IPv4-mapped addresses in mixed notation).

#include <array>
#include <cstdint>
#include <string>

namespace tessaryn::runtime {

std::string ipv4_text(const std::array<std::uint8_t, 4>& address);
std::string ipv6_text(const std::array<std::uint8_t, 16>& address);

}  // namespace tessaryn::runtime
