/*
 * Encodes a uint256 for a contract call by building its 32-byte word in a scratch memory stream,
 * then passing the finished word to the caller's stream in one write. An IOError from either
 * stream is rethrown as SerializationError.
 */
#include "web3/encoding.hpp"

#include <string>

#include "serialization/errors.hpp"

namespace web3 {

void write(AbiEncoder& encoder, std::span<const uint8_t> bytes) {
  try {
    encoder.output.write(bytes);
  } catch (const streams::IOError& e) {
    throw serialization::SerializationError(std::string("Failed to write bytes: ") + e.what());
  }
}

AbiWriter initAbiWriter(streams::OutputStream& stream) { return AbiWriter{stream}; }

void writeValue(AbiWriter& writer, const uint256::UInt256& value) {
  auto word = uint256::toBytesBE(value);
  // The caller's stream stays untouched until the word is complete.
  auto scratch = streams::memoryOutput();
  AbiEncoder encoder{scratch};
  write(encoder, word);
  try {
    writer.stream.write(std::span<const uint8_t>(scratch.getOutputBytes()));
  } catch (const streams::IOError& e) {
    throw serialization::SerializationError(std::string("Failed to write value: ") + e.what());
  }
}

}  // namespace web3
