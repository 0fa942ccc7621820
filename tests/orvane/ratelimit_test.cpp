// The token bucket driven with explicit clock values, and its worker.

#include <gtest/gtest.h>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;

namespace {

const Moment t0 = Moment(1'000'000'000'000);

TEST(TokenBucket, TryConsumeRefillsWithElapsedTime) {
  auto b = newTokenBucket(10, seconds(1), t0);
  EXPECT_TRUE(tryConsume(*b, 10, t0));
  EXPECT_FALSE(tryConsume(*b, 1, t0));
  EXPECT_TRUE(tryConsume(*b, 1, t0 + milliseconds(100)));
  EXPECT_EQ(b->lastUpdate, t0 + milliseconds(100));
}

TEST(TokenBucket, ContinuousMintKeepsTheUnusedRemainder) {
  auto b = newTokenBucket(10, seconds(1), t0);
  b->budget = 0;
  EXPECT_EQ(mint(*b, t0 + milliseconds(150)), 1);
  EXPECT_EQ(b->lastUpdate, t0 + milliseconds(100));
  EXPECT_EQ(mint(*b, t0 + milliseconds(200)), 1);  // the 50 ms counted on
  EXPECT_EQ(mint(*b, t0 + milliseconds(100)), 0);  // not after lastUpdate
}

TEST(TokenBucket, DiscreteMintsWholePeriods) {
  auto b = newTokenBucket(10, seconds(1), t0, ReplenishMode::Discrete);
  EXPECT_EQ(mint(*b, t0 + milliseconds(1900)), 10);
  EXPECT_EQ(b->lastUpdate, t0 + seconds(1));
}

TEST(TokenBucket, RefillOfAFullBucketLosesTheExcess) {
  auto b = newTokenBucket(10, seconds(1), t0);
  refill(*b, 5);
  EXPECT_EQ(b->budget, 10);
  EXPECT_EQ(mint(*b, t0), 0);
}

TEST(TokenBucket, ConsumeMoreThanAvailableTakesTheBudgetAndWaits) {
  Moment now = Moment::now();
  auto b = newTokenBucket(10, milliseconds(20), now);
  auto f = consume(b, 15, now);
  EXPECT_EQ(f->internalLocation[0].procedure(), "TokenBucket.consume");
  EXPECT_EQ(b->budget, 0);
  ASSERT_EQ(b->pendingRequests.size(), 1u);
  // The whole budget at once; the worker's first update may already have
  // minted a token or two if the machine stalled since `now`.
  EXPECT_GE(b->pendingRequests[0].consumed, 10);
  EXPECT_EQ(b->pendingRequests[0].consumed + b->pendingRequests[0].needed, 15);
  waitFor(f);  // half a fill duration later
  EXPECT_GE(Moment::now() - now, milliseconds(10));
  drain();
  if (auto w = b->workFuture) waitFor(w);
  EXPECT_FALSE(b->workFuture);
}

TEST(TokenBucket, RequestsCompleteInArrivalOrderAndCancelHandsTokensOn) {
  auto b = newTokenBucket(10, ZeroDuration, t0);  // no worker: refills by hand
  auto big = consume(b, 14, t0);                  // collects the 10 tokens
  auto small = consume(b, 1, t0);
  EXPECT_FALSE(b->workFuture);
  refill(*b, 1);  // goes to the oldest request although the second needs 1
  EXPECT_FALSE(small.finished());
  EXPECT_EQ(b->pendingRequests[0].consumed, 11);
  EXPECT_TRUE(tryCancel(big));  // its 11 tokens go to the next request
  EXPECT_TRUE(small.completed());
  EXPECT_EQ(b->budget, 10);
  drain();
}

TEST(TokenBucket, ZeroFillDurationRequestWaitsUntilCancelled) {
  auto b = newTokenBucket(1, ZeroDuration, t0);
  ASSERT_TRUE(tryConsume(*b, 1, t0));
  auto f = consume(b, 1, t0 + seconds(10));
  EXPECT_FALSE(f.finished());
  EXPECT_TRUE(tryCancel(f));
  EXPECT_TRUE(b->pendingRequests.empty());
  drain();
}

TEST(TokenBucket, WorkerServesRequestsAndStops) {
  Moment now = Moment::now();
  auto b = newTokenBucket(4, milliseconds(4), now);
  auto a = consume(b, 4, now);
  auto c = consume(b, 2, now);
  auto d = consume(b, 2, now);
  EXPECT_TRUE(a.completed());
  waitFor(d);
  EXPECT_TRUE(c.completed());
  auto w = b->workFuture;
  if (w) waitFor(w);
  EXPECT_TRUE(b->pendingRequests.empty());
}

}  // namespace
