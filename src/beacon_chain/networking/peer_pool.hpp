#pragma once
// PeerPool: the admitted peers, best first, lent out one at a time.
//
// Generic over the peer record P (held by orvane::Ref) and its key K; the
// record type provides, found by argument-dependent lookup:
//   getKey(const P&) -> K        the pool key
//   cmp(const P&, const P&)      -1, 0 or 1; the greater peer is better
//   getFuture(P&) -> Future<void> the pending future of its disconnection
//
// A free peer is listed in `sorted` (best first); an acquired one is not,
// and may carry DeleteOnRelease when its connection ended meanwhile. Every
// operation is synchronous and keeps the counters and the lists in step.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "results/errors.hpp"

namespace beacon_chain {

enum class PeerType : uint8_t { Incoming = 0, Outgoing = 1 };

enum class PeerStatus : uint8_t { Success, DuplicateError, NoSpaceError, LowScoreError, DeadPeerError };

// Raised by acquireNoWait when no pooled peer of the filter is free.
SVP_DECLARE_ERROR(PeerPoolError, results::CatchableError);

// A set of peer directions.
struct PeerTypes {
  bool incoming = false;
  bool outgoing = false;
  bool contains(PeerType t) const noexcept { return t == PeerType::Incoming ? incoming : outgoing; }
};
inline constexpr PeerTypes bothPeerTypes{true, true};

namespace peer_flags {
inline constexpr uint8_t Acquired = 1;
inline constexpr uint8_t DeleteOnRelease = 2;
}  // namespace peer_flags

template <class P, class K>
class PeerPool : public orvane::RcObject {
 public:
  using PeerRef = orvane::Ref<P>;
  using ScoreCheck = std::function<bool(const PeerRef&)>;
  using OnDeletePeer = std::function<void(const PeerRef&)>;
  using PeerCounter = std::function<void()>;

  struct PeerItem {
    PeerRef data;
    PeerType peerType = PeerType::Incoming;
    uint8_t flags = 0;
    int64_t index = -1;
  };

  orvane::Ref<orvane::AsyncEvent> changeEvent = orvane::newAsyncEvent();
  std::vector<PeerItem> storage;
  std::unordered_map<K, int64_t> registry;
  std::vector<int64_t> sorted;
  std::vector<int64_t> empties;
  ScoreCheck scoreCheck;
  OnDeletePeer onDeletePeer;
  PeerCounter peerCounter;
  int64_t maxPeersCount = std::numeric_limits<int64_t>::max();
  int64_t maxIncPeersCount = std::numeric_limits<int64_t>::max();
  int64_t maxOutPeersCount = std::numeric_limits<int64_t>::max();
  int64_t curIncPeersCount = 0;
  int64_t curOutPeersCount = 0;
  int64_t acqIncPeersCount = 0;
  int64_t acqOutPeersCount = 0;

  int64_t len() const { return static_cast<int64_t>(registry.size()); }
  int64_t lenCurrent(PeerTypes f) const {
    return (f.incoming ? curIncPeersCount : 0) + (f.outgoing ? curOutPeersCount : 0);
  }
  int64_t lenAvailable(PeerTypes f) const {
    return (f.incoming ? curIncPeersCount - acqIncPeersCount : 0) +
           (f.outgoing ? curOutPeersCount - acqOutPeersCount : 0);
  }
  // Free room for one direction.
  int64_t lenSpace(PeerType t) const {
    const int64_t total = maxPeersCount - (curIncPeersCount + curOutPeersCount);
    return t == PeerType::Incoming ? std::min(total, maxIncPeersCount - curIncPeersCount)
                                   : std::min(total, maxOutPeersCount - curOutPeersCount);
  }
  bool hasPeer(const K& key) const { return registry.contains(key); }

  PeerStatus addPeerNoWait(const PeerRef& peer, PeerType peerType) {
    if (scoreCheck && !scoreCheck(peer)) return PeerStatus::LowScoreError;
    const K key = getKey(*peer);
    if (registry.contains(key)) return PeerStatus::DuplicateError;
    if (getFuture(*peer).finished()) return PeerStatus::DeadPeerError;
    if (lenSpace(peerType) <= 0) return PeerStatus::NoSpaceError;
    addPeerImpl(peer, key, peerType);
    return PeerStatus::Success;
  }

  // Raises: PeerPoolError "Not enough peers in pool".
  PeerRef acquireNoWait(PeerTypes filter) {
    if (lenAvailable(filter) <= 0) throw PeerPoolError("Not enough peers in pool");
    for (size_t i = 0; i < sorted.size(); ++i) {
      PeerItem& item = storage[static_cast<size_t>(sorted[i])];
      if ((item.flags & peer_flags::Acquired) != 0 || !filter.contains(item.peerType)) continue;
      counter(acquired, item.peerType) += 1;
      sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(i));
      item.flags |= peer_flags::Acquired;
      return item.data;
    }
    results::raiseAssertionDefect("peer pool counters do not match its free list");
  }

  // Calls fn(peer) for each free peer of the filter, best first.
  template <class Fn>
  void forEachFree(PeerTypes filter, Fn fn) const {
    for (int64_t slot : sorted) {
      const PeerItem& item = storage[static_cast<size_t>(slot)];
      if ((item.flags & peer_flags::Acquired) == 0 && filter.contains(item.peerType)) fn(item.data);
    }
  }

  // The best free peer of the filter that `eligible` takes, or none when
  // every free one is refused. Raises: PeerPoolError "Not enough peers in
  // pool" when no peer of the filter is free at all.
  template <class Eligible>
  PeerRef acquireNoWaitIf(PeerTypes filter, Eligible eligible) {
    if (lenAvailable(filter) <= 0) throw PeerPoolError("Not enough peers in pool");
    for (size_t i = 0; i < sorted.size(); ++i) {
      PeerItem& item = storage[static_cast<size_t>(sorted[i])];
      if ((item.flags & peer_flags::Acquired) != 0 || !filter.contains(item.peerType)) continue;
      if (!eligible(item.data)) continue;
      counter(acquired, item.peerType) += 1;
      sorted.erase(sorted.begin() + static_cast<std::ptrdiff_t>(i));
      item.flags |= peer_flags::Acquired;
      return item.data;
    }
    return PeerRef();
  }

  void release(const PeerRef& peer) {
    auto it = registry.find(getKey(*peer));
    if (it == registry.end()) return;
    const int64_t slot = it->second;
    PeerItem& item = storage[static_cast<size_t>(slot)];
    if ((item.flags & peer_flags::Acquired) == 0) return;
    if (scoreCheck && !scoreCheck(item.data)) item.flags |= peer_flags::DeleteOnRelease;
    if ((item.flags & peer_flags::DeleteOnRelease) != 0) {
      counter(acquired, item.peerType) -= 1;
      counter(pooled, item.peerType) -= 1;
      deletePeerImpl(it->first, slot);
      return;
    }
    item.flags &= static_cast<uint8_t>(~peer_flags::Acquired);
    counter(acquired, item.peerType) -= 1;
    sorted.push_back(slot);
    resort();
    changeEvent->fire();
  }

  void deletePeer(const PeerRef& peer) {
    auto it = registry.find(getKey(*peer));
    if (it == registry.end()) return;
    const int64_t slot = it->second;
    PeerItem& item = storage[static_cast<size_t>(slot)];
    if ((item.flags & peer_flags::Acquired) != 0) {
      item.flags |= peer_flags::DeleteOnRelease;
      return;
    }
    counter(pooled, item.peerType) -= 1;
    deletePeerImpl(it->first, slot);
  }

 private:
  enum CounterKind { pooled, acquired };
  int64_t& counter(CounterKind k, PeerType t) {
    if (k == pooled) return t == PeerType::Incoming ? curIncPeersCount : curOutPeersCount;
    return t == PeerType::Incoming ? acqIncPeersCount : acqOutPeersCount;
  }

  // Stable, best first: a slot just appended goes behind older equal ones.
  // An insertion sort: the list is nearly in order (one new slot, or a few
  // score changes since the last sort), so this is linear and allocates
  // nothing.
  void resort() {
    auto better = [this](int64_t a, int64_t b) {
      return cmp(*storage[static_cast<size_t>(a)].data, *storage[static_cast<size_t>(b)].data) > 0;
    };
    for (size_t i = 1; i < sorted.size(); ++i) {
      const int64_t v = sorted[i];
      size_t j = i;
      for (; j > 0 && better(v, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = v;
    }
  }

  // The pool's callback on a peer's disconnection future.
  struct ClosedEnv : orvane::RcObject {
    orvane::Ref<PeerPool> pool;
    PeerRef peer;
  };
  static void onPeerClosed(orvane::RcObject* env, void*) {
    auto* e = static_cast<ClosedEnv*>(env);
    e->pool->deletePeer(e->peer);
  }

  void addPeerImpl(const PeerRef& peer, const K& key, PeerType peerType) {
    int64_t slot = 0;
    PeerItem item{peer, peerType, 0, 0};
    if (!empties.empty()) {
      slot = empties.front();
      empties.front() = empties.back();
      empties.pop_back();
      item.index = slot;
      storage[static_cast<size_t>(slot)] = std::move(item);
    } else {
      slot = static_cast<int64_t>(storage.size());
      item.index = slot;
      storage.push_back(std::move(item));
    }
    registry[key] = slot;
    sorted.push_back(slot);
    resort();
    auto env = orvane::makeRef<ClosedEnv>();
    env->pool = orvane::Ref<PeerPool>(this);
    env->peer = peer;
    orvane::addCallback(getFuture(*peer).get(), &PeerPool::onPeerClosed, env);
    counter(pooled, peerType) += 1;
    changeEvent->fire();
    if (peerCounter) peerCounter();
  }

  void deletePeerImpl(const K& keyRef, int64_t slot) {
    const K key = keyRef;  // the registry entry goes away below
    PeerItem& item = storage[static_cast<size_t>(slot)];
    PeerRef peer = std::move(item.data);
    auto pos = std::find(sorted.begin(), sorted.end(), slot);
    item = PeerItem{};
    empties.push_back(slot);
    registry.erase(key);
    if (pos != sorted.end()) sorted.erase(pos);
    changeEvent->fire();
    if (onDeletePeer) onDeletePeer(peer);
    if (peerCounter) peerCounter();
  }
};

}  // namespace beacon_chain
