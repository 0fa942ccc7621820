// The verdict window and its confidence, with scripted answers (the gauge
// series written on every recorded answer), and the reachability
// observers: registration identity, the snapshot a notify runs over, and
// cancellation of a notify that waits on a handler.

#include <gtest/gtest.h>

#include "../../stream_fixture.hpp"
#include "zeze2r/protocols/connectivity/autonat/verdict.hpp"
#include "zeze2r/switch/reachabilityobservers.hpp"

using namespace p2ptest;

namespace {

using NR = NetworkReachability;
constexpr NR R = NR::Reachable;
constexpr NR N = NR::NotReachable;
constexpr NR U = NR::Unknown;

double gaugeOf(AutonatVersion v, const char* label) {
  auto s = reachabilityConfidenceGauge(v).series({label});
  return s.empty() ? -1 : s[0].value;
}

class AutonatVerdict : public StreamTest {};

TEST_F(AutonatVerdict, ScriptedAnswers) {
  struct Step {
    NR answer;
    bool changed;
    NR verdict;
    std::optional<double> confidence;
    double reachableGauge, notReachableGauge;
  };
  // maxQueueSize 10, minConfidence 0.3, as the NAT service creates both
  // services: the share divides by 10, not by the answers held.
  const std::vector<Step> steps = {
      {U, false, U, std::nullopt, -1, -1},  // nothing recorded, no gauge written
      {R, false, U, std::nullopt, 0.1, 0}, {R, false, U, std::nullopt, 0.2, 0}, {R, true, R, 0.3, 0.3, 0},
      {R, true, R, 0.4, 0.4, 0},           {N, false, R, 0.4, 0.4, 0.1},        {N, false, R, 0.4, 0.4, 0.2},
      {N, false, R, 0.4, 0.4, 0.3},  // a tie of shares above the bar: Reachable is looked at first
  };
  ReachabilityVerdict v;
  v.version = AutonatVersion::V2;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(v.handleAnswer(s.answer), s.changed) << i;
    EXPECT_EQ(v.networkReachability, s.verdict) << i;
    EXPECT_EQ(v.confidence, s.confidence) << i;
    EXPECT_DOUBLE_EQ(gaugeOf(AutonatVersion::V2, "Reachable"), s.reachableGauge) << i;
    EXPECT_DOUBLE_EQ(gaugeOf(AutonatVersion::V2, "NotReachable"), s.notReachableGauge) << i;
  }
  EXPECT_EQ(v.answers.size(), 7u);
}

TEST_F(AutonatVerdict, FullWindows) {
  ReachabilityVerdict v;
  for (int i = 0; i < 10; ++i) v.handleAnswer(R);
  EXPECT_EQ(v.confidence, 1.0);
  EXPECT_FALSE(v.handleAnswer(R));  // the oldest goes, the share stays 1.0
  EXPECT_EQ(v.answers.size(), 10u);
  EXPECT_TRUE(v.handleAnswer(N));
  EXPECT_EQ(v.networkReachability, R);
  EXPECT_DOUBLE_EQ(*v.confidence, 0.9);
  EXPECT_DOUBLE_EQ(gaugeOf(AutonatVersion::V1, "Reachable"), 0.9);
  EXPECT_DOUBLE_EQ(gaugeOf(AutonatVersion::V1, "NotReachable"), 0.1);

  // minConfidence 0.6: the oldest Reachable of 6 against 4 leaves, 5 of each
  // remain, neither reaches the bar and the verdict falls back to Unknown.
  ReachabilityVerdict w;
  w.minConfidence = 0.6;
  for (NR a : {R, R, N, R, N, R, N, R, N, R}) w.handleAnswer(a);
  EXPECT_EQ(w.networkReachability, R);
  EXPECT_DOUBLE_EQ(*w.confidence, 0.6);
  EXPECT_TRUE(w.handleAnswer(N));
  EXPECT_EQ(w.networkReachability, U);
  EXPECT_FALSE(w.confidence);
}

Future<void> recordCall(std::vector<std::string>* calls, std::string name, NR r) {
  calls->push_back(name + ":" + enumName(r));
  co_return;
}

TEST_F(AutonatVerdict, ObserversRunEveryHandlerOnASnapshot) {
  auto obs = ReachabilityObservers::create();
  std::vector<std::string> calls;
  auto a = makeReachabilityHandler(
      [&](NR r, std::optional<double>, std::optional<MultiAddress>) { return recordCall(&calls, "a", r); });
  // Two closures of the same code but different state are two handlers.
  auto b = makeReachabilityHandler(
      [&](NR r, std::optional<double>, std::optional<MultiAddress>) { return recordCall(&calls, "b", r); });
  // One that registers another while a notify runs: not called by that notify.
  ReachabilityHandler late = makeReachabilityHandler(
      [&](NR r, std::optional<double>, std::optional<MultiAddress>) { return recordCall(&calls, "late", r); });
  auto adder = makeReachabilityHandler([&](NR r, std::optional<double>, std::optional<MultiAddress>) {
    obs->add(late);
    return recordCall(&calls, "adder", r);
  });
  EXPECT_TRUE(obs->add(a));
  EXPECT_FALSE(obs->add(a));
  EXPECT_TRUE(obs->add(b));
  EXPECT_FALSE(obs->add(nullptr));
  EXPECT_TRUE(obs->add(adder));
  await(obs->notify(R, 0.3, std::nullopt));
  EXPECT_EQ(calls, (std::vector<std::string>{"a:Reachable", "b:Reachable", "adder:Reachable"}));
  EXPECT_EQ(obs->reachability, R);
  calls.clear();
  await(obs->notify(N, 0.4, std::nullopt));
  EXPECT_EQ(calls.back(), "late:NotReachable");
  EXPECT_EQ(calls.size(), 4u);

  auto none = ReachabilityObservers::create();
  auto f = none->notify(N, std::nullopt, std::nullopt);
  await(f);
  EXPECT_EQ(none->reachability, N);
}

TEST_F(AutonatVerdict, CancellingANotifyCancelsItsHandlers) {
  auto obs = ReachabilityObservers::create();
  Future<void> stuck = orvane::newFuture<void>();
  obs->add(makeReachabilityHandler(
      [stuck](NR, std::optional<double>, std::optional<MultiAddress>) -> Future<void> { co_await stuck; }));
  auto running = obs->notify(R, 1.0, std::nullopt);
  drain();
  EXPECT_FALSE(running.finished());
  await(orvane::cancelAndWait(running));
  EXPECT_TRUE(running.cancelled());
  EXPECT_TRUE(stuck.cancelled());
}

}  // namespace
