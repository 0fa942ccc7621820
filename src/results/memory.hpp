#pragma once
// Allocations whose size outside input chose: a request's body, a message,
// an answer. The host may refuse one (an address-space limit), and that is
// the failure of the input that asked for it, not a defect of the process:
// such an allocation runs through `allocateOr`, which turns the refusal into
// the layer's own recoverable error. Every other failed allocation stays
// fatal: it leaves no request to blame.

#include <new>
#include <utility>

namespace results {

// Runs `run()`: false when the host refused it memory (for a caller that
// must end its input's work before it can raise).
template <class Run>
bool allocated(Run&& run) {
  try {
    std::forward<Run>(run)();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Returns what `run()` returns; a std::bad_alloc it throws becomes the
// error `failure()` makes, thrown in its place once the refused memory is
// let go.
template <class Run, class Failure>
decltype(auto) allocateOr(Run&& run, Failure&& failure) {
  try {
    return std::forward<Run>(run)();
  } catch (const std::bad_alloc&) {
  }
  throw std::forward<Failure>(failure)();
}

}  // namespace results
