// Running out of descriptors: a connect that cannot get a socket fails with
// TransportTooManyError instead of a generic OS error.
//
// Lowering the process's descriptor limit would starve the sanitizer
// runtime as well (it probes memory through a pipe), so the connect runs on
// a thread of its own whose socket() calls a seccomp filter answers with
// EMFILE, exactly as the kernel does when the table is full.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "fixture.hpp"
#include "orvane/http/httpserver.hpp"
#include "orvane/timer.hpp"
#include "orvane/transports/stream.hpp"

using namespace orvane;
using nettest::await;

namespace {

// Makes the system call `nr` on the calling thread fail with EMFILE; false
// when the kernel refuses the filter.
bool denyOnThisThread([[maybe_unused]] long nr) {
#if !defined(__x86_64__)
  return false;  // the filter below checks the x86-64 system call table
#else
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#endif
}

bool denySocketsOnThisThread() { return denyOnThisThread(__NR_socket); }

class DescriptorExhaustionTest : public nettest::NetTest {};

TEST_F(DescriptorExhaustionTest, ConnectGivesTooMany) {
  auto srv = createStreamServer(initTAddress("127.0.0.1", 0));
  auto addr = localAddress(srv);
  bool filtered = false;
  std::string name, message;
  std::thread worker([&] {
    if (!(filtered = denySocketsOnThisThread())) return;
    auto f = connect(addr);
    orvane::pollFor(wait(f, seconds(10)));
    if (f.failed()) {
      name = f.errorObject()->name();
      message = f.errorObject()->message();
    }
  });
  worker.join();
  await(closeWait(srv));
  if (!filtered) GTEST_SKIP() << "no seccomp filter for this platform";
  EXPECT_EQ(name, "TransportTooManyError");
  EXPECT_EQ(message, "Too many open transports");
}

// A listener with a connection cap whose process is out of descriptors
// closes its connection that has waited on its client the longest, so
// the next accept can succeed, and keeps retrying without spinning.
TEST_F(DescriptorExhaustionTest, HttpListenerMakesRoomWithoutSpinning) {
  std::atomic<int> port{0};
  std::atomic<bool> accepted{false}, denied{false}, evicted{false}, filtered{false};
  std::atomic<double> cpuShare{1.0};
  std::thread worker([&] {
    HttpServerSettings settings;
    settings.maxConnections = 4;
    auto server = newHttpServer(
                      initTAddress("127.0.0.1", 0),
                      [](RequestFence) -> Future<HttpResponseRef> { co_return defaultResponse(); }, settings)
                      .value();
    start(server);
    port = server->address.port;
    auto turnUntil = [](auto done, int ms) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      Future<void> tick;
      while (!done() && std::chrono::steady_clock::now() < end) {
        if (!tick || tick.finished()) tick = sleepAsync(milliseconds(5));
        poll();
      }
      while (tick && !tick.finished()) poll();
    };
    turnUntil([&] { return server->connections.size() == 1; }, 10000);
    accepted = true;
    filtered = denyOnThisThread(__NR_accept4);
    denied = true;
    turnUntil([&] { return evicted.load(); }, 10000);
    // Out of descriptors for good now: the loop must idle between retries.
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto w0 = std::chrono::steady_clock::now();
    turnUntil([] { return false; }, 500);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpuShare = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / wall;
    auto closing = closeWait(server);
    turnUntil([&] { return closing.finished(); }, 10000);
  });
  auto connectTo = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port.load()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
  };
  while (port == 0) std::this_thread::yield();
  const int idle = connectTo();
  while (!accepted) std::this_thread::yield();
  while (!denied) std::this_thread::yield();
  const int newcomer = connectTo();  // waits in the backlog: accept fails
  char c;
  const ssize_t n = filtered ? ::recv(idle, &c, 1, 0) : 0;
  evicted = true;
  worker.join();
  ::close(idle);
  ::close(newcomer);
  if (!filtered) GTEST_SKIP() << "no seccomp filter for this platform";
  EXPECT_EQ(n, 0) << "the idle connection was not closed";
  EXPECT_LT(cpuShare.load(), 0.5);
}

}  // namespace
