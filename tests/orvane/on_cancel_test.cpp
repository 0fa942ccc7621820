// Clean-up on cancellation: a body cancelled inside the guarded statement
// runs its clean-up (which may await) and then ends cancelled; every other
// outcome runs none and passes as a plain await would.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "orvane/on_cancel.hpp"

using namespace orvane;
using orvanetest::drain;

namespace {

struct Seen {
  int value = 0;
  int cleanUps = 0;
  bool cleanUpAwaited = false;
};

// Awaits `inner` under the guard; the clean-up counts itself and, when
// `settle` is given, awaits it first.
Future<int> guarded(Future<int> inner, Future<void> settle, Seen* seen) {
  SVP_ON_CANCEL(seen->value = co_await inner, {
    if (settle) {
      co_await noCancel(settle);
      seen->cleanUpAwaited = true;
    }
    ++seen->cleanUps;
  });
  co_return seen->value + 1;
}

TEST(OnCancel, ValueAndOtherErrorsPassWithoutCleanUpOnTheTurnsOfAPlainAwait) {
  Seen seen;
  auto inner = newFuture<int>();
  auto outer = guarded(inner, Future<void>(), &seen);
  complete(inner, 41);
  EXPECT_FALSE(outer.finished());
  poll();  // one turn, as a plain await
  ASSERT_TRUE(outer.completed());
  EXPECT_EQ(outer.value(), 42);

  auto failing = newFuture<int>();
  auto failed = guarded(failing, Future<void>(), &seen);
  fail(failing, results::ValueError("boom"));
  drain();
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.errorObject(), failing.errorObject());
  EXPECT_EQ(seen.cleanUps, 0);
}

TEST(OnCancel, CancelledBodyRunsItsCleanUpOnceThenEndsCancelled) {
  Seen seen;
  auto timer = sleepAsync(hours(1));
  auto inner = [](Future<void> t) -> Future<int> {
    co_await t;
    co_return 1;
  }(timer);
  auto outer = guarded(inner, Future<void>(), &seen);
  EXPECT_TRUE(tryCancel(outer));
  drain();
  EXPECT_TRUE(timer.cancelled());
  ASSERT_TRUE(outer.cancelled());
  EXPECT_EQ(seen.cleanUps, 1);
  EXPECT_EQ(seen.value, 0);
}

TEST(OnCancel, AnAwaitingCleanUpHoldsTheCancellationUntilItEnds) {
  Seen seen;
  auto inner = newFuture<int>();
  auto settle = newFuture<void>();
  auto outer = guarded(inner, settle, &seen);
  EXPECT_TRUE(tryCancel(outer));
  drain();
  EXPECT_FALSE(outer.finished());  // still settling
  EXPECT_EQ(seen.cleanUps, 0);
  EXPECT_FALSE(settle.finished());  // a clean-up under noCancel is not cut
  complete(settle);
  drain();
  ASSERT_TRUE(outer.cancelled());
  EXPECT_TRUE(seen.cleanUpAwaited);
  EXPECT_EQ(seen.cleanUps, 1);
}

}  // namespace
