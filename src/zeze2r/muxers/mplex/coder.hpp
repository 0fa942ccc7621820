#pragma once
// The mplex frame: a header varint (channel id << 3 | message type), a
// length varint and that many body bytes. Varints are unsigned LEB128 in
// their shortest form, at most 10 bytes; a body is at most MaxMessageSize
// bytes, and a longer message goes out as several frames with the same
// header, back to back in one buffer.
//
// The encoder and the span decoder here touch no runtime (they fuzz fast);
// readMsg and writeMsg, which read and write a connection, are declared in
// `coder_stream.hpp`.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "results/results.hpp"

namespace zeze2r {

enum class MessageType : uint8_t {
  New = 0,       // body: the channel's name
  MsgIn = 1,     // data from the side that accepted the channel
  MsgOut = 2,    // data from the side that opened it
  CloseIn = 3,   // the accepting side sends no more
  CloseOut = 4,  // the opening side sends no more
  ResetIn = 5,   // the accepting side aborts
  ResetOut = 6,  // the opening side aborts
};
const char* enumName(MessageType t) noexcept;

// The largest body of one frame.
inline constexpr int64_t MaxMessageSize = 1 << 20;
// The body of each frame but the last when a message is split.
inline constexpr int64_t SplitChunkSize = MaxMessageSize - 64;

struct Msg {
  uint64_t id = 0;
  MessageType msgType = MessageType::New;
  std::vector<uint8_t> data;
};

// The frames of one message in one buffer: exactly one frame for empty
// `data`, several when `data` is longer than MaxMessageSize.
std::vector<uint8_t> encodeMsg(uint64_t id, MessageType msgType, std::span<const uint8_t> data);

// The message type of a header, none for the value 7 in its low three bits.
std::optional<MessageType> messageTypeOf(uint64_t header) noexcept;

// Why a buffer does not start with a whole, valid frame.
enum class MplexDecodeError : uint8_t {
  Truncated,      // more bytes are needed (not a fault yet)
  InvalidVarint,  // a varint over 10 bytes, overflowing or not shortest: the peer's fault
  MaxSize,        // a length above MaxMessageSize: the peer's fault
  InvalidType,    // type 7 in the header: the peer's fault
};
const char* enumName(MplexDecodeError e) noexcept;

// One frame from the start of `input`; `consumed` is set to its size on
// success and on InvalidType (the frame is whole, only its type is bad).
// MaxSize is reported as soon as the length is read, before the body.
results::Result<Msg, MplexDecodeError> decodeMsg(std::span<const uint8_t> input, size_t& consumed);

}  // namespace zeze2r
