/*
 * Converts the handshake payload to and from protobuf bytes, with decoding run through
 * readProtobuf so that a failure comes back as a result carrying the message type's name.
 */
#include "zeze2r/secure/noisepayload.hpp"

#include "zeze2r/protobuf.hpp"

namespace zeze2r {

std::vector<uint8_t> encode(const NoiseHandshakePayloadMsg& msg) { return protobuf_serialization::encode(msg); }

results::Result<NoiseHandshakePayloadMsg, PbDecodeError> decodeNoisePayload(std::span<const uint8_t> bytes) {
  return readProtobuf("NoiseHandshakePayloadMsg",
                      [bytes] { return protobuf_serialization::decode<NoiseHandshakePayloadMsg>(bytes); });
}

}  // namespace zeze2r
