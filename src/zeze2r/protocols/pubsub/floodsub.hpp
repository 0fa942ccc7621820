#pragma once
// FloodSub: the flooding router on "/floodsub/1.0.0". It records, per
// topic, the peers that announced a subscription; every message it accepts
// (a topic this node subscribes to, a good signature when signed or when
// signatures are required, an 8-byte or empty sequence number, not seen
// within two minutes, accepted by the validators) is delivered to the
// local handlers first and then sent to every recorded subscriber of its
// topic. Base of the gossipsub router.

#include <string>

#include "zeze2r/protocols/pubsub/pubsub.hpp"
#include "zeze2r/protocols/pubsub/timedcache.hpp"

namespace zeze2r::pubsub {

inline constexpr std::string_view FloodSubCodec = "/floodsub/1.0.0";
inline constexpr orvane::Duration kFloodSubSeenTTL{2LL * 60 * 1'000'000'000};

class FloodSub;
using FloodSubRef = orvane::Ref<FloodSub>;

class FloodSub : public PubSub {
 public:
  PeerTable floodsub;
  TimedCache<SaltedId, SaltedIdHash> seen;
  SeenSalt seenSalt{};

  // A router set up on the switch; mount it before the switch starts.
  static FloodSubRef create(const std::shared_ptr<HostView>& sw, PubSubSettings settings = {});

  void initPubSub() override;
  void init() override;
  // An RPC whose messages need no wait (validators and topic handlers that
  // answer at once) is handled before this returns; a task takes over from
  // the first wait. Raises: CancelledError, PeerMessageDecodeError.
  orvane::Future<void> rpcHandler(PubSubPeerRef peer, Bytes data) override;
  // Records one subscription entry from the peer.
  virtual void handleSubscribe(const PubSubPeerRef& peer, const std::string& topic, bool subscribe);
  void unsubscribePeer(const PeerId& peerId) override;

  SaltedId saltedId(const MessageId& id) const { return salt(seenSalt, id); }

 private:
  // The steps of one received message. Its checks up to the seen cache:
  // the validation, none when the message is dropped.
  orvane::Future<ValidationResult> checkMessage(const PubSubPeerRef& peer, const Message& msg, MessageId& msgId);
  // The verdict's outcome: the local delivery, none when the message is
  // dropped; `toSend` gets the subscribers as they were before the local
  // handlers ran.
  orvane::Future<void> deliverMessage(const PubSubPeerRef& peer, const Message& msg, const MessageId& msgId,
                                      ValidationResult verdict, std::vector<PubSubPeerRef>& toSend);
  // Sends the message to `toSend`; it is left holding its topic only.
  void forwardMessage(Message& msg, const std::vector<PubSubPeerRef>& toSend);
  orvane::Future<void> handleRpc(PubSubPeerRef peer, const std::shared_ptr<Bytes>& frame);
  // The rest of an RPC from its message `i`, which waits for `verdict` or,
  // when that is empty, for `delivery`.
  static orvane::Future<void> finishRpc(FloodSubRef self, PubSubPeerRef peer, RPCMsg rpc, size_t i, MessageId msgId,
                                        orvane::Future<ValidationResult> verdict, orvane::Future<void> delivery,
                                        std::vector<PubSubPeerRef> toSend);

  // The RPC a message is forwarded in, kept so that its list is not
  // allocated per message; it holds the message only during the broadcast.
  RPCMsg forward_;
  // The subscribers list an RPC handled without a wait borrows.
  std::vector<PubSubPeerRef> toSend_;
  // The holder of the frame being handled, kept for the next frame once
  // nothing of the RPC holds it (its bytes are let go): an RPC handled at
  // once needs no holder of its own.
  std::shared_ptr<Bytes> frameHolder_;
};

}  // namespace zeze2r::pubsub
