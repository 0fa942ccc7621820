#include "zeze2r/secure/noisepayload.hpp"

#include "protobuf_serialization/errors.hpp"
#include "serialization/errors.hpp"

namespace zeze2r {

std::vector<uint8_t> encode(const NoiseHandshakePayloadMsg& msg) { return protobuf_serialization::encode(msg); }

results::Result<NoiseHandshakePayloadMsg, std::string> decodeNoisePayload(std::span<const uint8_t> bytes) {
  try {
    return results::ok(protobuf_serialization::decode<NoiseHandshakePayloadMsg>(bytes));
  } catch (const serialization::SerializationError& e) {
    return results::err(std::string("failed to decode NoiseHandshakePayloadMsg from protobuf bytes. ") + e.message());
  }
}

}  // namespace zeze2r
