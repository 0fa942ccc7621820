/*
 * Keeps recent messages by id and forgets them by age. `entries_` holds the messages, `index_`
 * finds them by hash tag, and `history_` is a ring of windows listing the entry numbers put in
 * each. `put` adds to the window at `pos_`, and `shift` moves on and drops what the next window
 * held. The index stores an entry's number plus one, so conversions between the two must stay in
 * step.
 */
#include "zeze2r/protocols/pubsub/mcache.hpp"

#include <algorithm>
#include <string_view>

#include "results/errors.hpp"

namespace zeze2r::pubsub {

namespace {

// Pools smaller than this are never compacted.
constexpr size_t kCompactFrom = 1024;

}  // namespace

// Hashes the bytes in place; the view carries its length, so zero bytes in an id are harmless.
size_t MessageIdHash::operator()(std::span<const uint8_t> id) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

size_t MessageIdHash::operator()(const MessageId& id) const noexcept { return (*this)(std::span<const uint8_t>(id)); }

// At least one window is required because positions are taken modulo the window count. A `window`
// of 0 is allowed and makes `window()` return nothing.
MCache::MCache(int64_t window, int64_t history) {
  if (history <= 0) results::raiseAssertionDefect("history must be > 0");
  if (window < 0) results::raiseAssertionDefect("window must be >= 0");
  history_.resize(static_cast<size_t>(history));
  windowSize_ = window;
}

size_t MCache::find(std::span<const uint8_t> id, uint32_t tag) const {
  return index_.find(tag, [&](uint32_t ref) {
    const std::span<const uint8_t> held = entries_[ref - 1].id.span();
    return std::equal(id.begin(), id.end(), held.begin(), held.end());
  });
}

// Looks the id up first, so a duplicate does not cost a copy of the message.
void MCache::put(const MessageId& msgId, const Message& msg) {
  const uint32_t tag = utils::HashIndex::tagOf(MessageIdHash{}(msgId));
  if (find(msgId, tag) == utils::HashIndex::npos) put(msgId, std::make_shared<const Message>(msg));
}

void MCache::put(const MessageId& msgId, std::shared_ptr<const Message> msg) {
  const uint32_t tag = utils::HashIndex::tagOf(MessageIdHash{}(msgId));
  // The first message under an id stays, and a repeat does not renew its age.
  if (find(msgId, tag) != utils::HashIndex::npos) return;
  uint32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    n = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  // The entry is empty (new, or cleared when its window went): its fields
  // are filled in place.
  Entry& e = entries_[n];
  e.id.assign(msgId);
  e.msg = std::move(msg);
  e.tag = tag;
  index_.growFor(size_ + 1);
  index_.insert(tag, n + 1);
  ++size_;
  history_[pos_].push_back(n);
  // The entry the next put fills was cleared a window ago and has likely
  // left the cache since.
  if (!free_.empty()) __builtin_prefetch(&entries_[free_.back()], 1);
}

std::optional<Message> MCache::get(const MessageId& msgId) const {
  const size_t slot = find(msgId, utils::HashIndex::tagOf(MessageIdHash{}(msgId)));
  if (slot == utils::HashIndex::npos) return std::nullopt;
  return *entries_[index_.ref(slot) - 1].msg;
}

std::set<MessageId> MCache::window(const std::string& topic) const {
  std::set<MessageId> out;
  size_t count = history_.size();
  size_t n = std::min(static_cast<size_t>(windowSize_), count);
  for (size_t i = 0; i < n; ++i) {
    // Walks back from the current window; adding `count` keeps the subtraction from wrapping below
    // zero. With 5 windows, `pos_` 1 and 3 asked for, it reads windows 1, 0 and 4.
    for (const uint32_t e : history_[(pos_ + count - i) % count])
      if (entries_[e].msg->topic == topic) out.insert(entries_[e].id.toBytes());
  }
  return out;
}

void MCache::shift() {
  pos_ = (pos_ + 1) % history_.size();
  for (const uint32_t e : history_[pos_]) {
    Entry& entry = entries_[e];
    // Must come before the entry is cleared, since the lookup needs its tag.
    index_.erase(index_.findRef(entry.tag, e + 1));
    entry = Entry{};
    free_.push_back(e);
    --size_;
  }
  history_[pos_].clear();
  // With 1024 entries, 255 live ones trigger compaction and 256 do not.
  if (entries_.size() >= kCompactFrom && size_ * 4 < entries_.size()) compact();
}

// Reaches live entries through the windows, so free ones are left behind. Entry numbers change,
// which is why windows and index are rewritten together and the free list is emptied.
void MCache::compact() {
  std::vector<Entry> entries;
  entries.reserve(size_);
  utils::HashIndex index(utils::HashIndex::slotsFor(size_));
  for (auto& window : history_) {
    for (uint32_t& e : window) {
      const auto n = static_cast<uint32_t>(entries.size());
      entries.push_back(std::move(entries_[e]));
      index.insert(entries.back().tag, n + 1);
      e = n;
    }
  }
  entries_ = std::move(entries);
  index_ = std::move(index);
  free_.clear();
  free_.shrink_to_fit();
}

}  // namespace zeze2r::pubsub
