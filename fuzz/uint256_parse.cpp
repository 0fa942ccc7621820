// Text and byte readers of the 256-bit integers against GMP: any input either
// reads as GMP reads its digits (modulo 2^256) or raises ValueError.

#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "results/errors.hpp"
#include "uint256/uint256.hpp"

namespace {

using uint256::UInt256;

UInt256 fromMpzMod(mpz_t z) {
  mpz_fdiv_r_2exp(z, z, 256);
  UInt256 r;
  size_t count = 0;
  mpz_export(r.limbs.data(), &count, -1, 8, 0, 0, z);
  return r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void checkText(std::string_view text, unsigned radix) {
  UInt256 got;
  try {
    got = uint256::parse(text, radix);
  } catch (const results::ValueError&) {
    return;
  }
  // Accepted: the digits GMP sees after dropping the prefix and separators
  // give the same value.
  std::string digits;
  size_t i = 0;
  if (radix == 16 && text.size() >= 2 && text[0] == '0' && (text[1] | 0x20) == 'x') i = 2;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' || c == ' ' || c == '\t') continue;
    digits += c;
  }
  mpz_t z;
  mpz_init(z);
  if (!digits.empty()) check(mpz_set_str(z, digits.c_str(), static_cast<int>(radix)) == 0);
  check(fromMpzMod(z) == got);
  // The canonical text is GMP's text of the wrapped value and reads back as
  // the same value.
  const std::string canonical = uint256::toString(got, radix);
  char* gmpText = mpz_get_str(nullptr, static_cast<int>(radix), z);
  check(canonical == gmpText);
  void (*freeFunc)(void*, size_t) = nullptr;
  mp_get_memory_functions(nullptr, nullptr, &freeFunc);
  freeFunc(gmpText, std::char_traits<char>::length(gmpText) + 1);
  mpz_clear(z);
  check(uint256::parse(canonical, radix) == got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkText(text, 10);
  checkText(text, 16);

  const UInt256 v = uint256::fromBytesBE(std::span<const uint8_t>(data, size));
  mpz_t z;
  mpz_init(z);
  mpz_import(z, size < 32 ? size : 32, 1, 1, 1, 0, data);
  check(fromMpzMod(z) == v);
  mpz_clear(z);
  const auto be = uint256::toBytesBE(v);
  check(uint256::fromBytesBE(be) == v);
  return 0;
}
