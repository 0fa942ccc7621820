#include "utils/ctops.hpp"

#include "results/errors.hpp"

namespace utils {

bool isEqual(CT, std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  // Lengths are public (key sizes); only the contents must not leak.
  if (a.size() != b.size()) return false;
  SVP_ASSERT(!a.empty(), "len(a) > 0 and len(b) > 0");
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile uint8_t acc = 0;
  for (size_t i = a.size(); i-- > 0;) acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
  return acc == 0;
}

}  // namespace utils
