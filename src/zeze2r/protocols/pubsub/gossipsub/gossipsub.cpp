/*
 * Runs the gossipsub router: it keeps a bounded mesh of peers per topic, relays validated messages
 * through it and advertises recent message ids to peers outside it. A received frame enters at
 * rpcHandler, which charges its overhead, applies subscriptions, informs the extensions, screens
 * and relays the messages and then handles control. Work that finishes at once stays within that
 * call; what has to wait becomes a task that stop cancels. The heartbeat expires backoffs,
 * rebalances meshes, refreshes fanout and sends IHAVE. These paths share the peer tables and the
 * score state, and a peer that leaves the mesh passes through pruned.
 */
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "orvane/combinators.hpp"
#include "orvane/heartbeat.hpp"
#include "strelko/log.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/block_pool.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extension_partial_message.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extension_preamble.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/switch/host_view.hpp"
#include "zeze2r/utils/future.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r::pubsub {

using orvane::Duration;
using orvane::Future;
using orvane::Moment;

namespace {

// Given to a new peer and refilled at each heartbeat.
constexpr int64_t kIHaveBudget = 10;
// Limit for one topic's IHAVE; a larger cache window is shuffled before it is cut.
constexpr size_t kMaxIHaveIds = 5000;
// Limit for the front set of a peer's iDontWants. Since a heartbeat opens a new front set, it
// bounds what a peer can add between two heartbeats.
constexpr size_t kMaxIDontWantIds = 1000;
constexpr double kPenalty = 0.1;
constexpr Duration kDirectPeersInterval{60'000'000'000};
constexpr Duration kMetricsWindow{60'000'000'000};
constexpr Duration kPeerOverheadWindow{1'000'000'000};

// A future that is already complete, for a heartbeat callback that must return one but has nothing
// to wait for.
Future<void> ready() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

const char* verdictName(ValidationResult r) {
  switch (r) {
    case ValidationResult::Accept: return "Accept";
    case ValidationResult::Reject: return "Reject";
    case ValidationResult::Ignore: return "Ignore";
  }
  return "?";
}

// Backoffs travel as unsigned whole seconds: 1.9 s becomes 1, and a negative duration becomes 0
// instead of wrapping to a huge number.
uint64_t wholeSeconds(Duration d) { return static_cast<uint64_t>(std::max<int64_t>(d.value / 1'000'000'000, 0)); }

// Adds and stops at the ends of the range instead of overflowing. Two numbers of opposite sign
// cannot overflow, so the sign of b alone tells which end was passed.
int64_t addChecked(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// A copy to walk while the table itself is changed; the references in it also keep the peers
// alive.
std::vector<PubSubPeerRef> toList(const PubSubPeerSet& s) { return {s.begin(), s.end()}; }

// Returns a reference into the table, or to one shared empty set for an unknown topic, so that
// reading adds no entry. A caller that changes the table during its walk has to copy first, as
// toList does.
const PubSubPeerSet& setOf(const PeerTable& t, const std::string& topic) {
  static const PubSubPeerSet empty;
  auto it = t.find(topic);
  return it == t.end() ? empty : it->second;
}

// Tests only that an entry exists, not whether its time has passed. An expired backoff therefore
// still holds a peer back until the heartbeat's handleBackingOff has run for the topic.
bool hasBackoff(const BackoffTable& t, const std::string& topic, const PeerId& id) {
  auto it = t.find(topic);
  return it != t.end() && it->second.count(id) != 0;
}

// Highest score first; equal scores keep their order.
void sortByScoreDesc(std::vector<PubSubPeerRef>& v) {
  // The stable sort matters to callers that shuffle first: peers with equal scores then stay in
  // random order, so ties are not settled by the order of the table.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return byScore(a, b) > 0; });
}
void sortByScoreAsc(std::vector<PubSubPeerRef>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return byScore(a, b) < 0; });
}

// Bytes of one RPC that carry no application payload nor gossip.
int64_t overheadOf(const RPCMsg& rpc, int64_t frameLen, bool verifySignature) {
  // Example: a frame of 300 bytes with 200 bytes of data, a topic of 10 bytes and 40 bytes of
  // IWANT ids has an overhead of 50. Sender, seqno, signature and key are deducted only when
  // signatures are verified; otherwise they count as overhead.
  int64_t payload = 0;
  for (const auto& m : rpc.messages) {
    payload = addChecked(payload, static_cast<int64_t>(m.data.size() + m.topic.size()));
    if (verifySignature) {
      payload = addChecked(
          payload, static_cast<int64_t>(m.fromPeer.data.size() + m.seqno.size() + m.signature.size() + m.key.size()));
    }
  }
  // Only IHAVE topics and ids and IWANT ids are deducted. What GRAFT, PRUNE and IDONTWANT entries
  // take up stays part of the overhead.
  int64_t control = 0;
  if (rpc.control) {
    for (const auto& ih : rpc.control->ihave) {
      control = addChecked(control, static_cast<int64_t>(ih.topicID.size()));
      for (const auto& id : ih.messageIDs) control = addChecked(control, static_cast<int64_t>(id.size()));
    }
    for (const auto& iw : rpc.control->iwant)
      for (const auto& id : iw.messageIDs) control = addChecked(control, static_cast<int64_t>(id.size()));
  }
  return addChecked(frameLen, -addChecked(payload, control));
}

// Serves one incoming stream; the router is kept alive by the switch.
Future<void> serveStream(GossipSubRef g, ConnectionRef conn, std::string proto) {
  // The parameters are taken by value because a coroutine outlives the call that made it; the
  // copies in its frame keep the router and the connection usable across the wait. A cancellation
  // is logged and raised again, and other errors pass through untouched.
  bool cancelled = false;
  try {
    co_await dispatcher(g.get()).handleConn(conn, std::move(proto));
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    SVP_TRACE("gossipsub handler cancelled", topics = "zeze2r gossipsub", ("stream", conn->shortLog()));
    throw orvane::CancelledError("gossipsub handler cancelled");
  }
}

}  // namespace

const GossipSubMetrics& gossipSubMetrics() {
  // Built at the first call, once for the process, and shared from then on. The initializers are
  // matched by position, so a new metric must take the same place here as in the struct.
  static const GossipSubMetrics m{
      metrics::newCounter("zeze2r_gossipsub_received", "number of messages received (deduplicated)"),
      metrics::newCounter("zeze2r_gossipsub_duplicate", "number of duplicates received"),
      metrics::newCounter("zeze2r_gossipsub_duplicate_during_validation",
                          "number of duplicates received during message validation"),
      metrics::newCounter("zeze2r_gossipsub_idontwant_saved_messages", "number of duplicates avoided by idontwant"),
      metrics::newCounter("zeze2r_gossipsub_saved_bytes", "bytes saved by gossipsub optimizations", {"kind"}),
      metrics::newGauge("zeze2r_gossipsub_rpc_overhead_bytes_max",
                        "maximum RPC overhead bytes observed in the current one-minute window"),
      metrics::newGauge("zeze2r_gossipsub_peer_overhead_bytes_per_second_max",
                        "maximum per-peer overhead bytes observed in a one-second window during the current "
                        "one-minute window"),
      metrics::newCounter("zeze2r_gossipsub_invalid_topic_subscription",
                          "number of invalid topic subscriptions that happened"),
      metrics::newCounter("zeze2r_gossipsub_over_topics_high_subscription",
                          "number of subscriptions rejected for exceeding topicsHigh"),
      metrics::newGauge("zeze2r_gossipsub_cache_window_size", "the number of messages in the cache"),
      metrics::newGauge("zeze2r_gossipsub_seen_cache_size", "number of message IDs retained in the seen cache"),
      metrics::newGauge("zeze2r_gossipsub_peers_per_topic_mesh", "gossipsub peers per topic in mesh", {"topic"}),
      metrics::newGauge("zeze2r_gossipsub_peers_per_topic_fanout", "gossipsub peers per topic in fanout", {"topic"}),
      metrics::newGauge("zeze2r_gossipsub_peers_per_topic_gossipsub", "gossipsub peers per topic in gossipsub",
                        {"topic"}),
      metrics::newGauge("zeze2r_gossipsub_under_dout_topics", "number of topics below dout"),
      metrics::newGauge("zeze2r_gossipsub_no_peers_topics", "number of topics in mesh with no peers"),
      metrics::newGauge("zeze2r_gossipsub_low_peers_topics",
                        "number of topics in mesh with at least one but below dlow peers"),
      metrics::newGauge("zeze2r_gossipsub_healthy_peers_topics",
                        "number of topics in mesh with at least dlow peers (but below dhigh)"),
      metrics::newCounter("zeze2r_gossipsub_above_dhigh_condition", "number of above dhigh pruning branches ran",
                          {"topic"}),
  };
  return m;
}

namespace {

// The series every received message touches, found at their first use
// (one handle per thread, as handles are used).
struct IntakeSeries {
  metrics::CounterSeries received{gossipSubMetrics().received};
  metrics::CounterSeries duplicate{gossipSubMetrics().duplicate};
  metrics::CounterSeries idontwantSavedMessages{gossipSubMetrics().idontwantSavedMessages};
  metrics::CounterSeries savedByValidationDuplicate{gossipSubMetrics().savedBytes, {"validation_duplicate"}};
  metrics::CounterSeries savedByIDontWant{gossipSubMetrics().savedBytes, {"idontwant"}};
  // Whether savedByValidationDuplicate has its series: it is listed from
  // the first validated message on, and adding nothing changes it no more.
  bool validationDuplicateListed = false;
};

IntakeSeries& intakeSeries() {
  // Being thread_local, the handles are bound the first time each thread asks for them.
  thread_local IntakeSeries s;
  return s;
}

}  // namespace

// ---- construction and lifecycle ----

GossipSubRef GossipSub::create(const std::shared_ptr<HostView>& sw, PubSubSettings settings, GossipSubParams params) {
  auto g = orvane::makeRef<GossipSub>();
  // The parameters are stored before setup, since initPubSub sizes the caches and installs the
  // extensions from them.
  g->scoring.parameters = std::move(params);
  g->setup(sw, std::move(settings));
  return g;
}

void GossipSub::initPubSub() {
  FloodSub::initPubSub();
  // The parameters are prepared before the lines below read them. Both caches are then replaced by
  // new ones, so running this again drops what they held.
  initParameters(scoring.parameters);
  seen = TimedCache<SaltedId, SaltedIdHash>(scoring.parameters.seenTTL, scoring.parameters.seenMaxSize, true);
  overheadMetricsWindowStart = Moment::now();
  mcache = MCache(scoring.parameters.historyGossip, scoring.parameters.historyLength);
  installExtensionDefaults();
}

void GossipSub::init() {
  GossipSub* self = this;
  // The handler captures a plain pointer, because a counted reference kept inside the router's own
  // handler would keep the router alive for good. Each stream makes its own reference when it is
  // served.
  setHandler([self](ConnectionRef conn, std::string proto) {
    return serveStream(GossipSubRef(self), std::move(conn), std::move(proto));
  });
  // Cleared first so that a repeated call does not list the codecs twice. They are listed newest
  // first, and maintainDirectPeer passes the list on as the protocols to dial.
  codecs.clear();
  for (auto c : {GossipSubCodec_v13, GossipSubCodec_v12, GossipSubCodec_v11, GossipSubCodec_v10})
    codecs.emplace_back(c);
}

void GossipSub::installExtensionDefaults() {
  auto& p = scoring.parameters;
  // Without a configured extension a state is still created, because the rest of the router
  // dereferences extensionsState without testing it. Its penalty hook then does nothing.
  if (!p.testExtensionConfig && !p.partialMessageExtensionConfig && !p.pingpongExtensionConfig &&
      !p.preambleExtensionConfig) {
    extensionsState = ExtensionsState::create(rng.get(), noopBehaviorPenaltyProc, {}, {}, {}, {});
    return;
  }
  // The hooks below are stored in parameters and state that the router owns, so they capture a
  // plain pointer; a counted one would form a cycle.
  GossipSub* self = this;
  // Extensions name peers by id and may do so after the peer has left. The lookup then gives an
  // empty reference, and the hooks below skip that peer.
  auto known = [self](const PeerId& id) -> PubSubPeerRef {
    auto it = self->peers.find(id);
    return it == self->peers.end() ? PubSubPeerRef() : it->second;
  };
  // Here and below, only a hook the configuration left empty is filled in; one that was supplied
  // stays.
  if (auto& c = p.testExtensionConfig; c && !c->onNegotiated) {
    c->onNegotiated = [self, known](const PeerId& id) {
      if (auto peer = known(id)) {
        RPCMsg m;
        m.testExtension = TestExtensionRPC{};
        self->send(peer, m, MessagePriority::High);
      }
    };
  }
  if (auto& c = p.partialMessageExtensionConfig) {
    // Partial messages queue at low priority like forwarded messages, whereas the test, pong and
    // preamble hooks send at high priority.
    if (!c->sendRPC)
      c->sendRPC = [self, known](const PeerId& id, const PartialMessageExtensionRPC& r) {
        if (auto peer = known(id)) {
          RPCMsg m;
          m.partialMessageExtension = r;
          self->send(peer, m, MessagePriority::Low);
        }
      };
    if (!c->publishToPeers)
      c->publishToPeers = [self](const std::string& topic) {
        std::vector<PeerId> ids;
        // The same choice of peers as an ordinary publish, including its effect of renewing the
        // fanout when the mesh is too small.
        for (const auto& peer : self->makePeersForPublishDefault(topic)) ids.push_back(peer->peerId);
        return ids;
      };
    if (!c->nodeTopicOpts)
      c->nodeTopicOpts = [self](const std::string& topic) {
        auto it = self->topics.find(topic);
        // A topic we do not hold, or hold without an entry, yields the default options.
        if (it == self->topics.end() || !it->second) return TopicOpts{};
        return TopicOpts{it->second->requestsPartial, it->second->supportsSendingPartial};
      };
  }
  if (auto& c = p.pingpongExtensionConfig; c && !c->sendPong) {
    c->sendPong = [self, known](const PeerId& id, const Bytes& pong) {
      if (auto peer = known(id)) self->send(peer, withPong(pong), MessagePriority::High);
    };
  }
  if (auto& c = p.preambleExtensionConfig) {
    if (!c->broadcastRPC)
      c->broadcastRPC = [self, known](const RPCMsg& rpc, const std::vector<PeerId>& ids) {
        std::vector<PubSubPeerRef> to;
        for (const auto& id : ids)
          if (auto peer = known(id)) to.push_back(peer);
        self->broadcast(to, rpc, MessagePriority::High);
      };
    // The seen cache holds salted ids, so the plain id has to be salted before the lookup;
    // unsalted it would never match.
    if (!c->hasSeen) c->hasSeen = [self](const MessageId& id) { return self->seen.contains(self->saltedId(id)); };
    if (!c->meshAndDirectPeersForTopic)
      c->meshAndDirectPeersForTopic = [self](const std::string& topic) {
        // Works on a copy of the mesh set, so the table is not altered. The set keeps a peer that
        // is in both tables from being listed twice.
        PubSubPeerSet all = setOf(self->mesh, topic);
        for (const auto& peer : setOf(self->subscribedDirectPeers, topic)) all.insert(peer);
        std::vector<PeerId> ids;
        for (const auto& peer : all) ids.push_back(peer->peerId);
        return ids;
      };
  }
  // Created last, so that the state receives the configurations with their hooks already filled
  // in.
  extensionsState = ExtensionsState::create(
      rng.get(),
      [self, known](const PeerId& id, double penalty) {
        if (auto peer = known(id)) peer->behaviourPenalty += penalty;
      },
      p.testExtensionConfig, p.partialMessageExtensionConfig, p.pingpongExtensionConfig, p.preambleExtensionConfig);
}

Future<void> GossipSub::start() {
  // Holds the router for as long as this coroutine is suspended.
  GossipSubRef self(this);
  // A second start returns here; going on would replace the futures of the running loops, and stop
  // could then no longer cancel those.
  if (started) {
    SVP_WARN("Starting gossipsub twice", topics = "zeze2r gossipsub");
    co_return;
  }
  co_await FloodSub::start();
  // The loop callbacks hold a reference to the router while the router holds the loops' futures.
  // stop breaks this circle by cancelling the loops and dropping the futures.
  heartbeatFut = orvane::heartbeat(
      "GossipSub", scoring.parameters.heartbeatInterval,
      [self]() {
        const auto instance = reinterpret_cast<uintptr_t>(self.get());
        SVP_TRACE("running heartbeat", topics = "zeze2r gossipsub", ("instance", instance));
        self->onHeartbeat();
        // Fired after the heartbeat's work, so whoever waits on an event finds the meshes already
        // rebalanced.
        for (const auto& ev : self->heartbeatEvents) {
          SVP_TRACE("firing heartbeat event", topics = "zeze2r gossipsub", ("instance", instance));
          ev->fire();
        }
        return ready();
      },
      logMissedHeartbeat<"zeze2r gossipsub">);
  scoring.scoringHeartbeatFut = scoringHeartbeat(scoring);
  directPeersLoop = orvane::heartbeat(
      "GossipSub DirectPeers", kDirectPeersInterval,
      [self]() -> Future<void> {
        // Works on a copy, because addDirectPeer writes to directPeers and other code may change
        // it during the waits. The peers are dialled one after another, so a slow dial delays the
        // ones behind it.
        std::vector<std::pair<PeerId, std::vector<MultiAddress>>> entries(self->scoring.parameters.directPeers.begin(),
                                                                          self->scoring.parameters.directPeers.end());
        for (auto& [id, addrs] : entries) co_await self->addDirectPeer(id, addrs);
      },
      logMissedHeartbeat<"zeze2r gossipsub">);
}

namespace {
Future<void> finishStop(Future<void> base, std::vector<orvane::AnyFuture> toCancel) {
  // An error from the cancellation is caught and set aside so that the base router's stop is still
  // awaited. That wait stands after the handler because co_await is not allowed inside one.
  std::exception_ptr failure;
  try {
    co_await orvane::cancelAndWait(toCancel);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await orvane::noCancel(base);
  (void)failure;
}
}  // namespace

Future<void> GossipSub::stop() {
  if (!started) SVP_WARN("Stopping gossipsub without starting it", topics = "zeze2r gossipsub");
  // A call made while a stop is running shares its future instead of cancelling everything again.
  if (stopFut && !stopFut.finished()) return stopFut;
  SVP_INFO("gossipsub stop", topics = "zeze2r gossipsub");
  Future<void> base = FloodSub::stop();
  std::vector<orvane::AnyFuture> toCancel;
  // The pending relays and disconnects are moved out of the shared list before the waiting begins,
  // so this stop has its own fixed list to cancel.
  for (auto& f : scoring.pendingTasks) toCancel.emplace_back(f);
  scoring.pendingTasks.clear();
  // Each handle is emptied as it is collected, so a later stop does not cancel the same loop
  // again.
  for (auto* f : {&directPeersLoop, &scoring.scoringHeartbeatFut, &heartbeatFut}) {
    if (*f) toCancel.emplace_back(*f);
    *f = Future<void>();
  }
  // Shielded from cancellation: a caller that gives up waiting does not leave the shutdown half
  // done.
  stopFut = orvane::noCancel(finishStop(std::move(base), std::move(toCancel)));
  return stopFut;
}

// ---- peers ----

PubSubPeerRef GossipSub::getOrCreatePeer(const PeerId& peerId, const std::vector<std::string>& protosToDial,
                                         const std::string& protoNegotiated) {
  PubSubPeerRef peer = FloodSub::getOrCreatePeer(peerId, protosToDial, protoNegotiated);
  // Applied on each call, whether the base returned a new peer or one it already had. Without a
  // configured limit the bucket is left alone, and chargeOverhead lets a peer without a bucket
  // through.
  if (scoring.parameters.overheadRateLimit) {
    peer->overheadRateLimitOpt =
        orvane::newTokenBucket(static_cast<intptr_t>(scoring.parameters.overheadRateLimit->bytes),
                               scoring.parameters.overheadRateLimit->interval);
  }
  peer->maxHighPriorityQueueLen = scoring.parameters.maxHighPriorityQueueLen;
  peer->maxMediumPriorityQueueLen = scoring.parameters.maxMediumPriorityQueueLen;
  peer->maxLowPriorityQueueLen = scoring.parameters.maxLowPriorityQueueLen;
  return peer;
}

void GossipSub::onNewPeer(const PubSubPeerRef& peer) {
  // Scores are kept by peer id, and unsubscribePeer leaves the entry in place. While it lasts, a
  // reconnecting peer resumes its record instead of starting from a blank one.
  withPeerStats(scoring, peer->peerId, [&](PeerStats&) { restorePeerStats(scoring, peer); });
  peer->iHaveBudget = kIHaveBudget;
}

void GossipSub::onPubSubPeerEvent(const PubSubPeerRef& peer, PubSubPeerEvent event) {
  switch (event.kind) {
    case PubSubPeerEventKind::StreamClosed: {
      // The topic names are copied first because removePeer changes the table being walked. A
      // closed stream takes the peer out of mesh and fanout only; its subscriptions in the
      // gossipsub table stay until unsubscribePeer.
      std::vector<std::string> keys;
      for (const auto& [t, s] : mesh) keys.push_back(t);
      for (const auto& t : keys) {
        if (!hasPeer(mesh, t, peer)) continue;
        pruned(peer, t);
        removePeer(mesh, t, peer);
      }
      keys.clear();
      for (const auto& [t, s] : fanout) keys.push_back(t);
      for (const auto& t : keys) removePeer(fanout, t, peer);
      break;
    }
    case PubSubPeerEventKind::DisconnectionRequested:
      // This handler cannot wait, so the disconnect runs as a tracked task, which stop can cancel.
      trackFut(scoring.pendingTasks, disconnectPeer(scoring, peer));
      break;
    case PubSubPeerEventKind::StreamOpened:
      if (scoring.parameters.testExtensionConfig || scoring.parameters.partialMessageExtensionConfig ||
          scoring.parameters.pingpongExtensionConfig || scoring.parameters.preambleExtensionConfig)
        sendExtensionsControl(peer);
      break;
  }
  // The base router handles each kind of event too, after the tables here have been brought up to
  // date.
  FloodSub::onPubSubPeerEvent(peer, event);
}

void GossipSub::sendExtensionsControl(const PubSubPeerRef& peer) {
  SVP_ASSERT(!peer->codec.empty(), "sendExtensionsControl requires codec to be negotiated");
  // Announcements go only to peers on the 1.3 codec, which is why the codec must be known by now.
  if (peer->codec != GossipSubCodec_v13) return;
  // Limits us to one announcement per peer. The mark goes when the peer is removed, so a new
  // connection announces again.
  if (extensionsState->sentExtensions.contains(peer->peerId)) return;
  addPeer(*extensionsState, peer->peerId);
  ControlMessage c;
  c.extensions = extensionsState->nodeExtensions;
  send(peer, withControl(std::move(c)), MessagePriority::High);
}

void GossipSub::unsubscribePeer(const PeerId& peerId) {
  SVP_TRACE("unsubscribing gossipsub peer", topics = "zeze2r gossipsub", ("peer", zeze2r::shortLog(peerId)));
  auto it = peers.find(peerId);
  if (it == peers.end()) {
    SVP_TRACE("no peer to unsubscribe", topics = "zeze2r gossipsub", ("peer", zeze2r::shortLog(peerId)));
    return;
  }
  // A reference of its own keeps the peer alive while the tables drop theirs.
  PubSubPeerRef peer = it->second;
  if (peer->address) {
    if (auto ip = scoring.peersInIP.find(*peer->address); ip != scoring.peersInIP.end()) {
      ip->second.erase(peerId);
      // Empty address entries are erased, or the map would keep growing with addresses no peer
      // uses any more.
      if (ip->second.empty()) scoring.peersInIP.erase(ip);
    }
  }
  // Copies the topic names, because the loops below remove from the tables they are reading.
  auto keysOf = [](const PeerTable& t) {
    std::vector<std::string> keys;
    keys.reserve(t.size());
    for (const auto& [k, v] : t) keys.push_back(k);
    return keys;
  };
  for (const auto& t : keysOf(mesh)) {
    SVP_TRACE("pruning unsubscribing peer", topics = "zeze2r gossipsub", ("pubSubPeer", shortLog(peer)),
              ("score", peer->score));
    // Called while the peer's stats still say it is in the mesh, so a delivery shortfall is
    // charged on leaving and a backoff is set against an early return.
    pruned(peer, t);
    removePeer(mesh, t, peer);
  }
  // One pass serves both tables: handleSubscribeEntry puts a direct peer into gossipsub before
  // subscribedDirectPeers, so the topics of the first cover those of the second.
  for (const auto& t : keysOf(gossipsub)) {
    removePeer(gossipsub, t, peer);
    removePeer(subscribedDirectPeers, t, peer);
  }
  for (const auto& t : keysOf(fanout)) removePeer(fanout, t, peer);
  // Only the credit for first deliveries is reset. The other counters stay, so penalties outlast a
  // reconnect.
  if (auto st = scoring.peerStats.find(peerId); st != scoring.peerStats.end())
    for (auto& [t, info] : st->second.topicInfos) info.firstMessageDeliveries = 0;
  // This overload belongs to the extensions. It also clears the sent mark that
  // sendExtensionsControl tests.
  removePeer(*extensionsState, peerId);
  FloodSub::unsubscribePeer(peerId);
}

// ---- intake ----

namespace {

// Raises: PeerRateLimitError, CancelledError.
Future<void> disconnectAboveRateLimit(GossipSubRef g, PubSubPeerRef peer) {
  // The disconnect is awaited first, so the caller sees the error only after it has ended.
  co_await disconnectPeer(g->scoring, peer);
  throw PeerRateLimitError("Peer disconnected because it's above rate limit.");
}

}  // namespace

// Returns false only when the peer is over its limit and the parameters ask for a disconnect;
// otherwise an excess is merely counted and logged. The two maxima are updated before the limit is
// tested, so they include refused traffic.
bool GossipSub::chargeOverhead(const PubSubPeerRef& peer, int64_t overhead, Moment now) {
  // The gauge handles are bound at the first charge and reused afterwards, which saves a lookup
  // per RPC.
  if (!peerOverheadBytesPerSecondMaxSeries_.gauge()) [[unlikely]] {
    const auto& m = gossipSubMetrics();
    rpcOverheadBytesMaxSeries_ = metrics::GaugeSeries(m.rpcOverheadBytesMax);
    peerOverheadBytesPerSecondMaxSeries_ = metrics::GaugeSeries(m.peerOverheadBytesPerSecondMax);
  }
  // No timer drives this window: the first RPC to arrive after a minute has passed resets the
  // maxima and then counts towards the new window.
  if (now - overheadMetricsWindowStart >= kMetricsWindow) {
    overheadMetricsWindowStart = now;
    rpcOverheadBytesMax = 0;
    peerOverheadBytesPerSecondMax = 0;
    rpcOverheadBytesMaxSeries_.set(0);
    peerOverheadBytesPerSecondMaxSeries_.set(0);
  }
  if (overhead > rpcOverheadBytesMax) {
    rpcOverheadBytesMax = overhead;
    rpcOverheadBytesMaxSeries_.set(static_cast<double>(overhead));
  }
  // Example: 400 bytes at 0 s and 300 at 0.5 s make a total of 700. An RPC at 1.2 s finds the
  // window over, starts a new one and counts only its own bytes.
  int64_t windowTotal = overhead;
  if (now - peer->overheadSecondWindowStart < kPeerOverheadWindow) {
    windowTotal = addChecked(peer->overheadBytesInSecondWindow, overhead);
  } else {
    peer->overheadSecondWindowStart = now;
  }
  peer->overheadBytesInSecondWindow = windowTotal;
  if (windowTotal > peerOverheadBytesPerSecondMax) {
    peerOverheadBytesPerSecondMax = windowTotal;
    peerOverheadBytesPerSecondMaxSeries_.set(static_cast<double>(windowTotal));
  }
  if (!peer->overheadRateLimitOpt) return true;
  // The overhead is a difference and is raised to at least 0 here, so the bucket is never asked
  // for a negative amount.
  if (orvane::tryConsume(*peer->overheadRateLimitOpt, static_cast<intptr_t>(std::max<int64_t>(overhead, 0)), now))
    return true;
  scoreMetrics().rateLimitHits->inc(1, {PubSubPeer::getAgent()});
  SVP_DEBUG("Peer sent too much useless application data and it's above rate limit.", topics = "zeze2r gossipsub",
            ("peer", shortLog(peer)), ("overhead", overhead));
  return !scoring.parameters.disconnectPeerAboveRateLimit;
}

// A plain function: the common case, a charge within the limit, needs no
// task.
Future<void> GossipSub::rateLimit(PubSubPeerRef peer, int64_t overhead) {
  // When the charge is refused, the returned task disconnects the peer and then fails with
  // PeerRateLimitError.
  if (chargeOverhead(peer, overhead, Moment::now())) return doneNow();
  return disconnectAboveRateLimit(GossipSubRef(this), std::move(peer));
}

// Returns whether the entry was applied; rpcHandler shows the extensions only applied ones. A
// refused subscription leaves the tables as they were.
bool GossipSub::handleSubscribeEntry(const PubSubPeerRef& peer, const std::string& topic, bool subscribe) {
  const auto& m = gossipSubMetrics();
  if (subscribe) {
    // A peer no longer listed has already been cleared from the tables. Adding it now would leave
    // an entry that its departure does not remove again.
    if (peers.find(peer->peerId) == peers.end()) {
      SVP_TRACE("ignoring unknown peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
      return false;
    }
    if (subscriptionValidator && !subscriptionValidator(topic)) {
      SVP_TRACE("ignoring invalid topic subscription", topics = "zeze2r gossipsub", ("topic", topic),
                ("peer", shortLog(peer)));
      m.invalidTopicSubscription->inc();
      return false;
    }
    // A repeated subscription to a topic the peer already holds passes even at the limit, since it
    // adds nothing. With topicsHigh at 3, a fourth distinct topic is refused and costs a penalty.
    if (peer->subscribedTopics >= topicsHigh && !hasPeer(gossipsub, topic, peer)) {
      SVP_TRACE("ignoring subscription over topicsHigh limit", topics = "zeze2r gossipsub", ("limit", topicsHigh),
                ("peer", shortLog(peer)), ("topic", topic));
      m.overTopicsHighSubscription->inc();
      peer->behaviourPenalty += kPenalty;
      return false;
    }
    SVP_TRACE("peer subscribed to topic", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
    // Counted only when the peer was really added, so duplicate subscriptions do not raise
    // subscribedTopics above the number of topics held.
    if (addPeer(gossipsub, topic, peer)) ++peer->subscribedTopics;
    if (isDirect(peer->peerId)) addPeer(subscribedDirectPeers, topic, peer);
  } else {
    SVP_TRACE("peer unsubscribed from topic", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
    // An unsubscribed peer may not stay in the mesh. pruned also sets a backoff, so a quick new
    // subscription does not bring the peer straight back in.
    if (hasPeer(mesh, topic, peer)) {
      removePeer(mesh, topic, peer);
      pruned(peer, topic);
    }
    // Tested before the removal below: an unsubscribe for a topic the peer never had must not
    // lower the count.
    if (hasPeer(gossipsub, topic, peer)) --peer->subscribedTopics;
    removePeer(gossipsub, topic, peer);
    removePeer(fanout, topic, peer);
    if (isDirect(peer->peerId)) removePeer(subscribedDirectPeers, topic, peer);
  }
  SVP_TRACE("gossip peers", topics = "zeze2r gossipsub",
            ("peers", static_cast<int64_t>(pubsub::peers(gossipsub, topic))), ("topic", topic),
            ("peer", shortLog(peer)));
  return true;
}

// Returns an empty future when nothing has to be awaited, and otherwise the punishment for an
// invalid message, which the caller must let finish before it takes the next one. A fresh message
// is moved out of msg, and its relay is tracked instead of returned.
Future<void> GossipSub::screenMessage(const PubSubPeerRef& peer, Message& msg, Moment now) {
  // The topic comes first: an id may cost a decompression, and a message
  // of a topic we do not hold is dropped whatever its id.
  if (topics.find(msg.topic) == topics.end()) {
    SVP_DEBUG("Dropping message of topic without subscription", topics = "zeze2r gossipsub", ("topic", msg.topic),
              ("peer", shortLog(peer)));
    return {};
  }
  auto id = msgIdProvider(msg);
  if (!id) {
    SVP_DEBUG("Dropping message due to failed message id generation", topics = "zeze2r gossipsub",
              ("error", verdictName(id.error())));
    return punishInvalidMessage(scoring, peer, msg);
  }
  MessageId msgId = std::move(id.value());
  // A signature that is present is checked even when verification is off. With verification on, a
  // message without one goes through verify as well.
  if ((!msg.signature.empty() || verifySignature) && !verify(msg)) {
    SVP_DEBUG("Dropping message due to failed signature verification", topics = "zeze2r gossipsub",
              ("msg", shortLog(msg)));
    return punishInvalidMessage(scoring, peer, msg);
  }
  // An absent seqno is accepted; one that is present must be exactly 8 bytes long.
  if (!msg.seqno.empty() && msg.seqno.size() != 8) {
    SVP_DEBUG("Dropping message due to invalid seqno length", topics = "zeze2r gossipsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return punishInvalidMessage(scoring, peer, msg);
  }
  // Told before the duplicate test below, so the preamble extension also learns of copies that are
  // then dropped.
  preambleMsgReceived(*extensionsState, peer->peerId, msgId, static_cast<int64_t>(msg.data.size()));
  const SaltedId salted = saltedId(msgId);
  // put records the id and returns true if it was already held. As this comes before validation, a
  // copy that arrives meanwhile counts as a duplicate, and a message that is later rejected is not
  // validated again while its id stays cached.
  if (seen.put(salted, now)) {
    SVP_TRACE("Dropping already-seen message", topics = "zeze2r gossipsub", ("msgId", zeze2r::shortLog(msgId)),
              ("peer", shortLog(peer)));
    bool already = false;
    // During validation the set collects who else delivered the message. The first copy from a
    // peer is inserted and earns credit; a second copy from the same peer is not inserted, so
    // `already` becomes true and no credit is given.
    if (auto vs = validationSeen.find(salted); vs != validationSeen.end()) already = !vs->second.insert(peer).second;
    if (!already) rewardDelivered(scoring, *peer, msg.topic, false, now - seen.addedAt(salted));
    intakeSeries().duplicate.inc();
    return {};
  }
  intakeSeries().received.inc();
  // The message moves to its validation; the metrics below read only
  // its topic.
  std::shared_ptr<Message> validating = messageHome(std::move(msg));
  msg.topic = validating->topic;
  // A relay that finished without waiting needs no tracking.
  if (Future<void> pending = relay(std::move(validating), std::move(msgId), salted, peer))
    trackFut(scoring.pendingTasks, std::move(pending));
  return {};
}

Future<void> GossipSub::refuseUndecodable(PubSubPeerRef peer, int64_t msgSize, RpcDecodeError decoded) {
  GossipSubRef self(this);
  // A frame that cannot be decoded has no known payload, so its whole size is charged. If that
  // exceeds the limit and disconnecting is on, the error is raised here and the two lines below do
  // not run.
  co_await rateLimit(peer, msgSize);
  peer->behaviourPenalty += kPenalty;
  throw PeerMessageDecodeError("Peer msg couldn't be decoded", std::move(decoded));
}

namespace {

// The record one received RPC is read into: the router's own while no
// other call holds it, emptied for the next RPC when this one is done with
// it; else one of the call's own.
class IntakeRecord {
 public:
  // `lent` is still the old value in both initializers, since the body sets it only afterwards. An
  // RPC handled while another holds the router's record thus gets a record of its own and leaves
  // the flag alone.
  IntakeRecord(RPCMsg& home, bool& lent) : lent_(lent ? nullptr : &lent), msg_(lent ? &own_.emplace() : &home) {
    if (lent_) *lent_ = true;
  }
  IntakeRecord(const IntakeRecord&) = delete;
  IntakeRecord& operator=(const IntakeRecord&) = delete;
  ~IntakeRecord() {
    // Only the holder of the router's record clears it and gives it back. Doing so in the
    // destructor covers the early returns of rpcHandler as well.
    if (!lent_) return;
    clearRpc(*msg_);
    *lent_ = false;
  }
  RPCMsg& get() noexcept { return *msg_; }

 private:
  bool* lent_;
  std::optional<RPCMsg> own_;
  // Must stay declared after own_: members are initialized in declaration order, and this one's
  // initializer may fill own_.
  RPCMsg* msg_;
};

}  // namespace

// A plain function: an RPC that needs no wait (no punishment that has to
// be awaited, no disconnection) is handled without a task.
Future<void> GossipSub::rpcHandler(PubSubPeerRef peer, Bytes data) {
  GossipSubRef self(this);
  // Taken before data is moved into the frame holder below.
  const auto msgSize = static_cast<int64_t>(data.size());
  IntakeRecord record(intakeRpc_, intakeRpcLent_);
  RPCMsg& rpcMsg = record.get();
  // The messages' payloads stay views into the frame, which they keep; its
  // holder comes from the blocks kept for the message cache's bursts, as
  // the message homes do.
  constexpr size_t kKeptFrames = 1024;
  auto decoded = decodeRpcFrameInto(
      rpcMsg, std::allocate_shared<const Bytes>(KeptBlocksAllocator<Bytes, kKeptFrames>{}, std::move(data)));
  if (!decoded) {
    SVP_DEBUG("failed to decode msg from peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
              ("err", decoded.error().message));
    return refuseUndecodable(std::move(peer), msgSize, std::move(decoded).error());
  }
  SVP_TRACE("decoded msg from peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
            ("rpcMsg", shortLog(rpcMsg)));
  // One clock read serves the charge and the first message; a later
  // message reads the clock again, after the validations before it.
  const Moment received = Moment::now();
  // Charged before observers, subscriptions or messages see the RPC, so one refused here has no
  // further effect.
  if (!chargeOverhead(peer, overheadOf(rpcMsg, msgSize, verifySignature), received))
    return disconnectAboveRateLimit(std::move(self), std::move(peer));
  recvObservers(peer, rpcMsg);

  // Entries beyond the limit are not looked at. With topicsHigh at 3 and 5 entries, the first 3
  // are handled and the excess costs one penalty further down, however large it is.
  const size_t nsubs = std::min(rpcMsg.subscriptions.size(), static_cast<size_t>(std::max<int64_t>(topicsHigh, 0)));
  {
    // The extensions see the whole RPC with only the applied subscription
    // entries. While every entry is applied that is the RPC itself;
    // otherwise the applied entries stand in for its list during the call.
    bool whole = nsubs == rpcMsg.subscriptions.size();
    std::vector<SubOpts> applied;
    for (size_t i = 0; i < nsubs; ++i) {
      const auto& s = rpcMsg.subscriptions[i];
      if (handleSubscribeEntry(peer, s.topic.value_or(""), s.subscribe.value_or(false))) {
        if (!whole) applied.push_back(s);
      } else if (whole) {
        whole = false;
        // The first refused entry starts the separate list with those before it. For A, B, C with
        // B refused, i is 1: the list starts as A, C is appended later, and the extensions see A
        // and C.
        applied.assign(rpcMsg.subscriptions.begin(), rpcMsg.subscriptions.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    // Swapped in for the call and swapped back afterwards, because the size check below and
    // finishRpc work on the list as received.
    if (!whole) std::swap(applied, rpcMsg.subscriptions);
    handleRPC(*extensionsState, peer->peerId, rpcMsg);
    if (!whole) std::swap(applied, rpcMsg.subscriptions);
  }
  if (rpcMsg.subscriptions.size() > nsubs) {
    SVP_DEBUG("received an rpc message with an oversized amount of subscriptions", topics = "zeze2r gossipsub",
              ("peer", shortLog(peer)), ("size", static_cast<int64_t>(rpcMsg.subscriptions.size())),
              ("limit", topicsHigh));
    peer->behaviourPenalty += kPenalty;
  }

  for (size_t i = 0; i < rpcMsg.messages.size(); ++i) {
    // The next message is taken once this one's punishment is done.
    Future<void> punished = screenMessage(peer, rpcMsg.messages[i], i == 0 ? received : Moment::now());
    // A plain function cannot wait, so the remaining messages move into a task that resumes at i +
    // 1. A future that failed does not count as completed either, so its error comes out in that
    // task.
    if (punished && !punished.completed())
      return continueRpc(std::move(peer), std::move(rpcMsg), i + 1, nsubs, std::move(punished));
  }
  finishRpc(peer, rpcMsg, nsubs);
  return doneNow();
}

Future<void> GossipSub::continueRpc(PubSubPeerRef peer, RPCMsg rpcMsg, size_t next, size_t nsubs,
                                    Future<void> punished) {
  // The RPC is taken by value because the router's shared record is cleared as soon as rpcHandler
  // returns, while this task may still be waiting.
  GossipSubRef self(this);
  co_await punished;
  // From here on each punishment is awaited in place, which keeps the messages in the order they
  // were received.
  for (size_t i = next; i < rpcMsg.messages.size(); ++i) {
    Future<void> p = screenMessage(peer, rpcMsg.messages[i], Moment::now());
    if (p) co_await p;
  }
  finishRpc(peer, rpcMsg, nsubs);
}

void GossipSub::finishRpc(const PubSubPeerRef& peer, const RPCMsg& rpcMsg, size_t nsubs) {
  // Control comes after the messages, so ids delivered in this RPC are already in the seen cache
  // when its IHAVE entries are read.
  if (rpcMsg.control) handleControl(peer, *rpcMsg.control);
  // A new subscriber can fill a mesh that is short of peers right away instead of at the next
  // heartbeat. The table of our own topics is tested first, since we keep no mesh for others.
  for (size_t i = 0; i < nsubs; ++i) {
    const std::string topic = rpcMsg.subscriptions[i].topic.value_or("");
    if (topics.count(topic) &&
        pubsub::peers(mesh, topic) < static_cast<size_t>(std::max<int64_t>(scoring.parameters.dLow, 0)))
      rebalanceMesh(topic);
  }
  countReceived(rpcMsg);
}

void GossipSub::beginValidation(const SaltedId& msgIdSalted) {
  // Reuses the map node left by the last validation, which saves an allocation. Either branch
  // leaves an empty set under the id.
  if (!spareValidationNode_) {
    validationSeen[msgIdSalted] = PubSubPeerSet{};
    return;
  }
  spareValidationNode_.key() = msgIdSalted;
  auto r = validationSeen.insert(std::move(spareValidationNode_));
  // The id already had an entry: the insert hands the node back, so it is kept as the spare and
  // the existing set is emptied.
  if (!r.inserted) {
    r.position->second.clear();
    spareValidationNode_ = std::move(r.node);
  }
}

void GossipSub::endValidation(const SaltedId& msgIdSalted) {
  // Does nothing for an id without an entry, as when relay fails before it had to wait. Clearing
  // the set drops its peer references, so the spare node keeps no peer alive.
  auto node = validationSeen.extract(msgIdSalted);
  if (!node) return;
  node.mapped().clear();
  spareValidationNode_ = std::move(node);
}

namespace {

// A list that borrows the router's buffer for the length of one call and
// gives it back empty; a call made meanwhile finds no buffer and makes its
// own.
struct LentList {
  // home_ is declared before list, so it is bound before the buffer is moved out of it. Clearing
  // afterwards gives a defined empty list whatever the move left behind.
  explicit LentList(std::vector<PubSubPeerRef>& home) : home_(home), list(std::move(home)) { list.clear(); }
  LentList(const LentList&) = delete;
  LentList& operator=(const LentList&) = delete;
  ~LentList() {
    list.clear();
    // Gives the buffer back only if it is larger than the one there now. When a nested call has
    // already left its own, the roomier of the two survives.
    if (list.capacity() > home_.capacity()) home_ = std::move(list);
  }
  std::vector<PubSubPeerRef>& home_;
  std::vector<PubSubPeerRef> list;
};

}  // namespace

// Flattened: the list is filled in one pass with no call per peer.
[[gnu::flatten]] void GossipSub::relayPeers(std::vector<PubSubPeerRef>& to, const std::string& topic,
                                            const PubSubPeerRef& peer, const PeerId& publisher) const {
  // The tables are sets by peer id already, so only a peer in more than
  // one of them needs a look-up.
  const PubSubPeerSet* tables[] = {&setOf(floodsub, topic), &setOf(mesh, topic), &setOf(subscribedDirectPeers, topic)};
  // The list is reused between calls, so old entries are dropped first. The reserve is an upper
  // limit, counting a peer once for each table it is in.
  to.clear();
  to.reserve(tables[0]->size() + tables[1]->size() + tables[2]->size());
  for (size_t i = 0; i < std::size(tables); ++i) {
    const PubSubPeerSet& table = *tables[i];
    if (table.empty()) continue;
    // Keyed by peer id, a table holds the delivering peer at most once:
    // found once, not compared with every entry.
    const auto delivering = table.find(peer);
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (it == delivering) continue;
      const PubSubPeerRef& p = *it;
      bool listed = false;
      // Looks back only at the tables already walked. A peer in both mesh and
      // subscribedDirectPeers is added from the mesh at index 1 and skipped at index 2.
      for (size_t j = 0; j < i && !listed; ++j) listed = !tables[j]->empty() && tables[j]->count(p) != 0;
      if (!listed) to.push_back(p);
    }
  }
  // The publisher, when it is one of our peers, has the message.
  if (!publisher.data.empty() && !to.empty() && peers.find(publisher) != peers.end())
    std::erase_if(to, [&](const PubSubPeerRef& p) { return p->peerId == publisher; });
}

namespace {

// The codec is "/meshsub/1.0.0" or "/meshsub/1.1.0"; the version digit is
// read first, so that the usual later codecs are told apart without
// comparing the whole text.
bool speaksBefore12(const std::string& codec) noexcept {
  // Checks at compile time what the code below relies on: both texts have the same length and
  // their version digit stands at index 11.
  static_assert(GossipSubCodec_v10.size() == GossipSubCodec_v11.size() && GossipSubCodec_v10[11] == '0' &&
                GossipSubCodec_v11[11] == '1');
  if (codec.size() != GossipSubCodec_v10.size()) return false;
  if (codec[11] == '0') return codec == GossipSubCodec_v10;
  return codec[11] == '1' && codec == GossipSubCodec_v11;
}

}  // namespace

bool GossipSub::earlyIDontWantDue(const Message& msg, const MessageId& msgId) {
  // The notice pays off only when the payload clearly outweighs the id it carries. An id of 20
  // bytes gives max(512, 200) = 512; one of 60 bytes gives 600, so 600 bytes of data send no
  // notice and 601 do.
  const size_t threshold = msgId.empty() ? 512 : std::max<size_t>(512, 10 * msgId.size());
  return msg.data.size() > threshold;
}

void GossipSub::sendEarlyIDontWant(const Message& msg, const MessageId& msgId,
                                   const std::vector<PubSubPeerRef>& relayTo) {
  // The relay peers stay as they are for the forward; the notice goes to
  // those of them that understand it and want full messages.
  const auto skipped = [&](const PubSubPeerRef& p) {
    // IDONTWANT came with version 1.2, so peers on older codecs are left out.
    return speaksBefore12(p->codec) || peerRequestsPartial(*extensionsState, p->peerId, msg.topic);
  };
  const std::vector<PubSubPeerRef>* to = &relayTo;
  LentList lent(idontwantList_);
  // The list is copied only if someone must be left out; otherwise the notice goes to relayTo
  // directly.
  if (std::any_of(relayTo.begin(), relayTo.end(), skipped)) {
    std::copy_if(relayTo.begin(), relayTo.end(), std::back_inserter(lent.list),
                 [&](const PubSubPeerRef& p) { return !skipped(p); });
    to = &lent.list;
  }
  if (to->empty()) return;
  // The notice is built once and only its id changes. The id is the last
  // field at every level of its encoding, so an id of the length encoded
  // before only replaces the encoding's last bytes.
  if (!idontwant_.control) idontwant_.control = ControlMessage{{}, {}, {}, {}, {ControlIWant{{MessageId()}}}, {}};
  MessageId& held = idontwant_.control->idontwant.front().messageIDs.front();
  const auto tailOf = [&](const MessageId& id) { return idontwantEncoded_.end() - static_cast<ptrdiff_t>(id.size()); };
  // The stored encoding is patched only if it still ends with the id held from the last notice.
  // For two ids of 20 bytes, the last 20 bytes are overwritten and the length prefixes before them
  // stay right; another length means encoding afresh.
  if (!idontwantEncoded_.empty() && held.size() == msgId.size() && idontwantEncoded_.size() >= held.size() &&
      std::equal(held.begin(), held.end(), tailOf(held))) {
    std::copy(msgId.begin(), msgId.end(), tailOf(msgId));
    // Kept equal to the patched tail, because the next call compares the two and the broadcast
    // takes both forms.
    held.assign(msgId.begin(), msgId.end());
  } else {
    held = msgId;
    idontwantEncoded_ = encode(idontwant_, anonymize);
  }
  broadcastEncoded(*to, idontwant_, idontwantEncoded_, MessagePriority::High);
}

GossipSub::RelayTail GossipSub::actOnVerdict(const std::shared_ptr<Message>& home, MessageId& msgId,
                                             const SaltedId& msgIdSalted, const PubSubPeerRef& peer,
                                             ValidationResult result, std::vector<PubSubPeerRef>* listed) {
  const auto& m = gossipSubMetrics();
  // Carries out a verdict: punish, drop, or reward, forward, cache and deliver. The result holds
  // what is still to be awaited and, for an accepted message, the reference that keeps it alive
  // meanwhile. `listed` is a relay list the caller already has; it is filtered in place, and
  // without it one is built here.
  Message& msg = *home;
  // The peers that delivered the message again meanwhile; read here, where
  // nothing else runs.
  PubSubPeerSet seenPeers;
  if (auto vs = validationSeen.find(msgIdSalted); vs != validationSeen.end() && !vs->second.empty())
    seenPeers = vs->second;
  IntakeSeries& series = intakeSeries();
  if (!seenPeers.empty()) m.duplicateDuringValidation->inc(static_cast<double>(seenPeers.size()));
  if (!seenPeers.empty() || !series.validationDuplicateListed) {
    // Example: a message of 1000 bytes that three peers delivered again during validation adds
    // 3000 bytes saved, since it will not be forwarded to them.
    series.savedByValidationDuplicate.inc(static_cast<double>(msg.data.size()) * static_cast<double>(seenPeers.size()));
    series.validationDuplicateListed = true;
  }
  if (result == ValidationResult::Reject) {
    SVP_DEBUG("Dropping message after validation, reason: reject", topics = "zeze2r gossipsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {punishInvalidMessage(scoring, peer, msg), nullptr};
  }
  if (result == ValidationResult::Ignore) {
    SVP_DEBUG("Dropping message after validation, reason: ignore", topics = "zeze2r gossipsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  // Validation may have taken a while, and we may have left the topic in the meantime.
  if (!topics.count(msg.topic)) return {};
  // Kept for the message cache's window from here: its payload no longer
  // keeps alive a received frame, or other payloads of its RPC, much larger
  // than itself (one valid message beside a large invalid one).
  msg.data.unpin();
  // The credit for a first delivery comes only now, after acceptance, so rejected and ignored
  // messages earn none.
  rewardDelivered(scoring, *peer, msg.topic, true, orvane::ZeroDuration);
  if (peer->observers)
    for (const auto& o : *peer->observers)
      if (o && o->onValidated) o->onValidated(peer, msg, msgId);
  std::optional<LentList> lent;
  if (!listed) {
    lent.emplace(relayList_);
    listed = &lent->list;
    relayPeers(*listed, msg.topic, peer, msg.fromPeer);
  }
  std::vector<PubSubPeerRef>& to = *listed;
  // These peers delivered the message themselves, so sending it back would be waste.
  if (!seenPeers.empty()) std::erase_if(to, [&](const PubSubPeerRef& p) { return seenPeers.count(p) != 0; });
  if (!to.empty()) {
    std::erase_if(to, [&](const PubSubPeerRef& p) {
      if (p->iDontWants.empty()) return false;
      // One set per recent heartbeat, and a match in any of them is enough. The savings are
      // counted here, where a send is really dropped.
      for (const auto& s : p->iDontWants) {
        if (!s.empty() && s.count(msgIdSalted)) {
          series.idontwantSavedMessages.inc();
          series.savedByIDontWant.inc(static_cast<double>(msg.data.size()));
          return true;
        }
      }
      return false;
    });
  }
  // Announced before the message is queued, so that the peers learn of it ahead of the payload.
  if (extensionsState->preambleExtension) {
    std::vector<PeerId> ids;
    ids.reserve(to.size());
    for (const auto& p : to) ids.push_back(p->peerId);
    preambleBroadcastIfNotReceiving(*extensionsState, withPreamble(msg.topic, msgId, msg.data.size()), ids);
  }
  // The message moves into the forwarded RPC and back; its home becomes
  // the message cache's entry, which the local delivery below shares.
  forward_.messages.clear();
  forward_.messages.push_back(std::move(msg));
  broadcast(to, forward_, MessagePriority::Low, false);
  // Must be moved back before the lines below: the cache entry and the local delivery read the
  // message through home.
  msg = std::move(forward_.messages.front());
  forward_.messages.clear();
  std::shared_ptr<const Message> cached = home;
  const std::string& topic = cached->topic;
  SVP_TRACE("forwarded message to peers", topics = "zeze2r gossipsub", ("peers", static_cast<int64_t>(to.size())),
            ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
  topicCounters(topic).messagesRebroadcasted.inc(static_cast<double>(to.size()));
  // Cached even when there was nobody to forward to, so that IHAVE can advertise it and a later
  // IWANT can be answered.
  mcache.put(msgId, cached);
  // Started after the forwarding, so local handlers do not hold up the relay to other peers.
  Future<void> delivered = handleData(topic, cached->data);
  return {std::move(delivered), std::move(cached)};
}

namespace {

// Called from a catch block: logs a relay's recoverable error, which ends
// that relay and nothing else; any other error goes on up.
void logRelayError() {
  // Raises the current error again to sort it by type. Outside a catch block there is none to
  // raise, and the program would terminate.
  try {
    throw;
  } catch (const orvane::CancelledError&) {
    SVP_INFO("validateAndRelay cancelled", topics = "zeze2r gossipsub");
  } catch (const results::CatchableError& e) {
    SVP_INFO("validateAndRelay failed", topics = "zeze2r gossipsub", ("description", e.message()));
  }
}

}  // namespace

namespace {

// Wraps the shared pointer in a reference-counted object, the form in which addCallback takes its
// argument.
struct HeldMessage final : orvane::RcObject {
  std::shared_ptr<Message> msg;
};

// `msg` stays alive until `f` has ended.
void keepUntilEnded(const orvane::AnyFuture& f, std::shared_ptr<Message> msg) {
  auto held = orvane::makeRef<HeldMessage>();
  held->msg = std::move(msg);
  // The callback itself does nothing; the argument registered with it is what holds the message.
  orvane::addCallback(
      f.get(), [](orvane::RcObject*, void*) {}, held);
}

}  // namespace

std::shared_ptr<Message> GossipSub::messageHome(Message&& msg) {
  // Up to this many freed homes are kept per thread (about 300 KiB).
  constexpr size_t kKeptHomes = 1024;
  if (!spareMessage_) return std::allocate_shared<Message>(KeptBlocksAllocator<Message, kKeptHomes>{}, std::move(msg));
  *spareMessage_ = std::move(msg);
  // Moving out of the member empties it, so the next message does not reuse a home that is still
  // occupied.
  return std::move(spareMessage_);
}

Future<void> GossipSub::finishRelay(Future<ValidationResult> verdict, RelayTail tail, std::shared_ptr<Message> msg,
                                    MessageId msgId, SaltedId msgIdSalted, PubSubPeerRef peer) {
  // Entered in two ways: with a pending verdict and the message, or with an empty verdict and a
  // tail whose wait is still running. In the second case the message and its id arrive empty,
  // because the tail already holds what the wait needs.
  GossipSubRef self(this);
  try {
    try {
      if (verdict) {
        // A cancelled relay ends at once; its validation then ends once
        // the validators have answered, and keeps the message they read
        // until then.
        bool cancelled = false;
        try {
          // Waits on a join instead of the verdict itself, so that cancelling this task ends the
          // wait and leaves the validation to be dealt with below.
          auto answered = orvane::join(verdict);
          co_await answered;
        } catch (const orvane::CancelledError&) {
          cancelled = true;
        }
        if (cancelled) {
          keepUntilEnded(verdict, std::move(msg));
          orvane::cancelSoon(verdict);
          throw orvane::CancelledError("validateAndRelay cancelled");
        }
        const ValidationResult result = verdict.read();
        tail = actOnVerdict(msg, msgId, msgIdSalted, peer, result);
      }
      if (tail.wait) co_await tail.wait;
    } catch (const results::CatchableError&) {
      logRelayError();
    }
  } catch (...) {
    // The tracking entry has to go on failure too, or validationSeen would keep it and its peers
    // for good.
    endValidation(msgIdSalted);
    throw;
  }
  // Reached only after the tail's wait, so peers that send copies during local delivery are still
  // told apart.
  endValidation(msgIdSalted);
}

Future<void> GossipSub::relay(std::shared_ptr<Message> msg, MessageId&& msgId, const SaltedId& msgIdSalted,
                              PubSubPeerRef peer) {
  try {
    try {
      Future<ValidationResult> verdict;
      RelayTail tail;
      bool acted = false;
      // The notice goes out before validation, which may take long; meanwhile peers can already
      // hold back their copies.
      if (earlyIDontWantDue(*msg, msgId)) {
        LentList lent(relayList_);
        relayPeers(lent.list, msg->topic, peer, msg->fromPeer);
        sendEarlyIDontWant(*msg, msgId, lent.list);
        // With no validator and no observer hook for it, nothing but this
        // router runs until a verdict given at once is acted on: the relay
        // peers listed for the notice are still the ones to forward to.
        const bool unchanged = !peer->hasObservers() && validators.find(msg->topic) == validators.end();
        verdict = dispatcher(this).validate(*msg);
        if (unchanged && verdict.completed()) {
          tail = actOnVerdict(msg, msgId, msgIdSalted, peer, verdict.value(), &lent.list);
          acted = true;
        }
      } else {
        verdict = dispatcher(this).validate(*msg);
      }
      if (!acted) {
        if (!verdict.completed()) {
          // Duplicates need tracking only while this relay is suspended. A verdict given at once
          // leaves no gap in which another copy could arrive, so no entry is made for it.
          beginValidation(msgIdSalted);
          return finishRelay(std::move(verdict), {}, std::move(msg), std::move(msgId), msgIdSalted, std::move(peer));
        }
        tail = actOnVerdict(msg, msgId, msgIdSalted, peer, verdict.value());
      }
      if (tail.wait && !tail.wait.completed()) {
        // Not completed but finished means failed: the error can be read here without a task. Only
        // a wait that is still running needs finishRelay.
        if (!tail.wait.finished()) {
          beginValidation(msgIdSalted);
          return finishRelay({}, std::move(tail), {}, {}, msgIdSalted, std::move(peer));
        }
        tail.wait.read();  // its error is logged below
      }
    } catch (const results::CatchableError&) {
      logRelayError();
    }
  } catch (...) {
    endValidation(msgIdSalted);
    throw;
  }
  // A dropped message leaves its home to the next one.
  if (msg && msg.use_count() == 1) spareMessage_ = std::move(msg);
  return {};
}

Future<void> GossipSub::validateAndRelay(Message msg, MessageId msgId, SaltedId msgIdSalted, PubSubPeerRef peer) {
  // relay reports "nothing to wait for" with an empty future, which must not be awaited, so
  // callers of this wrapper get a finished one instead.
  Future<void> pending = relay(messageHome(std::move(msg)), std::move(msgId), msgIdSalted, std::move(peer));
  return pending ? pending : doneNow();
}

// ---- control ----

GossipIntake GossipSub::intake() {
  // The result points into the router and is meant for the length of one call; handleControl
  // builds a new one each time.
  GossipSub* self = this;
  GossipIntake g;
  g.parameters = &scoring.parameters;
  g.isSubscribed = [self](const std::string& t) { return self->topics.count(t) != 0; };
  g.hasSeen = [self](const MessageId& id) { return self->seen.contains(self->saltedId(id)); };
  g.mcache = &mcache;
  g.rng = rng.get();
  g.extensionsState = extensionsState.get();
  g.knownTopics = &knownTopics;
  return g;
}

void GossipSub::handleControl(const PubSubPeerRef& peer, const ControlMessage& control) {
  // Prunes come first, so a GRAFT in the same RPC is judged against the mesh and the backoff that
  // the PRUNE leaves.
  handlePrune(peer, control.prune);
  for (const auto& entry : control.idontwant) {
    // The list is empty for a peer that has not yet been through a heartbeat.
    if (peer->iDontWants.empty()) peer->iDontWants.emplace_front();
    auto& front = peer->iDontWants.front();
    for (const auto& id : entry.messageIDs) {
      // Once the set is full, further ids are dropped until a heartbeat opens a new one. The cost
      // is only that we may send a message the peer did not want.
      if (front.size() >= kMaxIDontWantIds) break;
      front.insert(saltedId(id));
    }
  }
  GossipIntake g = intake();
  ControlMessage reply;
  ControlIWant ids = handleIHave(g, *peer, control.ihave);
  if (!ids.messageIDs.empty()) reply.iwant.push_back(std::move(ids));
  reply.prune = handleGraft(peer, control.graft);
  IWantAnswer answer = handleIWant(g, *peer, control.iwant);
  const auto& pm = pubsubMetrics();
  // The PRUNE answers and our IWANT share one high-priority RPC, and nothing is sent if both are
  // empty.
  if (!reply.prune.empty() || !reply.iwant.empty()) {
    if (!reply.iwant.empty()) pm.broadcastIwant->inc(static_cast<double>(reply.iwant.size()));
    for (const auto& p : reply.prune) pm.broadcastPrune->inc(1, {label(p.topicID)});
    SVP_TRACE("sending control message", topics = "zeze2r gossipsub", ("control", shortLog(reply)),
              ("peer", shortLog(peer)));
    send(peer, withControl(std::move(reply)), MessagePriority::High);
  }
  if (!answer.messages.empty()) {
    for (const auto& msg : answer.messages) pm.broadcastMessages->inc(1, {label(msg.topic)});
    // Built before the send below, which moves the messages out of the answer.
    preambleBroadcast(*extensionsState, withPreamble(answer.messages, answer.messageIDs), {peer->peerId});
    SVP_TRACE("sending iwant reply messages", topics = "zeze2r gossipsub", ("peer", shortLog(peer)));
    send(peer, withMessages(std::move(answer.messages)), MessagePriority::Low);
  }
}

// Returns the PRUNE entries to answer with. There is none for an accepted GRAFT, nor for one that
// is passed over: peer already in the mesh, score too low, or topic not ours.
std::vector<ControlPrune> GossipSub::handleGraft(const PubSubPeerRef& peer, const std::vector<ControlGraft>& grafts) {
  std::vector<ControlPrune> prunes;
  const uint64_t backoffSecs = wholeSeconds(scoring.parameters.pruneBackoff);
  for (const auto& graft : grafts) {
    const std::string& topic = graft.topicID;
    SVP_TRACE("peer grafted topicID", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
    const Moment now = Moment::now();
    if (isDirect(peer->peerId)) {
      SVP_WARN("a direct peer attempted to graft us, peering agreements should be reciprocal",
               topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
      // The refusal carries no peer list; only the mesh-full case further down offers other peers.
      prunes.push_back(ControlPrune{topic, {}, backoffSecs});
      // Backoffs are expired by the heartbeat for our own topics only: an
      // entry for any other topic would stay for good, one per topic the
      // peer names.
      if (topics.count(topic)) backingOff[topic][peer->peerId] = now + scoring.parameters.pruneBackoff;
      peer->behaviourPenalty += kPenalty;
      continue;
    }
    if (hasPeer(mesh, topic, peer)) {
      SVP_TRACE("peer already in mesh", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
      // A repeated GRAFT changes nothing and costs nothing.
      continue;
    }
    if (violatesBackoff(backingOff, topic, peer->peerId, now)) {
      SVP_DEBUG("a backingOff peer attempted to graft us", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("topic", topic));
      prunes.push_back(ControlPrune{topic, {}, backoffSecs});
      // Restarts the backoff from now, so a peer that keeps asking too early keeps extending its
      // own wait and gathers penalties.
      backingOff[topic][peer->peerId] = now + scoring.parameters.pruneBackoff;
      peer->behaviourPenalty += kPenalty;
      continue;
    }
    // Ignored without an answer. As it comes after the backoff test, a peer with a low score can
    // still be penalised for asking too early.
    if (peer->score < scoring.parameters.publishThreshold) continue;
    if (!topics.count(topic)) {
      SVP_TRACE("peer grafting topic we're not interested in", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("topic", topic));
      continue;
    }
    const size_t n = pubsub::peers(mesh, topic);
    // A full mesh still takes an outbound peer while its outbound quota is unmet. With dHigh 12
    // and dOut 2, a mesh of 12 with one outbound peer accepts another and reaches 13; the next
    // rebalance trims it.
    if (n < static_cast<size_t>(std::max<int64_t>(scoring.parameters.dHigh, 0)) ||
        (peer->outbound() &&
         outboundPeers(mesh, topic) < static_cast<size_t>(std::max<int64_t>(scoring.parameters.dOut, 0)))) {
      if (addPeer(mesh, topic, peer)) {
        grafted(scoring, *peer, topic);
        removePeer(fanout, topic, peer);
      } else {
        SVP_TRACE("peer already in mesh", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
      }
    } else {
      SVP_TRACE("pruning grafting peer, mesh full", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("topic", topic), ("score", peer->score), ("mesh", static_cast<int64_t>(n)));
      // No penalty here, since the peer did nothing wrong. It gets other peers to try, and the
      // backoff recorded below makes a premature new GRAFT a violation.
      prunes.push_back(ControlPrune{topic, peerExchangeList(topic), backoffSecs});
      backingOff[topic][peer->peerId] = now + scoring.parameters.pruneBackoff;
    }
  }
  return prunes;
}

void GossipSub::handlePrune(const PubSubPeerRef& peer, const std::vector<ControlPrune>& prunes) {
  for (const auto& prune : prunes) {
    const std::string& topic = prune.topicID;
    SVP_TRACE("peer pruned topicID", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic));
    // Only topics we hold and peers really in the mesh go further, so a stray PRUNE cannot leave a
    // backoff entry behind.
    if (!topics.count(topic)) {
      SVP_TRACE("ignoring prune for unsubscribed topic", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("topic", topic));
      continue;
    }
    if (!hasPeer(mesh, topic, peer)) {
      SVP_TRACE("ignoring prune for peer outside mesh", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("topic", topic));
      continue;
    }
    applyPruneBackoff(backingOff, topic, peer->peerId, prune.backoff, Moment::now());
    SVP_TRACE("pruning rpc received peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
              ("score", peer->score));
    // The false keeps pruned from overwriting the backoff just recorded from the peer's own
    // request with our default one.
    pruned(peer, topic, false);
    removePeer(mesh, topic, peer);
    // Peer suggestions are passed on only from a peer whose score is strictly above the threshold,
    // and only if a handler is registered to use them.
    if (peer->score > scoring.parameters.acceptPXThreshold && !prune.peers.empty() && !routingRecordsHandler.empty()) {
      const auto records = getPeers(prune, peer);
      for (const auto& h : routingRecordsHandler)
        if (h) h(peer->peerId, topic, records);
    }
  }
}

std::vector<PeerInfoMsg> GossipSub::peerExchangeList(const std::string& topic) {
  std::vector<PeerInfoMsg> res;
  if (!scoring.parameters.enablePX) return res;
  // With dHigh at 12, at most 24 peers are offered. A negative setting gives 0 and so an empty
  // list.
  const size_t cap = static_cast<size_t>(std::max<int64_t>(2 * scoring.parameters.dHigh, 0));
  auto s = sw.lock();
  SPRBook* records = s && s->peerStore() ? &s->peerStore()->book<SPRBook>() : nullptr;
  for (const auto& p : setOf(gossipsub, topic)) {
    if (res.size() >= cap) break;
    // Written as a negated comparison so that a score that is not a number is excluded as well;
    // `score < 0.0` would let it through.
    if (!(p->score >= 0.0)) continue;
    PeerInfoMsg info;
    info.peerId = p->peerId;
    // The signed record is an extra: without a peer store or a stored record, the entry carries
    // the id alone.
    if (records) {
      auto it = records->book.find(p->peerId);
      if (it != records->book.end()) info.signedPeerRecord = zeze2r::encode(it->second);
    }
    res.push_back(std::move(info));
  }
  return res;
}

std::vector<RoutingRecord> GossipSub::getPeers(const ControlPrune& prune, const PubSubPeerRef& peer) {
  std::vector<RoutingRecord> res;
  for (const auto& info : prune.peers) {
    // An entry without an id is dropped, since it names nobody. One whose record is invalid or
    // belongs to another id stays in the list, but with the id only.
    if (!info.peerId) continue;
    RoutingRecord r{*info.peerId, std::nullopt};
    if (info.signedPeerRecord) {
      auto spr = decodeSignedPeerRecord(*info.signedPeerRecord);
      if (!spr) {
        SVP_TRACE("peer sent invalid SPR", topics = "zeze2r gossipsub", ("peer", shortLog(peer)));
      } else if (spr.value().data.peerId != *info.peerId) {
        SVP_TRACE("peer sent envelope with wrong public key", topics = "zeze2r gossipsub", ("peer", shortLog(peer)));
      } else {
        r.record = spr.value().data;
      }
    }
    res.push_back(std::move(r));
  }
  return res;
}

void GossipSub::pruned(const PubSubPeerRef& p, const std::string& topic, bool setBackoff,
                       std::optional<Duration> backoff) {
  // Does the bookkeeping for a peer leaving the mesh; taking it out of the table is left to the
  // caller. The backoff is set even if the peer has no stats.
  if (setBackoff) backingOff[topic][p->peerId] = Moment::now() + backoff.value_or(scoring.parameters.pruneBackoff);
  auto st = scoring.peerStats.find(p->peerId);
  if (st == scoring.peerStats.end()) return;
  auto info = st->second.topicInfos.find(topic);
  if (info == st->second.topicInfos.end()) return;
  TopicInfo& ti = info->second;
  if (auto tp = scoring.topicParams.find(topic); tp != scoring.topicParams.end() && ti.inMesh &&
                                                 ti.meshMessageDeliveriesActive &&
                                                 tp->second.meshMessageDeliveriesThreshold > ti.meshMessageDeliveries) {
    // A peer that delivered less than the threshold is charged the square of the shortfall:
    // threshold 20 and 15 deliveries add 25.
    const double deficit = tp->second.meshMessageDeliveriesThreshold - ti.meshMessageDeliveries;
    ti.meshFailurePenalty = std::fma(deficit, deficit, ti.meshFailurePenalty);
  }
  // Cleared after the test above, which needs it. A second call for the same peer then finds it
  // false and charges nothing more.
  ti.inMesh = false;
  SVP_TRACE("pruned", topics = "zeze2r gossipsub", ("peer", shortLog(p)), ("topic", topic));
}

// ---- mesh upkeep ----

void GossipSub::rebalanceMesh(const std::string& topic, MeshMetrics* metrics) {
  // Works in a fixed order: fill up, trim, then graft for quality, and only then tell the peers.
  // Without metrics, as when finishRpc calls it, no gauges are touched.
  const auto& p = scoring.parameters;
  auto meshCount = [&] { return static_cast<int64_t>(pubsub::peers(mesh, topic)); };
  auto gsCount = [&] { return static_cast<int64_t>(pubsub::peers(gossipsub, topic)); };
  SVP_TRACE("rebalancing mesh", topics = "zeze2r gossipsub", ("topic", topic), ("mesh", meshCount()),
            ("gossipsub", gsCount()));
  // Counts from before any change; they decide between the two ways of filling up. The lambdas
  // above count afresh each time for the later steps.
  const int64_t n = meshCount();
  const auto o = static_cast<int64_t>(outboundPeers(mesh, topic));
  std::vector<PubSubPeerRef> grafts, prunes;
  auto graft = [&](const PubSubPeerRef& peer, bool leaveFanout) {
    // A peer already in the mesh is refused, so it is neither recorded twice in the stats nor sent
    // a second GRAFT.
    if (!addPeer(mesh, topic, peer)) return false;
    grafted(scoring, *peer, topic);
    grafts.push_back(peer);
    if (leaveFanout) removePeer(fanout, topic, peer);
    return true;
  };
  auto candidates = [&](bool outboundOnly) {
    std::vector<PubSubPeerRef> c;
    for (const auto& peer : setOf(gossipsub, topic)) {
      // A backoff binds us too: grafting a peer before it has expired would break the wait that
      // was agreed. Direct peers get messages without being in a mesh.
      if (!peer->connected() || !(peer->score >= 0.0) || hasPeer(mesh, topic, peer) || isDirect(peer->peerId) ||
          hasBackoff(backingOff, topic, peer->peerId))
        continue;
      if (outboundOnly && !peer->outbound()) continue;
      c.push_back(peer);
    }
    // Shuffled before the stable sort, so that a choice among equal scores is random.
    shuffle(rng.get(), c);
    sortByScoreDesc(c);
    return c;
  };
  if (n < p.dLow) {
    SVP_TRACE("replenishing mesh", topics = "zeze2r gossipsub", ("peers", n), ("topic", topic), ("mesh", meshCount()),
              ("gossipsub", gsCount()));
    auto c = candidates(false);
    // Fills up to d, not just to dLow: with dLow 4, d 6 and 3 peers, up to 3 are added. The clamp
    // matters because resizing beyond the candidates would append empty references.
    c.resize(static_cast<size_t>(std::clamp<int64_t>(p.d - n, 0, static_cast<int64_t>(c.size()))));
    SVP_TRACE("grafting", topics = "zeze2r gossipsub", ("grafting", static_cast<int64_t>(c.size())), ("topic", topic),
              ("mesh", meshCount()), ("gossipsub", gsCount()));
    for (const auto& peer : c) graft(peer, true);
  } else if (o < p.dOut) {
    SVP_TRACE("replenishing mesh outbound quota", topics = "zeze2r gossipsub", ("peers", meshCount()), ("topic", topic),
              ("mesh", meshCount()), ("gossipsub", gsCount()));
    auto c = candidates(true);
    // Here the mesh is large enough but short of outbound peers, so just the missing ones are
    // added, even if that takes it past d.
    c.resize(static_cast<size_t>(std::clamp<int64_t>(p.dOut - o, 0, static_cast<int64_t>(c.size()))));
    SVP_TRACE("grafting outbound peers", topics = "zeze2r gossipsub", ("topic", topic),
              ("peers", static_cast<int64_t>(c.size())), ("mesh", meshCount()), ("gossipsub", gsCount()));
    for (const auto& peer : c) graft(peer, true);
  }
  if (meshCount() > p.dHigh) {
    if (metrics)
      gossipSubMetrics().aboveDhighCondition->inc(1, {knownTopics.count(topic) ? topic : std::string("other")});
    std::vector<PubSubPeerRef> c;
    // Peers grafted in this same pass are spared; otherwise they could be sent a GRAFT and a PRUNE
    // together.
    for (const auto& peer : setOf(mesh, topic))
      if (std::none_of(grafts.begin(), grafts.end(), [&](const auto& g) { return g->peerId == peer->peerId; }))
        c.push_back(peer);
    shuffle(rng.get(), c);
    sortByScoreAsc(c);
    if (static_cast<int64_t>(c.size()) > p.dScore) {
      // The list runs from lowest to highest score, so cutting its end protects the dScore best
      // peers.
      c.resize(c.size() - static_cast<size_t>(std::max<int64_t>(p.dScore, 0)));
      std::vector<PubSubPeerRef> out, in;
      for (const auto& peer : c) (peer->outbound() ? out : in).push_back(peer);
      // Cutting the end again spares the dOut best outbound peers among the rest, so trimming does
      // not empty the outbound quota.
      out.resize(static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(out.size()) - p.dOut)));
      prunes = in;
      prunes.insert(prunes.end(), out.begin(), out.end());
      // Example: d 8, dScore 4, dOut 2 and a mesh of 14 leave 10 peers. If 3 are outbound, 1 + 7 =
      // 8 may go; k is 6, so a random 6 of them are pruned and 8 remain.
      const int64_t k = meshCount() - p.d;
      if (static_cast<int64_t>(prunes.size()) > k) {
        shuffle(rng.get(), prunes);
        prunes.resize(static_cast<size_t>(std::max<int64_t>(k, 0)));
      }
      SVP_TRACE("pruning", topics = "zeze2r gossipsub", ("prunes", static_cast<int64_t>(prunes.size())),
                ("topic", topic), ("mesh", meshCount()), ("gossipsub", gsCount()));
      for (const auto& peer : prunes) {
        SVP_TRACE("pruning peer on rebalance", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                  ("score", peer->score), ("topic", topic));
        pruned(peer, topic);
        removePeer(mesh, topic, peer);
      }
    }
  }
  if (meshCount() > 1) {
    auto list = toList(setOf(mesh, topic));
    sortByScoreDesc(list);
    // The upper middle of a descending list is not used: with 4 peers this is index 2, the third
    // best. At least two peers are required by the test above.
    const double median = list[list.size() / 2]->score;
    if (median < p.opportunisticGraftThreshold) {
      SVP_TRACE("median score below opportunistic threshold", topics = "zeze2r gossipsub", ("score", median),
                ("topic", topic), ("mesh", meshCount()), ("gossipsub", gsCount()));
      std::vector<PubSubPeerRef> picked;
      for (const auto& peer : setOf(gossipsub, topic)) {
        // At most two peers are added per pass, so a poor mesh improves gradually.
        if (picked.size() >= 2) break;
        if (peer->score >= median && !hasPeer(mesh, topic, peer) && !isDirect(peer->peerId) &&
            !hasBackoff(backingOff, topic, peer->peerId))
          picked.push_back(peer);
      }
      for (const auto& peer : picked)
        if (graft(peer, false))
          SVP_TRACE("opportunistic grafting", topics = "zeze2r gossipsub", ("peer", shortLog(peer)), ("topic", topic),
                    ("mesh", meshCount()), ("gossipsub", gsCount()));
    }
  }
  if (metrics) {
    const int64_t mcount = meshCount();
    // A topic counts in exactly one of these three groups, while the outbound shortage below is
    // counted separately.
    if (mcount == 0) ++metrics->noPeersTopics;
    else if (mcount < p.dLow) ++metrics->lowPeersTopics;
    else ++metrics->healthyPeersTopics;
    if (static_cast<int64_t>(outboundPeers(mesh, topic)) < p.dOut) ++metrics->underDoutTopics;
    const auto& gm = gossipSubMetrics();
    // Topics outside knownTopics are added up under one label, so that the number of metric series
    // stays bounded. onHeartbeat publishes the sums.
    if (knownTopics.count(topic)) {
      gm.peersPerTopicGossipsub->set(static_cast<double>(gsCount()), {topic});
      gm.peersPerTopicFanout->set(static_cast<double>(pubsub::peers(fanout, topic)), {topic});
      gm.peersPerTopicMesh->set(static_cast<double>(mcount), {topic});
    } else {
      metrics->otherPeersPerTopicGossipsub += gsCount();
      metrics->otherPeersPerTopicFanout += static_cast<int64_t>(pubsub::peers(fanout, topic));
      metrics->otherPeersPerTopicMesh += mcount;
    }
  }
  SVP_TRACE("mesh balanced", topics = "zeze2r gossipsub", ("topic", topic), ("mesh", meshCount()),
            ("gossipsub", gsCount()));
  // Sent once the tables are final, one RPC for all peers concerned.
  if (!grafts.empty()) {
    ControlMessage c;
    c.graft.push_back(ControlGraft{topic});
    broadcast(grafts, withControl(std::move(c)), MessagePriority::High);
  }
  if (!prunes.empty()) {
    ControlMessage c;
    // The peer list is made once for the topic, so each pruned peer gets the same suggestions.
    c.prune.push_back(ControlPrune{topic, peerExchangeList(topic), wholeSeconds(p.pruneBackoff)});
    broadcast(prunes, withControl(std::move(c)), MessagePriority::High);
  }
}

void GossipSub::dropFanoutPeers() {
  const Moment now = Moment::now();
  // Names are gathered first because erasing from the map while walking it would invalidate the
  // iteration. The stored time is an expiry, set when a publish last used the fanout.
  std::vector<std::string> gone;
  for (const auto& [topic, until] : lastFanoutPubSub) {
    if (until < now) {
      fanout.erase(topic);
      gone.push_back(topic);
      SVP_TRACE("dropping fanout topic", topics = "zeze2r gossipsub", ("topic", topic));
    }
  }
  for (const auto& t : gone) lastFanoutPubSub.erase(t);
}

void GossipSub::replenishFanout(const std::string& topic) {
  SVP_TRACE("about to replenish fanout", topics = "zeze2r gossipsub", ("topic", topic));
  // Nothing happens while the fanout holds at least dLow peers; below that it is filled up to d.
  // Mesh peers are skipped, as a publish reaches them through the mesh.
  if (static_cast<int64_t>(pubsub::peers(fanout, topic)) < scoring.parameters.dLow) {
    SVP_TRACE("replenishing fanout", topics = "zeze2r gossipsub",
              ("peers", static_cast<int64_t>(pubsub::peers(fanout, topic))), ("topic", topic));
    for (const auto& peer : toList(setOf(gossipsub, topic))) {
      if (hasPeer(mesh, topic, peer)) continue;
      if (addPeer(fanout, topic, peer) && static_cast<int64_t>(pubsub::peers(fanout, topic)) == scoring.parameters.d)
        break;
    }
  }
  SVP_TRACE("fanout replenished with peers", topics = "zeze2r gossipsub",
            ("peers", static_cast<int64_t>(pubsub::peers(fanout, topic))), ("topic", topic));
}

// Collects the IHAVE entries of several topics into one control message per peer. As a side effect
// it records the advertised ids on the peers chosen.
std::unordered_map<PubSubPeerRef, ControlMessage, PubSubPeerHash, PubSubPeerEq> GossipSub::makeGossipControlMessages() {
  std::unordered_map<PubSubPeerRef, ControlMessage, PubSubPeerHash, PubSubPeerEq> res;
  int64_t cacheWindowSize = 0;
  // A set, because a topic may be in both tables and should be advertised once.
  std::set<std::string> all;
  for (const auto& [t, s] : mesh) all.insert(t);
  for (const auto& [t, s] : fanout) all.insert(t);
  SVP_TRACE("getting gossip peers (iHave)", topics = "zeze2r gossipsub", ("ntopics", static_cast<int64_t>(all.size())));
  for (const auto& t : all) {
    auto gs = gossipsub.find(t);
    if (gs == gossipsub.end()) {
      SVP_TRACE("topic not in gossip array, skipping", topics = "zeze2r gossipsub", ("topic", t));
      continue;
    }
    const std::set<MessageId> mids = mcache.window(t);
    if (mids.empty()) {
      SVP_TRACE("no messages to emit", topics = "zeze2r gossipsub");
      continue;
    }
    std::vector<MessageId> midsSeq(mids.begin(), mids.end());
    cacheWindowSize += static_cast<int64_t>(midsSeq.size());
    SVP_TRACE("got messages to emit", topics = "zeze2r gossipsub", ("size", static_cast<int64_t>(midsSeq.size())));
    if (midsSeq.size() > kMaxIHaveIds) {
      // Shuffled before the cut, so that with too many ids each round advertises a different
      // selection.
      shuffle(rng.get(), midsSeq);
      midsSeq.resize(kMaxIHaveIds);
    }
    const ControlIHave ihave{t, midsSeq};
    const PubSubPeerSet& meshPeers = setOf(mesh, t);
    const PubSubPeerSet& fanoutPeers = setOf(fanout, t);
    std::vector<PubSubPeerRef> allPeers;
    for (const auto& peer : gs->second) {
      // Mesh, fanout and direct peers are sent full messages, so gossip about them would be
      // redundant.
      if (isDirect(peer->peerId) || meshPeers.count(peer) || fanoutPeers.count(peer)) continue;
      if (!(peer->score >= scoring.parameters.gossipThreshold)) continue;
      allPeers.push_back(peer);
    }
    // Example: with dLazy 6 and gossipFactor 0.25, 40 peers give max(6, 10) = 10 and 16 peers give
    // max(6, 4) = 6.
    const auto target = std::max<int64_t>(
        scoring.parameters.dLazy,
        static_cast<int64_t>(std::trunc(static_cast<double>(allPeers.size()) * scoring.parameters.gossipFactor)));
    if (static_cast<int64_t>(allPeers.size()) > target) {
      shuffle(rng.get(), allPeers);
      allPeers.resize(static_cast<size_t>(std::max<int64_t>(target, 0)));
    }
    for (const auto& peer : allPeers) {
      // Tested after the selection, so a peer that wants partial messages uses up a place without
      // being replaced by another.
      if (peerRequestsPartial(*extensionsState, peer->peerId, t)) continue;
      res[peer].ihave.push_back(ihave);
      if (peer->sentIHaves.empty()) peer->sentIHaves.emplace_front();
      // The front set belongs to the current heartbeat period and ages out with it in onHeartbeat.
      peer->sentIHaves.front().insert(midsSeq.begin(), midsSeq.end());
    }
  }
  gossipSubMetrics().cacheWindowSize->set(static_cast<double>(cacheWindowSize));
  return res;
}

void GossipSub::onHeartbeat() {
  const auto& gm = gossipSubMetrics();
  gm.seenCacheSize->set(static_cast<double>(seen.len()));
  // At least 1, so that the trimming below leaves the set just opened.
  const auto history = static_cast<size_t>(std::max<int64_t>(scoring.parameters.historyLength, 1));
  for (const auto& [id, peer] : peers) {
    // Opens a set for the new period and drops the oldest ones. With a history of 5, an id
    // recorded now is forgotten at the fifth heartbeat from here.
    peer->sentIHaves.emplace_front();
    while (peer->sentIHaves.size() > history) peer->sentIHaves.pop_back();
    peer->iDontWants.emplace_front();
    while (peer->iDontWants.size() > history) peer->iDontWants.pop_back();
    peer->iHaveBudget = kIHaveBudget;
  }
  MeshMetrics mm;
  std::vector<std::string> subscribed;
  // A copy of the names, so the work per topic does not depend on the table staying unchanged.
  for (const auto& [t, d] : topics) subscribed.push_back(t);
  for (const auto& t : subscribed) {
    // Must precede the rebalancing, whose candidate test looks only at whether a backoff entry
    // exists.
    handleBackingOff(backingOff, t);
    std::vector<PubSubPeerRef> negative;
    for (const auto& peer : toList(setOf(mesh, t))) {
      // Peers with a negative score go before the rebalancing, so that it sees the gap and fills
      // it in the same heartbeat. The backoff set by pruned keeps it from choosing them again.
      if (!(peer->score < 0.0)) continue;
      SVP_TRACE("pruning negative score peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)),
                ("score", peer->score));
      pruned(peer, t);
      removePeer(mesh, t, peer);
      negative.push_back(peer);
    }
    if (!negative.empty()) {
      ControlMessage c;
      c.prune.push_back(ControlPrune{t, peerExchangeList(t), wholeSeconds(scoring.parameters.pruneBackoff)});
      broadcast(negative, withControl(std::move(c)), MessagePriority::High);
    }
    rebalanceMesh(t, &mm);
  }
  gm.lowPeersTopics->set(static_cast<double>(mm.lowPeersTopics));
  gm.noPeersTopics->set(static_cast<double>(mm.noPeersTopics));
  gm.underDoutTopics->set(static_cast<double>(mm.underDoutTopics));
  gm.healthyPeersTopics->set(static_cast<double>(mm.healthyPeersTopics));
  gm.peersPerTopicGossipsub->set(static_cast<double>(mm.otherPeersPerTopicGossipsub), {"other"});
  gm.peersPerTopicFanout->set(static_cast<double>(mm.otherPeersPerTopicFanout), {"other"});
  gm.peersPerTopicMesh->set(static_cast<double>(mm.otherPeersPerTopicMesh), {"other"});
  // Expired topics are dropped before the refill, which would otherwise top up fanouts nobody
  // publishes to any more.
  dropFanoutPeers();
  std::vector<std::string> fanoutTopics;
  for (const auto& [t, s] : fanout) fanoutTopics.push_back(t);
  for (const auto& t : fanoutTopics) replenishFanout(t);
  for (auto& [peer, control] : makeGossipControlMessages()) {
    for (const auto& ih : control.ihave) pubsubMetrics().broadcastIhave->inc(1, {label(ih.topicID)});
    send(peer, withControl(std::move(control)), MessagePriority::High);
  }
  // Moved on only after the gossip above, so the newest period's messages are advertised before
  // they age.
  mcache.shift();
  heartbeat(*extensionsState);
}

// ---- publishing ----

PubSubPeerSet GossipSub::makePeersForPublishDefault(const std::string& topic) {
  const auto& p = scoring.parameters;
  // Direct peers subscribed to the topic are included whatever their score or the mesh size. This
  // is a copy, so the inserts below leave the table alone.
  PubSubPeerSet res = setOf(subscribedDirectPeers, topic);
  if (topics.count(topic))
    for (const auto& peer : setOf(mesh, topic)) res.insert(peer);
  if (p.floodPublish) {
    size_t cap = std::numeric_limits<size_t>::max();
    // A positive estimate under one byte per millisecond would divide by
    // zero; the parameter checks refuse it, and here it counts as no cap.
    if (p.bandwidthEstimatebps > 0 && p.bandwidthEstimatebps / 8000 != 0) {
      const int64_t ms = p.heartbeatInterval.value / 1'000'000;
      cap = static_cast<size_t>(std::max<int64_t>(ms, p.dLow));
    }
    for (const auto& peer : toList(setOf(gossipsub, topic))) {
      // The cap limits only what flooding adds; direct and mesh peers already in the set stay even
      // if they exceed it.
      if (res.size() >= cap) break;
      if (peer->score >= p.publishThreshold) {
        SVP_TRACE("publish: including flood/high score peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer)));
        res.insert(peer);
      }
    }
  } else if (static_cast<int64_t>(res.size()) < p.dLow) {
    // Without flooding, a set that is too small, as for a topic we do not subscribe to, is filled
    // from the fanout.
    replenishFanout(topic);
    auto list = toList(setOf(fanout, topic));
    shuffle(rng.get(), list);
    for (const auto& peer : list) {
      res.insert(peer);
      if (static_cast<int64_t>(res.size()) > p.d) break;
    }
    // Each such publish extends the fanout's life, and dropFanoutPeers removes it once this time
    // has passed.
    lastFanoutPubSub[topic] = Moment::now() + p.fanoutTTL;
  }
  return res;
}

// ---- direct peers ----

Future<void> GossipSub::addDirectPeer(PeerId id, std::vector<MultiAddress> addrs) {
  GossipSubRef self(this);
  // Recorded before the dial, so that a peer that cannot be reached now is tried again by the
  // direct peers loop.
  scoring.parameters.directPeers[id] = addrs;
  co_await maintainDirectPeer(std::move(id), std::move(addrs));
}

Future<void> GossipSub::maintainDirectPeer(PeerId id, std::vector<MultiAddress> addrs) {
  GossipSubRef self(this);
  auto s = sw.lock();
  // sw is a weak reference: the switch may be gone already, and a dial begun during shutdown would
  // only delay it.
  if (!s || stopping || s->isStopping()) co_return;
  if (peers.count(id)) co_return;
  SVP_TRACE("Attempting to dial a direct peer", topics = "zeze2r gossipsub", ("peer", zeze2r::shortLog(id)));
  // Not in our peer table yet connected, so dialling again would not help.
  if (s->isConnected(id)) {
    SVP_WARN("We are connected to a direct peer, but it isn't a GossipSub peer!", topics = "zeze2r gossipsub",
             ("id", zeze2r::shortLog(id)));
    co_return;
  }
  bool cancelled = false;
  try {
    co_await s->connect(id, addrs, true, true, Direction::Out);
    // Tested again because the switch may have begun to stop during the wait; a peer created then
    // would be left behind by the shutdown.
    if (!s->isStopping()) (void)dispatcher(this).getOrCreatePeer(id, codecs, "");
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  } catch (const results::CatchableError& e) {
    // A failed dial is logged and goes no further, so the loop carries on with the next peer. Only
    // a cancellation is raised again, below.
    SVP_DEBUG("Direct peer error dialing", topics = "zeze2r gossipsub", ("description", e.message()));
  }
  if (cancelled) {
    SVP_TRACE("Direct peer dial canceled", topics = "zeze2r gossipsub");
    throw orvane::CancelledError("direct peer dial cancelled");
  }
}

}  // namespace zeze2r::pubsub
