#include "zeze2r/protocols/pubsub/gossipsub/extension_partial_message.hpp"

#include <algorithm>

#include "strelko/log.hpp"

namespace zeze2r::pubsub {

namespace {

void updateGroupCountMetric(const PartialMessageExtension& ext) {
  partialMessageMetrics().groups->set(static_cast<double>(ext.groupState.size()));
}

void releasePeerGroup(PartialMessageExtension& ext, const PeerId& peer) {
  auto it = ext.peerGroupCount.find(peer);
  if (it == ext.peerGroupCount.end()) return;
  if (it->second <= 1) ext.peerGroupCount.erase(it);
  else --it->second;
}

void evictGroup(PartialMessageExtension& ext, const TopicGroupKey& key) {
  auto it = ext.groupState.find(key);
  if (it == ext.groupState.end()) return;
  if (it->second.creator) releasePeerGroup(ext, *it->second.creator);
  ext.groupState.erase(it);
  updateGroupCountMetric(ext);
}

// The group's state, created for `peer` when it is new and the peer's
// limit allows; null when the limit refuses it.
GroupState* acquireGroupState(PartialMessageExtension& ext, const PeerId& peer, const TopicGroupKey& key) {
  if (auto it = ext.groupState.find(key); it != ext.groupState.end()) return &it->second;
  auto count = ext.peerGroupCount.find(peer);
  if (count != ext.peerGroupCount.end() && count->second >= ext.config.maxPartialGroupsPerPeer) {
    partialMessageMetrics().groupsDropped->inc();
    return nullptr;
  }
  GroupState& state = ext.groupState[key];
  state.creator = peer;
  ++ext.peerGroupCount[peer];
  updateGroupCountMetric(ext);
  return &state;
}

void recordReceivedMetadata(PartialMessageExtension& ext, const PeerId& peer, const PartialMessageExtensionRPC& rpc) {
  GroupState* state = acquireGroupState(ext, peer, TopicGroupKey::init(*rpc.topicID, *rpc.groupID));
  if (state == nullptr) return;
  state->peerState[peer].receivedPartsMetadata = rpc.partsMetadata;
  state->heartbeatsTillEviction = ext.config.heartbeatsTillEviction;
}

bool shouldHandlePartialRPC(const PartialMessageExtension& ext, const PeerId& peer,
                            const PartialMessageExtensionRPC& rpc) {
  const std::string& topic = *rpc.topicID;
  const TopicOpts node = ext.config.nodeTopicOpts(topic);
  if (node.requestsPartial) return true;
  if (!peerRequestsPartial(ext, peer, topic)) return false;
  if (node.supportsSendingPartial) return true;
  auto it = ext.groupState.find(TopicGroupKey::init(topic, *rpc.groupID));
  return it != ext.groupState.end() && !it->second.lastPublishedMetadata.empty();
}

}  // namespace

const PartialMessageMetrics& partialMessageMetrics() {
  static const PartialMessageMetrics m{
      metrics::newGauge("zeze2r_gossipsub_partial_message_groups",
                        "number of partial-message groups currently tracked"),
      metrics::newCounter("zeze2r_gossipsub_partial_message_groups_dropped",
                          "number of partial-message groups dropped due to configured limits"),
  };
  return m;
}

bool peerRequestsPartial(const PartialMessageExtension& ext, const PeerId& peer, const std::string& topic) {
  auto it = ext.peerTopicOpts.find(PeerTopicKey::init(peer, topic));
  return it != ext.peerTopicOpts.end() && it->second.requestsPartial;
}

std::vector<PeerId> peersRequestingPartial(const PartialMessageExtension& ext, const std::string& topic) {
  std::vector<PeerId> peers;
  for (const auto& [key, opts] : ext.peerTopicOpts)
    if (key.topic == topic && opts.requestsPartial) peers.push_back(key.peerId);
  return peers;
}

void handleSubscribeRPC(PartialMessageExtension& ext, const PeerId& peer, const SubOpts& sub) {
  if (!sub.topic) return;  // the decoder refuses such entries
  PeerTopicKey key = PeerTopicKey::init(peer, *sub.topic);
  if (!sub.subscribe.value_or(false)) {
    ext.peerTopicOpts.erase(key);
    return;
  }
  const TopicOpts opts{sub.requestsPartial.value_or(false), sub.supportsSendingPartial.value_or(false)};
  // A subscription without partial options keeps what an earlier one set.
  if (opts.requestsPartial || opts.supportsSendingPartial) ext.peerTopicOpts[std::move(key)] = opts;
}

void handlePartialRPC(PartialMessageExtension& ext, const PeerId& peer, const PartialMessageExtensionRPC& rpc) {
  if (!rpc.groupID || rpc.groupID->empty() || !rpc.topicID || rpc.topicID->empty()) {
    SVP_DEBUG("received RPC with unset groupId or topicId", topics = "zeze2r partial message",
              ("peerId", shortLog(peer)));
    ext.config.updatePeerBehaviorPenalty(peer, 0.1);
    return;
  }
  auto valid = ext.config.validateRPC(peer, rpc);
  if (!valid) {
    SVP_DEBUG("RPC did not pass application validation", topics = "zeze2r partial message", ("msg", valid.error()));
    return;
  }
  if (rpc.partsMetadata) recordReceivedMetadata(ext, peer, rpc);
  if (shouldHandlePartialRPC(ext, peer, rpc)) ext.config.onIncomingRPC(peer, rpc);
}

void reduceHeartbeatsTillEviction(PartialMessageExtension& ext) {
  std::vector<TopicGroupKey> due;
  for (auto& [key, state] : ext.groupState)
    if (--state.heartbeatsTillEviction <= 0) due.push_back(key);
  for (const auto& key : due) evictGroup(ext, key);
}

void trimToMaxGroups(PartialMessageExtension& ext) {
  const int64_t excess = static_cast<int64_t>(ext.groupState.size()) - ext.config.maxPartialGroups;
  if (excess <= 0) return;
  std::vector<std::pair<TopicGroupKey, int64_t>> groups;
  groups.reserve(ext.groupState.size());
  for (const auto& [key, state] : ext.groupState) groups.emplace_back(key, state.heartbeatsTillEviction);
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (int64_t i = 0; i < excess; ++i) {
    evictGroup(ext, groups[static_cast<size_t>(i)].first);
    partialMessageMetrics().groupsDropped->inc();
  }
}

bool unionWithSentPartsMetadata(PartialMessageExtension& ext, PeerGroupState& peerState, const Bytes& newMetadata) {
  if (!peerState.sentPartsMetadata) {
    peerState.sentPartsMetadata = newMetadata;
    return true;
  }
  if (*peerState.sentPartsMetadata == newMetadata) return false;
  auto merged = ext.config.unionPartsMetadata(*peerState.sentPartsMetadata, newMetadata);
  if (!merged) {
    SVP_WARN("failed to create union from the two parts metadata", topics = "zeze2r partial message",
             ("msg", merged.error()));
    peerState.sentPartsMetadata = newMetadata;
    return true;
  }
  if (merged.value() == *peerState.sentPartsMetadata) return false;
  peerState.sentPartsMetadata = std::move(merged.value());
  return true;
}

void gossipPartsMetadata(PartialMessageExtension& ext) {
  // Sent after the walk, so that a send cannot change the tables under it.
  std::vector<std::pair<PeerId, PartialMessageExtensionRPC>> sends;
  for (auto& [key, state] : ext.groupState) {
    if (state.lastPublishedMetadata.empty()) continue;
    for (const PeerId& peer : peersRequestingPartial(ext, key.topic)) {
      PeerGroupState& ps = state.peerState[peer];
      if (!unionWithSentPartsMetadata(ext, ps, state.lastPublishedMetadata)) continue;
      sends.emplace_back(peer, PartialMessageExtensionRPC{key.topic, key.groupId, std::nullopt, ps.sentPartsMetadata});
    }
  }
  for (const auto& [peer, rpc] : sends) ext.config.sendRPC(peer, rpc);
}

void removePartialMessagePeer(PartialMessageExtension& ext, const PeerId& peer) {
  std::vector<TopicGroupKey> due;
  for (auto& [key, state] : ext.groupState) {
    state.peerState.erase(peer);
    if (state.creator != peer) continue;
    if (state.peerState.empty() && state.lastPublishedMetadata.empty()) due.push_back(key);
    else state.creator.reset();
  }
  for (const auto& key : due) evictGroup(ext, key);
  ext.peerGroupCount.erase(peer);
  std::erase_if(ext.peerTopicOpts, [&](const auto& entry) { return entry.first.peerId == peer; });
}

void PartialMessageExtension::onRemovePeer(const PeerId& peer) { removePartialMessagePeer(*this, peer); }

void PartialMessageExtension::onHeartbeat() {
  reduceHeartbeatsTillEviction(*this);
  trimToMaxGroups(*this);
  gossipPartsMetadata(*this);
}

void PartialMessageExtension::onHandleRPC(const PeerId& peer, const RPCMsg& rpc) {
  for (const SubOpts& sub : rpc.subscriptions) handleSubscribeRPC(*this, peer, sub);
  if (rpc.partialMessageExtension) handlePartialRPC(*this, peer, *rpc.partialMessageExtension);
}

}  // namespace zeze2r::pubsub
