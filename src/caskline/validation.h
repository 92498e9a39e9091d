#pragma once

// The checks every helper configuration passes before it is used, and the
// expansion of the direct underlay's opening payload. Pure functions: they
// read the record and never change it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "caskline/config.h"

namespace tessaryn::caskline {

// "{label} is invalid" when the text is empty after trimming white space, or
// holds NUL or white space anywhere. Nothing else is examined.
Result<void> validate_config_host(std::string_view text, std::string_view label);

// "{label} is invalid" when the text holds NUL, LF or CR.
Result<void> validate_config_text(std::string_view text, std::string_view label);

// Success only when the section named by the mode is present and both others
// are absent.
Result<void> check_transport_sections(bool selected_present, bool others_absent);

bool contains_nul_byte(std::span<const std::uint8_t> bytes) noexcept;
bool contains_nul_byte(std::string_view text) noexcept;
bool contains_any_char(std::string_view text, char a, char b, char c) noexcept;

std::string make_socks_listen_host_error();

// The checks in their fixed order; the message of the first that fails.
Result<void> validate_caskline_client_config(const CasklineClientConfig& config);

// Replaces "[host]", "[port]", "[crlf]", "[cr]" and "[lf]", one after the
// other, each over the whole result of the step before.
SecretString render_direct_payload(std::string_view payload, std::string_view host,
                                   std::uint16_t port);

}  // namespace tessaryn::caskline
