#include "verified_proxy/log_setup.hpp"

#include <unistd.h>

#include "results/errors.hpp"
#include "strelko/level_filter.hpp"
#include "strelko/line.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"
#include "utils/utf8text.hpp"

namespace verified_proxy {

namespace {

// False when the text could not be written whole.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The global level names NONE under the level-name rule: the first
// character (upper-cased) exactly, the rest ignoring case and underscores.
bool namesLevelNone(std::string_view globalDirective) {
  if (globalDirective.empty() || (globalDirective[0] != 'N' && globalDirective[0] != 'n')) return false;
  std::string rest;
  for (char c : globalDirective.substr(1)) {
    if (c != '_') rest += utils::toLowerAscii(c);
  }
  return rest == "one";
}

}  // namespace

void updateLogLevel(std::string_view spec) {
  if (namesLevelNone(spec.substr(0, spec.find(';'))))
    throw results::ValueError("Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL");
  strelko::updateLogLevel(spec);
}

bool setupLogging(std::string_view logLevel, StdoutLogKind format) {
  // "auto" keeps what the start decided: colours on a terminal only.
  switch (format) {
    case StdoutLogKind::json: strelko::setJsonLines(true); break;
    case StdoutLogKind::colors: strelko::setColorsEnabled(true); break;
    case StdoutLogKind::nocolors:
    case StdoutLogKind::none: strelko::setColorsEnabled(false); break;
    case StdoutLogKind::autoKind: break;
  }
  try {
    updateLogLevel(logLevel);
  } catch (const results::ValueError& e) {
    std::string text =
        "Invalid value for --log-level=" + utils::visibleText(logLevel) + ". " + utils::visibleText(e.message()) + "\n";
    if (!writeAll(STDERR_FILENO, text)) writeAll(STDOUT_FILENO, text);
    return false;
  }
  return true;
}

void writePanicLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

}  // namespace verified_proxy
