// The tunnel client's heap: every block is wiped before it goes back to the C
// library, whoever allocated it. The libraries the client hands its secrets
// to keep copies in plain malloc blocks that they free unwiped: libssh copies
// the private key's base64 text twice while it decodes it, and offers no way
// to have those copies wiped. Replacing operator delete (as the service's
// heap does) cannot reach them, so here free() itself wipes; operator delete
// ends in it as well.
//
// realloc is replaced too: one that moves a block frees the old one inside
// the C library, past free(). The C library's frees of blocks it keeps for
// itself (stream buffers, name lookups) do not pass here; none of those
// holds a secret of the client.

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "crypto/secret.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer owns malloc and free and calls a hook before it takes a
// block back (the block still readable and writable then, unless it was
// freed already); the hook wipes it. (g++ ships no header of its allocator
// interface.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void after_malloc(const volatile void*, std::size_t) {}

void before_free(const volatile void* block) {
  tessaryn::crypto::wipe_heap_block(const_cast<void*>(block));
}

// Before main: nothing secret has been read yet.
__attribute__((constructor(101))) void wipe_freed_blocks() {
  __sanitizer_install_malloc_and_free_hooks(after_malloc, before_free);
}

}  // namespace
#else
// The C library's own entry points, which it exports for allocators that
// wrap it.
extern "C" void __libc_free(void* block);
extern "C" void* __libc_realloc(void* block, std::size_t size);

extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  tessaryn::crypto::wipe_heap_block(block);
  __libc_free(block);
}

extern "C" void* realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  const std::size_t usable = ::malloc_usable_size(block);
  if (size <= usable) {
    // A block that shrinks stays where it is; the tail it gives up may be
    // split off as a free block of its own.
    tessaryn::crypto::secure_wipe(static_cast<char*>(block) + size, usable - size);
    return __libc_realloc(block, size);
  }
  void* moved = std::malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, usable);
  free(block);
  return moved;
}
#endif
