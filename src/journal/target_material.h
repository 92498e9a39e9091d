#pragma once

// The target-material store: credential-target envelope containers kept
// beside the journal, one file "<digest>.json" each in the protected
// "target-material" folder, named by the unpadded base64url SHA-256 of their
// bytes, written once, re-read with a digest check, pruned to the digests the
// journal still names. Every store failure is
// "MANAGED_TARGET_MATERIAL_UNAVAILABLE".

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::journal {

inline constexpr std::string_view kTargetMaterialUnavailable = "MANAGED_TARGET_MATERIAL_UNAVAILABLE";
inline constexpr std::size_t kTargetMaterialLimit = 786432;

// The container {credential_target_envelope, schema, schema_version,
// scope_key} exactly in its canonical bytes, 1 to 786432 of them.
Result<json::JsonValue> read_target_material_container(std::string_view bytes);

// A refusal of the folder or of its prune: always
// MANAGED_TARGET_MATERIAL_UNAVAILABLE, and for the service log what was
// refused and why ("target-material entry \"x.tmp\" is not a container file
// (<digest>.json)").
struct TargetMaterialRefusal {
  std::string why;
};

class TargetMaterialStore {
 public:
  virtual ~TargetMaterialStore() = default;
  // The 43-character digest of the stored container.
  virtual Result<std::string> write_target_material(std::string_view bytes) = 0;
  virtual Result<std::string> read_target_material(std::string_view digest) = 0;
  // Removes every ".json" file whose name without ".json" is not kept.
  virtual Result<void, TargetMaterialRefusal> retain_target_materials(
      const std::set<std::string, std::less<>>& keep) = 0;
};

// The store on a folder that exists and is protected.
Result<std::unique_ptr<TargetMaterialStore>, TargetMaterialRefusal> make_file_target_material_store(
    const std::filesystem::path& folder);

// %ProgramData%\Tessaryn\state\target-material, created or checked as a
// protected state folder, with the store on it.
Result<std::unique_ptr<TargetMaterialStore>, TargetMaterialRefusal> open_target_material_store();

}  // namespace tessaryn::journal
