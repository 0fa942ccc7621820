#pragma once
// What a client learns of the batches an execution server takes: how many
// calls go in one request, and how many a rate limit lets go in a second.
// The rules read no clock: each takes the time it happens at.
//
// Sizes, from refusals that name the batch or its size (a 413, words with
// "batch", a 400 to calls that answer alone, the first calls answered
// only) and from answers that break off: a refusal naming a number below
// the size sent takes it; one naming none, or a break, halves it, no lower
// than the largest size answered since; after the first batch answered at
// a lowered size, one size between it and the smallest refused is tried,
// and the larger kept. A lowered size is tried higher again
// kBatchLimitsHold after it was last changed, up to kBackendBatchCalls.
// While a size lowered or raised has no batch answered yet, one batch of it
// goes at a time (`probing`), so that a size the server refuses costs one
// request, not one per batch.
//
// Rates, from refusals of a rate limit (429, -32005, a provider's words):
// no call goes until the wait it asked for is over, or, when it names none,
// a second from when the refused request went (the server's window that
// refused it ends no later). Calls it
// refuses again after that pace the calls of each second to what a window
// takes (the calls it answered before it refused, once each of its calls
// is answered; or, before then, half of what it was sent), found by the
// same rule as the size. The calls refused are asked again while the
// server answers some call between its refusals' windows.
//
// A server that refuses call by call says, by a batch it took in part,
// that its second was full when the batch arrived, and by what it took,
// how many calls a second of it takes at least: where its seconds begin is
// learned from both (ServerSeconds), and the calls a refusal that names no
// wait left go again at the latest its next second may begin, no later
// than a second from the refused request. While the open phases disagree
// on that by much, one call goes apart first at the time that halves them
// (a probe): taken, the next second has begun and the calls go at once.
// Once the phase is known, a second of the pace is one of the server's.
//
// A server that refuses whole requests (one refusal of a batch so tells
// it) holds every call of a request past its budget for the window, and
// leaves the window's room unused: it is paced from its first refusal,
// and within any second, not each second of the client's own (calls late
// in one and early in the next would meet in one of the server's). Where
// its seconds begin is learned from what it took and refused
// (ServerSeconds), so that a second of the pace is one of the server's;
// while it is not known, a pace just below the ceiling sends a call apart
// now and then to learn it (a probe), whose refusal pauses nothing else.
// A refusal is a ceiling (the calls that met its second); the pace falls
// below it: to the pace a try began at, else to half the ceiling, no lower
// than the largest request taken (which fits a window), and calls refused
// once go again together. A pace whose calls are all taken in one second
// of the server's (or that went a window unrefused with most of it used)
// holds, and is tried higher, halfway to the ceiling, near it the most
// below it, the calls above the pace that held in a request of their own
// (beforeTheTry), so that a try refused holds those only.
//
// Where a size and a rate meet (a server that caps its batches and meters
// its calls), each is kept apart: a rate limit's refusal never lowers the
// size, a refusal for the size never pauses; the calls refused for the
// size go again at once in batches of the new size, those refused by the
// rate after the window, in batches of the size, the pace bounding how
// many calls go in each second.

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace verified_proxy {

// The calls of one batch to a server not known to refuse smaller ones: the
// lowest batch limit execution nodes keep by default, so that the calls of
// a read's level (a log range's blocks and receipts) go on few connections.
inline constexpr size_t kBackendBatchCalls = 100;
// A batch of at most this many calls whose answer breaks off met a server
// that breaks, not a limit of its size.
inline constexpr size_t kFewBatchCalls = 4;
// How long a lowered size or pace holds before a larger one is tried.
inline constexpr std::chrono::minutes kBatchLimitsHold{5};
// The window of a rate limit that names no wait, and of a pace; a rate
// limit's refusal holds the calls a tenth of it at least.
inline constexpr std::chrono::seconds kRateWindow{1};
// Rate limits' windows in a row with no call answered after which the
// calls they refused are no longer asked again: a quota spent for the day,
// not a budget of the second.
inline constexpr int kRateWindowsUnanswered = 4;

using BatchTime = std::chrono::steady_clock::time_point;

// A bound learned from refusals: the value asked now (`unbounded` until the
// first refusal, for a pace), the largest answered since the first
// refusal, the smallest refused.
class LimitSearch {
 public:
  static constexpr size_t unbounded = std::numeric_limits<size_t>::max();
  LimitSearch(size_t start, size_t top) : value_(start), top_(top) {}

  // What is asked now: raised again once kBatchLimitsHold has passed since
  // it was last changed (to the smallest value refused, else twice as
  // many, at most the top).
  size_t at(BatchTime now);
  size_t value() const noexcept { return value_; }
  // `n` was refused; its refusal named at most `named` (0: no number, or
  // none below `n`).
  void refused(size_t n, size_t named, BatchTime now);
  // A refusal named `n` as the bound, above or below the value: it is `n`
  // now (the value was lowered blindly by a refusal that named none).
  void named(size_t n, BatchTime now);
  // `n` was answered.
  void answered(size_t n);
  // Whether the value was lowered or raised and nothing of it answered yet.
  bool probing() const noexcept { return lowered_ && value_ > worked_; }
  // The largest value answered since the first refusal.
  size_t worked() const noexcept { return worked_; }

 private:
  size_t value_;
  size_t top_;
  size_t worked_ = 0;
  size_t refusedAt_ = 0;  // 0: none since the last raise
  bool lowered_ = false;
  bool tried_ = false;  // the one try between the worked and the refused made
  BatchTime changedAt_{};
};

// Where a rate-limited server's seconds begin, in the time of its
// requests' arrival (half their round trip after they went), and the calls
// that met each: the phases of kServerPhases it may be, less those its
// answers rule out. A request it took rules out a phase under which the
// calls before it in its second and it would be more than a window takes;
// a request it refused whole rules out one under which they would have
// fitted what a window is known to take. With every phase ruled out (the
// server's seconds are no longer what they were) all are open again.
class ServerSeconds {
 public:
  static constexpr int kServerPhases = 40;
  // `calls` went now.
  void sent(size_t calls, BatchTime now);
  // The request of `calls` sent at `sentAt` was taken now, by a server
  // whose window takes fewer than `ceiling` calls.
  void took(size_t calls, BatchTime sentAt, BatchTime now, size_t ceiling);
  // The request of `calls` sent at `sentAt` was refused whole now, by a
  // server whose window takes `floor` calls at least: the calls that met
  // its second, it among them.
  size_t refused(size_t calls, BatchTime sentAt, BatchTime now, size_t floor);
  // A server that refuses call by call: it took `calls` of the request
  // sent at `sentAt` (its window takes no fewer than the calls it took in
  // one second), or refused `calls` of it (its second was full when the
  // request arrived: it takes no more than the calls that met it). The
  // phases under which the two disagree are ruled out.
  void tookOf(size_t calls, BatchTime sentAt);
  void refusedOf(size_t calls, BatchTime sentAt, BatchTime now);
  // When the server's next second may begin after the one the request
  // sent at `sentAt` met, under each open phase (the earliest of its
  // step), in order, as times to send at.
  std::vector<BatchTime> nextSeconds(BatchTime sentAt) const;
  // Where the open phases gather within a few steps: the latest a second
  // of the server's may begin after `now`, as a time to send at (a call
  // sent at it or later meets that second or a later one).
  std::optional<BatchTime> nextStart(BatchTime now) const;
  // Those that surely met it, whatever phase is open.
  size_t surelyMet(BatchTime sentAt, BatchTime since);
  // Every phase open again: the calls that may have met the second of the
  // request of `calls` sent at `sentAt` and refused now, it among them.
  size_t reopened(BatchTime sentAt, BatchTime now, size_t calls);
  // The calls sent that may meet the second of the server's a call that
  // goes at `at` meets.
  size_t meeting(BatchTime at);
  // The calls that may have met the second of the server's that the
  // request sent at `sentAt` met, up to it and it among them.
  size_t metBefore(BatchTime sentAt, BatchTime since);
  // When that count leaves room for `want` calls within `pace` (`now`:
  // already; at most a window and a half later).
  BatchTime roomAt(BatchTime now, size_t pace, size_t want);
  // Whether one call that goes at `at`, past a full `pace` under some
  // open phases and within it under others, would rule out a good part of
  // them however it is answered: taken, those under which it met a second
  // with the pace's calls; refused, those under which it fitted.
  bool telling(BatchTime at, size_t pace);
  // The fewer of those two parts.
  int told(BatchTime at, size_t pace);
  // The time within a window from `now` at which one is the most telling
  // (none: at none).
  std::optional<BatchTime> tellingAt(BatchTime now, size_t pace);
  int openPhases() const noexcept { return kServerPhases - static_cast<int>(ruledOut_.count()); }

 private:
  struct Sent {
    BatchTime at;
    BatchTime arrives;
    size_t calls;
    size_t taken = 0;  // of them, those the server took (call by call)
  };
  // The earliest start of the server's second that a request arriving at
  // `arrives` may meet, among the open phases.
  BatchTime earliestStart(BatchTime arrives) const;
  BatchTime startOf(BatchTime arrives, int phase) const;
  // The earliest and the latest start of the second of the server's that
  // a request arriving at `arrives` meets, under `phase`.
  BatchTime earliestOf(BatchTime arrives, int phase) const;
  BatchTime latestOf(BatchTime arrives, int phase) const;
  // The calls arriving from `from` on, sent no later than `sentAt` (they
  // reach the server in the order they went, whatever their estimates).
  size_t arriving(BatchTime from, BatchTime sentAt) const;
  Sent* find(BatchTime at);
  void prune(BatchTime now);

  // Rules out the phases whose window would take fewer calls than it
  // took, and all open again when none is left.
  void ruleOutBudgets();

  std::deque<Sent> sends_;
  std::bitset<kServerPhases> ruledOut_;
  // Under each phase, the fewest and the most calls the window of a
  // server that refuses call by call may take.
  std::array<size_t, kServerPhases> takesAtLeast_{};
  std::array<size_t, kServerPhases> takesAtMost_ = unboundedTakes();
  static constexpr std::array<size_t, kServerPhases> unboundedTakes() {
    std::array<size_t, kServerPhases> a{};
    a.fill(std::numeric_limits<size_t>::max());
    return a;
  }
  BatchTime::duration oneWay_{};
};

// A rate limit's refusal of `calls`, sent at `sentAt`: the whole request
// or call by call, calls it had refused before among them (`again`: its
// window did not take them), the wait it asked for (none: not said).
struct RateRefusal {
  size_t calls = 0;
  BatchTime sentAt{};
  bool whole = false;
  bool again = false;
  std::optional<std::chrono::seconds> wait = std::nullopt;
};

class BatchLimits {
 public:
  // The most calls in one batch now.
  size_t size(BatchTime now) { return size_.at(now); }
  // Whether a batch of the size is a probe, the other reads waiting for
  // its outcome.
  bool probing() const noexcept { return size_.probing(); }

  // A batch of `calls` answered call by call.
  void answered(size_t calls);
  // The first `answered` calls of a batch of `calls` answered, the others
  // refused alike or left out: a cap of `answered`.
  void capped(size_t answered, size_t calls, BatchTime now);
  // A batch of `calls` refused for its size, its words naming at most
  // `named` calls (0: none).
  void refused(size_t calls, size_t named, BatchTime now);
  // The answer of a batch of `calls` broke off (cut, or its connection
  // dropped): whether its calls are asked again in smaller batches. A
  // batch of kFewBatchCalls or fewer that breaks too was not broken by its
  // size: the size is as it was before the breaks, and the server breaks.
  bool broke(size_t calls, BatchTime now);

  // A rate limit refused calls now: until when no call goes.
  BatchTime rateLimited(const RateRefusal& refusal, BatchTime now);
  // When calls may go again (a past time: now).
  BatchTime pausedUntil() const noexcept { return pausedUntil_; }
  // Whether calls a rate limit refused are still asked again: not once
  // kRateWindowsUnanswered of its windows in a row have passed with no
  // call answered.
  bool stillAsking() const noexcept { return unansweredWindows_ <= kRateWindowsUnanswered; }
  // How many calls may go now within the pace (unbounded when none), and
  // when the next window opens; on a server that refuses whole requests,
  // for `need` calls waiting: none while the room is less than they and
  // than a quarter of the pace (a few calls freed at a time would go
  // request by request), and when the calls sent leave that room.
  size_t allowance(BatchTime now, size_t need = 1);
  BatchTime nextWindow(BatchTime now, size_t need = 1);
  // While a higher pace is tried on a server that refuses whole requests:
  // how many calls go first, in a request of their own, before those
  // above the pace that held (0: no try under way, or they went).
  size_t beforeTheTry(BatchTime now);
  // The calls a second the pace lets go now (unbounded: none), for the
  // log.
  size_t pace() const noexcept { return refusesWhole_ ? wholePace_ : pace_.value(); }
  // `calls` went now; `calls` of a request sent at `sentAt` were answered
  // now (the server took them).
  void sent(size_t calls, BatchTime now);
  void took(size_t calls, BatchTime now) { took(calls, now, std::nullopt); }
  void took(size_t calls, BatchTime now, std::optional<BatchTime> sentAt);

 private:
  void rollWindow(BatchTime now);
  // A server that refuses call by call: the calls wait for its next
  // second after the one the request sent at `holdFrom_` met, under the
  // open phases; while they disagree by much, one call goes apart first
  // (a probe), at the time that halves them.
  void holdForSecond(BatchTime now);
  void refusedWhole(const RateRefusal& refusal, BatchTime now);
  size_t wholeAllowance(BatchTime now);
  // Whether a call may go apart now to learn where the server's seconds
  // begin (`probeLet_`).
  bool probeDue(BatchTime now);
  // Whether the pace is one to learn them at: it holds, just below its
  // ceiling, no probe under way, and phases are open.
  bool mayProbe() const noexcept;
  size_t wanted(size_t need) const noexcept;

  LimitSearch size_{kBackendBatchCalls, kBackendBatchCalls};
  // The search before a run of breaks, for a break of a few calls to undo.
  std::optional<LimitSearch> beforeBreaks_;
  BatchTime pausedUntil_{};
  // A rate limit's windows in a row with no call answered.
  int unansweredWindows_ = 0;
  LimitSearch pace_{LimitSearch::unbounded, LimitSearch::unbounded};
  // The second of the pace under way (one of the server's, where it is
  // known), from `windowStart_` until `windowEnd_`: the calls sent in it, those the server
  // took, those a rate limit refused, whether it refused any.
  BatchTime windowStart_{};
  BatchTime windowEnd_{};
  size_t windowSent_ = 0;
  size_t windowTaken_ = 0;
  size_t windowLimited_ = 0;
  bool windowRefused_ = false;
  // Whether a refusal in it lowered the pace before every call of the
  // window was answered (by halving: what the window took not yet known).
  bool windowPaceBlind_ = false;

  // A server that refuses whole requests for its rate (one refusal of a
  // batch so is enough): every call of a request past its budget waits for
  // the window, so no more than the pace goes within any second, not any
  // second of ours only, lest a late second and an early one meet in one
  // of the server's.
  ServerSeconds seconds_;
  bool refusesWhole_ = false;
  size_t wholePace_ = LimitSearch::unbounded;
  // The most calls a request of it took (it fits a window), and the
  // fewest sent within a second that met a refusal (more than a window
  // takes), since ceilingAt_.
  size_t floor_ = 0;
  size_t ceiling_ = LimitSearch::unbounded;
  BatchTime ceilingAt_{};
  // The pace a try higher began at (0: none under way).
  size_t tryFrom_ = 0;
  // While the server's seconds are not known, a pace that holds just below
  // its ceiling sends one call apart now and then when the open phases
  // disagree on whether it fits (ServerSeconds::telling): its answer rules
  // out the phases it belies, and its refusal pauses nothing else. When
  // one was let go (and by then sent: `probeSent_`, at `probeAt_`).
  bool probeLet_ = false;
  bool probeSent_ = false;
  BatchTime probeAt_{};
  // A server that refuses call by call: the calls a refusal left wait
  // until `holdUntil_` (but a probe, due at `probeDue_`), for the second
  // after the one the request sent at `holdFrom_` met; `namedUntil_`: a
  // pause set otherwise (a wait named, a refusal whole), never cut short.
  BatchTime holdUntil_{};
  BatchTime holdFrom_{};
  std::optional<BatchTime> probeDue_;
  BatchTime namedUntil_{};
  // When the pace was last set, and the calls sent since that were taken.
  BatchTime pacedAt_{};
  size_t takenAtPace_ = 0;
  // Whether the pace holds: as many calls as it lets go taken in one
  // second of the server's, none refused since it was set.
  bool holds_ = false;
};

}  // namespace verified_proxy
