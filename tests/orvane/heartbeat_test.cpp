// The heartbeat loop: rounds paced by the clock, late rounds reported.

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.hpp"

using namespace orvane;
using orvanetest::drain;
using orvanetest::pollUntil;

namespace {

TEST(Heartbeat, RunsRoundsUntilCancelledAndReportsMissedOnes) {
  int rounds = 0;
  std::vector<std::string> logged;
  auto body = [&rounds]() -> Future<void> {
    ++rounds;
    // The sleep blocks the loop thread itself, so no turn can run meanwhile. Five milliseconds
    // against a 1 ms interval puts the next round several intervals behind, which is what the
    // "multiple" message needs.
    if (rounds == 2) ::usleep(5000);  // a slow round: more than one interval late
    co_return;
  };
  auto hb = heartbeat(
      "test", milliseconds(1), body,
      [&](HeartbeatLogLevel level, std::string_view msg, std::string_view name, Duration delay, Duration interval) {
        EXPECT_EQ(name, "test");
        EXPECT_EQ(interval, milliseconds(1));
        EXPECT_GT(delay, ZeroDuration);
        logged.push_back(std::string(level == HeartbeatLogLevel::Info ? "info: " : "debug: ") + std::string(msg));
      });
  EXPECT_EQ(rounds, 1);  // the first round runs inside the call
  // Waiting for round 4 leaves time for the lateness of round 2 to be reported before `logged` is
  // searched.
  ASSERT_TRUE(pollUntil([&] { return rounds >= 4; }));
  EXPECT_NE(std::find(logged.begin(), logged.end(), "info: Missed multiple heartbeats"), logged.end());
  // The body and the log callback hold references to locals here, so the loop must have ended
  // before the test returns.
  cancelSoon(hb);
  drain();
  EXPECT_TRUE(hb.cancelled());
}

TEST(Heartbeat, SleepFirstDelaysTheFirstRound) {
  int rounds = 0;
  auto hb = heartbeat(
      "later", hours(1),
      [&rounds]() -> Future<void> {
        ++rounds;
        co_return;
      },
      nullptr, true);
  // With an hour's interval, a zero count can only come from the final `true`.
  EXPECT_EQ(rounds, 0);
  cancelSoon(hb);
  drain();
  EXPECT_TRUE(hb.cancelled());
}

}  // namespace
