/*
 * Begins, ends or abandons the line of one log statement: runStatement calls beginStatement,
 * evaluates the properties, then calls endStatement, and an exception on the way leads to
 * failStatement instead.
 */
#include <string>

#include "results/errors.hpp"
#include "strelko/log.hpp"

namespace strelko::detail {

void beginStatement(LogRecord& record, LineBuffer& buffer, LogLevel level, std::string_view topics,
                    std::string_view message) {
  initLogRecord(record, buffer, level, topics, message);
}

void endStatement(LogRecord& record) noexcept {
  logAllDynamicProperties(record);
  flushRecord(record);
}

void failStatement(LogRecord& record, std::string_view message, std::exception_ptr error) noexcept {
  // No bytes may stay behind: runStatement takes a nonempty thread buffer as the sign of an outer
  // statement still writing.
  abandonRecord(record);
  std::string text;
  try {
    try {
      std::rethrow_exception(error);
    } catch (const results::CatchableError& e) {
      text = e.message();
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "unknown error";
    }
  } catch (...) {
    // Not even the error text could be had; report the message alone.
  }
  logLoggingFailure(message, text);
}

}  // namespace strelko::detail
