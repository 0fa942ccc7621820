#pragma once
// The asking side of AutoNAT v2. `sendDialRequest` asks one peer to dial
// one of this host's test addresses back with a fresh nonce, pays the dial
// data the peer demands (up to 100 KiB, in 1024-byte zero chunks), and
// checks the peer's report against the dial-back that really arrived: the
// dial-back handler (this protocol, "/libp2p/autonat/2/dial-back") records
// the local address each expected nonce came in on. A report of a
// successful dial-back is believed only with an index into the test
// addresses (an absent index counts as 0, as peers without field presence
// send it), a recorded dial-back for the nonce, and an address of the same
// kind; anything less is AutonatV2Error.
//
// Loop thread only; `expectedNonces` is changed only between waits.

#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane/time.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/dial.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::autonatv2 {

inline constexpr orvane::Duration DefaultDialBackTimeout{5LL * 1'000'000'000};
inline constexpr uint64_t maxAcceptedNumBytes = 102400;
inline constexpr size_t DialDataChunkSize = 1024;
inline constexpr int64_t AutonatV2ClientMaxFrame = 1024;

class AutonatV2Client;
using AutonatV2ClientRef = Ref<AutonatV2Client>;

class AutonatV2Client : public LPProtocol {
 public:
  // The request streams are opened with this switch's dialer. Held weakly:
  // the switch holds this protocol, and its dialer the protocol table.
  std::weak_ptr<HostView> sw;
  orvane::Duration dialBackTimeout = DefaultDialBackTimeout;
  RngRef rng;
  std::unordered_map<Nonce, std::optional<MultiAddress>> expectedNonces;

  static AutonatV2ClientRef create(const HostViewRef& sw, RngRef rng,
                                   orvane::Duration dialBackTimeout = DefaultDialBackTimeout);

  // No time limit of its own. Raises: AutonatV2Error, DialFailedError,
  // LPStreamError, CancelledError.
  Future<AutonatV2Response> sendDialRequest(PeerId pid, std::vector<MultiAddress> testAddrs);
  bool checkAddrIdx(uint32_t addrIdx, const std::vector<MultiAddress>& testAddrs, Nonce nonce);
  // Raises: LPStreamError, CancelledError.
  Future<void> handleDialBack(ConnectionRef stream, DialBack dialBack);

 private:
  AutonatV2Client() = default;
};

// The dial-data exchange inside one request. Raises: AutonatV2Error,
// LPStreamError, CancelledError.
Future<DialResponse> handleDialDataRequest(ConnectionRef conn, DialDataRequest req);

// Whether two addresses have the same protocols, allowing a DNS first part
// for the IP family it resolves to.
bool sameAddressKind(const MultiAddress& claimed, const MultiAddress& reached);

}  // namespace zeze2r::autonatv2
