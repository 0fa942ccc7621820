#pragma once
// Timers and sleeping on the calling thread's loop.

#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/time.hpp"

namespace orvane {

// A future that completes `d` after the call (on the loop's first timer
// check at or past the deadline, never inside the call). Cancelling it
// clears its timer. A deadline past the 64-bit range (InfiniteDuration or
// any span that large) arms nothing: the sleep only ends by cancellation.
// Raises: CancelledError.
Future<void> sleepAsync(Duration d);

// A future that completes on a later turn of the loop, once the waits
// queued before it have each had theirs: one such wait ends per turn, after
// the turn's I/O, timers and ticks. Long work that yields with it takes one
// slice per turn, however many such tasks there are, so a short request
// waits for one slice at each of its steps, not for a slice of each.
// Raises: CancelledError.
Future<void> nextTurn();

}  // namespace orvane
