// The combinators over groups of futures: trackFut, anyCompleted,
// allFuturesWaitOrTimeout and allOrCancel, with futures the test ends.

#include <gtest/gtest.h>

#include "stream_fixture.hpp"
#include "zeze2r/utils/future.hpp"

using namespace p2ptest;

namespace {

using orvane::newFuture;

// Drives the future combinators with members that the tests complete, fail or cancel by hand, so a
// combinator can be inspected both while it waits and after it ends. failed() and completedWith()
// return futures that are already finished, for the paths where nothing has to be waited for.
// drain() gives pending work a chance to run before a test asserts that a combinator has not
// finished.
Future<int> failed(const char* msg) {
  auto f = newFuture<int>();
  orvane::fail(f, results::ValueError(msg));
  return f;
}
Future<int> completedWith(int v) {
  auto f = newFuture<int>();
  orvane::complete(f, v);
  return f;
}

class CombinatorTest : public StreamTest {};

TEST_F(CombinatorTest, TrackFutDropsFinishedEntriesInOrder) {
  auto a = newFuture<void>(), b = newFuture<void>(), c = newFuture<void>(), n = newFuture<void>();
  orvane::complete(b);
  std::vector<Future<void>> list{a, b, c};
  // b is finished and goes, a and c keep their order, and n is appended.
  trackFut(list, n);
  EXPECT_EQ(list, (std::vector<Future<void>>{a, c, n}));
  std::vector<Future<void>> empty;
  trackFut(empty, n);
  EXPECT_EQ(empty, std::vector<Future<void>>{n});
  // Ends the leftovers so that the test leaves none of its futures pending.
  for (auto& f : {a, c, n}) orvane::complete(f);
}

TEST_F(CombinatorTest, AnyCompletedTakesTheFirstSuccess) {
  struct Case {
    const char* name;
    std::vector<Future<int>> futs;
    int expected;
  };
  const Case cases[] = {
      {"first failed, second done", {failed("x"), completedWith(2)}, 2},
      {"two done: list order", {completedWith(1), completedWith(2)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // anyCompleted yields the winning future, not its value, hence value() on the awaited result.
    EXPECT_EQ(await(anyCompleted(c.futs)).value(), c.expected);
  }
  // A success after two failures, all while waiting.
  auto a = newFuture<int>(), b = newFuture<int>(), c = newFuture<int>();
  auto any = anyCompleted(std::vector<Future<int>>{a, b, c});
  orvane::fail(a, results::ValueError("a"));
  drain();
  // This only asks for the cancellation; the drain below lets it take effect. A cancelled member
  // counts like a failed one, so the wait goes on.
  orvane::cancelSoon(c);
  drain();
  EXPECT_FALSE(any.finished());
  orvane::complete(b, 7);
  EXPECT_EQ(await(any), b);
}

TEST_F(CombinatorTest, AnyCompletedFailsWhenNoneSucceeds) {
  auto a = newFuture<int>(), b = newFuture<int>();
  auto none = anyCompleted(std::vector<Future<int>>{a, b});
  orvane::fail(a, results::ValueError("a"));
  orvane::fail(b, results::ValueError("b"));
  // A list whose members have all failed ends with the same error as a list that was empty from
  // the start.
  for (auto f : {none, anyCompleted(std::vector<Future<int>>{})}) {
    EXPECT_EQ(outcome(f), "AllFuturesFailedError: None of the futures completed successfully: Empty Future[T] list");
    try {
      // The parent is kept as an exception pointer, so its type can be checked only by rethrowing
      // it.
      std::rethrow_exception(f.errorObject()->parent());
    } catch (const results::ValueError& e) {
      EXPECT_EQ(e.message(), "Empty Future[T] list");
    } catch (...) {
      ADD_FAILURE() << "parent is not the ValueError";
    }
  }
  // Cancelling it leaves the members running.
  auto m = newFuture<int>();
  auto running = anyCompleted(std::vector<Future<int>>{m});
  await(orvane::cancelAndWait(running));
  EXPECT_TRUE(running.cancelled());
  EXPECT_FALSE(m.finished());
  orvane::complete(m, 1);
}

TEST_F(CombinatorTest, AllFuturesWaitOrTimeoutReturnsAtTheLimit) {
  // Set up before the wait starts, so that its three seconds run on the test clock.
  TestClock clock;
  auto never = newFuture<void>(), done = newFuture<void>();
  // A failed member just counts as finished; its error does not reach the combined future.
  orvane::fail(done, results::ValueError("not reported"));
  auto w = allFuturesWaitOrTimeout(std::vector<Future<void>>{never, done}, orvane::seconds(3));
  drain();
  EXPECT_FALSE(w.finished());
  clock.advance(orvane::seconds(3));
  EXPECT_EQ(outcome(w), "ok");
  // Reaching the limit ends the wait and leaves the member running.
  EXPECT_FALSE(never.finished());
  orvane::complete(never);
}

TEST_F(CombinatorTest, AllOrCancelCancelsItsRunningMembers) {
  auto done = newFuture<void>(), failing = newFuture<void>();
  orvane::complete(done);
  orvane::fail(failing, results::ValueError("f"));
  // A member that takes a turn to end once asked.
  auto running = [](Future<void> gate) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    // gate is a parameter and so lives in the coroutine frame. A capture would be gone with the
    // temporary lambda once it suspends here.
    co_await gate;
  }(newFuture<void>());
  // The list mixes finished members, a running one and an empty future, which has to be tolerated
  // both while waiting and on cancellation.
  auto all = allOrCancel({done, running, failing, Future<void>()});
  drain();
  EXPECT_FALSE(all.finished());
  await(orvane::cancelAndWait(all));
  EXPECT_TRUE(all.cancelled());
  // Checked without another drain: the cancelled call has waited for its member to end.
  EXPECT_TRUE(running.cancelled());
  EXPECT_TRUE(done.completed());
  EXPECT_TRUE(failing.failed());
  // Without cancellation it simply waits for all.
  auto a = newFuture<void>();
  auto w = allOrCancel({a, done});
  drain();
  EXPECT_FALSE(w.finished());
  orvane::complete(a);
  EXPECT_EQ(outcome(w), "ok");
}

}  // namespace
