#pragma once
// Word-wide search for the bytes that end a run of ordinary string bytes.

#include <cstdint>
#include <cstring>

namespace json_serialization::detail {

// The first byte in [p, e) that is a double quote, a backslash or a control
// byte (0x00-0x1F); e when there is none. Eight bytes per step: each test
// flags its lowest hit exactly (false hits lie only above a true one).
inline const uint8_t* findSpecial(const uint8_t* p, const uint8_t* e) {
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

}  // namespace json_serialization::detail
