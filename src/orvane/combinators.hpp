#pragma once
// Waiting with a time limit (wait, withTimeout), shielding and joining
// (noCancel, join), first-of (or_, one, race) and all-of (allFutures,
// allFinished) combinators.
//
// All of them are plain functions: they create the result future, register
// callbacks on their inputs in a fixed order and return at once. None of
// them cancels an input, except that a time limit sends its inner future a
// cancellation request (cancelSoon) and still waits for it to end.

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/loop.hpp"
#include "orvane/time.hpp"
#include "orvane/timer.hpp"

namespace orvane {

namespace detail {

inline constexpr SrcLoc kWaitDurationLoc{"orvane.wait(duration)", "asyncfutures", 1};
inline constexpr SrcLoc kWaitFutureLoc{"orvane.wait(future)", "asyncfutures", 2};
inline constexpr SrcLoc kWithTimeoutLoc{"orvane.withTimeout", "asyncfutures", 3};
inline constexpr SrcLoc kNoCancelLoc{"orvane.noCancel(T)", "asyncfutures", 4};
inline constexpr SrcLoc kJoinLoc{"orvane.join()", "asyncfutures", 5};
inline constexpr SrcLoc kOrLoc{"orvane.or()", "asyncfutures", 6};
inline constexpr SrcLoc kOneLoc{"orvane.one()", "asyncfutures", 7};
inline constexpr SrcLoc kRaceLoc{"orvane.race()", "asyncfutures", 8};
inline constexpr SrcLoc kAllFuturesLoc{"orvane.allFutures()", "asyncfutures", 9};
inline constexpr SrcLoc kAllFinishedLoc{"orvane.allFinished()", "asyncfutures", 10};
inline constexpr SrcLoc kFinishLoc{"", "asyncfutures", 0};

inline std::exception_ptr newTimeoutError() { return std::make_exception_ptr(AsyncTimeoutError("Timeout exceeded!")); }

// Fails `ret` with `src`'s error object itself.
inline void failFrom(FutureBase* ret, FutureBase* src) {
  failImpl(ret, src->internalError, src->internalErrorObj, &kFinishLoc);
}

// Ends `ret` as `fut` ended: the same error object, a new CancelledError,
// or a copy of the value.
template <class T>
void finishFrom(const Future<T>& ret, const Future<T>& fut) {
  if (fut.failed()) failFrom(ret.get(), fut.get());
  else if (fut.cancelled()) cancelAndSchedule(ret, &kFinishLoc);
  else if constexpr (std::is_void_v<T>) complete(ret, &kFinishLoc);
  else complete(ret, fut.value(), &kFinishLoc);
}

// The same for a `fut` that a combinator's own state holds: when nothing
// else holds it, no one can read its value after, and the value is moved
// into `ret`, not copied (a batch's answers, a body: the wait around every
// backend request copied each one whole).
template <class T>
void finishFromHeld(const Future<T>& ret, const Future<T>& fut) {
  if constexpr (!std::is_void_v<T>) {
    if (fut.completed() && fut.get()->refCount() == 1) {
      complete(ret, std::move(fut.get()->internalValue), &kFinishLoc);
      return;
    }
  }
  finishFrom(ret, fut);
}

// After the deadline: a cancelled `fut` becomes the timeout error.
template <class T>
void finishTimedOut(const Future<T>& ret, const Future<T>& fut) {
  if (fut.cancelled()) failImpl(ret.get(), newTimeoutError(), &kFinishLoc);
  else finishFromHeld(ret, fut);
}

template <class T>
struct WaitState final : RcObject {
  Future<T> fut;
  Future<T> ret;
  TimerCallback timer;
  AnyFuture deadline;
  bool timeouted = false;

  static void continuation(RcObject* env, void*) {
    auto* s = static_cast<WaitState*>(env);
    if (s->ret.finished()) {
      s->timer.reset();
      return;
    }
    if (s->timeouted) {
      finishTimedOut(s->ret, s->fut);
    } else if (!s->fut.finished()) {
      s->timeouted = true;
      cancelSoon(s->fut);
    } else {
      clearTimer(s->timer);
      finishFromHeld(s->ret, s->fut);
    }
    s->timer.reset();
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<WaitState*>(env);
    if (s->deadline) removeCallback(s->deadline.get(), InternalAsyncCallback{&continuation, Ref<RcObject>(s), nullptr});
    if (!s->fut.finished()) {
      clearTimer(s->timer);
      cancelSoon(s->fut);
    } else if (s->timeouted) {
      finishTimedOut(s->ret, s->fut);
    } else {
      finishFromHeld(s->ret, s->fut);
    }
    s->timer.reset();
  }
};

}  // namespace detail

// Ends as `fut` ends, unless `timeout` passes first: then `fut` is asked to
// cancel, and once it has ended the result fails with AsyncTimeoutError
// "Timeout exceeded!" if `fut` ended cancelled, else ends as `fut` did.
// ZeroDuration with a pending `fut` fails at once; InfiniteDuration (or a
// span whose deadline would pass the 64-bit range) arms no timer.
// Raises: AsyncTimeoutError, CancelledError and `fut`'s own kinds.
template <class T>
Future<T> wait(const Future<T>& fut, Duration timeout) {
  auto ret = newFuture<T>(&detail::kWaitDurationLoc, OwnCancelSchedule);
  if (fut.finished()) {
    detail::finishFrom(ret, fut);
    return ret;
  }
  if (timeout.isZero()) {
    detail::failImpl(ret.get(), detail::newTimeoutError(), &detail::kFinishLoc);
    return ret;
  }
  using S = detail::WaitState<T>;
  auto st = makeRef<S>();
  st->fut = fut;
  st->ret = ret;
  InternalAsyncCallback cont{&S::continuation, st, nullptr};
  setCancelCallback(ret, InternalAsyncCallback{&S::cancellation, st, nullptr});
  if (auto deadline = deadlineFromNow(timeout)) st->timer = setTimer(deadline.value(), cont);
  addCallback(fut.get(), std::move(cont));
  return ret;
}

// The same with the limit given by another future of any type: the limit
// is reached when `deadline` finishes in any state; `deadline` is never
// cancelled.
template <class T>
Future<T> wait(const Future<T>& fut, const AnyFuture& deadline) {
  auto ret = newFuture<T>(&detail::kWaitFutureLoc, OwnCancelSchedule);
  if (fut.finished()) {
    detail::finishFrom(ret, fut);
    return ret;
  }
  if (deadline.finished()) {
    detail::failImpl(ret.get(), detail::newTimeoutError(), &detail::kFinishLoc);
    return ret;
  }
  using S = detail::WaitState<T>;
  auto st = makeRef<S>();
  st->fut = fut;
  st->ret = ret;
  st->deadline = deadline;
  InternalAsyncCallback cont{&S::continuation, st, nullptr};
  setCancelCallback(ret, InternalAsyncCallback{&S::cancellation, st, nullptr});
  addCallback(fut.get(), cont);
  addCallback(deadline.get(), std::move(cont));
  return ret;
}

// true when `fut` ended completed or failed (before or after the limit),
// false when the limit passed and `fut` then ended cancelled; cancelled
// when `fut` ended cancelled without the limit having passed. A finished
// `fut` gives true at once; ZeroDuration with a pending `fut` false at once.
// Raises: CancelledError.
Future<bool> withTimeout(const AnyFuture& fut, Duration timeout);
// The same, where the limit, once it passes with `fut` pending, is waited
// `more()` longer as long as that is no ZeroDuration (a limit that counts
// only some of the time that passes).
Future<bool> withTimeout(const AnyFuture& fut, Duration timeout, std::function<Duration()> more);

// Follows `fut`'s outcome but ignores cancellation requests; never cancels
// `fut`. `fut` must not end cancelled (a defect).
template <class T>
Future<T> noCancel(const Future<T>& fut) {
  auto ret = newFuture<T>(&detail::kNoCancelLoc, OwnCancelSchedule);
  struct State final : RcObject {
    Future<T> fut, ret;
    static void settle(const Future<T>& ret, const Future<T>& fut) {
      switch (fut.state()) {
        case FutureState::Completed:
          if constexpr (std::is_void_v<T>) complete(ret, &detail::kFinishLoc);
          else complete(ret, fut.value(), &detail::kFinishLoc);
          break;
        case FutureState::Failed: detail::failFrom(ret.get(), fut.get()); break;
        default: results::raiseDefect("Defect", std::string("Unexpected future state [") + enumName(fut.state()) + "]");
      }
    }
  };
  if (fut.finished()) {
    State::settle(ret, fut);
    return ret;
  }
  auto st = makeRef<State>();
  st->fut = fut;
  st->ret = ret;
  setCancelCallback(ret, {});
  addCallback(fut.get(), InternalAsyncCallback{[](RcObject* e, void*) {
                                                 auto* s = static_cast<State*>(e);
                                                 State::settle(s->ret, s->fut);
                                               },
                                               st, nullptr});
  return ret;
}

// Completes when `fut` has finished in any state, without reading it;
// cancelling the result only detaches it. Raises: CancelledError.
Future<void> join(const AnyFuture& fut);

// A future without value that ends as the first of `a`, `b` to end:
// failed with that input's error object when it failed, completed
// otherwise (also when it was cancelled). When both have finished at the
// call, `a` decides. Raises: the kinds of `a` and `b`.
Future<void> or_(const AnyFuture& a, const AnyFuture& b);

namespace detail {

template <class H>
struct RaceState final : RcObject {
  Future<H> ret;
  std::vector<H> nfuts;
  bool cbSet = false;

  InternalAsyncCallback cbFor(FutureBase* f) { return InternalAsyncCallback{&cb, Ref<RcObject>(this), f}; }
  static void cb(RcObject* env, void* udata) {
    auto* s = static_cast<RaceState*>(env);
    if (s->ret.finished()) return;
    std::vector<H> list = std::move(s->nfuts);
    s->nfuts.clear();
    s->cbSet = false;
    if (list.empty()) return;
    for (const H& f : list) {
      if (f.get() == udata) {
        if (!s->ret.finished()) complete(s->ret, f, &kFinishLoc);
      } else {
        removeCallback(f.get(), s->cbFor(f.get()));
      }
    }
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<RaceState*>(env);
    std::vector<H> list = std::move(s->nfuts);
    s->nfuts.clear();
    s->cbSet = false;
    for (const H& f : list) removeCallback(f.get(), s->cbFor(f.get()));
  }
};

template <class H>
Future<H> raceImpl(const std::vector<H>& futs, const SrcLoc* loc) {
  auto ret = newFuture<H>(loc);
  ret->internalRaises = raisesSpec<results::ValueError, CancelledError>();
  if (futs.empty()) {
    fail(ret, results::ValueError("Empty Future[T] list"), &kFinishLoc);
    return ret;
  }
  for (const H& f : futs) {
    if (f.finished()) {
      complete(ret, f, &kFinishLoc);
      return ret;
    }
  }
  auto st = makeRef<RaceState<H>>();
  st->ret = ret;
  st->nfuts = futs;
  st->cbSet = true;
  for (const H& f : st->nfuts) addCallback(f.get(), st->cbFor(f.get()));
  setCancelCallback(ret, InternalAsyncCallback{&RaceState<H>::cancellation, st, nullptr});
  return ret;
}

}  // namespace detail

// The first listed future found finished, or else the first to end
// afterwards. An empty list fails with ValueError "Empty Future[T] list".
// Raises: ValueError, CancelledError.
template <class T>
Future<Future<T>> one(const std::vector<Future<T>>& futs) {
  return detail::raceImpl(futs, &detail::kOneLoc);
}
inline Future<AnyFuture> one(const std::vector<AnyFuture>& futs) { return detail::raceImpl(futs, &detail::kOneLoc); }

// As `one`, for a list. Raises: ValueError, CancelledError.
template <class T>
Future<Future<T>> race(const std::vector<Future<T>>& futs) {
  return detail::raceImpl(futs, &detail::kRaceLoc);
}
inline Future<AnyFuture> race(const std::vector<AnyFuture>& futs) { return detail::raceImpl(futs, &detail::kRaceLoc); }

// The first of `first, further...` found finished, or the first to end
// afterwards; never fails. Raises: CancelledError.
template <class T, class... R>
requires(std::same_as<R, Future<T>>&&...) Future<Future<T>> race(const Future<T>& first, const R&... further) {
  return detail::raceImpl(std::vector<Future<T>>{first, further...}, &detail::kRaceLoc);
}
template <class... R>
requires(std::same_as<R, AnyFuture>&&...) Future<AnyFuture> race(const AnyFuture& first, const R&... further) {
  return detail::raceImpl(std::vector<AnyFuture>{first, further...}, &detail::kRaceLoc);
}

// Completes when every input has ended (completed, failed or cancelled);
// at once when none is pending. Never fails. Raises: CancelledError.
Future<void> allFutures(const std::vector<AnyFuture>& futs);
template <class... F>
requires(std::convertible_to<F, AnyFuture>&&...) Future<void> allFutures(const F&... futs) {
  return allFutures(std::vector<AnyFuture>{AnyFuture(futs)...});
}
template <class T>
Future<void> allFutures(const std::vector<Future<T>>& futs) {
  return allFutures(std::vector<AnyFuture>(futs.begin(), futs.end()));
}

namespace detail {
template <class T>
struct AllFinishedState final : RcObject {
  Future<std::vector<Future<T>>> ret;
  intptr_t finishedFutures = 0;
  intptr_t totalFutures = 0;
  std::vector<Future<T>> nfuts;

  static void counting(RcObject* env, void*) {
    auto* s = static_cast<AllFinishedState*>(env);
    if (s->ret.finished()) return;
    if (++s->finishedFutures == s->totalFutures) {
      std::vector<Future<T>> list = std::move(s->nfuts);
      complete(s->ret, std::move(list), &kFinishLoc);
    }
  }
  static void cancellation(RcObject* env, void*) {
    auto* s = static_cast<AllFinishedState*>(env);
    for (const auto& f : s->nfuts) {
      if (!f.finished()) removeCallback(f.get(), InternalAsyncCallback{&counting, Ref<RcObject>(s), f.get()});
    }
    s->nfuts.clear();
  }
};
}  // namespace detail

// Completes, when every input has ended, with the inputs in their order.
// Raises: CancelledError.
template <class T>
Future<std::vector<Future<T>>> allFinished(const std::vector<Future<T>>& futs) {
  using S = detail::AllFinishedState<T>;
  auto ret = newFuture<std::vector<Future<T>>>(&detail::kAllFinishedLoc);
  ret->internalRaises = raisesSpec<CancelledError>();
  auto st = makeRef<S>();
  st->ret = ret;
  st->totalFutures = static_cast<intptr_t>(futs.size());
  st->nfuts = futs;
  for (const auto& f : st->nfuts) {
    if (f.finished()) ++st->finishedFutures;
    else addCallback(f.get(), InternalAsyncCallback{&S::counting, st, f.get()});
  }
  setCancelCallback(ret, InternalAsyncCallback{&S::cancellation, st, nullptr});
  if (st->finishedFutures == static_cast<intptr_t>(st->nfuts.size())) {
    std::vector<Future<T>> list = std::move(st->nfuts);
    st->nfuts.clear();
    complete(ret, std::move(list), &detail::kFinishLoc);
  }
  return ret;
}

// Completes when every input has finished or when `limit` has passed,
// whichever comes first; the time-out is not reported and inputs still
// running are not cancelled. Raises: CancelledError.
Future<void> allFuturesWaitOrTimeout(std::vector<AnyFuture> futs, Duration limit);

}  // namespace orvane
