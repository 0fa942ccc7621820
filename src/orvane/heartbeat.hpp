#pragma once
// A loop that runs a body once per interval, paced by the monotonic clock,
// until cancelled. A late round is reported through `log` (the caller logs
// it under its own topics): "Missed multiple heartbeats" (info) when the
// delay exceeds one interval, else "Missed heartbeat" (debug).

#include <functional>
#include <string>
#include <string_view>

#include "orvane/futures.hpp"
#include "orvane/time.hpp"
#include "orvane/timer.hpp"

namespace orvane {

enum class HeartbeatLogLevel : uint8_t { Debug, Info };

// Called with the level, the message, and the properties `heartbeat` (the
// name), `delay` and `hinterval` (the interval).
using MissedHeartbeatLog = std::function<void(HeartbeatLogLevel level, std::string_view message,
                                              std::string_view heartbeat, Duration delay, Duration hinterval)>;

// `body` is called each round and returns a Future<void>. With `sleepFirst`
// the first round starts one interval after the call. Cancellation arrives
// at the sleep or inside the body. Raises: CancelledError and the body's.
template <class Body>
Future<void> heartbeat(std::string name, Duration interval, Body body, MissedHeartbeatLog log,
                       bool sleepFirst = false) {
  if (sleepFirst) {
    auto first = sleepAsync(interval);
    co_await first;
  }
  Moment next = Moment::now();
  for (;;) {
    auto round = body();
    co_await round;
    next += interval;
    Moment now = Moment::now();
    Future<void> pause;
    if (now > next) {
      Duration delay = now - next;
      if (log) {
        if (interval < delay) log(HeartbeatLogLevel::Info, "Missed multiple heartbeats", name, delay, interval);
        else log(HeartbeatLogLevel::Debug, "Missed heartbeat", name, delay, interval);
      }
      next = now + interval;
      pause = sleepAsync(interval);
    } else {
      pause = sleepAsync(next - now);
    }
    co_await pause;
  }
}

}  // namespace orvane
