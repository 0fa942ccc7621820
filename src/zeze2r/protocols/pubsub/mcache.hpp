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

#include "utils/hash_index.hpp"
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
  MCache(MCache&&) = default;
  MCache& operator=(MCache&&) = default;
  MCache(const MCache&) = delete;
  MCache& operator=(const MCache&) = delete;

  // Records a message under its id unless the id is cached already.
  void put(const MessageId& msgId, const Message& msg);
  void put(const MessageId& msgId, std::shared_ptr<const Message> msg);
  std::optional<Message> get(const MessageId& msgId) const;
  // Ids of the topic's messages in the newest windows, current first.
  std::set<MessageId> window(const std::string& topic) const;
  void shift();

  size_t size() const noexcept { return size_; }

 private:
  // A cached message under its id. The id's tag sits in the index too:
  // the window that drops the entry finds its bucket without hashing the
  // id again. Ids of the usual sizes (20 bytes for the consensus network)
  // are held in the entry itself: a window of messages let go at once
  // frees no block per id.
  struct Entry {
    SmallBytes<32> id;
    std::shared_ptr<const Message> msg;
    uint32_t tag = 0;
  };

  // The bucket of the id, or npos.
  size_t find(std::span<const uint8_t> id, uint32_t tag) const;
  // Once three quarters of a large pool are free, the live entries move
  // into a pool and an index of their own size, so that memory follows
  // what the cache holds after a burst.
  void compact();

  // Entries in a pool, found through an open-addressed index: a put of a
  // new id probes a compact array of tags and touches no other entry.
  utils::HashIndex index_;  // at most three quarters full
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  size_t size_ = 0;
  // The entries each window added, by their place in `entries_`.
  std::vector<std::vector<uint32_t>> history_;
  size_t pos_ = 0;
  int64_t windowSize_ = 0;
};

}  // namespace zeze2r::pubsub
