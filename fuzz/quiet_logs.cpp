// Linked into every libFuzzer binary: the code under test logs as it would in
// the proxy (a WebSocket session writes trace lines for every frame), which
// at millions of inputs costs far more than the decoding and floods the
// terminal. A global level above FATAL lets no statement through, and the
// properties of a statement are then never evaluated.
#include "strelko/topics.hpp"

namespace {

const bool logsOff = [] {
  strelko::runtimeConfig.globalLogLevel.store(
      static_cast<strelko::LogLevel>(static_cast<uint8_t>(strelko::LogLevel::FATAL) + 1));
  return true;
}();

}  // namespace
