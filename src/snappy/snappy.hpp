#pragma once
// The Snappy block codec and the Snappy framing format.
//
// Block: the uncompressed length as a LEB128 varint, then literal and copy
// elements. `encodeBlock` compresses one block of at most 64 KiB (elements
// only); the decoder accepts any valid Snappy input and never raises.
//
// Framing: a stream identifier, then chunks of at most 64 KiB of data, each
// compressed or stored and protected by the masked CRC-32C of its
// uncompressed bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "results/results.hpp"
#include "snappy/crc32c.hpp"

namespace snappy {

inline constexpr size_t maxBlockLen = 0x10000;

// Worst-case compressed size of n bytes.
constexpr size_t maxCompressedLen(size_t n) { return 32 + n + n / 6; }

enum class CodecError : uint8_t {
  bufferTooSmall,  // the caller's output is shorter than the declared length
  invalidInput,    // the input is not a valid Snappy stream
};
std::string_view enumName(CodecError e) noexcept;

// Compresses 1 to 65,536 bytes into `output`, which must be larger than
// 16 + n + n/6 bytes (a caller defect otherwise). Returns the bytes written;
// no length preamble.
size_t encodeBlock(std::span<const uint8_t> input, std::span<uint8_t> output);
// One literal element (tag and bytes); returns its size.
size_t emitLiteral(uint8_t* output, std::span<const uint8_t> literal);

// A whole raw Snappy stream: the length varint, then the input in blocks of
// at most 64 KiB.
std::vector<uint8_t> encode(std::span<const uint8_t> input);

// Decodes a raw Snappy stream into `output`; the uncompressed length on
// success.
results::Result<size_t, CodecError> uncompress(std::span<const uint8_t> input, std::span<uint8_t> output);
// The declared uncompressed length of a raw stream, when its varint is valid.
std::optional<uint64_t> uncompressedLen(std::span<const uint8_t> input);
// Decodes into a new sequence. A valid stream of no bytes gives an empty
// sequence; a malformed one gives invalidInput, and a declared length above
// maxSize gives bufferTooSmall (checked before anything is allocated).
results::Result<std::vector<uint8_t>, CodecError> decode(std::span<const uint8_t> input, size_t maxSize);

// ---- framing ----

inline constexpr uint8_t framingHeader[10] = {0xFF, 0x06, 0x00, 0x00, 0x73, 0x4E, 0x61, 0x50, 0x70, 0x59};

enum class FrameError : uint8_t {
  bufferTooSmall,  // the caller's output is too short
  invalidInput,    // malformed stream: bad identifier, cut chunk, bad block
  crcMismatch,     // a chunk's checksum differs from its decoded bytes
  unknownChunk,    // a reserved, unskippable chunk type (0x02-0x7F)
};
std::string_view enumName(FrameError e) noexcept;

struct FramedCounts {
  size_t read = 0;
  size_t written = 0;
  bool operator==(const FramedCounts&) const = default;
};

// The total uncompressed length of a framed stream from its chunk headers;
// none when the stream is malformed.
std::optional<uint64_t> uncompressedLenFramed(std::span<const uint8_t> input);
// Decodes a framed stream into `output`: (bytes read, bytes written).
results::Result<FramedCounts, FrameError> uncompressFramed(std::span<const uint8_t> input, std::span<uint8_t> output,
                                                           bool checkHeader = true, bool checkIntegrity = true);
// The whole decoded stream, every checksum verified. A declared total beyond
// maxSize gives bufferTooSmall (refused before allocating); a malformed
// stream gives the error that describes it.
results::Result<std::vector<uint8_t>, FrameError> decodeFramed(std::span<const uint8_t> input, size_t maxSize);
// Output room the framed encoder needs for n input bytes.
size_t maxCompressedLenFramed(size_t n);
// The framed encoding of `input`.
std::vector<uint8_t> encodeFramed(std::span<const uint8_t> input);
// Working room compressFramed needs for n input bytes: each piece's worst
// case while it is compressed in place (at least maxCompressedLenFramed).
size_t framedEncodeRoom(size_t n);
// Writes the framed encoding of `input` at `out`, which holds
// framedEncodeRoom(input.size()) bytes; returns the bytes written.
size_t compressFramed(std::span<const uint8_t> input, uint8_t* out);

// ---- one framing chunk ----

inline constexpr uint8_t chunkCompressed = 0x00;
inline constexpr uint8_t chunkUncompressed = 0x01;
inline constexpr uint8_t chunkStreamId = 0xFF;
// Largest data length of a data chunk: the worst compressed block of 64 KiB
// and its checksum.
inline constexpr size_t maxFrameDataLen = 4 + maxCompressedLen(maxBlockLen);

enum class ChunkFault : uint8_t {
  tooShort,        // a data chunk without its 4-byte checksum
  invalidBlock,    // a compressed body that is not a valid block
  blockTooLong,    // a compressed body that decodes to more than its room
  storedTooLarge,  // an uncompressed chunk of more than 64 KiB
  noRoom,          // an uncompressed chunk longer than the room left
  crcMismatch,     // the checksum differs from the decoded bytes
  reservedType,    // an unskippable reserved type (0x02-0x7F)
};

// Decodes the data of one framing chunk of `type` (checksum, then body) into
// the front of `output`; a compressed body may fill at most 64 KiB of it.
// Skippable chunks (0x80-0xFF, the stream identifier among them) produce
// nothing and are not looked into. Returns the bytes produced.
results::Result<size_t, ChunkFault> decodeFramedChunk(uint8_t type, std::span<const uint8_t> data,
                                                      std::span<uint8_t> output, bool checkIntegrity = true);

}  // namespace snappy
