#pragma once

// Wiping of parsed TOML trees that hold credentials (the TrustTunnel engine
// configuration): every string and every key is overwritten with zeros over
// its whole storage before it is released; tables are left empty. Integers,
// floats, booleans and date-times are kept.

#include <toml++/toml.h>

namespace tessaryn::json {

void zeroize_toml_value(toml::node& value) noexcept;
// Wipes, then releases.
void drop_zeroized_toml_value(toml::table&& table) noexcept;

}  // namespace tessaryn::json
