/*
 * Runs the start-up steps of logging once, in a fixed order.
 */
#include "strelko/init.hpp"

#include <atomic>
#include <ctime>

#include "strelko/line.hpp"
#include "strelko/stack_trace.hpp"
#include "strelko/topics.hpp"

namespace strelko {

void initLogging() {
  static std::atomic<bool> done{false};
  // exchange lets a single caller through, even when several race.
  if (done.exchange(true)) return;
  setMainThread();
  installStackTraceProvider();
  registerAllTopics();
  decideColors();
  ::tzset();
}

}  // namespace strelko
