#include "utils/process_state.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace beacon_chain {

namespace {

std::atomic<ProcessState> state{ProcessState::Starting};
std::atomic<const char*> shutdownSource{nullptr};
std::atomic<int> wakeFd{-1};
static_assert(std::atomic<ProcessState>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free);

}  // namespace

void controlCHandler(int signal) {
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "SIGTERM";
  const char* expected = nullptr;
  shutdownSource.compare_exchange_strong(expected, name, std::memory_order_acq_rel);
  state.store(ProcessState::Stopping);
  // The event loop resumes an interrupted wait: without a wake-up the stop
  // would be seen only at its next timer or I/O event.
  if (const int fd = wakeFd.load(); fd >= 0) {
    const int saved = errno;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    errno = saved;
  }
}

void wakeOnStop(int fd) { wakeFd.store(fd); }

void setupStopHandlers() {
  std::signal(SIGINT, controlCHandler);
  std::signal(SIGTERM, controlCHandler);
  // A proxy started under nohup (SIGHUP ignored) is meant to outlive its
  // terminal.
  struct sigaction hangUp {};
  if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) std::signal(SIGHUP, controlCHandler);
  auto expected = ProcessState::Starting;
  state.compare_exchange_strong(expected, ProcessState::Running);
}

std::optional<std::string_view> stopping() {
  if (state.load() != ProcessState::Stopping) return std::nullopt;
  const char* source = shutdownSource.load(std::memory_order_acquire);
  return std::string_view(source != nullptr ? source : "Stopped");
}

ProcessState processState() { return state.load(); }

}  // namespace beacon_chain
