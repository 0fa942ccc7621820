#pragma once
// What both sides of the hole-punch exchange share: the protocol id, the
// message (the record of the relay messages), the framed send, the choice
// of hole-punchable addresses, and the expected direct connection that the
// race of direct dials waits on beside its own dials.
//
// Loop thread only.

#include <memory>
#include <string_view>
#include <vector>

#include "orvane/futures.hpp"
#include "zeze2r/errors.hpp"
#include "zeze2r/multiaddress.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/connectivity/relay/messages.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r {
class HostView;
}

namespace zeze2r::dcutr {

inline constexpr std::string_view DcutrCodec = "/libp2p/dcutr";
// The largest message either side reads.
inline constexpr int64_t DcutrMaxMsgSize = 1024;

using relay::DcutrMsg;
using MsgType = relay::DcutrMsgType;

SVP_DECLARE_ERROR(DcutrError, LPError);

const char* enumName(MsgType t) noexcept;
// "(msgType: Connect, addrs: [/ip4/1.2.3.4/tcp/4001])".
std::string toString(const DcutrMsg& msg);

// One length-prefixed message in one write. Raises: LPStreamError,
// CancelledError.
orvane::Future<void> send(ConnectionRef conn, MsgType msgType, std::vector<MultiAddress> addrs);
// One message of at most DcutrMaxMsgSize bytes; a decode failure becomes a
// DcutrError with the decoder's text. Raises: LPStreamError, DcutrError,
// CancelledError.
orvane::Future<DcutrMsg> readMsg(ConnectionRef stream);

// The addresses fit for hole punching, in input order: exactly
// <ip4|ip6|dns|dns4|dns6|dnsaddr>/tcp or .../udp/quic-v1, each optionally
// followed by /p2p (which is cut off). Anything else is dropped.
std::vector<MultiAddress> getHolePunchableAddrs(const std::vector<MultiAddress>& addrs);

// The addresses a peer gave us to dial. A peer could point our dials at any
// host (this host's own services, its private network), so unless
// `allowNonPublic` is set only public ones are kept.
std::vector<MultiAddress> remoteCandidates(const std::vector<MultiAddress>& addrs, bool allowNonPublic);

// Registers that a direct connection of (peer, dir) is expected; its muxer
// completes the future, even past the per-peer limit. Raises: DcutrError
// (the same key is already expected; nothing registered then).
orvane::Future<MuxerRef> expectDcutrConnection(const ConnManagerRef& connManager, const PeerId& peerId, Direction dir);
orvane::Future<MuxerRef> expectDcutrConnection(HostView& host, const PeerId& peerId, Direction dir);

// The expectation as a dial attempt: completes when it does, is cancelled
// when it is, fails with DialFailedError (same message, the error as
// parent) when it fails. Cancelling the result leaves `fut` alone.
orvane::Future<void> waitExpectedConnection(orvane::Future<MuxerRef> fut);

// How a race of direct dials ended.
enum class DialRaceEnd : uint8_t {
  Connected,  // a dial or the expected connection succeeded
  AllFailed,  // every attempt ended without success, or the time-out
              // passed after every dial had failed
  TimedOut,   // the time-out passed with a dial still running
};

// Both sides' race: every candidate dialled at once (dialled as
// `dialDir`) beside the expected connection, until the first success
// within `timeout`; then every dial is cancelled and awaited (`expected`
// is left to the caller). A failed race is an outcome, not an error: both
// sides end there whenever no candidate connects. Raises: CancelledError.
orvane::Future<DialRaceEnd> raceDirectDials(std::shared_ptr<HostView> sw, PeerId peerId,
                                            std::vector<MultiAddress> candidates, Direction dialDir,
                                            orvane::Future<MuxerRef> expected, orvane::Duration timeout,
                                            bool initiator);

}  // namespace zeze2r::dcutr
