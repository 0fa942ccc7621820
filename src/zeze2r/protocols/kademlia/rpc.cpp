/*
 * Carries one outbound request from message to checked reply, turning failures along the way into
 * RpcError values. The find-node functions only build a message and hand it on to dispatchRpc,
 * which waits for a slot, encodes, sends, records metrics and decodes. The slot is given back by
 * the RpcSlot destructor through KadDHT::releaseRpcSlot, whichever way the coroutine ends.
 */
#include "zeze2r/protocols/kademlia/rpc.hpp"

#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"

namespace zeze2r::kademlia {

using orvane::CancelledError;
using orvane::Future;
using orvane::Moment;
using results::err;
using results::ok;

std::string RpcError::text() const {
  switch (kind) {
    case RpcErrorKind::NoMessageType: return "outbound RPC without a message type";
    case RpcErrorKind::Send: return send.text();
    case RpcErrorKind::ReplyUndecodable: return std::string(enumName(requestType)) + " reply decode fail";
    case RpcErrorKind::ReplyTypeMismatch: return std::string(enumName(requestType)) + " reply type mismatch";
  }
  // Reached only when kind holds a value outside the enum; each named kind returns above.
  return send.text();
}

// Called from a destructor, which no exception may leave, so an unbalanced release becomes a
// defect here.
void KadDHT::releaseRpcSlot() const {
  try {
    rpcSem->release();
  } catch (const orvane::AsyncSemaphoreError&) {
    results::raiseAssertionDefect("rpcSem released without acquire");
  }
}

RpcSlot::~RpcSlot() { kad->releaseRpcSlot(); }

Future<RpcResult> dispatchRpc(Message msg, KadDHTRef kad, PeerId peer, std::optional<std::vector<MultiAddress>> addrs) {
  co_await orvane::raises<CancelledError>();
  // Tested before the wait, so such a request takes no slot; the later dereferences of msg.msgType
  // rely on it.
  if (!msg.msgType) co_return err(RpcError{RpcErrorKind::NoMessageType, {}, {}});
  co_await RpcSlot::wait(*kad);
  // Built only once the wait has returned: a cancellation during the wait must not give back a
  // slot that was never taken.
  RpcSlot slot{*kad};

  const std::vector<uint8_t> encoded = encode(msg, kad->settings().hideConnectionStatus);
  const std::string typeName(enumName(*msg.msgType));
  // Taken after the slot is held, so the duration metric leaves out the time spent queueing.
  const Moment start = Moment::now();
  // Without addresses of its own the request goes to those of the address
  // book, which the sender reads only if it must dial: a lookup's requests
  // mostly reuse a kept stream. Only this body reads the reply's bytes:
  // they are moved out of the future.
  const orvane::Duration timeout = kad->settings().timeout;
  Future<SendResult> sending = addrs ? sendRequest(kad->messageSender(), peer, std::move(*addrs), encoded, timeout)
                                     : sendRequestToKnownPeer(kad->messageSender(), peer, encoded, timeout);
  SendResult sendRes = co_await orvane::take(sending);

  const KadMetrics& m = kadMetrics();
  // Milliseconds of the monotonic clock: a wall-clock second count would
  // make every loopback exchange a sample of 0.
  m.messageDurationMs->observe(static_cast<double>(orvane::milliseconds(Moment::now() - start)), {typeName});
  // A failure while writing or reading still counts as a message sent, with its full encoded size;
  // a failure at another stage adds only the duration sample.
  const bool reachedWrite =
      sendRes.isOk() || sendRes.error().stage == SendStage::writeStage || sendRes.error().stage == SendStage::readStage;
  if (reachedWrite) {
    m.messagesSent->inc(1, {typeName});
    m.messageBytesSent->inc(static_cast<double>(encoded.size()), {typeName});
  }
  if (sendRes.isErr()) co_return err(RpcError{RpcErrorKind::Send, std::move(sendRes).error(), *msg.msgType});
  // Counted before decoding, so a reply that is then refused still adds its bytes.
  m.messageBytesReceived->inc(static_cast<double>(sendRes.value().size()), {typeName});

  auto reply = decode(sendRes.value());
  if (reply.isErr()) co_return err(RpcError{RpcErrorKind::ReplyUndecodable, {}, *msg.msgType});
  // Only a type that is present and different is refused; a reply without a type passes.
  if (reply.value().msgType && *reply.value().msgType != *msg.msgType)
    co_return err(RpcError{RpcErrorKind::ReplyTypeMismatch, {}, *msg.msgType});
  if (!reply.value().closerPeers.empty()) m.responsesWithCloserPeers->inc(1, {typeName});
  co_return ok(std::move(reply).value());
}

Future<RpcResult> dispatchFindNode(KadDHTRef kad, PeerId peer, Key target,
                                   std::optional<std::vector<MultiAddress>> addrs) {
  Message msg;
  msg.msgType = MessageType::findNode;
  msg.key = std::move(target);
  return dispatchRpc(std::move(msg), std::move(kad), std::move(peer), std::move(addrs));
}

Future<RpcResult> findNodeDispatch(KadDHTRef kad, PeerId peer, Key target) {
  return dispatchFindNode(std::move(kad), std::move(peer), std::move(target), std::nullopt);
}

}  // namespace zeze2r::kademlia
