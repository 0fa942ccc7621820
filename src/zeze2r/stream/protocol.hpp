#pragma once
// LPProtocol: the base of every stream protocol handler, mounted on the
// multistream-select table under its ids (`codecs`, the first the primary
// `codec`) and run once per inbound stream negotiated to one of them. It may
// cap its concurrently open streams, inbound and outbound, over all peers
// and per peer; the budget counts them and the protocol stream metrics
// count opened, closed, open and refused streams (labelled by `codec`).
//
// `init`, `start` and `stop` are virtual: `init` completes a subclass after
// its constructor (installing handler and ids); the base does nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/stream/connection.hpp"

namespace zeze2r {

// Serves one negotiated stream; its future ends only completed or
// cancelled. `proto` is the id the remote side selected.
using LPProtoHandler = std::function<Future<void>(ConnectionRef conn, std::string proto)>;

// Unset limits mean no limit.
struct StreamLimits {
  std::optional<int64_t> maxIncomingStreamsTotal;
  std::optional<int64_t> maxIncomingStreamsPerPeer;
  std::optional<int64_t> maxOutgoingStreamsTotal;
  std::optional<int64_t> maxOutgoingStreamsPerPeer;
};

// The streams a protocol has admitted and not yet released; a peer without
// an entry counts 0, and no entry is kept at 0.
struct StreamBudgetState {
  int64_t totalIncoming = 0;
  int64_t totalOutgoing = 0;
  std::unordered_map<PeerId, int64_t> perPeerIncoming;
  std::unordered_map<PeerId, int64_t> perPeerOutgoing;
};

class LPProtocol : public orvane::RcObject {
 public:
  bool started = false;
  std::vector<std::string> codecs;
  LPProtoHandler handlerImpl;
  std::optional<int64_t> maxIncomingStreamsTotal;
  std::optional<int64_t> maxIncomingStreamsPerPeer;
  std::optional<int64_t> maxOutgoingStreamsTotal;
  std::optional<int64_t> maxOutgoingStreamsPerPeer;
  // Present exactly when the protocol was made with at least one limit.
  std::shared_ptr<StreamBudgetState> streamBudget;

  // `codecs` must not be empty ("codecs sequence must not be empty") and
  // `handler` must be set ("handler must be set"): both are defects.
  static Ref<LPProtocol> create(std::vector<std::string> codecs, LPProtoHandler handler, StreamLimits limits = {});

  // The first id (a defect on an empty list).
  std::string codec() const;
  // Puts `id` in front; the others move back.
  void setCodec(std::string id);
  const LPProtoHandler& handler() const noexcept { return handlerImpl; }
  void setHandler(LPProtoHandler h) { handlerImpl = std::move(h); }

  virtual void init() {}
  // Raises: CancelledError.
  virtual Future<void> start();
  // Never fails.
  virtual Future<void> stop();

 protected:
  LPProtocol() = default;
};
using LPProtocolRef = Ref<LPProtocol>;

// The stream limit that refused a stream.
enum class StreamBudgetScope : uint8_t {
  PerPeer,  // the peer already has the most streams of the protocol it may have
  Total,    // the protocol already has the most streams it may have
};
// The scope label of zeze2r_protocol_stream_cap_rejections_total: "per_peer",
// "total".
const char* errorText(StreamBudgetScope s) noexcept;

// Admission of one stream of the protocol with `peer`: success, or the
// refusing scope (PerPeer is tested before Total), counted in
// zeze2r_protocol_stream_cap_rejections_total.
results::Result<void, StreamBudgetScope> reserveIncoming(LPProtocol& p, const PeerId& peer);
results::Result<void, StreamBudgetScope> reserveOutgoing(LPProtocol& p, const PeerId& peer);
// The end of an admitted stream; a peer with nothing reserved changes
// nothing.
void releaseIncoming(LPProtocol& p, const PeerId& peer);
void releaseOutgoing(LPProtocol& p, const PeerId& peer);

struct ProtocolMetrics {
  std::shared_ptr<metrics::Counter> capRejections;  // {protocol, direction, scope}
  std::shared_ptr<metrics::Gauge> streamsOpen;      // {protocol, direction}
  std::shared_ptr<metrics::Counter> streamsOpened;  // {protocol, direction}
  std::shared_ptr<metrics::Counter> streamsClosed;  // {protocol, direction}
};
const ProtocolMetrics& protocolMetrics();

}  // namespace zeze2r
