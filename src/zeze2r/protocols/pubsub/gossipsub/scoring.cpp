/*
 * Turns what peers did into one number per peer and acts on it. Delivery rewards and
 * invalid-message penalties land in `ScoringState::peerStats` between passes; `updateScores` then
 * sums the weighted terms, decays each counter after using it, and writes the result to both the
 * live peer and its retained entry. `restorePeerStats` copies the retained values onto a new peer
 * object, so a reconnect does not wipe a bad score. Both paths end in `disconnectIfBadScorePeer`.
 * The coroutines hold the state by reference and nothing here locks it, so the state must outlive
 * them.
 */
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"

#include <cmath>

#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/pubsub/pubsub.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/transports/transport.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace zeze2r::pubsub {

using orvane::Duration;
using orvane::Future;
using orvane::Moment;

const ScoreMetrics& scoreMetrics() {
  using metrics::newCounter;
  using metrics::newGauge;
  static const std::vector<std::string> agent{"agent"};
  const char* detailed = "Detailed gossipsub scoring metric";
  // Built once, on the first call. The collectors are matched to the fields of `ScoreMetrics` by
  // position, so swapping two gauges here would compile and report under the wrong names.
  static const ScoreMetrics m{
      newGauge("zeze2r_gossipsub_peers_scores", "the scores of the peers in gossipsub", agent),
      newGauge("zeze2r_gossipsub_peers_score_firstMessageDeliveries", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_meshMessageDeliveries", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_meshFailurePenalty", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_invalidMessageDeliveries", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_appScore", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_slowPeerPenalty", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_behaviourPenalty", detailed, agent),
      newGauge("zeze2r_gossipsub_peers_score_colocationFactor", detailed, agent),
      newCounter("zeze2r_gossipsub_bad_score_disconnection", "the number of peers disconnected by gossipsub", agent),
      newCounter("zeze2r_gossipsub_peers_rate_limit_hits", "The number of times peers were above their rate limit",
                 agent),
  };
  return m;
}

namespace {

// Takes its arguments by value so that the coroutine owns them across suspension. Locking the weak
// pointer keeps the switch alive until the disconnect has finished.
Future<void> disconnectThrough(std::weak_ptr<HostView> sw, PeerId peerId) {
  auto s = sw.lock();
  if (!s) co_return;
  co_await s->disconnect(std::move(peerId));
}

}  // namespace

PubSubPeerRef RouterScoringPeers::findPeer(const PeerId& peerId) const {
  auto it = router_->peers.find(peerId);
  return it == router_->peers.end() ? PubSubPeerRef() : it->second;
}

size_t RouterScoringPeers::peerCount() const { return router_->peers.size(); }

bool RouterScoringPeers::isSubscribed(const std::string& topic) const { return router_->topics.count(topic) != 0; }

Future<void> RouterScoringPeers::disconnect(const PeerId& peerId) { return disconnectThrough(router_->sw, peerId); }

// The copied map has its own nodes and the old ones are gone, so a remembered entry would point at
// freed memory.
PeerStatsTable& PeerStatsTable::operator=(const PeerStatsTable& o) {
  map_ = o.map_;
  forget();
  return *this;
}

// The nodes move here with the map, so the source must forget them too: its slots would otherwise
// point into entries this table now owns.
PeerStatsTable& PeerStatsTable::operator=(PeerStatsTable&& o) noexcept {
  map_ = std::move(o.map_);
  forget();
  o.forget();
  return *this;
}

// Forgetting comes with every removal because `of` reads the id inside a remembered entry to check
// it, and that read already needs the entry to be alive.
size_t PeerStatsTable::erase(const PeerId& id) {
  forget();
  return map_.erase(id);
}

PeerStatsTable::iterator PeerStatsTable::erase(const_iterator it) {
  forget();
  return map_.erase(it);
}

void PeerStatsTable::clear() noexcept {
  forget();
  map_.clear();
}

namespace {

// Sets the expiry at once, so that an entry made for a peer that is not connected yet outlasts the
// next passes.
PeerStats freshStats(const ScoringState& g) {
  PeerStats fresh;
  fresh.expire = Moment::now() + g.parameters.retainScore;
  return fresh;
}

}  // namespace

PeerStats& peerStatsOf(ScoringState& g, const PeerId& peerId) {
  auto it = g.peerStats.find(peerId);
  if (it == g.peerStats.end()) it = g.peerStats.emplace(peerId, freshStats(g)).first;
  return it->second;
}

// Goes through the table's remembered slots, the quicker way when the peer object is at hand. The
// clock is read only when an entry has to be made.
PeerStats& peerStatsOf(ScoringState& g, const PubSubPeer& peer) {
  return g.peerStats.of(peer, [&] { return freshStats(g); });
}

void withPeerStats(ScoringState& g, const PeerId& peerId, const std::function<void(PeerStats&)>& action) {
  action(peerStatsOf(g, peerId));
}

double durationRatio(Duration a, Duration b) { return static_cast<double>(a.value) / static_cast<double>(b.value); }

namespace {

// Cuts small remainders to exactly 0, since multiplication alone would only approach it. With
// decay 0.5 and a floor of 0.01, 0.03 becomes 0.015 and, a pass later, 0.0075, which is stored as
// 0.
double decayed(double v, double decay, double decayToZero) {
  v *= decay;
  return v < decayToZero ? 0 : v;
}

// What a pass adds to the running-sum gauges, added once at its end: the
// same totals as adding every value, without a gauge update per peer and
// topic.
struct PassSums {
  double first = 0, mesh = 0, failure = 0, invalid = 0;
  double app = 0, slow = 0, behaviour = 0, colocation = 0, scores = 0;
};

// The topic terms of one peer for one configured topic, then the decay of
// its counters. Returns the weighted topic score.
double scoreTopic(ScoringState& g, PeerStats& stats, const std::string& topic, const TopicParams& p, Moment now,
                  const PeerId& peerId, int64_t& isGrafted, PassSums& sums) {
  // A missing entry reads as zero and is stored after the pass anyway.
  TopicInfo& stored = stats.topicInfos[topic];
  TopicInfo info = stored;
  double weighted = 0;
  // A topic of weight 0 skips the scoring and the mesh-time update, yet its counters are still
  // summed and decayed below.
  if (p.topicWeight != 0.0) {
    double topicScore = 0;
    if (info.inMesh) {
      ++isGrafted;
      info.meshTime = now - info.graftTime;
      // Activation needs more than the configured time in the mesh: with 10 s, a peer at exactly
      // 10 s is not yet held to the delivery threshold. Leaving the mesh clears the flag, so a
      // regrafted peer gets the grace period again.
      if (info.meshTime > p.meshMessageDeliveriesActivation) info.meshMessageDeliveriesActive = true;
      // Time in the mesh counts in quanta up to the cap: 25 s with a quantum of 1 s and a cap of
      // 10 gives 10, and a weight of 0.01 makes that 0.1.
      double p1 = std::min(durationRatio(info.meshTime, p.timeInMeshQuantum), p.timeInMeshCap);
      topicScore += p1 * p.timeInMeshWeight;
    } else {
      info.meshMessageDeliveriesActive = false;
    }
    topicScore += info.firstMessageDeliveries * p.firstMessageDeliveriesWeight;
    // The shortfall is squared, so it weighs more the further a peer falls behind. With threshold
    // 1 and 0.3 deliveries the deficit is 0.7, which at weight -1 adds -0.49.
    if (info.meshMessageDeliveriesActive && info.meshMessageDeliveries < p.meshMessageDeliveriesThreshold) {
      double deficit = p.meshMessageDeliveriesThreshold - info.meshMessageDeliveries;
      topicScore += deficit * deficit * p.meshMessageDeliveriesWeight;
    }
    topicScore += info.meshFailurePenalty * p.meshFailurePenaltyWeight;
    topicScore += info.invalidMessageDeliveries * info.invalidMessageDeliveries * p.invalidMessageDeliveriesWeight;
    weighted = topicScore * p.topicWeight;
    SVP_TRACE("updated peer topic's scores", topics = "zeze2r gossipsub", ("peer", shortLog(peerId)), ("topic", topic),
              ("topicScore", topicScore), ("topicWeight", p.topicWeight));
  }
  // Summed before the decay, so the gauges report the values that went into this score.
  sums.first += info.firstMessageDeliveries;
  sums.mesh += info.meshMessageDeliveries;
  sums.failure += info.meshFailurePenalty;
  sums.invalid += info.invalidMessageDeliveries;
  double dz = g.parameters.decayToZero;
  info.firstMessageDeliveries = decayed(info.firstMessageDeliveries, p.firstMessageDeliveriesDecay, dz);
  info.meshMessageDeliveries = decayed(info.meshMessageDeliveries, p.meshMessageDeliveriesDecay, dz);
  info.meshFailurePenalty = decayed(info.meshFailurePenalty, p.meshFailurePenaltyDecay, dz);
  info.invalidMessageDeliveries = decayed(info.invalidMessageDeliveries, p.invalidMessageDeliveriesDecay, dz);
  stored = info;
  return weighted;
}

}  // namespace

// Registering is part of the computation: the peer joins the set of its address before the set is
// counted. A repeated call inserts nothing new. With a threshold of 1, three peers on one address
// give a surplus of 2 and a factor of 4 for the one asked about.
double colocationFactor(ScoringState& g, const PubSubPeer& peer) {
  if (!peer.address) return 0;
  auto& ids = g.peersInIP[*peer.address];
  ids.insert(peer.peerId);
  double ipPeers = static_cast<double>(ids.size());
  double threshold = g.parameters.ipColocationFactorThreshold;
  if (ipPeers > threshold) {
    SVP_TRACE("colocationFactor over threshold", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
              ("address", toString(*peer.address)), ("ipPeers", ipPeers));
    double surplus = ipPeers - threshold;
    return surplus * surplus;
  }
  return 0;
}

// Each retained entry takes one of two ways: a connected peer is scored, decayed and given a new
// expiry, while an absent one is left untouched until it expires. Penalties therefore do not fade
// while a peer is away.
void updateScores(ScoringState& g) {
  SVP_TRACE("updating scores", topics = "zeze2r gossipsub", ("peers", g.peers() ? g.peers()->peerCount() : 0));
  const Moment now = Moment::now();
  const auto& p = g.parameters;
  const auto& m = scoreMetrics();
  const char* agent = PubSubPeer::getAgent();
  // Expired ids are collected first, because erasing inside the loop would invalidate its
  // iterator.
  std::vector<PeerId> evict;
  PassSums sums;
  for (auto& [peerId, stats] : g.peerStats) {
    PubSubPeerRef peer = g.peers() ? g.peers()->findPeer(peerId) : PubSubPeerRef();
    // Without a router behind the state no peer is found, so entries only age out here.
    if (!peer || !peer->connected()) {
      if (now > stats.expire) {
        evict.push_back(peerId);
        SVP_TRACE("evicted peer from memory", topics = "zeze2r gossipsub", ("peer", shortLog(peerId)));
      }
      continue;
    }
    double scoreAcc = 0;
    int64_t nTopics = 0, isGrafted = 0;
    // Walks the configured topics, not the peer's own counters: a topic absent from `topicParams`
    // adds nothing to the score and its counters do not decay.
    for (const auto& [topic, tp] : g.topicParams) {
      ++nTopics;
      scoreAcc += scoreTopic(g, stats, topic, tp, now, peerId, isGrafted, sums);
    }
    scoreAcc += peer->appScore * p.appSpecificWeight;
    // Only the part above the threshold counts: a penalty of 5 over a threshold of 2 contributes 3
    // times the weight.
    if (peer->slowPeerPenalty > p.slowPeerPenaltyThreshold)
      scoreAcc += (peer->slowPeerPenalty - p.slowPeerPenaltyThreshold) * p.slowPeerPenaltyWeight;
    // Squared, so repeated misbehaviour soon dominates: 3 at weight -1 costs 9 points, 10 costs
    // 100.
    scoreAcc += peer->behaviourPenalty * peer->behaviourPenalty * p.behaviourPenaltyWeight;
    double f = colocationFactor(g, *peer);
    scoreAcc += f * p.ipColocationFactorWeight;
    sums.app += peer->appScore;
    sums.slow += peer->slowPeerPenalty;
    sums.behaviour += peer->behaviourPenalty;
    sums.colocation += f;
    // The penalties decay only after they entered the score and the gauges. The copies stored
    // below are the decayed ones, so a returning peer resumes where the next pass would have
    // started.
    peer->slowPeerPenalty = decayed(peer->slowPeerPenalty, p.slowPeerPenaltyDecay, p.decayToZero);
    peer->behaviourPenalty = decayed(peer->behaviourPenalty, p.behaviourPenaltyDecay, p.decayToZero);
    peer->score = scoreAcc;
    stats.score = scoreAcc;
    stats.appScore = peer->appScore;
    stats.slowPeerPenalty = peer->slowPeerPenalty;
    stats.behaviourPenalty = peer->behaviourPenalty;
    // Renewed by every pass that sees the peer connected, so retention counts from the last such
    // pass.
    stats.expire = now + p.retainScore;
    SVP_TRACE("updated (accumulated) peer's score", topics = "zeze2r gossipsub", ("peer", shortLog(peerId)),
              ("peerScore", scoreAcc), ("n_topics", nTopics), ("is_grafted", isGrafted));
    disconnectIfBadScorePeer(g, peer, scoreAcc);
    sums.scores += scoreAcc;
  }
  for (const auto& id : evict) g.peerStats.erase(id);
  m.firstMessageDeliveries->inc(sums.first, {agent});
  m.meshMessageDeliveries->inc(sums.mesh, {agent});
  m.meshFailurePenalty->inc(sums.failure, {agent});
  m.invalidMessageDeliveries->inc(sums.invalid, {agent});
  m.appScore->inc(sums.app, {agent});
  m.slowPeerPenalty->inc(sums.slow, {agent});
  m.behaviourPenalty->inc(sums.behaviour, {agent});
  m.colocationFactor->inc(sums.colocation, {agent});
  m.scores->inc(sums.scores, {agent});
  SVP_TRACE("updated scores", topics = "zeze2r gossipsub", ("peers", g.peers() ? g.peers()->peerCount() : 0));
}

// The loop's body captures the state by reference, so the loop must be cancelled before the state
// goes away.
Future<void> scoringHeartbeat(ScoringState& g) {
  auto instance = reinterpret_cast<uintptr_t>(&g);
  auto body = [&g, instance]() {
    SVP_TRACE("running scoring heartbeat", topics = "zeze2r gossipsub", ("instance", instance));
    updateScores(g);
    // Fired after the pass, so whoever waits on these events wakes to the new scores.
    for (const auto& ev : g.scoringHeartbeatEvents) {
      SVP_TRACE("firing scoring heartbeat event", topics = "zeze2r gossipsub", ("instance", instance));
      ev->fire();
    }
    // The body does all its work synchronously and hands the loop a future that is already
    // complete.
    auto done = orvane::newFuture<void>();
    orvane::complete(done);
    return done;
  };
  return orvane::heartbeat("Gossipsub scoring", g.parameters.decayInterval, body,
                           logMissedHeartbeat<"zeze2r gossipsub">);
}

// Three-way comparison for ascending order, lowest score first. Both references must hold a peer.
int byScore(const PubSubPeerRef& x, const PubSubPeerRef& y) {
  if (x->score < y->score) return -1;
  if (x->score == y->score) return 0;
  return 1;
}

// A value already above the cap is pulled down to it, as the room is then negative: 12 with cap 10
// becomes 10. The room is not a number when both cap and value are infinite, and then the plain
// sum is used.
void addCapped(double& v, double a, double cap) {
  double room = cap - v;
  if (std::isnan(room)) v += a;
  else v += std::min(a, room);
}

void rewardDelivered(ScoringState& g, const PubSubPeer& peer, const std::string& topic, bool first, Duration delay) {
  auto it = g.topicParams.find(topic);
  // An unknown topic gets default parameters, even if the delivery turns out to be late. Later
  // passes then walk it too, though its default weight of 0 keeps it out of the score.
  if (it == g.topicParams.end()) it = g.topicParams.emplace(topic, TopicParams{}).first;
  const TopicParams& p = it->second;
  // The bound is inclusive: with a window of 5 ms, a delivery after exactly 5 ms still counts.
  if (delay > p.meshMessageDeliveriesWindow) return;
  PeerStats& stats = peerStatsOf(g, peer);
  auto info = stats.topicInfos.find(topic);
  if (info == stats.topicInfos.end()) {
    TopicInfo fresh;
    fresh.meshMessageDeliveries = 1;
    stats.topicInfos.emplace(topic, fresh);
    return;
  }
  // The two credits are independent: a first delivery counts from any peer, a mesh delivery only
  // while the peer is in this topic's mesh, and one message can earn both.
  if (first) addCapped(info->second.firstMessageDeliveries, 1, p.firstMessageDeliveriesCap);
  if (info->second.inMesh) addCapped(info->second.meshMessageDeliveries, 1, p.meshMessageDeliveriesCap);
}

// Charges the payload size to the peer's overhead budget, then raises its invalid-message counter.
// When the peer is disconnected for exceeding the budget, the exception leaves before the counter
// is touched; otherwise a hit is only counted and the penalty still applies.
Future<void> punishInvalidMessage(ScoringState& g, PubSubPeerRef peer, Message msg) {
  auto n = static_cast<intptr_t>(msg.data.size());
  if (peer->overheadRateLimitOpt && !orvane::tryConsume(*peer->overheadRateLimitOpt, n, Moment::now())) {
    SVP_DEBUG("Peer sent invalid message and it's above rate limit", topics = "zeze2r gossipsub",
              ("peer", shortLog(peer->peerId)), ("uselessAppBytesNum", static_cast<int64_t>(n)));
    scoreMetrics().rateLimitHits->inc(1, {PubSubPeer::getAgent()});
    if (g.parameters.disconnectPeerAboveRateLimit) {
      co_await disconnectPeer(g, peer);
      throw PeerRateLimitError("Peer disconnected because it's above rate limit.");
    }
  }
  // Limited to subscribed topics, so that topic names picked by a sender do not create counters in
  // its entry.
  if (g.peers() && g.peers()->isSubscribed(msg.topic)) {
    withPeerStats(g, peer->peerId,
                  [&](PeerStats& stats) { stats.topicInfos[msg.topic].invalidMessageDeliveries += 1; });
  }
}

// Holds the peer by value, so it stays alive while the disconnect is pending. A `CatchableError`
// from it is traced and dropped, since callers have nothing left to do about it.
Future<void> disconnectPeer(ScoringState& g, PubSubPeerRef peer) {
  try {
    ScoringPeers* peers = g.peers();
    if (!peers) co_return;
    co_await peers->disconnect(peer->peerId);
  } catch (const results::CatchableError& e) {
    SVP_TRACE("Failed to close connection", topics = "zeze2r gossipsub", ("peer", shortLog(peer->peerId)),
              ("errName", std::string(e.name())), ("description", e.message()));
  }
}

void disconnectIfBadScorePeer(ScoringState& g, const PubSubPeerRef& peer, double score) {
  const auto& p = g.parameters;
  // The score must be strictly below the threshold: at -10000, a score of -10000 stays and -10001
  // goes. Direct peers are exempt whatever their score.
  if (!p.disconnectBadPeers || !(score < p.graylistThreshold) || p.directPeers.count(peer->peerId)) return;
  SVP_DEBUG("disconnecting bad score peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer->peerId)),
            ("score", peer->score));
  // Not awaited, as the callers are plain functions; the future is handed to `pendingTasks`
  // instead.
  trackFut(g.pendingTasks, disconnectPeer(g, peer));
  scoreMetrics().badScoreDisconnection->inc(1, {PubSubPeer::getAgent()});
}

// A peer seen for the first time gets a fresh entry and so starts at zero. One that left with a
// score under the graylist threshold is checked again right away, without waiting for the next
// pass.
void restorePeerStats(ScoringState& g, const PubSubPeerRef& peer) {
  double retained = 0;
  withPeerStats(g, peer->peerId, [&](PeerStats& stats) {
    peer->score = stats.score;
    peer->appScore = stats.appScore;
    peer->slowPeerPenalty = stats.slowPeerPenalty;
    peer->behaviourPenalty = stats.behaviourPenalty;
    retained = stats.score;
  });
  disconnectIfBadScorePeer(g, peer, retained);
}

}  // namespace zeze2r::pubsub
