#include "zeze2r/protocols/pubsub/gossipsub/behavior.hpp"

#include <algorithm>

#include "strelko/log.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions_negotiation.hpp"
#include "zeze2r/protocols/pubsub/pubsub.hpp"

namespace zeze2r::pubsub {

namespace {
constexpr int64_t kMaxUnadvertisedIWants = 20;
constexpr uint64_t kMaxPruneBackoffSeconds = 86400;

void countIWant(const char* kind) { gossipMetrics().receivedIwants->inc(1, {kind}); }
}  // namespace

const GossipMetrics& gossipMetrics() {
  static const GossipMetrics m{
      metrics::newGauge("zeze2r_gossipsub_received_iwants", "received iwants", {"kind"}),
      metrics::newCounter("zeze2r_gossipsub_preamble_saved_iwants", "number of iwant requests avoided by preamble",
                          {"topic"}),
  };
  return m;
}

ControlIWant handleIHave(GossipIntake& g, PubSubPeer& peer, const std::vector<ControlIHave>& ihaves) {
  ControlIWant res;
  if (peer.score < g.parameters->gossipThreshold) {
    SVP_TRACE("ihave: ignoring low score peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
              ("score", peer.score));
    return res;
  }
  if (peer.iHaveBudget <= 0) {
    SVP_TRACE("ihave: ignoring out of budget peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
              ("score", peer.score));
    return res;
  }
  std::vector<MessageId>& ids = res.messageIDs;
  for (const ControlIHave& ihave : ihaves) {
    if (ihave.topicID.empty()) {
      SVP_TRACE("topic not set: ihave", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)));
      continue;
    }
    SVP_TRACE("peer sent ihave", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
              ("topicID", ihave.topicID));
    if (!g.isSubscribed(ihave.topicID)) continue;
    for (const MessageId& id : ihave.messageIDs) {
      if (g.hasSeen(id)) continue;
      if (peer.iHaveBudget <= 0) break;
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      if (g.extensionsState && preambleHandleIHave(*g.extensionsState, peer.peerId, id)) {
        const std::string_view label = g.knownTopics ? topicLabel(*g.knownTopics, ihave.topicID) : "generic";
        gossipMetrics().preambleSavedIwants->inc(1, {label});
        continue;
      }
      ids.push_back(id);
      --peer.iHaveBudget;
      SVP_TRACE("requested message via ihave", topics = "zeze2r gossipsub",
                ("messageID", shortLog(std::optional<Bytes>(id))));
    }
  }
  shuffle(g.rng, ids);
  return res;
}

IWantAnswer handleIWant(GossipIntake& g, PubSubPeer& peer, const std::vector<ControlIWant>& iwants) {
  IWantAnswer res;
  if (peer.score < g.parameters->gossipThreshold) {
    SVP_TRACE("iwant: ignoring low score peer", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
              ("score", peer.score));
    return res;
  }
  int64_t invalidRequests = 0;
  for (const ControlIWant& iwant : iwants) {
    for (const MessageId& id : iwant.messageIDs) {
      SVP_TRACE("peer sent iwant", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)),
                ("messageID", shortLog(std::optional<Bytes>(id))));
      bool advertised = false;
      for (auto& sent : peer.sentIHaves) {
        if (sent.erase(id) != 0) {
          advertised = true;
          break;
        }
      }
      if (!advertised) {
        countIWant("notsent");
        if (++invalidRequests > kMaxUnadvertisedIWants) {
          countIWant("skipped");
          return res;
        }
        continue;
      }
      auto msg = g.mcache->get(id);
      if (!msg) {
        countIWant("unknown");
        continue;
      }
      countIWant("correct");
      res.messages.push_back(std::move(*msg));
      res.messageIDs.push_back(id);
    }
  }
  return res;
}

orvane::Moment backoffOf(const BackoffTable& t, const std::string& topic, const PeerId& peer) {
  auto topicIt = t.find(topic);
  if (topicIt == t.end()) return orvane::Moment(0);
  auto it = topicIt->second.find(peer);
  return it == topicIt->second.end() ? orvane::Moment(0) : it->second;
}

bool violatesBackoff(const BackoffTable& t, const std::string& topic, const PeerId& peer, orvane::Moment now) {
  return now < backoffOf(t, topic, peer) - orvane::seconds(4);
}

void applyPruneBackoff(BackoffTable& t, const std::string& topic, const PeerId& peer, uint64_t backoffSeconds,
                       orvane::Moment now) {
  if (backoffSeconds == 0) return;
  const uint64_t s = backoffSeconds >= kMaxPruneBackoffSeconds - 2 ? kMaxPruneBackoffSeconds : backoffSeconds + 2;
  const orvane::Moment until = now + orvane::seconds(static_cast<int64_t>(s));
  orvane::Moment& stored = t[topic][peer];
  if (stored < until) stored = until;
}

void handleBackingOff(BackoffTable& t, const std::string& topic) {
  auto it = t.find(topic);
  if (it == t.end()) return;
  const orvane::Moment now = orvane::Moment::now();
  std::erase_if(it->second, [now](const auto& entry) { return now >= entry.second; });
}

void grafted(ScoringState& g, const PubSubPeer& peer, const std::string& topic) {
  withPeerStats(g, peer.peerId, [&](PeerStats& stats) {
    TopicInfo& info = stats.topicInfos[topic];
    info.graftTime = orvane::Moment::now();
    info.meshTime = orvane::ZeroDuration;
    info.inMesh = true;
    info.meshMessageDeliveriesActive = false;
  });
  SVP_TRACE("grafted", topics = "zeze2r gossipsub", ("peer", shortLog(peer.peerId)), ("topic", topic));
}

}  // namespace zeze2r::pubsub
