#pragma once
// Reading and writing mplex frames on a connection. Only the muxer's read
// loop calls readMsg, one call at a time per connection; writeMsg issues
// exactly one connection write per message, however many frames it takes,
// so messages reach the connection in call order with their frames
// contiguous.

#include <span>

#include "zeze2r/muxers/mplex/coder.hpp"
#include "zeze2r/muxers/muxer.hpp"

namespace zeze2r {

// Type 7 in a frame header: "invalid message type".
SVP_DECLARE_ERROR(InvalidMplexMsgType, MuxerError);

// One frame. A length above MaxMessageSize fails with MaxSizeError before
// any body byte is read (the connection is then unusable); type 7 fails
// after the body has been consumed. Raises: InvalidVarintError,
// MaxSizeError, InvalidMplexMsgType, LPStreamError kinds, CancelledError.
Future<Msg> readMsg(ConnectionRef conn);

// The message as one write (the connection's own future). Raises: the
// connection's write errors, CancelledError.
Future<void> writeMsg(const ConnectionRef& conn, uint64_t id, MessageType msgType, std::span<const uint8_t> data = {});

}  // namespace zeze2r
