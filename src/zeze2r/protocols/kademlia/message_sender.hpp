#pragma once
// The outbound half of the DHT's transport: one encoded message to one
// peer over a "/ipfs/kad/1.0.0" stream, and for requests the peer's one
// reply. At most one stream is kept per peer and reused by later requests;
// a per-peer lock serialises the traffic to one peer, and one deadline,
// fixed once the lock is held, bounds dial, write and read together. A
// stream that failed is reset and never reused. Failures are SendError
// values naming the stage; only cancellation is raised. Payloads and
// replies are opaque bytes. Event-loop only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "results/results.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/switch/connmanager.hpp"

namespace zeze2r {
class HostView;
}

namespace zeze2r::kademlia {

enum class SendStage : uint8_t { waitStage = 0, dialStage = 1, refusedStage = 2, writeStage = 3, readStage = 4 };
std::string_view enumName(SendStage s) noexcept;

struct SendError {
  SendStage stage = SendStage::waitStage;
  std::string msg;
  static SendError init(SendStage stage, std::string msg) { return SendError{stage, std::move(msg)}; }
  // "<stage>: <msg>"
  std::string text() const;
};

struct PreparedStream {
  ConnectionRef stream;
  bool reused = false;
};

struct PeerMessageSender {
  orvane::Ref<orvane::AsyncLock> lock = orvane::newAsyncLock();
  ConnectionRef stream;       // kept for reuse, or none
  int64_t users = 0;          // sends not yet finished, waiters included
  int64_t reuseFailures = 0;  // only ever grows
  bool invalidated = false;   // dropped: never opens or keeps a stream again
};
using PeerMessageSenderRef = std::shared_ptr<PeerMessageSender>;

inline constexpr int64_t KadMaxMsgSize = 4'194'304;
inline constexpr int64_t KadMaxReuseFailures = 3;

class MessageSender;
using MessageSenderRef = std::shared_ptr<MessageSender>;

class MessageSender {
 public:
  std::weak_ptr<HostView> sw;  // the switch owns the DHT, which owns this
  ConnEventHandler onDisconnect;
  std::string codec;
  int64_t maxMsgSize = KadMaxMsgSize;
  int64_t maxReuseFailures = KadMaxReuseFailures;
  std::unordered_map<PeerId, PeerMessageSenderRef> senders;
  std::vector<orvane::Future<void>> cleanups;
  bool stopped = false;
};

using SendResult = results::Result<std::vector<uint8_t>, SendError>;

// A running sender whose disconnect handler is registered with the
// switch's connection manager for Disconnected events.
MessageSenderRef newMessageSender(const std::shared_ptr<HostView>& sw, std::string codec,
                                  int64_t maxMsgSize = KadMaxMsgSize, int64_t maxReuseFailures = KadMaxReuseFailures);

// `timeout` must be finite. Raises: CancelledError.
orvane::Future<SendResult> sendRequest(MessageSenderRef ms, PeerId peerId, std::vector<MultiAddress> addrs,
                                       std::vector<uint8_t> payload, orvane::Duration timeout);
// sendRequest to the addresses the switch's address book holds for the
// peer, read only if a stream must be dialled. Raises: CancelledError.
orvane::Future<SendResult> sendRequestToKnownPeer(MessageSenderRef ms, PeerId peerId, std::vector<uint8_t> payload,
                                                  orvane::Duration timeout);
// Raises: CancelledError.
orvane::Future<results::Result<void, SendError>> sendMessage(MessageSenderRef ms, PeerId peerId,
                                                             std::vector<MultiAddress> addrs,
                                                             std::vector<uint8_t> payload, orvane::Duration timeout);
// Invalidates every entry, resets kept streams, waits for clean-ups; once.
// Never fails.
orvane::Future<void> stop(MessageSenderRef ms);
// The entry of a peer that has no connection left is dropped. Never fails.
orvane::Future<void> dropPeer(MessageSenderRef ms, PeerId peerId);

}  // namespace zeze2r::kademlia
