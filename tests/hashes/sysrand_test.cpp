// Kernel randomness: full reads, split system-call results, fallbacks to the
// device and the reporting of short reads.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "hashes/sysrand.hpp"

using namespace hashes;

namespace {

// A getrandom that delivers at most 5 bytes per call and is interrupted once.
ptrdiff_t chunkyGetrandom(void* buf, size_t len, unsigned) {
  static thread_local bool interrupted = false;
  if (!interrupted) {
    interrupted = true;
    errno = EINTR;
    return -1;
  }
  const size_t n = std::min<size_t>(len, 5);
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = 0x5A;
  return static_cast<ptrdiff_t>(n);
}

ptrdiff_t missingGetrandom(void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

// Delivers 8 bytes, then fails with an error that is not EINTR.
ptrdiff_t failingGetrandom(void* buf, size_t len, unsigned flags) {
  if (flags != 0) return 1;  // the probe succeeds
  static thread_local int calls = 0;
  if (calls++ == 0) {
    const size_t n = std::min<size_t>(len, 8);
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = 0x11;
    return static_cast<ptrdiff_t>(n);
  }
  errno = EIO;
  return -1;
}

struct Hooks {
  ~Hooks() {
    detail::setGetrandomForTesting(nullptr);
    detail::setUrandomPathForTesting(nullptr);
  }
};

// Runs `f` on a fresh thread, so that it gets a fresh SystemRng probe.
template <class F>
void onNewThread(F f) {
  std::thread t(f);
  t.join();
}

}  // namespace

TEST(SysRand, FillsTheWholeBuffer) {
  std::array<uint8_t, 32> buf{};
  EXPECT_EQ(randomBytes(buf), 32);
  std::array<uint8_t, 32> buf2{};
  EXPECT_EQ(randomBytes(buf2), 32);
  EXPECT_NE(buf, buf2);
  EXPECT_EQ(randomBytes(buf.data(), 0), 0);
}

TEST(SysRand, SplitAndInterruptedSystemCallsStillFillEverything) {
  Hooks hooks;
  onNewThread([] {
    detail::setGetrandomForTesting(chunkyGetrandom);
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(randomBytes(buf), 32);
    for (uint8_t b : buf) EXPECT_EQ(b, 0x5A);
  });
}

TEST(SysRand, WithoutGetrandomTheDeviceServesEveryRequest) {
  Hooks hooks;
  onNewThread([] {
    detail::setGetrandomForTesting(missingGetrandom);
    EXPECT_FALSE(getSystemRng().getRandomPresent);
    std::array<uint8_t, 64> buf{};
    EXPECT_EQ(randomBytes(buf), 64);
    // A missing device or one that is not a character device: -1.
    detail::setUrandomPathForTesting("/nonexistent/urandom");
    EXPECT_EQ(randomBytes(buf), -1);
    const auto file = std::filesystem::temp_directory_path() / "svp_not_a_device";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);
    detail::setUrandomPathForTesting(file.c_str());
    EXPECT_EQ(randomBytes(buf), -1);
    std::filesystem::remove(file);
  });
}

TEST(SysRand, AShortReadIsReportedNotMasked) {
  Hooks hooks;
  onNewThread([] {
    detail::setGetrandomForTesting(failingGetrandom);
    detail::setUrandomPathForTesting("/nonexistent/urandom");
    std::array<uint8_t, 32> buf{};
    EXPECT_EQ(randomBytes(buf), 8);  // 8 from the call, the device failed
  });
}

TEST(SysRand, UrandomReadsFromTheDevice) {
  std::array<uint8_t, 100> buf{};
  EXPECT_EQ(urandomRead(buf.data(), 100), 100);
  EXPECT_EQ(urandomRead(buf.data(), 0), 0);
}
