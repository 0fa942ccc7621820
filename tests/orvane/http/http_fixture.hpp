#pragma once
// Loopback fixtures for the HTTP tests: outside programs (curl, ncat, wrk,
// python3, node, openssl) run on a helper thread while this thread drives
// the event loop; every test ends with balanced trackers and the same
// descriptors open as before it.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <chrono>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvane/orvane.hpp"
#include "support/support.hpp"

extern "C" char** environ;

namespace httptest {

inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Drives the loop until `done` holds, waking at least every few milliseconds.
template <class F>
void loopUntil(F done, int maxMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  orvane::Future<void> tick;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!tick || tick.finished()) tick = orvane::sleepAsync(orvane::milliseconds(5));
    orvane::poll();
  }
  // Let the last tick run out so no timer outlives the test.
  while (tick && !tick.finished()) orvane::poll();
}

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

inline const std::vector<std::string>& trackerNames() {
  static const std::vector<std::string> names = {
      "stream.transport",      "stream.server",       "async.stream.reader",
      "async.stream.writer",   "http.body.reader",    "http.body.writer",
      "httpserver.unsecure.connection", "httpserver.request", "httpclient.connection",
      "httpclient.request",    "httpclient.response"};
  return names;
}

class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    loopUntil([] { return false; }, 1);  // the loop's own descriptors exist from here on
    fdsBefore_ = openDescriptors();
  }
  void TearDown() override {
    // Let closing callbacks run; under load the last connections of a
    // stress run can take a while to wind down, so wait until everything
    // is balanced (a real leak still fails after the bound).
    auto settled = [this] {
      for (const auto& name : trackerNames()) {
        auto c = orvane::getTrackerCounter(name);
        if (c.opened != c.closed) return false;
      }
      return openDescriptors() == fdsBefore_;
    };
    loopUntil([] { return false; }, 50);
    loopUntil(settled, 10000);
    for (const auto& name : trackerNames()) {
      auto c = orvane::getTrackerCounter(name);
      EXPECT_EQ(c.opened, c.closed) << "tracker " << name;
    }
    EXPECT_EQ(openDescriptors(), fdsBefore_) << "descriptors leaked";
  }
  int fdsBefore_ = 0;
};

// An outside program running in the background for one test: its output
// is read line by line; it is stopped (stdin closed, then SIGTERM) and
// reaped at the end of the test.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::string& cwd = "") {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    outFd_ = out[0];
    inFd_ = in[1];
  }
  ~Peer() {
    if (inFd_ >= 0) ::close(inFd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Whether output is waiting to be read after at most `timeoutMs`.
  bool readable(int timeoutMs = 0) {
    pollfd p{outFd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  // Writes `line` and a newline to the program's standard input.
  bool writeLine(const std::string& line) {
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(inFd_, out.data() + done, out.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string readLine(int timeoutMs = 15000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
      char c;
      if (::read(outFd_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
};

// The port a peer that listens on port 0 announces on a line of its output
// (the number after `marker`); 0 when no such line comes.
inline int announcedPort(Peer& peer, const std::string& marker, int lines = 5) {
  for (int i = 0; i < lines; ++i) {
    std::string line = peer.readLine();
    size_t at = line.find(marker);
    if (at != std::string::npos) return std::atoi(line.c_str() + at + marker.size());
    if (line.empty()) return 0;
  }
  return 0;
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
