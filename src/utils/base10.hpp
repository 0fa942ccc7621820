#pragma once
// Decimal text of unsigned integers: printing without a division per digit,
// strict parsing with typed errors (never raises).

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"

namespace utils {

// The digits of a value in a fixed record: data[0 .. len-1], most
// significant first, the rest zero.
template <class T>
struct Base10Buf {
  std::array<uint8_t, std::numeric_limits<T>::digits10 + 1> data{};
  int8_t len = 0;

  std::string_view view() const& noexcept {
    return {reinterpret_cast<const char*>(data.data()), static_cast<size_t>(len)};
  }
  std::string_view view() const&& = delete;  // would outlive the record
};

template <class T>
concept Base10Int = std::same_as<T, uint64_t> || std::same_as<T, uint32_t> || std::same_as<T, uint16_t>;

// Why a decimal text did not parse (or did not fit the caller's room).
enum class Base10Error : uint8_t {
  noSpace,     // the destination is shorter than the digits (the caller's room)
  missing,     // the text is empty
  nonDecimal,  // a character other than 0-9, the first one found decides
  overflow,    // the value does not fit the type
};
constexpr std::string_view errorText(Base10Error e) noexcept {
  switch (e) {
    case Base10Error::noSpace: return "Not enough space to store decimal value";
    case Base10Error::missing: return "Missing decimal value";
    case Base10Error::nonDecimal: return "Non-decimal character encountered";
    case Base10Error::overflow: return "Integer overflow";
  }
  return "?";
}
inline void appendText(std::string& out, Base10Error e) { out += errorText(e); }

struct Base10 {
  // Number of decimal digits of v (1 to 20).
  static constexpr int8_t encodedLength(uint64_t v) noexcept {
    if (v < 10ULL) return 1;
    if (v < 100ULL) return 2;
    if (v < 1000ULL) return 3;
    if (v < 10000ULL) return 4;
    if (v < 100000ULL) return 5;
    if (v < 1000000ULL) return 6;
    if (v < 10000000ULL) return 7;
    if (v < 100000000ULL) return 8;
    if (v < 1000000000ULL) return 9;
    if (v < 10000000000ULL) return 10;
    if (v < 100000000000ULL) return 11;
    if (v < 1000000000000ULL) return 12;
    return static_cast<int8_t>(12 + encodedLength(v / 1000000000000ULL));
  }

  template <Base10Int T>
  static std::string toString(T v) {
    std::string out(static_cast<size_t>(encodedLength(v)), '\0');
    writeDigits(reinterpret_cast<uint8_t*>(out.data()), out.size(), v);
    return out;
  }

  // Writes the digits at the start of dst and returns their count.
  template <Base10Int T>
  static results::Result<int8_t, Base10Error> toBytes(T v, std::span<uint8_t> dst) noexcept {
    int8_t n = encodedLength(v);
    if (dst.size() < static_cast<size_t>(n)) return results::err(Base10Error::noSpace);
    writeDigits(dst.data(), static_cast<size_t>(n), v);
    return results::ok(n);
  }

  template <Base10Int T>
  static Base10Buf<T> toBytes(T v) noexcept {
    Base10Buf<T> buf;
    buf.len = encodedLength(v);
    writeDigits(buf.data.data(), static_cast<size_t>(buf.len), v);
    return buf;
  }

  // v * 10 + d (d a digit's value) when that fits T; false, v unchanged,
  // when it does not. The one step of every decimal reader, including the
  // ones with their own grammar around the digits (signs, underscores,
  // dates).
  template <std::integral T>
  static constexpr bool pushDigit(T& v, unsigned d) noexcept {
    if (v > static_cast<T>((std::numeric_limits<T>::max() - static_cast<T>(d)) / 10)) return false;
    v = static_cast<T>(v * 10 + static_cast<T>(d));
    return true;
  }

  // Strict parse: digits only (leading zeros allowed), no sign, blank or prefix.
  template <Base10Int T>
  static results::Result<T, Base10Error> decode(std::string_view text) noexcept {
    if (text.empty()) return results::err(Base10Error::missing);
    T v = 0;
    for (char c : text) {
      auto d = static_cast<uint8_t>(static_cast<uint8_t>(c) - uint8_t{'0'});
      if (d > 9) return results::err(Base10Error::nonDecimal);
      if (!pushDigit(v, d)) return results::err(Base10Error::overflow);
    }
    return results::ok(v);
  }

 private:
  static const char kDigitPairs[201];

  // Writes the n digits of v into out[0 .. n-1], two at a time from the end.
  static void writeDigits(uint8_t* out, size_t n, uint64_t v) noexcept {
    size_t i = n;
    while (v >= 100) {
      size_t k = static_cast<size_t>(v % 100) * 2;
      v /= 100;
      out[--i] = static_cast<uint8_t>(kDigitPairs[k + 1]);
      out[--i] = static_cast<uint8_t>(kDigitPairs[k]);
    }
    if (v >= 10) {
      size_t k = static_cast<size_t>(v) * 2;
      out[--i] = static_cast<uint8_t>(kDigitPairs[k + 1]);
      out[--i] = static_cast<uint8_t>(kDigitPairs[k]);
    } else {
      out[--i] = static_cast<uint8_t>('0' + v);
    }
  }
};

}  // namespace utils
