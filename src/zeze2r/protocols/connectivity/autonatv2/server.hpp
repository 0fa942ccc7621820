#pragma once
// The answering side of AutoNAT v2: for each "/libp2p/autonat/2/dial-request"
// stream it takes one DialRequest, picks the first address it can and may
// dial, dials it on a brand-new connection, sends the nonce on a
// dial-back stream there and reports the outcome in exactly one
// DialResponse. An address whose IP differs from the one the request came
// from is dialled only after the asker has sent `dialDataSize` bytes of dial
// data, so the server cannot be used to flood a third party.
//
// No state between requests; requests run concurrently. Loop thread only.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::autonatv2 {

inline constexpr int64_t AutonatV2ServerMaxFrame = 1024;
inline constexpr int64_t DialDataMaxFrame = 5000;

struct AutonatV2Config {
  orvane::Duration dialTimeout;  // each dial, and separately the dial-back exchange
  uint64_t dialDataSize = 0;     // bytes demanded before dialling another IP
  orvane::Duration amplificationAttackTimeout;
  bool allowPrivateAddresses = false;
};

struct DialBackConn {
  MuxerRef muxer;
  ConnectionRef stream;  // negotiated for the dial-back protocol
};

class AutonatV2;
using AutonatV2Ref = Ref<AutonatV2>;

class AutonatV2 : public LPProtocol {
 public:
  std::weak_ptr<HostView> sw;  // the switch holds the protocol
  AutonatV2Config config;

  static AutonatV2Ref create(const HostViewRef& sw, AutonatV2Config config);

  // Raises: LPStreamError, CancelledError.
  Future<void> handleDialRequest(ConnectionRef conn, DialRequest req);
  // The index of the first address it can and may dial, none when none.
  std::optional<uint32_t> chooseDialAddr(const std::vector<MultiAddress>& addrs) const;
  // A new connection to it within `dialTimeout`, none when it fails or
  // times out. Raises: CancelledError.
  Future<std::optional<DialBackConn>> dialChosen(PeerId pid, MultiAddress addr);
  bool canDial(const MultiAddress& addr) const;
  // Raises: CancelledError.
  Future<std::optional<DialBackConn>> forceNewConnection(PeerId pid, std::vector<MultiAddress> addrs);
  // Raises: LPStreamError, CancelledError.
  Future<bool> amplificationAttackPrevention(ConnectionRef conn, uint32_t addrIdx);
  // Raises: AutonatV2Error, LPStreamError, CancelledError.
  Future<void> handleDialDataResponses(ConnectionRef conn);

 private:
  AutonatV2() = default;
};

// Raises: LPStreamError, CancelledError.
Future<void> sendDialResponse(ConnectionRef conn, ResponseStatus status, std::optional<uint32_t> addrIdx = std::nullopt,
                              std::optional<DialStatus> dialStatus = std::nullopt);
// The observed IP part, or none after answering the asker. Raises:
// LPStreamError, CancelledError.
Future<std::optional<MultiAddress>> findObservedIPAddr(ConnectionRef conn);
// Raises: DialFailedError, LPStreamError, CancelledError.
Future<DialStatus> dialBack(ConnectionRef conn, Nonce nonce);

}  // namespace zeze2r::autonatv2
