#pragma once
// Solidity ABI encoding of the static words the anchoring calls send: each
// argument is one 32-byte big-endian word appended after the caller's
// 4-byte selector.

#include <cstdint>
#include <span>

#include "streams/outputs.hpp"
#include "uint256/uint256.hpp"

namespace web3 {

// Appends bytes to `output` unchanged (no length word, no padding).
struct AbiEncoder {
  streams::OutputStream& output;
};
// Raises serialization::SerializationError "Failed to write bytes: <io message>".
void write(AbiEncoder& encoder, std::span<const uint8_t> bytes);

// Appends encoded words to `stream`; the caller takes the bytes out.
struct AbiWriter {
  streams::OutputStream& stream;
};
AbiWriter initAbiWriter(streams::OutputStream& stream);

// Appends one word: the value, most significant byte first.
// Raises serialization::SerializationError "Failed to write value: <io message>".
void writeValue(AbiWriter& writer, const uint256::UInt256& value);

}  // namespace web3
