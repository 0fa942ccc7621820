#pragma once
// GossipSub: the mesh router on "/meshsub/1.3.0" down to "/meshsub/1.0.0".
// Per subscribed topic it keeps a mesh of peers that receive every message
// in full, gossips the ids of recent messages to a few other subscribers
// each heartbeat (IHAVE, answered by IWANT), and keeps the mesh between
// `dLow` and `dHigh` peers with GRAFT and PRUNE. Peers are scored, and a
// pruned peer is kept out of the mesh for its backoff. A message of a topic
// this node does not hold is dropped before its id is computed, so an id
// function that decompresses costs nothing for such topics.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zeze2r/protocols/pubsub/floodsub.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/behavior.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"
#include "zeze2r/protocols/pubsub/mcache.hpp"

namespace zeze2r::pubsub {

inline constexpr std::string_view GossipSubCodec_v13 = "/meshsub/1.3.0";
inline constexpr std::string_view GossipSubCodec_v12 = "/meshsub/1.2.0";
inline constexpr std::string_view GossipSubCodec_v11 = "/meshsub/1.1.0";
inline constexpr std::string_view GossipSubCodec_v10 = "/meshsub/1.0.0";

struct GossipSubMetrics {
  std::shared_ptr<metrics::Counter> received;
  std::shared_ptr<metrics::Counter> duplicate;
  std::shared_ptr<metrics::Counter> duplicateDuringValidation;
  std::shared_ptr<metrics::Counter> idontwantSavedMessages;
  std::shared_ptr<metrics::Counter> savedBytes;  // label kind
  std::shared_ptr<metrics::Gauge> rpcOverheadBytesMax;
  std::shared_ptr<metrics::Gauge> peerOverheadBytesPerSecondMax;
  std::shared_ptr<metrics::Counter> invalidTopicSubscription;
  std::shared_ptr<metrics::Counter> overTopicsHighSubscription;
  std::shared_ptr<metrics::Gauge> cacheWindowSize;
  std::shared_ptr<metrics::Gauge> seenCacheSize;
  std::shared_ptr<metrics::Gauge> peersPerTopicMesh;
  std::shared_ptr<metrics::Gauge> peersPerTopicFanout;
  std::shared_ptr<metrics::Gauge> peersPerTopicGossipsub;
  std::shared_ptr<metrics::Gauge> underDoutTopics;
  std::shared_ptr<metrics::Gauge> noPeersTopics;
  std::shared_ptr<metrics::Gauge> lowPeersTopics;
  std::shared_ptr<metrics::Gauge> healthyPeersTopics;
  std::shared_ptr<metrics::Counter> aboveDhighCondition;
};
const GossipSubMetrics& gossipSubMetrics();

// One heartbeat's mesh counters.
struct MeshMetrics {
  int64_t lowPeersTopics = 0;
  int64_t noPeersTopics = 0;
  int64_t healthyPeersTopics = 0;
  int64_t underDoutTopics = 0;
  int64_t otherPeersPerTopicMesh = 0;
  int64_t otherPeersPerTopicFanout = 0;
  int64_t otherPeersPerTopicGossipsub = 0;
};

// A peer offered in a PRUNE's peer exchange, with its record when the
// signed record it came with verified and names it.
struct RoutingRecord {
  PeerId peerId;
  std::optional<PeerRecord> record;
};
using RoutingRecordsHandler =
    std::function<void(const PeerId& from, const std::string& topic, const std::vector<RoutingRecord>& records)>;

class GossipSub;
using GossipSubRef = orvane::Ref<GossipSub>;

class GossipSub : public FloodSub {
 private:
  RouterScoringPeers scoringPeers_{*this};

 public:
  // The router's parameters, the peers' statistics and the scoring
  // heartbeat, reaching the peers through this router's table.
  ScoringState scoring{scoringPeers_};
  PeerTable mesh;
  PeerTable fanout;
  PeerTable gossipsub;
  PeerTable subscribedDirectPeers;
  BackoffTable backingOff;
  std::unordered_map<std::string, orvane::Moment> lastFanoutPubSub;
  MCache mcache{3, 5};
  std::unordered_map<SaltedId, PubSubPeerSet, SaltedIdHash> validationSeen;
  orvane::Future<void> heartbeatFut;
  std::shared_ptr<ExtensionsState> extensionsState;
  orvane::Future<void> directPeersLoop;
  std::vector<RoutingRecordsHandler> routingRecordsHandler;
  std::vector<orvane::Ref<orvane::AsyncEvent>> heartbeatEvents;
  orvane::Future<void> stopFut;
  orvane::Moment overheadMetricsWindowStart;
  int64_t rpcOverheadBytesMax = 0;
  int64_t peerOverheadBytesPerSecondMax = 0;

  // A router set up on the switch with these parameters; raises
  // InitializationError when they fail their checks.
  static GossipSubRef create(const std::shared_ptr<HostView>& sw, PubSubSettings settings, GossipSubParams params);

  void initPubSub() override;
  void init() override;
  orvane::Future<void> start() override;
  orvane::Future<void> stop() override;

  // Raises: CancelledError, PeerMessageDecodeError, PeerRateLimitError.
  orvane::Future<void> rpcHandler(PubSubPeerRef peer, Bytes data) override;
  PubSubPeerRef getOrCreatePeer(const PeerId& peerId, const std::vector<std::string>& protosToDial,
                                const std::string& protoNegotiated) override;
  void onNewPeer(const PubSubPeerRef& peer) override;
  void onPubSubPeerEvent(const PubSubPeerRef& peer, PubSubPeerEvent event) override;
  void unsubscribePeer(const PeerId& peerId) override;

  // ---- intake ----
  // The overhead charge of one RPC. Raises: PeerRateLimitError.
  orvane::Future<void> rateLimit(PubSubPeerRef peer, int64_t overhead);
  // One subscription entry; false when refused.
  bool handleSubscribeEntry(const PubSubPeerRef& peer, const std::string& topic, bool subscribe);
  void handleSubscribe(const PubSubPeerRef& peer, const std::string& topic, bool subscribe) override {
    (void)handleSubscribeEntry(peer, topic, subscribe);
  }
  // Validation, relay and local delivery of one new message; never fails.
  orvane::Future<void> validateAndRelay(Message msg, MessageId msgId, SaltedId msgIdSalted, PubSubPeerRef peer);

  // ---- control ----
  void handleControl(const PubSubPeerRef& peer, const ControlMessage& control);
  std::vector<ControlPrune> handleGraft(const PubSubPeerRef& peer, const std::vector<ControlGraft>& grafts);
  void handlePrune(const PubSubPeerRef& peer, const std::vector<ControlPrune>& prunes);
  std::vector<PeerInfoMsg> peerExchangeList(const std::string& topic);
  std::vector<RoutingRecord> getPeers(const ControlPrune& prune, const PubSubPeerRef& peer);
  // The peer leaves the topic's mesh: its backoff (pruneBackoff unless
  // given) and its mesh-failure bookkeeping.
  void pruned(const PubSubPeerRef& p, const std::string& topic, bool setBackoff = true,
              std::optional<orvane::Duration> backoff = std::nullopt);
  // What IHAVE and IWANT handling reads of this router.
  GossipIntake intake();

  // ---- mesh and heartbeat ----
  void rebalanceMesh(const std::string& topic, MeshMetrics* metrics = nullptr);
  void dropFanoutPeers();
  void replenishFanout(const std::string& topic);
  std::unordered_map<PubSubPeerRef, ControlMessage, PubSubPeerHash, PubSubPeerEq> makeGossipControlMessages();
  void onHeartbeat();

  // ---- publishing and direct peers ----
  PubSubPeerSet makePeersForPublishDefault(const std::string& topic);
  // Raises: CancelledError.
  orvane::Future<void> addDirectPeer(PeerId id, std::vector<MultiAddress> addrs);
  orvane::Future<void> maintainDirectPeer(PeerId id, std::vector<MultiAddress> addrs);

  bool isDirect(const PeerId& id) const { return scoring.parameters.directPeers.count(id) != 0; }

 private:
  // What is left of a relay once the verdict was acted on: the punishment
  // or the local delivery, and the cached message the delivery reads.
  struct RelayTail {
    orvane::Future<void> wait;
    std::shared_ptr<const Message> keep;
  };

  void installExtensionDefaults();
  void sendExtensionsControl(const PubSubPeerRef& peer);
  // The overhead bookkeeping of rateLimit at `now`; false when the peer is
  // over its limit and is to be disconnected.
  bool chargeOverhead(const PubSubPeerRef& peer, int64_t overhead, orvane::Moment now);
  // An undecodable frame: charged whole, then penalised; the decoder's
  // answer goes on in the error raised. Raises: PeerMessageDecodeError,
  // PeerRateLimitError, CancelledError.
  orvane::Future<void> refuseUndecodable(PubSubPeerRef peer, int64_t msgSize, RpcDecodeError decoded);
  // One message of an RPC screened at `now`, and started on its validation
  // when it is new; the punishment to wait for when it was refused, else
  // nil.
  orvane::Future<void> screenMessage(const PubSubPeerRef& peer, Message& msg, orvane::Moment now);
  // The rest of an RPC once a punishment has to be waited for: that one,
  // then the messages from `next` on, then finishRpc.
  orvane::Future<void> continueRpc(PubSubPeerRef peer, RPCMsg rpcMsg, size_t next, size_t nsubs,
                                   orvane::Future<void> punished);
  // The RPC's control block, the top-up of meshes its subscriptions left
  // short, and its metrics.
  void finishRpc(const PubSubPeerRef& peer, const RPCMsg& rpcMsg, size_t nsubs);
  // validateAndRelay; nil when it finished without waiting, which is the
  // common case of validators that decide at once. The message lives on
  // the heap from before its validation: a validator may read it until its
  // verdict is in. Never throws a recoverable error: those are logged.
  orvane::Future<void> relay(std::shared_ptr<Message> msg, MessageId&& msgId, const SaltedId& msgIdSalted,
                             PubSubPeerRef peer);
  // The rest of a relay that has to wait: for the verdict when `verdict`
  // is set, then for the tail.
  orvane::Future<void> finishRelay(orvane::Future<ValidationResult> verdict, RelayTail tail,
                                   std::shared_ptr<Message> msg, MessageId msgId, SaltedId msgIdSalted,
                                   PubSubPeerRef peer);
  // Whether the message is large enough to be announced by IDONTWANT
  // before its validation.
  static bool earlyIDontWantDue(const Message& msg, const MessageId& msgId);
  // The IDONTWANT notice to those of the relay peers `relayTo` that take it.
  void sendEarlyIDontWant(const Message& msg, const MessageId& msgId, const std::vector<PubSubPeerRef>& relayTo);
  // On acceptance the message becomes the cached one. `listed`, when
  // given, holds the relay peers as they are now (relayPeers' list), which
  // the forward then takes over.
  RelayTail actOnVerdict(const std::shared_ptr<Message>& msg, MessageId& msgId, const SaltedId& msgIdSalted,
                         const PubSubPeerRef& peer, ValidationResult result,
                         std::vector<PubSubPeerRef>* listed = nullptr);
  // A heap home for a message about to be validated: the spare one left by
  // a message that was dropped, else a new one.
  std::shared_ptr<Message> messageHome(Message&& msg);
  // The flooding subscribers, the mesh and the subscribed direct peers of
  // the topic, each once, without `peer` and without the publisher, in
  // `to` (emptied first).
  void relayPeers(std::vector<PubSubPeerRef>& to, const std::string& topic, const PubSubPeerRef& peer,
                  const PeerId& publisher) const;
  // The in-flight record of a message whose validation or delivery has to
  // be waited for (one decided at once needs none: nothing else runs
  // meanwhile); its node is kept for the next message, so that a record
  // costs no allocation.
  void beginValidation(const SaltedId& msgIdSalted);
  void endValidation(const SaltedId& msgIdSalted);

  // The overhead gauges, set at nearly every RPC, through series handles
  // made at the first charge.
  metrics::GaugeSeries rpcOverheadBytesMaxSeries_;
  metrics::GaugeSeries peerOverheadBytesPerSecondMaxSeries_;
  decltype(validationSeen)::node_type spareValidationNode_;
  std::shared_ptr<Message> spareMessage_;
  // The forwarded RPC and the IDONTWANT notice, built in place for every
  // relayed message.
  RPCMsg forward_;
  // The buffer of the peer lists a relayed message is sent to, lent to
  // one call at a time.
  std::vector<PubSubPeerRef> relayList_;
  std::vector<PubSubPeerRef> idontwantList_;  // the same for the IDONTWANT peers, when fewer
  RPCMsg idontwant_;
  Bytes idontwantEncoded_;  // the encoding of idontwant_
  // The record each received RPC is read into, lent to one call at a time
  // and emptied after it (a call made meanwhile reads into one of its own).
  RPCMsg intakeRpc_;
  bool intakeRpcLent_ = false;
};

}  // namespace zeze2r::pubsub
