#pragma once
// Framed JSON-RPC messages over byte streams, and the receive loop shared by
// the socket and pipe clients.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "json_rpc/client.hpp"
#include "orvane/transports/stream.hpp"

namespace json_rpc {

// Receives one message of at most `maxMessageSize` bytes; none when the
// stream ended between messages. Raises TransportError kinds, CancelledError.
using FramingRecvMsg = orvane::Future<std::optional<std::vector<uint8_t>>> (*)(orvane::StreamTransportRef transport,
                                                                               int64_t maxMessageSize);
// Writes one message. Raises TransportError kinds, CancelledError.
using FramingSendMsg = orvane::Future<void> (*)(orvane::StreamTransportRef transport, std::vector<uint8_t> message);

struct Framing {
  FramingRecvMsg recvMsg = nullptr;
  FramingSendMsg sendMsg = nullptr;
};

// One message per line: the text, then a line feed (a carriage return
// before it is dropped). Messages must not hold raw line feeds, which
// compact JSON never does.
Framing newlineFraming();

// Reads messages from `input` one at a time and answers through `output`
// until the stream ends, fails or the loop is cancelled; then calls
// `detach` (which clears the client's stream fields), fails the waiting
// requests, closes both streams and calls onDisconnect. Never fails.
orvane::Future<void> streamLoop(RpcConnectionRef conn, orvane::StreamTransportRef input,
                                orvane::StreamTransportRef output, Framing framing, std::function<void()> detach);

// The request of a stream transport: `stream` none fails with "Transport is
// not initialised (missing a call to connect?)"; a failed send is an
// RpcPostError.
orvane::Future<ResponseBatchRx> streamRequest(RpcConnectionRef conn, orvane::StreamTransportRef stream, Framing framing,
                                              int64_t id, std::string reqData);

// Takes the loop out of `loop` (so a second close does nothing), cancels it
// and waits until it has ended.
orvane::Future<void> stopStreamLoop(orvane::Future<void>& loop);

}  // namespace json_rpc
