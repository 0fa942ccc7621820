/*
 * Admits and releases protocol streams against optional limits and keeps the stream metrics in
 * step. The incoming and outgoing entry points share one reserve and one release, which reach the
 * counters of their direction through a Side. An admitted stream is expected to be released once,
 * with the same peer and direction, when it ends. A protocol made without limits has no budget
 * state, so its streams only move the metrics.
 */
#include "zeze2r/stream/protocol.hpp"

#include "results/checked.hpp"

namespace zeze2r {

namespace {

constexpr orvane::SrcLoc kStartLoc{"LPProtocol.start", "protocol", 1};
constexpr orvane::SrcLoc kStopLoc{"LPProtocol.stop", "protocol", 2};

Future<void> completedAt(const orvane::SrcLoc* loc) {
  auto f = orvane::newFuture<void>(loc);
  orvane::complete(f);
  return f;
}

// Holds references into the protocol and its budget, so it must not outlive either. Writing
// through total and perPeer changes the shared budget itself.
struct Side {
  const std::optional<int64_t>& perPeerLimit;
  const std::optional<int64_t>& totalLimit;
  int64_t& total;
  std::unordered_map<PeerId, int64_t>& perPeer;
  const char* label;
};

// Dereferences streamBudget, so callers must check that it is set first.
Side incoming(LPProtocol& p) {
  auto& b = *p.streamBudget;
  return {p.maxIncomingStreamsPerPeer, p.maxIncomingStreamsTotal, b.totalIncoming, b.perPeerIncoming, "in"};
}
Side outgoing(LPProtocol& p) {
  auto& b = *p.streamBudget;
  return {p.maxOutgoingStreamsPerPeer, p.maxOutgoingStreamsTotal, b.totalOutgoing, b.perPeerOutgoing, "out"};
}

// Only reads the counters. With a per-peer limit of 2, a peer holding 0 or 1 streams passes and
// one holding 2 is refused; a limit of 0 refuses every stream.
results::Result<void, StreamBudgetScope> budgetReason(const Side& side, const PeerId& peer) {
  if (side.perPeerLimit) {
    auto it = side.perPeer.find(peer);
    const int64_t count = it == side.perPeer.end() ? 0 : it->second;
    if (count >= *side.perPeerLimit) return results::err(StreamBudgetScope::PerPeer);
  }
  if (side.totalLimit && side.total >= *side.totalLimit) return results::err(StreamBudgetScope::Total);
  return results::ok();
}

// Both limits are tested before either counter moves, so a refusal leaves the budget as it was and
// counts only as a rejection.
results::Result<void, StreamBudgetScope> reserve(LPProtocol& p, const PeerId& peer, bool in) {
  const ProtocolMetrics& m = protocolMetrics();
  const std::string id = p.codec();
  const char* dir = in ? "in" : "out";
  if (p.streamBudget) {
    Side side = in ? incoming(p) : outgoing(p);
    auto reason = budgetReason(side, peer);
    if (!reason) {
      m.capRejections->inc(1, {id, dir, errorText(reason.error())});
      return reason;
    }
    side.total = results::addChecked(side.total, 1);
    ++side.perPeer[peer];
  }
  m.streamsOpen->inc(1, {id, dir});
  m.streamsOpened->inc(1, {id, dir});
  return results::ok();
}

void release(LPProtocol& p, const PeerId& peer, bool in) {
  const ProtocolMetrics& m = protocolMetrics();
  const std::string id = p.codec();
  const char* dir = in ? "in" : "out";
  if (p.streamBudget) {
    Side side = in ? incoming(p) : outgoing(p);
    auto it = side.perPeer.find(peer);
    // Leaving here also skips the metrics below, so an unmatched release cannot lower the total or
    // the open gauge.
    if (it == side.perPeer.end() || it->second == 0) return;
    // The entry goes away with the last stream, which keeps the map from growing with departed
    // peers: a count of 2 becomes 1, and a count of 1 removes the entry.
    if (it->second == 1) side.perPeer.erase(it);
    else --it->second;
    side.total = results::subChecked(side.total, 1);
  }
  m.streamsOpen->dec(1, {id, dir});
  m.streamsClosed->inc(1, {id, dir});
}

}  // namespace

const char* errorText(StreamBudgetScope s) noexcept {
  switch (s) {
    case StreamBudgetScope::PerPeer: return "per_peer";
    case StreamBudgetScope::Total: return "total";
  }
  return "";
}

// Built once, on the first call. The initializers are matched to the struct's fields by position,
// so both must keep the same order.
const ProtocolMetrics& protocolMetrics() {
  static const ProtocolMetrics m{
      metrics::newCounter("zeze2r_protocol_stream_cap_rejections_total", "protocol stream budget rejections",
                          {"protocol", "direction", "scope"}),
      metrics::newGauge("zeze2r_protocol_streams_open", "protocol stream instances currently open",
                        {"protocol", "direction"}),
      metrics::newCounter("zeze2r_streams_opened", "protocol streams opened", {"protocol", "direction"}),
      metrics::newCounter("zeze2r_streams_closed", "protocol streams closed", {"protocol", "direction"}),
  };
  return m;
}

LPProtocolRef LPProtocol::create(std::vector<std::string> codecs, LPProtoHandler handler, StreamLimits limits) {
  SVP_ASSERT(!codecs.empty(), "codecs sequence must not be empty");
  SVP_ASSERT(static_cast<bool>(handler), "handler must be set");
  LPProtocolRef p(new LPProtocol());
  p->codecs = std::move(codecs);
  p->handlerImpl = std::move(handler);
  p->maxIncomingStreamsTotal = limits.maxIncomingStreamsTotal;
  p->maxIncomingStreamsPerPeer = limits.maxIncomingStreamsPerPeer;
  p->maxOutgoingStreamsTotal = limits.maxOutgoingStreamsTotal;
  p->maxOutgoingStreamsPerPeer = limits.maxOutgoingStreamsPerPeer;
  // Tests whether a limit is present, not its value, so a limit of 0 also creates the budget.
  if (limits.maxIncomingStreamsTotal || limits.maxIncomingStreamsPerPeer || limits.maxOutgoingStreamsTotal ||
      limits.maxOutgoingStreamsPerPeer)
    p->streamBudget = std::make_shared<StreamBudgetState>();
  return p;
}

std::string LPProtocol::codec() const {
  SVP_ASSERT(!codecs.empty(), "codecs sequence must not be empty");
  return codecs.front();
}

// An id already in the list is not removed: setting b on a, b gives b, a, b. Metric labels follow
// the new front id from the next call on.
void LPProtocol::setCodec(std::string id) { codecs.insert(codecs.begin(), std::move(id)); }

Future<void> LPProtocol::start() {
  started = true;
  return completedAt(&kStartLoc);
}

Future<void> LPProtocol::stop() {
  started = false;
  return completedAt(&kStopLoc);
}

results::Result<void, StreamBudgetScope> reserveIncoming(LPProtocol& p, const PeerId& peer) {
  return reserve(p, peer, true);
}
results::Result<void, StreamBudgetScope> reserveOutgoing(LPProtocol& p, const PeerId& peer) {
  return reserve(p, peer, false);
}
void releaseIncoming(LPProtocol& p, const PeerId& peer) { release(p, peer, true); }
void releaseOutgoing(LPProtocol& p, const PeerId& peer) { release(p, peer, false); }

}  // namespace zeze2r
