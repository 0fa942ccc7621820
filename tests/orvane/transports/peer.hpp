#pragma once
// Independent peers for loopback tests: an outside program started in the
// background (python3, socat, openssl), its first output line read with a
// time limit, and the process killed when the test ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "orvane/orvane.hpp"
#include "orvane/transports/stream.hpp"

extern char** environ;

namespace nettest {

class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, bool captureStdout = true) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (captureStdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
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
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of the peer's output ("" after the time limit).
  std::string readLine(int timeoutMs = 10000) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return "";
      char c;
      if (::read(outFd_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  // Everything the peer writes until it exits (bounded by the time limit).
  std::string readAll(int timeoutMs = 10000) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return all;
      pollfd p{outFd_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return all;
      char buf[4096];
      ssize_t n = ::read(outFd_, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, size_t(n));
    }
  }
  void writeInput(const std::string& s) { (void)!::write(inFd_, s.data(), s.size()); }
  void closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }
  // Waits for the exit (bounded); the exit code or -1.
  int wait(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    closeInput();
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
};

// Open descriptors of the process (to check that a test leaks none).
inline int openFdCount() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Runs the loop until `f` ends, failing it after `limit` (a hang is a
// failure, never a stuck test).
template <class T>
auto await(const orvane::Future<T>& f, orvane::Duration limit = orvane::seconds(10)) {
  return orvane::waitFor(orvane::wait(f, limit));
}

inline bool balanced(const char* name) {
  auto c = orvane::getTrackerCounter(name);
  return c.opened == c.closed;
}

}  // namespace nettest
