// Which connections a listener at its cap may close, and in what order.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orvane/limits.hpp"

namespace {

using namespace orvane;

// Connections described by what they wait on at `now`, and the ones the cap
// may close in the order it closes them (lowest rank first, as the listener
// picks): idle between requests before stalled answers, each the longest
// waiting first; a stall younger than the grace, or a connection being
// served, not at all.
TEST(EvictionRank, IdleBeforeStalledOldestFirstServedNever) {
  const Moment now{1'000'000'000'000};
  struct Case {
    std::string name;
    bool waiting;
    Duration waitingFor;
    uint32_t stalledWrites;
    Duration stalledFor;
  };
  const Case cases[] = {
      {"idle 1s", true, seconds(1), 0, {}},
      {"stalled 60s", false, {}, 1, seconds(60)},
      {"idle 30s", true, seconds(30), 0, {}},
      {"stalled 6s", false, {}, 2, seconds(6)},
      {"stalled for the grace exactly", false, {}, 1, kWriteStallGrace},
      {"stalled under the grace", false, {}, 1, kWriteStallGrace - milliseconds(1)},
      {"being served", false, {}, 0, {}},
      // A stall that ended long ago leaves only its start behind.
      {"served after a stall", false, {}, 0, seconds(90)},
      // The reader of a session waits for its next message while an answer
      // is still taken: waiting on the client either way.
      {"idle 10s with a young stall", true, seconds(10), 1, seconds(1)},
  };
  struct Ranked {
    std::pair<int, Moment> rank;
    std::string name;
  };
  std::vector<Ranked> ranked;
  std::vector<std::string> unranked;
  for (const auto& c : cases) {
    ConnectionActivity a;
    a.waiting = c.waiting;
    a.since = now - c.waitingFor;
    a.stalledWrites = c.stalledWrites;
    a.stalledSince = now - c.stalledFor;
    if (auto r = evictionRank(a, now)) ranked.push_back({*r, c.name});
    else unranked.push_back(c.name);
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.rank < y.rank; });
  std::vector<std::string> order;
  for (const auto& r : ranked) order.push_back(r.name);
  EXPECT_EQ(order, (std::vector<std::string>{"idle 30s", "idle 10s with a young stall", "idle 1s", "stalled 60s",
                                             "stalled 6s", "stalled for the grace exactly"}));
  EXPECT_EQ(unranked, (std::vector<std::string>{"stalled under the grace", "being served", "served after a stall"}));
}

// The activity marks as the server sets them: overlapping stalled writes
// keep the first one's start, and the connection counts as stalled until
// the last of them moves.
TEST(EvictionRank, OverlappingStallsKeepTheFirstStart) {
  ConnectionActivity a;
  a.serve();
  a.writeStalls();
  const Moment first = a.stalledSince;
  a.writeStalls();
  EXPECT_EQ(a.stalledSince, first);
  a.writeMoves();
  const Moment later = first + kWriteStallGrace;
  ASSERT_TRUE(evictionRank(a, later).has_value());
  EXPECT_EQ(*evictionRank(a, later), std::make_pair(1, first));
  a.writeMoves();
  EXPECT_FALSE(evictionRank(a, later).has_value());
  a.waitOnClient();
  ASSERT_TRUE(evictionRank(a, later).has_value());
  EXPECT_EQ(evictionRank(a, later)->first, 0);
}

}  // namespace
