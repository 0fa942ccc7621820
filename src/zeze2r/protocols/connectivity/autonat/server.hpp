#pragma once
// The answering side of AutoNAT v1: one dial request per stream, answered
// once. The server dials the asking peer back only at its observed IP:
// every candidate address is rewritten onto it, at most 8 candidates (the
// observed address among them) are dialled at once, and the first to
// connect wins. `sem` bounds the dial-backs running at a time; a request
// that cannot get a slot within `dialTimeout` is refused ("Too many
// concurrent dial requests") rather than holding its stream open without
// bound.
//
// Loop thread only; the only shared state is `sem`.

#include <memory>
#include <vector>

#include "orvane/sync.hpp"
#include "orvane/time.hpp"
#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/host_view.hpp"

namespace zeze2r::autonat {

inline constexpr size_t AutonatMaxCandidates = 8;

class Autonat;
using AutonatRef = Ref<Autonat>;

class Autonat : public LPProtocol {
 public:
  Ref<orvane::AsyncSemaphore> sem;
  std::weak_ptr<HostView> sw;  // the switch holds the protocol
  orvane::Duration dialTimeout;

  static AutonatRef create(const HostViewRef& sw, int64_t semSize, orvane::Duration dialTimeout);

  // Checks the request and builds the candidates before any wait; then
  // answers the refusal or dials back. Raises: DialFailedError,
  // CancelledError.
  Future<void> handleDial(ConnectionRef conn, AutonatMsg msg);
  // Raises: DialFailedError, CancelledError.
  Future<void> tryDial(ConnectionRef conn, std::vector<MultiAddress> addrs);

 private:
  Autonat() = default;
};

// One answer frame; a failed write is logged and swallowed. Raises:
// CancelledError.
Future<void> sendResponseOk(ConnectionRef conn, MultiAddress ma);
Future<void> sendResponseError(ConnectionRef conn, ResponseStatus status, std::string text);

}  // namespace zeze2r::autonat
