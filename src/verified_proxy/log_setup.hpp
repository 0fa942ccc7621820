#pragma once
// Connects the log-level option to the logging library and writes the
// last line of a process that cannot start.

#include <string>
#include <string_view>

#include "verified_proxy/cli/value_parsers.hpp"

namespace verified_proxy {

// Applies a log-level string: a global level, then optional
// "LEVEL: topic, topic" directives separated by ";". Raises
// results::ValueError with the user-facing message. The global level NONE
// is refused: it would silence every line, fatal ones included.
void updateLogLevel(std::string_view spec);

// Applies the log format (JSON lines, colours or none; "auto": colours on a
// terminal) and `logLevel`. On an invalid level string writes "Invalid
// value for --log-level=<level string>. <message>" to standard error, the
// string's control bytes written out (utils::visibleText), and returns
// false: the caller ends with status 1.
bool setupLogging(std::string_view logLevel, StdoutLogKind format = StdoutLogKind::autoKind);

// Writes the text and a line end to standard error; errors are ignored.
void writePanicLine(std::string_view text);

}  // namespace verified_proxy
