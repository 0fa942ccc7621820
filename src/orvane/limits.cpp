#include "orvane/limits.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"

namespace orvane {

Moment deadlineIn(Duration d) {
  auto at = deadlineFromNow(d);
  return at.isSome() ? at.get() : kNever;
}

Duration timeLeft(Moment deadline) {
  if (deadline == kNever) return InfiniteDuration;
  return deadline - Moment::now();
}

std::optional<std::pair<int, Moment>> evictionRank(const ConnectionActivity& activity, Moment now) {
  if (activity.waiting) return std::pair{0, activity.since};
  if (activity.stalledWrites > 0 && now - activity.stalledSince >= kWriteStallGrace)
    return std::pair{1, activity.stalledSince};
  return std::nullopt;
}

bool ByteBudget::tryTake(int64_t n) noexcept {
  if (n > available_) return false;
  available_ -= n;
  return true;
}

Future<void> ByteBudget::take(int64_t n, bool urgent) {
  static constexpr SrcLoc kLoc{"ByteBudget.take", "limits", 1};
  auto f = newFuture<void>(&kLoc);
  f->internalRaises = raisesSpec<CancelledError, ByteBudgetError>();
  if (n > limit_) {
    fail(f, ByteBudgetError("More than the whole budget requested"));
    return f;
  }
  if ((urgent || waiters_.empty()) && tryTake(n)) {
    complete(f);
    return f;
  }
  if (urgent) waiters_.push_front(Waiter{n, f});
  else waiters_.push_back(Waiter{n, f});
  // A waiter that gives up leaves the queue at once: the ones behind it may
  // fit in what is free.
  setCancelCallback(f, InternalAsyncCallback{[](RcObject* e, void* u) { static_cast<ByteBudget*>(e)->dropWaiter(u); },
                                             Ref<RcObject>(this), f.get()});
  return f;
}

void ByteBudget::dropWaiter(const void* waiter) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->f.get() == waiter) {
      waiters_.erase(it);
      break;
    }
  }
  serveWaiters();
}

void ByteBudget::give(int64_t n) {
  available_ = std::min(limit_, available_ + n);
  serveWaiters();
}

void ByteBudget::serveWaiters() {
  while (!waiters_.empty()) {
    Waiter& w = waiters_.front();
    // A waiter given up (cancelled, timed out) is dropped here.
    if (w.f.finished()) {
      waiters_.pop_front();
      continue;
    }
    if (w.n > available_) return;
    available_ -= w.n;
    Future<void> f = std::move(w.f);
    waiters_.pop_front();
    complete(f);
  }
}

uint64_t ByteBudget::enterHolder() {
  holders_.insert(++tickets_);
  return tickets_;
}

void ByteBudget::leaveHolder(uint64_t ticket) { holders_.erase(ticket); }

int64_t BudgetLease::shortfall(int64_t total) const noexcept {
  if (!budget_) return 0;
  return std::max<int64_t>(0, total - kUncountedRequestBytes - held_);
}

bool BudgetLease::tryCover(int64_t total) {
  const int64_t need = shortfall(total);
  if (need == 0) return true;
  if (!budget_->tryTake(need)) return false;
  adopt(need);
  return true;
}

void BudgetLease::adopt(int64_t n) {
  if (n <= 0) return;
  if (held_ == 0) ticket_ = budget_->enterHolder();
  held_ += n;
}

void BudgetLease::keepOnly(int64_t total) noexcept {
  if (!budget_ || held_ == 0) return;
  const int64_t keep = std::max<int64_t>(0, total - kUncountedRequestBytes);
  if (keep >= held_) return;
  if (keep == 0) {
    release();
    return;
  }
  budget_->give(held_ - keep);
  held_ = keep;
}

void BudgetLease::release() noexcept {
  if (budget_ && held_ > 0) {
    budget_->leaveHolder(ticket_);
    budget_->give(held_);
  }
  held_ = 0;
}

namespace {
Future<CoverOutcome> waitForShare(BudgetLease* lease, int64_t need, bool urgent, Moment deadline) {
  CoverOutcome outcome = CoverOutcome::covered;
  try {
    auto taking = wait(lease->budget()->take(need, urgent), timeLeft(deadline));
    co_await taking;
    lease->adopt(need);
  } catch (const ByteBudgetError&) {
    outcome = CoverOutcome::tooLarge;
  } catch (const AsyncTimeoutError&) {
    outcome = CoverOutcome::busy;
  }
  co_return outcome;
}

Future<CoverOutcome> ready(CoverOutcome o) {
  auto f = newFuture<CoverOutcome>();
  complete(f, o);
  return f;
}
}  // namespace

Future<CoverOutcome> cover(BudgetLease* lease, int64_t total, Moment deadline) {
  const int64_t need = lease->shortfall(total);
  if (need == 0) return ready(CoverOutcome::covered);
  const bool holding = lease->held() > 0;
  if (holding) {
    if (lease->tryCover(total)) return ready(CoverOutcome::covered);
    if (!lease->isOldest()) return ready(CoverOutcome::busy);
  }
  return waitForShare(lease, need, holding, deadline);
}

}  // namespace orvane
