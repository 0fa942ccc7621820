// wait / withTimeout outcome tables, noCancel, join, first-of and all-of
// combinators.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::pollUntil;
using orvanetest::Trace;

namespace {

// Checks what the orvane combinators return, when they finish and what they do to their input
// futures. Tests end an input by hand and then turn the dispatcher with poll, pollUntil or drain,
// because results mostly follow through callbacks in a later turn. A table covers wait by crossing
// what happens first with how the inner future ends; further tests cover paths that finish at
// once, deadline futures and the other combinators. Two questions recur: whether an input gets a
// cancellation request, and whether a finished or cancelled combinator has removed its callback
// from inputs still pending.
enum class First { FutEnds, Deadline, CancelBefore, CancelAfter };
// The way the test ends the inner future once the first event has happened.
enum class End { Completes, Fails, Cancelled };

struct WaitCase {
  First first;
  End end;
  const char* expected;  // "value", "same-error", "cancelled", "timeout"
};

// The inner future ignores cancellation requests but records them, so the
// test decides how (and after what) it ends.
struct Inner {
  Future<int> fut = newFuture<int>(std::source_location::current(), OwnCancelSchedule);
  int requests = 0;
  Inner() {
    // The callback keeps a pointer to this object, so an Inner has to stay in place for as long as
    // its future may be sent a request.
    setCancelCallback(fut, closure([this](void*) { ++requests; }));
  }
  void end(End e) {
    switch (e) {
      case End::Completes: complete(fut, 7); break;
      // The error object made here is kept by the future, and outcome compares it by address to
      // see whether the result carries the very same one.
      case End::Fails: fail(fut, results::ValueError("inner failed")); break;
      case End::Cancelled: cancelAndSchedule(fut); break;
    }
  }
};

std::string outcome(const Future<int>& ret, const Future<int>& inner) {
  if (ret.completed()) return ret.value() == 7 ? "value" : "wrong-value";
  // A cancelled result should have an error object of its own. Sharing the inner one gives a text
  // that no table row expects, so the test fails.
  if (ret.cancelled()) return ret.errorObject() != inner.errorObject() ? "cancelled" : "cancelled-same";
  if (ret.failed()) {
    if (ret.errorObject() == inner.errorObject()) return "same-error";
    if (dynamic_cast<AsyncTimeoutError*>(ret.errorObject()) && ret.errorObject()->message() == "Timeout exceeded!")
      return "timeout";
    return "other-error";
  }
  return "pending";
}

class WaitTable : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitTable, OutcomeFollowsWhatHappensFirst) {
  const WaitCase& c = GetParam();
  Inner in;
  // One millisecond where the deadline has to pass, an hour where it must not, so the order of
  // events does not depend on the machine's speed.
  auto ret = wait(in.fut, c.first == First::Deadline || c.first == First::CancelAfter ? milliseconds(1) : hours(1));
  EXPECT_EQ(ret->internalLocation[0].procedure(), "orvane.wait(duration)");
  switch (c.first) {
    case First::FutEnds: break;
    // The request counter is the sign that the deadline has passed: wait reacts to it by asking
    // the inner future to cancel.
    case First::Deadline: ASSERT_TRUE(pollUntil([&] { return in.requests > 0; })); break;
    case First::CancelBefore:
      cancelSoon(ret);
      // The request reaches the inner future within cancelSoon itself, before any turn of the
      // dispatcher.
      EXPECT_EQ(in.requests, 1);
      break;
    case First::CancelAfter:
      ASSERT_TRUE(pollUntil([&] { return in.requests > 0; }));
      cancelSoon(ret);
      break;
  }
  // Neither a deadline nor a cancellation ends the result by itself; it waits until the inner
  // future has really ended.
  EXPECT_FALSE(ret.finished());
  in.end(c.end);
  ASSERT_TRUE(pollUntil([&] { return ret.finished(); }, 10));
  EXPECT_EQ(outcome(ret, in.fut), c.expected);
  // Runs what is still queued, so that nothing from this row leaks into the next on the same
  // thread's dispatcher.
  drain();
}

std::string waitCaseName(const testing::TestParamInfo<WaitCase>& info) {
  // Indexed by the enum values, so both lists must keep the order of First and End.
  static const char* firsts[] = {"FutEndsFirst", "DeadlineFirst", "CancelBeforeDeadline", "CancelAfterDeadline"};
  static const char* ends[] = {"ThenCompletes", "ThenFails", "ThenCancelled"};
  return std::string(firsts[static_cast<int>(info.param.first)]) + ends[static_cast<int>(info.param.end)];
}

// All 4 * 3 combinations. A value or an error of the inner future gets through whatever came
// first; just when it ends cancelled does the first event matter, giving "timeout" if the deadline
// had passed and "cancelled" otherwise.
INSTANTIATE_TEST_SUITE_P(Wait, WaitTable,
                         testing::Values(WaitCase{First::FutEnds, End::Completes, "value"},
                                         WaitCase{First::FutEnds, End::Fails, "same-error"},
                                         WaitCase{First::FutEnds, End::Cancelled, "cancelled"},
                                         WaitCase{First::Deadline, End::Completes, "value"},
                                         WaitCase{First::Deadline, End::Fails, "same-error"},
                                         WaitCase{First::Deadline, End::Cancelled, "timeout"},
                                         WaitCase{First::CancelBefore, End::Completes, "value"},
                                         WaitCase{First::CancelBefore, End::Fails, "same-error"},
                                         WaitCase{First::CancelBefore, End::Cancelled, "cancelled"},
                                         WaitCase{First::CancelAfter, End::Completes, "value"},
                                         WaitCase{First::CancelAfter, End::Fails, "same-error"},
                                         WaitCase{First::CancelAfter, End::Cancelled, "timeout"}),
                         waitCaseName);

TEST(Wait, ImmediatePaths) {
  auto done = newFuture<int>();
  complete(done, 7);
  size_t timers = getThreadDispatcher().timers.size();
  auto r1 = wait(done, seconds(1));
  // Finished on return, without a turn of the dispatcher, because the inner future had already
  // ended.
  EXPECT_TRUE(r1.completed());
  EXPECT_EQ(r1.value(), 7);
  EXPECT_EQ(getThreadDispatcher().timers.size(), timers);  // no timer armed

  auto gone = newFuture<int>();
  cancelAndSchedule(gone);
  auto r2 = wait(gone, seconds(1));
  ASSERT_TRUE(r2.cancelled());
  EXPECT_NE(r2.errorObject(), gone.errorObject());

  Inner in;
  // A zero limit on a pending future is a timeout at once, and unlike an expired timer it sends no
  // cancellation request.
  auto r3 = wait(in.fut, ZeroDuration);
  EXPECT_EQ(outcome(r3, in.fut), "timeout");
  EXPECT_EQ(in.requests, 0);  // left untouched

  // The same inner future is still usable after the timeout above. An infinite wait adds no timer
  // and ends through the future's callback alone.
  auto r4 = wait(in.fut, InfiniteDuration);
  EXPECT_EQ(getThreadDispatcher().timers.size(), timers);
  in.end(End::Completes);
  drain();
  EXPECT_EQ(outcome(r4, in.fut), "value");
}

namespace {
// A value that counts its copies.
struct Counted {
  std::vector<int> items;
  // Points at a counter outside the object, so copies made deep inside the combinator are seen by
  // the test. Null means not counted.
  int* copies = nullptr;
  Counted() = default;
  Counted(std::vector<int> v, int* c) : items(std::move(v)), copies(c) {}
  Counted(const Counted& o) : items(o.items), copies(o.copies) {
    if (copies) ++*copies;
  }
  Counted& operator=(const Counted& o) {
    if (this == &o) return *this;
    items = o.items;
    copies = o.copies;
    if (copies) ++*copies;
    return *this;
  }
  // Moves leave the counter alone and take the pointer along, so a moved value still reports later
  // copies.
  Counted(Counted&&) noexcept = default;
  Counted& operator=(Counted&&) noexcept = default;
};
}  // namespace

// A future only the wait holds hands its value on without a copy (a batch
// of answers, a body); one its caller holds too keeps its value.
TEST(Wait, MovesTheValueOnlyWhenNothingElseHoldsTheFuture) {
  for (const bool callerHolds : {false, true}) {
    int copies = 0;
    auto inner = newFuture<Counted>();
    auto ret = wait(inner, hours(1));
    Future<Counted> kept = callerHolds ? inner : Future<Counted>{};
    complete(inner, Counted({1, 2, 3}, &copies));
    // Forgets copies made while completing; what counts from here is how wait hands the value on.
    copies = 0;
    // Drops the test's own reference. When kept is empty, the wait is now the sole holder and may
    // move the value out.
    inner = Future<Counted>{};
    ASSERT_TRUE(pollUntil([&] { return ret.finished(); }, 10));
    EXPECT_EQ(ret.value().items, (std::vector<int>{1, 2, 3})) << callerHolds;
    // If the caller still holds the future, the value must be copied once, because the caller can
    // read it later, as the next check does.
    EXPECT_EQ(copies, callerHolds ? 1 : 0) << callerHolds;
    if (callerHolds) {
      EXPECT_EQ(kept.value().items, (std::vector<int>{1, 2, 3}));
    }
    drain();
  }
}

TEST(Wait, NegativeDurationTimesOutAtTheNextTimerCheck) {
  auto inner = newFuture<int>();
  auto r = wait(inner, milliseconds(-5));
  ASSERT_TRUE(pollUntil([&] { return r.finished(); }, 10));
  // A plain future obeys the request the expired wait sends it, so it ends cancelled and the
  // result becomes a timeout. A negative limit therefore goes through the timer, unlike zero.
  EXPECT_TRUE(inner.cancelled());
  EXPECT_EQ(outcome(r, inner), "timeout");
}

TEST(Wait, HugeDurationIsNoCrashAndArmsNothing) {
  auto inner = newFuture<int>();
  size_t timers = getThreadDispatcher().timers.size();
  // Close to the largest int64 value. The unchanged timer count shows that it is treated as a wait
  // without a deadline.
  auto r = wait(inner, Duration(INT64_MAX - 10));
  EXPECT_EQ(getThreadDispatcher().timers.size(), timers);
  complete(inner, 7);
  drain();
  EXPECT_EQ(outcome(r, inner), "value");
}

TEST(Wait, FinishedButNotYetCalledBackWhenTheTimerFires) {
  Inner in;
  auto r = wait(in.fut, Duration(1));
  ::usleep(2000);
  // Queued before the turn, this runs ahead of the expired timer's callback;
  // the inner future's own callback then lands in the next turn.
  callSoon(closure([&](void*) { in.end(End::Completes); }));
  poll();
  ASSERT_TRUE(r.finished());  // ended by the timer's call, from `fut`'s state
  EXPECT_EQ(outcome(r, in.fut), "value");
  // The expired timer found the future already ended, so it had no reason to ask for cancellation.
  EXPECT_EQ(in.requests, 0);
  drain();
}

TEST(WaitDeadlineFuture, FollowsTheTableAndNeverCancelsTheDeadline) {
  Inner in;
  auto deadline = newFuture<void>();
  auto r = wait(in.fut, AnyFuture(deadline));
  EXPECT_EQ(r->internalLocation[0].procedure(), "orvane.wait(future)");
  cancelAndSchedule(deadline);  // any end state counts
  // The end of the deadline future acts like an expired timer: the inner future is asked to cancel
  // and the result waits for it.
  ASSERT_TRUE(pollUntil([&] { return in.requests > 0; }, 10));
  in.end(End::Cancelled);
  ASSERT_TRUE(pollUntil([&] { return r.finished(); }, 10));
  EXPECT_EQ(outcome(r, in.fut), "timeout");

  auto d2 = newFuture<void>();
  complete(d2);
  auto pending = newFuture<int>();
  EXPECT_EQ(outcome(wait(pending, AnyFuture(d2)), pending), "timeout");
  complete(pending, 7);
  // Both have ended here, and the inner future's value takes precedence over the passed deadline.
  EXPECT_EQ(outcome(wait(pending, AnyFuture(d2)), pending), "value");

  // A cancellation request detaches from the deadline, which stays pending.
  Inner in3;
  auto d3 = newFuture<void>();
  auto r3 = wait(in3.fut, AnyFuture(d3));
  cancelSoon(r3);
  EXPECT_FALSE(d3->internalCallback);
  EXPECT_FALSE(d3.finished());
  in3.end(End::Cancelled);
  drain();
  EXPECT_EQ(outcome(r3, in3.fut), "cancelled");
  // Ending the deadline after the result is done must have no effect, since the callback is gone.
  complete(d3);
  drain();
}

TEST(WithTimeout, TrueFalseOrCancelled) {
  auto done = newFuture<int>();
  fail(done, results::ValueError("x"));
  // True says that the future ended within the limit, not that it succeeded: a failure counts as
  // well.
  EXPECT_TRUE(waitFor(withTimeout(done, seconds(1))));

  Inner zero;
  auto z = withTimeout(zero.fut, ZeroDuration);
  ASSERT_TRUE(z.completed());
  EXPECT_FALSE(z.value());
  EXPECT_EQ(zero.requests, 0);

  Inner late;
  auto l = withTimeout(late.fut, milliseconds(1));
  EXPECT_EQ(l->internalLocation[0].procedure(), "orvane.withTimeout");
  ASSERT_TRUE(pollUntil([&] { return late.requests > 0; }));
  late.end(End::Cancelled);
  // Cancelled because the limit had passed, so the answer is false and not a cancellation.
  EXPECT_FALSE(waitFor(l));

  Inner stillDone;
  auto s = withTimeout(stillDone.fut, milliseconds(1));
  ASSERT_TRUE(pollUntil([&] { return stillDone.requests > 0; }));
  stillDone.end(End::Fails);
  // The limit passed and the request was sent, yet the future ended in its own way, so the answer
  // is true.
  EXPECT_TRUE(waitFor(s));

  Inner byOthers;
  auto o = withTimeout(byOthers.fut, hours(1));
  // Nobody asked through the limit or the result here, so a cancellation from elsewhere is passed
  // on as one.
  byOthers.end(End::Cancelled);
  drain();
  EXPECT_TRUE(o.cancelled());

  // Cancelling the result sends the watched future a request.
  auto watched = newFuture<int>();
  auto w = withTimeout(watched, hours(1));
  cancelSoon(w);
  EXPECT_TRUE(watched.cancelled());
  drain();
  EXPECT_TRUE(w.cancelled());
}

TEST(NoCancel, ShieldsAndForwards) {
  auto inner = newFuture<int>();
  auto shielded = noCancel(inner);
  EXPECT_EQ(shielded->internalLocation[0].procedure(), "orvane.noCancel(T)");
  // The request stops at the shield: after a full turn neither future has ended, and the inner
  // value still arrives later.
  cancelSoon(shielded);
  callSoon(closure([](void*) {}));  // ticks alone would let the turn block
  poll();
  EXPECT_FALSE(shielded.finished());
  EXPECT_FALSE(inner.finished());
  complete(inner, 3);
  drain();
  ASSERT_TRUE(shielded.completed());
  EXPECT_EQ(shielded.value(), 3);

  auto failed = newFuture<int>();
  fail(failed, results::ValueError("f"));
  auto s2 = noCancel(failed);
  ASSERT_TRUE(s2.failed());
  EXPECT_EQ(s2.errorObject(), failed.errorObject());
}

TEST(NoCancelDeathTest, CancelledInnerIsADefect) {
  // Runs in a child process that must die with this message. The brackets are escaped because the
  // text is matched as a regular expression.
  EXPECT_DEATH(
      {
        auto f = newFuture<void>();
        cancelAndSchedule(f);
        noCancel(f);
      },
      "Unexpected future state \\[Cancelled\\]");
}

TEST(Join, CompletesWhateverTheOutcomeAndDetachesOnCancel) {
  auto failed = newFuture<int>();
  fail(failed, results::ValueError("f"));
  // The join completes even though the future failed; the error stays with the future and is not
  // passed on.
  EXPECT_TRUE(join(failed).completed());

  auto later = newFuture<int>();
  auto j = join(later);
  EXPECT_EQ(j->internalLocation[0].procedure(), "orvane.join()");
  fail(later, results::ValueError("f"));
  drain();
  EXPECT_TRUE(j.completed());

  auto joined = newFuture<int>();
  auto j2 = join(joined);
  // Cancelling ends the join at once and takes its callback off the future, which goes on pending.
  EXPECT_TRUE(tryCancel(j2));
  EXPECT_TRUE(j2.cancelled());
  EXPECT_FALSE(joined->internalCallback);
  EXPECT_FALSE(joined.finished());
  drain();
}

TEST(Or, FirstArgumentDecidesWhenBothFinished) {
  auto ok = newFuture<int>(), bad = newFuture<int>();
  complete(ok, 1);
  fail(bad, results::ValueError("b"));
  // Both inputs have ended, so position decides: with ok first the result completes, with bad
  // first it fails, although ok ended earlier in both cases.
  EXPECT_TRUE(or_(ok, bad).completed());
  auto r = or_(bad, ok);
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.errorObject(), bad.errorObject());
  EXPECT_EQ(r->internalLocation[0].procedure(), "orvane.or()");
  drain();
}

TEST(Or, CancelledInputCompletesTheResultAndDetachesFromTheOther) {
  auto a = newFuture<void>(), b = newFuture<void>();
  auto r = or_(a, b);
  cancelAndSchedule(a);
  drain();
  // A cancelled input is not passed on as a cancellation; it ends the wait like a completed one.
  EXPECT_TRUE(r.completed());
  EXPECT_FALSE(b->internalCallback);
  EXPECT_FALSE(b.finished());
}

TEST(Or, FailedInputFailsWithTheSameObjectAndCancelLeavesInputs) {
  auto a = newFuture<void>(), b = newFuture<void>();
  auto r = or_(a, b);
  fail(b, results::ValueError("x"));
  drain();
  EXPECT_EQ(r.errorObject(), b.errorObject());
  EXPECT_THROW(r.read(), results::ValueError);

  auto c = newFuture<void>(), d = newFuture<void>();
  auto r2 = or_(c, d);
  EXPECT_TRUE(tryCancel(r2));
  EXPECT_FALSE(c->internalCallback || d->internalCallback);
  // The inputs were released when the result was cancelled, so completing one now does not change
  // its state.
  complete(c);
  drain();
  EXPECT_TRUE(r2.cancelled());
}

TEST(Race, WinnerIsTheFirstToEndWithinOneTurn) {
  auto x = newFuture<int>(), y = newFuture<int>(), z = newFuture<int>();
  auto r = race(x, y, z);
  EXPECT_EQ(r->internalLocation[0].procedure(), "orvane.race()");
  // z is last in the argument list but ends first. The order of ending decides even though both
  // callbacks run in the same turn.
  complete(z, 3);
  fail(y, results::ValueError("y"));  // same turn, ended second
  drain();
  ASSERT_TRUE(r.completed());
  // The result's value is the winning future itself, not what it holds, so a failed winner can be
  // returned too.
  EXPECT_EQ(r.value(), z);
  EXPECT_FALSE(x->internalCallback);
  EXPECT_FALSE(x.finished());
  EXPECT_TRUE(tryCancel(r) == false);  // already completed

  auto a = newFuture<int>(), b = newFuture<int>();
  auto r2 = race(std::vector<Future<int>>{a, b});
  fail(b, results::ValueError("b"));
  complete(a, 1);
  drain();
  EXPECT_EQ(r2.value(), b);  // a failed winner is still the winner
}

TEST(Race, SingleInputAndCancellation) {
  auto only = newFuture<int>();
  auto r = race(only);
  complete(only, 1);
  drain();
  EXPECT_EQ(r.value(), only);

  auto p = newFuture<int>(), q = newFuture<int>();
  auto r2 = race(p, q);
  EXPECT_TRUE(tryCancel(r2));
  EXPECT_FALSE(p->internalCallback || q->internalCallback);
  EXPECT_FALSE(p.finished() || q.finished());
  drain();
}

TEST(One, EmptyListFailsAndFinishedEntryWinsAtOnce) {
  auto e = one(std::vector<Future<int>>{});
  ASSERT_TRUE(e.failed());
  EXPECT_STREQ(e.errorObject()->name(), "ValueError");
  EXPECT_EQ(e.errorObject()->message(), "Empty Future[T] list");
  // An empty list gives a failed future instead of an exception, and race uses the same error text
  // as one.
  EXPECT_EQ(race(std::vector<AnyFuture>{}).errorObject()->message(), "Empty Future[T] list");

  auto pending = newFuture<int>(), done = newFuture<int>(), failed = newFuture<int>();
  complete(done, 1);
  fail(failed, results::ValueError("f"));
  // A pending entry at the front does not hold up the result: the finished one behind it wins
  // without a turn of the dispatcher.
  auto r = one(std::vector<Future<int>>{pending, done, failed});
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(r.value(), done);
  EXPECT_EQ(r->internalLocation[0].procedure(), "orvane.one()");
  drain();
}

TEST(AllFutures, CompletesWhenAllEndedAndNeverFails) {
  EXPECT_TRUE(allFutures(std::vector<AnyFuture>{}).completed());
  auto a = newFuture<int>();
  auto b = newFuture<void>();
  auto r = allFutures(a, b, a);  // a given twice counts twice
  EXPECT_EQ(r->internalLocation[0].procedure(), "orvane.allFutures()");
  fail(a, results::ValueError("a"));
  drain();
  // The end of a accounts for two of the three entries; b is still missing.
  EXPECT_FALSE(r.finished());
  complete(b);
  drain();
  EXPECT_TRUE(r.completed());
  // The failure did not reach the combined result and is still there for whoever reads a.
  EXPECT_THROW(a.read(), results::ValueError);

  auto c = newFuture<void>();
  auto r2 = allFutures(c);
  EXPECT_TRUE(tryCancel(r2));
  EXPECT_FALSE(c->internalCallback);
  complete(c);
  drain();
  EXPECT_TRUE(r2.cancelled());
}

TEST(AllFinished, ListsTheInputsInOrder) {
  auto empty = allFinished(std::vector<Future<int>>{});
  ASSERT_TRUE(empty.completed());
  EXPECT_TRUE(empty.value().empty());
  auto a = newFuture<int>(), b = newFuture<int>(), c = newFuture<int>();
  // The inputs end in different ways and moments: b before the call, c by cancellation, a last.
  // The result lists them as given, not in the order they ended.
  complete(b, 2);
  auto r = allFinished(std::vector<Future<int>>{a, b, c});
  cancelAndSchedule(c);
  drain();
  EXPECT_FALSE(r.finished());
  complete(a, 1);
  drain();
  ASSERT_TRUE(r.completed());
  EXPECT_EQ(r.value(), (std::vector<Future<int>>{a, b, c}));

  auto d = newFuture<int>();
  auto r2 = allFinished(std::vector<Future<int>>{d});
  EXPECT_TRUE(tryCancel(r2));
  // Cancelling the result detaches it from d, which can then complete on its own.
  EXPECT_FALSE(d->internalCallback);
  complete(d, 1);
  drain();
}

TEST(AllFuturesWaitOrTimeout, EndsAtTheLimitWithoutCancellingInputs) {
  auto slow = newFuture<void>();
  auto r = allFuturesWaitOrTimeout({slow}, milliseconds(2));
  waitFor(r);
  EXPECT_FALSE(slow.finished());
  // At the limit the input is left pending and its callback is removed, so a later end does not
  // reach the finished result.
  EXPECT_FALSE(slow->internalCallback);

  auto quick = newFuture<void>();
  // With an hour as the limit, the input's completion is what ends this one.
  auto r2 = allFuturesWaitOrTimeout({quick}, hours(1));
  complete(quick);
  waitFor(r2);
  drain();
}

}  // namespace
