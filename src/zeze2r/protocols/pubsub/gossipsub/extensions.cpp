/*
 * Builds the router's extension state from the optional configurations and defines the table keys
 * and the base class's failing defaults. ExtensionsState::create takes each configuration in turn,
 * checks it, builds the extension, adds it to the common list and sets the matching flag in
 * nodeExtensions, so the list and the advertised flags agree. A configuration that is not given
 * leaves its extension out of both.
 */
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"

#include "results/errors.hpp"

namespace zeze2r::pubsub {

namespace {
void require(bool ok, const char* message) {
  if (!ok) results::raiseAssertionDefect(message);
}
}  // namespace

// Topic "blocks" with group bytes 0x41 0x42 gives "blocks::AB". The text alone may be ambiguous:
// "a::b" with "c" and "a" with "b::c" both give "a::b::c". KeyHash uses only this text, but
// equality also compares topic and groupId, so such pairs share a hash and stay separate entries.
TopicGroupKey TopicGroupKey::init(const std::string& topic, const Bytes& groupId) {
  return TopicGroupKey{topic + "::" + std::string(groupId.begin(), groupId.end()), topic, groupId};
}

// As with TopicGroupKey, the text serves the hash while equality compares the peer and topic too.
// Build keys through init, since a key with different text would not find its entry.
PeerTopicKey PeerTopicKey::init(const PeerId& peerId, const std::string& topic) {
  return PeerTopicKey{toString(peerId) + "::" + topic, peerId, topic};
}

// There is no return statement, so this relies on raiseAssertionDefect not returning.
bool Extension::isSupported(const PeerExtensions&) const {
  results::raiseAssertionDefect("isSupported: must be implemented");
}

void Extension::onRemovePeer(const PeerId&) { results::raiseAssertionDefect("onRemovePeer: must be implemented"); }

void Extension::onHeartbeat() { results::raiseAssertionDefect("onHeartbeat: must be implemented"); }

// Never reached through the extension state, which asks isSupported first.
void Extension::onNegotiated(const PeerId&) { results::raiseAssertionDefect("onNegotiated: must be implemented"); }

void Extension::onHandleRPC(const PeerId&, const RPCMsg&) {
  results::raiseAssertionDefect("onHandleRPC: must be implemented");
}

void noopBehaviorPenaltyProc(const PeerId&, double) {}

std::shared_ptr<ExtensionsState> ExtensionsState::create(
    Rng* rng, PenaltyCallback updatePeerBehaviorPenalty, std::optional<TestExtensionConfig> testConfig,
    std::optional<PartialMessageExtensionConfig> partialMessageConfig,
    std::optional<PingPongExtensionConfig> pingpongConfig, std::optional<PreambleExtensionConfig> preambleConfig) {
  auto state = std::make_shared<ExtensionsState>();
  // Must come before the partial-message block, which copies the callback from the state; the
  // parameter is empty or unspecified after the move.
  state->updatePeerBehaviorPenalty = std::move(updatePeerBehaviorPenalty);
  if (testConfig) {
    require(static_cast<bool>(testConfig->onNegotiated), "TestExtensionConfig.onNegotiated must be set");
    state->extensions.push_back(std::make_shared<TestExtension>(std::move(*testConfig)));
    state->nodeExtensions.testExtension = true;
  }
  if (partialMessageConfig) {
    auto c = std::move(*partialMessageConfig);
    // The state outlives neither the router nor its extensions; a weak
    // reference keeps the extension from owning its owner.
    std::weak_ptr<ExtensionsState> weak = state;
    // Replaces any isSupported the caller supplied. The answer is read from peerExtensions at each
    // call, so it follows later advertisements. It is false for a peer with nothing recorded and
    // once the state is gone.
    c.isSupported = [weak](const PeerId& peer) {
      auto s = weak.lock();
      if (!s) return false;
      auto it = s->peerExtensions.find(peer);
      return it != s->peerExtensions.end() && it->second.partialMessageExtension;
    };
    c.updatePeerBehaviorPenalty = state->updatePeerBehaviorPenalty;
    require(static_cast<bool>(c.sendRPC), "PartialMessageExtensionConfig.sendRPC must be set");
    require(static_cast<bool>(c.publishToPeers), "PartialMessageExtensionConfig.publishToPeers must be set");
    // Tests the callback given to create, since the configuration's own was overwritten above.
    // Without a partial-message configuration an empty callback is not rejected here.
    require(static_cast<bool>(c.updatePeerBehaviorPenalty),
            "PartialMessageExtensionConfig.updatePeerBehaviorPenalty must be set");
    require(static_cast<bool>(c.nodeTopicOpts), "PartialMessageExtensionConfig.nodeTopicOpts must be set");
    require(static_cast<bool>(c.unionPartsMetadata), "PartialMessageExtensionConfig.unionPartsMetadata must be set");
    require(static_cast<bool>(c.materializeParts), "PartialMessageExtensionConfig.materializeParts must be set");
    require(static_cast<bool>(c.validateRPC), "PartialMessageExtensionConfig.validateRPC must be set");
    require(static_cast<bool>(c.onIncomingRPC), "PartialMessageExtensionConfig.onIncomingRPC must be set");
    // The limits default to 0, so a configuration that leaves one unset is stopped here.
    require(c.heartbeatsTillEviction >= 1, "PartialMessageExtensionConfig.heartbeatsTillEviction must be set");
    require(c.maxPartialGroups >= 1, "PartialMessageExtensionConfig.maxPartialGroups must be set");
    require(c.maxPartialGroupsPerPeer >= 1, "PartialMessageExtensionConfig.maxPartialGroupsPerPeer must be set");
    state->partialMessageExtension = std::make_shared<PartialMessageExtension>(std::move(c));
    // The list and the typed pointer share one object: the list serves calls common to all
    // extensions, the pointer those specific to partial messages.
    state->extensions.push_back(state->partialMessageExtension);
    state->nodeExtensions.partialMessageExtension = true;
  }
  if (pingpongConfig) {
    require(static_cast<bool>(pingpongConfig->sendPong), "PingPongExtensionConfig.sendPong must be set");
    require(pingpongConfig->peerBudgetBytes > 0, "PingPongExtensionConfig.peerBudgetBytes must be positive (> 0)");
    state->extensions.push_back(std::make_shared<PingPongExtension>(std::move(*pingpongConfig)));
    state->nodeExtensions.pingpongExtension = true;
  }
  if (preambleConfig) {
    // A reference into the parameter, so the checks read the configuration in place before it is
    // moved into the extension below.
    auto& c = *preambleConfig;
    require(c.maxPreamblePeerBudget > 0, "PreambleExtensionConfig.maxPreamblePeerBudget must be positive (> 0)");
    require(c.maxHeIsReceiving > 0, "PreambleExtensionConfig.maxHeIsReceiving must be positive (> 0)");
    require(static_cast<bool>(c.broadcastRPC), "PreambleExtensionConfig.broadcastRPC must be set");
    require(static_cast<bool>(c.hasSeen), "PreambleExtensionConfig.hasSeen must be set");
    require(static_cast<bool>(c.meshAndDirectPeersForTopic),
            "PreambleExtensionConfig.meshAndDirectPeersForTopic must be set");
    // Only this extension receives the random generator. It keeps the plain pointer without owning
    // it, so the generator must outlive the extension.
    state->preambleExtension = std::make_shared<PreambleExtension>(rng, std::move(c));
    state->extensions.push_back(state->preambleExtension);
    state->nodeExtensions.preambleExtension = true;
  }
  return state;
}

}  // namespace zeze2r::pubsub
