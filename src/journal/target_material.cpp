/*
 * Checks credential-target containers and stores each under the digest of its own bytes, so that
 * every read can test the content against the name. read_target_material_container guards both
 * directions: bytes that fail it are neither written nor returned. The digest a write returns is
 * what a read takes and what the prune's keep set holds. The store creates, opens, lists and
 * removes files through one folder descriptor, while the metadata and protection checks by path
 * use the folder's name.
 */
#include "journal/target_material.h"

#include <cerrno>
#include <string>

#include "base/text.h"
#include "crypto/sha.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/protected_folders.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;

auto material_unavailable() { return fail(std::string(kTargetMaterialUnavailable)); }

// A SHA-256 digest is 256 bits, and at six bits a character that takes 43 characters without
// padding (42 would hold only 252). The alphabet has no dot or slash, so a digest that passes
// cannot lead out of the folder when it becomes a file name.
bool is_digest_text(std::string_view digest) {
  if (digest.size() != 43) return false;
  for (char c : digest) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// An entry's name as a log line may carry it: quoted, every byte that is
// not printable ASCII (a newline among them) written as \xNN.
std::string quoted_entry_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : name) {
    // Plain char may be signed: a byte such as 0xe9 would be negative, and the comparisons and the
    // shift below would go wrong.
    const auto byte = static_cast<unsigned char>(c);
    // The quote and the backslash are escaped too, so a name cannot end its quotes early or
    // imitate an escape. A newline, 0x0a, becomes \x0a from its high half 0 and its low half 10.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

class FileTargetMaterialStore final : public TargetMaterialStore {
 public:
  FileTargetMaterialStore(fs::path folder, platform::UniqueFd folder_fd)
      : folder_(std::move(folder)), folder_fd_(std::move(folder_fd)) {}

  Result<std::string> write_target_material(std::string_view bytes) override {
    TRY(read_target_material_container(bytes));
    std::string digest = crypto::sha256_base64url(bytes);
    const std::string name = digest + ".json";
    auto fd = platform::create_private_file(folder_fd_.get(), name);
    if (!fd) {
      // The name already being there is success if the stored file passes every check of a read
      // and holds the same bytes, so writing one container twice gives the same digest.
      if (fd.error().code != EEXIST) return material_unavailable();
      std::string stored = TRY(read_target_material(digest));
      if (stored != bytes) return material_unavailable();
      return digest;
    }
    // The file is protected while still empty and flushed last. If a step fails it is removed,
    // because a partial file under this name would make a later write of the same container fail
    // its read above.
    bool written = platform::protect_state_file(folder_ / name) &&
                   platform::write_all(fd->get(), std::as_bytes(std::span(bytes.data(), bytes.size()))) &&
                   platform::sync_file(fd->get());
    fd->reset();
    if (!written) {
      (void)platform::remove_file(folder_fd_.get(), name);
      return material_unavailable();
    }
    // The journal commit that cites the digest comes next; the name must be
    // on disk before it.
    if (!platform::sync_file(folder_fd_.get())) return material_unavailable();
    return digest;
  }

  Result<std::string> read_target_material(std::string_view digest) override {
    if (!is_digest_text(digest)) return material_unavailable();
    const std::string name = std::string(digest) + ".json";
    if (!platform::verify_protected_state_file(folder_ / name)) return material_unavailable();
    auto fd = platform::open_in_folder_for_reading(folder_fd_.get(), name);
    if (!fd || !platform::open_state_file_is_protected(fd->get())) return material_unavailable();
    auto size = platform::file_size(fd->get());
    if (!size || *size < 1 || *size > kTargetMaterialLimit) return material_unavailable();
    auto read = platform::read_to_limit(fd->get(), *size);
    if (!read || read->over_limit || read->bytes.size() != *size) return material_unavailable();
    std::string bytes(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
    // The name promises the content, so bytes changed since the write are refused here even when
    // they still form a valid container.
    if (crypto::sha256_base64url(bytes) != digest) return material_unavailable();
    TRY(read_target_material_container(bytes));
    return bytes;
  }

  Result<void, TargetMaterialRefusal> retain_target_materials(
      const std::set<std::string, std::less<>>& keep) override {
    // The whole listing first: removing while the folder is read could skip
    // a name or return one twice, and the second time it is gone, which
    // would fail the prune. The listing is of the folder the store opened,
    // the one it removes from, whatever its path names by now.
    auto names = platform::list_open_folder(folder_fd_.get());
    if (!names)
      return fail(TargetMaterialRefusal{"the target-material folder cannot be listed: " +
                                        names.error().text()});
    for (const std::string& name : *names) {
      const fs::path path = folder_ / name;
      auto metadata = platform::system_path_metadata().read(path);
      if (!metadata) return refuse(name, "cannot be examined: " + metadata.error().message());
      if (metadata->kind == platform::PathKind::kLink) return refuse(name, "is a link");
      // A volume mounted there, whether on a folder or on a file.
      if (metadata->name_surrogate) return refuse(name, "is a mount point");
      if (metadata->kind == platform::PathKind::kFolder) return refuse(name, "is a folder");
      if (!text::is_valid_utf8(name) || !name.ends_with(".json"))
        return refuse(name, "is not a container file (<digest>.json)");
      // Taking five characters off "abc.json" leaves "abc", which is looked up as it stands,
      // without a test that it is a digest. A kept entry has passed the checks of kind and name
      // but skips those of owner and protection. Any refusal ends the prune, and files removed
      // before it stay removed.
      if (keep.contains(std::string_view(name).substr(0, name.size() - 5))) continue;
      if (metadata->owner != platform::service_account_uid())
        return refuse(name, "belongs to another account (uid " + std::to_string(metadata->owner) + ")");
      if (auto verified = platform::verify_protected_state_file(path); !verified)
        return refuse(name, "is not a protected file of the service: " + verified.error());
      if (auto removed = platform::remove_file(folder_fd_.get(), name); !removed)
        return refuse(name, "cannot be removed: " + removed.error().text());
    }
    return {};
  }

 private:
  static std::unexpected<TargetMaterialRefusal> refuse(std::string_view entry,
                                                       std::string_view why) {
    return fail(TargetMaterialRefusal{"target-material entry " + quoted_entry_name(entry) + " " +
                                      std::string(why)});
  }

  // Both are needed: the metadata and protection calls take a path, the others the descriptor.
  fs::path folder_;
  platform::UniqueFd folder_fd_;
};

}  // namespace

Result<json::JsonValue> read_target_material_container(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kTargetMaterialLimit || !text::is_valid_utf8(bytes))
    return material_unavailable();
  auto value = json::parse_strict_json(bytes);
  // Exactly four members here, and four found by name below, leave no room for an unknown one.
  if (!value || !value->is_object() || value->as_object().size() != 4) return material_unavailable();
  const auto* schema = value->find("schema");
  const auto* version = value->find("schema_version");
  const auto* scope_key = value->find("scope_key");
  const auto* envelope = value->find("credential_target_envelope");
  bool well_formed = schema && schema->is_string() &&
                     schema->as_string() == "tessaryn.windows-target-material-container" &&
                     version && version->is_number() && version->as_number().is_unsigned() &&
                     version->as_number().as_u64() == 1 && scope_key && scope_key->is_string() &&
                     envelope && envelope->is_object();
  if (!well_formed) return material_unavailable();
  // Only the canonical spelling is accepted. The same value with an added space or its members in
  // another order would hash differently, so one container could otherwise be stored under several
  // digests.
  auto canonical = json::canonical_json(*value);
  if (!canonical || *canonical != bytes) return material_unavailable();
  return std::move(*value);
}

Result<std::unique_ptr<TargetMaterialStore>, TargetMaterialRefusal> make_file_target_material_store(
    const fs::path& folder) {
  // Nothing here checks the folder's protection; open_target_material_store prepares it first, and
  // a direct caller must pass one already protected.
  auto fd = platform::open_folder(folder);
  if (!fd)
    return fail(
        TargetMaterialRefusal{"the target-material folder cannot be opened: " + fd.error().text()});
  return std::unique_ptr<TargetMaterialStore>(
      std::make_unique<FileTargetMaterialStore>(folder, std::move(*fd)));
}

Result<std::unique_ptr<TargetMaterialStore>, TargetMaterialRefusal> open_target_material_store() {
  auto folder = platform::prepare_state_subfolder("target-material", "target-material");
  if (!folder) return fail(TargetMaterialRefusal{std::move(folder.error())});
  return make_file_target_material_store(*folder);
}

}  // namespace tessaryn::journal
