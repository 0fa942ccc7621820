/*
 * Decodes hex text one digit at a time, holding each high nibble until its partner arrives, and
 * wipes memory through explicit_bzero, which the compiler does not optimize away.
 */
#include "hashes/utils.hpp"

#include <string.h>
#include <cstring>

#include "utils/hexdigits.hpp"

namespace hashes {

namespace {
int hexValue(char c) noexcept { return utils::hexDigitValue(c); }
}  // namespace

int hexToBytes(std::string_view text, std::span<uint8_t> destination, HexFlags flags) noexcept {
  if (text.empty()) return 0;
  size_t i = 0;
  if ((static_cast<uint8_t>(flags) & static_cast<uint8_t>(HexFlags::SkipPrefix)) != 0 && text.size() >= 2) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      if (text.size() == 2) return 0;
      i = 2;
    } else if (text[0] == 'x' || text[0] == 'X') {
      i = 1;
    }
  }
  size_t c = 0;
  int pending = -1;
  for (; i < text.size(); ++i) {
    const int v = hexValue(text[i]);
    if (v < 0) break;
    if (pending < 0) {
      // Tested when a new pair starts, so a held nibble is sure to have a free byte, which the
      // write after the loop relies on.
      if (c == destination.size()) return static_cast<int>(c);
      pending = v;
    } else {
      destination[c++] = static_cast<uint8_t>(pending * 16 + v);
      pending = -1;
    }
  }
  // An odd digit count ends here: "abc" gives AB C0 and returns 2.
  if (pending >= 0) {
    destination[c] = static_cast<uint8_t>(pending * 16);
    return static_cast<int>(c + 1);
  }
  return static_cast<int>(c);
}

void secureZero(void* p, size_t n) noexcept { explicit_bzero(p, n); }

}  // namespace hashes
