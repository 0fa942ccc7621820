#pragma once
// WebSocket sessions: sending (a queue of data messages, control frames
// beside it), receiving (frames, control handling, messages) and the close
// handshake in both directions.
//
// Every asynchronous operation here may raise CancelledError,
// AsyncStreamError or WebSocketError kinds unless its comment says less.

#include <string>
#include <vector>

#include "vesmar/ws_frame.hpp"

namespace vesmar {

// A new session over `stream` in state Open.
struct SessionSettings {
  bool masked = false;  // true on the client side
  std::vector<ExtRef> extensions;
  std::string proto;
  WSRng rng;
  int64_t frameSize = 1048576;
  ControlCb onPing, onPong;
  CloseCb onClose;
  // The connection's mark for its listener's cap, if it has one.
  orvane::ConnectionActivityRef activity;
};
WSSessionRef newSession(orvane::AsyncStream stream, SessionSettings settings);

// --- sending

// One message (Text, Binary) through the queue, or one control frame
// (Close, Ping, Pong) at once. Completes when the bytes were handed to the
// writer.
Future<void> send(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode = Opcode::Binary);
Future<void> send(WSSessionRef ws, std::string text, Opcode opcode = Opcode::Text);
Future<void> doSend(WSSessionRef ws, std::vector<uint8_t> data, Opcode opcode);
// Several messages (Text, Binary) through the queue as one task: on a
// server's plain session their frames leave in one write. Completes when
// the last was handed to the writer.
Future<void> sendBatch(WSSessionRef ws, std::vector<std::string> texts, Opcode opcode = Opcode::Text);

// --- receiving

// The next data frame, handling control frames on the way; null once the
// session is Closed.
// `head`: the first two bytes of the next frame, already read.
Future<FrameRef> readFrame(WSSessionRef ws, std::vector<ExtRef> extensions, FrameHead head = std::nullopt);
Future<void> handleControl(WSSessionRef ws, FrameRef frame);
// At most `size` bytes of the current message into `data`; fewer only when
// the message ended or the session closed. One recv at a time per session.
Future<int> recv(WSSessionRef ws, uint8_t* data, int size);
// One whole message of at most `size` bytes, read a MiB per turn of the
// loop. A frame past kMaxFramePayload closes the session with 1009.
// Raises also WSClosedError, WSMaxMessageSizeError, WSInvalidUTF8.
Future<std::vector<uint8_t>> recvMsg(WSSessionRef ws, int size);

// --- closing

// The text of a session that has ended: "WebSocket is closed!", and when
// the peer closed it, what its Close said ("WebSocket is closed by the
// peer: 1013 Try Again Later"), the reason shown as a peer's words are.
std::string closedText(const WSSession& ws);

// The payload of an outgoing Close: the code (when above 999), the reason.
std::vector<uint8_t> prepareCloseBody(StatusCodes code, const std::string& reason);
// The local close: a Close frame, a bounded wait for the answer, then the
// stream closed and the state Closed. Raises only CancelledError.
Future<void> close(WSSessionRef ws, StatusCodes code = StatusFulfilled, std::string reason = "");
// A Close frame received from the peer. Raises WSPayloadLengthError,
// WSInvalidCloseCodeError, WSInvalidUTF8, CancelledError.
Future<void> handleClose(WSSessionRef ws, FrameRef frame, std::vector<uint8_t> payload);

}  // namespace vesmar
