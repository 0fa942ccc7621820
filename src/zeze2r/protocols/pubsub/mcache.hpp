#pragma once
// MCache: the messages accepted in the last `history` heartbeats, for IHAVE
// gossip (ids of the newest `windowSize` windows per topic) and IWANT
// answers (the whole message). Each heartbeat shifts to a new window and
// forgets the messages of the oldest one. A cached message is shared, so
// that the router can keep delivering it while the cache moves on.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r::pubsub {

struct MessageIdHash {
  size_t operator()(const MessageId& id) const noexcept;
  size_t operator()(std::span<const uint8_t> id) const noexcept;
};

class MCache {
 public:
  // `history` > 0 and `window` >= 0, else a defect.
  MCache(int64_t window, int64_t history);
  // Moves keep the entries where they are; a copy would not.
  MCache(MCache&&) = default;
  MCache& operator=(MCache&&) = default;
  MCache(const MCache&) = delete;
  MCache& operator=(const MCache&) = delete;

  // Records a message under its id unless the id is cached already.
  void put(const MessageId& msgId, const Message& msg);
  void put(MessageId msgId, std::shared_ptr<const Message> msg);
  std::optional<Message> get(const MessageId& msgId) const;
  // Ids of the topic's messages in the newest windows, current first.
  std::set<MessageId> window(const std::string& topic) const;
  void shift();

  size_t size() const noexcept { return msgs_.size(); }

 private:
  // An id with its hash, computed once when it is put: the window that
  // drops it finds it without hashing it again.
  struct Key {
    MessageId id;
    size_t hash;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const noexcept { return k.hash; }
    size_t operator()(std::span<const uint8_t> id) const noexcept { return MessageIdHash{}(id); }
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const noexcept { return a.hash == b.hash && a.id == b.id; }
    bool operator()(std::span<const uint8_t> a, const Key& b) const noexcept {
      return std::equal(a.begin(), a.end(), b.id.begin(), b.id.end());
    }
    bool operator()(const Key& a, std::span<const uint8_t> b) const noexcept { return (*this)(b, a); }
  };
  using Entries = std::unordered_map<Key, std::shared_ptr<const Message>, KeyHash, KeyEq>;
  Entries msgs_;
  // The entries each window added, by their place in `msgs_` (whose
  // elements keep their addresses until erased).
  std::vector<std::vector<const Entries::value_type*>> history_;
  size_t pos_ = 0;
  int64_t windowSize_ = 0;
};

}  // namespace zeze2r::pubsub
