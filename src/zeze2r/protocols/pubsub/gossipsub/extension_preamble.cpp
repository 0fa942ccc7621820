/*
 * Follows large message bodies from announcement to arrival and asks another holder when one is
 * late. onHandleRPC passes announcements to handlePreamble, which records a deadline with the
 * announcing peer and an entry in one of two stores. preambleMsgReceived clears these and feeds
 * the measured transfer into that peer's rate, from which later deadlines are computed. On each
 * heartbeat preambleExpirationTick turns overdue entries of ongoingReceives into IWANTs, choosing
 * among holders gathered by handleIHave and handleIDontWant. Per-peer state exists only between
 * onNegotiated and onRemovePeer.
 */
#include "zeze2r/protocols/pubsub/gossipsub/extension_preamble.hpp"

#include <algorithm>

#include "strelko/log.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace zeze2r::pubsub {

namespace {

bool contains(const std::vector<PeerId>& peers, const PeerId& peer) {
  return std::find(peers.begin(), peers.end(), peer) != peers.end();
}

// Keeps the order of `peers`. Each one is looked up by a linear scan of supportingPeers, so the
// cost is the product of the two lengths.
std::vector<PeerId> supportingAmong(const PreambleExtension& ext, const std::vector<PeerId>& peers) {
  std::vector<PeerId> out;
  for (const PeerId& p : peers)
    if (contains(ext.supportingPeers, p)) out.push_back(p);
  return out;
}

// A peer without state gets the average's initial value, so a deadline can still be computed for
// it.
double downloadRate(const PreambleExtension& ext, const PeerId& peer) {
  auto it = ext.peerState.find(peer);
  return it == ext.peerState.end() ? ExponentialMovingAverage::initialValue
                                   : it->second->bandwidthTracking.download.value();
}

// Needs an RPC whose preamble list is present and not empty, which preambleBroadcastIfNotReceiving
// asserts before calling. Only the first entry's id is compared, and each match also raises the
// counter, so this is not a pure query.
bool isMsgInIMReceiving(const PreambleExtension& ext, const RPCMsg& rpc, const PeerId& peer) {
  const Preamble& first = rpc.preambleExtension->preamble.front();
  if (!first.messageID) return false;
  auto it = ext.peerState.find(peer);
  if (it == ext.peerState.end()) return false;
  if (!it->second->heIsReceivings.contains(*first.messageID)) return false;
  imreceivingSavedMessages()->inc();
  return true;
}

// Announcements whose body is overdue are no longer waited for.
void dropOverdueAnnouncements(PreambleExtension& ext, orvane::Moment now) {
  // Once its entry is gone, a body that still arrives from this peer is not measured, because
  // preambleMsgReceived finds no start time for it.
  for (auto& [peer, ps] : ext.peerState)
    std::erase_if(ps->heIsSendings, [now](const auto& entry) { return entry.second.expiresAt <= now; });
}

}  // namespace

const std::shared_ptr<metrics::Counter>& imreceivingSavedMessages() {
  // The counter is created on the first call and shared by all later ones.
  static const std::shared_ptr<metrics::Counter> c =
      metrics::newCounter("zeze2r_gossipsub_imreceiving_saved_messages", "number of duplicates avoided by imreceiving");
  return c;
}

void PreambleExtension::onNegotiated(const PeerId& peer) {
  // Expects one call per peer until its removal, since onRemovePeer takes out a single list entry.
  // The fresh state also starts the peer's bandwidth estimate anew.
  supportingPeers.push_back(peer);
  peerState[peer] = std::make_shared<PreamblePeerState>();
}

// Entries in the two stores may still name the peer as a holder. selectPeerAtRandom skips it
// because it is no longer in supportingPeers. Its budget count stays until the next heartbeat.
void PreambleExtension::onRemovePeer(const PeerId& peer) {
  if (auto it = std::find(supportingPeers.begin(), supportingPeers.end(), peer); it != supportingPeers.end())
    supportingPeers.erase(it);
  peerState.erase(peer);
}

void PreambleExtension::onHeartbeat() {
  preambleBudgetUsed.clear();
  preambleExpirationTick(*this);
}

// The order matters within one RPC: handleIMReceiving compares lengths with receives that
// handlePreamble may just have opened, and an IDONTWANT removes a receiving mark set a moment
// earlier.
void PreambleExtension::onHandleRPC(const PeerId& peer, const RPCMsg& rpc) {
  if (rpc.preambleExtension) {
    handlePreamble(*this, peer, rpc.preambleExtension->preamble);
    handleIMReceiving(*this, peer, rpc.preambleExtension->imreceiving);
  }
  if (rpc.control) handleIDontWant(*this, peer, rpc.control->idontwant);
}

void handlePreamble(PreambleExtension& ext, const PeerId& peer, const std::vector<Preamble>& preambles) {
  const orvane::Moment now = orvane::Moment::now();
  auto found = ext.peerState.find(peer);
  if (found == ext.peerState.end()) return;
  // Held here: the router's callbacks below may see the peer leave.
  const std::shared_ptr<PreamblePeerState> held = found->second;
  PreamblePeerState& ps = *held;
  for (const Preamble& preamble : preambles) {
    if (!preamble.messageID) {
      SVP_TRACE("preamble messageId not set", topics = "zeze2r preamble", ("peerId", shortLog(peer)));
      continue;
    }
    if (!preamble.topicID) {
      SVP_TRACE("preamble topicID not set", topics = "zeze2r preamble", ("peerId", shortLog(peer)));
      continue;
    }
    // The budget is charged before the duplicate checks, so repeated and already seen
    // announcements use it up too, while entries without an id or topic do not. With a budget of
    // 2, the third complete entry since the last heartbeat ends the whole list.
    int64_t& used = ext.preambleBudgetUsed[peer];
    if (used >= ext.config.maxPreamblePeerBudget) return;
    ++used;
    const MessageId& id = *preamble.messageID;
    if (ext.config.hasSeen(id)) continue;
    if (ps.heIsSendings.contains(id)) continue;
    if (ext.ongoingReceives.hasKey(id)) continue;
    // Announcements wait only until their deadline, and a peer has at most
    // one heartbeat's budget of them open.
    if (static_cast<int64_t>(ps.heIsSendings.size()) >= ext.config.maxPreamblePeerBudget) continue;
    const double rate = ps.bandwidthTracking.download.value();
    // The deadline is the time a body of the announced length should take at this peer's estimated
    // rate, counted from the arrival of the RPC. A missing length counts as 0.
    const orvane::Moment expiresAt =
        afterMs(now, calculateReceiveTimeMs(preamble.messageLength.value_or(0), rateOf(rate)));
    ps.heIsSendings[id] = AnnouncedSend{now, expiresAt};

    const std::vector<PeerId> meshPeers = ext.config.meshAndDirectPeersForTopic(*preamble.topicID);
    const std::vector<PeerId> candidates = supportingAmong(ext, meshPeers);
    // The store decides what happens at the deadline: an entry in ongoingReceives leads to an
    // IWANT to another holder, one in ongoingIWantReceives is just dropped.
    if (contains(candidates, peer)) {
      ext.ongoingReceives.insert(PreambleInfo::init(preamble, peer, now, expiresAt));
      const double median = medianDownloadRate(ext, meshPeers);
      // The others are told we are receiving only if the announcer is at least as fast as the
      // median of the topic's peers, itself included. With rates 2, 4 and 9 the median is 4, so
      // announcers at 4 or 9 trigger the broadcast and the one at 2 does not.
      if (rate >= median && !candidates.empty()) ext.config.broadcastRPC(withIMReceiving(preamble), candidates);
    } else {
      SVP_TRACE("preamble: ignoring out of mesh peer", topics = "zeze2r preamble", ("peerId", shortLog(peer)));
      if (!ext.ongoingIWantReceives.hasKey(id))
        ext.ongoingIWantReceives.insert(PreambleInfo::init(preamble, peer, now, expiresAt));
    }
  }
}

// The values must already be sorted; medianDownloadRate does this. {2, 4, 9} gives values[1] = 4,
// {2, 4, 9, 10} gives (4 + 9) * 0.5 = 6.5, and an empty list gives 0.
double medianValue(std::vector<double> values) {
  const size_t n = values.size();
  if (n == 0) return 0.0;
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) * 0.5;
}

double medianDownloadRate(const PreambleExtension& ext, const std::vector<PeerId>& peers) {
  std::vector<double> rates;
  for (const PeerId& p : peers)
    if (auto it = ext.peerState.find(p); it != ext.peerState.end())
      rates.push_back(it->second->bandwidthTracking.download.value());
  std::sort(rates.begin(), rates.end());
  return medianValue(std::move(rates));
}

void handleIMReceiving(PreambleExtension& ext, const PeerId& peer, const std::vector<IMReceiving>& imreceivings) {
  auto found = ext.peerState.find(peer);
  if (found == ext.peerState.end()) return;
  PreamblePeerState& ps = *found->second;
  for (const IMReceiving& entry : imreceivings) {
    if (!entry.messageID) {
      SVP_TRACE("IMReceiving messageId not set", topics = "zeze2r preamble", ("peerId", shortLog(peer)));
      continue;
    }
    if (!entry.messageLength) {
      SVP_TRACE("IMReceiving messageLength not set", topics = "zeze2r preamble", ("peerId", shortLog(peer)));
      continue;
    }
    if (static_cast<int64_t>(ps.heIsReceivings.size()) > ext.config.maxHeIsReceiving) return;
    // If we are receiving the same message with another length, the two announcements disagree and
    // the peer's entry is ignored. Without an entry of our own the length is taken as told.
    if (auto ours = ext.ongoingReceives.get(*entry.messageID); ours && ours->messageLength != *entry.messageLength)
      continue;
    ps.heIsReceivings[*entry.messageID] = *entry.messageLength;
  }
}

void handleIDontWant(PreambleExtension& ext, const PeerId& peer, const std::vector<ControlIWant>& idontwants) {
  auto found = ext.peerState.find(peer);
  if (found == ext.peerState.end()) return;
  PreamblePeerState& ps = *found->second;
  for (const ControlIWant& entry : idontwants) {
    for (const MessageId& id : entry.messageIDs) {
      // A peer that does not want the message is no longer waiting for it and most likely has it,
      // so it becomes a candidate for a later IWANT.
      ps.heIsReceivings.erase(id);
      addPossiblePeerToQuery(ext, peer, id);
    }
  }
}

// Both stores are updated because a message can be in both: first announced by a peer outside the
// mesh, then by one inside it.
void addPossiblePeerToQuery(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId) {
  ext.ongoingReceives.addPossiblePeerToQuery(msgId, peer);
  ext.ongoingIWantReceives.addPossiblePeerToQuery(msgId, peer);
}

bool handleIHave(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId) {
  if (!ext.ongoingReceives.hasKey(msgId) && !ext.ongoingIWantReceives.hasKey(msgId)) return false;
  addPossiblePeerToQuery(ext, peer, msgId);
  return true;
}

void preambleMsgReceived(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId, int64_t size) {
  if (size <= kPreambleSizeThreshold) return;
  // The body is no longer awaited, whichever peer delivered it. The rate below is updated only if
  // the delivering peer had itself announced it.
  ext.ongoingReceives.del(msgId);
  ext.ongoingIWantReceives.del(msgId);
  auto found = ext.peerState.find(peer);
  if (found == ext.peerState.end()) return;
  PreamblePeerState& ps = *found->second;
  auto sending = ps.heIsSendings.find(msgId);
  if (sending == ps.heIsSendings.end()) return;
  const orvane::Moment startedAt = sending->second.startedAt;
  ps.heIsSendings.erase(sending);
  // The measured time runs from the arrival of the announcement, not from the first byte of the
  // body.
  ps.bandwidthTracking.download.update(startedAt, size);
}

// Entries without a length are left out as well. The comparison is strict: 40959 is dropped, 40960
// is kept.
std::vector<Preamble> filterOutMessagesBelowThreshold(const RPCMsg& rpc) {
  SVP_ASSERT(rpc.preambleExtension.has_value(), "preamble broadcast without preamble part");
  std::vector<Preamble> out;
  for (const Preamble& p : rpc.preambleExtension->preamble)
    if (p.messageLength && *p.messageLength > kPreambleSizeThreshold) out.push_back(p);
  return out;
}

void preambleBroadcast(PreambleExtension& ext, const RPCMsg& rpc, const std::vector<PeerId>& peers) {
  std::vector<Preamble> preambles = filterOutMessagesBelowThreshold(rpc);
  if (preambles.empty()) return;
  const std::vector<PeerId> targets = supportingAmong(ext, peers);
  if (!targets.empty()) ext.config.broadcastRPC(withPreamble(std::move(preambles)), targets);
}

void preambleBroadcastIfNotReceiving(PreambleExtension& ext, const RPCMsg& rpc, const std::vector<PeerId>& peers) {
  SVP_ASSERT(rpc.preambleExtension.has_value() && !rpc.preambleExtension->preamble.empty(),
             "relay preamble without entry");
  std::vector<PeerId> kept;
  for (const PeerId& p : peers)
    if (isMsgInIMReceiving(ext, rpc, p)) kept.push_back(p);
  preambleBroadcast(ext, rpc, kept);
}

// Shuffles the caller's vector in place; the first supporting peer after that is a random choice
// among the supporting ones. Nothing is returned if none supports the extension.
std::optional<PeerId> selectPeerAtRandom(PreambleExtension& ext, std::vector<PeerId>& peers) {
  shuffle(ext.rng, peers);
  for (const PeerId& p : peers)
    if (contains(ext.supportingPeers, p)) return p;
  return std::nullopt;
}

void preambleExpirationTick(PreambleExtension& ext) {
  const orvane::Moment now = orvane::Moment::now();
  while (auto expired = ext.ongoingReceives.popExpired(now)) {
    PreambleInfoRef info = *expired;
    std::vector<PeerId> candidates = possiblePeersToQuery(*info);
    std::optional<PeerId> peer = selectPeerAtRandom(ext, candidates);
    if (!peer) {
      SVP_TRACE("no peer available to send IWANT for an expiredOngoingReceive", topics = "zeze2r preamble",
                ("messageID", shortLog(std::optional<Bytes>(info->messageId))));
      // The entry has already been popped, so no further IWANT is sent for this announcement.
      continue;
    }
    const orvane::Moment t = orvane::Moment::now();
    ext.config.broadcastRPC(withControl(withIWant(info->messageId)), {*peer});
    // Looked up after the send, with a fallback to the initial value should the peer have no state
    // by then.
    const double rate = downloadRate(ext, *peer);
    // The same record moves to the second store with its holders, but with a new sender and a
    // deadline counted from this request. If that one also passes, the entry is dropped without
    // another IWANT.
    info->startsAt = t;
    info->expiresAt = afterMs(t, calculateReceiveTimeMs(info->messageLength, rateOf(rate)));
    info->sender = *peer;
    ext.ongoingIWantReceives.insert(info);
  }
  while (ext.ongoingIWantReceives.popExpired(now)) {
  }
  dropOverdueAnnouncements(ext, now);
}

}  // namespace zeze2r::pubsub
