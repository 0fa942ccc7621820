/*
 * Ends the process on a defect and turns a stored exception into text. The defect raisers all go
 * through raiseDefect, which writes a report to standard error and aborts; it throws nothing, so
 * no catch handler can stop it.
 */
#include "results/errors.hpp"

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "results/checked.hpp"
#include "results/exception_text.hpp"

namespace results {

namespace {
std::atomic<StackTraceProvider> gProvider{nullptr};

void writeAll(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the loop goes on from where it stopped; an error ends
  // it quietly.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void setStackTraceProvider(StackTraceProvider provider) noexcept { gProvider.store(provider); }
StackTraceProvider stackTraceProvider() noexcept { return gProvider.load(); }

void raiseDefect(std::string_view typeName, std::string_view message) {
  // abort need not flush stdio buffers, so pending standard output is written first.
  std::fflush(stdout);
  std::string report;
  if (auto provider = gProvider.load()) {
    report += "Traceback (most recent call last)\n";
    report += provider();
  }
  report += "Error: unhandled exception: ";
  report += message;
  report += " [";
  report += typeName;
  report += "]\n";
  writeAll(report);
  std::abort();
}

void raiseAssertionDefect(std::string_view message) { raiseDefect("AssertionDefect", message); }

void raiseOverflowDefect() { raiseDefect("OverflowDefect", "over- or underflow"); }
void raiseDivByZeroDefect() { raiseDefect("DivByZeroDefect", "division by zero"); }

}  // namespace results

namespace results {

std::string exceptionText(const std::exception_ptr& e) {
  // Rethrowing a null pointer is undefined, so it is answered with empty text first.
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace results
