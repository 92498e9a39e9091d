#pragma once

// Product versions ("0.5.40": three unsigned 32-bit parts without leading
// zeros, ordered part by part) and update timestamps (exactly
// "YYYY-MM-DDTHH:MM:SSZ").

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"

namespace tessaryn::update_manifest {

struct ProductVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ProductVersion&, const ProductVersion&) = default;
};

// Fails with "product version is invalid"; callers say which version it was.
Result<ProductVersion> parse_product_version(std::string_view text);

// Fails with "update timestamp is invalid"; callers say which timestamp it was.
Result<DateTime> parse_update_timestamp(std::string_view text);

}  // namespace tessaryn::update_manifest
