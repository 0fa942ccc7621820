#pragma once
// Loopback fixtures for the HTTP tests: outside programs (curl, ncat, wrk,
// python3, node, openssl) run on a helper thread while this thread drives
// the event loop; every test ends with balanced trackers and the same
// descriptors open as before it (LeakCheck and Peer: support/peer.hpp).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvane/orvane.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"

namespace httptest {

// Runs `argv` beside the loop.
inline svptest::CommandResult runBeside(const std::vector<std::string>& argv, const std::string& input = "",
                                        int timeoutSeconds = 30) {
  std::atomic<bool> finished{false};
  svptest::CommandResult result;
  std::thread t([&] {
    result = svptest::runCommand(argv, input, timeoutSeconds);
    finished = true;
  });
  loopUntil([&] { return finished.load(); }, (timeoutSeconds + 5) * 1000);
  t.join();
  return result;
}

template <class T>
T await(const orvane::Future<T>& f, int maxMs = 30000) {
  loopUntil([&] { return f.finished(); }, maxMs);
  EXPECT_TRUE(f.finished());
  if constexpr (std::is_void_v<T>) f.read();
  else return f.read();
}

// A loopback port held bound but not listening for as long as this lives:
// connecting to it is refused, and no other program can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace httptest
