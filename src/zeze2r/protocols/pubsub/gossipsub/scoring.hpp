#pragma once
// Peer scoring of the gossipsub router: the score pass that turns each
// connected peer's counters into its score and decays them, the scoring
// heartbeat that runs the pass every `decayInterval`, the events that
// raise the counters between passes, and the disconnection of peers whose
// score falls below the graylist threshold. A pass walks every retained
// peer and every configured topic: O(peers × topics), no allocation per
// peer once its counters exist.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"
#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"

namespace zeze2r::pubsub {

struct ScoreMetrics {
  std::shared_ptr<metrics::Gauge> scores;
  std::shared_ptr<metrics::Gauge> firstMessageDeliveries;
  std::shared_ptr<metrics::Gauge> meshMessageDeliveries;
  std::shared_ptr<metrics::Gauge> meshFailurePenalty;
  std::shared_ptr<metrics::Gauge> invalidMessageDeliveries;
  std::shared_ptr<metrics::Gauge> appScore;
  std::shared_ptr<metrics::Gauge> slowPeerPenalty;
  std::shared_ptr<metrics::Gauge> behaviourPenalty;
  std::shared_ptr<metrics::Gauge> colocationFactor;
  std::shared_ptr<metrics::Counter> badScoreDisconnection;
  std::shared_ptr<metrics::Counter> rateLimitHits;
};
const ScoreMetrics& scoreMetrics();

// The retained statistics of peers, by id. An entry stays where it is for
// as long as it lives (the map's nodes never move), so the table remembers
// the entries of the peer objects it served last and finds them again
// without hashing the id; every erase forgets them all. A remembered entry
// is used only while its id is the peer's.
class PeerStatsTable {
  using Map = std::unordered_map<PeerId, PeerStats>;

 public:
  using value_type = Map::value_type;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  PeerStatsTable() = default;
  PeerStatsTable(const PeerStatsTable& o) : map_(o.map_) {}
  PeerStatsTable(PeerStatsTable&& o) noexcept : map_(std::move(o.map_)) { o.forget(); }
  PeerStatsTable& operator=(const PeerStatsTable& o);
  PeerStatsTable& operator=(PeerStatsTable&& o) noexcept;

  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }
  iterator find(const PeerId& id) { return map_.find(id); }
  const_iterator find(const PeerId& id) const { return map_.find(id); }
  PeerStats& at(const PeerId& id) { return map_.at(id); }
  const PeerStats& at(const PeerId& id) const { return map_.at(id); }
  PeerStats& operator[](const PeerId& id) { return map_[id]; }
  size_t count(const PeerId& id) const { return map_.count(id); }
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return map_.emplace(std::forward<Args>(args)...);
  }
  size_t erase(const PeerId& id);
  iterator erase(const_iterator it);
  void clear() noexcept;

  // The statistics of `peer`'s id, made by `make()` when missing.
  template <class Make>
  PeerStats& of(const PubSubPeer& peer, Make&& make) {
    Slot& slot = memo_[slotOf(&peer)];
    if (slot.peer == &peer && slot.entry->first == peer.peerId) return slot.entry->second;
    auto it = map_.find(peer.peerId);
    if (it == map_.end()) it = map_.emplace(peer.peerId, make()).first;
    slot = Slot{&peer, &*it};
    return it->second;
  }

 private:
  struct Slot {
    const PubSubPeer* peer = nullptr;
    value_type* entry = nullptr;
  };
  static constexpr unsigned kSlotBits = 3;
  static size_t slotOf(const PubSubPeer* peer) noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(peer) * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  }
  void forget() noexcept { memo_ = {}; }

  Map map_;
  std::array<Slot, size_t{1} << kSlotBits> memo_{};
};

// What scoring asks of the router it serves: its peer table, its own
// subscriptions and the disconnection of a peer.
class ScoringPeers {
 public:
  // The peer object of an id, or none.
  virtual PubSubPeerRef findPeer(const PeerId& peerId) const = 0;
  virtual size_t peerCount() const = 0;
  // Whether this node subscribes to the topic.
  virtual bool isSubscribed(const std::string& topic) const = 0;
  // Drops every connection to the peer; may fail.
  virtual orvane::Future<void> disconnect(const PeerId& peerId) = 0;

 protected:
  ~ScoringPeers() = default;
};

class PubSub;
// A router base as scoring sees it: its peer table, its local topics and
// its switch's disconnect (nothing to do once the switch is gone). The
// router must outlive it.
class RouterScoringPeers final : public ScoringPeers {
 public:
  explicit RouterScoringPeers(PubSub& router) : router_(&router) {}
  PubSubPeerRef findPeer(const PeerId& peerId) const override;
  size_t peerCount() const override;
  bool isSubscribed(const std::string& topic) const override;
  orvane::Future<void> disconnect(const PeerId& peerId) override;

 private:
  PubSub* router_;
};

// The state scoring reads and writes, a member of the gossipsub router.
// The peers it scores are reached through `peers()`; a state made without
// them (a test's) finds no peer, subscribes to nothing and disconnects no
// one.
struct ScoringState {
  ScoringState() = default;
  // `peers` must outlive the state's use of it.
  explicit ScoringState(ScoringPeers& peers) : peers_(&peers) {}

  GossipSubParams parameters;
  PeerStatsTable peerStats;
  std::map<std::string, TopicParams> topicParams;
  std::unordered_map<MultiAddress, std::unordered_set<PeerId>> peersInIP;
  std::vector<orvane::Ref<orvane::AsyncEvent>> scoringHeartbeatEvents;
  orvane::Future<void> scoringHeartbeatFut;
  std::vector<orvane::Future<void>> pendingTasks;

  ScoringPeers* peers() const noexcept { return peers_; }

 private:
  ScoringPeers* peers_ = nullptr;
};

// The peer's statistics, created first when missing.
PeerStats& peerStatsOf(ScoringState& g, const PeerId& peerId);
PeerStats& peerStatsOf(ScoringState& g, const PubSubPeer& peer);
// Runs `action` on the peer's statistics, created first when missing.
void withPeerStats(ScoringState& g, const PeerId& peerId, const std::function<void(PeerStats&)>& action);
// One score pass over all retained statistics; never suspends or raises.
void updateScores(ScoringState& g);
// The endless scoring loop; ends only by cancellation.
orvane::Future<void> scoringHeartbeat(ScoringState& g);
// Registers the peer under its address; the squared surplus over the
// threshold, 0 for a peer without address.
double colocationFactor(ScoringState& g, const PubSubPeer& peer);
int byScore(const PubSubPeerRef& x, const PubSubPeerRef& y);
// The quotient of the two nanosecond counts.
double durationRatio(orvane::Duration a, orvane::Duration b);

// v += min(a, cap - v), or v += a when that is not a number.
void addCapped(double& v, double a, double cap);
void rewardDelivered(ScoringState& g, const PubSubPeer& peer, const std::string& topic, bool first,
                     orvane::Duration delay);
// Raises: PeerRateLimitError (after the disconnection).
orvane::Future<void> punishInvalidMessage(ScoringState& g, PubSubPeerRef peer, Message msg);
// Never fails.
orvane::Future<void> disconnectPeer(ScoringState& g, PubSubPeerRef peer);
void disconnectIfBadScorePeer(ScoringState& g, const PubSubPeerRef& peer, double score);
// Gives a new peer object the values retained from an earlier connection.
void restorePeerStats(ScoringState& g, const PubSubPeerRef& peer);

}  // namespace zeze2r::pubsub
