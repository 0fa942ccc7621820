#pragma once
// Stop requests from SIGINT, SIGTERM and SIGHUP (the terminal the proxy
// runs in closed: stopped in order as on SIGTERM, its checkpoint written
// and its database closed, never ended on the spot). The handler only
// records the request (lock-free atomics, so it is async-signal-safe) and
// wakes the event loop; the main procedure polls `stopping` between passes
// of the loop.

#include <cstdint>
#include <optional>
#include <string_view>

namespace beacon_chain {

enum class ProcessState : uint8_t { Starting = 0, Running = 1, Stopping = 2 };

void controlCHandler(int signal);
// Installs the handler for SIGINT, then SIGTERM, then SIGHUP unless the
// process was started to ignore it (nohup), and moves Starting to Running
// (never over a stop that already arrived).
void setupStopHandlers();
// A stop request also writes an 8-byte count to `fd` (an eventfd the event
// loop waits on), so that a loop blocked in its wait returns at once.
void wakeOnStop(int fd);
// The reason of a requested stop: the first signal's name ("SIGINT",
// "SIGTERM", "SIGHUP"), or "Stopped".
std::optional<std::string_view> stopping();
ProcessState processState();

}  // namespace beacon_chain
