#pragma once
// Log levels, topics and the run-time filter every log statement asks first.
//
// Each topic name has one settings record for the life of the process. A
// statement resolves its topic names to record addresses when the program is
// built (topicIndex is consteval), so the filter never looks a name up: it
// reads the global level, the two topic counts and two bytes per topic.
//
// Every change of a setting moves the filter's generation on. A statement
// keeps, beside the generation it was asked under, the levels its topics
// let through (siteEnabled), so that while nothing changes its check is two
// loads and a compare.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "utils/threads.hpp"

namespace strelko {

enum class LogLevel : uint8_t { NONE = 0, TRACE, DEBUG, INFO, NOTICE, WARN, ERROR, FATAL };

enum class TopicState : uint8_t { Normal = 0, Enabled, Required, Disabled };

// Moves on with every change of a filter setting; starts at 1, so that a
// statement's cache of 0 is never current.
inline std::atomic<uint64_t> filterGeneration{1};

// An atomic filter setting: std::atomic's reads and writes, each write
// moving the generation on after it.
template <class T>
class FilterSetting {
 public:
  constexpr FilterSetting(T v) noexcept : value_(v) {}
  FilterSetting(const FilterSetting&) = delete;
  FilterSetting& operator=(const FilterSetting&) = delete;

  T load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_.load(order); }
  operator T() const noexcept { return load(); }
  void store(T v, std::memory_order order = std::memory_order_seq_cst) noexcept {
    value_.store(v, order);
    changed();
  }
  T operator=(T v) noexcept {
    store(v);
    return v;
  }
  T exchange(T v, std::memory_order order = std::memory_order_seq_cst) noexcept {
    const T old = value_.exchange(v, order);
    changed();
    return old;
  }
  T fetch_add(T d, std::memory_order order = std::memory_order_seq_cst) noexcept requires std::is_integral_v<T> {
    const T old = value_.fetch_add(d, order);
    changed();
    return old;
  }
  T fetch_sub(T d, std::memory_order order = std::memory_order_seq_cst) noexcept requires std::is_integral_v<T> {
    const T old = value_.fetch_sub(d, order);
    changed();
    return old;
  }

 private:
  // After the value: a statement that reads the new generation reads the
  // new value.
  static void changed() noexcept { filterGeneration.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<T> value_;
};

// The settings of one topic for the one log sink.
struct SinkTopicSettings {
  FilterSetting<TopicState> state{TopicState::Normal};
  FilterSetting<LogLevel> logLevel{LogLevel::NONE};  // NONE: use the global level
};

inline constexpr size_t kSinkCount = 1;

struct TopicSettings {
  SinkTopicSettings sinks[kSinkCount];
};

struct RuntimeConfig {
  FilterSetting<LogLevel> globalLogLevel{LogLevel::NONE};
  FilterSetting<int64_t> totalEnabledTopics{0};
  FilterSetting<int64_t> totalRequiredTopics{0};
};
extern RuntimeConfig runtimeConfig;

// Every topic the system logs under, in order of registration.
inline constexpr std::array<std::string_view, 101> kTopicNames = {"tavrin",
                                                                  "deflate",
                                                                  "ws-session",
                                                                  "core_db",
                                                                  "zeze2r",
                                                                  "lpstream",
                                                                  "connection",
                                                                  "secure",
                                                                  "identify",
                                                                  "transport",
                                                                  "muxedupgrade",
                                                                  "upgrade",
                                                                  "multistream",
                                                                  "connmanager",
                                                                  "dialer",
                                                                  "nameresolver",
                                                                  "orvanestream",
                                                                  "tcptransport",
                                                                  "dnsresolver",
                                                                  "autotls",
                                                                  "acme",
                                                                  "api",
                                                                  "broker",
                                                                  "utils",
                                                                  "client",
                                                                  "wstransport",
                                                                  "http-server",
                                                                  "jsonrpc",
                                                                  "server",
                                                                  "ws",
                                                                  "ws-server",
                                                                  "lsquic",
                                                                  "quictransport",
                                                                  "futures",
                                                                  "bufferstream",
                                                                  "memorytransport",
                                                                  "mplexchannel",
                                                                  "mplexcoder",
                                                                  "mplex",
                                                                  "yamux",
                                                                  "noise",
                                                                  "discovery",
                                                                  "rendezvous",
                                                                  "kad-dht",
                                                                  "rtable",
                                                                  "find",
                                                                  "get",
                                                                  "put",
                                                                  "provider",
                                                                  "autonat",
                                                                  "v2",
                                                                  "autonatv2",
                                                                  "service",
                                                                  "relay",
                                                                  "relay-transport",
                                                                  "relay-client",
                                                                  "relay-utils",
                                                                  "identifypusher",
                                                                  "natservice",
                                                                  "plum",
                                                                  "autonatservice",
                                                                  "autorelay",
                                                                  "hpservice",
                                                                  "dcutrclient",
                                                                  "wildcardresolverservice",
                                                                  "pubsub",
                                                                  "pubsubpeer",
                                                                  "floodsub",
                                                                  "pubsubmessage",
                                                                  "partial",
                                                                  "message",
                                                                  "preamble",
                                                                  "gossipsub",
                                                                  "peer_proto",
                                                                  "networking",
                                                                  "lc_proto",
                                                                  "chaindag_lc",
                                                                  "chaindag",
                                                                  "bc_db",
                                                                  "state_transition",
                                                                  "consens",
                                                                  "val_mon",
                                                                  "lcdata",
                                                                  "vp_main",
                                                                  "ledger",
                                                                  "vp_engine",
                                                                  "vp_evm",
                                                                  "lcdb",
                                                                  "router",
                                                                  "eth",
                                                                  "net",
                                                                  "nat",
                                                                  "p2p",
                                                                  "discv5",
                                                                  "switch",
                                                                  "nodes-verification",
                                                                  "vp_frontend",
                                                                  "async_evm",
                                                                  "http",
                                                                  "vp_op",
                                                                  "gossip_lc"};

// The records of the topics above, by index.
extern TopicSettings gTopicRecords[kTopicNames.size()];

// Index of a topic name; an unknown name does not compile.
consteval size_t topicIndex(std::string_view name) {
  for (size_t i = 0; i < kTopicNames.size(); ++i)
    if (kTopicNames[i] == name) return i;
  throw "unknown log topic";  // not a constant expression: a compile error
}

// The record of a topic, by name, fixed when the program is built.
consteval TopicSettings* topicRecord(std::string_view name) { return &gTopicRecords[topicIndex(name)]; }

// A statement's topics: the text as written ("eth net nat") and the records.
inline constexpr size_t kMaxStatementTopics = 8;
struct TopicList {
  std::string_view text;
  uint8_t count = 0;
  std::array<uint8_t, kMaxStatementTopics> index{};
};

// Splits a statement's topic text at blanks; every name must be registered.
consteval TopicList parseTopicList(std::string_view text) {
  TopicList list;
  list.text = text;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) {
      if (list.count == kMaxStatementTopics) throw "too many topics in one log statement";
      list.index[list.count++] = static_cast<uint8_t>(topicIndex(text.substr(start, i - start)));
    }
  }
  return list;
}

// True when a statement of `level` with `topics` is to be written.
inline bool topicsMatch(LogLevel level, const TopicList& topics) noexcept {
  const LogLevel global = runtimeConfig.globalLogLevel.load(std::memory_order_relaxed);
  const int64_t enabled = runtimeConfig.totalEnabledTopics.load(std::memory_order_relaxed);
  const int64_t required = runtimeConfig.totalRequiredTopics.load(std::memory_order_relaxed);
  if (topics.count == 0) return level >= global && enabled <= 0 && required <= 0;
  bool normalMatch = false;
  bool enabledMatch = false;
  int64_t requiredLeft = required;
  for (size_t i = 0; i < topics.count; ++i) {
    const SinkTopicSettings& s = gTopicRecords[topics.index[i]].sinks[0];
    LogLevel topicLevel = s.logLevel.load(std::memory_order_relaxed);
    if (topicLevel == LogLevel::NONE) topicLevel = global;
    if (level < topicLevel) continue;
    switch (s.state.load(std::memory_order_relaxed)) {
      case TopicState::Normal: normalMatch = true; break;
      // An Enabled topic only opens the gate below; it does not let a
      // statement through by itself (nothing sets this state today).
      case TopicState::Enabled: enabledMatch = true; break;
      case TopicState::Required:
        normalMatch = true;
        --requiredLeft;
        break;
      case TopicState::Disabled: return false;
    }
  }
  if (requiredLeft > 0) return false;
  if (enabled > 0 && !enabledMatch) return false;
  return normalMatch;
}

// One statement's cached answer: the generation it was asked under (the
// high 56 bits) and, by level, whether the statement's topics let it
// through (bit n for the level of value n).
struct SiteFilter {
  std::atomic<uint64_t> word{0};
};
static_assert(static_cast<unsigned>(LogLevel::FATAL) < 8, "the levels fit in the cache's low byte");

namespace detail {
// Asks topicsMatch for every level, keeps the answers with the generation
// read before, and answers for `level`.
[[gnu::noinline]] bool refreshSite(SiteFilter& site, LogLevel level, const TopicList& topics) noexcept;
}  // namespace detail

// topicsMatch, asked again only after the configuration has changed. Kept
// in line at every statement: a statement that is off costs a load and a test.
[[gnu::always_inline]] inline bool siteEnabled(SiteFilter& site, LogLevel level, const TopicList& topics) noexcept {
  const uint64_t word = site.word.load(std::memory_order_relaxed);
  if ((word >> 8) == filterGeneration.load(std::memory_order_acquire)) [[likely]]
    return ((word >> static_cast<unsigned>(level)) & 1) != 0;
  return detail::refreshSite(site, level, topics);
}

// Enters a topic in the registry; start-up code on the main thread only.
TopicSettings* registerTopic(std::string_view name, TopicSettings* settings);

// Registers the topics of kTopicNames, in order (once, at start-up).
void registerAllTopics();

// Changes a registered topic's state and level; false for an unknown name
// or a sink index past the last sink. A negative index is a defect.
bool setTopicState(std::string_view name, int64_t sinkIdx, TopicState newState, LogLevel logLevel);
bool setTopicState(std::string_view name, TopicState newState, LogLevel logLevel);

// The thread that ran start-up; topics are registered only from it.
using utils::currentThreadId;
using utils::setMainThread;

}  // namespace strelko
