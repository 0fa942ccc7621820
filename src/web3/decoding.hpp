#pragma once
// Solidity ABI decoding of the static words the anchoring calls return:
// uint256, uint64, uint32, address and bytes32, and static tuples of them
// (one word per element, in order, no offsets). Bytes after the last value
// are ignored.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "eth/common/base_types.hpp"
#include "streams/inputs.hpp"
#include "uint256/uint256.hpp"

namespace web3 {

struct AbiDecoder {
  std::vector<uint8_t> data;     // the whole input
  int64_t pos = 0;               // next unread byte; advances by one word
  uint64_t maxMemoryFactor = 0;  // budget as a multiple of the input size; 0: none
  uint64_t remainingMemory = 0;  // budget left, in bytes
};

// The most return data a decoder takes in: no JSON-RPC answer can carry
// more (its body cap is 128 MiB, and the data travels as hex).
inline constexpr size_t maxAbiInputSize = 64u * 1024 * 1024;

// Reads the whole stream, at most `maxInputSize` bytes. Raises
// serialization::SerializationError "Failed to read bytes: <io message>",
// or "Failed to read bytes: input longer than <n> bytes" past the bound.
AbiDecoder initAbiDecoder(streams::InputStream& input, uint64_t maxMemoryFactor, size_t maxInputSize = maxAbiInputSize);
AbiDecoder initAbiDecoder(std::span<const uint8_t> input, uint64_t maxMemoryFactor);

// Takes one word from the budget; raises "decoded data exceeds
// maxMemoryFactor <f> times the input size <n>".
void charge(AbiDecoder& d);

// Each reads one word and raises serialization::SerializationError
// "reading past end of bytes" when fewer than 32 bytes are left, or
// "invalid padding found" when a narrower type's leading bytes are not zero.
uint256::UInt256 decodeUInt256(AbiDecoder& d);
uint64_t decodeUint64(AbiDecoder& d);
uint32_t decodeUint32(AbiDecoder& d);
eth::Address decodeAddress(AbiDecoder& d);
eth::Bytes32 decodeBytes32(AbiDecoder& d);

template <class T>
T decode(AbiDecoder& d);
template <>
inline uint256::UInt256 decode<uint256::UInt256>(AbiDecoder& d) {
  return decodeUInt256(d);
}
template <>
inline uint64_t decode<uint64_t>(AbiDecoder& d) {
  return decodeUint64(d);
}
template <>
inline uint32_t decode<uint32_t>(AbiDecoder& d) {
  return decodeUint32(d);
}
template <>
inline eth::Address decode<eth::Address>(AbiDecoder& d) {
  return decodeAddress(d);
}
template <>
inline eth::Bytes32 decode<eth::Bytes32>(AbiDecoder& d) {
  return decodeBytes32(d);
}

// A static tuple, element by element.
template <class... T>
std::tuple<T...> decodeTuple(AbiDecoder& d) {
  return std::tuple<T...>{decode<T>(d)...};  // braces: evaluated left to right
}

}  // namespace web3
