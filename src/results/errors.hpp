#pragma once
// The root of every recoverable error, and the fatal path for defects.
//
// Recoverable errors are C++ exceptions deriving from CatchableError; each
// carries its type name (as the system prints it), a message and an optional
// parent error. Defects (broken invariants) never throw: they go through
// raiseDefect, which reports and ends the process.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace results {

class CatchableError : public std::exception {
 public:
  CatchableError() = default;
  explicit CatchableError(std::string message) : message_(std::move(message)) {}
  CatchableError(std::string message, std::exception_ptr parent)
      : message_(std::move(message)), parent_(std::move(parent)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& parent() const noexcept { return parent_; }
  // The error's type name as logs and reports show it ("ValueError", ...).
  virtual const char* name() const noexcept { return "CatchableError"; }

 protected:
  std::string message_;
  std::exception_ptr parent_;
};

}  // namespace results

// Declares a recoverable error type `Name` deriving from `Base`, whose name()
// is "Name". Constructors are inherited from the base.
#define SVP_DECLARE_ERROR(Name, Base)                            \
  class Name : public Base {                                     \
    using BaseType = Base;                                       \
                                                                 \
   public:                                                       \
    using BaseType::BaseType;                                    \
    const char* name() const noexcept override { return #Name; } \
  }

namespace results {

// A value that is not acceptable where it appears (bad text, bad range).
SVP_DECLARE_ERROR(ValueError, CatchableError);

// Ends the process: writes the stack trace (when a provider is installed)
// and "Error: unhandled exception: <message> [<typeName>]" to stderr, then
// aborts. Every defect of the codebase goes through here.
[[noreturn]] void raiseDefect(std::string_view typeName, std::string_view message);

// A failed internal assertion.
[[noreturn]] void raiseAssertionDefect(std::string_view message);

// The provider of symbolised stack traces used by raiseDefect. The logging
// library installs one at start-up; without it, reports carry no frames.
using StackTraceProvider = std::string (*)();
void setStackTraceProvider(StackTraceProvider provider) noexcept;
StackTraceProvider stackTraceProvider() noexcept;

}  // namespace results

// Checks an invariant in every build; a failure is a defect.
#define SVP_ASSERT(cond, msg)               \
  do {                                      \
    if (!(cond)) [[unlikely]]               \
      ::results::raiseAssertionDefect(msg); \
  } while (0)
