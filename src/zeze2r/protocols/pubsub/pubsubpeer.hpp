#pragma once
// PubSubPeer: the per-peer object of the publish-subscribe layer, shared by
// reference between the base and the routers. It keeps the one outbound
// send stream (reopened while the peer lives), reads its inbound streams
// (at most four registered) and hands each frame to the owner's handler,
// and sends RPCs: `High` written at once, `Medium` and `Low` through
// bounded queues drained by one task, large RPCs split. No send waits for
// the wire or reports an error to its caller. Peers compare and hash by
// peer id. The peer's tasks hold a reference to it until `stopTasks`.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/ratelimit.hpp"
#include "orvane/rc.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/mcache.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r::pubsub {

// Raised when a peer that sent an invalid message is over its overhead
// budget and was disconnected for it.
SVP_DECLARE_ERROR(PeerRateLimitError, results::CatchableError);

SVP_DECLARE_ERROR(GetStreamDialError, results::CatchableError);

enum class PubSubPeerEventKind : uint8_t { StreamOpened = 0, StreamClosed = 1, DisconnectionRequested = 2 };
struct PubSubPeerEvent {
  PubSubPeerEventKind kind;
};

enum class MessagePriority : uint8_t { High = 0, Medium = 1, Low = 2 };

struct QueuedMessage {
  std::vector<uint8_t> data;
  bool useCustomStream = false;
};

struct RpcMessageQueue {
  std::deque<orvane::Future<void>> sendPriorityQueue;  // immediate sends still in flight
  std::deque<QueuedMessage> mediumPriorityQueue;
  std::deque<QueuedMessage> lowPriorityQueue;
  orvane::Ref<orvane::AsyncEvent> dataAvailableEvent;
  orvane::Future<void> sendNonHighPriorityTask;
};

struct RecvStream {
  ConnectionRef stream;
  orvane::Future<void> loop;
};

class PubSubPeer;
using PubSubPeerRef = orvane::Ref<PubSubPeer>;

// Hooks for sending over a stream other than the send stream; nothing in
// this system asks for one.
struct CustomStreamCallbacks {
  // A stream to the peer, given its observed address, id and protocol, for
  // a send that asks for a custom stream; none means the send stream is
  // used. The stream stays the callback's: the peer writes on it and never
  // closes it, unless a write on it fails.
  std::function<ConnectionRef(const std::optional<MultiAddress>& address, const PeerId& peerId,
                              const std::string& codec)>
      customStreamCreationCB;
  // The owner's choice among peers for a publish; the routers here keep it
  // and do not call it.
  std::function<std::vector<PubSubPeerRef>(const std::vector<PubSubPeerRef>& candidates)> customPeerSelectionCB;
};

struct PubSubObserver {
  std::function<void(const PubSubPeerRef&, RPCMsg&)> onRecv;
  std::function<void(const PubSubPeerRef&, RPCMsg&)> onSend;
  std::function<void(const PubSubPeerRef&, const Message&, const MessageId&)> onValidated;
};
using Observers = std::shared_ptr<std::vector<std::shared_ptr<PubSubObserver>>>;

// What the owner gives a new peer.
struct PubSubPeerSettings {
  PeerId peerId;
  // A new outbound stream on the pubsub protocol. Raises: CancelledError,
  // GetStreamDialError.
  std::function<orvane::Future<ConnectionRef>()> getStream;
  std::function<void(const PubSubPeerRef&, PubSubPeerEvent)> onEvent;
  std::string codec;
  int64_t maxMessageSize = 0;
  // One received frame. Raises: CancelledError, PeerRateLimitError.
  std::function<orvane::Future<void>(const PubSubPeerRef&, std::vector<uint8_t>)> handler;
  int64_t maxHighPriorityQueueLen = 256;
  int64_t maxMediumPriorityQueueLen = 512;
  int64_t maxLowPriorityQueueLen = 1024;
  orvane::Ref<orvane::TokenBucket> overheadRateLimitOpt;
  std::optional<CustomStreamCallbacks> customStreamCallbacks;
};

class PubSubPeer : public orvane::RcObject {
 public:
  // A bare peer record (scores and counters only), no task started.
  explicit PubSubPeer(PeerId id) : peerId(std::move(id)), overheadSecondWindowStart(orvane::Moment::now()) {}
  // A peer with its non-high-priority send task running.
  static PubSubPeerRef create(PubSubPeerSettings settings);

  std::function<orvane::Future<ConnectionRef>()> getStream;
  std::function<void(const PubSubPeerRef&, PubSubPeerEvent)> onEvent;
  std::string codec;
  std::vector<RecvStream> recvStreams;
  ConnectionRef sendStream;
  orvane::Future<void> connectedFut;
  std::optional<MultiAddress> address;  // observed address of the send stream's connection
  PeerId peerId;
  std::function<orvane::Future<void>(const PubSubPeerRef&, std::vector<uint8_t>)> handler;
  Observers observers;
  double score = 0;
  int64_t subscribedTopics = 0;
  std::deque<std::unordered_set<MessageId, MessageIdHash>> sentIHaves;
  std::deque<std::unordered_set<SaltedId, SaltedIdHash>> iDontWants;
  int64_t iHaveBudget = 0;
  int64_t maxMessageSize = 0;
  double appScore = 0;
  double slowPeerPenalty = 0;
  double behaviourPenalty = 0;
  orvane::Ref<orvane::TokenBucket> overheadRateLimitOpt;
  orvane::Moment overheadSecondWindowStart;
  int64_t overheadBytesInSecondWindow = 0;
  RpcMessageQueue rpcmessagequeue;
  int64_t maxHighPriorityQueueLen = 256;
  int64_t maxMediumPriorityQueueLen = 512;
  int64_t maxLowPriorityQueueLen = 1024;
  bool stopped = false;
  std::optional<CustomStreamCallbacks> customStreamCallbacks;
  orvane::Future<void> connectFut;
  std::vector<orvane::Future<void>> sendFuts;

  // A send stream that is neither closed nor at its end.
  bool connected() const { return sendStream && !sendStream->closed() && !sendStream->atEof(); }
  // The send stream's transport connection is outbound.
  bool outbound() const { return sendStream && sendStream->transportDir == Direction::Out; }
  bool hasObservers() const { return observers && !observers->empty(); }
  // The agent label of the per-peer metrics.
  static const char* getAgent() { return "unknown"; }
};

std::string shortLog(const PubSubPeerRef& p);

void recvObservers(const PubSubPeerRef& p, RPCMsg& msg);
void sendObservers(const PubSubPeerRef& p, RPCMsg& msg);

// ---- streams and the receive loop ----

// Starts the connection task unless stopped, connected or connecting.
void connect(const PubSubPeerRef& p);
// Reads an inbound stream until it ends. Raises: CancelledError.
orvane::Future<void> handleRecvStream(PubSubPeerRef p, ConnectionRef conn);
orvane::Future<void> closeSendStream(PubSubPeerRef p, PubSubPeerEventKind closedEvent);
// Final shutdown of every task and stream of the peer; never fails.
orvane::Future<void> stopTasks(PubSubPeerRef p);

// ---- the send path ----

enum class QueueAction : uint8_t { SendNow, Enqueue, Drop };
QueueAction determineQueueAction(MessagePriority priority, size_t high, size_t medium, size_t low, int64_t maxHigh,
                                 int64_t maxMedium, int64_t maxLow);
// Encodes and sends one RPC, split into pieces of messages only when it is
// over 90 % of the frame limit. `useCustomStream` writes it on the stream
// the custom callback gives, when the peer has one.
void send(const PubSubPeerRef& p, const RPCMsg& msg, bool anonymize, MessagePriority priority,
          bool useCustomStream = false);
// Never fails.
orvane::Future<void> sendEncoded(const PubSubPeerRef& p, std::vector<uint8_t> msg, MessagePriority priority,
                                 bool useCustomStream = false);
// sendEncoded for bytes that several peers share: they are copied only
// when they must wait (in a queue, or for a send stream still to come), and
// a send still pending is kept in the peer's `sendFuts`. `frame`, when
// given, is lpFrame(msg), built once for all the peers: a write at once
// copies it instead of framing `msg` again.
void sendShared(const PubSubPeerRef& p, std::span<const uint8_t> msg, MessagePriority priority,
                std::span<const uint8_t> frame = {});
// sendShared with the frame in a buffer the peers' streams share: a write
// at once hands the stream the buffer, which no later broadcast changes
// while a stream holds it.
void sendShared(const PubSubPeerRef& p, std::span<const uint8_t> msg, MessagePriority priority,
                const SharedBuffer& frame);
// That send to each of `peers` in turn.
void sendShared(std::span<const PubSubPeerRef> peers, std::span<const uint8_t> msg, MessagePriority priority,
                const SharedBuffer& frame);

}  // namespace zeze2r::pubsub
