#pragma once

// A key storage provider for tests: passes every call to a real one (the file
// store of a temporary machine) and counts it, and on request fails a call
// with a status, answers other property or blob bytes, cuts a signature or a
// plaintext, or keeps a key that was deleted.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_storage.h"

namespace tessaryn::testing {

class FakeKeyStorageProvider final : public platform::KeyStorageProvider {
 public:
  enum class Call : std::size_t {
    kOpenStorageProvider,
    kOpenKey,
    kCreatePersistedKey,
    kSetProperty,
    kFinalizeKey,
    kGetProperty,
    kExportKey,
    kSignHash,
    kVerifySignature,
    kDecrypt,
    kDeleteKey,
    kFreeObject,
    kCount,
  };

  explicit FakeKeyStorageProvider(platform::KeyStorageProvider& inner) : inner_(inner) {}

  std::size_t calls(Call call) const { return calls_[static_cast<std::size_t>(call)]; }
  std::size_t total_calls() const;

  // Every later call of the kind answers the status.
  void fail(Call call, platform::KeyStatus status) { failures_[call] = status; }
  // Calls of the kind pass through again.
  void stop_failing(Call call) { failures_.erase(call); }
  // Reads of the property (of keys and providers alike) answer these bytes.
  void replace_property(std::string_view property, std::vector<std::uint8_t> value) {
    properties_[std::string(property)] = std::move(value);
  }
  // Exports answer these bytes.
  void replace_export(std::vector<std::uint8_t> blob) { export_ = std::move(blob); }
  // Signing reports this size; decryption reports this many plaintext bytes.
  void replace_signature_size(std::size_t size) { signature_size_ = size; }
  void replace_plaintext_size(std::size_t size) { plaintext_size_ = size; }
  // Deleting answers success and leaves the key where it is.
  void keep_deleted_keys() { keep_deleted_ = true; }

  platform::KeyResult<platform::KeyStorageHandle> open_storage_provider(
      std::string_view provider_name) override;
  platform::KeyResult<platform::KeyStorageHandle> open_key(platform::KeyStorageHandle provider,
                                                           std::string_view name,
                                                           std::uint32_t flags) override;
  platform::KeyResult<platform::KeyStorageHandle> create_persisted_key(
      platform::KeyStorageHandle provider, std::string_view algorithm, std::string_view name,
      std::uint32_t flags) override;
  platform::KeyResult<void> set_property(platform::KeyStorageHandle key, std::string_view property,
                                         std::span<const std::uint8_t> value,
                                         std::uint32_t flags) override;
  platform::KeyResult<void> finalize_key(platform::KeyStorageHandle key, std::uint32_t flags) override;
  platform::KeyResult<std::size_t> get_property(platform::KeyStorageHandle object,
                                                std::string_view property,
                                                std::span<std::uint8_t> output,
                                                std::uint32_t flags) override;
  platform::KeyResult<std::size_t> export_key(platform::KeyStorageHandle key,
                                              std::string_view blob_type,
                                              std::span<std::uint8_t> output,
                                              std::uint32_t flags) override;
  platform::KeyResult<std::size_t> sign_hash(platform::KeyStorageHandle key,
                                             std::span<const std::uint8_t> digest,
                                             std::span<std::uint8_t> signature,
                                             std::uint32_t flags) override;
  platform::KeyResult<void> verify_signature(platform::KeyStorageHandle key,
                                             std::span<const std::uint8_t> digest,
                                             std::span<const std::uint8_t> signature,
                                             std::uint32_t flags) override;
  platform::KeyResult<std::size_t> decrypt(platform::KeyStorageHandle key,
                                           std::span<const std::uint8_t> ciphertext,
                                           std::span<std::uint8_t> plaintext,
                                           std::uint32_t flags) override;
  platform::KeyResult<void> delete_key(platform::KeyStorageHandle key, std::uint32_t flags) override;
  platform::KeyResult<void> free_object(platform::KeyStorageHandle object) override;

 private:
  // Counts the call; the injected failure, if any.
  std::optional<platform::KeyStatus> enter(Call call);

  platform::KeyStorageProvider& inner_;
  std::array<std::size_t, static_cast<std::size_t>(Call::kCount)> calls_{};
  std::map<Call, platform::KeyStatus> failures_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> properties_;
  std::optional<std::vector<std::uint8_t>> export_;
  std::optional<std::size_t> signature_size_;
  std::optional<std::size_t> plaintext_size_;
  bool keep_deleted_ = false;
};

}  // namespace tessaryn::testing
