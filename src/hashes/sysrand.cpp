/*
 * Fetches random bytes from getrandom and turns to a device file when the call is missing or
 * fails. Each thread probes the call once and keeps the answer in its own record, which
 * randomBytes consults before choosing a source. The two test hooks are process-wide atomics.
 */
#include "hashes/sysrand.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>

namespace hashes {

namespace {
std::atomic<detail::GetrandomFunc> gGetrandom{nullptr};
std::atomic<const char*> gUrandomPath{nullptr};

ptrdiff_t callGetrandom(void* buf, size_t len, unsigned flags) noexcept {
  if (auto f = gGetrandom.load(std::memory_order_relaxed)) return f(buf, len, flags);
  return ::getrandom(buf, len, flags);
}

thread_local bool tRngCreated = false;
thread_local SystemRng tRng;
}  // namespace

void detail::setGetrandomForTesting(GetrandomFunc f) noexcept { gGetrandom.store(f); }
void detail::setUrandomPathForTesting(const char* path) noexcept { gUrandomPath.store(path); }

SystemRng newSystemRng() noexcept {
  SystemRng rng;
  uint8_t scratch = 0;
  // Cleared so that a replacement function that fails without setting errno is not judged by a
  // stale value.
  errno = 0;
  // Only ENOSYS and EPERM rule the call out. EAGAIN, meaning the pool is not ready yet, does not,
  // since randomBytes later calls without GRND_NONBLOCK and can wait.
  if (callGetrandom(&scratch, 1, GRND_NONBLOCK) < 0 && (errno == ENOSYS || errno == EPERM))
    rng.getRandomPresent = false;
  return rng;
}

SystemRng& getSystemRng() noexcept {
  if (!tRngCreated) {
    tRng = newSystemRng();
    tRngCreated = true;
  }
  return tRng;
}

ptrdiff_t urandomRead(void* buffer, ptrdiff_t n) noexcept {
  const char* path = gUrandomPath.load(std::memory_order_relaxed);
  const int fd = ::open(path != nullptr ? path : "/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ptrdiff_t got = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  // A read may return fewer bytes than asked, so it is repeated; end of file or a real error
  // leaves a short count.
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, static_cast<size_t>(n - got));
    if (r > 0) {
      got += r;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return got;
}

ptrdiff_t randomBytes(void* buffer, ptrdiff_t n) noexcept {
  SystemRng& rng = getSystemRng();
  if (!rng.getRandomPresent || n <= 0) return urandomRead(buffer, n);
  auto* p = static_cast<uint8_t*>(buffer);
  ptrdiff_t got = 0;
  while (got < n) {
    const ptrdiff_t r = callGetrandom(p + got, static_cast<size_t>(n - got), 0);
    if (r > 0) {
      got += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // Anything else: the device serves the rest; its shortfall is reported.
    if (got == 0) return urandomRead(buffer, n);
    const ptrdiff_t c = urandomRead(p + got, n - got);
    // The -1 must not enter the sum: with 20 of 32 bytes done and no usable device, the result is
    // 20, not 19.
    return c == -1 ? got : got + c;
  }
  return n;
}

}  // namespace hashes
