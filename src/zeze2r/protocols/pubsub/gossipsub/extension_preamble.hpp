#pragma once
// The preamble extension: large messages are announced (topic, id,
// length) before their body. A receiver that expects the body from one of
// its mesh peers tells them it is receiving it, and when the body is late
// it asks another peer known to hold the message. Deadlines come from a
// per-peer estimate of how fast bodies arrive from that peer.

#include <memory>
#include <optional>
#include <vector>

#include "metrics/collectors.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/extensions.hpp"

namespace zeze2r::pubsub {

// Bodies longer than this are announced and measured.
inline constexpr uint32_t kPreambleSizeThreshold = 40959;

// "zeze2r_gossipsub_imreceiving_saved_messages".
const std::shared_ptr<metrics::Counter>& imreceivingSavedMessages();

void handlePreamble(PreambleExtension& ext, const PeerId& peer, const std::vector<Preamble>& preambles);
void handleIMReceiving(PreambleExtension& ext, const PeerId& peer, const std::vector<IMReceiving>& imreceivings);
void handleIDontWant(PreambleExtension& ext, const PeerId& peer, const std::vector<ControlIWant>& idontwants);

// True when the body is already expected; the peer becomes a candidate to
// ask for it and the IHAVE handler does not request it.
bool handleIHave(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId);
void addPossiblePeerToQuery(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId);

// A message of `size` data bytes arrived from `peer`.
void preambleMsgReceived(PreambleExtension& ext, const PeerId& peer, const MessageId& msgId, int64_t size);

// Sends the RPC's large preambles to those of `peers` that negotiated the
// extension. The RPC must carry a preamble part.
void preambleBroadcast(PreambleExtension& ext, const RPCMsg& rpc, const std::vector<PeerId>& peers);
// The same, kept to the recipients that said they are receiving the RPC's
// one message.
void preambleBroadcastIfNotReceiving(PreambleExtension& ext, const RPCMsg& rpc, const std::vector<PeerId>& peers);

// Overdue receives become one IWANT to a holder of the message; overdue
// IWANT receives and announcements are dropped.
void preambleExpirationTick(PreambleExtension& ext);

double medianValue(std::vector<double> values);
double medianDownloadRate(const PreambleExtension& ext, const std::vector<PeerId>& peers);
std::optional<PeerId> selectPeerAtRandom(PreambleExtension& ext, std::vector<PeerId>& peers);
std::vector<Preamble> filterOutMessagesBelowThreshold(const RPCMsg& rpc);

}  // namespace zeze2r::pubsub
