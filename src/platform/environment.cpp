/*
 * Copies the process environment into strings the caller owns, so later changes to it do not reach
 * them.
 */
#include "platform/environment.h"

#include <cstdlib>

extern char** environ;

namespace tessaryn::platform {

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  // After glibc's clearenv() environ itself is null, which gives an empty list here.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::optional<std::string> environment_variable(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tessaryn::platform
