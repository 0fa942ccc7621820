/*
 * Reads and writes single mplex messages on a connection, using the header layout and encoder of
 * the in-memory coder.
 */
#include "zeze2r/muxers/mplex/coder_stream.hpp"

#include "strelko/log.hpp"
#include "zeze2r/utils/shortlog.hpp"

namespace zeze2r {

Future<Msg> readMsg(ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, MuxerError, orvane::CancelledError>();
  const uint64_t header = co_await readVarint(conn);
  SVP_TRACE("read header varint", topics = "zeze2r mplexcoder", ("varint", header), ("conn", conn->shortLog()));
  std::vector<uint8_t> data = co_await readLp(conn, MaxMessageSize);
  SVP_TRACE("read data", topics = "zeze2r mplexcoder", ("dataLen", data.size()),
            ("data", shortLog(std::span<const uint8_t>(data))), ("conn", conn->shortLog()));
  // The type is judged after the body has been read, so a bad type throws with the whole frame
  // taken from the connection.
  const auto type = messageTypeOf(header);
  if (!type) throw InvalidMplexMsgType("invalid message type");
  co_return Msg{header >> 3, *type, std::move(data)};
}

// Not a coroutine: data is encoded before this returns, so it need not outlive the call.
Future<void> writeMsg(const ConnectionRef& conn, uint64_t id, MessageType msgType, std::span<const uint8_t> data) {
  std::vector<uint8_t> encoded = encodeMsg(id, msgType, data);
  SVP_TRACE("writing mplex message", topics = "zeze2r mplexcoder", ("conn", conn->shortLog()), ("id", id),
            ("msgType", enumName(msgType)), ("data", data.size()), ("encoded", encoded.size()));
  return conn->write(std::move(encoded));
}

}  // namespace zeze2r
