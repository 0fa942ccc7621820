/*
 * Builds the messages for the two checks assignSlice makes and raises them as defects.
 */
#include "utils/arrayops.hpp"

namespace utils::detail {

void raiseSliceLengthDefect(size_t sliceLen, size_t srcLen) {
  results::raiseAssertionDefect("different lengths for slice assignment: " + std::to_string(sliceLen) + " vs " +
                                std::to_string(srcLen));
}

void raiseSliceIndexDefect(ptrdiff_t a, ptrdiff_t b, size_t len) {
  ptrdiff_t bad = a < 0 ? a : b;
  // Signed arithmetic, so an empty destination gives an upper bound of -1, not a wrapped size.
  std::string msg = "index " + std::to_string(bad) + " not in 0 .. " + std::to_string(static_cast<ptrdiff_t>(len) - 1);
  results::raiseDefect("IndexDefect", msg);
}

}  // namespace utils::detail
