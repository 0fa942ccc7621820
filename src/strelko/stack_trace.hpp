#pragma once
// Symbolised stack traces over libbacktrace, and the last handler for errors
// that nobody awaits.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace strelko {

struct StackTraceEntry {
  std::string procname;                 // function name (demangled)
  int64_t line = 0;                     // 0 when unknown
  std::optional<std::string> filename;  // none when unknown
  uintptr_t programCounter = 0;         // left 0
};

// Creates the libbacktrace state and installs getBacktrace as the provider
// of results::raiseDefect. Safe to call more than once; false when no state
// could be created (traces then have no frames).
bool installStackTraceProvider();

// The calling thread's program counters, outermost first, at most
// `maxLength` (the innermost ones); this function and its caller are left out.
std::vector<uintptr_t> getProgramCounters(int32_t maxLength);

// One entry per function (inlined ones included), outermost first; the
// enclosing function comes before the ones inlined into it. The frame of
// `main` is named "sorvel_verified_proxy" and ends the trace; frames of the
// procedures that raise defects never appear.
std::vector<StackTraceEntry> getDebuggingInfo(const std::vector<uintptr_t>& programCounters, int32_t maxLength);

// "file(line): function" per frame, outermost first, one line each.
std::string formatStackTrace(const std::vector<StackTraceEntry>& entries);

// The text trace of the calling thread's stack (at most 128 frames).
std::string getBacktrace();

// Handles the error that ended an operation nobody awaited: a recoverable
// error (CatchableError) is logged at TRACE and the call returns; anything
// else is logged at FATAL with a stack trace and the process exits with 1.
void catchOrQuit(std::exception_ptr error);

}  // namespace strelko
