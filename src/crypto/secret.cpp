#include "crypto/secret.h"

#include <malloc.h>

#include <atomic>

#include <openssl/crypto.h>

namespace tessaryn::crypto {

namespace {
std::atomic<SecretFreeObserver> g_free_observer{nullptr};
}  // namespace

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_heap_block(void* block) noexcept {
  if (block != nullptr) secure_wipe(block, ::malloc_usable_size(block));
}

void set_secret_free_observer(SecretFreeObserver observer) noexcept {
  g_free_observer.store(observer, std::memory_order_release);
}

void notify_secret_free(const void* block, std::size_t size) noexcept {
  if (auto observer = g_free_observer.load(std::memory_order_acquire)) observer(block, size);
}

void SecretBytes::wipe() noexcept {
  secure_wipe(bytes_.data(), bytes_.capacity());
  decltype(bytes_)().swap(bytes_);
}

void SecretString::wipe() noexcept {
  secure_wipe(chars_.data(), chars_.capacity());
  decltype(chars_)().swap(chars_);
}

}  // namespace tessaryn::crypto
