#pragma once
// The handshake payload of the Noise channel: the sender's identity key in
// its protobuf form (field 1) and its signature over the static Noise key
// (field 2). Both fields are optional on the wire; other fields, and
// fields 1 and 2 of another wire type, are skipped. Runtime-free, so it is
// fuzzed on its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protobuf_serialization/message.hpp"
#include "results/results.hpp"
#include "zeze2r/utils/decode_error.hpp"

namespace zeze2r {

struct NoiseHandshakePayloadMsg {
  std::optional<std::vector<uint8_t>> identityKey;
  std::optional<std::vector<uint8_t>> identitySig;
  bool operator==(const NoiseHandshakePayloadMsg&) const = default;
};

SVP_PROTOBUF(NoiseHandshakePayloadMsg, pbField<1, pbytes>("identityKey", &NoiseHandshakePayloadMsg::identityKey),
             pbField<2, pbytes>("identitySig", &NoiseHandshakePayloadMsg::identitySig));

// Field 1 then field 2, each written when present.
std::vector<uint8_t> encode(const NoiseHandshakePayloadMsg& msg);
// The message, or "failed to decode NoiseHandshakePayloadMsg from protobuf
// bytes. " followed by the reader's message.
results::Result<NoiseHandshakePayloadMsg, PbDecodeError> decodeNoisePayload(std::span<const uint8_t> bytes);

}  // namespace zeze2r
