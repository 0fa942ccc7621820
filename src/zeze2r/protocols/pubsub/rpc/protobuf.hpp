#pragma once
// The wire form of the publish-subscribe RPC: protobuf bodies without the
// frame's length prefix. Decoding never raises for bad bytes: it answers
// an RpcDecodeError, whose message is the reader's error behind "failed to
// decode RPCMsg from protobuf bytes. ", or the validity error's text. It applies no size limit: frames are bounded by
// the receiving side before they get here.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "results/results.hpp"
#include "zeze2r/protocols/pubsub/rpc/messages.hpp"

namespace zeze2r::pubsub {

// The protobuf body of one RPC; with `anonymize` the messages are written
// without sender, sequence number, signature and key (the caller's record
// is not changed).
std::vector<uint8_t> encode(const RPCMsg& msg, bool anonymize);
// The frame of that body as a stream carries it (its length as a varint,
// then the body: the bytes of lpFrame(encode(msg, anonymize))), written
// straight into `frame`: what it held is replaced, its capacity is kept.
// Answers where the body lies in it.
std::span<const uint8_t> encodeFrameInto(std::vector<uint8_t>& frame, const RPCMsg& msg, bool anonymize);
// A single message as a protobuf message of its own: what signatures cover
// (with signature and key empty).
std::vector<uint8_t> encode(const Message& msg, bool anonymize);

// The messages' payloads are copied out of `buf` together, into one buffer
// they share.
results::Result<RPCMsg, RpcDecodeError> decodeRpc(std::span<const uint8_t> buf);
// The same for a frame that the decoded messages may keep: when their
// payloads make up at least half of it they are views into it rather than
// copies (see ViewBatch).
results::Result<RPCMsg, RpcDecodeError> decodeRpcFrame(std::shared_ptr<const std::vector<uint8_t>> frame);
// The same into `into`, which must be empty (new, or after clearRpc); on
// failure it holds what was read before the error.
results::Result<void, RpcDecodeError> decodeRpcFrameInto(RPCMsg& into,
                                                         std::shared_ptr<const std::vector<uint8_t>> frame);

}  // namespace zeze2r::pubsub
