#include "json/toml_wipe.h"

#include <string>

#include "crypto/secret.h"

namespace tessaryn::json {

namespace {

void wipe_string(std::string& text) noexcept {
  text.resize(text.capacity());
  crypto::secure_wipe(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

// Keys cannot be reached mutably through the table, nor their capacity; their
// bytes are cleared in place right before the table drops them, so no
// comparison sees them.
void wipe_key(const toml::key& key) noexcept {
  const std::string_view text = key.str();
  crypto::secure_wipe(const_cast<char*>(text.data()), text.size());
}

}  // namespace

void zeroize_toml_value(toml::node& value) noexcept {
  if (auto* text = value.as_string()) {
    wipe_string(text->get());
  } else if (auto* array = value.as_array()) {
    for (toml::node& element : *array) zeroize_toml_value(element);
  } else if (auto* table = value.as_table()) {
    for (auto&& [key, member] : *table) {
      wipe_key(key);
      zeroize_toml_value(member);
    }
    table->clear();
  }
}

void drop_zeroized_toml_value(toml::table&& table) noexcept {
  toml::table dropped = std::move(table);
  zeroize_toml_value(dropped);
}

}  // namespace tessaryn::json
