#pragma once
// The table of one kind of installed filter (log filters, block filters):
// who holds each, when it was last polled, and which goes when room is
// needed.
//
// A filter not polled for kFilterIdleLimit is dropped, as execution servers
// drop theirs. A table holds at most kMaxFilters filters and its byte
// budget of memory (each filter's bookkeeping and what its item owns). A
// full table makes room from the filters never polled, the oldest first,
// then from those polled, the one idle longest first, whoever holds them,
// until the new filter fits in both: a filter its party polls outlives
// every filter nobody polls, however many addresses ask for filters, and a
// party new to a full table always gets one. A party (a source host, IPv6
// by its /64) holds at most its share.
//
// Each call takes constant time, plus a step for each filter it drops; only
// the end of a session that holds filters looks at them all.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/byteutils.hpp"

namespace verified_proxy {

// The filters of each kind in all, and of one party.
inline constexpr size_t kMaxFilters = 4096;
inline constexpr size_t kMaxFiltersPerClient = 64;
// A filter nobody polled for this long is gone.
inline constexpr std::chrono::seconds kFilterIdleLimit{300};
// The memory the filters of each kind may hold in all. It takes 4096
// filters of up to 8 KiB each (some 200 addresses and topics), far beyond
// what wallets and scripts install, and three parties' whole shares of the
// largest log filter a request may carry (about 150 KB).
inline constexpr size_t kFilterTableBytes = size_t{32} << 20;

// What a heap block costs beyond its bytes: the allocator's header and
// rounding.
inline constexpr size_t kHeapBlockOverhead = 16;
// The heap a list or a text holds: what was reserved, not only what is used.
template <class T>
constexpr size_t heapBytesOf(const std::vector<T>& v) {
  return v.capacity() == 0 ? 0 : v.capacity() * sizeof(T) + kHeapBlockOverhead;
}
inline size_t heapBytesOf(const std::string& s) {
  // A short text lives inside the string itself.
  const bool inside = s.data() >= reinterpret_cast<const char*>(&s) && s.data() < reinterpret_cast<const char*>(&s + 1);
  return inside ? 0 : s.capacity() + 1 + kHeapBlockOverhead;
}

// The random bytes of a filter or subscription identifier.
inline constexpr size_t kFilterIdBytes = 16;

// A filter or subscription identifier as execution servers give one: the
// random bytes as a hex quantity ("0x", no leading zero digit).
inline std::string filterIdOf(std::span<const uint8_t, kFilterIdBytes> bytes) {
  const std::string hex = utils::toHex(bytes);
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? std::string("0x0") : "0x" + hex.substr(first);
}

template <class Item>
class FilterTable {
 public:
  using Clock = std::chrono::steady_clock;

  // `byteBudget`: what the table's filters may hold in memory in all.
  explicit FilterTable(size_t byteBudget = kFilterTableBytes) : budget_(byteBudget) {}
  // The queues point into the table's own map.
  FilterTable(const FilterTable&) = delete;
  FilterTable& operator=(const FilterTable&) = delete;

  // What making room for one more filter did.
  struct Room {
    bool made = false;                 // false: the party holds its share, or the filter is too large
    bool tooLarge = false;             // the filter alone takes more than the budget
    std::vector<std::string> evicted;  // the filters dropped to make it, in the order they went
  };

  // What a filter of `item` for `party`, ending with `session`, holds in
  // memory: its slot, queue place and identifier, its entries in the counts
  // by party and by session (each counted as its own), and what the item
  // owns (its heapBytes(), when it has one; it must not change while the
  // filter is installed).
  static size_t bytesOf(const Item& item, const std::string& party, const std::string& session) {
    size_t n = slotBytes() + 2 * (heapBytesOf(party) + heapBytesOf(session));
    if constexpr (requires {
                    { item.heapBytes() } -> std::convertible_to<size_t>;
                  })
      n += item.heapBytes();
    return n;
  }

  // A filter's own bookkeeping: its node in the map (link, key, slot,
  // cached hash) and bucket, its identifier's text (at most "0x" and 32
  // digits), its node in a queue, and a node and bucket in each count.
  static constexpr size_t slotBytes() {
    constexpr size_t link = sizeof(void*), bucket = sizeof(void*);
    constexpr size_t slot = link + sizeof(std::string) + sizeof(Slot) + sizeof(size_t) + kHeapBlockOverhead + bucket;
    constexpr size_t count = link + sizeof(std::string) + 2 * sizeof(size_t) + kHeapBlockOverhead + bucket;
    constexpr size_t id = 2 * kFilterIdBytes + 3 + kHeapBlockOverhead;
    constexpr size_t queued = 2 * link + sizeof(const std::string*) + kHeapBlockOverhead;
    return slot + id + queued + 2 * count;
  }

  size_t size() const noexcept { return slots_.size(); }
  // What the installed filters hold, as bytesOf counts it.
  size_t bytes() const noexcept { return bytes_; }
  size_t byteBudget() const noexcept { return budget_; }
  bool empty() const noexcept { return slots_.empty(); }
  bool contains(const std::string& id) const { return slots_.contains(id); }
  size_t heldBy(const std::string& party) const {
    auto it = held_.find(party);
    return it == held_.end() ? 0 : it->second;
  }

  // Filter `id` polled at `now`; none when it is not installed, or was
  // idle past the limit (it is dropped then). The item stays valid until
  // the next call that changes the table.
  Item* poll(const std::string& id, Clock::time_point now) {
    dropIdle(now);
    auto it = slots_.find(id);
    if (it == slots_.end()) return nullptr;
    Slot& s = it->second;
    auto& from = s.polled ? polled_ : fresh_;
    polled_.splice(polled_.end(), from, s.at);
    s.polled = true;
    s.lastUsed = now;
    return &s.item;
  }
  // Filter `id` as it is, not polled; none when it is not installed.
  Item* find(const std::string& id) {
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : &it->second.item;
  }

  // Drops the filters idle past the limit at `now`; then, unless `party`
  // (empty: none known, held to no share) holds `share` filters or a
  // filter of `bytes` (bytesOf) exceeds the budget alone, makes room for
  // one more of that size.
  Room makeRoom(const std::string& party, size_t share, size_t bytes, Clock::time_point now) {
    dropIdle(now);
    Room room;
    if (!party.empty() && heldBy(party) >= share) return room;
    if (bytes > budget_) {
      room.tooLarge = true;
      return room;
    }
    room.made = true;
    while (slots_.size() >= kMaxFilters || bytes_ + bytes > budget_) {
      const std::string* victim = fresh_.empty() ? polled_.front() : fresh_.front();
      room.evicted.push_back(*victim);
      erase(*victim);
    }
    return room;
  }

  // Installs `item` under `id` for `party` at `now`, never polled; it ends
  // with `session` unless that is empty. False: a filter has that id. Room
  // for it is made first (makeRoom).
  bool insert(std::string id, Item item, std::string party, std::string session, Clock::time_point now) {
    auto [it, added] = slots_.try_emplace(std::move(id));
    if (!added) return false;
    Slot& s = it->second;
    s.item = std::move(item);
    s.party = std::move(party);
    s.session = std::move(session);
    s.lastUsed = now;
    s.bytes = bytesOf(s.item, s.party, s.session);
    bytes_ += s.bytes;
    s.at = fresh_.insert(fresh_.end(), &it->first);
    ++held_[s.party];
    if (!s.session.empty()) ++sessions_[s.session];
    return true;
  }

  bool erase(const std::string& id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    Slot& s = it->second;
    (s.polled ? polled_ : fresh_).erase(s.at);
    release(held_, s.party);
    if (!s.session.empty()) release(sessions_, s.session);
    bytes_ -= s.bytes;
    slots_.erase(it);
    return true;
  }

  // Drops the filters that end with `session`.
  void eraseSession(const std::string& session) {
    if (session.empty() || !sessions_.contains(session)) return;
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->second.session == session) erase(it->first);
      it = next;
    }
  }

  void clear() {
    slots_.clear();
    fresh_.clear();
    polled_.clear();
    held_.clear();
    sessions_.clear();
    bytes_ = 0;
  }

 private:
  // The identifiers in the order their filters go: a list node holds the
  // map's own key, which stays where it is while the filter is installed.
  using Queue = std::list<const std::string*>;
  struct Slot {
    Item item{};
    std::string party;
    std::string session;
    Clock::time_point lastUsed;
    size_t bytes = 0;     // bytesOf, when installed
    bool polled = false;  // in polled_, else in fresh_
    typename Queue::iterator at;
  };

  // Each queue is in the order of its filters' last polls (a filter never
  // polled: its install), so the idle ones are at the fronts.
  void dropIdle(Clock::time_point now) {
    for (Queue* q : {&fresh_, &polled_})
      while (!q->empty() && now - slots_.at(*q->front()).lastUsed >= kFilterIdleLimit) erase(*q->front());
  }

  static void release(std::unordered_map<std::string, size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }

  std::unordered_map<std::string, Slot> slots_;
  Queue fresh_;                                       // never polled, the oldest install first
  Queue polled_;                                      // polled, the least recently polled first
  std::unordered_map<std::string, size_t> held_;      // filters by party
  std::unordered_map<std::string, size_t> sessions_;  // filters by session
  size_t budget_;
  size_t bytes_ = 0;
};

}  // namespace verified_proxy
