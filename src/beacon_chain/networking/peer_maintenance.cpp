// The maintenance loops: metadata refresh of connected peers and the
// trimming of surplus ones.

#include <algorithm>
#include <bit>
#include <exception>

#include "beacon_chain/networking/eth2_node.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "orvane/heartbeat.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"
#include "zeze2r/utils/heartbeat_log.hpp"

namespace beacon_chain {

namespace {

std::string shortText(const PeerId& id) { return zeze2r::shortLog(id); }

bool isConnected(const Peer& p) { return p.connectionState == ConnectionState::Connected; }

int64_t countOnes(std::span<const uint8_t> bytes) {
  int64_t c = 0;
  for (uint8_t b : bytes) c += std::popcount(b);
  return c;
}

}  // namespace

// The v3 answer already has the type kept on the peer, so the request's future is returned as it
// is, with nothing to convert.
Future<NetRes<MetaData>> getMetadata_v3(PeerRef peer, orvane::Duration timeout) {
  return makeEth2Request<MetaData>(std::move(peer), std::string(metadataV3ProtocolId), {}, timeout);
}

// Decodes the older answer and widens it with fromV2, so callers handle one metadata type
// whichever protocol was spoken. A failed request passes its error on.
Future<NetRes<MetaData>> getMetadata_v2(PeerRef peer, orvane::Duration timeout) {
  NetRes<MetaDataV2> res =
      co_await makeEth2Request<MetaDataV2>(std::move(peer), std::string(metadataV2ProtocolId), {}, timeout);
  SVP_CO_TRY(res);
  co_return results::ok(fromV2(res.value()));
}

// The fork is checked at each call, so requests move to v3 without a restart. The check reads
// through `peer` and must stay ahead of the moves.
Future<NetRes<MetaData>> getMetadataOfFork(PeerRef peer, orvane::Duration timeout) {
  if (fuluInForce(*peer->network)) return getMetadata_v3(std::move(peer), timeout);
  return getMetadata_v2(std::move(peer), timeout);
}

// Success clears the failure counter, a refusal leaves it alone and any other error adds one. Only
// success moves lastMetadataTime, so a peer that failed stays stale and is asked again on the next
// pass.
Future<void> updatePeerMetadata(Eth2Node* node, PeerId peerId) {
  SVP_TRACE("updating peer metadata", topics = "networking", ("peerId", shortText(peerId)));
  PeerRef peer = getPeer(*node, peerId);
  auto request = getMetadataOfFork(peer, metadataRequestTimeout);
  NetRes<MetaData> res = co_await request;
  if (res) {
    peer->metadata = res.value();
    peer->failedMetadataRequests = 0;
    peer->lastMetadataTime = orvane::Moment::now();
  } else if (refused(res.error())) {
    // A rate limit or a refusal is no failure: the peer is there and
    // answers; its metadata is asked again on the next pass.
    SVP_DEBUG("Peer refused a metadata request", topics = "networking", ("peerId", shortText(peerId)),
              ("error", toString(res.error())));
  } else {
    SVP_DEBUG("Failed to retrieve metadata from peer!", topics = "networking", ("peerId", shortText(peerId)),
              ("error", toString(res.error())));
    peer->failedMetadataRequests += 1;
  }
}

// Works in three steps: pick the stale peers, refresh them all at once, then disconnect those that
// have failed too often. The pass ends only when every request and every disconnect has ended.
Future<void> peerPingerPass(Eth2Node* node) {
  const orvane::Moment now = orvane::Moment::now();
  // The peers are chosen before any request starts: nothing started here
  // may change the table under the walk.
  std::vector<PeerId> stale;
  for (const auto& [id, peer] : node->peerRecords()) {
    if (!isConnected(*peer)) continue;
    // A timestamp that is not before `now` counts as age 0, which keeps the subtraction from going
    // negative.
    const orvane::Duration age = now > peer->lastMetadataTime ? now - peer->lastMetadataTime : orvane::Duration(0);
    if (!peer->metadata || age > metadataMaxAge) stale.push_back(id);
  }
  std::vector<Future<void>> updates;
  for (const PeerId& id : stale) updates.push_back(updatePeerMetadata(node, id));
  auto allUpdates = orvane::allFutures(updates);
  // The counters read below are settled only once every request has ended. The table may have
  // changed during the wait, so it is walked afresh and the connection state is tested again.
  co_await allUpdates;
  // Holds references, not ids, so the records stay alive while the disconnects run. The test is
  // strict: a peer goes at maxFailedMetadataRequests + 1 failures without a success between them.
  std::vector<PeerRef> failing;
  for (const auto& [id, peer] : node->peerRecords())
    if (isConnected(*peer) && peer->failedMetadataRequests > maxFailedMetadataRequests) failing.push_back(peer);
  std::vector<Future<void>> kicks;
  for (const PeerRef& peer : failing) {
    SVP_DEBUG("no metadata from peer, kicking it", topics = "networking", ("peer", shortText(peer->peerId)));
    kicks.push_back(disconnect(peer, DisconnectionReason::PeerScoreLow));
  }
  auto allKicks = orvane::allFutures(kicks);
  co_await allKicks;
}

// `node` is captured as a raw pointer and must outlive the loop.
Future<void> peerPingerHeartbeat(Eth2Node* node) {
  auto loop = orvane::heartbeat(
      "peerPingerHeartbeat", metadataLoopPause, [node] { return peerPingerPass(node); },
      zeze2r::logMissedHeartbeat<"networking">);
  co_await loop;
}

// Spreads the surplus over about a second: 4 peers too many give 250 ms, 1 gives a full second.
// Zero or a negative surplus is raised to 1, which avoids a division by zero and idles at one
// second.
orvane::Duration trimmerPause(int64_t excessPeers) noexcept {
  return orvane::Duration(1'000'000'000LL / std::max<int64_t>(excessPeers, 1));
}

Future<void> peerTrimmerHeartbeat(Eth2Node* node) {
  // The pause depends on each pass's surplus, so this loop paces itself.
  for (;;) {
    // Counted anew on each pass, and at most one peer is dropped per pass, so the trimming slows
    // down as the surplus shrinks.
    int64_t connected = 0;
    for (const auto& [id, peer] : node->peerRecords()) connected += isConnected(*peer);
    const int64_t excessPeers = connected - node->peerTarget();
    if (excessPeers > 0) trimConnections(*node, 1);
    auto pause = orvane::sleepAsync(trimmerPause(excessPeers));
    co_await pause;
  }
}

int sortPerScore(const std::pair<PeerId, int64_t>& a, const std::pair<PeerId, int64_t>& b) noexcept {
  return a.second < b.second ? -1 : (a.second == b.second ? 0 : 1);
}

// Drops up to `count` peers, lowest score first. A score is 10 per attnet bit plus the average of
// the peer's topic scores. With 20 scored peers, one with 2 bits, in a single topic of 10
// subscribers and in its mesh of 5, gets 20 + (100 + 1000) / 2 = 570.
void trimConnections(Eth2Node& node, int64_t count) {
  // Insertion order matters for ties: a vector with an index by peer id.
  std::vector<std::pair<PeerId, int64_t>> scores;
  std::unordered_map<PeerId, size_t> index;
  int64_t withoutMetadata = 0;
  for (const auto& [id, peer] : node.peerRecords()) {
    if (!isConnected(*peer)) continue;
    if (!peer->metadata) {
      ++withoutMetadata;
      continue;
    }
    index.emplace(id, scores.size());
    scores.emplace_back(id, 10 * countOnes(peer->metadata->attnets.bytes));
  }
  const auto scored = static_cast<int64_t>(scores.size());
  // Too few peers can be compared: with 10 scored, 6 without metadata stop the trimming and 5 do
  // not. Peers without metadata are not in `scores`, so they are not picked below.
  if (withoutMetadata > scored / 2) return;

  // For each scored peer, the sum of its topic scores and how many were added.
  std::vector<std::pair<int64_t, int64_t>> stats(scores.size(), {0, 0});
  if (const zeze2r::pubsub::GossipSub* gossip = node.gossipRouter()) {
    const auto& router = *gossip;
    for (const auto& [topic, subscribers] : router.gossipsub) {
      const auto meshIt = router.mesh.find(topic);
      const int64_t meshPeers = meshIt == router.mesh.end() ? 0 : static_cast<int64_t>(meshIt->second.size());
      const auto gossipPeers = static_cast<int64_t>(subscribers.size());
      // The fewer peers a topic has, the more each is worth: a mesh of 5 gives 1000 apiece, one of
      // 8 gives 625. The lower bound of 1 guards the division for a topic without a mesh.
      const int64_t meshScore = 5000 / std::max<int64_t>(meshPeers, 1);
      const int64_t gossipScore = 1000 / std::max<int64_t>(gossipPeers, 1);
      for (const auto& p : subscribers) {
        auto it = index.find(p->peerId);
        if (it == index.end()) continue;
        stats[it->second].first += gossipScore;
        stats[it->second].second += 1;
      }
      // Mesh membership counts only in topics that at most about three quarters of the scored
      // peers subscribe to. The division comes first and truncates: 10 scored peers give a limit
      // of 6.
      if (gossipPeers <= (scored / 4) * 3 && meshIt != router.mesh.end()) {
        for (const auto& p : meshIt->second) {
          auto it = index.find(p->peerId);
          if (it == index.end()) continue;
          stats[it->second].first += meshScore;
          stats[it->second].second += 1;
        }
      }
    }
  }
  // An average, so joining many topics does not raise a score by itself. A peer in no topic keeps
  // its attnet score.
  for (size_t i = 0; i < scores.size(); ++i)
    if (stats[i].second > 0) scores[i].second += stats[i].first / stats[i].second;
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return sortPerScore(a, b) < 0; });

  for (const auto& [id, score] : scores) {
    if (count <= 0) break;
    // A direct peer is passed over without using up `count`, so the next worst one goes instead.
    if (node.isDirectPeer(id)) continue;
    SVP_DEBUG("kicking peer", topics = "networking", ("peerId", shortText(id)), ("score", score));
    // Spawned, not awaited: this function is synchronous and does not wait for the goodbye and the
    // close.
    orvane::asyncSpawn(disconnect(node.peerRecords().at(id), DisconnectionReason::TooManyPeers));
    networkingMetrics().cyclingKickedPeers->inc();
    --count;
  }
}

}  // namespace beacon_chain
