/*
 * Raises the defect for assign between spans of unequal length, target size first.
 */
#include "utils/assign2.hpp"

namespace utils::detail {

void raiseAssignLengthDefect(size_t target, size_t source) {
  results::raiseAssertionDefect("Target and source lengths don't match: " + std::to_string(target) + " vs " +
                                std::to_string(source));
}

}  // namespace utils::detail
