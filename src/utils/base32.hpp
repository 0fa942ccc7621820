#pragma once
// Base-32 (RFC 4648 base32 and base32hex), upper or lower case, with or
// without "=" padding. Decoding is case-sensitive: a kind accepts exactly
// its own alphabet. Buffer forms never raise or allocate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/errors.hpp"
#include "utils/basen_common.hpp"

namespace utils {

enum class Base32Status : uint8_t { Failed, Done, BadInput, ShortBuffer };
constexpr const char* enumName(Base32Status s) noexcept {
  constexpr const char* names[] = {"Failed", "Done", "BadInput", "ShortBuffer"};
  return names[static_cast<size_t>(s)];
}

using results::CatchableError;
SVP_DECLARE_ERROR(Base32Error, CatchableError);

// Writes the 5-bit values of `count` (1 to 5) bytes, most significant first;
// returns how many values it wrote (2, 4, 5, 7 or 8).
size_t convert5to8(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t count) noexcept;
// Packs `count` (0 to 8) 5-bit values into bytes; returns the bytes written
// (0, 0, 1, 1, 2, 3, 3, 4, 5); leftover low bits are dropped.
size_t convert8to5(std::span<const uint8_t> src, std::span<uint8_t> dst, size_t count) noexcept;

namespace basen {
struct Base32Spec {
  std::array<char, 32> alphabet;
  bool pad;
};
}  // namespace basen

template <basen::Base32Spec S>
struct Base32Kind {
  static constexpr std::array<uint8_t, 128> kTable = basen::decodeTable(S.alphabet);

  static constexpr size_t encodedLength(size_t n) noexcept {
    if constexpr (S.pad) return (n / 5) * 8 + (n % 5 != 0 ? 8 : 0);
    else return (n / 5) * 8 + ((n % 5) * 8 + 4) / 5;
  }
  static constexpr size_t decodedLength(size_t n) noexcept { return (n / 8) * 5 + ((n % 8) * 5) / 8; }

  static Base32Status encode(std::span<const uint8_t> src, std::span<char> dst, size_t& outlen) noexcept {
    outlen = 0;
    if (src.empty()) return Base32Status::Done;
    size_t need = encodedLength(src.size());
    if (dst.size() < need) {
      outlen = need;
      return Base32Status::ShortBuffer;
    }
    uint8_t vals[8];
    size_t o = 0;
    for (size_t i = 0; i < src.size(); i += 5) {
      size_t count = src.size() - i < 5 ? src.size() - i : 5;
      size_t k = convert5to8(src.subspan(i, count), vals, count);
      for (size_t j = 0; j < k; ++j) dst[o++] = S.alphabet[vals[j]];
    }
    if constexpr (S.pad) {
      while (o < need) dst[o++] = '=';
    }
    outlen = o;
    return Base32Status::Done;
  }

  static Base32Status decode(std::string_view src, std::span<uint8_t> dst, size_t& outlen) noexcept {
    outlen = 0;
    if (src.empty()) return Base32Status::Done;
    size_t need = decodedLength(src.size());
    if (dst.size() < need) {
      outlen = need;
      return Base32Status::ShortBuffer;
    }
    size_t n = src.size();
    if constexpr (S.pad) {
      while (n > 0 && src[n - 1] == '=') --n;
    }
    uint8_t vals[8];
    size_t o = 0;
    for (size_t i = 0; i < n; i += 8) {
      size_t count = n - i < 8 ? n - i : 8;
      if (count == 1 || count == 3 || count == 6) return Base32Status::BadInput;
      for (size_t j = 0; j < count; ++j) {
        uint8_t v = basen::lookup(kTable, src[i + j]);
        if (v == basen::kInvalid) return Base32Status::BadInput;
        vals[j] = v;
      }
      o += convert8to5(std::span<const uint8_t>(vals, count), dst.subspan(o), count);
    }
    outlen = o;
    return Base32Status::Done;
  }

  // A new string; empty when the encoding fails.
  static std::string encode(std::span<const uint8_t> src) { return basen::encodeToString<Base32Kind>(src); }

  // New bytes; raises Base32Error "Incorrect base32 string" on bad text.
  static std::vector<uint8_t> decode(std::string_view text) {
    return basen::decodeToBytes<Base32Kind, Base32Error>(text, "Incorrect base32 string");
  }
};

namespace basen {
inline constexpr auto kB32Upper = alpha("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
inline constexpr auto kB32Lower = alpha("abcdefghijklmnopqrstuvwxyz234567");
inline constexpr auto kB32HexUpper = alpha("0123456789ABCDEFGHIJKLMNOPQRSTUV");
inline constexpr auto kB32HexLower = alpha("0123456789abcdefghijklmnopqrstuv");
}  // namespace basen

using Base32Upper = Base32Kind<basen::Base32Spec{basen::kB32Upper, false}>;
using Base32Lower = Base32Kind<basen::Base32Spec{basen::kB32Lower, false}>;
using Base32UpperPad = Base32Kind<basen::Base32Spec{basen::kB32Upper, true}>;
using Base32LowerPad = Base32Kind<basen::Base32Spec{basen::kB32Lower, true}>;
using HexBase32Upper = Base32Kind<basen::Base32Spec{basen::kB32HexUpper, false}>;
using HexBase32Lower = Base32Kind<basen::Base32Spec{basen::kB32HexLower, false}>;
using HexBase32UpperPad = Base32Kind<basen::Base32Spec{basen::kB32HexUpper, true}>;
using HexBase32LowerPad = Base32Kind<basen::Base32Spec{basen::kB32HexLower, true}>;

}  // namespace utils
