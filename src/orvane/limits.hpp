#pragma once
// What a server spends on its clients, and how it keeps that bounded: a
// byte budget that the request bodies and messages buffered across many
// connections draw on together, deadlines that may be "never", and the
// mark that tells whether a connection waits on its client or on the
// server (a listener at its connection cap closes the one that has waited
// on its client the longest).

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "orvane/futures.hpp"
#include "orvane/rc.hpp"
#include "orvane/time.hpp"

namespace orvane {

// More than the whole budget was asked for: it can never be had.
SVP_DECLARE_ERROR(ByteBudgetError, AsyncError);
// A client did not take an answer within its connection's write deadline.
SVP_DECLARE_ERROR(WriteDeadlineError, AsyncError);

// ---------------------------------------------------------------------------
// Deadlines

inline constexpr Moment kNever{INT64_MAX};
// now + d, or kNever for InfiniteDuration (or a span past the clock's range).
Moment deadlineIn(Duration d);
// What is left until `deadline`: InfiniteDuration for kNever, zero once passed.
Duration timeLeft(Moment deadline);
// The earlier of two deadlines given as spans from now.
inline Duration shorter(Duration a, Duration b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Byte budget

class ByteBudget final : public RcObject {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit), available_(limit) {}

  int64_t limit() const noexcept { return limit_; }
  int64_t available() const noexcept { return available_; }
  size_t waiting() const noexcept { return waiters_.size(); }

  // Takes `n` at once when that much is free, even ahead of waiters (for a
  // holder that is already under way); never waits.
  bool tryTake(int64_t n) noexcept;
  // Completes once `n` is taken, after every earlier waiter (before them
  // when `urgent`). More than the whole limit can never be had and fails
  // at once. Raises: CancelledError, ByteBudgetError.
  Future<void> take(int64_t n, bool urgent = false);
  void give(int64_t n);

  // The holders of shares, in the order they took their first: a number
  // for a new holder, given back when it holds nothing any more.
  uint64_t enterHolder();
  void leaveHolder(uint64_t ticket);
  bool isOldestHolder(uint64_t ticket) const noexcept { return !holders_.empty() && *holders_.begin() == ticket; }

 private:
  struct Waiter {
    int64_t n;
    Future<void> f;
  };
  void serveWaiters();
  void dropWaiter(const void* waiter);

  int64_t limit_;
  int64_t available_;
  std::deque<Waiter> waiters_;
  std::set<uint64_t> holders_;
  uint64_t tickets_ = 0;
};
using ByteBudgetRef = Ref<ByteBudget>;

// The part of one request that a budget holds, given back when the lease
// is dropped or released. A request's first `kUncountedRequestBytes` are
// not counted: small requests never wait on large ones (a connection cap
// bounds what they add up to).
inline constexpr int64_t kUncountedRequestBytes = 65536;

class BudgetLease {
 public:
  BudgetLease() = default;
  explicit BudgetLease(ByteBudgetRef budget) : budget_(std::move(budget)) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)), ticket_(o.ticket_) {}
  BudgetLease& operator=(BudgetLease&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::move(o.budget_);
      held_ = std::exchange(o.held_, 0);
      ticket_ = o.ticket_;
    }
    return *this;
  }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { release(); }

  const ByteBudgetRef& budget() const noexcept { return budget_; }
  int64_t held() const noexcept { return held_; }
  // How much more a request of `total` bytes needs (zero without a budget).
  int64_t shortfall(int64_t total) const noexcept;
  // Takes the shortfall for `total` at once; false when it is not free.
  bool tryCover(int64_t total);
  // Records `n` bytes taken from the budget for this lease.
  void adopt(int64_t n);
  // Gives back what the lease holds beyond a request of `total` bytes (a
  // buffer that moved to a larger one no longer needs both).
  void keepOnly(int64_t total) noexcept;
  // Of the holders of shares, this one took its first before all others.
  bool isOldest() const noexcept { return held_ > 0 && budget_->isOldestHolder(ticket_); }
  void release() noexcept;

 private:
  ByteBudgetRef budget_;
  int64_t held_ = 0;
  uint64_t ticket_ = 0;
};

// Makes `lease` cover a request of `total` bytes, waiting until `deadline`
// at most. A request that holds nothing yet waits its turn. Of the
// requests that hold a share, the one that took its first before the
// others may wait for more ahead of everyone; the others get more only
// when it is free at once (two half-received requests waiting on each
// other would both run out of time). `busy`: no share in time; `tooLarge`:
// more than the whole budget. Completed at once when nothing is needed.
// Raises: CancelledError.
enum class CoverOutcome : uint8_t { covered, busy, tooLarge };
Future<CoverOutcome> cover(BudgetLease* lease, int64_t total, Moment deadline);

// ---------------------------------------------------------------------------
// Connection activity

// How long an answer may wait for its client to take bytes before the
// connection counts as waiting on its client: a client that reads, even
// over a slow link, takes a piece well within it.
inline const Duration kWriteStallGrace = seconds(5);

struct ConnectionActivity final : RcObject {
  bool waiting = true;
  Moment since = Moment::now();
  // Writes of an answer that wait for the client to take bytes, and since
  // when the first of them waits. Kept apart from `waiting`: the reader of
  // a session may wait for the next message while an answer waits too.
  uint32_t stalledWrites = 0;
  Moment stalledSince{};
  // How long one piece of an answer may wait for the client to take it
  // before the write fails with WriteDeadlineError and the connection is
  // given up (InfiniteDuration: no deadline).
  Duration writeTimeout = InfiniteDuration;
  // The connection starts waiting on its client (for a request, or the
  // rest of one).
  void waitOnClient() noexcept {
    waiting = true;
    since = Moment::now();
  }
  // The server works on the connection's request or answers it.
  void serve() noexcept { waiting = false; }
  // A write starts waiting for the client to take bytes, and ends so.
  void writeStalls() noexcept {
    if (stalledWrites++ == 0) stalledSince = Moment::now();
  }
  void writeMoves() noexcept {
    if (stalledWrites > 0) --stalledWrites;
  }
};
using ConnectionActivityRef = Ref<ConnectionActivity>;

// Where a connection stands among those a listener at its cap may close to
// make room: first those waiting for their client's next request, then
// those whose answer the client has not taken for kWriteStallGrace; the
// longest waiting first. None for a connection being served.
std::optional<std::pair<int, Moment>> evictionRank(const ConnectionActivity& activity, Moment now);

}  // namespace orvane
