/*
 * Stands between the code under test and another key storage provider. Each override first goes
 * through enter, which counts the call and may supply an injected status that ends it before the
 * inner provider is reached. Otherwise the call is answered from replacement bytes, forwarded, or
 * forwarded with its reported size changed afterwards. The settings live in the object and hold
 * until changed, so a test makes them before the calls they should affect.
 */
#include "fake_key_storage.h"

#include <algorithm>
#include <numeric>

namespace tessaryn::testing {

using platform::KeyResult;
using platform::KeyStatus;
using platform::KeyStorageHandle;

namespace {

// An empty output asks for the size and nothing is copied. For a 4-byte value an empty output
// gives 4, a 3-byte one fails with kBufferTooSmall and stays untouched, and an 8-byte one gets its
// first 4 bytes written and gives 4.
KeyResult<std::size_t> answer(std::span<const std::uint8_t> value, std::span<std::uint8_t> output) {
  if (output.empty()) return value.size();
  if (output.size() < value.size()) return std::unexpected(KeyStatus::kBufferTooSmall);
  std::copy(value.begin(), value.end(), output.begin());
  return value.size();
}

}  // namespace

std::size_t FakeKeyStorageProvider::total_calls() const {
  // The size_t start value sets the type of the sum; a plain 0 would add up in int.
  return std::accumulate(calls_.begin(), calls_.end(), std::size_t{0});
}

std::optional<KeyStatus> FakeKeyStorageProvider::enter(Call call) {
  // Counted before the failure lookup, so calls that are made to fail show up in the counts too.
  ++calls_[static_cast<std::size_t>(call)];
  auto found = failures_.find(call);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

// Has to come first in an override: it returns from the enclosing method, so a failing call never
// reaches the inner provider or the caller's buffers. The std::unexpected converts to whichever
// KeyResult type that method returns.
#define FAKE_ENTER(call) \
  if (auto injected = enter(call)) return std::unexpected(*injected)

KeyResult<KeyStorageHandle> FakeKeyStorageProvider::open_storage_provider(std::string_view name) {
  FAKE_ENTER(Call::kOpenStorageProvider);
  return inner_.open_storage_provider(name);
}

KeyResult<KeyStorageHandle> FakeKeyStorageProvider::open_key(KeyStorageHandle provider,
                                                             std::string_view name,
                                                             std::uint32_t flags) {
  FAKE_ENTER(Call::kOpenKey);
  return inner_.open_key(provider, name, flags);
}

KeyResult<KeyStorageHandle> FakeKeyStorageProvider::create_persisted_key(
    KeyStorageHandle provider, std::string_view algorithm, std::string_view name,
    std::uint32_t flags) {
  FAKE_ENTER(Call::kCreatePersistedKey);
  return inner_.create_persisted_key(provider, algorithm, name, flags);
}

KeyResult<void> FakeKeyStorageProvider::set_property(KeyStorageHandle key, std::string_view property,
                                                     std::span<const std::uint8_t> value,
                                                     std::uint32_t flags) {
  FAKE_ENTER(Call::kSetProperty);
  return inner_.set_property(key, property, value, flags);
}

KeyResult<void> FakeKeyStorageProvider::finalize_key(KeyStorageHandle key, std::uint32_t flags) {
  FAKE_ENTER(Call::kFinalizeKey);
  return inner_.finalize_key(key, flags);
}

KeyResult<std::size_t> FakeKeyStorageProvider::get_property(KeyStorageHandle object,
                                                            std::string_view property,
                                                            std::span<std::uint8_t> output,
                                                            std::uint32_t flags) {
  FAKE_ENTER(Call::kGetProperty);
  // Matched by property name alone; object and flags are not looked at.
  if (auto found = properties_.find(property); found != properties_.end())
    return answer(found->second, output);
  return inner_.get_property(object, property, output, flags);
}

KeyResult<std::size_t> FakeKeyStorageProvider::export_key(KeyStorageHandle key,
                                                          std::string_view blob_type,
                                                          std::span<std::uint8_t> output,
                                                          std::uint32_t flags) {
  FAKE_ENTER(Call::kExportKey);
  if (export_) return answer(*export_, output);
  return inner_.export_key(key, blob_type, output, flags);
}

KeyResult<std::size_t> FakeKeyStorageProvider::sign_hash(KeyStorageHandle key,
                                                         std::span<const std::uint8_t> digest,
                                                         std::span<std::uint8_t> signature,
                                                         std::uint32_t flags) {
  FAKE_ENTER(Call::kSignHash);
  auto size = inner_.sign_hash(key, digest, signature, flags);
  // The inner provider has already run with the caller's buffer; just the reported size changes,
  // for size queries as well. A failure is passed on as it is.
  if (size && signature_size_) return *signature_size_;
  return size;
}

KeyResult<void> FakeKeyStorageProvider::verify_signature(KeyStorageHandle key,
                                                         std::span<const std::uint8_t> digest,
                                                         std::span<const std::uint8_t> signature,
                                                         std::uint32_t flags) {
  FAKE_ENTER(Call::kVerifySignature);
  return inner_.verify_signature(key, digest, signature, flags);
}

KeyResult<std::size_t> FakeKeyStorageProvider::decrypt(KeyStorageHandle key,
                                                       std::span<const std::uint8_t> ciphertext,
                                                       std::span<std::uint8_t> plaintext,
                                                       std::uint32_t flags) {
  FAKE_ENTER(Call::kDecrypt);
  auto size = inner_.decrypt(key, ciphertext, plaintext, flags);
  if (size && plaintext_size_) return *plaintext_size_;
  return size;
}

KeyResult<void> FakeKeyStorageProvider::delete_key(KeyStorageHandle key, std::uint32_t flags) {
  FAKE_ENTER(Call::kDeleteKey);
  // The handle is still released, through inner_ directly, so this counts as kDeleteKey and not as
  // kFreeObject, and a failure injected for kFreeObject does not apply.
  if (keep_deleted_) return inner_.free_object(key);
  return inner_.delete_key(key, flags);
}

KeyResult<void> FakeKeyStorageProvider::free_object(KeyStorageHandle object) {
  FAKE_ENTER(Call::kFreeObject);
  return inner_.free_object(object);
}

}  // namespace tessaryn::testing
