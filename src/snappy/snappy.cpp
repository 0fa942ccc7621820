/*
 * Decodes raw and framed Snappy data, and writes the framed form using the block encoder. Raw
 * decoding reads the declared length, then replays literals and copies into the caller's buffer,
 * checking each element against both the input left and the declared length. Framed decoding walks
 * chunk by chunk, passes compressed bodies to the raw decoder and compares checksums on request.
 * The functions that return a vector first scan for the declared size, so that malformed or
 * oversized claims are refused before the buffer is allocated.
 */
#include "snappy/snappy.hpp"

#include <cstring>

#include "results/try.hpp"

namespace snappy {

std::string_view enumName(CodecError e) noexcept {
  return e == CodecError::bufferTooSmall ? "bufferTooSmall" : "invalidInput";
}

std::string_view enumName(FrameError e) noexcept {
  switch (e) {
    case FrameError::bufferTooSmall: return "bufferTooSmall";
    case FrameError::invalidInput: return "invalidInput";
    case FrameError::crcMismatch: return "crcMismatch";
    case FrameError::unknownChunk: return "unknownChunk";
  }
  return "";
}

namespace {

// The length varint of a raw stream: at most 5 bytes, fitting 32 bits.
// Returns the byte count, 0 when invalid.
size_t readLenVarint(std::span<const uint8_t> in, uint32_t& value) {
  uint64_t v = 0;
  for (size_t i = 0; i < 5 && i < in.size(); ++i) {
    uint8_t b = in[i];
    // The fifth byte supplies bits 28 to 31 only; a larger value would overflow 32 bits or ask for
    // a sixth byte.
    if (i == 4 && b > 0x0F) return 0;
    // Seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      value = static_cast<uint32_t>(v);
      return i + 1;
    }
  }
  return 0;
}

inline uint32_t loadLE(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Copies len bytes from offset back; the regions may overlap (a repeating
// pattern). `room` is the output space left from dst.
inline void copyBack(uint8_t* dst, size_t offset, size_t len, size_t room) {
  const uint8_t* src = dst - offset;
  // The word moves below can write up to 10 bytes past len. The extreme is len 1 at offset 1:
  // widening writes 8 bytes at positions 0, 1 and 3, ending at 11. With less room than that, bytes
  // go one at a time, in ascending order so that a repeating pattern feeds itself.
  if (room < len + 10) {
    for (size_t i = 0; i < len; ++i) dst[i] = src[i];
    return;
  }
  if (len <= 16 && offset >= 8 && room >= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&dst[0], &a, 8);
    // This load must follow the first store: at offset 8, src + 8 is dst, and the bytes needed are
    // those just written.
    std::memcpy(&b, src + 8, 8);
    std::memcpy(&dst[8], &b, 8);
    return;
  }
  auto remaining = static_cast<ptrdiff_t>(len);
  // Widen a short offset into a pattern of at least 8 bytes.
  while (dst - src < 8) {
    uint64_t w;
    std::memcpy(&w, src, 8);
    std::memcpy(dst, &w, 8);
    // Only the first dst - src bytes of each store are right; the next pass overwrites the rest.
    // Each pass doubles the distance, so offset 3 goes 3, 6, 12. The count is reduced before dst
    // moves, because moving dst changes the distance, and it is signed because it may drop below
    // zero.
    remaining -= dst - src;
    dst += dst - src;
  }
  while (remaining > 0) {
    uint64_t w;
    std::memcpy(&w, src, 8);
    std::memcpy(dst, &w, 8);
    src += 8;
    dst += 8;
    remaining -= 8;
  }
}

}  // namespace

std::optional<uint64_t> uncompressedLen(std::span<const uint8_t> input) {
  uint32_t len = 0;
  if (readLenVarint(input, len) == 0) return std::nullopt;
  return len;
}

results::Result<size_t, CodecError> uncompress(std::span<const uint8_t> input, std::span<uint8_t> output) {
  using results::err;
  using results::ok;
  uint32_t declared = 0;
  size_t ip = readLenVarint(input, declared);
  if (ip == 0) return err(CodecError::invalidInput);
  if (output.size() < declared) return err(CodecError::bufferTooSmall);
  const size_t len = declared;
  // A declared length of zero allows no elements after the varint.
  if (len == 0)
    return ip == input.size() ? results::Result<size_t, CodecError>(ok(size_t{0})) : err(CodecError::invalidInput);
  const uint8_t* in = input.data();
  const size_t inLen = input.size();
  uint8_t* out = output.data();
  // Two limits apply from here: len bounds what the stream may produce, while outLen bounds how
  // far a wide move may write. Bytes of output beyond the declared length may therefore be
  // overwritten.
  const size_t outLen = output.size();
  size_t op = 0;
  while (ip < inLen) {
    uint8_t tag = in[ip++];
    switch (tag & 3) {
      case 0: {
        size_t l = tag >> 2;
        // Values 60 to 63 mean that the length minus one follows in 1 to 4 bytes: tag 0xF0 and
        // then 99 is a literal of 100 bytes.
        if (l >= 60) {
          size_t nb = l - 59;
          if (inLen - ip < nb) return err(CodecError::invalidInput);
          uint32_t raw = loadLE(in + ip, nb);
          ip += nb;
          if (raw == UINT32_MAX) return err(CodecError::invalidInput);  // wraps to 0
          l = static_cast<size_t>(raw) + 1;
        } else {
          l += 1;
          // Short literals: one 16-byte move when both sides have room.
          if (inLen - ip >= 16 && outLen - op >= 16 && l <= len - op) {
            uint64_t a, b;
            std::memcpy(&a, in + ip, 8);
            std::memcpy(&b, in + ip + 8, 8);
            std::memcpy(out + op, &a, 8);
            std::memcpy(out + op + 8, &b, 8);
            // Literals of 17 to 60 bytes are not finished by this move; they fall through to the
            // full check and copy below.
            if (l <= 16) {
              ip += l;
              op += l;
              continue;
            }
          }
        }
        // Comparing with what is left avoids sums that could overflow. The subtractions cannot
        // wrap, since ip never passes inLen and op never passes len.
        if (l > inLen - ip || l > len - op) return err(CodecError::invalidInput);
        std::memcpy(out + op, in + ip, l);
        ip += l;
        op += l;
        continue;
      }
      case 1: {
        if (ip >= inLen) return err(CodecError::invalidInput);
        size_t l = ((tag >> 2) & 7) + 4;
        // The tag's top three bits are the high part of the offset: tag 0x25 followed by 0x10
        // copies 5 bytes from 256 + 16 = 272 back.
        size_t off = (static_cast<size_t>(tag >> 5) << 8) | in[ip++];
        // A zero offset would copy from bytes not yet written, and one above op would start before
        // the output.
        if (off == 0 || off > op || l > len - op) return err(CodecError::invalidInput);
        copyBack(out + op, off, l, outLen - op);
        op += l;
        continue;
      }
      default: {
        // Tag kind 2 has a two-byte offset and kind 3 a four-byte one. The encoder here never
        // writes kind 3, but other valid streams may.
        size_t nb = (tag & 3) == 2 ? 2 : 4;
        if (inLen - ip < nb) return err(CodecError::invalidInput);
        size_t l = static_cast<size_t>(tag >> 2) + 1;
        size_t off = loadLE(in + ip, nb);
        ip += nb;
        if (off == 0 || off > op || l > len - op) return err(CodecError::invalidInput);
        copyBack(out + op, off, l, outLen - op);
        op += l;
        continue;
      }
    }
  }
  // Elements that run out early are an error too, not a short result.
  if (op != len) return err(CodecError::invalidInput);
  return ok(len);
}

namespace {
// The most n bytes of Snappy data can decode to: the densest element is a
// three-byte copy of 64 bytes. A stream declaring more is malformed and is
// refused before its declared length is allocated (five bytes could
// otherwise ask for 4 GiB).
constexpr uint64_t maxDecodedLen(size_t n) noexcept { return (static_cast<uint64_t>(n) / 3 + 1) * 64; }
}  // namespace

results::Result<std::vector<uint8_t>, CodecError> decode(std::span<const uint8_t> input, size_t maxSize) {
  using results::err;
  auto len = uncompressedLen(input);
  // Six input bytes, for example, may declare at most (6 / 3 + 1) * 64 = 192. This comes before
  // the maxSize test, so an impossible length is reported as invalid input even when it also
  // exceeds maxSize.
  if (!len || *len > maxDecodedLen(input.size())) return err(CodecError::invalidInput);
  if (*len > maxSize) return err(CodecError::bufferTooSmall);
  std::vector<uint8_t> out(static_cast<size_t>(*len));
  auto res = uncompress(input, out);
  SVP_TRY(res);
  return results::ok(std::move(out));
}

// ---- framing ----

results::Result<size_t, ChunkFault> decodeFramedChunk(uint8_t type, std::span<const uint8_t> data,
                                                      std::span<uint8_t> output, bool checkIntegrity) {
  using results::err;
  if (type != chunkUncompressed && type != chunkCompressed) {
    if (type < 0x80) return err(ChunkFault::reservedType);
    return results::ok(size_t{0});
  }
  if (data.size() < 4) return err(ChunkFault::tooShort);
  uint32_t stored = loadLE(data.data(), 4);
  auto body = data.subspan(4);
  size_t produced = 0;
  if (type == chunkUncompressed) {
    produced = body.size();
    if (produced > maxBlockLen) return err(ChunkFault::storedTooLarge);
    if (output.size() < produced) return err(ChunkFault::noRoom);
    // The guard keeps memcpy from getting a null pointer, which an empty span may hold.
    if (produced > 0) std::memcpy(output.data(), body.data(), produced);
  } else {
    // Capping the room at one block makes bufferTooSmall mean either that the block declares over
    // 64 KiB or that the caller's space is short; uncompressFramed tells the two apart.
    auto res = uncompress(body, output.first(std::min(output.size(), maxBlockLen)));
    if (!res) return err(res.error() == CodecError::invalidInput ? ChunkFault::invalidBlock : ChunkFault::blockTooLong);
    produced = res.value();
  }
  // The checksum covers the decoded bytes, so it can be compared only after decoding, and a
  // mismatch leaves those bytes in output.
  if (checkIntegrity && maskedCrc(output.first(produced)) != stored) return err(ChunkFault::crcMismatch);
  return results::ok(produced);
}

std::optional<uint64_t> uncompressedLenFramed(std::span<const uint8_t> input) {
  uint64_t sum = 0;
  size_t pos = 0;
  while (pos < input.size()) {
    if (input.size() - pos < 4) return std::nullopt;
    uint8_t type = input[pos];
    size_t dataLen = loadLE(input.data() + pos + 1, 3);
    size_t dataStart = pos + 4;
    if (input.size() - dataStart < dataLen) return std::nullopt;
    uint64_t chunkLen = 0;
    if (type == chunkCompressed) {
      if (dataLen < 4) return std::nullopt;
      // Only the length varint behind the checksum is read; the block itself and its checksum are
      // left to the real decode.
      auto len = uncompressedLen(input.subspan(dataStart + 4, dataLen - 4));
      if (!len) return std::nullopt;
      chunkLen = *len;
    } else if (type == chunkUncompressed) {
      if (dataLen < 4) return std::nullopt;
      chunkLen = dataLen - 4;
    } else if (type < 0x80) {
      return std::nullopt;
    }
    if (chunkLen > maxBlockLen) return std::nullopt;
    sum += chunkLen;
    pos = dataStart + dataLen;
  }
  return sum;
}

results::Result<FramedCounts, FrameError> uncompressFramed(std::span<const uint8_t> input, std::span<uint8_t> output,
                                                           bool checkHeader, bool checkIntegrity) {
  using results::err;
  using results::ok;
  size_t pos = 0;
  if (checkHeader) {
    if (input.size() < sizeof framingHeader || std::memcmp(input.data(), framingHeader, sizeof framingHeader) != 0)
      return err(FrameError::invalidInput);
    pos = sizeof framingHeader;
  }
  size_t written = 0;
  while (pos < input.size()) {
    if (input.size() - pos < 4) return err(FrameError::invalidInput);
    uint8_t type = input[pos];
    size_t dataLen = loadLE(input.data() + pos + 1, 3);
    size_t dataStart = pos + 4;
    if (input.size() - dataStart < dataLen) return err(FrameError::invalidInput);
    auto data = input.subspan(dataStart, dataLen);
    // An identifier may recur between chunks, but each one must match all ten bytes, its length
    // field included. The size test keeps the comparison inside the input.
    if (type == chunkStreamId && (input.size() - pos < sizeof framingHeader ||
                                  std::memcmp(input.data() + pos, framingHeader, sizeof framingHeader) != 0))
      return err(FrameError::invalidInput);
    auto step = decodeFramedChunk(type, data, output.subspan(written), checkIntegrity);
    if (!step) {
      switch (step.error()) {
        // Running out of room is a success that stops in front of the chunk: pos still points at
        // its header, so a caller can resume there with checkHeader off.
        case ChunkFault::noRoom: return ok(FramedCounts{pos, written});
        case ChunkFault::blockTooLong: {
          // A block that fits a chunk but not the room left: stop before it.
          auto declared = uncompressedLen(data.subspan(4));
          if (declared && *declared <= maxBlockLen) return ok(FramedCounts{pos, written});
          return err(FrameError::invalidInput);
        }
        case ChunkFault::crcMismatch: return err(FrameError::crcMismatch);
        case ChunkFault::reservedType: return err(FrameError::unknownChunk);
        // Covers a missing checksum, a bad block and an oversized stored chunk.
        default: return err(FrameError::invalidInput);
      }
    }
    written += step.value();
    pos = dataStart + dataLen;
  }
  return ok(FramedCounts{pos, written});
}

results::Result<std::vector<uint8_t>, FrameError> decodeFramed(std::span<const uint8_t> input, size_t maxSize) {
  using results::err;
  auto len = uncompressedLenFramed(input);
  if (!len || *len > maxDecodedLen(input.size())) {
    // The pre-scan only says "malformed"; a decode into no room names the
    // fault when it lies before the first chunk with data.
    auto res = uncompressFramed(input, std::span<uint8_t>(), true, false);
    // An ok result means that the decode reached a chunk with data before meeting any fault, so
    // the scan's general verdict is returned.
    return err(res ? FrameError::invalidInput : res.error());
  }
  if (*len > maxSize) return err(FrameError::bufferTooSmall);
  std::vector<uint8_t> out(static_cast<size_t>(*len));
  auto res = uncompressFramed(input, out, true, true);
  SVP_TRY(res);
  // Because uncompressFramed also returns ok when it stops for lack of room, the count has to be
  // compared with the expected total.
  if (res.value().written != out.size()) return err(FrameError::invalidInput);
  return results::ok(std::move(out));
}

size_t maxCompressedLenFramed(size_t n) {
  if (n == 0) return sizeof framingHeader;
  // Rounds up, so 65,537 bytes make two pieces.
  size_t pieces = (n + maxBlockLen - 1) / maxBlockLen;
  return sizeof framingHeader + pieces * 65544 + 10954;
}

size_t framedEncodeRoom(size_t n) {
  size_t pieces = (n + maxBlockLen - 1) / maxBlockLen;
  // The 11 is the chunk header, checksum and longest varint written ahead of a block. A short last
  // piece is given a full block's room as well.
  return sizeof framingHeader + pieces * (11 + maxCompressedLen(maxBlockLen));
}

size_t compressFramed(std::span<const uint8_t> input, uint8_t* out) {
  std::memcpy(out, framingHeader, sizeof framingHeader);
  size_t pos = sizeof framingHeader;
  for (size_t off = 0; off < input.size(); off += maxBlockLen) {
    auto piece = input.subspan(off, std::min(maxBlockLen, input.size() - off));
    size_t n = piece.size();
    uint32_t crc = maskedCrc(piece);
    uint8_t* chunk = out + pos;
    // Header (4), checksum (4), length varint (at most 3 for 64 KiB), block.
    size_t varintLen = 0;
    // Writes seven bits at a time, lowest first: a full piece of 65,536 bytes becomes 0x80 0x80
    // 0x04.
    for (uint64_t v = n;; v >>= 7) {
      chunk[8 + varintLen++] = static_cast<uint8_t>(v < 0x80 ? v : (v | 0x80));
      if (v < 0x80) break;
    }
    // The block is compressed straight into its final place; the type and length bytes are filled
    // in afterwards because they depend on its size.
    size_t blockLen = encodeBlock(piece, std::span<uint8_t>(chunk + 8 + varintLen, maxCompressedLen(n)));
    size_t dataLen = 0;
    // Compression is kept only if the block saves at least an eighth of the piece, rounded down: a
    // full piece must shrink to 57,344 bytes or fewer.
    if (blockLen <= n - n / 8) {
      chunk[0] = chunkCompressed;
      dataLen = 4 + varintLen + blockLen;
    } else {
      chunk[0] = chunkUncompressed;
      // A stored body has no varint, so it starts right after the checksum and overwrites the
      // compressed attempt. The input must not overlap out, as its bytes are needed again here.
      std::memcpy(chunk + 8, piece.data(), n);
      // The length field counts the checksum but not the four header bytes, which are added when
      // pos advances.
      dataLen = 4 + n;
    }
    chunk[1] = static_cast<uint8_t>(dataLen);
    chunk[2] = static_cast<uint8_t>(dataLen >> 8);
    chunk[3] = static_cast<uint8_t>(dataLen >> 16);
    for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    pos += 4 + dataLen;
  }
  return pos;
}

std::vector<uint8_t> encodeFramed(std::span<const uint8_t> input) {
  std::vector<uint8_t> out(framedEncodeRoom(input.size()));
  // The buffer starts at worst-case working size and is cut to the bytes written.
  out.resize(compressFramed(input, out.data()));
  return out;
}

}  // namespace snappy
