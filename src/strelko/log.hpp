#pragma once
// Log statements.
//
//   SVP_INFO("Query completed", topics = "vp_frontend", ("method", name), ("elapsed", d));
//   SVP_WARN("Unrecognized logging topic", ("topic", t));
//   SVP_LOG(level, "message", ...)                  // a level known only at run time
//
// After the message come, in any order, at most one `topics = "a b"` (topic
// names separated by blanks, each checked when the program is built) and the
// properties as ("name", expression) pairs, written in the order given. The
// filter runs first; the properties are evaluated only when the line will be
// written. A property that throws while being formatted drops the whole line
// (nothing of it reaches stdout) and the statement is reported on stderr; no
// error ever leaves a statement. The properties are evaluated inside a
// lambda: clang 14 cannot capture structured bindings there, so name such a
// value with a plain variable first.

#include <exception>
#include <memory>
#include <string_view>

#include "strelko/line.hpp"
#include "strelko/topics.hpp"
#include "strelko/values.hpp"

namespace strelko::detail {

// The `topics = "..."` option of a statement.
struct TopicSpec {
  std::string_view text;
};
// constexpr rather than consteval: clang 16 refuses a consteval operator
// called in a template; the topic list is still built when compiling.
struct TopicsKey {
  constexpr TopicSpec operator=(std::string_view text) const { return TopicSpec{text}; }
};
[[maybe_unused]] inline constexpr TopicsKey topics{};
struct NoMoreTopics {};

consteval TopicList statementTopics(NoMoreTopics) { return TopicList{}; }
consteval TopicList statementTopics(TopicSpec spec, NoMoreTopics) { return parseTopicList(spec.text); }

// Starts the record in the thread's buffer, or in `spare` when a formatter
// of an outer statement on this thread is itself logging.
void beginStatement(LogRecord& record, LineBuffer& spare, LogLevel level, std::string_view topics,
                    std::string_view message);
void endStatement(LogRecord& record) noexcept;
void failStatement(LogRecord& record, std::string_view message, std::exception_ptr error) noexcept;

template <class F>
[[gnu::noinline]] void runStatement(LogLevel level, std::string_view topics, std::string_view message,
                                    F&& properties) noexcept {
  LogRecord record;
  std::unique_ptr<LineBuffer> spare;
  try {
    LineBuffer& thread = threadLineBuffer();
    if (thread.size() != 0) spare = std::make_unique<LineBuffer>();
    beginStatement(record, spare != nullptr ? *spare : thread, level, topics, message);
    properties(record);
    endStatement(record);
  } catch (...) {
    failStatement(record, message, std::current_exception());
  }
}

}  // namespace strelko::detail

// Preprocessor helpers: a for-each over the statement's arguments, and a
// test for "is this argument parenthesised" (a property) or not (topics).
#define SVP_PP_EXPAND(...) SVP_PP_EXPAND4(SVP_PP_EXPAND4(SVP_PP_EXPAND4(SVP_PP_EXPAND4(__VA_ARGS__))))
#define SVP_PP_EXPAND4(...) SVP_PP_EXPAND3(SVP_PP_EXPAND3(SVP_PP_EXPAND3(SVP_PP_EXPAND3(__VA_ARGS__))))
#define SVP_PP_EXPAND3(...) SVP_PP_EXPAND2(SVP_PP_EXPAND2(SVP_PP_EXPAND2(SVP_PP_EXPAND2(__VA_ARGS__))))
#define SVP_PP_EXPAND2(...) SVP_PP_EXPAND1(SVP_PP_EXPAND1(SVP_PP_EXPAND1(SVP_PP_EXPAND1(__VA_ARGS__))))
#define SVP_PP_EXPAND1(...) __VA_ARGS__
#define SVP_PP_FOR_EACH(macro, ...) __VA_OPT__(SVP_PP_EXPAND(SVP_PP_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define SVP_PP_FOR_EACH_STEP(macro, a1, ...) \
  macro(a1) __VA_OPT__(SVP_PP_FOR_EACH_AGAIN SVP_PP_PARENS(macro, __VA_ARGS__))
#define SVP_PP_PARENS ()
#define SVP_PP_FOR_EACH_AGAIN() SVP_PP_FOR_EACH_STEP
#define SVP_PP_CAT(a, b) SVP_PP_CAT_I(a, b)
#define SVP_PP_CAT_I(a, b) a##b
#define SVP_PP_UNPAREN(...) __VA_ARGS__
#define SVP_PP_IS_PAREN(x) SVP_PP_IS_PAREN_CHECK(SVP_PP_IS_PAREN_PROBE x)
#define SVP_PP_IS_PAREN_PROBE(...) ~, 1
#define SVP_PP_IS_PAREN_CHECK(...) SVP_PP_IS_PAREN_CHECK_N(__VA_ARGS__, 0, ~)
#define SVP_PP_IS_PAREN_CHECK_N(x, n, ...) n

#define SVP_LOG_TOPIC_ARG_(arg) SVP_PP_CAT(SVP_LOG_TOPIC_ARG_IF_PROP_, SVP_PP_IS_PAREN(arg))(arg)
#define SVP_LOG_TOPIC_ARG_IF_PROP_1(arg)
#define SVP_LOG_TOPIC_ARG_IF_PROP_0(arg) arg,
#define SVP_LOG_PROP_ARG_(arg) SVP_PP_CAT(SVP_LOG_PROP_ARG_IF_PROP_, SVP_PP_IS_PAREN(arg))(arg)
#define SVP_LOG_PROP_ARG_IF_PROP_1(arg) ::strelko::setProperty(svpLogRecord_, SVP_PP_UNPAREN arg);
#define SVP_LOG_PROP_ARG_IF_PROP_0(arg)

#define SVP_LOG(level, message, ...)                                                              \
  do {                                                                                            \
    constexpr ::strelko::TopicList svpLogTopics_ = [] {                                           \
      using ::strelko::detail::topics;                                                            \
      return ::strelko::detail::statementTopics(                                                  \
          SVP_PP_FOR_EACH(SVP_LOG_TOPIC_ARG_, __VA_ARGS__)::strelko::detail::NoMoreTopics{});     \
    }();                                                                                          \
    const ::strelko::LogLevel svpLogLevel_ = (level);                                             \
    static constinit ::strelko::SiteFilter svpLogSite_;                                           \
    if (::strelko::siteEnabled(svpLogSite_, svpLogLevel_, svpLogTopics_)) [[unlikely]] {          \
      ::strelko::detail::runStatement(svpLogLevel_, svpLogTopics_.text, (message),                \
                                      [&]([[maybe_unused]] ::strelko::LogRecord& svpLogRecord_) { \
                                        SVP_PP_FOR_EACH(SVP_LOG_PROP_ARG_, __VA_ARGS__)           \
                                      });                                                         \
    }                                                                                             \
  } while (0)

#define SVP_TRACE(...) SVP_LOG(::strelko::LogLevel::TRACE, __VA_ARGS__)
#define SVP_DEBUG(...) SVP_LOG(::strelko::LogLevel::DEBUG, __VA_ARGS__)
#define SVP_INFO(...) SVP_LOG(::strelko::LogLevel::INFO, __VA_ARGS__)
#define SVP_NOTICE(...) SVP_LOG(::strelko::LogLevel::NOTICE, __VA_ARGS__)
#define SVP_WARN(...) SVP_LOG(::strelko::LogLevel::WARN, __VA_ARGS__)
#define SVP_ERROR(...) SVP_LOG(::strelko::LogLevel::ERROR, __VA_ARGS__)
#define SVP_FATAL(...) SVP_LOG(::strelko::LogLevel::FATAL, __VA_ARGS__)
