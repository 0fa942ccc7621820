#include "zeze2r/protocols/connectivity/relay/utils.hpp"

#include <cstring>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/stream/bufferstream.hpp"

namespace zeze2r::relay {

namespace {
constexpr const char* kTopics = "zeze2r relay relay-utils";
}

const RelayMetrics& relayMetrics() {
  static const RelayMetrics m{
      metrics::newCounter("zeze2r_relay_reservation_attempts", "circuit-relay reservation attempts", {"result"}),
      metrics::newGauge("zeze2r_relay_reservations_active", "active circuit-relay reservations", {}),
      metrics::newCounter("zeze2r_relay_connections", "circuit-relay connection attempts", {"result"}),
      metrics::newGauge("zeze2r_relay_circuits_active", "active circuit-relay circuits", {}),
      metrics::newCounter("zeze2r_relay_bytes", "bytes forwarded by circuit relay", {"direction"}),
  };
  return m;
}

PeerId remotePeerOf(ConnectionRef conn) {
  while (conn) {
    if (!conn->peerId.data.empty()) return conn->peerId;
    conn = conn->getWrapped();
  }
  return PeerId{};
}

Future<void> sendStatus(ConnectionRef stream, StatusV1 code) {
  co_await orvane::raises<orvane::CancelledError>();
  SVP_TRACE("send relay/v1 status", topics = kTopics, ("status", statusText(code)));
  RelayMessage msg;
  msg.msgType = RelayType::Status;
  msg.status = code;
  try {
    co_await stream->write(lpFrame(encode(msg)));
  } catch (const LPStreamError& e) {
    SVP_TRACE("error sending relay status", topics = kTopics, ("description", e.message()));
  }
}

Future<void> sendHopStatus(const ConnectionRef& stream, StatusV2 code) {
  SVP_TRACE("send hop relay/v2 status", topics = kTopics, ("status", statusText(code)));
  HopMessage msg;
  msg.msgType = HopMessageType::Status;
  msg.status = code;
  return stream->write(lpFrame(encode(msg)));
}

namespace {

// How much to ask of `conn` in one read: a buffered stream waits for its
// next chunk while it holds fewer bytes than asked, and on a circuit that
// chunk may only come once the bytes held have been forwarded and answered;
// so what it already holds is asked for, and the full buffer otherwise.
int readSize(const ConnectionRef& conn, int max) {
  ConnectionRef c = conn;
  while (c) {
    if (auto* b = dynamic_cast<BufferStream*>(c.get())) {
      const int64_t held = b->len();
      return held > 0 && held < max ? static_cast<int>(held) : max;
    }
    c = c->getWrapped();
  }
  return max;
}

// One direction of a circuit: reads up to 4096 bytes from `from` and writes
// them to `to`, until a side reports closed or `from` ends. Raises:
// LPStreamError kinds, CancelledError.
Future<void> pump(ConnectionRef from, ConnectionRef to, std::shared_ptr<int64_t> total) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  std::vector<uint8_t> buf(BridgeBufferSize);
  while (!from->closed() && !to->closed()) {
    const int n = co_await from->readOnce(buf.data(), readSize(from, BridgeBufferSize));
    if (n == 0) break;  // the end of this direction
    *total += n;
    co_await to->write(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    std::memset(buf.data(), 0, static_cast<size_t>(n));
  }
}

std::optional<std::string> streamFailure(const Future<void>& f) {
  if (!f.failed()) return std::nullopt;
  try {
    f.read();
  } catch (const LPStreamError& e) {
    return e.message();
  } catch (const results::CatchableError& e) {
    return e.message();
  }
  return std::nullopt;
}

}  // namespace

Future<void> bridge(ConnectionRef srcStream, ConnectionRef dstStream) {
  co_await orvane::raises<orvane::CancelledError>();
  // The two directions run apart: every stream here pushes back on its
  // writer, so a single loop blocked writing one way while the far end
  // blocks writing the other way would never read again.
  auto srcToDst = std::make_shared<int64_t>(0), dstToSrc = std::make_shared<int64_t>(0);
  Future<void> up = pump(srcStream, dstStream, srcToDst);
  Future<void> down = pump(dstStream, srcStream, dstToSrc);
  std::exception_ptr cancelled;
  try {
    auto first = orvane::race(up, down);
    co_await first;
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  // The direction still running stops when its partner has; both are
  // ended before the call ends.
  co_await orvane::cancelAndWait(up, down);
  if (cancelled) std::rethrow_exception(cancelled);
  std::optional<std::string> failure = streamFailure(up);
  if (!failure) failure = streamFailure(down);
  if (failure) {
    if (srcStream->closed() || srcStream->atEof())
      SVP_TRACE("relay src closed connection", topics = kTopics, ("src", shortLog(remotePeerOf(srcStream))));
    if (dstStream->closed() || dstStream->atEof())
      SVP_TRACE("relay dst closed connection", topics = kTopics, ("dst", shortLog(remotePeerOf(dstStream))));
    SVP_TRACE("relay error", topics = kTopics, ("description", *failure));
  }
  SVP_TRACE("end relaying", topics = kTopics, ("bytesSentFromSrcToDst", *srcToDst),
            ("bytesSentFromDstToSrc", *dstToSrc));
  relayMetrics().bytes->inc(static_cast<double>(*srcToDst), {"in"});
  relayMetrics().bytes->inc(static_cast<double>(*dstToSrc), {"out"});
}

}  // namespace zeze2r::relay
