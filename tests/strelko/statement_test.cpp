// The run-time filter, and log statements run in-process: laziness, failures
// inside a statement, and the pieces of a line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "strelko/init.hpp"
#include "strelko/log.hpp"
#include "support/support.hpp"

#include <nlohmann/json.hpp>

namespace st {
struct Throwing {};
inline void appendText(std::string&, const Throwing&) { throw std::runtime_error("cannot format"); }

// A value whose formatting logs a line of its own.
struct Chatty {};
inline void appendText(std::string& out, const Chatty&) {
  SVP_INFO("inner line", ("k", 1));
  out += "chatty";
}
}  // namespace st

namespace {

using strelko::LogLevel;
using strelko::TopicState;

void resetFilters() {
  strelko::initLogging();
  for (auto name : strelko::kTopicNames) strelko::setTopicState(name, TopicState::Normal, LogLevel::NONE);
  strelko::runtimeConfig.globalLogLevel.store(LogLevel::NONE);
}

struct FilterCase {
  LogLevel level;
  strelko::TopicList topics;
  bool printed;
};

constexpr strelko::TopicList kNone{};
constexpr auto kMain = strelko::parseTopicList("vp_main");
constexpr auto kMainEngine = strelko::parseTopicList("vp_main vp_engine");
constexpr auto kEngine = strelko::parseTopicList("vp_engine");
constexpr auto kZezeSwitch = strelko::parseTopicList("zeze2r switch");

TEST(LogFilter, DecidesAsConfigured) {
  resetFilters();
  // Before configuration every statement passes.
  for (LogLevel l : {LogLevel::TRACE, LogLevel::FATAL}) {
    EXPECT_TRUE(strelko::topicsMatch(l, kNone));
    EXPECT_TRUE(strelko::topicsMatch(l, kMainEngine));
    EXPECT_TRUE(strelko::topicsMatch(l, kMain));
  }
  strelko::runtimeConfig.globalLogLevel.store(LogLevel::INFO);
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::DEBUG, kNone));
  EXPECT_TRUE(strelko::topicsMatch(LogLevel::WARN, kNone));

  ASSERT_TRUE(strelko::setTopicState("vp_main", TopicState::Required, LogLevel::NONE));
  EXPECT_EQ(strelko::runtimeConfig.totalRequiredTopics.load(), 1);
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::FATAL, kNone));
  EXPECT_TRUE(strelko::topicsMatch(LogLevel::INFO, kMainEngine));
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::INFO, kEngine));
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::DEBUG, kMainEngine));

  // Required -> Disabled -> Required moves the count down and up again.
  ASSERT_TRUE(strelko::setTopicState("vp_main", TopicState::Disabled, LogLevel::NONE));
  EXPECT_EQ(strelko::runtimeConfig.totalRequiredTopics.load(), 0);
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::INFO, kMainEngine));
  ASSERT_TRUE(strelko::setTopicState("vp_main", TopicState::Required, LogLevel::NONE));
  EXPECT_EQ(strelko::runtimeConfig.totalRequiredTopics.load(), 1);
  // The same state again keeps the count and still stores the level.
  ASSERT_TRUE(strelko::setTopicState("vp_main", TopicState::Required, LogLevel::DEBUG));
  EXPECT_EQ(strelko::runtimeConfig.totalRequiredTopics.load(), 1);
  EXPECT_TRUE(strelko::topicsMatch(LogLevel::DEBUG, kMainEngine));
  EXPECT_EQ(strelko::topicRecord("vp_main")->sinks[0].logLevel.load(), LogLevel::DEBUG);

  resetFilters();
  strelko::runtimeConfig.globalLogLevel.store(LogLevel::INFO);
  ASSERT_TRUE(strelko::setTopicState("zeze2r", TopicState::Disabled, LogLevel::NONE));
  ASSERT_TRUE(strelko::setTopicState("switch", TopicState::Normal, LogLevel::TRACE));
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::INFO, kZezeSwitch));
  EXPECT_TRUE(strelko::topicsMatch(LogLevel::TRACE, kZezeSwitch));

  // Topics all below their effective levels: not printed.
  ASSERT_TRUE(strelko::setTopicState("vp_engine", TopicState::Normal, LogLevel::ERROR));
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::WARN, kEngine));

  // While a topic is Enabled only statements carrying it pass the gate.
  ASSERT_TRUE(strelko::setTopicState("vp_main", TopicState::Enabled, LogLevel::NONE));
  EXPECT_EQ(strelko::runtimeConfig.totalEnabledTopics.load(), 1);
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::ERROR, kNone));
  EXPECT_FALSE(strelko::topicsMatch(LogLevel::ERROR, kEngine));
  EXPECT_TRUE(strelko::topicsMatch(LogLevel::ERROR, kMainEngine));
  resetFilters();
  EXPECT_EQ(strelko::runtimeConfig.totalEnabledTopics.load(), 0);
}

// One statement, run again after each change of the configuration, is
// written exactly when the filter says so at every level: its cached answer
// never outlives the setting it was computed under.
TEST(LogFilter, AStatementFollowsEveryChange) {
  resetFilters();
  int written = 0;
  auto statement = [&](LogLevel level) { SVP_LOG(level, "probe", topics = "vp_main vp_engine", ("n", ++written)); };
  const std::vector<std::function<void()>> changes = {
      [] { strelko::runtimeConfig.globalLogLevel.store(LogLevel::INFO); },
      [] { strelko::runtimeConfig.globalLogLevel = LogLevel::WARN; },
      [] { strelko::setTopicState("vp_engine", TopicState::Normal, LogLevel::TRACE); },
      [] { strelko::setTopicState("vp_main", TopicState::Disabled, LogLevel::NONE); },
      [] { strelko::setTopicState("vp_main", TopicState::Required, LogLevel::NONE); },
      [] { strelko::setTopicState("ledger", TopicState::Required, LogLevel::NONE); },
      [] { strelko::setTopicState("ledger", TopicState::Enabled, LogLevel::NONE); },
      [] { strelko::topicRecord("vp_engine")->sinks[0].logLevel.store(LogLevel::FATAL); },
      [] { strelko::runtimeConfig.globalLogLevel.store(LogLevel::TRACE); },
      resetFilters,
  };
  int expected = 0;
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    for (const auto& change : changes) {
      change();
      for (int round = 0; round < 2; ++round)
        for (uint8_t l = 1; l <= static_cast<uint8_t>(LogLevel::FATAL); ++l) {
          const auto level = static_cast<LogLevel>(l);
          const int before = written;
          statement(level);
          EXPECT_EQ(written - before, strelko::topicsMatch(level, kMainEngine) ? 1 : 0)
              << "level " << int(l) << " after change " << (&change - changes.data());
          expected += strelko::topicsMatch(level, kMainEngine) ? 1 : 0;
        }
    }
  });
  EXPECT_EQ(written, expected);
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 2 * 7 * static_cast<int>(changes.size()));
  resetFilters();
}

TEST(LogFilter, UnknownNamesAndSinksChangeNothing) {
  resetFilters();
  EXPECT_FALSE(strelko::setTopicState("VP_MAIN", TopicState::Required, LogLevel::NONE));
  EXPECT_FALSE(strelko::setTopicState("", TopicState::Required, LogLevel::NONE));
  EXPECT_FALSE(strelko::setTopicState("vp_main", 1, TopicState::Required, LogLevel::NONE));
  EXPECT_EQ(strelko::runtimeConfig.totalRequiredTopics.load(), 0);
  EXPECT_EQ(strelko::topicRecord("vp_main")->sinks[0].state.load(), TopicState::Normal);
}

TEST(LogStatement, PropertiesAreEvaluatedOnlyWhenTheLineIsWritten) {
  resetFilters();
  strelko::runtimeConfig.globalLogLevel.store(LogLevel::INFO);
  int evaluated = 0;
  auto probe = [&] { return ++evaluated; };
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    SVP_DEBUG("suppressed", topics = "vp_main", ("n", probe()));
    SVP_INFO("written", topics = "vp_main", ("n", probe()), ("m", probe()));
  });
  EXPECT_EQ(evaluated, 2);
  ASSERT_GE(out.size(), 34u);
  EXPECT_EQ(out.substr(33), " written                                    topics=\"vp_main\" n=1 m=2\n");
  resetFilters();
}

TEST(LogStatement, AFailingFormatterDropsTheWholeLine) {
  resetFilters();
  std::string err;
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    err = svptest::captureFd(STDERR_FILENO, [&] { SVP_INFO("first", ("a", 1), ("bad", st::Throwing{}), ("c", 3)); });
    SVP_INFO("second", ("b", 2));
  });
  EXPECT_EQ(err, "[Strelko] Log message not delivered: firstcannot format\n");
  ASSERT_GE(out.size(), 34u);
  EXPECT_EQ(out.substr(0, 4), "INF ");
  EXPECT_EQ(out.substr(33), " second                                     b=2\n");
}

TEST(LogStatement, AFormatterThatLogsGetsItsOwnLine) {
  resetFilters();
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] { SVP_INFO("outer", ("v", st::Chatty{}), ("w", 2)); });
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(out.substr(33, nl + 1 - 33), " inner line                                 k=1\n");
  EXPECT_EQ(out.substr(nl + 1 + 33), " outer                                      v=chatty w=2\n");
}

TEST(LogStatement, LongLinesArriveWhole) {
  resetFilters();
  const std::string big(10000, 'x');
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] { SVP_INFO("long", ("v", big)); });
  ASSERT_GE(out.size(), 34u);
  EXPECT_EQ(out.substr(33), " long" + std::string(38, ' ') + " v=" + big + "\n");
}

std::string lineOf(LogLevel level, std::string_view topics, std::string_view message) {
  strelko::LineBuffer buf;
  strelko::LogRecord rec;
  strelko::initLogRecord(rec, buf, level, topics, message);
  strelko::setProperty(rec, "k", std::string("a b"));
  return std::string(buf.view());
}

TEST(LogLine, PaddingAndColours) {
  strelko::initLogging();
  strelko::setColorsEnabled(false);
  EXPECT_EQ(lineOf(LogLevel::NOTICE, "", std::string(41, 'm')).substr(33), " " + std::string(41, 'm') + "  k=\"a b\"");
  EXPECT_EQ(lineOf(LogLevel::NOTICE, "", std::string(60, 'm')).substr(33), " " + std::string(60, 'm') + " k=\"a b\"");
  EXPECT_EQ(lineOf(LogLevel::NONE, "", "x").substr(0, 4), "    ");
  strelko::setColorsEnabled(true);
  std::string l = lineOf(LogLevel::ERROR, "eth net", "m");
  strelko::setColorsEnabled(false);
  EXPECT_EQ(l.substr(0, 13), "\x1b[91mERR\x1b[0m ");
  EXPECT_EQ(l.substr(42), std::string(" \x1b[1mm") + std::string(41, ' ') +
                              "\x1b[0m \x1b[91mtopics\x1b[0m=\x1b[93m\"eth net\"\x1b[0m \x1b[91mk\x1b[0m=\x1b[94m\"a "
                              "b\"\x1b[0m");
}

TEST(LogLine, TimestampsAreCachedPerMinute) {
  setenv("TZ", "EST5", 1);
  tzset();
  strelko::LineBuffer b;
  // 2024-05-17 14:03:09.005 UTC is 09:03:09.005 at -05:00.
  strelko::writeTimestampAt(b, 1715954589, 5'000'000);
  EXPECT_EQ(b.view(), "2024-05-17 09:03:09.005-05:00");
  b.clear();
  strelko::writeTimestampAt(b, 1715954639, 999'999'999);
  EXPECT_EQ(b.view(), "2024-05-17 09:03:59.999-05:00");
  // The zone change is seen only with the next minute.
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  b.clear();
  strelko::writeTimestampAt(b, 1715954640, 0);
  EXPECT_EQ(b.view(), "2024-05-17 19:49:00.000+05:45");
  setenv("TZ", "UTC", 1);
  tzset();
  b.clear();
  strelko::writeTimestampAt(b, 1715954641, 0);
  EXPECT_EQ(b.view(), "2024-05-17 19:49:01.000+05:45");
  b.clear();
  strelko::writeTimestampAt(b, 1715954700, 0);
  EXPECT_EQ(b.view(), "2024-05-17 14:05:00.000+00:00");
  unsetenv("TZ");
  tzset();
}

}  // namespace

namespace {

// Each line one JSON object that a JSON reader takes: texts escaped as
// JSON escapes them, numbers and booleans as such, other values in their
// text form, and a formatter's own line a line of its own.
TEST(LogLine, JsonLinesAreOneObjectEach) {
  resetFilters();
  strelko::setJsonLines(true);
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    SVP_NOTICE("said \"so\"\tthen", topics = "vp_main", ("text", std::string("a\nb\x01\\")), ("count", 42),
               ("ok", true), ("list", std::vector<int>{1, 2}), ("inner", st::Chatty{}),
               ("utf8", std::string("\xC3\xA9\xE2\x80\xA6\xFF\xE2\x80\xA8\xC2\x9B")));
  });
  strelko::setJsonLines(false);
  std::vector<nlohmann::json> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(nlohmann::json::parse(out.substr(at, end - at)));
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0]["msg"], "inner line");
  EXPECT_EQ(lines[0]["k"], 1);
  const auto& j = lines[1];
  EXPECT_EQ(j["lvl"], "NTC");
  EXPECT_EQ(j["msg"], "said \"so\"\tthen");
  EXPECT_EQ(j["topics"], "vp_main");
  EXPECT_EQ(j["text"], "a\nb\x01\\");
  EXPECT_EQ(j["count"], 42);
  EXPECT_EQ(j["ok"], true);
  // A value that is no string, number or boolean keeps its key=value form,
  // quotes included, inside the JSON string.
  EXPECT_EQ(j["list"], "\"[1, 2]\"");
  EXPECT_EQ(j["inner"], "chatty");
  EXPECT_EQ(j["ts"].get<std::string>().size(), 29u);
  // Characters as they are, a byte that is no UTF-8 as U+FFFD (a JSON text
  // holds nothing else), and those a text line escapes as \u escapes.
  EXPECT_EQ(j["utf8"], "\xC3\xA9\xE2\x80\xA6\xEF\xBF\xBD\xE2\x80\xA8\xC2\x9B");
  EXPECT_NE(out.find(R"("utf8":")"
                     "\xC3\xA9\xE2\x80\xA6"
                     R"(\ufffd\u2028\u009b")"),
            std::string::npos)
      << out;
}

}  // namespace
