#pragma once
// PubSub: the base of the publish-subscribe routers, a stream protocol
// mounted on a switch. It keeps one PubSubPeer per remote peer (created on
// the connection manager's Joined event or on an incoming pubsub stream,
// torn down on Left and on stop), hands every received frame to the
// router's rpcHandler, validates and delivers accepted messages to the
// local topic handlers, and puts RPCs on the peers' send paths (send,
// broadcast, subscription announcements). Also the layer's metrics: the
// process-wide counters and gauges, the topic label that keeps their
// cardinality bounded (a topic outside the known set counts as "generic"),
// and the count of one received RPC.
//
// The router holds its switch weakly and the switch's handlers and the
// peers' callbacks hold the router by plain pointer: the switch owns the
// mounted protocol, so strong references both ways would never be freed.
// Everything runs on the loop thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/collectors.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/peertable.hpp"
#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {
class HostView;
}

namespace zeze2r::pubsub {

// A received frame that is no valid RPC, raised once its penalty is
// applied; the receive handling drops it. `cause` is the decoder's answer,
// as it reached the penalty.
class PeerMessageDecodeError : public results::CatchableError {
 public:
  PeerMessageDecodeError(std::string message, RpcDecodeError decoded)
      : CatchableError(std::move(message)), cause(std::move(decoded)) {}
  const char* name() const noexcept override { return "PeerMessageDecodeError"; }
  RpcDecodeError cause;
};

struct PubSubMetrics {
  std::shared_ptr<metrics::Gauge> peers;
  std::shared_ptr<metrics::Gauge> topics;
  std::shared_ptr<metrics::Counter> subscriptions;
  std::shared_ptr<metrics::Counter> unsubscriptions;
  std::shared_ptr<metrics::Gauge> topicHandlers;
  std::shared_ptr<metrics::Counter> validationSuccess;
  std::shared_ptr<metrics::Counter> validationFailure;
  std::shared_ptr<metrics::Counter> validationIgnore;
  std::shared_ptr<metrics::Counter> messagesPublished;
  std::shared_ptr<metrics::Counter> messagesPublishedPartial;
  std::shared_ptr<metrics::Counter> messagesRebroadcasted;
  std::shared_ptr<metrics::Counter> broadcastSubscriptions;
  std::shared_ptr<metrics::Counter> broadcastUnsubscriptions;
  std::shared_ptr<metrics::Counter> broadcastMessages;
  std::shared_ptr<metrics::Counter> receivedSubscriptions;
  std::shared_ptr<metrics::Counter> receivedUnsubscriptions;
  std::shared_ptr<metrics::Counter> receivedMessages;
  std::shared_ptr<metrics::Counter> broadcastIwant;
  std::shared_ptr<metrics::Counter> broadcastIhave;
  std::shared_ptr<metrics::Counter> broadcastGraft;
  std::shared_ptr<metrics::Counter> broadcastPrune;
  std::shared_ptr<metrics::Counter> receivedIwant;
  std::shared_ptr<metrics::Counter> receivedIhave;
  std::shared_ptr<metrics::Counter> receivedGraft;
  std::shared_ptr<metrics::Counter> receivedPrune;
};

// Registered in the default registry on first use.
const PubSubMetrics& pubsubMetrics();

// The topic when it is one of `knownTopics`, else "generic"; a view into
// the set or of the literal.
std::string_view topicLabel(const std::set<std::string>& knownTopics, const std::string& topic);

// Counts one decoded RPC received from a peer: at most `topicsHigh` of its
// subscription entries, its messages, and its control entries (IDONTWANT
// and the extensions are not counted).
void updateMetrics(const std::set<std::string>& knownTopics, int64_t topicsHigh, const RPCMsg& rpc);

// The counters every relayed message updates, for one topic label; each
// finds its series on its first update.
struct TopicCounters {
  metrics::CounterSeries receivedMessages;
  metrics::CounterSeries broadcastMessages;
  metrics::CounterSeries messagesRebroadcasted;
};

// ---- the router base ----

// The future of a call that threw instead of returning one: cancelled for
// a cancellation, else failed with the error, as a coroutine's body ending
// with it would have ended. Called from a catch block.
template <class T>
orvane::Future<T> thrownAtOnce() {
  auto f = orvane::newFuture<T>();
  try {
    throw;
  } catch (const orvane::CancelledError&) {
    orvane::cancelAndSchedule(f);
  } catch (const results::CatchableError&) {
    orvane::fail(f, std::current_exception());
  }
  return f;
}

// Called with the topic and the payload of a delivered message; the bytes
// are the message's and live until the handler's future ends.
using TopicHandler = std::function<orvane::Future<void>(const std::string& topic, std::span<const uint8_t> data)>;
// One validator's verdict on a message of its topic.
using ValidatorHandler = std::function<orvane::Future<ValidationResult>(const std::string& topic, const Message& msg)>;
using MsgIdProvider = std::function<results::Result<MessageId, ValidationResult>(const Message&)>;
using SubscriptionValidator = std::function<bool(const std::string& topic)>;

// A local subscription.
struct TopicData {
  std::vector<TopicHandler> handlers;  // in registration order; empty entries are skipped
  bool requestsPartial = false;
  bool supportsSendingPartial = false;
};
using TopicDataRef = std::shared_ptr<TopicData>;

inline constexpr int64_t kDefaultMaxMessageSize = 1024 * 1024;
inline constexpr int64_t kDefaultTopicsHigh = 1024;

// What the owner of a router chooses.
struct PubSubSettings {
  bool triggerSelf = false;
  bool verifySignature = true;
  bool sign = true;
  bool anonymize = false;
  MsgIdProvider msgIdProvider;                  // none: the default id
  SubscriptionValidator subscriptionValidator;  // none: every topic
  int64_t maxMessageSize = kDefaultMaxMessageSize;
  int64_t topicsHigh = kDefaultTopicsHigh;
  std::vector<std::string> knownTopics;
  std::optional<CustomStreamCallbacks> customStreamCallbacks;  // handed to every peer
};

class PubSub;
using PubSubRef = orvane::Ref<PubSub>;

class PubSub : public LPProtocol {
 public:
  bool stopping = false;
  std::vector<orvane::Future<void>> peerStopFuts;
  std::weak_ptr<HostView> sw;
  PeerInfoRef peerInfo;
  std::map<std::string, TopicDataRef> topics;
  std::unordered_map<PeerId, PubSubPeerRef> peers;
  bool triggerSelf = false;
  bool verifySignature = true;
  bool sign = true;
  std::map<std::string, std::vector<ValidatorHandler>> validators;
  Observers observers;
  MsgIdProvider msgIdProvider;
  uint64_t msgSeqno = 0;
  bool anonymize = false;
  SubscriptionValidator subscriptionValidator;
  int64_t topicsHigh = kDefaultTopicsHigh;
  int64_t maxMessageSize = kDefaultMaxMessageSize;
  RngRef rng;
  std::set<std::string> knownTopics;
  std::optional<CustomStreamCallbacks> customStreamCallbacks;

  PubSub() = default;
  // Withdraws its peer-event handler from a switch that is still there.
  ~PubSub() override;

  // Fills the record from the switch and the settings, follows the
  // switch's Joined and Left events, then runs initPubSub and init.
  void setup(const std::shared_ptr<HostView>& sw, PubSubSettings settings);

  // ---- operations the routers override ----

  // Base: a new observer list and the default message id when none is set.
  virtual void initPubSub();
  // Makes sure the peer's transport exists and is connecting.
  virtual void subscribePeer(const PeerId& peerId);
  // The peer's transport, created on first use.
  virtual PubSubPeerRef getOrCreatePeer(const PeerId& peerId, const std::vector<std::string>& protosToDial,
                                        const std::string& protoNegotiated);
  // Tears the peer's transport down.
  virtual void unsubscribePeer(const PeerId& peerId);
  virtual void onNewPeer(const PubSubPeerRef&) {}
  // One received frame. The base has none (a defect). Raises:
  // CancelledError, PeerMessageDecodeError, PeerRateLimitError.
  virtual orvane::Future<void> rpcHandler(PubSubPeerRef peer, Bytes data);
  virtual void onPubSubPeerEvent(const PubSubPeerRef& peer, PubSubPeerEvent event);
  // Serves one incoming pubsub stream. Raises: CancelledError.
  virtual orvane::Future<void> handleConn(ConnectionRef conn, std::string proto);
  // The folded verdict of the topic's validators; a failing validator
  // rejects (also one that throws instead of returning a future), one that
  // cannot be read ignores. The validators are all started before this
  // returns; the future ends only after every validator's future has
  // ended, also when it is cancelled (it then ends cancelled, uncounted),
  // and the caller keeps the message in place until then, so a validator
  // may read it until it answers. With none, the verdict is ready at once.
  // Raises: CancelledError.
  virtual orvane::Future<ValidationResult> validate(const Message& message);

  // Raises: CancelledError.
  orvane::Future<void> start() override;
  // Unsubscribes every peer and waits for their stop tasks. Never fails.
  orvane::Future<void> stop() override;

  // ---- delivery and sending ----

  // Runs the topic's local handlers; the future ends when all have ended
  // and never fails (a failed handler, also one that throws instead of
  // returning a future, is logged).
  orvane::Future<void> handleData(const std::string& topic, std::span<const uint8_t> data);
  void send(const PubSubPeerRef& peer, const RPCMsg& msg, MessagePriority priority);
  // The RPC is encoded once unless a peer has observers to run.
  // `gossip` picks the log topic of the broadcast's trace line.
  void broadcast(const std::vector<PubSubPeerRef>& sendPeers, const RPCMsg& msg, MessagePriority priority,
                 bool gossip = true);
  void broadcast(const PubSubPeerSet& sendPeers, const RPCMsg& msg, MessagePriority priority);
  // As broadcast, with the RPC's encoding (`encode(msg, anonymize)`) made
  // by the caller, who may keep it for the next RPC of the same shape.
  void broadcastEncoded(const std::vector<PubSubPeerRef>& sendPeers, const RPCMsg& msg,
                        std::span<const uint8_t> encoded, MessagePriority priority);
  // Announces topics to one peer, at High priority.
  void sendSubs(const PubSubPeerRef& peer, const std::vector<std::string>& topicList, bool subscribe);

  // The router's label of a topic in the metrics.
  std::string_view label(const std::string& topic) const { return topicLabel(knownTopics, topic); }
  // The per-message counters of the topic's label, kept per label (as
  // many as there are labels: the known topics and "generic").
  TopicCounters& topicCounters(const std::string& topic);
  // updateMetrics(knownTopics, topicsHigh, rpc) through the kept counters.
  void countReceived(const RPCMsg& rpc);

 protected:
  // Finished futures handed out again by the calls that end at once, so
  // that the steps every message takes allocate none. A finished future
  // runs nothing inline: awaiting it costs no turn, a callback added to it
  // is queued on the loop.
  orvane::Future<void> doneNow();
  orvane::Future<ValidationResult> verdictNow(ValidationResult result);

 private:
  template <class Peers>
  void broadcastImpl(const Peers& sendPeers, const RPCMsg& msg, MessagePriority priority, bool gossip,
                     const std::span<const uint8_t>* encoded = nullptr);
  PeerEventHandler peerHandler_;
  // The frame of the last broadcast, kept for the next one unless it grew
  // past kKeptFrameBuffer or a stream still holds it.
  static constexpr size_t kKeptFrameBuffer = 64 * 1024;
  std::shared_ptr<Bytes> frameBuffer_;
  std::map<std::string, TopicCounters, std::less<>> topicCounters_;
  // The label looked up last: a router relays mostly a few topics.
  std::string lastLabel_;
  TopicCounters* lastCounters_ = nullptr;
  orvane::Future<void> done_;
  std::array<orvane::Future<ValidationResult>, 3> verdicts_;
};

// The router behind an overridable operation: a missing one is a defect
// ("cannot dispatch; dispatcher is nil").
PubSub& dispatcher(PubSub* p);

}  // namespace zeze2r::pubsub
