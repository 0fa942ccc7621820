/*
 * Tracks the run state and the stop signal in two atomics, lock-free because a signal handler
 * writes them while ordinary code polls through stopping().
 */
#include "beacon_chain/process_state.hpp"

#include <atomic>
#include <csignal>

namespace beacon_chain {

namespace {

std::atomic<ProcessState> state{ProcessState::Starting};
std::atomic<const char*> shutdownSource{nullptr};
static_assert(std::atomic<ProcessState>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free);

}  // namespace

void controlCHandler(int signal) {
  const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
  const char* expected = nullptr;
  // The first signal's name wins; it is stored before the state, so a reader seeing Stopping finds
  // it.
  shutdownSource.compare_exchange_strong(expected, name, std::memory_order_acq_rel);
  state.store(ProcessState::Stopping);
}

void setupStopHandlers() {
  std::signal(SIGINT, controlCHandler);
  std::signal(SIGTERM, controlCHandler);
  auto expected = ProcessState::Starting;
  // Fails if a signal has already set Stopping, so Running never overwrites it.
  state.compare_exchange_strong(expected, ProcessState::Running);
}

std::optional<std::string_view> stopping() {
  if (state.load() != ProcessState::Stopping) return std::nullopt;
  const char* source = shutdownSource.load(std::memory_order_acquire);
  return std::string_view(source != nullptr ? source : "Stopped");
}

ProcessState processState() { return state.load(); }

}  // namespace beacon_chain
