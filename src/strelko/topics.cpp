/*
 * Holds the filter settings and changes them by topic name. Setters go through a name map guarded
 * by a mutex, while log statements read the records by index without the lock and renew their
 * cached answers in refreshSite once the generation has moved. A name must be registered before
 * setTopicState can find it.
 */
#include "strelko/topics.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include "results/errors.hpp"

namespace strelko {

RuntimeConfig runtimeConfig;
TopicSettings gTopicRecords[kTopicNames.size()];

namespace {

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, TopicSettings*> topics;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

namespace detail {

bool refreshSite(SiteFilter& site, LogLevel level, const TopicList& topics) noexcept {
  // Read first: a change meanwhile moves the generation past this one, and
  // the next check asks again.
  const uint64_t generation = filterGeneration.load(std::memory_order_acquire);
  uint64_t levels = 0;
  for (unsigned l = 0; l < 8; ++l)
    if (topicsMatch(static_cast<LogLevel>(l), topics)) levels |= uint64_t{1} << l;
  // One word holds generation and answers, so a reader never sees a mix of two refreshes. With
  // generation 5, global level INFO and no topic enabled or required, a statement without topics
  // gets bits 3 to 7: 5 << 8 | 0xF8 = 0x5F8.
  site.word.store(generation << 8 | levels, std::memory_order_relaxed);
  return ((levels >> static_cast<unsigned>(level)) & 1) != 0;
}

}  // namespace detail

TopicSettings* registerTopic(std::string_view name, TopicSettings* settings) {
  SVP_ASSERT(utils::isMainThread(), "log topics are registered on the main thread only");
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  // A repeated name replaces the earlier pointer; the map does not own the record.
  r.topics[std::string(name)] = settings;
  return settings;
}

void registerAllTopics() {
  for (size_t i = 0; i < kTopicNames.size(); ++i) registerTopic(kTopicNames[i], &gTopicRecords[i]);
}

bool setTopicState(std::string_view name, int64_t sinkIdx, TopicState newState, LogLevel logLevel) {
  SVP_ASSERT(sinkIdx >= 0, "negative log sink index");
  if (sinkIdx >= static_cast<int64_t>(kSinkCount)) return false;
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  auto it = r.topics.find(std::string(name));
  if (it == r.topics.end()) return false;
  SinkTopicSettings& s = it->second->sinks[sinkIdx];
  const TopicState old = s.state.load(std::memory_order_relaxed);
  // The counts follow transitions, so setting Required twice counts once, and going from Required
  // to Disabled takes it back. The lock keeps two setters from acting on the same old state.
  if (old != newState) {
    if (old == TopicState::Enabled) runtimeConfig.totalEnabledTopics.fetch_sub(1, std::memory_order_acq_rel);
    if (old == TopicState::Required) runtimeConfig.totalRequiredTopics.fetch_sub(1, std::memory_order_acq_rel);
    if (newState == TopicState::Enabled) runtimeConfig.totalEnabledTopics.fetch_add(1, std::memory_order_acq_rel);
    if (newState == TopicState::Required) runtimeConfig.totalRequiredTopics.fetch_add(1, std::memory_order_acq_rel);
    s.state.store(newState, std::memory_order_release);
  }
  s.logLevel.store(logLevel, std::memory_order_release);
  return true;
}

bool setTopicState(std::string_view name, TopicState newState, LogLevel logLevel) {
  return setTopicState(name, 0, newState, logLevel);
}

}  // namespace strelko
