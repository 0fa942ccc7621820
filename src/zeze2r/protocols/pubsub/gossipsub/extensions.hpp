#pragma once
// Gossipsub extensions: optional protocol features two peers use only when
// both advertise them. This module holds the extension configurations of
// the router's parameters, the extension classes, what each peer
// advertised, and the per-router state built from the configurations.
// The consensus node enables none of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/preamblestore.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r {
class Rng;
}

namespace zeze2r::pubsub {

// What one peer advertised; nothing recorded counts as all false.
struct PeerExtensions {
  bool testExtension = false;
  bool partialMessageExtension = false;
  bool pingpongExtension = false;
  bool preambleExtension = false;
};

struct TopicOpts {
  bool requestsPartial = false;
  bool supportsSendingPartial = false;
};

using PenaltyCallback = std::function<void(const PeerId&, double)>;

struct TestExtensionConfig {
  std::function<void(const PeerId&)> onNegotiated;
};

struct PartialMessageExtensionConfig {
  std::function<void(const PeerId&, const PartialMessageExtensionRPC&)> sendRPC;
  std::function<std::vector<PeerId>(const std::string& topic)> publishToPeers;
  std::function<TopicOpts(const std::string& topic)> nodeTopicOpts;
  std::function<bool(const PeerId&)> isSupported;
  PenaltyCallback updatePeerBehaviorPenalty;
  // Union of two parts-metadata values, or why they do not merge.
  std::function<results::Result<Bytes, std::string>(const Bytes&, const Bytes&)> unionPartsMetadata;
  // The parts a peer asks for, from its metadata: (topic, group, metadata).
  std::function<std::optional<Bytes>(const std::string&, const Bytes&, const Bytes&)> materializeParts;
  std::function<results::Result<void, std::string>(const PeerId&, const PartialMessageExtensionRPC&)> validateRPC;
  std::function<void(const PeerId&, const PartialMessageExtensionRPC&)> onIncomingRPC;
  int64_t heartbeatsTillEviction = 0;
  int64_t maxPartialGroups = 0;
  int64_t maxPartialGroupsPerPeer = 0;
};

struct PingPongExtensionConfig {
  std::function<void(const PeerId&, const Bytes&)> sendPong;
  int64_t peerBudgetBytes = 0;
};

struct PreambleExtensionConfig {
  int64_t maxPreamblePeerBudget = 0;
  int64_t maxHeIsReceiving = 0;
  std::function<void(const RPCMsg&, const std::vector<PeerId>&)> broadcastRPC;
  std::function<bool(const MessageId&)> hasSeen;
  std::function<std::vector<PeerId>(const std::string& topic)> meshAndDirectPeersForTopic;
};

// Keys of the partial-message tables, with their text key.
struct TopicGroupKey {
  std::string key;  // topic, "::", the group id's bytes as characters
  std::string topic;
  Bytes groupId;
  static TopicGroupKey init(const std::string& topic, const Bytes& groupId);
  bool operator==(const TopicGroupKey&) const = default;
};

struct PeerTopicKey {
  std::string key;  // the peer id's text form, "::", topic
  PeerId peerId;
  std::string topic;
  static PeerTopicKey init(const PeerId& peerId, const std::string& topic);
  bool operator==(const PeerTopicKey&) const = default;
};

struct PeerGroupState {
  std::optional<Bytes> receivedPartsMetadata;
  std::optional<Bytes> sentPartsMetadata;
};

struct GroupState {
  std::unordered_map<PeerId, PeerGroupState> peerState;
  int64_t heartbeatsTillEviction = 0;
  Bytes lastPublishedMetadata;
  std::optional<PeerId> creator;
};

struct KeyHash {
  template <class K>
  size_t operator()(const K& k) const noexcept {
    return std::hash<std::string>()(k.key);
  }
};

// The extension family; each class answers whether a peer's advertisement
// covers it and takes part in the router's peer removal, heartbeat,
// negotiation and RPC intake (extensions_negotiation.hpp). The base
// implements nothing: calling an operation a class does not provide is a
// defect.
class Extension {
 public:
  virtual ~Extension() = default;
  virtual bool isSupported(const PeerExtensions& pe) const;
  virtual void onRemovePeer(const PeerId& peer);
  virtual void onHeartbeat();
  virtual void onNegotiated(const PeerId& peer);
  virtual void onHandleRPC(const PeerId& peer, const RPCMsg& rpc);
};

class TestExtension final : public Extension {
 public:
  explicit TestExtension(TestExtensionConfig c) : config(std::move(c)) {}
  bool isSupported(const PeerExtensions& pe) const override { return pe.testExtension; }
  void onRemovePeer(const PeerId&) override {}
  void onHeartbeat() override {}
  void onNegotiated(const PeerId& peer) override { config.onNegotiated(peer); }
  void onHandleRPC(const PeerId&, const RPCMsg&) override {}
  TestExtensionConfig config;
};

class PartialMessageExtension final : public Extension {
 public:
  explicit PartialMessageExtension(PartialMessageExtensionConfig c) : config(std::move(c)) {}
  bool isSupported(const PeerExtensions& pe) const override { return pe.partialMessageExtension; }
  // extension_partial_message.cpp
  void onRemovePeer(const PeerId& peer) override;
  void onHeartbeat() override;
  void onNegotiated(const PeerId&) override {}
  void onHandleRPC(const PeerId& peer, const RPCMsg& rpc) override;
  PartialMessageExtensionConfig config;
  std::unordered_map<TopicGroupKey, GroupState, KeyHash> groupState;
  std::unordered_map<PeerTopicKey, TopicOpts, KeyHash> peerTopicOpts;
  std::unordered_map<PeerId, int64_t> peerGroupCount;
};

class PingPongExtension final : public Extension {
 public:
  explicit PingPongExtension(PingPongExtensionConfig c) : config(std::move(c)) {}
  bool isSupported(const PeerExtensions& pe) const override { return pe.pingpongExtension; }
  // The peer's usedBudget entry goes at the next heartbeat.
  void onRemovePeer(const PeerId&) override {}
  void onHeartbeat() override { usedBudget.clear(); }
  void onNegotiated(const PeerId&) override {}
  // Answers a ping while the peer's budget since the last heartbeat allows.
  void onHandleRPC(const PeerId& peer, const RPCMsg& rpc) override;
  PingPongExtensionConfig config;
  std::unordered_map<PeerId, int64_t> usedBudget;
};

class PreambleExtension final : public Extension {
 public:
  PreambleExtension(Rng* r, PreambleExtensionConfig c) : rng(r), config(std::move(c)) {}
  bool isSupported(const PeerExtensions& pe) const override { return pe.preambleExtension; }
  // extension_preamble.cpp
  void onRemovePeer(const PeerId& peer) override;
  void onHeartbeat() override;
  void onNegotiated(const PeerId& peer) override;
  void onHandleRPC(const PeerId& peer, const RPCMsg& rpc) override;
  Rng* rng;
  PreambleExtensionConfig config;
  std::vector<PeerId> supportingPeers;
  std::unordered_map<PeerId, int64_t> preambleBudgetUsed;
  std::unordered_map<PeerId, std::shared_ptr<PreamblePeerState>> peerState;
  PreambleStore ongoingReceives;       // bodies expected from a mesh or direct peer
  PreambleStore ongoingIWantReceives;  // bodies expected from anyone else
};

// What this node and each peer advertise, and the enabled extensions in
// the order test, partial message, ping-pong, preamble.
struct ExtensionsState {
  std::unordered_set<PeerId> sentExtensions;
  std::unordered_map<PeerId, PeerExtensions> peerExtensions;
  std::unordered_map<PeerId, bool> receivedNonExtCtrlMsg;
  // The peer whose plain RPC was recorded last, which is in
  // receivedNonExtCtrlMsg: its next RPCs need no look-up. Cleared when the
  // peer goes.
  PeerId lastNonExtCtrlPeer;
  PenaltyCallback updatePeerBehaviorPenalty;
  ControlExtensions nodeExtensions;
  std::vector<std::shared_ptr<Extension>> extensions;
  std::shared_ptr<PartialMessageExtension> partialMessageExtension;
  std::shared_ptr<PreambleExtension> preambleExtension;

  // Checks each given configuration (a broken rule is the creator's
  // defect, stopped with the rule's message) and builds its extension.
  static std::shared_ptr<ExtensionsState> create(Rng* rng, PenaltyCallback updatePeerBehaviorPenalty,
                                                 std::optional<TestExtensionConfig> testConfig,
                                                 std::optional<PartialMessageExtensionConfig> partialMessageConfig,
                                                 std::optional<PingPongExtensionConfig> pingpongConfig,
                                                 std::optional<PreambleExtensionConfig> preambleConfig);
};

// The penalty callback of a router without extensions.
void noopBehaviorPenaltyProc(const PeerId&, double);

}  // namespace zeze2r::pubsub
