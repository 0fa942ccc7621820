/*
 * Turns broken preconditions and invariants of a batch pass into defects with a formatted message;
 * no function here returns, so callers need no fallback value after the call.
 */
#include "ssz_serialization/batch_roots.hpp"

#include <string>

namespace ssz_serialization::batch_detail {

void raiseIndex(int64_t index, size_t size) {
  // The cast comes before the subtraction so that an empty sequence reads "0 .. -1" instead of
  // wrapping to a huge bound.
  results::raiseDefect("IndexDefect", "index " + std::to_string(index) + " not in 0 .. " +
                                          std::to_string(static_cast<int64_t>(size) - 1));
}

void raiseOverflow(const char* what) {
  results::raiseDefect("OverflowDefect", std::string("over- or underflow: ") + what);
}

void raiseInvalidIndex(GeneralizedIndex g) {
  results::raiseAssertionDefect("ssz_serialization/merkleization `index >= 1.GeneralizedIndex` " + std::to_string(g));
}

void raiseAssert(const char* condition) {
  results::raiseAssertionDefect(std::string("ssz_serialization/merkleization `") + condition + "` ");
}

void raiseChunkNotSupported(int64_t chunk) {
  results::raiseAssertionDefect("Chunk not supported: " + std::to_string(chunk));
}

void raiseUnexpectedDepth() { results::raiseAssertionDefect("Unexpected depth"); }

// An unreachable index ends the pass earlier with none; this is for a successful count that misses
// the plan, as 4 of 6 entries for three indices.
void raiseConsumed(int64_t consumed, size_t planned) {
  results::raiseAssertionDefect("ssz_serialization/merkleization `w.get == loopOrder.len` " + std::to_string(consumed) +
                                " of " + std::to_string(planned));
}

}  // namespace ssz_serialization::batch_detail
