// Stop signals sent to a child process that installed the handlers: the
// first signal's name is kept, a stop that arrives during start-up is not
// overwritten, a closed terminal (SIGHUP) stops as SIGTERM does unless the
// process was started to ignore it, and a stop wakes an event loop blocked
// in its wait.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "utils/process_state.hpp"

using namespace beacon_chain;

namespace {

// Exit codes of the child: the reason it saw.
int codeOf(std::optional<std::string_view> reason) {
  if (!reason) return 10;
  if (*reason == "SIGINT") return 11;
  if (*reason == "SIGTERM") return 12;
  if (*reason == "SIGHUP") return 14;
  return 13;
}

// Forks a child that installs the handlers (started ignoring SIGHUP, as
// under nohup, when `ignoringHangUp`), reports ready through a pipe and
// polls for a stop; the parent then sends `signals` one after another.
int runChild(std::initializer_list<int> signals, bool ignoringHangUp = false) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (ignoringHangUp) std::signal(SIGHUP, SIG_IGN);
    setupStopHandlers();
    if (processState() != ProcessState::Running || stopping()) _exit(20);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(21);
    for (int i = 0; i < 6000 && !stopping(); ++i) usleep(5000);
    _exit(codeOf(stopping()));
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) return -2;
  // A moment between signals, so that each is delivered before the next.
  for (int s : signals) {
    kill(pid, s);
    usleep(50000);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(StopSignals, TermAndIntRecordTheStop) {
  EXPECT_EQ(runChild({SIGTERM}), 12);
  EXPECT_EQ(runChild({SIGINT}), 11);
  EXPECT_EQ(runChild({SIGINT, SIGINT}), 11);
}

TEST(StopSignals, HangUpStopsUnlessStartedIgnoringIt) {
  EXPECT_EQ(runChild({SIGHUP}), 14);
  EXPECT_EQ(runChild({SIGHUP, SIGTERM}), 14);
  // Under nohup the hang-up stays ignored: only the SIGTERM after it stops.
  EXPECT_EQ(runChild({SIGHUP, SIGTERM}, true), 12);
}

TEST(StopSignals, WakeTheLoopFromItsWait) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    alarm(30);  // a loop that is not woken dies here
    setupStopHandlers();
    wakeOnStop(orvane::getThreadDispatcher().wakeupFd);
    // The loop's only timer is a minute away, and nothing is queued: the
    // pass waits in epoll until the stop wakes it, whether the signal comes
    // before the wait or during it.
    auto sleeping = orvane::sleepAsync(orvane::seconds(60));
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(21);
    orvane::poll();
    _exit(codeOf(stopping()));
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 12) << status;
}

TEST(StopSignals, FirstSignalWinsAndStateNeverReturns) {
  // handler calls in a known order, as the kernel would deliver them one by one
  pid_t pid = fork();
  if (pid == 0) {
    controlCHandler(SIGTERM);  // a stop during start-up ...
    setupStopHandlers();       // ... is not overwritten by Running
    controlCHandler(SIGINT);
    bool ok = processState() == ProcessState::Stopping && stopping() == std::optional<std::string_view>("SIGTERM");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
