/*
 * Turns a log-level string into settings in two stages. The text is cut at semicolons, then
 * colons, then commas; the global level is stored as soon as it is recognised, while topic
 * settings are gathered in a map and applied after the last directive has parsed. A malformed
 * directive therefore raises with the global level already changed and no topic touched.
 */
#include "strelko/level_filter.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "results/errors.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace strelko {

namespace {

// Keeps empty parts and returns at least one part, so updateLogLevel can read directives[0] even
// for an empty string. "a;;b" gives "a", "" and "b". The views point into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

using utils::toLowerAscii;
using utils::toUpperAscii;

// First character exactly (after upper-casing it), the rest without regard
// to case and with underscores ignored.
bool sameLevelName(std::string_view given, std::string_view name) {
  if (given.empty() || toUpperAscii(given[0]) != name[0]) return false;
  size_t j = 1;
  for (size_t i = 1; i < given.size(); ++i) {
    if (given[i] == '_') continue;
    if (j >= name.size() || toLowerAscii(given[i]) != toLowerAscii(name[j])) return false;
    ++j;
  }
  // The whole name must be used up: "in_fo" matches INFO, "INF" does not.
  return j == name.size();
}

// The index is cast to LogLevel, so the order here must follow the enum's values.
constexpr std::array<std::string_view, 8> kLevelWords = {"NONE",   "TRACE", "DEBUG", "INFO",
                                                         "NOTICE", "WARN",  "ERROR", "FATAL"};

// isLevel tells which of level and state counts; the other is a filler.
struct Directive {
  std::string_view word;
  bool isLevel;
  LogLevel level;
  TopicState state;
};
constexpr Directive kDirectives[] = {
    {"trace", true, LogLevel::TRACE, {}},
    {"trc", true, LogLevel::TRACE, {}},
    {"debug", true, LogLevel::DEBUG, {}},
    {"dbg", true, LogLevel::DEBUG, {}},
    {"info", true, LogLevel::INFO, {}},
    {"inf", true, LogLevel::INFO, {}},
    {"notice", true, LogLevel::NOTICE, {}},
    {"ntc", true, LogLevel::NOTICE, {}},
    {"not", true, LogLevel::NOTICE, {}},
    {"warn", true, LogLevel::WARN, {}},
    {"wrn", true, LogLevel::WARN, {}},
    {"error", true, LogLevel::ERROR, {}},
    {"err", true, LogLevel::ERROR, {}},
    {"fatal", true, LogLevel::FATAL, {}},
    {"fat", true, LogLevel::FATAL, {}},
    {"required", false, {}, TopicState::Required},
    {"disabled", false, {}, TopicState::Disabled},
};

// A topic named only in a state directive keeps level NONE; one named only in a level directive
// keeps state Normal.
struct Settings {
  TopicState state = TopicState::Normal;
  LogLevel level = LogLevel::NONE;
};

}  // namespace

void updateLogLevel(std::string_view spec) {
  const std::vector<std::string_view> directives = split(spec, ';');
  bool found = false;
  for (size_t i = 0; i < kLevelWords.size(); ++i) {
    if (sameLevelName(directives[0], kLevelWords[i])) {
      runtimeConfig.globalLogLevel.store(static_cast<LogLevel>(i), std::memory_order_release);
      found = true;
      break;
    }
  }
  if (!found) throw results::ValueError("Please specify one of TRACE, DEBUG, INFO, NOTICE, WARN, ERROR or FATAL");
  if (directives.size() == 1) return;

  std::map<std::string, Settings> topicSettings;
  for (size_t d = 1; d < directives.size(); ++d) {
    const std::vector<std::string_view> parts = split(directives[d], ':');
    // Exactly one colon is required, so an empty directive, as after a trailing semicolon, raises
    // too.
    if (parts.size() != 2)
      throw results::ValueError("Please use the following syntax 'DEBUG: topic1,topic2; INFO: topic3'.");
    std::string word = toLowerAscii(utils::stripBlanks(parts[0]));
    const Directive* directive = nullptr;
    for (const Directive& candidate : kDirectives)
      if (candidate.word == word) directive = &candidate;
    if (directive == nullptr)
      throw results::ValueError("'" + std::string(parts[0]) + "' is not a recognized log level.");
    for (std::string_view topic : split(parts[1], ',')) {
      // Directives for one topic merge: "DEBUG: a; REQUIRED: a" gives topic a both settings, and
      // of two levels the later wins.
      Settings& s = topicSettings[std::string(utils::stripBlanks(topic))];
      if (directive->isLevel) s.level = directive->level;
      else s.state = directive->state;
    }
  }
  for (const auto& entry : topicSettings) {
    const std::string& topic = entry.first;
    if (!setTopicState(topic, entry.second.state, entry.second.level))
      SVP_WARN("Unrecognized logging topic", ("topic", topic));
  }
}

}  // namespace strelko
