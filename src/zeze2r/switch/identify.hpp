#pragma once
// Identify ("/ipfs/id/1.0.0"): who is at the other end of a new connection,
// and how that peer sees this host. One frame per stream:
//  - the responder (the handler `init` installs) writes this host's
//    identify message as one length-prefixed frame and closes the stream;
//  - the initiator (`identify`) reads the peer's frame (at most 65536 bytes)
//    on a stream its caller opened and negotiated, checks its key against
//    the peer the connection proved, records the observed address and
//    returns an IdentifyInfo. It neither closes nor resets the stream.
// No per-peer state; exchanges run concurrently and share the
// ObservedAddrManager. Event-loop thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zeze2r/errors.hpp"
#include "zeze2r/identify_message.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/observedaddrmanager.hpp"
#include "zeze2r/switch/peerinfo.hpp"

namespace zeze2r {

SVP_DECLARE_ERROR(IdentifyError, LPError);
// An empty frame, one that does not decode, or a key that gives no peer id.
SVP_DECLARE_ERROR(IdentityInvalidMsgError, IdentifyError);
// The frame's key is another peer's: "Peer ids don't match".
SVP_DECLARE_ERROR(IdentityNoMatchError, IdentifyError);

inline constexpr std::string_view IdentifyCodec = "/ipfs/id/1.0.0";
inline constexpr std::string_view IdentifyProtoVersion = "ipfs/0.1.0";
inline constexpr std::string_view IdentifyDefaultAgentVersion = "kru-zeze2r";
inline constexpr int64_t IdentifyMaxMessageSize = 65536;

class Identify;
using IdentifyRef = Ref<Identify>;

class Identify : public LPProtocol {
 public:
  PeerInfoRef peerInfo;  // read afresh for every answer
  bool sendSignedPeerRecord = false;
  ObservedAddrManagerRef observedAddrManager;

  // Without a manager a new one is made (maxSize 10, minCount 3).
  static IdentifyRef create(PeerInfoRef peerInfo, bool sendSignedPeerRecord = false,
                            ObservedAddrManagerRef observedAddrManager = nullptr);
  // Installs the responder and puts "/ipfs/id/1.0.0" in front of `codecs`.
  void init() override;

 protected:
  Identify() = default;
};

// This host's message for one peer: the advertised addresses (`pi.addrs`),
// protocols, key, "ipfs/0.1.0", the agent (or "kru-zeze2r" when empty) and,
// with `sign`, the encoded envelope of the signed peer record (left out
// while the host has none).
IdentifyMsg makeIdentifyMsg(const PeerInfo& pi, std::optional<MultiAddress> observedAddr, bool sign);

// The initiator, on a stream already negotiated to "/ipfs/id/1.0.0".
// Raises: IdentityInvalidMsgError, IdentityNoMatchError, LPStreamError
// (MaxSizeError for a frame over 65536 bytes), CancelledError.
Future<IdentifyInfo> identify(IdentifyRef self, ConnectionRef stream, PeerId remotePeerId);

// IdentifyPush ("/ipfs/id/push/1.0.0"): a peer sends its changed identify
// message unasked, one frame on a stream it opened. The handler reads at
// most 65536 bytes, checks the message's key against the peer the
// connection proved, hands the record to `identifyHandler` and always
// closes the stream with EOF; a refused push is logged and dropped.
inline constexpr std::string_view IdentifyPushCodec = "/ipfs/id/push/1.0.0";

// Receives each accepted push; ends completed or cancelled.
using IdentifyPushHandler = std::function<Future<void>(IdentifyInfo)>;

class IdentifyPush;
using IdentifyPushRef = Ref<IdentifyPush>;

class IdentifyPush : public LPProtocol {
 public:
  IdentifyPushHandler identifyHandler;  // may be unset

  static IdentifyPushRef create(IdentifyPushHandler handler = nullptr);

 protected:
  IdentifyPush() = default;
};

// Writes this host's message, with its signed peer record when it has one,
// as one frame on a stream already negotiated to "/ipfs/id/push/1.0.0";
// leaves the stream open. Raises: LPStreamError, CancelledError.
Future<void> push(PeerInfoRef peerInfo, ConnectionRef stream);

// Whether the identify exchange records `observed`: not a relayed address
// and not one that begins with a p2p part.
bool acceptsObservedAddr(const MultiAddress& observed);

}  // namespace zeze2r
