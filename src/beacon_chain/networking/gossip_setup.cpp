/*
 * Computes the ids of gossip messages and supplies the router's settings and topic check. A
 * message's bytes go through gossipMsgId, which decompresses them and hands the result to
 * gossipId; data that does not decode ends as Reject and gets no id. msgIdProvider binds that path
 * to one prefix, so the router can call it with the message alone. The only state kept between
 * calls is a decode buffer per thread.
 */
#include "beacon_chain/networking/gossip_setup.hpp"

#include "hashes/sha2.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

using zeze2r::pubsub::GossipSubParams;
using zeze2r::pubsub::MessageId;
using zeze2r::pubsub::ValidationResult;

std::string gossipPhase0Prefix(const ForkDigest& phase0Digest) { return "/eth2/" + utils::toHex(phase0Digest.data); }

MessageId gossipId(std::span<const uint8_t> data, std::string_view phase0Prefix, std::string_view topic) {
  hashes::sha256 ctx;
  ctx.init();
  ctx.update(kMessageDomainValidSnappy);
  if (!topic.starts_with(phase0Prefix)) {
    const uint64_t len = topic.size();
    // Written out as eight little-endian bytes whatever the host's byte order, since nodes must
    // hash the same input to agree on an id: a 300-character topic gives 2c 01 and six zeros.
    std::array<uint8_t, 8> le{};
    for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(len >> (8 * i));
    ctx.update(le);
    ctx.update(topic);
  }
  ctx.update(data);
  MessageId id(kGossipMessageIdLen);
  ctx.finish(id);
  return id;
}

namespace {

// Decoded payloads up to this size are decoded into one buffer kept per
// thread; larger ones get a buffer of their own, freed after their id.
constexpr size_t kKeptDecodeBuffer = 1 << 20;

}  // namespace

results::Result<MessageId, ValidationResult> gossipMsgId(const zeze2r::pubsub::Message& m,
                                                         std::string_view phase0Prefix) {
  // Starts empty, so a thread's first non-empty payload takes the decode path below. Once a
  // 300-byte payload has been kept, one of 200 bytes reuses the first 200 bytes, while one of 500
  // is decoded anew and replaces the buffer.
  thread_local std::vector<uint8_t> kept;
  const auto len = snappy::uncompressedLen(m.data);
  if (!len || *len > kGossipMaxSize) return results::err(ValidationResult::Reject);
  if (*len <= kept.size()) {
    // Room enough: no allocation and no zeroing, and the decoder checks the
    // stream against the declared length as it goes.
    const std::span<uint8_t> out = std::span<uint8_t>(kept).first(static_cast<size_t>(*len));
    if (!snappy::uncompress(m.data, out)) return results::err(ValidationResult::Reject);
    return results::ok(gossipId(out, phase0Prefix, m.topic));
  }
  // A larger payload is decoded by the checks that refuse a declared length
  // the input cannot hold before anything is allocated.
  auto decoded = snappy::decode(m.data, kGossipMaxSize);
  if (!decoded) return results::err(ValidationResult::Reject);
  // The id must be hashed before the next line, which may move the decoded bytes away.
  MessageId id = gossipId(decoded.value(), phase0Prefix, m.topic);
  if (decoded.value().size() <= kKeptDecodeBuffer) kept = std::move(decoded.value());
  return results::ok(std::move(id));
}

GossipMsgIdProvider msgIdProvider(std::string phase0Prefix) {
  // The closure owns the prefix, so the provider does not depend on the caller's string.
  return [prefix = std::move(phase0Prefix)](const zeze2r::pubsub::Message& m) { return gossipMsgId(m, prefix); };
}

std::function<bool(const std::string&)> gossipSubscriptionValidator(
    const std::unordered_set<std::string>* validTopics) {
  // The set is read through the pointer at each call, so later changes to the node's topics count
  // at once.
  return [validTopics](const std::string& topic) { return validTopics->contains(topic); };
}

GossipSubParams eth2GossipParams(const RuntimeConfig& cfg,
                                 std::unordered_map<zeze2r::PeerId, std::vector<zeze2r::MultiAddress>> directPeers,
                                 std::optional<int64_t> bandwidthEstimate) {
  using orvane::milliseconds;
  using orvane::seconds;
  GossipSubParams p;
  p.explicit_ = true;
  p.pruneBackoff = seconds(60);
  p.unsubscribeBackoff = seconds(10);
  p.floodPublish = true;
  p.gossipFactor = 0.05;
  p.d = 8;
  p.dLow = 6;
  p.dHigh = 12;
  p.dScore = 6;
  p.dOut = 3;
  p.dLazy = 6;
  p.heartbeatInterval = milliseconds(700);
  p.historyLength = 6;
  p.historyGossip = 3;
  p.fanoutTTL = seconds(60);
  // With 12-second slots this is 768 seconds.
  p.seenTTL = cfg.timeParams.SLOT_DURATION * 64;  // checked: an overflow is a defect
  p.seenMaxSize = 4'000'000;
  // A falling score costs a peer gossip first, then publishing, then all processing of its
  // messages, so these three must stay in descending order.
  p.gossipThreshold = -4000.0;
  p.publishThreshold = -8000.0;
  p.graylistThreshold = -16000.0;
  p.acceptPXThreshold = 0.0;
  p.opportunisticGraftThreshold = 0.0;
  p.decayInterval = seconds(12);
  p.decayToZero = 0.01;
  p.retainScore = seconds(385);
  p.appSpecificWeight = 0.0;
  // Gossipsub squares the number of peers above the threshold: five peers on one address give (5 -
  // 3)^2 * -53.75 = -215.
  p.ipColocationFactorWeight = -53.75;
  p.ipColocationFactorThreshold = 3.0;
  p.slowPeerPenaltyWeight = 0.0;
  p.slowPeerPenaltyThreshold = 2.0;
  p.slowPeerPenaltyDecay = 0.2;
  p.behaviourPenaltyWeight = -15.9;
  p.behaviourPenaltyDecay = 0.986;
  p.directPeers = std::move(directPeers);
  p.disconnectBadPeers = true;
  p.enablePX = false;
  p.bandwidthEstimatebps = bandwidthEstimate.value_or(100'000'000);
  p.overheadRateLimit = std::nullopt;
  p.disconnectPeerAboveRateLimit = false;
  p.maxHighPriorityQueueLen = 256;
  p.maxMediumPriorityQueueLen = 512;
  p.maxLowPriorityQueueLen = 1024;
  p.sendIDontWantOnPublish = false;
  return p;
}

}  // namespace beacon_chain
