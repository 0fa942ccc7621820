#pragma once
// Loopback test fixtures shared by the suites: outside programs run as
// peers for one test (read line by line, stopped by SIGTERM at the end),
// loop drivers bounded by real time, and a fixture that checks after each
// test that every tracker is balanced and no descriptor leaked.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "orvane/orvane.hpp"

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

// What each open descriptor is ("socket:[123]", "pipe:[456]", a path), by
// number, for the leak check to name what was left open.
inline std::map<int, std::string> descriptorTargets() {
  std::map<int, std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      out[int(fd)] = n > 0 ? std::string(target, size_t(n)) : std::string("?");
    }
    ::closedir(d);
  }
  return out;
}

// The descriptors of `now` that `before` did not have, or had as another.
inline std::string newDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& now) {
  std::string out;
  for (const auto& [fd, target] : now) {
    const auto was = before.find(fd);
    if (was != before.end() && was->second == target) continue;
    out += (out.empty() ? "" : ", ") + std::to_string(fd) + " -> " + target;
  }
  return out.empty() ? "none" : out;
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

// Whether the body that ends `f` has reached a wait: following what each
// body waits on ends at a pending future that no body ends (a read, a
// timer, an event's waiter). What a test cancels there is the wait itself.
template <class T>
bool reachedWait(const orvane::Future<T>& f) {
  const orvane::FutureBase* top = f.get();
  const orvane::FutureBase* p = top;
  while (p->internalChild) p = p->internalChild.get();
  return p != top && !p->finished() && !p->internalClosure;
}

// The trackers of the runtime's transports and of the HTTP layer.
inline const std::vector<std::string>& trackerNames() {
  static const std::vector<std::string> names = {"stream.transport",
                                                 "stream.server",
                                                 "async.stream.reader",
                                                 "async.stream.writer",
                                                 "http.body.reader",
                                                 "http.body.writer",
                                                 "httpserver.unsecure.connection",
                                                 "httpserver.request",
                                                 "httpclient.connection",
                                                 "httpclient.request",
                                                 "httpclient.response"};
  return names;
}

// After each test: every tracker balanced (those above and a library's own
// names, given by a fixture deriving from this one), the same descriptors
// open as before the test.
class LeakCheck : public ::testing::Test {
 protected:
  LeakCheck() = default;
  explicit LeakCheck(std::vector<std::string> extraTrackers) : extra_(std::move(extraTrackers)) {}

  void SetUp() override {
    loopUntil([] { return false; }, 1);  // the loop's own descriptors exist from here on
    fdsBefore_ = openDescriptors();
    targetsBefore_ = descriptorTargets();
  }
  void TearDown() override {
    // Let closing callbacks run; under load the last connections of a
    // stress run can take a while to wind down, so wait until everything
    // is balanced (a real leak still fails after the bound).
    auto settled = [this] {
      for (const auto& name : names()) {
        auto c = orvane::getTrackerCounter(name);
        if (c.opened != c.closed) return false;
      }
      return openDescriptors() == fdsBefore_;
    };
    loopUntil([] { return false; }, 50);
    loopUntil(settled, 10000);
    for (const auto& name : names()) {
      auto c = orvane::getTrackerCounter(name);
      EXPECT_EQ(c.opened, c.closed) << "tracker " << name;
    }
    EXPECT_EQ(openDescriptors(), fdsBefore_)
        << "descriptors leaked; new since the test began: " << newDescriptors(targetsBefore_, descriptorTargets());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all = trackerNames();
    all.insert(all.end(), extra_.begin(), extra_.end());
    return all;
  }
  int fdsBefore_ = 0;
  std::map<int, std::string> targetsBefore_;

 private:
  std::vector<std::string> extra_;
};

// An outside program running in the background for one test: its output
// is read line by line, its input written; at the end of the test it is
// stopped (input closed, SIGTERM, SIGKILL after a few seconds) and reaped.
class Peer {
 public:
  explicit Peer(const std::vector<std::string>& argv, const std::string& cwd = "") {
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
    stop();
    if (outFd_ >= 0) ::close(outFd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }

  // The next line of the peer's output (what came of it when the time
  // limit passes first; "" when nothing did).
  std::string readLine(int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
      if (takeLine(line)) return line;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::exchange(pending_, std::string());
    }
  }
  // The same while this thread's loop keeps running, for a peer that needs
  // this side to answer before it prints.
  std::string readLineLooping(int timeoutMs = 15000) {
    std::string line;
    bool ended = false;
    loopUntil(
        [&] {
          if (takeLine(line)) return true;
          if (!fill(0) && eof_) ended = true;
          return ended || takeLine(line);
        },
        timeoutMs);
    if (line.empty() && !pending_.empty()) return std::exchange(pending_, std::string());
    return line;
  }
  // Everything the peer writes until it exits (bounded by the time limit).
  std::string readAll(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) break;
    }
    return std::exchange(pending_, std::string());
  }
  void writeInput(const std::string& s) {
    if (inFd_ >= 0) (void)!::write(inFd_, s.data(), s.size());
  }
  // Writes `line` and a newline to the program's standard input.
  bool writeLine(const std::string& line) {
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = inFd_ >= 0 ? ::write(inFd_, out.data() + done, out.size() - done) : -1;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether a line or more output is waiting to be read after at most
  // `timeoutMs`.
  bool readable(int timeoutMs = 0) {
    if (pending_.find('\n') != std::string::npos) return true;
    pollfd p{outFd_, POLLIN, 0};
    return outFd_ >= 0 && ::poll(&p, 1, timeoutMs) > 0;
  }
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
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait(5000) == -1 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
  }

 private:
  // Moves one complete line out of the buffer.
  bool takeLine(std::string& line) {
    size_t nl = pending_.find('\n');
    if (nl == std::string::npos) return false;
    line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
  }
  // Reads what is available within `timeoutMs`; false on time-out or end.
  bool fill(int timeoutMs) {
    if (outFd_ < 0 || eof_) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  std::string pending_;
  bool eof_ = false;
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

}  // namespace httptest
