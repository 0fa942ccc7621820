#pragma once
// What the consensus node gives its gossip router: the consensus
// network's gossip parameters, the router settings that are plain values,
// the message-id function of the consensus peer-to-peer protocol and the
// subscription check.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "beacon_chain/spec/presets.hpp"
#include "results/results.hpp"
#include "snappy/snappy.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/types.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"

namespace beacon_chain {

// The largest decompressed gossip payload.
inline constexpr size_t kGossipMaxSize = 10'485'760;
// One pubsub frame: the compressed bound of the largest payload, plus room
// for the rest of the RPC.
inline constexpr size_t kGossipMaxMessageSize = snappy::maxCompressedLen(kGossipMaxSize) + 1024;
inline constexpr int64_t kGossipTopicsHigh = 1024;
inline constexpr size_t kGossipMessageIdLen = 20;
inline constexpr std::array<uint8_t, 4> kMessageDomainValidSnappy = {0x01, 0x00, 0x00, 0x00};

// "/eth2/" and the phase0 fork digest in lower-case hex: the start of
// every phase0 topic.
std::string gossipPhase0Prefix(const ForkDigest& phase0Digest);

// The 20-byte id of decompressed gossip data; topics that do not start
// with the phase0 prefix are hashed in, with their length before them.
zeze2r::pubsub::MessageId gossipId(std::span<const uint8_t> data, std::string_view phase0Prefix,
                                   std::string_view topic);

// The router's message id: Reject for data that is not one snappy block
// of at most kGossipMaxSize bytes.
results::Result<zeze2r::pubsub::MessageId, zeze2r::pubsub::ValidationResult> gossipMsgId(
    const zeze2r::pubsub::Message& m, std::string_view phase0Prefix);

using GossipMsgIdProvider = std::function<results::Result<zeze2r::pubsub::MessageId, zeze2r::pubsub::ValidationResult>(
    const zeze2r::pubsub::Message&)>;
// gossipMsgId over a prefix computed once.
GossipMsgIdProvider msgIdProvider(std::string phase0Prefix);

// A topic a remote peer asks to subscribe to is accepted only when the
// node serves it; the set is the node's and outlives the check.
std::function<bool(const std::string&)> gossipSubscriptionValidator(const std::unordered_set<std::string>* validTopics);

// The consensus network's gossipsub parameters. `bandwidthEstimate` is in
// bits per second (100,000,000 when unset). The seen window is 64 slots; a
// slot too long for that to fit in 64-bit nanoseconds is a defect.
zeze2r::pubsub::GossipSubParams eth2GossipParams(
    const RuntimeConfig& cfg, std::unordered_map<zeze2r::PeerId, std::vector<zeze2r::MultiAddress>> directPeers,
    std::optional<int64_t> bandwidthEstimate);

}  // namespace beacon_chain
