#pragma once
// PubSubPeer: the per-peer object of the publish-subscribe layer, shared by
// reference between the base and the routers. It holds the peer's send
// stream and the counters the gossipsub router reads and writes (scores,
// penalties, the overhead budget). Peers compare and hash by peer id.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "orvane/ratelimit.hpp"
#include "orvane/rc.hpp"
#include "orvane/time.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r::pubsub {

class PubSubPeer : public orvane::RcObject {
 public:
  explicit PubSubPeer(PeerId id) : peerId(std::move(id)), overheadSecondWindowStart(orvane::Moment::now()) {}

  PeerId peerId;
  std::string codec;
  ConnectionRef sendStream;
  std::optional<MultiAddress> address;  // observed address of the send stream's connection
  double score = 0;
  int64_t subscribedTopics = 0;
  int64_t iHaveBudget = 0;
  int64_t maxMessageSize = 0;
  double appScore = 0;
  double slowPeerPenalty = 0;
  double behaviourPenalty = 0;
  orvane::Ref<orvane::TokenBucket> overheadRateLimitOpt;
  orvane::Moment overheadSecondWindowStart;
  int64_t overheadBytesInSecondWindow = 0;
  bool stopped = false;

  // A send stream that is neither closed nor at its end.
  bool connected() const { return sendStream && !sendStream->closed() && !sendStream->atEof(); }
  // The send stream's transport connection is outbound.
  bool outbound() const { return sendStream && sendStream->transportDir == Direction::Out; }
  // The agent label of the per-peer metrics.
  static const char* getAgent() { return "unknown"; }
};

using PubSubPeerRef = orvane::Ref<PubSubPeer>;

std::string shortLog(const PubSubPeerRef& p);

}  // namespace zeze2r::pubsub
