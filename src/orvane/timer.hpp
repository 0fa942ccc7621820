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

}  // namespace orvane
