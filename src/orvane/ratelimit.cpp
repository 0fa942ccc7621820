/*
 * Doles out tokens that accrue with time, at once from the budget or later to queued requests.
 * tryConsume and consume first call update, which mints what was earned since lastUpdate and lets
 * refill serve the queue before the budget. A request that cannot be met takes the whole budget
 * into the queue, so the budget stays zero while somebody waits. The worker sleeps until the
 * oldest request is due and ends when the queue is empty.
 */
#include "orvane/ratelimit.hpp"

#include <algorithm>
#include <cmath>

#include "orvane/combinators.hpp"
#include "orvane/timer.hpp"

namespace orvane {

namespace {
constexpr SrcLoc kConsumeLoc{"TokenBucket.consume", "ratelimit", 1};
constexpr SrcLoc kFinishLoc{"", "ratelimit", 2};

// A double number of nanoseconds as a Duration, truncated; spans past the
// 64-bit range saturate (the deadline then reads as "never").
Duration truncToDuration(double ns) {
  // Converting a double outside the int64_t range is undefined, so the limit sits just under 2^63;
  // the negated comparison also sends NaN to the infinite branch.
  if (!(ns < 9.2e18)) return InfiniteDuration;
  return Duration(static_cast<int64_t>(ns));
}

Future<void> worker(Ref<TokenBucket> b) {
  for (;;) {
    b->manuallyReplenished->clear();
    update(*b, Moment::now());
    if (b->pendingRequests.empty()) {
      b->workFuture = Future<void>();
      co_return;
    }
    // With capacity 10 and a fillDuration of 1 s, a front request lacking 4 gives share 0.4, hence
    // a wake-up 400 ms after lastUpdate; in Discrete mode ceil makes that one full period.
    double share = static_cast<double>(b->pendingRequests.front().needed) / static_cast<double>(b->capacity);
    if (b->replenishMode == ReplenishMode::Discrete) share = std::ceil(share);
    Duration span = truncToDuration(share * static_cast<double>(b->fillDuration.value));
    Duration pause = InfiniteDuration;
    if (auto target = deadlineAfter(b->lastUpdate, span)) pause = target.value() - Moment::now();
    auto sleeper = sleepAsync(pause);
    auto woken = b->manuallyReplenished->wait();
    auto first = or_(sleeper, woken);
    co_await first;
    auto stopped = cancelAndWait(sleeper, woken);
    co_await stopped;
  }
}
}  // namespace

Ref<TokenBucket> newTokenBucket(intptr_t capacity, Duration fillDuration, Moment start, ReplenishMode mode) {
  auto b = makeRef<TokenBucket>();
  b->budget = capacity;
  b->capacity = capacity;
  b->lastUpdate = start;
  b->fillDuration = fillDuration;
  b->manuallyReplenished = newAsyncEvent();
  b->replenishMode = mode;
  return b;
}

intptr_t mint(TokenBucket& b, Moment now) {
  if (b.lastUpdate >= now || b.fillDuration.isZero()) return 0;
  double ratio = static_cast<double>((now - b.lastUpdate).value) / static_cast<double>(b.fillDuration.value);
  if (b.replenishMode == ReplenishMode::Continuous) {
    auto tokens = static_cast<intptr_t>(ratio * static_cast<double>(b.capacity));
    double used =
        static_cast<double>(tokens) / static_cast<double>(b.capacity) * static_cast<double>(b.fillDuration.value);
    // Only the time that whole tokens stand for is used up, so fractions are not lost: at capacity
    // 10 per 1 s, 250 ms mint 2 tokens and advance lastUpdate by 200 ms, and the other 50 ms count
    // next time.
    b.lastUpdate += Duration(static_cast<int64_t>(used));
    return tokens;
  }
  auto periods = static_cast<int64_t>(ratio);
  b.lastUpdate += b.fillDuration * periods;
  return static_cast<intptr_t>(detail::mulChecked(b.capacity, periods));
}

void refill(TokenBucket& b, intptr_t tokens) {
  while (tokens > 0 && !b.pendingRequests.empty()) {
    BucketWaiter& w = b.pendingRequests.front();
    intptr_t give = std::min(tokens, w.needed);
    w.needed -= give;
    w.consumed = detail::addChecked(w.consumed, give);
    tokens -= give;
    if (w.needed == 0) {
      // `w` refers into the vector, so the future is copied out before erase destroys the entry.
      Future<void> f = w.future;
      b.pendingRequests.erase(b.pendingRequests.begin());
      if (!f.cancelled()) complete(f, &kFinishLoc);
    }
  }
  b.budget = std::min(detail::addChecked(b.budget, tokens), b.capacity);
}

void update(TokenBucket& b, Moment now) { refill(b, mint(b, now)); }

bool tryConsume(TokenBucket& b, intptr_t tokens, Moment now) {
  update(b, now);
  if (b.budget >= tokens) {
    b.budget -= tokens;
    return true;
  }
  return false;
}

Future<void> consume(const Ref<TokenBucket>& bucket, intptr_t tokens, Moment now) {
  auto fut = newFuture<void>(&kConsumeLoc);
  fut->internalRaises = raisesSpec<CancelledError>();
  TokenBucket& b = *bucket;
  if (tryConsume(b, tokens, now)) {
    complete(fut, &kFinishLoc);
    return fut;
  }
  setCancelCallback(fut, closure([bucket](void* u) {
                      TokenBucket& bk = *bucket;
                      auto it = std::find_if(bk.pendingRequests.begin(), bk.pendingRequests.end(),
                                             [u](const BucketWaiter& w) { return w.future.get() == u; });
                      if (it == bk.pendingRequests.end()) return;
                      bool wasOldest = it == bk.pendingRequests.begin();
                      intptr_t consumed = it->consumed;
                      // Erased before refill, or the returned tokens would flow back into the
                      // cancelled request. The worker is woken afterwards because its sleep was
                      // timed for the oldest one.
                      bk.pendingRequests.erase(it);
                      if (consumed > 0) refill(bk, consumed);
                      if (wasOldest) bk.manuallyReplenished->fire();
                    }));
  // With a budget of 3, a request for 8 waits with 5 needed and 3 consumed; the 3 go back through
  // refill if it is cancelled.
  b.pendingRequests.push_back(BucketWaiter{fut, tokens - b.budget, b.budget});
  b.budget = 0;
  if (!b.fillDuration.isZero() && (!b.workFuture || b.workFuture.finished())) b.workFuture = worker(bucket);
  return fut;
}

}  // namespace orvane
