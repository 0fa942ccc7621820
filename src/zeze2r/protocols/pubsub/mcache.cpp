#include "zeze2r/protocols/pubsub/mcache.hpp"

#include <algorithm>
#include <string_view>

#include "results/errors.hpp"

namespace zeze2r::pubsub {

size_t MessageIdHash::operator()(std::span<const uint8_t> id) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

size_t MessageIdHash::operator()(const MessageId& id) const noexcept { return (*this)(std::span<const uint8_t>(id)); }

MCache::MCache(int64_t window, int64_t history) {
  if (history <= 0) results::raiseAssertionDefect("history must be > 0");
  if (window < 0) results::raiseAssertionDefect("window must be >= 0");
  history_.resize(static_cast<size_t>(history));
  windowSize_ = window;
}

void MCache::put(const MessageId& msgId, const Message& msg) {
  if (!msgs_.contains(std::span<const uint8_t>(msgId))) put(msgId, std::make_shared<const Message>(msg));
}

void MCache::put(MessageId msgId, std::shared_ptr<const Message> msg) {
  const size_t hash = MessageIdHash{}(msgId);
  if (auto [it, added] = msgs_.try_emplace(Key{std::move(msgId), hash}, std::move(msg)); added)
    history_[pos_].push_back(&*it);
}

std::optional<Message> MCache::get(const MessageId& msgId) const {
  auto it = msgs_.find(std::span<const uint8_t>(msgId));
  if (it == msgs_.end()) return std::nullopt;
  return *it->second;
}

std::set<MessageId> MCache::window(const std::string& topic) const {
  std::set<MessageId> out;
  size_t count = history_.size();
  size_t n = std::min(static_cast<size_t>(windowSize_), count);
  for (size_t i = 0; i < n; ++i) {
    for (const auto* e : history_[(pos_ + count - i) % count])
      if (e->second->topic == topic) out.insert(e->first.id);
  }
  return out;
}

void MCache::shift() {
  pos_ = (pos_ + 1) % history_.size();
  for (const auto* e : history_[pos_]) msgs_.erase(msgs_.find(e->first));
  history_[pos_].clear();
}

}  // namespace zeze2r::pubsub
