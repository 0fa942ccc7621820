#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"

namespace zeze2r::pubsub {

std::string shortLog(const PubSubPeerRef& p) { return p ? zeze2r::shortLog(p->peerId) : "PubSubPeer(nil)"; }

}  // namespace zeze2r::pubsub
