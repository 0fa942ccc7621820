#pragma once
// Base-64 (RFC 4648 base64 and base64url), with or without "=" padding.
// Decoding accepts exactly the kind's alphabet ("=" only as trailing
// padding of the padded kinds). Buffer forms never raise or allocate.
//
// The length functions give the sizes the operations demand, not exact
// sizes: encodedLength counts one character more than any encoding writes,
// and decodedLength is 4/3 of the text length. The exact size comes back in
// `outlen`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/errors.hpp"
#include "utils/basen_common.hpp"

namespace utils {

enum class Base64Status : uint8_t { Failed, Done, BadInput, ShortBuffer };
constexpr const char* enumName(Base64Status s) noexcept {
  constexpr const char* names[] = {"Failed", "Done", "BadInput", "ShortBuffer"};
  return names[static_cast<size_t>(s)];
}

using results::CatchableError;
SVP_DECLARE_ERROR(Base64Error, CatchableError);

namespace basen {
struct Base64Spec {
  std::array<char, 64> alphabet;
  bool pad;
};
}  // namespace basen

template <basen::Base64Spec S>
struct Base64Kind {
  static constexpr std::array<uint8_t, 128> kTable = basen::decodeTable(S.alphabet);

  static constexpr size_t encodedLength(size_t n) noexcept { return ((n + 2) / 3) * 4 + 1; }
  static constexpr size_t decodedLength(size_t n) noexcept {
    if constexpr (S.pad) return ((n + 2) / 3) * 4;
    else return (4 * n + 2) / 3;
  }

  static Base64Status encode(std::span<const uint8_t> src, std::span<char> dst, size_t& outlen) noexcept {
    size_t n = src.size();
    if (dst.size() < encodedLength(n)) {
      outlen = encodedLength(n);
      return Base64Status::ShortBuffer;
    }
    const auto& a = S.alphabet;
    size_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
      uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      dst[o++] = a[(v >> 18) & 0x3F];
      dst[o++] = a[(v >> 12) & 0x3F];
      dst[o++] = a[(v >> 6) & 0x3F];
      dst[o++] = a[v & 0x3F];
    }
    if (n - i == 1) {
      uint32_t v = uint32_t{src[i]} << 16;
      dst[o++] = a[(v >> 18) & 0x3F];
      dst[o++] = a[(v >> 12) & 0x3F];
      if constexpr (S.pad) {
        dst[o++] = '=';
        dst[o++] = '=';
      }
    } else if (n - i == 2) {
      uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8);
      dst[o++] = a[(v >> 18) & 0x3F];
      dst[o++] = a[(v >> 12) & 0x3F];
      dst[o++] = a[(v >> 6) & 0x3F];
      if constexpr (S.pad) dst[o++] = '=';
    }
    outlen = o;
    return Base64Status::Done;
  }

  static Base64Status decode(std::string_view src, std::span<uint8_t> dst, size_t& outlen) noexcept {
    outlen = 0;
    if (src.empty()) return Base64Status::Done;
    size_t need = decodedLength(src.size());
    if (dst.size() < need) {
      outlen = need;
      return Base64Status::ShortBuffer;
    }
    size_t n = src.size();
    if constexpr (S.pad) {
      while (n > 0 && src[n - 1] == '=') --n;
    }
    size_t r = n % 4;
    size_t full = n - r;
    size_t o = 0;
    for (size_t g = 0; g < full; g += 4) {
      uint8_t c0 = basen::lookup(kTable, src[g]), c1 = basen::lookup(kTable, src[g + 1]);
      uint8_t c2 = basen::lookup(kTable, src[g + 2]), c3 = basen::lookup(kTable, src[g + 3]);
      if (((c0 | c1 | c2 | c3) & 0xC0) != 0) {  // kInvalid has these bits, values don't
        // Clear everything written so far (and a little more, within `need`).
        std::memset(dst.data(), 0, g + 3);
        return Base64Status::BadInput;
      }
      uint32_t v = (uint32_t{c0} << 18) | (uint32_t{c1} << 12) | (uint32_t{c2} << 6) | c3;
      dst[o++] = static_cast<uint8_t>(v >> 16);
      dst[o++] = static_cast<uint8_t>(v >> 8);
      dst[o++] = static_cast<uint8_t>(v);
    }
    if (r == 1) return Base64Status::BadInput;
    if (r >= 2) {
      uint8_t c0 = basen::lookup(kTable, src[full]), c1 = basen::lookup(kTable, src[full + 1]);
      uint8_t c2 = r == 3 ? basen::lookup(kTable, src[full + 2]) : 0;
      if (((c0 | c1 | c2) & 0xC0) != 0) return Base64Status::BadInput;
      uint32_t v = (uint32_t{c0} << 18) | (uint32_t{c1} << 12) | (uint32_t{c2} << 6);
      dst[o++] = static_cast<uint8_t>(v >> 16);
      if (r == 3) dst[o++] = static_cast<uint8_t>(v >> 8);
    }
    outlen = o;
    return Base64Status::Done;
  }

  // A new string; empty when the encoding fails.
  static std::string encode(std::span<const uint8_t> src) { return basen::encodeToString<Base64Kind>(src); }

  // New bytes; raises Base64Error "Incorrect base64 string" on bad text.
  static std::vector<uint8_t> decode(std::string_view text) {
    return basen::decodeToBytes<Base64Kind, Base64Error>(text, "Incorrect base64 string");
  }
};

namespace basen {
inline constexpr auto kB64Std = alpha("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
inline constexpr auto kB64Url = alpha("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}  // namespace basen

using Base64 = Base64Kind<basen::Base64Spec{basen::kB64Std, false}>;
using Base64Pad = Base64Kind<basen::Base64Spec{basen::kB64Std, true}>;
using Base64Url = Base64Kind<basen::Base64Spec{basen::kB64Url, false}>;
using Base64UrlPad = Base64Kind<basen::Base64Spec{basen::kB64Url, true}>;

}  // namespace utils
