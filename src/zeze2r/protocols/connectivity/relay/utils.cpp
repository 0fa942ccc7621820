#include "zeze2r/protocols/connectivity/relay/utils.hpp"

#include <cstring>

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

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

Future<void> bridge(ConnectionRef srcStream, ConnectionRef dstStream) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<uint8_t> bufSrcToDst(BridgeBufferSize), bufDstToSrc(BridgeBufferSize);
  Future<int> futSrc = srcStream->readOnce(bufSrcToDst.data(), BridgeBufferSize);
  Future<int> futDst = dstStream->readOnce(bufDstToSrc.data(), BridgeBufferSize);
  int64_t bytesSentFromSrcToDst = 0, bytesSentFromDstToSrc = 0;
  std::optional<std::string> failure;
  std::exception_ptr cancelled;
  try {
    while (!srcStream->closed() && !dstStream->closed()) {
      auto first = orvane::race(futSrc, futDst);
      co_await first;
      if (futSrc.finished()) {
        const int n = futSrc.read();
        if (n > 0) {
          bytesSentFromSrcToDst += n;
          co_await dstStream->write(std::vector<uint8_t>(bufSrcToDst.begin(), bufSrcToDst.begin() + n));
          std::memset(bufSrcToDst.data(), 0, static_cast<size_t>(n));
        }
        futSrc = srcStream->readOnce(bufSrcToDst.data(), BridgeBufferSize);
      }
      if (futDst.finished()) {
        const int n = futDst.read();
        if (n > 0) {
          bytesSentFromDstToSrc += n;
          co_await srcStream->write(std::vector<uint8_t>(bufDstToSrc.begin(), bufDstToSrc.begin() + n));
          std::memset(bufDstToSrc.data(), 0, static_cast<size_t>(n));
        }
        futDst = dstStream->readOnce(bufDstToSrc.data(), BridgeBufferSize);
      }
    }
  } catch (const LPStreamError& e) {
    failure = e.message();
  } catch (const orvane::CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // No end log and no counts; the pending reads still write into this
    // frame's buffers, so they are ended before it goes.
    co_await orvane::cancelAndWait(futSrc, futDst);
    std::rethrow_exception(cancelled);
  }
  if (failure) {
    if (srcStream->closed() || srcStream->atEof())
      SVP_TRACE("relay src closed connection", topics = kTopics, ("src", shortLog(remotePeerOf(srcStream))));
    if (dstStream->closed() || dstStream->atEof())
      SVP_TRACE("relay dst closed connection", topics = kTopics, ("dst", shortLog(remotePeerOf(dstStream))));
    SVP_TRACE("relay error", topics = kTopics, ("description", *failure));
  }
  SVP_TRACE("end relaying", topics = kTopics, ("bytesSentFromSrcToDst", bytesSentFromSrcToDst),
            ("bytesSentFromDstToSrc", bytesSentFromDstToSrc));
  relayMetrics().bytes->inc(static_cast<double>(bytesSentFromSrcToDst), {"in"});
  relayMetrics().bytes->inc(static_cast<double>(bytesSentFromDstToSrc), {"out"});
  // The buffers must outlive the reads that fill them.
  co_await orvane::cancelAndWait(futSrc);
  co_await orvane::cancelAndWait(futDst);
}

}  // namespace zeze2r::relay
