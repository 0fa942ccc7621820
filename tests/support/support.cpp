/*
 * Runs work whose effects must stay out of the test process, and hands the outcome back as plain
 * values. Outside programs go through one fork, exec and poll loop, which the node and git helpers
 * build on. Other helpers fork to run a callback under another user or a memory limit, bringing
 * back text through a pipe or a number through the exit status. Output capture stays in this
 * process and swaps a descriptor for the duration of the callback, so anything other threads write
 * there meanwhile is captured too.
 */
#include "support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace svptest {

std::filesystem::path testdataDir() { return SVP_TESTDATA_DIR; }
std::filesystem::path interopDir() { return SVP_INTEROP_DIR; }
std::filesystem::path sourceDir() { return SVP_SOURCE_DIR; }

std::string checkedOutCommit() {
  auto r = runCommand({"git", "-C", sourceDir().string(), "rev-parse", "--short=8", "HEAD"}, "", 30);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  // git prints more than eight digits when eight would be ambiguous; that length, like a failed
  // run, gives the zeros.
  return r.exitCode == 0 && r.out.size() == 8 ? r.out : "00000000";
}

std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<uint8_t> readBinaryFile(const std::filesystem::path& path) {
  std::string s = readTextFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input, int timeoutSeconds) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec drops the child's spare pipe ends at exec, while the dup2 copies on 0 to 2 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Everything the child needs is prepared before fork: callers run this
  // beside other threads, and a child that allocated could deadlock on a
  // lock another thread held at the moment of the fork.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit leaves the parent's copied stdio buffers and exit
    // handlers alone.
    _exit(127);
  }
  // While the parent still held these write ends, its reads of the child's output would never
  // reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // A blocking write of a large input could stall here while the child stalls on a full output
  // pipe that nobody drains.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  CommandResult result;
  size_t written = 0;
  bool inOpen = true;
  if (input.empty()) {
    close(inPipe[1]);
    inOpen = false;
  }
  bool outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[65536];
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read so far is kept. The killed child has no normal exit, so exitCode stays -1.
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    // Slots shift as streams close: with output closed and the other two open, errIdx is 0 and
    // inIdx is 1. An index of -1 means not polled this round.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) {
      outIdx = n;
      fds[n++] = {outPipe[0], POLLIN, 0};
    }
    if (errOpen) {
      errIdx = n;
      fds[n++] = {errPipe[0], POLLIN, 0};
    }
    if (inOpen) {
      inIdx = n;
      fds[n++] = {inPipe[1], POLLOUT, 0};
    }
    int r = poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
    // returning 0 is what ends the stream.
    if (outIdx >= 0 && fds[outIdx].revents) {
      ssize_t k = read(outPipe[0], buf, sizeof buf);
      if (k > 0) result.out.append(buf, static_cast<size_t>(k));
      else outOpen = false;
    }
    if (errIdx >= 0 && fds[errIdx].revents) {
      ssize_t k = read(errPipe[0], buf, sizeof buf);
      if (k > 0) result.err.append(buf, static_cast<size_t>(k));
      else errOpen = false;
    }
    if (inIdx >= 0 && fds[inIdx].revents) {
      ssize_t k = write(inPipe[1], input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // A full pipe (EAGAIN) is retried next round; any other error counts as all written, so the
      // input is closed below.
      if (k < 0 && errno != EAGAIN) written = input.size();
      if (written >= input.size()) {
        close(inPipe[1]);
        inOpen = false;
      }
    }
  }
  if (inOpen) close(inPipe[1]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

CommandResult runNode(const std::string& script, const std::vector<std::string>& args, const std::string& input,
                      int timeoutSeconds) {
  std::vector<std::string> argv{"node", (interopDir() / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, input, timeoutSeconds);
}

std::string captureFd(int fd, const std::function<void()>& f) {
  // Text buffered before the call would otherwise be flushed into the capture.
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/svp_capture_XXXXXX";
  const int tmp = mkstemp(path);
  if (tmp < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  // The open descriptor keeps the nameless file alive; closing it frees the file, also when `f`
  // throws.
  unlink(path);
  const int saved = dup(fd);
  dup2(tmp, fd);
  try {
    f();
  } catch (...) {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    close(tmp);
    throw;
  }
  // Must come before the descriptor is restored, or text still buffered from `f` would miss the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  // `tmp` and `fd` shared one file offset, which the writes left at the end.
  lseek(tmp, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex in test data");
  };
  // Counted after the prefix is gone: "0xabc" throws, "0x" alone gives no bytes, and "0x1f" gives
  // 1 * 16 + 15 = 31.
  if (hex.size() % 2) throw std::runtime_error("odd hex in test data");
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(val(hex[2 * i]) * 16 + val(hex[2 * i + 1]));
  return out;
}

std::string unprivileged(const std::function<std::string()>& f) {
  if (::geteuid() != 0) return f();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group goes first, since a process that has given up root may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = f();
    if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reading to the end before waitpid lets the child finish a text larger than the pipe holds.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The number is the raw wait status: an exit code of 2 shows as 512.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return out;
}

int failuresUnderAddressSpaceLimit(size_t limitBytes, const std::function<int()>& f) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    // Only the soft limit changes, and only in the child; the hard limit stays as getrlimit read
    // it.
    lim.rlim_cur = limitBytes;
    ::setrlimit(RLIMIT_AS, &lim);
    ::_exit(f());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace svptest
