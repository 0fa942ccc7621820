#pragma once
// Messages whose body is expected after a preamble: per id the expected
// sender, the deadline and up to six other peers known to hold the
// message. Deadlines sit in a min-heap; a superseded or removed entry is
// only marked and leaves the heap when it reaches the top, or when marked
// entries outnumber the live ones and the heap is rebuilt without them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/bandwidth.hpp"
#include "zeze2r/protocols/pubsub/mcache.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r::pubsub {

// Peers known to hold a message, oldest first; at most `capacity`.
struct PeerSet {
  static constexpr size_t capacity = 6;
  std::vector<PeerId> order;
  std::unordered_set<PeerId> peers;
};

struct PreambleInfo {
  MessageId messageId;
  uint32_t messageLength = 0;  // 0 when the preamble carried none
  std::string topicId;
  PeerId sender;  // the peer the body is expected from
  orvane::Moment startsAt;
  orvane::Moment expiresAt;
  bool deleted = false;
  PeerSet peerSet;

  // The preamble's id and topic must be present (callers check first).
  static std::shared_ptr<PreambleInfo> init(const Preamble& preamble, const PeerId& sender, orvane::Moment startsAt,
                                            orvane::Moment expiresAt);
};
using PreambleInfoRef = std::shared_ptr<PreambleInfo>;

std::vector<PeerId> possiblePeersToQuery(const PreambleInfo& info);

class PreambleStore {
 public:
  // A newer entry for the same id supersedes the older one.
  void insert(PreambleInfoRef info);
  void del(const MessageId& msgId);
  bool hasKey(const MessageId& msgId) const { return byId_.contains(msgId); }
  // The live entry, or null.
  PreambleInfoRef get(const MessageId& msgId) const;
  // Adds a holder of the message, evicting the oldest beyond six; nothing
  // for an unknown id or a peer already listed.
  void addPossiblePeerToQuery(const MessageId& msgId, const PeerId& peer);
  // The live entry with the earliest deadline when that deadline is not
  // later than `now`, removed from the store; none otherwise.
  std::optional<PreambleInfoRef> popExpired(orvane::Moment now);

  size_t size() const noexcept { return byId_.size(); }
  size_t heapSize() const noexcept { return heap_.size(); }

 private:
  void compact();

  std::unordered_map<MessageId, PreambleInfoRef, MessageIdHash> byId_;
  std::vector<PreambleInfoRef> heap_;
};

// A receive this peer announced to us: when its preamble was handled, and
// the deadline after which it is no longer waited for.
struct AnnouncedSend {
  orvane::Moment startedAt;
  orvane::Moment expiresAt;
};

// What the preamble extension keeps of one negotiated peer.
struct PreamblePeerState {
  // Messages the peer told us it is receiving, with the announced length.
  std::unordered_map<MessageId, uint32_t, MessageIdHash> heIsReceivings;
  // Messages the peer announced to us.
  std::unordered_map<MessageId, AnnouncedSend, MessageIdHash> heIsSendings;
  BandwidthTracking bandwidthTracking;
};

}  // namespace zeze2r::pubsub
