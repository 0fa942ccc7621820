/*
 * Makes futures that the calling thread's loop completes, either from its queue of turns or from a
 * timer. Each future is paired with a ref-counted state that the loop's callback holds, and that
 * callback tests finished() before completing, because the future may have been cancelled in the
 * meantime.
 */
#include "orvane/timer.hpp"

namespace orvane {

namespace {
// Shared by the cancel callback and the timer callback, so that whichever runs first can drop the
// timer handle for the other.
struct SleepState final : RcObject {
  Future<void> fut;
  TimerCallback timer;
};
struct TurnState final : RcObject {
  Future<void> fut;
};
}  // namespace

Future<void> nextTurn() {
  static constexpr SrcLoc kLoc{"orvane.nextTurn()", "asyncfutures", 1};
  auto fut = newFuture<void>(&kLoc);
  fut->internalRaises = raisesSpec<CancelledError>();
  auto st = makeRef<TurnState>();
  // The queue entry holds st and st holds fut, so the future lives until its turn even if the
  // caller drops it.
  st->fut = fut;
  // A cancelled wait still takes its turn, and passes it by.
  getThreadDispatcher().turns.addLast(InternalAsyncCallback{[](RcObject* e, void*) {
                                                              auto* s = static_cast<TurnState*>(e);
                                                              if (!s->fut.finished()) complete(s->fut);
                                                            },
                                                            st, nullptr});
  return fut;
}

Future<void> sleepAsync(Duration d) {
  static constexpr SrcLoc kLoc{"orvane.sleepAsync(Duration)", "asyncfutures", 1};
  auto fut = newFuture<void>(&kLoc);
  fut->internalRaises = raisesSpec<CancelledError>();
  auto st = makeRef<SleepState>();
  auto deadline = deadlineFromNow(d);
  setCancelCallback(fut, InternalAsyncCallback{[](RcObject* e, void*) {
                                                 auto* s = static_cast<SleepState*>(e);
                                                 // Empty when no timer was armed or when it has
                                                 // already fired; there is then nothing to clear.
                                                 if (s->timer) {
                                                   clearTimer(s->timer);
                                                   s->timer.reset();
                                                 }
                                               },
                                               st, nullptr});
  // Zero and negative spans also give a deadline, at or before now, so they take the timer path
  // too instead of completing inside this call.
  if (deadline) {
    // Only an armed timer keeps the future alive: a sleep that can end only
    // by cancellation is freed with its last outside reference.
    st->fut = fut;
    st->timer = setTimer(deadline.value(), InternalAsyncCallback{[](RcObject* e, void*) {
                                                                   auto* s = static_cast<SleepState*>(e);
                                                                   if (!s->fut.finished()) complete(s->fut);
                                                                   s->timer.reset();
                                                                 },
                                                                 st, nullptr});
  }
  return fut;
}

}  // namespace orvane
