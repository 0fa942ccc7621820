#include "verified_proxy/backends/batch_limits.hpp"

#include <algorithm>

namespace verified_proxy {

size_t LimitSearch::at(BatchTime now) {
  if (lowered_ && value_ < top_ && now - changedAt_ >= kBatchLimitsHold) {
    const size_t raised = refusedAt_ > value_ ? refusedAt_ : value_ > top_ / 2 ? top_ : value_ * 2;
    value_ = std::min(raised, top_);
    refusedAt_ = 0;
    tried_ = true;
    changedAt_ = now;
  }
  return value_;
}

void LimitSearch::refused(size_t n, size_t named, BatchTime now) {
  lowered_ = true;
  changedAt_ = now;
  // What was answered before is no floor once that much is refused.
  if (n <= worked_) worked_ = 0;
  if (named >= 1 && named < n) {
    value_ = std::min(value_, named);
    refusedAt_ = refusedAt_ > 0 ? std::min(refusedAt_, named + 1) : named + 1;
    tried_ = true;
    return;
  }
  refusedAt_ = refusedAt_ > 0 ? std::min(refusedAt_, n) : n;
  size_t next = std::max<size_t>(n / 2, 1);
  if (worked_ > next && worked_ < n) next = worked_;
  // A refusal of a batch sent before the size was lowered lowers no more.
  value_ = std::min(value_, next);
}

void LimitSearch::answered(size_t n) {
  worked_ = std::max(worked_, n);
  // The first batch answered at a lowered value: one try between it and
  // the smallest refused.
  if (lowered_ && !tried_ && n >= value_ && refusedAt_ > value_ + 1) {
    value_ += (refusedAt_ - value_) / 2;
    tried_ = true;
  }
}

void BatchLimits::answered(size_t calls) {
  beforeBreaks_.reset();
  size_.answered(calls);
}

void BatchLimits::capped(size_t answered, size_t calls, BatchTime now) {
  beforeBreaks_.reset();
  size_.refused(calls, answered, now);
  size_.answered(answered);
}

void BatchLimits::refused(size_t calls, size_t named, BatchTime now) {
  beforeBreaks_.reset();
  size_.refused(calls, named, now);
}

bool BatchLimits::broke(size_t calls, BatchTime now) {
  if (calls <= kFewBatchCalls) {
    if (beforeBreaks_) size_ = *beforeBreaks_;
    beforeBreaks_.reset();
    return false;
  }
  if (!beforeBreaks_) beforeBreaks_ = size_;
  size_.refused(calls, 0, now);
  return true;
}

BatchTime BatchLimits::rateLimited(const RateRefusal& refusal, BatchTime now) {
  const auto& wait = refusal.wait;
  // The wait it names; else a second from when the refused request went
  // (the server's window that refused it began no earlier), a tenth of
  // one at least.
  const BatchTime until =
      wait && wait->count() > 0
          ? now +
                std::min<BatchTime::duration>(std::chrono::duration_cast<BatchTime::duration>(*wait), kBatchLimitsHold)
          : std::max(refusal.sentAt + kRateWindow, now + std::chrono::milliseconds(kRateWindow) / 10);
  // Refusals met in one window count once.
  if (now >= pausedUntil_) ++unansweredWindows_;
  pausedUntil_ = std::max(pausedUntil_, until);
  rollWindow(now);
  // Calls refused again after a window, or a window paced above what one
  // took before: the window held more than the server takes, this
  // request's calls and those sent beside it. Calls refused once only met
  // a passing refusal.
  // What the window took names the pace only once every call of it is
  // answered: a batch refused while another of its moment is still on its
  // way (taken, as a rule, the calls it holds) names no pace.
  const bool paced = pace_.value() != LimitSearch::unbounded && windowSent_ > pace_.worked();
  const bool known = windowTaken_ + windowLimited_ + refusal.calls >= windowSent_;
  if (refusal.again || paced)
    pace_.refused(std::max(windowSent_, windowTaken_ + refusal.calls), refusal.whole || !known ? 0 : windowTaken_, now);
  windowRefused_ = true;
  windowLimited_ += refusal.calls;
  return pausedUntil_;
}

size_t BatchLimits::allowance(BatchTime now) {
  const size_t pace = pace_.at(now);
  if (pace == LimitSearch::unbounded) return pace;
  rollWindow(now);
  return pace > windowSent_ ? pace - windowSent_ : 0;
}

void BatchLimits::sent(size_t calls, BatchTime now) {
  rollWindow(now);
  windowSent_ += calls;
}

void BatchLimits::took(size_t calls, BatchTime now) {
  unansweredWindows_ = 0;
  rollWindow(now);
  windowTaken_ += calls;
}

void BatchLimits::rollWindow(BatchTime now) {
  if (now < windowStart_ + kRateWindow) return;
  // A window none of whose calls was refused took them all.
  if (windowSent_ > 0 && !windowRefused_) pace_.answered(windowSent_);
  windowStart_ = now;
  windowSent_ = 0;
  windowTaken_ = 0;
  windowLimited_ = 0;
  windowRefused_ = false;
}

}  // namespace verified_proxy
