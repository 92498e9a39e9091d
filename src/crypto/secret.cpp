#include "crypto/secret.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// (g++ ships no header of the sanitizers' allocator interface.)
extern "C" int __sanitizer_get_ownership(const volatile void* block);
#else
// The C library's own entry points, past any free() a program puts in front.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* block);
#endif

namespace tessaryn::crypto {

namespace {
std::atomic<SecretFreeObserver> g_free_observer{nullptr};

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library keeps small freed blocks in a per-thread cache and marks each
// one with a random word of the process, in its second word; a free of a block
// that still carries the mark makes it search the cache and abort on a double
// free. A whole wipe would erase the mark and blind that check, so the mark is
// learnt once, from a block freed for the purpose: 0 when the library keeps no
// such cache (the second word of a block freed elsewhere is left as it was).
std::uintptr_t freed_block_mark() noexcept {
  static const std::uintptr_t mark = [] {
    constexpr std::size_t kWords = 2;
    void* probe = __libc_malloc(kWords * sizeof(std::uintptr_t));
    if (probe == nullptr) return std::uintptr_t{0};
    std::memset(probe, 0, kWords * sizeof(std::uintptr_t));
    const auto address = reinterpret_cast<std::uintptr_t>(probe);
    __libc_free(probe);
    // The freed block stays mapped: the cache holds it.
    return reinterpret_cast<const volatile std::uintptr_t*>(address)[1];
  }();
  return mark;
}
#endif
}  // namespace

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_heap_block(void* block) noexcept {
  if (block == nullptr) return;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A block the sanitizer no longer holds is not sized or touched: its free
  // reports the double free.
  if (__sanitizer_get_ownership(block) == 0) return;
  secure_wipe(block, ::malloc_usable_size(block));
#else
  const std::size_t size = ::malloc_usable_size(block);
  const std::uintptr_t mark = freed_block_mark();
  std::uintptr_t second = 0;
  if (mark != 0 && size >= 2 * sizeof second) {
    std::memcpy(&second, static_cast<const char*>(block) + sizeof second, sizeof second);
  }
  if (mark == 0 || second != mark) {
    secure_wipe(block, size);
    return;
  }
  // Freed already, or a live block that holds the mark's value by chance:
  // the mark stays for the C library's check (it is no secret of the block,
  // and a block really freed twice ends the process there); the rest goes.
  secure_wipe(block, sizeof second);
  secure_wipe(static_cast<char*>(block) + 2 * sizeof second, size - 2 * sizeof second);
#endif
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
