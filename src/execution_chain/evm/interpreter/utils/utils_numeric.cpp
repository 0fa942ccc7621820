/*
 * Reads stretches of a byte array that may run past its end, with the missing bytes taken as
 * zeros. The numeric readers copy through a zeroed 32-byte buffer, and an empty window gives 0;
 * the vector reader clips for itself because its size is not bound to 32.
 */
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "uint256/endians2.hpp"

namespace execution_chain::utils_numeric {

namespace {

// The window x[first .. min(last, len - 1, first + 31)] at the start of a
// zeroed 32-byte buffer; false when the window is empty.
bool window(std::span<const uint8_t> x, int64_t first, int64_t last, std::array<uint8_t, 32>& buf) {
  SVP_ASSERT(first >= 0, "rangeToPadded: negative first");
  const int64_t len = static_cast<int64_t>(x.size());
  // With 10 bytes, first = 8 and last = 39, last becomes 9 and two bytes are copied, which end up
  // as the most significant ones.
  last = std::min({last, len - 1, first + 31});
  if (last < first) return false;
  std::memcpy(buf.data(), x.data() + first, static_cast<size_t>(last - first + 1));
  return true;
}

UInt256 readBigEndian(const uint8_t* p, size_t n) { return uint256::fromBytesBE<256>(std::span<const uint8_t>(p, n)); }

}  // namespace

UInt256 rangeToPaddedU256(std::span<const uint8_t> x, int64_t first, int64_t last) {
  // Repeated from window because the whole-word path below bypasses it.
  SVP_ASSERT(first >= 0, "rangeToPadded: negative first");
  // A whole word inside x needs no copy.
  if (last - first >= 31 && first <= static_cast<int64_t>(x.size()) - 32) return readBigEndian(x.data() + first, 32);
  std::array<uint8_t, 32> buf{};
  if (!window(x, first, last, buf)) return UInt256{};
  return readBigEndian(buf.data(), 32);
}

UInt256 rangeToPadded(std::span<const uint8_t> x, int64_t first, int64_t last, int64_t size) {
  SVP_ASSERT(size >= 0 && size <= 32, "rangeToPadded: size out of range");
  std::array<uint8_t, 32> buf{};
  if (!window(x, std::max<int64_t>(first, 0), last, buf)) return UInt256{};
  // The padding counts as digits: a single byte 0x12 read with size 2 gives 0x1200.
  return readBigEndian(buf.data(), static_cast<size_t>(size));
}

std::vector<uint8_t> rangeToPadded(std::span<const uint8_t> x, int64_t first, int64_t size) {
  SVP_ASSERT(size >= 0, "rangeToPadded: negative size");
  int64_t last;
  // last gets its value inside the assertion, so the macro must evaluate its argument in every
  // build.
  SVP_ASSERT(!__builtin_add_overflow(first, size - 1, &last), "rangeToPadded: first + size overflows");
  const int64_t lo = std::max<int64_t>(first, 0);
  // A negative first shortens the copy instead of padding the front: first = -2 and size = 4 give
  // bytes 0 and 1, then two zeros.
  const int64_t hi = std::min({static_cast<int64_t>(x.size()) - 1, last, lo + size - 1});
  std::vector<uint8_t> out(static_cast<size_t>(size), 0);
  if (hi >= lo) std::memcpy(out.data(), x.data() + lo, static_cast<size_t>(hi - lo + 1));
  return out;
}

}  // namespace execution_chain::utils_numeric
