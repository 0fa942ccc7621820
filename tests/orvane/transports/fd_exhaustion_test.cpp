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

#include "fixture.hpp"
#include "orvane/transports/stream.hpp"

using namespace orvane;
using nettest::await;

namespace {

// Makes socket() on the calling thread fail with EMFILE; false when the
// kernel refuses the filter.
bool denySocketsOnThisThread() {
#if !defined(__x86_64__)
  return false;  // the filter below checks the x86-64 system call table
#else
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#endif
}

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

}  // namespace
