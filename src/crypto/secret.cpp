#include "crypto/secret.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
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

// Zeroes every vector register this processor has. The calling convention
// lets a called function change them all, so nothing of the caller's is lost.
__attribute__((noinline)) void clear_vector_registers() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    // Registers 16 to 31 exist only here, and VZEROALL leaves them.
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31" ::: "memory");
  }
  if (__builtin_cpu_supports("avx")) {
    asm volatile("vzeroall" ::: "memory");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
        "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
        "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
        "pxor %%xmm15, %%xmm15" ::: "memory");
  }
#endif
}

// The lowest address of this thread's stack that may be used, learnt once
// per thread (0 when it cannot be).
std::uintptr_t stack_floor() noexcept {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attributes;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return std::uintptr_t{0};
    void* base = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attributes, &base, &size) == 0;
    ::pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(base) : std::uintptr_t{0};
  }();
  return floor;
}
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

namespace {
// Room left below the cleared stack for the clearing's own calls and for a
// signal's frame.
constexpr std::uintptr_t kResidueReserve = 64 * 1024;
}  // namespace

#if defined(__x86_64__)
// How much of the stack below `top` the clearing may take; clears the vector
// registers on the way. Reached only from the code below.
extern "C" __attribute__((visibility("hidden"), used, noinline)) std::size_t
tessaryn_thread_residue_span(std::size_t stack_bytes, std::uintptr_t top) noexcept {
  clear_vector_registers();
  const std::uintptr_t floor = stack_floor();
  if (floor == 0 || top <= floor + kResidueReserve) return 0;
  return std::min<std::uintptr_t>(stack_bytes, top - floor - kResidueReserve);
}

// A function with a frame of its own would leave that frame, just below the
// caller's stack pointer and where the caller's last calls had theirs, as it
// found it. So this one has none: it clears from the caller's stack pointer
// down, its own call and the span's frame included, with the stack pointer
// moved below the cleared part first, so that a signal's frame goes there
// rather than into memory already cleared; then it puts its return address
// back and returns.
__attribute__((naked, noinline)) void wipe_thread_residue(std::size_t) noexcept {
  asm("subq $8, %rsp\n\t"        // aligned for the call
      "leaq 16(%rsp), %rsi\n\t"  // the caller's stack pointer
      "call tessaryn_thread_residue_span\n\t"
      "addq $8, %rsp\n\t"
      "popq %r11\n\t"  // the return address
      "movq %rsp, %rdx\n\t"
      "subq %rax, %rsp\n\t"
      "movq %rsp, %rdi\n\t"
      "movq %rax, %rcx\n\t"
      "xorl %eax, %eax\n\t"
      "rep stosb\n\t"
      "movq %rdx, %rsp\n\t"
      "pushq %r11\n\t"
      "ret");
}
#else
__attribute__((noinline)) void wipe_thread_residue(std::size_t stack_bytes) noexcept {
  clear_vector_registers();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::uintptr_t floor = stack_floor();
  if (floor == 0 || here <= floor + kResidueReserve) return;
  const std::size_t bytes = std::min<std::uintptr_t>(stack_bytes, here - floor - kResidueReserve);
  // Taken as a frame of this call, so that nothing else (a signal handler)
  // uses the memory while it is cleared.
  void* frame = __builtin_alloca(bytes);
  secure_wipe(frame, bytes);
  asm volatile("" : : "r"(frame) : "memory");
}
#endif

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
