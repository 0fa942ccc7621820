/*
 * Combines futures into one result: a wait with a limit, a wait that ignores the outcome, the
 * first of two, and all of a list. Inputs that already decide the result are answered at once;
 * otherwise a reference-counted state object is shared by the callbacks on the inputs and the
 * cancel callback on the result. Callbacks are removed with the same function, state and data they
 * were added with. Of these, only withTimeout cancels its input; the others just stop listening.
 */
#include "orvane/combinators.hpp"

namespace orvane {

using detail::kFinishLoc;

namespace {

// One continuation serves both the timer and `fut`, and tells them apart by the state. `timeouted`
// is set only when the limit passed with `fut` still running and no more time was given; from then
// on the end of `fut` settles `ret`.
struct WithTimeoutState final : RcObject {
  AnyFuture fut;
  Future<bool> ret;
  TimerCallback timer;
  bool timeouted = false;
  // What more the limit gives once it passes (none: nothing).
  std::function<Duration()> more;

  // The timer set again where the limit gives more time.
  bool extended() {
    // A zero duration, or one that yields no deadline, means no extension, and the timeout goes
    // ahead. Each new timer can ask again when it fires.
    if (!more) return false;
    const Duration d = more();
    if (d.isZero()) return false;
    auto deadline = deadlineFromNow(d);
    if (!deadline) return false;
    timer = setTimer(deadline.value(), InternalAsyncCallback{&continuation, Ref<RcObject>(this), nullptr});
    return true;
  }

  // `fut` has ended: true when it completed or failed; after the deadline a
  // cancelled `fut` gives false, before it the result is cancelled too.
  void settle() {
    // Being cancelled is what counts, not the deadline: if `fut` manages to complete after the
    // limit asked it to stop, the result is still true.
    if (!fut.cancelled()) complete(ret, true, &kFinishLoc);
    else if (timeouted) complete(ret, false, &kFinishLoc);
    else cancelAndSchedule(ret, &kFinishLoc);
  }
  // Typical timeout: the timer fires, `timeouted` is set and `fut` is asked to cancel; `fut` then
  // ends, this runs a second time and settle gives false. If `fut` ends first, the timer is
  // cleared and settle runs at once.
  static void continuation(RcObject* env, void*) {
    auto* s = static_cast<WithTimeoutState*>(env);
    if (s->ret.finished()) {
      s->timer.reset();
      return;
    }
    if (s->timeouted) {
      s->settle();
    } else if (!s->fut.finished()) {
      // Returns without reaching the reset at the end, which would drop the timer that extended
      // has just set.
      if (s->extended()) return;
      s->timeouted = true;
      cancelSoon(s->fut);
    } else {
      clearTimer(s->timer);
      s->settle();
    }
    s->timer.reset();
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<WithTimeoutState*>(env);
    // While `fut` is running, `ret` is left unsettled: the request is passed on, and continuation
    // settles `ret` once `fut` has really ended. The timer is cleared so that the limit cannot
    // pass in between.
    if (!s->fut.finished()) {
      clearTimer(s->timer);
      cancelSoon(s->fut);
    } else {
      s->settle();
    }
    s->timer.reset();
  }
};

}  // namespace

Future<bool> withTimeout(const AnyFuture& fut, Duration timeout) { return withTimeout(fut, timeout, nullptr); }

Future<bool> withTimeout(const AnyFuture& fut, Duration timeout, std::function<Duration()> more) {
  auto ret = newFuture<bool>(&detail::kWithTimeoutLoc, OwnCancelSchedule);
  ret->internalRaises = raisesSpec<CancelledError>();
  // Tested before the zero timeout, so a finished `fut` gives true even with no time allowed. A
  // zero timeout with `fut` still running gives false and does not cancel it.
  if (fut.finished()) {
    complete(ret, true, &kFinishLoc);
    return ret;
  }
  if (timeout.isZero()) {
    complete(ret, false, &kFinishLoc);
    return ret;
  }
  auto st = makeRef<WithTimeoutState>();
  st->fut = fut;
  st->ret = ret;
  st->more = std::move(more);
  InternalAsyncCallback cont{&WithTimeoutState::continuation, st, nullptr};
  setCancelCallback(ret, InternalAsyncCallback{&WithTimeoutState::cancellation, st, nullptr});
  // Without a deadline no timer is set, and the wait lasts until `fut` ends or `ret` is cancelled.
  // The timer takes a copy of `cont`, so the move has to stay in the last use below.
  if (auto deadline = deadlineFromNow(timeout)) st->timer = setTimer(deadline.value(), cont);
  addCallback(fut.get(), std::move(cont));
  return ret;
}

namespace {
struct JoinState final : RcObject {
  Future<void> ret;
  AnyFuture fut;
  static void continuation(RcObject* env, void*) {
    auto* s = static_cast<JoinState*>(env);
    // A cancelled `ret` is already finished and must not be completed again.
    if (!s->ret.cancelled()) complete(s->ret, &kFinishLoc);
  }
};
}  // namespace

// Completes when `fut` ends in any way; a failure of `fut` is not passed on. Cancelling the result
// only removes the callback, and `fut` keeps running.
Future<void> join(const AnyFuture& fut) {
  auto ret = newFuture<void>(&detail::kJoinLoc);
  ret->internalRaises = raisesSpec<CancelledError>();
  if (fut.finished()) {
    complete(ret, &kFinishLoc);
    return ret;
  }
  auto st = makeRef<JoinState>();
  st->ret = ret;
  st->fut = fut;
  addCallback(fut.get(), InternalAsyncCallback{&JoinState::continuation, st, ret.get()});
  setCancelCallback(ret, InternalAsyncCallback{[](RcObject* e, void*) {
                                                 auto* s = static_cast<JoinState*>(e);
                                                 removeCallback(s->fut.get(),
                                                                InternalAsyncCallback{&JoinState::continuation,
                                                                                      Ref<RcObject>(s), s->ret.get()});
                                               },
                                               st, nullptr});
  return ret;
}

namespace {
struct OrState final : RcObject {
  Future<void> ret;
  bool cbSet = false;
  AnyFuture fut1, fut2;

  // Only a failure is carried over; any other end of `f` completes `ret`.
  static void settle(const Future<void>& ret, const AnyFuture& f) {
    if (f.failed()) detail::failFrom(ret.get(), f.get());
    else complete(ret, &kFinishLoc);
  }
  static void cb(RcObject* env, void* udata) {
    auto* s = static_cast<OrState*>(env);
    if (s->ret.finished()) return;
    s->cbSet = false;
    // `udata` is the future the callback was added to, so it names the one that ended. The other's
    // callback is then removed, as its end no longer matters.
    const AnyFuture& ended = udata == s->fut1.get() ? s->fut1 : s->fut2;
    const AnyFuture& other = udata == s->fut1.get() ? s->fut2 : s->fut1;
    removeCallback(other.get(), InternalAsyncCallback{&cb, Ref<RcObject>(s), other.get()});
    settle(s->ret, ended);
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<OrState*>(env);
    s->cbSet = false;
    // A finished future is skipped; for the rest only the callbacks go, and the futures themselves
    // run on.
    if (!s->fut1.finished()) removeCallback(s->fut1.get(), InternalAsyncCallback{&cb, Ref<RcObject>(s), s->fut1.get()});
    if (!s->fut2.finished()) removeCallback(s->fut2.get(), InternalAsyncCallback{&cb, Ref<RcObject>(s), s->fut2.get()});
  }
};
}  // namespace

Future<void> or_(const AnyFuture& a, const AnyFuture& b) {
  auto ret = newFuture<void>(&detail::kOrLoc);
  // `a` is looked at first, so when both are finished its outcome decides.
  if (a.finished()) {
    OrState::settle(ret, a);
    return ret;
  }
  if (b.finished()) {
    OrState::settle(ret, b);
    return ret;
  }
  auto st = makeRef<OrState>();
  st->ret = ret;
  st->fut1 = a;
  st->fut2 = b;
  st->cbSet = true;
  addCallback(a.get(), InternalAsyncCallback{&OrState::cb, st, a.get()});
  addCallback(b.get(), InternalAsyncCallback{&OrState::cb, st, b.get()});
  setCancelCallback(ret, InternalAsyncCallback{&OrState::cancellation, st, nullptr});
  return ret;
}

namespace {
struct AllFuturesState final : RcObject {
  Future<void> ret;
  intptr_t finishedFutures = 0;
  std::vector<AnyFuture> pending;

  static void counting(RcObject* env, void*) {
    auto* s = static_cast<AllFuturesState*>(env);
    if (s->ret.finished()) return;
    // The target is the size of `pending`, which holds just the futures that were unfinished at
    // the start. With three inputs, one already finished, the second call completes `ret`. The
    // list is cleared only after the comparison, to release the futures.
    if (++s->finishedFutures == static_cast<intptr_t>(s->pending.size())) {
      complete(s->ret, &kFinishLoc);
      s->pending.clear();
    }
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<AllFuturesState*>(env);
    for (const auto& f : s->pending) {
      if (!f.finished()) removeCallback(f.get(), InternalAsyncCallback{&counting, Ref<RcObject>(s), f.get()});
    }
    s->pending.clear();
  }
};
}  // namespace

// Waits for every input to end, whether well or badly; failures are not reported through the
// result. An empty list completes at once.
Future<void> allFutures(const std::vector<AnyFuture>& futs) {
  auto ret = newFuture<void>(&detail::kAllFuturesLoc);
  ret->internalRaises = raisesSpec<CancelledError>();
  auto st = makeRef<AllFuturesState>();
  st->ret = ret;
  for (const auto& f : futs) {
    if (!f.finished()) st->pending.push_back(f);
  }
  if (st->pending.empty()) {
    complete(ret, &kFinishLoc);
    return ret;
  }
  // `pending` is complete before the first callback is added, because counting compares against
  // its size.
  for (const auto& f : st->pending)
    addCallback(f.get(), InternalAsyncCallback{&AllFuturesState::counting, st, f.get()});
  setCancelCallback(ret, InternalAsyncCallback{&AllFuturesState::cancellation, st, nullptr});
  return ret;
}

// `futs` is taken by value so that the coroutine owns the list while suspended. When the limit
// passes, withTimeout cancels `all`, which drops its callbacks but leaves the futures in `futs`
// running. The bool is discarded, so the caller has to look at the futures to see which ended.
Future<void> allFuturesWaitOrTimeout(std::vector<AnyFuture> futs, Duration limit) {
  co_await raises<CancelledError>();
  auto all = allFutures(futs);
  auto bounded = withTimeout(all, limit);
  co_await bounded;
}

}  // namespace orvane
