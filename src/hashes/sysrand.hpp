#pragma once
// Random bytes from the kernel: the getrandom system call, falling back to
// "/dev/urandom". There is no other source: a short count means failure and
// the buffer must not be used. Callers compare the result with their count.

#include <cstddef>
#include <cstdint>
#include <span>

namespace hashes {

// Per-thread record, created on the thread's first request.
struct SystemRng {
  bool getRandomPresent = true;  // whether getrandom can be used
};

// The calling thread's record (probes getrandom once per thread).
SystemRng& getSystemRng() noexcept;
SystemRng newSystemRng() noexcept;

// Fills `n` bytes at `buffer`; returns n on success, fewer or -1 on failure.
ptrdiff_t randomBytes(void* buffer, ptrdiff_t n) noexcept;
inline ptrdiff_t randomBytes(std::span<uint8_t> buffer) noexcept {
  return randomBytes(buffer.data(), static_cast<ptrdiff_t>(buffer.size()));
}

// Reads up to `n` bytes from "/dev/urandom" (which must be a character
// device); returns the count read, or -1 when the device cannot be used.
ptrdiff_t urandomRead(void* buffer, ptrdiff_t n) noexcept;

namespace detail {
// Test hook: the system call used by randomBytes (nullptr: the real one).
using GetrandomFunc = ptrdiff_t (*)(void* buf, size_t len, unsigned flags);
void setGetrandomForTesting(GetrandomFunc f) noexcept;
// Test hook: the device path urandomRead opens (nullptr: "/dev/urandom").
void setUrandomPathForTesting(const char* path) noexcept;
}  // namespace detail

}  // namespace hashes
