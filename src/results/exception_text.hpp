#pragma once
// The text of a caught error for log lines and close reasons.

#include <exception>
#include <string>

namespace results {

// The error's message; empty for no error, "unknown error" for a thrown
// value that is no std::exception.
std::string exceptionText(const std::exception_ptr& e);

}  // namespace results
