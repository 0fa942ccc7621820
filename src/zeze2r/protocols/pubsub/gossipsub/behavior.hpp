#pragma once
// Gossip answered: a peer's IHAVEs become the one IWANT we send back,
// within the peer's per-heartbeat budget, and its IWANTs are answered from
// the message cache for ids we advertised to it only. Also the backoff
// table that keeps pruned peers from re-joining a mesh too early, and the
// record of a peer's entry into a mesh in its scoring statistics.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/time.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/scoring.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"
#include "zeze2r/protocols/pubsub/mcache.hpp"
#include "zeze2r/protocols/pubsub/pubsubpeer.hpp"

namespace zeze2r::pubsub {

struct GossipMetrics {
  // "zeze2r_gossipsub_received_iwants", label kind: notsent, skipped,
  // correct, unknown.
  std::shared_ptr<metrics::Gauge> receivedIwants;
  // "zeze2r_gossipsub_preamble_saved_iwants", label topic.
  std::shared_ptr<metrics::Counter> preambleSavedIwants;
};
const GossipMetrics& gossipMetrics();

// What IHAVE and IWANT handling reads of the router.
struct GossipIntake {
  const GossipSubParams* parameters = nullptr;
  // The topics this router subscribes to.
  std::function<bool(const std::string&)> isSubscribed;
  // Whether the id's salted form is in the seen cache.
  std::function<bool(const MessageId&)> hasSeen;
  const MCache* mcache = nullptr;
  Rng* rng = nullptr;
  ExtensionsState* extensionsState = nullptr;          // none: no extension configured
  const std::set<std::string>* knownTopics = nullptr;  // for the metric's topic label
};

// At most the peer's remaining budget of unseen ids, in random order;
// ids whose body the preamble extension already expects cost nothing.
ControlIWant handleIHave(GossipIntake& g, PubSubPeer& peer, const std::vector<ControlIHave>& ihaves);

struct IWantAnswer {
  std::vector<Message> messages;
  std::vector<MessageId> messageIDs;  // the id each message was asked for under
};
// Each advertised id is served once; the 21st id never advertised (or
// already served) ends the reading.
IWantAnswer handleIWant(GossipIntake& g, PubSubPeer& peer, const std::vector<ControlIWant>& iwants);

// ---- backoff ----

// topic → peer → the moment before which it must not be grafted; a
// missing entry reads as no backoff.
using BackoffTable = std::unordered_map<std::string, std::unordered_map<PeerId, orvane::Moment>>;

orvane::Moment backoffOf(const BackoffTable& t, const std::string& topic, const PeerId& peer);
// A GRAFT inside the peer's backoff, with more than 4 s of it left.
bool violatesBackoff(const BackoffTable& t, const std::string& topic, const PeerId& peer, orvane::Moment now);
// What a received PRUNE asking for `backoffSeconds` does: nothing for 0;
// otherwise the backoff becomes now + min(backoff + 2, 86400) s unless a
// later one is stored.
void applyPruneBackoff(BackoffTable& t, const std::string& topic, const PeerId& peer, uint64_t backoffSeconds,
                       orvane::Moment now);
// Removes the topic's expired entries (due at equality); the topic's
// table stays, even empty.
void handleBackingOff(BackoffTable& t, const std::string& topic);

// The peer has just joined the topic's mesh: its mesh time starts now and
// its mesh-delivery counting is not yet active; its counters are kept.
void grafted(ScoringState& g, const PubSubPeer& peer, const std::string& topic);

}  // namespace zeze2r::pubsub
