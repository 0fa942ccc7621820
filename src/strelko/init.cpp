#include "strelko/init.hpp"

#include <ctime>

#include "strelko/line.hpp"
#include "strelko/stack_trace.hpp"
#include "strelko/topics.hpp"

namespace strelko {

void initLogging() {
  static bool done = false;
  if (done) return;
  done = true;
  setMainThread();
  installStackTraceProvider();
  registerAllTopics();
  decideColors();
  ::tzset();
}

}  // namespace strelko
