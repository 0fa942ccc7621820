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
  static FloodSubRef create(const std::shared_ptr<Switch>& sw, PubSubSettings settings = {});

  void initPubSub() override;
  void init() override;
  // Raises: CancelledError, PeerMessageDecodeError.
  orvane::Future<void> rpcHandler(PubSubPeerRef peer, Bytes data) override;
  // Records one subscription entry from the peer.
  virtual void handleSubscribe(const PubSubPeerRef& peer, const std::string& topic, bool subscribe);
  void unsubscribePeer(const PeerId& peerId) override;

  SaltedId saltedId(const MessageId& id) const { return salt(seenSalt, id); }

 private:
  // The RPC a message is forwarded in, kept so that its list is not
  // allocated per message; it holds the message only during the broadcast.
  RPCMsg forward_;
};

}  // namespace zeze2r::pubsub
