/*
 * Compresses data into Snappy elements, one independent block of up to 64 KiB at a time. Within a
 * block, a hash table maps four-byte words to their latest recorded position; a verified hit
 * becomes a copy, and the bytes since the last copy go out first as a literal. Matches never reach
 * into an earlier block, because each call starts with a cleared table and sees only its own
 * input.
 */
#include <cstring>

#include "results/errors.hpp"
#include "snappy/snappy.hpp"
#include "utils/leb128.hpp"

namespace snappy {

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// The shift leaves 14 bits, enough for the largest table of 16384 entries; the mask narrows that
// for smaller tables.
inline uint32_t hashWord(uint32_t w, uint32_t mask) { return ((w * 0x1E35A7BDu) >> 18) & mask; }

inline uint8_t* literal(uint8_t* op, const uint8_t* src, size_t len, bool canOverRead) {
  // The length is stored minus one, so len must be at least 1. A 100-byte literal gives m = 99 and
  // is written as 0xF0, 99, then the bytes.
  size_t m = len - 1;
  if (m < 60) {
    *op++ = static_cast<uint8_t>(m << 2);
    // Short literals copy 16 bytes at once; the output margin covers it.
    if (len <= 16 && canOverRead) {
      std::memcpy(op, src, 16);
      return op + len;
    }
  } else if (m < 256) {
    *op++ = 60 << 2;
    *op++ = static_cast<uint8_t>(m);
  } else {
    *op++ = 61 << 2;
    *op++ = static_cast<uint8_t>(m);
    *op++ = static_cast<uint8_t>(m >> 8);
  }
  std::memcpy(op, src, len);
  return op + len;
}

inline uint8_t* copyElement(uint8_t* op, size_t offset, size_t len) {
  while (len >= 68) {
    *op++ = 0xFE;
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
    len -= 64;
  }
  // Lengths 65 to 67 give up 60 rather than 64, so that at least 4 remain for the last element: 67
  // becomes 60 + 7, not 64 + 3.
  if (len > 64) {
    *op++ = 0xEE;
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
    len -= 60;
  }
  // The short form has three bits for len - 4 and eleven for the offset, hence lengths 4 to 11 and
  // offsets below 2048.
  if (len < 12 && offset < 2048) {
    *op++ = static_cast<uint8_t>(((len - 4) << 2) | ((offset >> 8) << 5) | 1);
    *op++ = static_cast<uint8_t>(offset);
  } else {
    *op++ = static_cast<uint8_t>(((len - 1) << 2) | 2);
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
  }
  return op;
}

// Length of the common prefix of a and b, b limited by end.
inline size_t matchLength(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  const uint8_t* start = b;
  while (end - b >= 16) {
    uint64_t x = load64(a) ^ load64(b);
    // With little-endian loads the lowest set bit lies in the first differing byte: bit 19 gives
    // 19 >> 3 = 2 more equal bytes.
    if (x != 0) return static_cast<size_t>(b - start) + (static_cast<size_t>(__builtin_ctzll(x)) >> 3);
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<size_t>(b - start);
}

}  // namespace

size_t emitLiteral(uint8_t* output, std::span<const uint8_t> lit) {
  return static_cast<size_t>(literal(output, lit.data(), lit.size(), false) - output);
}

size_t encodeBlock(std::span<const uint8_t> input, std::span<uint8_t> output) {
  const size_t n = input.size();
  SVP_ASSERT(n >= 1 && n <= maxBlockLen, "snappy block of invalid size");
  SVP_ASSERT(output.size() > 16 + n + n / 6, "snappy output buffer too small");
  const uint8_t* in = input.data();
  uint8_t* op = output.data();
  if (n <= 16) return emitLiteral(op, input);

  size_t tableSize = 256;
  while (tableSize < n && tableSize < 16384) tableSize <<= 1;
  const uint32_t mask = static_cast<uint32_t>(tableSize - 1);
  // Sixteen bits hold any position, since a block has at most 65,536 bytes. A cleared entry reads
  // as position 0, which is a real candidate; the search therefore starts at 1, keeping offsets
  // above zero.
  uint16_t table[16384];
  std::memset(table, 0, tableSize * sizeof(uint16_t));

  const size_t limit = n - 15;  // the last 15 bytes never start a match
  const uint8_t* end = in + n;
  size_t nextEmit = 0;
  size_t ip = 1;
  for (;;) {
    // Find a match at or after ip.
    size_t p = ip;
    size_t candidate = 0;
    bool found = false;
    size_t skip = 32;
    if (ip + 16 <= limit) {
      for (size_t g = 0; g < 16 && !found; g += 4) {
        // One load supplies the four overlapping words that start at bytes 0 to 3 of this group.
        uint64_t w = load64(in + ip + g);
        for (size_t k = 0; k < 4; ++k) {
          auto word = static_cast<uint32_t>(w >> (8 * k));
          uint32_t h = hashWord(word, mask);
          size_t q = table[h];
          table[h] = static_cast<uint16_t>(ip + g + k);
          // Different words can share a slot, so the bytes themselves are compared before a match
          // is accepted.
          if (load32(in + q) == word) {
            p = ip + g + k;
            candidate = q;
            found = true;
            break;
          }
        }
      }
      p = found ? p : ip + 16;
      // Counts the 16 misses above as if the loop below had made them: 32 + 16.
      skip = 48;
    }
    while (!found && p <= limit) {
      uint32_t word = load32(in + p);
      uint32_t h = hashWord(word, mask);
      size_t q = table[h];
      table[h] = static_cast<uint16_t>(p);
      if (load32(in + q) == word) {
        candidate = q;
        found = true;
        break;
      }
      // The stride grows as misses pile up, so incompressible data is crossed quickly: 32 probes
      // one byte apart raise skip to 64, and the next ones are two apart.
      size_t step = skip >> 5;
      skip += step;
      p += step;
    }
    if (!found) break;

    if (p > nextEmit) op = literal(op, in + nextEmit, p - nextEmit, nextEmit + 16 <= n);
    for (;;) {
      size_t len = 4 + matchLength(in + candidate + 4, in + p + 4, end);
      op = copyElement(op, p - candidate, len);
      p += len;
      nextEmit = p;
      if (p > limit) break;
      // Indexes the position just before the end of the copy too, then tries for another copy at p
      // directly, with no literal in between.
      uint32_t prev = load32(in + p - 1);
      table[hashWord(prev, mask)] = static_cast<uint16_t>(p - 1);
      uint32_t word = load32(in + p);
      uint32_t h = hashWord(word, mask);
      candidate = table[h];
      table[h] = static_cast<uint16_t>(p);
      if (load32(in + candidate) != word) break;
    }
    if (p > limit) break;
    // Position p was just tried and recorded, so the search resumes after it; nextEmit stays at p,
    // and that byte joins the next literal.
    ip = p + 1;
    if (ip > limit) break;
  }
  if (nextEmit < n) op = literal(op, in + nextEmit, n - nextEmit, false);
  return static_cast<size_t>(op - output.data());
}

namespace {
size_t putVarint(uint8_t* out, uint64_t v) { return static_cast<size_t>(utils::Leb128::put(out, v) - out); }
}  // namespace

std::vector<uint8_t> encode(std::span<const uint8_t> input) {
  std::vector<uint8_t> out(maxCompressedLen(input.size()) + 10);
  size_t pos = putVarint(out.data(), input.size());
  // Empty input runs no block and yields only the length varint.
  for (size_t off = 0; off < input.size(); off += maxBlockLen) {
    size_t len = std::min(maxBlockLen, input.size() - off);
    pos += encodeBlock(input.subspan(off, len), std::span<uint8_t>(out).subspan(pos));
  }
  out.resize(pos);
  return out;
}

}  // namespace snappy
