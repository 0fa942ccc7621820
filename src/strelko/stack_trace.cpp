/*
 * Walks the calling thread's stack for raw addresses, turns them into named entries and prints
 * those as text; getBacktrace chains the three steps and is what installStackTraceProvider hands
 * to the results code. The lookups share one libbacktrace state, so before installation, or when
 * built without that library, the steps yield no entries and the text is empty. catchOrQuit adds
 * such a trace to the fatal line before it ends the process.
 */
#include "strelko/stack_trace.hpp"

#include <cxxabi.h>
#include <atomic>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "results/errors.hpp"
#include "strelko/log.hpp"

#ifdef SVP_BACKTRACE_H
#include SVP_BACKTRACE_H
#endif

namespace strelko {

namespace {

#ifdef SVP_BACKTRACE_H
// Made once, read by whichever thread prints a trace.
std::atomic<backtrace_state*> gState{nullptr};

void onError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {
  // Missing debug information or symbols only make frames disappear.
}

struct PcWalk {
  std::vector<uintptr_t>* out;
  int32_t maxLength;
};

// A nonzero return stops the walk. Frames arrive innermost first, so the limit cuts off the
// outermost callers.
int onFrame(void* data, uintptr_t pc) {
  auto* walk = static_cast<PcWalk*>(data);
  if (static_cast<int64_t>(walk->out->size()) >= walk->maxLength) return 1;
  walk->out->push_back(pc);
  return 0;
}

// The demangler returns a malloc'd string, hence the free; a name it cannot decode, such as a C
// function's, comes back as given.
std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

void onSymbol(void* data, uintptr_t /*pc*/, const char* symname, uintptr_t /*symval*/, uintptr_t /*symsize*/) {
  if (symname != nullptr) *static_cast<std::optional<std::string>*>(data) = demangle(symname);
}

struct InfoWalk {
  std::vector<StackTraceEntry>* out;
  int32_t maxLength;
  // Set once main is recorded; the next callback then returns 1, which ends the walk.
  bool done;
};

// The procedures that write traces and raise defects: never shown.
bool isHiddenFrame(std::string_view name) {
  static constexpr std::string_view kHidden[] = {
      "writeStackTrace",      "rawWriteStackTrace", "auxWriteStackTraceWithOverride", "raiseExceptionEx", "raiseDefect",
      "raiseAssertionDefect", "raiseResultDefect"};
  return std::any_of(std::begin(kHidden), std::end(kHidden),
                     [&](std::string_view h) { return name.find(h) != std::string_view::npos; });
}

// The program's top-level procedure; its callers are never shown.
bool isTopLevel(std::string_view name) { return name == "main"; }

// Runs once per function at an address, inlined ones first and the enclosing one last. Hidden
// frames are skipped without using up maxLength, while inlined functions each take a place in it.
int onPcInfo(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* walk = static_cast<InfoWalk*>(data);
  if (walk->done || static_cast<int64_t>(walk->out->size()) >= walk->maxLength) return 1;
  std::optional<std::string> name;
  bool demangled = false;
  if (function != nullptr) {
    name = function;
  } else {
    // Without a function name from the debug information, the symbol table may still have one.
    // onSymbol demangles it at once, and the flag keeps it from being demangled again.
    backtrace_syminfo(gState.load(), pc, onSymbol, onError, &name);
    demangled = true;
  }
  if (name && isHiddenFrame(*name)) return 0;
  StackTraceEntry entry;
  if (!name) {
    char buf[24];
    // Prefix, 16 digits and the terminator take 19 of the 24 bytes.
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(pc));
    entry.procname = buf;
  } else if (isTopLevel(*name)) {
    entry.procname = "sorvel_verified_proxy";
    walk->done = true;
  } else {
    entry.procname = demangled ? *name : demangle(name->c_str());
    if (isHiddenFrame(entry.procname)) return 0;
  }
  if (filename != nullptr && filename[0] != '\0') entry.filename = filename;
  entry.line = lineno;
  walk->out->push_back(std::move(entry));
  return 0;
}
#endif

}  // namespace

bool installStackTraceProvider() {
#ifdef SVP_BACKTRACE_H
  static std::once_flag once;
  // The 1 asks for a state that threads may share. A failed creation is not retried: later calls
  // find null and return false.
  std::call_once(once, [] { gState.store(backtrace_create_state(nullptr, 1, onError, nullptr)); });
  if (gState == nullptr) return false;
  results::setStackTraceProvider(&getBacktrace);
  return true;
#else
  return false;
#endif
}

[[gnu::noinline]] std::vector<uintptr_t> getProgramCounters(int32_t maxLength) {
  std::vector<uintptr_t> pcs;
#ifdef SVP_BACKTRACE_H
  if (gState == nullptr || maxLength <= 0) return pcs;
  pcs.reserve(static_cast<size_t>(maxLength));
  PcWalk walk{&pcs, maxLength};
  // The 2 skips this function and its caller; noinline here and on getBacktrace keeps that count
  // right.
  backtrace_simple(gState.load(), 2, onFrame, onError, &walk);
  std::reverse(pcs.begin(), pcs.end());
#else
  (void)maxLength;
#endif
  return pcs;
}

std::vector<StackTraceEntry> getDebuggingInfo(const std::vector<uintptr_t>& programCounters, int32_t maxLength) {
  std::vector<StackTraceEntry> entries;
#ifdef SVP_BACKTRACE_H
  if (gState == nullptr || maxLength <= 0) return entries;
  entries.reserve(static_cast<size_t>(maxLength));
  InfoWalk walk{&entries, maxLength, false};
  // Addresses come outermost first, so walking backwards meets the innermost function first, and
  // when maxLength runs out it is the outer callers that are lost. The reverse afterwards restores
  // the order.
  for (auto it = programCounters.rbegin(); it != programCounters.rend(); ++it) {
    if (backtrace_pcinfo(gState.load(), *it, onPcInfo, onError, &walk) != 0) break;
  }
  std::reverse(entries.begin(), entries.end());
#else
  (void)programCounters;
  (void)maxLength;
#endif
  return entries;
}

std::string formatStackTrace(const std::vector<StackTraceEntry>& entries) {
  std::string s;
  s.reserve(2048);
  for (const StackTraceEntry& e : entries) {
    s += e.filename ? *e.filename : "???";
    s += '(';
    s += std::to_string(e.line);
    s += "): ";
    s += e.procname;
    s += '\n';
  }
  return s;
}

[[gnu::noinline]] std::string getBacktrace() {
  return formatStackTrace(getDebuggingInfo(getProgramCounters(128), 128));
}

void catchOrQuit(std::exception_ptr error) {
  std::string message = "unknown error";
  bool recoverable = false;
  try {
    std::rethrow_exception(error);
  } catch (const results::CatchableError& e) {
    recoverable = true;
    message = e.message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  if (recoverable) {
    SVP_TRACE("Async operation ended with a recoverable error", ("err", message));
    return;
  }
  // The trace of the code that called us, not of the statement's internals.
  const std::string trace = "Traceback (most recent call last, using override)\n" + getBacktrace();
  SVP_FATAL("Fatal exception reached", ("err", message), ("stackTrace", trace));
  // Reached even when the filter drops the fatal line.
  std::exit(1);
}

}  // namespace strelko
