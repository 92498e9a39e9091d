/*
 * Makes a uniquely named folder and deletes its whole tree when the owning object is destroyed.
 */
#include "platform/private_folder.h"

#include <stdlib.h>

#include <string>
#include <system_error>

namespace tessaryn::platform {

Result<PrivateFolder, OsError> PrivateFolder::create(const std::filesystem::path& parent,
                                                     std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // Overwrites the six X characters in place with the chosen name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(OsError::last());
  return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  // A moved-from object has an empty path and removes nothing.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace tessaryn::platform
