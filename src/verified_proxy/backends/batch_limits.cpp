#include "verified_proxy/backends/batch_limits.hpp"

#include <algorithm>

namespace verified_proxy {

namespace {
constexpr auto kPhaseStep = std::chrono::duration_cast<BatchTime::duration>(kRateWindow) / ServerSeconds::kServerPhases;
// The room of a pace waited for at most, as a part of it.
constexpr size_t kFewRoom = 4;
// A pace this close to its ceiling tries the most below it at once.
constexpr size_t kNearCeiling = 4;
// Calls counted within one turn of the loop, and the slack of an arrival's
// estimate.
constexpr auto kSameMoment = std::chrono::milliseconds(kRateWindow) / 100;
// What the sends are kept for: a refusal looks back a window before the
// refused request went, and more.
constexpr auto kSecondsKept = 3 * std::chrono::duration_cast<BatchTime::duration>(kRateWindow);
}  // namespace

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

void LimitSearch::named(size_t n, BatchTime now) {
  lowered_ = true;
  changedAt_ = now;
  value_ = n;
  refusedAt_ = refusedAt_ > 0 ? std::min(refusedAt_, n + 1) : n + 1;
  tried_ = true;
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
  // A probe refused: the phases under which it fitted are ruled out, and
  // nothing waits for it.
  if (probeSent_ && refusal.calls == 1 && refusal.sentAt == probeAt_) {
    probeSent_ = false;
    if (!refusesWhole_) {
      seconds_.refusedOf(1, refusal.sentAt, now);
      holdForSecond(now);
      return std::max(pausedUntil_, holdUntil_);
    }
    seconds_.refused(1, refusal.sentAt, now, wholePace_);
    return pausedUntil_;
  }
  const auto& wait = refusal.wait;
  const bool byCall = !refusal.whole && !refusesWhole_;
  if (byCall) seconds_.refusedOf(refusal.calls, refusal.sentAt, now);
  // The wait it names; else a second from when the refused request went
  // (the server's window that refused it began no earlier), a tenth of
  // one at least; or, from a server that refuses call by call, the latest
  // its next second may begin, where its seconds are known to begin
  // sooner (its second, full, ends no earlier).
  const bool named = wait && wait->count() > 0;
  const BatchTime until =
      named ? now + std::min<BatchTime::duration>(std::chrono::duration_cast<BatchTime::duration>(*wait),
                                                  kBatchLimitsHold)
            : std::max(refusal.sentAt + kRateWindow, now + std::chrono::milliseconds(kRateWindow) / 10);
  // Refusals met in one window count once.
  if (now >= std::max(pausedUntil_, holdUntil_)) ++unansweredWindows_;
  if (byCall && !named) {
    if (refusal.sentAt >= holdFrom_ || now >= holdUntil_) holdFrom_ = refusal.sentAt;
    holdForSecond(now);
    // The calls that go then meet a second of the server's of their own.
    windowEnd_ = std::min(windowEnd_, holdUntil_);
  } else {
    namedUntil_ = std::max(namedUntil_, until);
    pausedUntil_ = std::max(pausedUntil_, until);
  }
  rollWindow(now);
  if (refusal.whole) refusesWhole_ = true;
  if (refusesWhole_) {
    refusedWhole(refusal, now);
  } else {
    // Calls refused again after a window, or a window paced above what
    // one took before: the window held more than the server takes, this
    // request's calls and those sent beside it. Calls refused once only
    // met a passing refusal. What the window took names the pace only
    // once every call of it is answered: a batch refused while another of
    // its moment is still on its way (taken, as a rule, the calls it
    // holds) names no pace; a request sent in a window before names
    // nothing of this one.
    const bool paced = pace_.value() != LimitSearch::unbounded && windowSent_ > pace_.worked();
    const bool known = windowTaken_ + windowLimited_ + refusal.calls >= windowSent_;
    if ((refusal.again || paced) && refusal.sentAt >= windowStart_) {
      const size_t n = std::max(windowSent_, windowTaken_ + refusal.calls);
      // A refusal of the window's calls before all were answered halved
      // the pace blindly: once they are, what the window took is the pace,
      // higher or not (a budget of 100 sent 157 is paced at 100, not 78).
      if (known && windowPaceBlind_ && windowTaken_ > 0 && windowTaken_ < n) pace_.named(windowTaken_, now);
      else pace_.refused(n, known ? windowTaken_ : 0, now);
      windowPaceBlind_ = !known;
    }
  }
  windowRefused_ = true;
  if (refusal.sentAt >= windowStart_) windowLimited_ += refusal.calls;
  return std::max(pausedUntil_, holdUntil_);
}

void BatchLimits::holdForSecond(BatchTime now) {
  const std::vector<BatchTime> next = seconds_.nextSeconds(holdFrom_);
  // A second from the refused request at most (its second, full, ended by
  // then), a tenth of one from now at least while its phase is not known.
  const BatchTime full = std::max(holdFrom_ + kRateWindow, now + std::chrono::milliseconds(kRateWindow) / 10);
  const BatchTime latest = next.empty() ? full : next.back() + kPhaseStep + kSameMoment;
  holdUntil_ = latest < holdFrom_ + kRateWindow ? std::max(latest, now + kSameMoment) : full;
  probeDue_.reset();
  // The probe arrives halfway through the open phases' starts to come;
  // none while what the server took rules out none (the calls refused go
  // again together, as they would).
  const auto first = std::lower_bound(next.begin(), next.end(), now);
  const bool learning = seconds_.openPhases() < ServerSeconds::kServerPhases;
  if (learning && first != next.end() && holdUntil_ - *first > 3 * kPhaseStep && !probeSent_) {
    const BatchTime at = first[(next.end() - first) / 2] + kPhaseStep / 2;
    if (at < holdUntil_) probeDue_ = std::max(at, now);
  }
  pausedUntil_ = std::max(namedUntil_, probeDue_ ? *probeDue_ : holdUntil_);
}

// The server's window that refused held no more than the calls sent from
// a window before the refused request to now, and more than it takes: a
// ceiling. A try refused falls back to the pace it began at; any other
// refusal says the pace did not hold, and it falls to half the ceiling, no
// lower than a request the server took (that fits its window). It is
// tried higher again once it holds (took).
void BatchLimits::refusedWhole(const RateRefusal& refusal, BatchTime now) {
  size_t sent = seconds_.refused(refusal.calls, refusal.sentAt, now, floor_);
  // No more than a request it took: where its seconds begin was misread.
  if (sent <= floor_) sent = seconds_.reopened(refusal.sentAt, now, refusal.calls);
  sent = std::max<size_t>(sent, 1);
  if (sent <= ceiling_ || now - ceilingAt_ >= kBatchLimitsHold) {
    ceiling_ = sent;
    ceilingAt_ = now;
  }
  // A request taken that is no smaller than the ceiling: a budget since
  // lowered, or calls of ours the window met that are not counted (the
  // server's own seconds misread by a little). The floor gives way by an
  // eighth a time.
  if (floor_ >= ceiling_) {
    floor_ -= std::max<size_t>(floor_ / 8, 1);
    ceiling_ = floor_ + 1;
  }
  const size_t fallback = tryFrom_ > 0 ? tryFrom_ : std::max(floor_, ceiling_ / 2);
  size_t pace = std::clamp<size_t>(fallback, 1, std::max<size_t>(ceiling_ - 1, 1));
  // Calls refused once go again together: a refusal that passes costs
  // them the window only. Not a try's: its calls above the pace it began
  // at do not fit.
  if (!refusal.again && tryFrom_ == 0) pace = std::max(pace, refusal.calls);
  wholePace_ = std::min(wholePace_, pace);
  pacedAt_ = now;
  takenAtPace_ = 0;
  tryFrom_ = 0;
  holds_ = false;
}

size_t BatchLimits::allowance(BatchTime now, size_t need) {
  if (refusesWhole_) {
    const size_t room = wholeAllowance(now);
    if (room == 0) return probeDue(now) ? 1 : 0;
    probeLet_ = false;
    // A try's calls above the pace that held go however few they are,
    // once the pace's own have gone: else a try a little above it waits
    // for room it never has, and the pace never climbs.
    if (tryFrom_ > 0 && room > 0 && seconds_.meeting(now) >= tryFrom_) return room;
    return room >= wanted(need) ? room : 0;
  }
  // Past a probe's time, before the server's next second: the probe only.
  if (now >= pausedUntil_ && now < holdUntil_) {
    // One let go stays let go for the turns it takes to go.
    if (probeLet_ && now - probeAt_ <= kSameMoment) return 1;
    if (probeDue_ && now >= *probeDue_ && !probeSent_) {
      probeDue_.reset();
      probeLet_ = true;
      probeAt_ = now;
      return 1;
    }
    return 0;
  }
  const size_t pace = pace_.at(now);
  if (pace == LimitSearch::unbounded) return pace;
  rollWindow(now);
  return pace > windowSent_ ? pace - windowSent_ : 0;
}

size_t BatchLimits::wholeAllowance(BatchTime now) {
  if (wholePace_ == LimitSearch::unbounded) return wholePace_;
  if (ceiling_ != LimitSearch::unbounded && now - ceilingAt_ >= kBatchLimitsHold) ceiling_ = LimitSearch::unbounded;
  // A pace's calls taken: halfway to the ceiling is tried (twice the pace
  // with none), the calls above the pace in a request of their own
  // (beforeTheTry), so that a refusal of the try holds those only.
  // A pace that went a whole window unrefused with the calls of most of
  // it met holds too: what waits may fill it no more.
  const auto window = std::chrono::duration_cast<BatchTime::duration>(kRateWindow);
  // A try's, two windows of it all taken: its calls late in one of the
  // server's seconds and early in the next look taken, but not again in
  // the next; and most of it may be the pace it began at.
  const bool trying = tryFrom_ > 0 && wholePace_ + 1 < ceiling_;
  const size_t windows = trying ? 2 : 1;
  const size_t most = trying ? wholePace_ : wholePace_ - wholePace_ / 4;
  if (!holds_ && now - pacedAt_ >= windows * window && takenAtPace_ >= windows * most) {
    holds_ = true;
    tryFrom_ = 0;
  }
  if (tryFrom_ == 0 && holds_ && wholePace_ + 1 < ceiling_) {
    tryFrom_ = wholePace_;
    // Near the ceiling, the most below it at once.
    wholePace_ = ceiling_ == LimitSearch::unbounded      ? wholePace_ * 2
                 : ceiling_ - wholePace_ <= kNearCeiling ? ceiling_ - 1
                                                         : wholePace_ + (ceiling_ - wholePace_) / 2;
    pacedAt_ = now;
    takenAtPace_ = 0;
    holds_ = false;
  }
  const size_t met = seconds_.meeting(now);
  return wholePace_ > met ? wholePace_ - met : 0;
}

bool BatchLimits::mayProbe() const noexcept {
  return refusesWhole_ && holds_ && tryFrom_ == 0 && !probeSent_ && wholePace_ != LimitSearch::unbounded &&
         ceiling_ == wholePace_ + 1 && seconds_.openPhases() > 1;
}

bool BatchLimits::probeDue(BatchTime now) {
  if (!mayProbe() || now < pausedUntil_) return probeLet_ = false;
  // One let go stays let go for the turns it takes to go.
  if (probeLet_ && now - probeAt_ <= kSameMoment) return true;
  probeLet_ = seconds_.telling(now, wholePace_);
  if (probeLet_) probeAt_ = now;
  return probeLet_;
}

size_t BatchLimits::beforeTheTry(BatchTime now) {
  if (!refusesWhole_ || tryFrom_ == 0) return 0;
  const size_t met = seconds_.meeting(now);
  return tryFrom_ > met ? tryFrom_ - met : 0;
}

// The room waited for: that of what waits, a quarter of the pace at most.
size_t BatchLimits::wanted(size_t need) const noexcept {
  return std::clamp<size_t>(need, 1, std::max<size_t>(wholePace_ / kFewRoom, 1));
}

BatchTime BatchLimits::nextWindow(BatchTime now, size_t need) {
  if (!refusesWhole_ && now < holdUntil_) {
    // While a probe is answered, a look now and then: its take ends the
    // hold.
    if (probeSent_) return std::min(holdUntil_, now + kSameMoment);
    return probeDue_ ? std::min(holdUntil_, *probeDue_) : holdUntil_;
  }
  if (!refusesWhole_ || wholePace_ == LimitSearch::unbounded) return windowEnd_;
  const BatchTime room = seconds_.roomAt(now, wholePace_, wanted(need));
  if (!mayProbe() || probeLet_) return room;
  const auto probe = seconds_.tellingAt(now, wholePace_);
  return probe ? std::min(*probe, room) : room;
}

void BatchLimits::sent(size_t calls, BatchTime now) {
  if (probeLet_ && calls == 1) {
    probeLet_ = false;
    probeSent_ = true;
    probeAt_ = now;
  }
  seconds_.sent(calls, now);
  // A probe opens no window of the pace, and its refusal names none.
  if (!refusesWhole_ && probeSent_ && probeAt_ == now) return;
  rollWindow(now);
  windowSent_ += calls;
}

void BatchLimits::took(size_t calls, BatchTime now, std::optional<BatchTime> sentAt) {
  unansweredWindows_ = 0;
  rollWindow(now);
  if (!sentAt || *sentAt >= windowStart_) windowTaken_ += calls;
  // A refusal halved the pace before the window's calls were all
  // answered: once they are, what it took is the pace (a budget of 100
  // sent 157 whose refused 57 came first is paced at 100, not 78).
  if (windowPaceBlind_ && !refusesWhole_ && windowTaken_ + windowLimited_ >= windowSent_) {
    if (windowTaken_ > pace_.value()) pace_.named(windowTaken_, now);
    windowPaceBlind_ = false;
  }
  floor_ = std::max(floor_, calls);
  if (!sentAt) return;
  const bool probe = probeSent_ && *sentAt == probeAt_;
  if (probe) probeSent_ = false;
  if (*sentAt >= pacedAt_) takenAtPace_ += calls;
  seconds_.took(calls, *sentAt, now, ceiling_);
  if (!refusesWhole_) {
    seconds_.tookOf(calls, *sentAt);
    // A probe taken: the server's next second has begun, and it is one
    // of the calls it took.
    if (probe && *sentAt < windowStart_) {
      ++windowSent_;
      ++windowTaken_;
    }
    if (probe && now < holdUntil_) {
      holdUntil_ = now;
      probeDue_.reset();
      pausedUntil_ = std::max(namedUntil_, now);
    }
  }
  // A pace's calls taken in one second of the server's, none refused since
  // it was set: it holds (a try's, beside the pace it began at).
  if (refusesWhole_ && wholePace_ != LimitSearch::unbounded &&
      (tryFrom_ > 0 ? seconds_.surelyMet(*sentAt, pacedAt_) : seconds_.metBefore(*sentAt, pacedAt_)) >= wholePace_) {
    holds_ = true;
    tryFrom_ = 0;
  }
}

void BatchLimits::rollWindow(BatchTime now) {
  if (now < windowEnd_) return;
  // A window none of whose calls was refused took them all.
  if (windowSent_ > 0 && !windowRefused_) pace_.answered(windowSent_);
  windowStart_ = now;
  windowEnd_ = now + kRateWindow;
  // Where the server's seconds are known to begin, the window ends with
  // the one under way: else a window of ours all taken may span two of its
  // seconds, and name a pace above its budget.
  if (!refusesWhole_) {
    if (const auto end = seconds_.nextStart(now)) windowEnd_ = std::min(windowEnd_, *end);
  }
  windowSent_ = 0;
  windowTaken_ = 0;
  windowLimited_ = 0;
  windowRefused_ = false;
  windowPaceBlind_ = false;
}

void ServerSeconds::sent(size_t calls, BatchTime now) {
  if (calls == 0) return;
  prune(now);
  if (!sends_.empty() && sends_.back().at == now) sends_.back().calls += calls;
  else sends_.push_back({now, now + oneWay_, calls});
}

// The calls that went at `at`: the last sent no later, in the same turn
// of the loop (a request's time is taken just after its calls count).
ServerSeconds::Sent* ServerSeconds::find(BatchTime at) {
  for (auto it = sends_.rbegin(); it != sends_.rend(); ++it)
    if (it->at <= at) return at - it->at <= kSameMoment ? &*it : nullptr;
  return nullptr;
}

void ServerSeconds::prune(BatchTime now) {
  while (!sends_.empty() && now - sends_.front().at > kSecondsKept) sends_.pop_front();
}

BatchTime ServerSeconds::startOf(BatchTime arrives, int phase) const {
  const auto window = std::chrono::duration_cast<BatchTime::duration>(kRateWindow);
  const auto since = arrives.time_since_epoch() - phase * kPhaseStep;
  auto into = since % window;
  if (into.count() < 0) into += window;
  return arrives - into;
}

// A phase stands for the starts within a step after it: a request that
// arrives within a step after a phase's start may still meet the second
// before, begun a window earlier.
BatchTime ServerSeconds::earliestOf(BatchTime arrives, int phase) const {
  const BatchTime start = startOf(arrives, phase);
  return arrives - start < kPhaseStep ? start - std::chrono::duration_cast<BatchTime::duration>(kRateWindow) : start;
}

BatchTime ServerSeconds::latestOf(BatchTime arrives, int phase) const {
  return std::min(startOf(arrives, phase) + kPhaseStep, arrives);
}

// No more than a window back.
BatchTime ServerSeconds::earliestStart(BatchTime arrives) const {
  BatchTime earliest = arrives;
  for (int i = 0; i < kServerPhases; ++i)
    if (!ruledOut_[i]) earliest = std::min(earliest, earliestOf(arrives, i));
  // (A little more: arrivals are estimates.)
  const auto window = std::chrono::duration_cast<BatchTime::duration>(kRateWindow);
  return std::max(earliest - kSameMoment, arrives - window - kSameMoment);
}

size_t ServerSeconds::arriving(BatchTime from, BatchTime sentAt) const {
  size_t n = 0;
  for (const Sent& s : sends_)
    if (s.arrives >= from && s.at <= sentAt) n += s.calls;
  return n;
}

void ServerSeconds::took(size_t calls, BatchTime sentAt, BatchTime now, size_t ceiling) {
  const BatchTime arrives = sentAt + (now - sentAt) / 2;
  oneWay_ = (now - sentAt) / 2;
  if (Sent* s = find(sentAt)) s->arrives = arrives;
  if (ceiling == std::numeric_limits<size_t>::max() || calls == 0) return;
  // Each phase at its latest start: the fewest calls before the request.
  std::bitset<kServerPhases> out = ruledOut_;
  for (int i = 0; i < kServerPhases; ++i)
    if (arriving(latestOf(arrives, i), sentAt) >= ceiling) out.set(i);
  ruledOut_ = out.all() ? std::bitset<kServerPhases>{} : out;
}

size_t ServerSeconds::refused(size_t calls, BatchTime sentAt, BatchTime now, size_t floor) {
  const BatchTime arrives = sentAt + (now - sentAt) / 2;
  // Refused calls cost the server nothing.
  if (Sent* s = find(sentAt)) {
    s->calls -= std::min(s->calls, calls);
    s->arrives = arrives;
  }
  if (floor > 0) {
    // Each phase at its earliest start (a window back where the request
    // may have met the step before its start): the most calls before it.
    std::bitset<kServerPhases> out = ruledOut_;
    for (int i = 0; i < kServerPhases; ++i)
      if (arriving(earliestOf(arrives, i), sentAt) + calls <= floor) out.set(i);
    ruledOut_ = out.all() ? std::bitset<kServerPhases>{} : out;
  }
  return arriving(earliestStart(arrives), sentAt) + calls;
}

void ServerSeconds::tookOf(size_t calls, BatchTime sentAt) {
  Sent* s = find(sentAt);
  if (!s) return;
  s->taken += calls;
  // Each phase at its latest start: the calls surely taken within the
  // second the request met (those arriving in the same moment as it).
  const BatchTime arrives = s->arrives;
  for (int i = 0; i < kServerPhases; ++i) {
    const BatchTime from = latestOf(arrives, i) + kSameMoment;
    size_t n = 0;
    for (const Sent& o : sends_)
      if (&o == s || (o.arrives >= from && o.arrives <= arrives)) n += o.taken;
    takesAtLeast_[i] = std::max(takesAtLeast_[i], n);
  }
  ruleOutBudgets();
}

void ServerSeconds::refusedOf(size_t calls, BatchTime sentAt, BatchTime now) {
  const BatchTime arrives = sentAt + (now - sentAt) / 2;
  if (Sent* s = find(sentAt)) {
    s->calls -= std::min(s->calls, calls);
    s->arrives = arrives;
  }
  // Each phase at its earliest start: the most calls that met the second,
  // those sent beside the request among them.
  for (int i = 0; i < kServerPhases; ++i)
    takesAtMost_[i] = std::min(takesAtMost_[i], arriving(earliestOf(arrives, i) - kSameMoment, sentAt));
  ruleOutBudgets();
}

void ServerSeconds::ruleOutBudgets() {
  std::bitset<kServerPhases> out = ruledOut_;
  for (int i = 0; i < kServerPhases; ++i)
    if (takesAtLeast_[i] > takesAtMost_[i]) out.set(i);
  if (!out.all()) {
    ruledOut_ = out;
    return;
  }
  ruledOut_.reset();
  takesAtLeast_.fill(0);
  takesAtMost_ = unboundedTakes();
}

std::vector<BatchTime> ServerSeconds::nextSeconds(BatchTime sentAt) const {
  BatchTime arrives = sentAt + oneWay_;
  for (auto it = sends_.rbegin(); it != sends_.rend(); ++it)
    if (it->at <= sentAt) {
      if (sentAt - it->at <= kSameMoment) arrives = it->arrives;
      break;
    }
  std::vector<BatchTime> next;
  for (int i = 0; i < kServerPhases; ++i)
    if (!ruledOut_[i]) next.push_back(startOf(arrives, i) + kRateWindow - oneWay_);
  std::sort(next.begin(), next.end());
  return next;
}

std::optional<BatchTime> ServerSeconds::nextStart(BatchTime now) const {
  if (openPhases() == kServerPhases) return std::nullopt;
  const auto window = std::chrono::duration_cast<BatchTime::duration>(kRateWindow);
  // How long from now each open phase's next second begins, in order; the
  // largest gap between two of them (round the window) bounds where they
  // gather, which ends at the one before it.
  std::vector<BatchTime::duration> in;
  for (const BatchTime t : nextSeconds(now)) {
    auto d = (t - now) % window;
    if (d.count() < 0) d += window;
    in.push_back(d);
  }
  std::sort(in.begin(), in.end());
  size_t last = in.size() - 1;
  auto gap = in.front() + window - in.back();
  for (size_t i = 0; i + 1 < in.size(); ++i)
    if (in[i + 1] - in[i] > gap) {
      gap = in[i + 1] - in[i];
      last = i;
    }
  if (window - gap > 3 * kPhaseStep) return std::nullopt;
  return now + in[last] + kPhaseStep + kSameMoment;
}

size_t ServerSeconds::metBefore(BatchTime sentAt, BatchTime since) {
  const Sent* s = find(sentAt);
  if (!s) return 0;
  const BatchTime from = earliestStart(s->arrives);
  size_t n = 0;
  for (const Sent& o : sends_)
    if (o.at >= since && o.arrives >= from && o.arrives <= s->arrives) n += o.calls;
  return n;
}

size_t ServerSeconds::surelyMet(BatchTime sentAt, BatchTime since) {
  const Sent* s = find(sentAt);
  if (!s) return 0;
  BatchTime latest = BatchTime::min();
  for (int i = 0; i < kServerPhases; ++i)
    if (!ruledOut_[i]) latest = std::max(latest, latestOf(s->arrives, i));
  size_t n = 0;
  for (const Sent& o : sends_)
    if (o.at >= since && o.arrives >= latest && o.arrives <= s->arrives) n += o.calls;
  return n;
}

int ServerSeconds::told(BatchTime at, size_t pace) {
  prune(at);
  const BatchTime arrives = at + oneWay_;
  int full = 0;
  int room = 0;
  for (int i = 0; i < kServerPhases; ++i) {
    if (ruledOut_[i]) continue;
    // As took and refused read its answer: at the phase's latest start,
    // and at its earliest.
    if (arriving(latestOf(arrives, i), at) >= pace) ++full;
    if (arriving(earliestOf(arrives, i), at) < pace) ++room;
  }
  return std::min(full, room);
}

bool ServerSeconds::telling(BatchTime at, size_t pace) { return told(at, pace) >= std::max(1, openPhases() / 2 - 1); }

std::optional<BatchTime> ServerSeconds::tellingAt(BatchTime now, size_t pace) {
  constexpr auto step = std::chrono::milliseconds(kRateWindow) / 100;
  // The most telling: the nearer halves the open phases.
  std::optional<BatchTime> best;
  int most = 0;
  for (BatchTime t = now; t < now + kRateWindow; t += step) {
    const int n = told(t, pace);
    if (n > most) {
      most = n;
      best = t;
    }
  }
  if (best && !telling(*best, pace)) return std::nullopt;
  return best;
}

size_t ServerSeconds::reopened(BatchTime sentAt, BatchTime now, size_t calls) {
  ruledOut_.reset();
  const BatchTime arrives = sentAt + (now - sentAt) / 2;
  return arriving(earliestStart(arrives), sentAt) + calls;
}

size_t ServerSeconds::meeting(BatchTime at) {
  prune(at);
  const BatchTime arrives = at + oneWay_;
  const BatchTime from = earliestStart(arrives);
  size_t n = 0;
  for (const Sent& s : sends_)
    if (s.arrives >= from) n += s.calls;
  return n;
}

BatchTime ServerSeconds::roomAt(BatchTime now, size_t pace, size_t want) {
  constexpr auto step = std::chrono::milliseconds(kRateWindow) / 100;
  const BatchTime last = now + std::chrono::milliseconds(kRateWindow) * 3 / 2;
  for (BatchTime t = now; t < last; t += step) {
    const size_t met = meeting(t);
    if (met < pace && pace - met >= want) return t;
  }
  return last;
}

}  // namespace verified_proxy
