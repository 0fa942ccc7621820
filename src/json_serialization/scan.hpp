#pragma once
// Word-wide search for the bytes that end a run of ordinary string bytes,
// and the quick measure of a value written compact.

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_serialization/types.hpp"

namespace json_serialization::detail {

// The first byte in [p, e) that is a double quote, a backslash or a control
// byte (0x00-0x1F); e when there is none. Thirty-two, then sixteen bytes
// per step where SSE2 is there (a third of the instructions of the
// word-wide step, on the megabytes of hex strings a batch of blocks
// brings), then eight: each word-wide test flags its lowest hit exactly
// (false hits lie only above a true one).
inline const uint8_t* findSpecial(const uint8_t* p, const uint8_t* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // The bytes of `v` that end a run, one bit each.
  const auto hits = [&](const uint8_t* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // v <= 0x1F unsigned: the smaller of the two is v itself.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  // One branch for both halves of thirty-two bytes: the long hex strings
  // (blooms, data) take half the steps.
  while (e - p >= 32) {
    const unsigned m = hits(p) | (hits(p + 16) << 16);
    if (m != 0) return p + __builtin_ctz(m);
    p += 32;
  }
  while (e - p >= 16) {
    const unsigned m = hits(p);
    if (m != 0) return p + __builtin_ctz(m);
    p += 16;
  }
#endif
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  while (e - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t q = w ^ (ones * '"');
    uint64_t b = w ^ (ones * '\\');
    uint64_t hits = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w);
    hits &= highs;
    if (hits != 0) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
  while (p < e && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The length of the one JSON value that begins at p, when it is written the
// way a capture of it would be written, so that the capture is the input's
// own bytes: no white space or comments, strings free of escapes and control
// bytes, numbers in the strict grammar (no sign '+', no leading '.', no
// leading zero), no trailing commas; and when reading it the full way at the
// nesting depth `depth` under `conf` would pass every limit. 0 when any of
// that fails, when what follows the value is not what may end it (a comma,
// a closing bracket or white space), or when it may go on past e (a number
// that reaches e): the
// caller then reads it the full way, which raises what is wrong, if
// anything. Reads nothing at or past e. Containers nest up to 1024 levels
// here; deeper ones go the full way. A reader with element or member limits
// always goes the full way.
size_t compactValueLength(const uint8_t* p, const uint8_t* e, const JsonReaderConf& conf, int64_t depth);

}  // namespace json_serialization::detail
