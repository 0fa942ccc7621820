#include "zeze2r/protocols/pubsub/floodsub.hpp"

#include "strelko/log.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r::pubsub {

using orvane::Future;

namespace {

const char* verdictName(ValidationResult r) {
  switch (r) {
    case ValidationResult::Accept: return "Accept";
    case ValidationResult::Reject: return "Reject";
    case ValidationResult::Ignore: return "Ignore";
  }
  return "?";
}

// Serves one incoming stream; the router is kept alive by the switch.
Future<void> serveStream(FloodSubRef f, ConnectionRef conn, std::string proto) {
  bool cancelled = false;
  try {
    co_await dispatcher(f.get()).handleConn(conn, std::move(proto));
  } catch (const orvane::CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    SVP_TRACE("floodsub handler cancelled", topics = "zeze2r floodsub", ("stream", conn->shortLog()));
    throw orvane::CancelledError("floodsub handler cancelled");
  }
}

}  // namespace

FloodSubRef FloodSub::create(const std::shared_ptr<HostView>& sw, PubSubSettings settings) {
  auto f = orvane::makeRef<FloodSub>();
  f->setup(sw, std::move(settings));
  return f;
}

void FloodSub::initPubSub() {
  PubSub::initPubSub();
  seen = TimedCache<SaltedId, SaltedIdHash>(kFloodSubSeenTTL, 0, true);
  SVP_ASSERT(static_cast<bool>(rng), "floodsub needs a random generator");
  auto bytes = generateBytes(rng.get(), seenSalt.size());
  std::copy(bytes.begin(), bytes.end(), seenSalt.begin());
}

void FloodSub::init() {
  FloodSub* self = this;
  setHandler([self](ConnectionRef conn, std::string proto) {
    return serveStream(FloodSubRef(self), std::move(conn), std::move(proto));
  });
  setCodec(std::string(FloodSubCodec));
}

void FloodSub::handleSubscribe(const PubSubPeerRef& peer, const std::string& topic, bool subscribe) {
  if (!subscribe) {
    if (!hasPeer(floodsub, topic, peer)) return;
    SVP_TRACE("removing subscription for topic", topics = "zeze2r floodsub", ("peer", shortLog(peer)),
              ("topic", topic));
    removePeer(floodsub, topic, peer);
    --peer->subscribedTopics;
    return;
  }
  if (peers.find(peer->peerId) == peers.end()) {
    SVP_TRACE("ignoring unknown peer", topics = "zeze2r floodsub", ("peer", shortLog(peer)), ("topic", topic));
    return;
  }
  if (subscriptionValidator && !subscriptionValidator(topic)) {
    SVP_WARN("ignoring invalid topic subscription", topics = "zeze2r floodsub", ("topic", topic),
             ("peer", shortLog(peer)));
    return;
  }
  if (peer->subscribedTopics >= topicsHigh && !hasPeer(floodsub, topic, peer)) {
    SVP_TRACE("ignoring subscription over topicsHigh limit", topics = "zeze2r floodsub", ("peer", shortLog(peer)),
              ("limit", topicsHigh), ("topic", topic));
    return;
  }
  SVP_TRACE("adding subscription for topic", topics = "zeze2r floodsub", ("peer", shortLog(peer)), ("topic", topic));
  if (addPeer(floodsub, topic, peer)) ++peer->subscribedTopics;
}

Future<ValidationResult> FloodSub::checkMessage(const PubSubPeerRef& peer, const Message& msg, MessageId& msgId) {
  auto id = msgIdProvider(msg);
  if (!id) {
    SVP_DEBUG("Dropping message due to failed message id generation", topics = "zeze2r floodsub",
              ("error", verdictName(id.error())));
    return {};
  }
  msgId = std::move(id.value());
  if (topics.find(msg.topic) == topics.end()) {
    SVP_DEBUG("Dropping message due to topic not in floodsub topics", topics = "zeze2r floodsub", ("topic", msg.topic),
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  if ((!msg.signature.empty() || verifySignature) && !verify(msg)) {
    SVP_DEBUG("Dropping message due to failed signature verification", topics = "zeze2r floodsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  if (!msg.seqno.empty() && msg.seqno.size() != 8) {
    SVP_DEBUG("Dropping message due to invalid seqno length", topics = "zeze2r floodsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  if (seen.put(saltedId(msgId), orvane::Moment::now())) {
    SVP_TRACE("Dropping already-seen message", topics = "zeze2r floodsub", ("msgId", zeze2r::shortLog(msgId)),
              ("peer", shortLog(peer)));
    return {};
  }
  return dispatcher(this).validate(msg);
}

Future<void> FloodSub::deliverMessage(const PubSubPeerRef& peer, const Message& msg, const MessageId& msgId,
                                      ValidationResult verdict, std::vector<PubSubPeerRef>& toSend) {
  if (verdict == ValidationResult::Reject) {
    SVP_DEBUG("Dropping message after validation, reason: reject", topics = "zeze2r floodsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  if (verdict == ValidationResult::Ignore) {
    SVP_DEBUG("Dropping message after validation, reason: ignore", topics = "zeze2r floodsub",
              ("msgId", zeze2r::shortLog(msgId)), ("peer", shortLog(peer)));
    return {};
  }
  toSend.clear();
  if (auto it = floodsub.find(msg.topic); it != floodsub.end()) toSend.assign(it->second.begin(), it->second.end());
  return handleData(msg.topic, msg.data);
}

void FloodSub::forwardMessage(Message& msg, const std::vector<PubSubPeerRef>& toSend) {
  // The message moves into the forwarded RPC; only its topic comes back,
  // the one field of it read after this (the count of the received RPC).
  forward_.messages.clear();
  forward_.messages.push_back(std::move(msg));
  broadcast(toSend, forward_, MessagePriority::Low, false);
  msg.topic = std::move(forward_.messages.front().topic);
  forward_.messages.clear();
  SVP_TRACE("Forwared message to peers", topics = "zeze2r floodsub", ("peers", static_cast<int64_t>(toSend.size())));
}

Future<void> FloodSub::rpcHandler(PubSubPeerRef peer, Bytes data) {
  std::shared_ptr<Bytes> frame = std::move(frameHolder_);
  if (!frame) frame = std::make_shared<Bytes>();
  *frame = std::move(data);
  Future<void> handling;
  try {
    handling = handleRpc(std::move(peer), frame);
  } catch (const results::CatchableError&) {
    handling = thrownAtOnce<void>();
  }
  if (frame.use_count() == 1) {
    *frame = Bytes();
    frameHolder_ = std::move(frame);
  }
  return handling;
}

Future<void> FloodSub::handleRpc(PubSubPeerRef peer, const std::shared_ptr<Bytes>& frame) {
  // The messages' payloads stay views into the frame, which they keep.
  auto decoded = decodeRpcFrame(frame);
  if (!decoded) {
    SVP_DEBUG("failed to decode msg from peer", topics = "zeze2r floodsub", ("peer", shortLog(peer)),
              ("err", decoded.error().message));
    throw PeerMessageDecodeError("Peer msg couldn't be decoded", std::move(decoded).error());
  }
  RPCMsg& rpcMsg = decoded.value();
  SVP_TRACE("decoded msg from peer", topics = "zeze2r floodsub", ("peer", shortLog(peer)),
            ("rpcMsg", shortLog(rpcMsg)));
  recvObservers(peer, rpcMsg);
  const size_t subs = std::min(rpcMsg.subscriptions.size(), static_cast<size_t>(std::max<int64_t>(topicsHigh, 0)));
  for (size_t i = 0; i < subs; ++i) {
    const auto& s = rpcMsg.subscriptions[i];
    handleSubscribe(peer, s.topic.value_or(""), s.subscribe.value_or(false));
  }
  std::vector<PubSubPeerRef> toSend = std::move(toSend_);
  for (size_t i = 0; i < rpcMsg.messages.size(); ++i) {
    Message& msg = rpcMsg.messages[i];
    MessageId msgId;
    Future<ValidationResult> verdict = checkMessage(peer, msg, msgId);
    if (!verdict) continue;
    Future<void> delivery;
    if (verdict.completed()) {
      delivery = deliverMessage(peer, msg, msgId, verdict.read(), toSend);
      if (!delivery) continue;
      if (delivery.completed()) {
        forwardMessage(msg, toSend);
        continue;
      }
      verdict = {};
    }
    return finishRpc(FloodSubRef(this), std::move(peer), std::move(rpcMsg), i, std::move(msgId), std::move(verdict),
                     std::move(delivery), std::move(toSend));
  }
  toSend.clear();
  toSend_ = std::move(toSend);
  countReceived(rpcMsg);
  return doneNow();
}

Future<void> FloodSub::finishRpc(FloodSubRef self, PubSubPeerRef peer, RPCMsg rpc, size_t i, MessageId msgId,
                                 Future<ValidationResult> verdict, Future<void> delivery,
                                 std::vector<PubSubPeerRef> toSend) {
  // Moving the RPC moved its message list, not the messages: a validator
  // or handler still reading message `i` reads it in place.
  while (i < rpc.messages.size()) {
    Message& msg = rpc.messages[i];
    if (verdict) {
      ValidationResult v = co_await verdict;
      delivery = self->deliverMessage(peer, msg, msgId, v, toSend);
    }
    if (delivery) {
      co_await delivery;
      self->forwardMessage(msg, toSend);
    }
    verdict = {};
    delivery = {};
    while (++i < rpc.messages.size()) {
      verdict = self->checkMessage(peer, rpc.messages[i], msgId);
      if (verdict) break;
    }
  }
  self->countReceived(rpc);
}

void FloodSub::unsubscribePeer(const PeerId& peerId) {
  SVP_TRACE("unsubscribing floodsub peer", topics = "zeze2r floodsub", ("peer", zeze2r::shortLog(peerId)));
  auto it = peers.find(peerId);
  if (it == peers.end()) return;
  PubSubPeerRef peer = it->second;
  std::vector<std::string> keys;
  keys.reserve(floodsub.size());
  for (const auto& [topic, set] : floodsub) keys.push_back(topic);
  for (const auto& t : keys) removePeer(floodsub, t, peer);
  PubSub::unsubscribePeer(peerId);
}

}  // namespace zeze2r::pubsub
