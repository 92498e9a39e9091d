#pragma once

// Buffers for key material, passwords and decrypted payloads. Every block they
// release is overwritten with zeros first (its whole capacity, by a wipe the
// compiler may not remove), so no secret outlives its owner in freed memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tessaryn::crypto {

// Overwrites memory in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Overwrites the whole of a block of the C library's heap (every usable byte,
// not only those asked for), just before it is freed. A block that was freed
// already keeps what the C library needs to see that, so the free that
// follows still aborts on it.
void wipe_heap_block(void* block) noexcept;

// Clears what a thread's work with a secret leaves outside its buffers: the
// vector registers, and up to `stack_bytes` of the stack below the caller's
// frame, where the frames of calls that have returned keep their locals and
// spilled registers. A secret copied through the vector registers stays in
// them until they are reused, and the loader's lazy binding saves the whole
// register file on the stack at a function's first call (a thread started
// meanwhile begins with the same registers). A thread calls it once it is
// done with a secret, from a frame no deeper than the calls that handled it.
// Stops short of the end of the stack.
void wipe_thread_residue(std::size_t stack_bytes) noexcept;

// Test hook: called with every block a secret allocator releases, after the
// wipe and before the block returns to the heap. Tests use it to prove that
// what they freed was zero. Not thread-safe to change while secrets are freed.
using SecretFreeObserver = void (*)(const void* block, std::size_t size);
void set_secret_free_observer(SecretFreeObserver observer) noexcept;
void notify_secret_free(const void* block, std::size_t size) noexcept;

template <class T>
struct SecretAllocator {
  using value_type = T;
  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    notify_secret_free(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept { return true; }
};

// Owned secret bytes. No small-buffer storage: every byte lives in a block of
// the secret allocator, so moves never leave copies behind.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes() = default;

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void resize(std::size_t n) { bytes_.resize(n); }
  void push_back(std::uint8_t b) { bytes_.push_back(b); }
  void append(std::span<const std::uint8_t> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }

  // Zeroes the content and releases the block (which the allocator wipes again).
  void wipe() noexcept;

  bool operator==(const SecretBytes& other) const = default;

 private:
  std::vector<std::uint8_t, SecretAllocator<std::uint8_t>> bytes_;
};

// Owned secret text, UTF-8. Same storage rules as SecretBytes.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : chars_(text.begin(), text.end()) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  ~SecretString() = default;

  std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
  const char* data() const noexcept { return chars_.data(); }
  char* data() noexcept { return chars_.data(); }
  std::size_t size() const noexcept { return chars_.size(); }
  bool empty() const noexcept { return chars_.empty(); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(chars_.data()), chars_.size()};
  }

  void reserve(std::size_t n) { chars_.reserve(n); }
  void resize(std::size_t n) { chars_.resize(n); }
  void push_back(char c) { chars_.push_back(c); }
  void append(std::string_view more) { chars_.insert(chars_.end(), more.begin(), more.end()); }

  void wipe() noexcept;

  bool operator==(const SecretString& other) const = default;

 private:
  std::vector<char, SecretAllocator<char>> chars_;
};

}  // namespace tessaryn::crypto
