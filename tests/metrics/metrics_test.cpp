// The metrics registry, counters, gauges, histograms and runtime collectors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "metrics/collectors.hpp"
#include "metrics/registry.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"

namespace {

using metrics::LabelValues;

// Exercises the metrics library through its public calls: registering collectors, updating them
// directly or through series handles, and reading samples back with series, keys and collect. Bad
// definitions throw, and the tests compare the error as one string; bad updates do not throw but
// print a line to stderr, which is captured and compared in full. Most tests make a registry of
// their own, so names cannot clash between them. The runtime test uses the process-wide default
// registry and sets the shared refresh time by hand. Handle tests run a twin collector or exact
// sums alongside to show that handles and direct updates agree.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const results::CatchableError& e) {
    return std::string(e.name()) + ": " + e.message();
  }
  return "no error";
}

// What two updates a collector refuses print.
template <class F>
void refusedTwice(F&& update, const std::string& name) {
  std::string err = svptest::captureFd(STDERR_FILENO, [&] {
    // Running the update twice shows that the refusal is reported each time, and that a handle
    // does not fall silent after its first failure.
    update();
    update();
  });
  const std::string refused =
      "metrics error: The number of label values doesn't match the number of labels: " + name + "\n";
  EXPECT_EQ(err, refused + refused);
}

// Drops names and labels but keeps the sample order, so a whole series can be compared with one
// list.
std::vector<double> values(const metrics::Series& s) {
  std::vector<double> v;
  for (const auto& m : s) v.push_back(m.value);
  return v;
}

TEST(Metrics, NamesAndLabelsAreValidated) {
  auto reg = metrics::newRegistry();
  for (const char* good : {":a", "_b", "a:b_9", "sbc_requests"})
    EXPECT_EQ(errorOf([&] { metrics::newGauge(good, "h", {}, reg.get()); }), "no error") << good;
  for (const char* bad : {"9a", "a-b", "", "é"})
    EXPECT_EQ(
        errorOf([&] { metrics::newGauge(bad, "h", {}, reg.get()); }),
        std::string("ValueError: Invalid name: '") + bad + "'. It should match the regex: ^[a-zA-Z_:][a-zA-Z0-9_:]*$");
  // A colon is fine in a metric name, as "a:b_9" above shows, but not in a label name.
  EXPECT_EQ(errorOf([&] { metrics::newCounter("c1", "h", {"a:b"}, reg.get()); }),
            "ValueError: Invalid label: 'a:b'. It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.");
  EXPECT_EQ(errorOf([&] { metrics::newCounter("c2", "h", {""}, reg.get()); }),
            "ValueError: Invalid label: ''. It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.");
  EXPECT_EQ(errorOf([&] {
              metrics::newCounter("c3", "h", {"ok", "__x"}, reg.get());
            }),
            "ValueError: Invalid label: '__x'. It should not start with '__'.");
  // One leading underscore is allowed, two are reserved. This counter is the fifth collector in
  // the count at the end, after the four good gauge names.
  EXPECT_EQ(errorOf([&] { metrics::newCounter("c4", "h", {"_"}, reg.get()); }), "no error");
  // A histogram puts its own "le" label on the bucket samples, so a user label of that name would
  // collide with it.
  EXPECT_EQ(errorOf([&] { metrics::newHistogram("h1", "h", {"le"}, reg.get()); }),
            "ValueError: Invalid label: 'le'. It should not be one of: [\"le\"].");
  // Nothing that failed was registered.
  EXPECT_EQ(reg->collectors().size(), 5u);
}

TEST(Metrics, DuplicatesAreRefusedByNameAndLabelNames) {
  auto reg = metrics::newRegistry();
  metrics::newCounter("dup", "h", {}, reg.get());
  // The kind of collector plays no part: a gauge clashes with a counter of the same name and label
  // names. With the label "x" added, the same name is accepted.
  EXPECT_EQ(errorOf([&] { metrics::newGauge("dup", "h", {}, reg.get()); }),
            "RegistrationError: Collector already registered: dup");
  EXPECT_EQ(errorOf([&] { metrics::newGauge("dup", "h", {"x"}, reg.get()); }), "no error");
  EXPECT_EQ(reg->collectors().size(), 2u);
  // A registration from another thread is reported and still made.
  std::string err = svptest::captureFd(
      STDERR_FILENO, [&] { std::thread([&] { metrics::newGauge("late", "h", {}, reg.get()); }).join(); });
  EXPECT_EQ(err,
            "metrics error: New collectors / metrics must be added from same thread as the registry was created "
            "from: late\n");
  EXPECT_EQ(reg->collectors().size(), 3u);
}

TEST(Metrics, HelpAndTypeLines) {
  auto reg = metrics::newRegistry();
  // The text holds one backslash and one real newline. Each comes out as two characters, which
  // keeps the HELP entry on a single line.
  auto g = metrics::newGauge("g", "back\\slash\nnext", {}, reg.get());
  EXPECT_EQ(g->help(), "# HELP g back\\\\slash\\nnext\n");
  EXPECT_EQ(g->typ(), "# TYPE g gauge\n");
}

TEST(Metrics, CountersAndGauges) {
  auto reg = metrics::newRegistry();
  auto c = metrics::newCounter("c", "h", {}, reg.get());
  auto s = c->series({});
  // A counter yields two samples, the running total and its creation time. Both exist before the
  // first update when there are no labels.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "c_total");
  EXPECT_EQ(s[0].value, 0);
  EXPECT_EQ(s[1].name, "c_created");
  EXPECT_NEAR(s[1].value, metrics::wallSeconds(), 5);
  // The creation time is cut to whole seconds, hence the tolerance of 5 in the check before.
  EXPECT_EQ(s[1].value, std::floor(s[1].value));
  c->inc(1);
  c->inc(2.5);
  std::string err = svptest::captureFd(STDERR_FILENO, [&] { c->inc(-1); });
  EXPECT_EQ(err, "metrics error: Counter.inc() cannot be used with negative amounts: c=-1.0\n");
  // The refused -1 left the total alone: 1 + 2.5 = 3.5.
  EXPECT_EQ(c->series({})[0].value, 3.5);

  auto g = metrics::newGauge("g", "h", {}, reg.get());
  g->set(5);
  // Unlike a counter, a gauge takes negative amounts and may drop below zero: 5 - 7 = -2.
  g->inc(-7);
  EXPECT_EQ(values(g->series({})), std::vector<double>{-2});
}

TEST(Metrics, LabelSetsAreKeptSorted) {
  auto reg = metrics::newRegistry();
  auto c = metrics::newCounter("lc", "h", {"a", "b"}, reg.get());
  // With labels there is no series until an update names one, and the refused update below must
  // not create one either.
  EXPECT_TRUE(c->keys().empty());
  std::string err = svptest::captureFd(STDERR_FILENO, [&] { c->inc(1, {"x"}); });
  EXPECT_EQ(err, "metrics error: The number of label values doesn't match the number of labels: lc\n");
  EXPECT_TRUE(c->keys().empty());
  // The sets arrive as b, a, a and then empty; keys returns them sorted, with the empty set first
  // because it is a prefix of the others.
  c->inc(1, {"b", "1"});
  c->inc(1, {"a", "2"});
  c->inc(2, {"a", "2"});
  c->inc(5);  // no values: the empty label set
  using K = std::vector<std::vector<std::string>>;
  EXPECT_EQ(c->keys(), (K{{}, {"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(c->series({"a", "2"})[0].value, 3);
  EXPECT_EQ(*c->series({"a", "2"})[0].labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*c->series({"a", "2"})[0].labelValues, (std::vector<std::string>{"a", "2"}));
  // Values agree up to a NUL byte.
  std::string withNul("a\0z", 3);
  // The explicit length keeps the NUL and the "z" in the string. It still matches the set {"a",
  // "2"}, so that series goes from 3 to 4 and no new one appears.
  std::vector<std::string> v{withNul, "2"};
  c->inc(1, v);
  EXPECT_EQ(c->series({"a", "2"})[0].value, 4);

  using V = std::vector<std::string>;
  EXPECT_LT(metrics::cmp(V{}, LabelValues{"a"}), 0);
  EXPECT_LT(metrics::cmp(V{"a"}, LabelValues{"a", "b"}), 0);
  // The first differing value decides before the lengths do: "a" sorts before "b" although its
  // list is longer.
  EXPECT_LT(metrics::cmp(V{"a", "b"}, LabelValues{"b"}), 0);
  // 0xC3 is 195 and "z" is 122. Compared as signed chars the first would be negative and the order
  // would flip.
  EXPECT_GT(metrics::cmp(V{"\xC3"}, LabelValues{"z"}), 0);  // bytes compare unsigned
  EXPECT_EQ(metrics::cmp(V{"a"}, LabelValues{"a"}), 0);
}

// The series found last is tried first: updates that repeat, alternate, or
// add a key in front of it still land in their own series.
TEST(Metrics, RepeatedAndInterleavedLabelSets) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("rl", "h", {"t"}, reg.get());
  // Each label set gets its own amount (1, 10, 100, 1000), so an update that lands in a
  // neighbour's series shows up in the sums below.
  g->inc(1, {"m"});
  g->inc(1, {"m"});
  g->inc(10, {"a"});  // new key before the last one found
  g->inc(1, {"m"});
  g->inc(100, {"z"});
  g->inc(10, {"a"});
  // By now "m" has collected 3; set replaces that instead of adding to it.
  g->set(7, {"m"});
  g->inc(1000, {"b"});  // between the two last found
  std::string withNul("b\0x", 3);
  g->inc(1000, std::vector<std::string>{withNul});  // the same set up to the NUL
  g->inc(100, {"z"});
  g->set(7, {"m"});
  // The value "m" is a prefix of this one, so a comparison that stopped at the shorter length
  // would add the 1 to the wrong series.
  g->inc(1, {"mm"});  // longer than the last found, not the same
  using K = std::vector<std::vector<std::string>>;
  EXPECT_EQ(g->keys(), (K{{"a"}, {"b"}, {"m"}, {"mm"}, {"z"}}));
  EXPECT_EQ(g->series({"mm"})[0].value, 1);
  EXPECT_EQ(g->series({"a"})[0].value, 20);
  EXPECT_EQ(g->series({"b"})[0].value, 2000);
  EXPECT_EQ(g->series({"m"})[0].value, 7);
  EXPECT_EQ(g->series({"z"})[0].value, 200);
  EXPECT_EQ(*g->series({"z"})[0].labelValues, (std::vector<std::string>{"z"}));
}
// A series handle finds its series on its first update, as inc makes it,
// and lands every later update there: the counter's keys, samples and
// errors are those of the same updates made with inc.
TEST(Metrics, CounterSeriesHandlesUpdateTheSeriesIncWould) {
  auto reg = metrics::newRegistry();
  auto c = metrics::newCounter("sh", "h", {"topic"}, reg.get());
  auto twin = metrics::newCounter("sh_twin", "h", {"topic"}, reg.get());
  // Handles a and again name the same label set, so they must end up in one series.
  metrics::CounterSeries a(c, {"a"});
  metrics::CounterSeries b(c, {"b"});
  metrics::CounterSeries again(c, {"a"});
  EXPECT_TRUE(c->keys().empty());  // nothing before the first update
  // A refused first update must not create the series; otherwise a zero sample would appear that
  // inc would not have made.
  std::string err = svptest::captureFd(STDERR_FILENO, [&] { a.inc(-1); });
  EXPECT_EQ(err, "metrics error: Counter.inc() cannot be used with negative amounts: sh=-1.0\n");
  EXPECT_TRUE(c->keys().empty());
  for (auto* h : {&b, &a, &a, &again, &b}) h->inc(2);
  // Same label order and amounts as the handles used, but through inc, so the twin is the
  // reference for the comparison below.
  for (const char* t : {"b", "a", "a", "a", "b"}) twin->inc(2, {t});
  c->inc(1, {"a"});  // inc and the handles share the series
  twin->inc(1, {"a"});
  err = svptest::captureFd(STDERR_FILENO, [&] { a.inc(-3); });
  EXPECT_EQ(err, "metrics error: Counter.inc() cannot be used with negative amounts: sh=-3.0\n");
  using K = std::vector<std::vector<std::string>>;
  EXPECT_EQ(c->keys(), (K{{"a"}, {"b"}}));
  EXPECT_EQ(c->keys(), twin->keys());
  for (const char* t : {"a", "b"}) {
    auto mine = c->series({t});
    auto theirs = twin->series({t});
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].name, "sh_total");
    EXPECT_EQ(mine[0].value, theirs[0].value) << t;
    EXPECT_EQ(*mine[0].labelValues, *theirs[0].labelValues);
    // The two series are made at slightly different moments and may fall on either side of a
    // second, so the creation times need not be equal.
    EXPECT_NEAR(mine[1].value, theirs[1].value, 2);  // _created
  }
  // Three handle updates of 2 plus one direct inc of 1.
  EXPECT_EQ(c->series({"a"})[0].value, 7);
  // A label count that does not fit is refused at every update.
  metrics::CounterSeries wrong(c, {"x", "y"});
  refusedTwice([&] { wrong.inc(); }, "sh");
  EXPECT_EQ(c->keys().size(), 2u);
  // Without labels, and a handle without a counter.
  auto plain = metrics::newCounter("sh_plain", "h", {}, reg.get());
  metrics::CounterSeries p(plain);
  p.inc(1.5);
  // Without an argument inc adds 1, which makes 2.5 with the 1.5 before.
  p.inc();
  EXPECT_EQ(plain->series({})[0].value, 2.5);
  metrics::CounterSeries none;
  // A default-constructed handle has no counter behind it; its update has to be a harmless no-op.
  none.inc();
}

// A timestamped counter's handle stamps its updates; handles updated on
// several threads while another reads lose no update.
TEST(Metrics, CounterSeriesTimestampsAndThreads) {
  auto reg = metrics::newRegistry();
  // The last argument switches on timestamps for the samples.
  auto stamped = metrics::newCounter("st", "h", {"k"}, reg.get(), true);
  metrics::CounterSeries s(stamped, {"v"});
  s.inc();
  const metrics::Timestamp first = stamped->series({"v"})[0].timestamp;
  EXPECT_NE(first.seconds, 0);
  // Gives the clock time to move, since the check below wants the second stamp to be strictly
  // later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.inc();
  auto after = stamped->series({"v"})[0];
  EXPECT_EQ(after.value, 2);
  EXPECT_TRUE(after.timestamp.seconds > first.seconds ||
              (after.timestamp.seconds == first.seconds && after.timestamp.nanosecond > first.nanosecond));

  auto c = metrics::newCounter("mt", "h", {"k"}, reg.get());
  constexpr int kAdds = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      // Each thread makes its own handle for the same labels, so the first updates race to create
      // one shared series.
      metrics::CounterSeries h(c, {"v"});
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAdds; ++i) {
        // One thread of the three goes through inc, which must not lose updates against the two
        // that use handles.
        if (t == 2) c->inc(1, {"v"});  // the locked path beside the handles
        else h.inc();
      }
    });
  // The threads spin until this is set, so they start adding together instead of one finishing
  // while the next is created.
  go = true;
  double seen = 0;
  for (int i = 0; i < 200; ++i)
    c->collect([&](std::string_view name, double value, const auto&, const auto&, metrics::Timestamp) {
      if (name == "mt_total") {
        // Reads run while the writers work. The total may stand still between two reads but must
        // not go back.
        EXPECT_GE(value, seen);
        seen = value;
      }
    });
  for (auto& t : threads) t.join();
  // Exact after the join: 3 * 20000 = 60000. A single lost update would show here.
  EXPECT_EQ(c->series({"v"})[0].value, 3.0 * kAdds);
}

// A gauge's series handle stores what set would store, in the series set
// would make, when set would make it; inc and set on the gauge share the
// series. A timestamped gauge's handle stamps its stores; a series added
// in front of the handle's moves no sample out from under it.
TEST(Metrics, GaugeSeriesHandlesSetTheSeriesSetWould) {
  auto reg = metrics::newRegistry();
  auto g = metrics::newGauge("gs", "h", {"topic"}, reg.get());
  auto twin = metrics::newGauge("gs_twin", "h", {"topic"}, reg.get());
  metrics::GaugeSeries b(g, {"b"});
  metrics::GaugeSeries again(g, {"b"});
  EXPECT_TRUE(g->keys().empty());  // nothing before the first set
  // Ties a handle to its topic, so one loop can give the handle and the twin gauge the same value.
  struct Step {
    metrics::GaugeSeries* handle;
    const char* topic;
    double value;
  };
  metrics::GaugeSeries m(g, {"m"});
  for (const Step& s : {Step{&b, "b", 4}, Step{&m, "m", -1}, Step{&again, "b", 0.5}, Step{&m, "m", 7}}) {
    s.handle->set(s.value);
    twin->set(s.value, {s.topic});
  }
  g->inc(2, {"b"});
  twin->inc(2, {"b"});
  // "0" and "a" sort before "b" and "m", so both inserts happen in front of series the handles
  // have already found. The sets that follow must still reach "b" and "m".
  for (const char* t : {"a", "0"}) {  // keys sorted in front of the handles' series
    g->set(9, {t});
    twin->set(9, {t});
  }
  b.set(3);
  twin->set(3, {"b"});
  m.set(8);
  twin->set(8, {"m"});
  EXPECT_EQ(g->keys(), twin->keys());
  for (const auto& key : twin->keys()) {
    auto mine = g->series(key);
    // A gauge has one sample per label set; it has no creation time beside the value as a counter
    // has.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].name, "gs");
    EXPECT_EQ(mine[0].value, twin->series(key)[0].value) << key[0];
    EXPECT_EQ(*mine[0].labelValues, key);
    // Without the timestamp option the stamp keeps its default value.
    EXPECT_EQ(mine[0].timestamp, metrics::Timestamp{});
  }
  EXPECT_EQ(g->series({"b"})[0].value, 3);
  EXPECT_EQ(g->series({"m"})[0].value, 8);

  // A label count that does not fit is refused at every set.
  metrics::GaugeSeries wrong(g, {"x", "y"});
  refusedTwice([&] { wrong.set(1); }, "gs");
  // Still "0", "a", "b" and "m": the refused label set added no key.
  EXPECT_EQ(g->keys().size(), 4u);

  // Without labels; without a gauge.
  auto plain = metrics::newGauge("gs_plain", "h", {}, reg.get());
  metrics::GaugeSeries p(plain);
  p.set(1.5);
  p.set(-2, false);
  EXPECT_EQ(values(plain->series({})), std::vector<double>{-2});
  metrics::GaugeSeries none;
  none.set(1);

  auto stamped = metrics::newGauge("gst", "h", {"k"}, reg.get(), true);
  metrics::GaugeSeries s(stamped, {"v"});
  s.set(1);
  const metrics::Timestamp first = stamped->series({"v"})[0].timestamp;
  EXPECT_NE(first.seconds, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.set(2);
  auto after = stamped->series({"v"})[0];
  EXPECT_EQ(after.value, 2);
  EXPECT_TRUE(after.timestamp.seconds > first.seconds ||
              (after.timestamp.seconds == first.seconds && after.timestamp.nanosecond > first.nanosecond));
}

TEST(Metrics, Histograms) {
  auto reg = metrics::newRegistry();
  auto h = metrics::newHistogram("h", "help", {}, reg.get(), {1, 2});
  // The infinite bound is appended when the caller leaves it out, so each observation falls into
  // some bucket.
  EXPECT_EQ(h->buckets(), (std::vector<double>{1, 2, INFINITY}));
  h->observe(1.5);
  auto s = h->series({});
  ASSERT_EQ(s.size(), 6u);
  // The order is sum, count, creation time, then buckets. Buckets are cumulative: 1.5 is above 1,
  // so they read 0, 1, 1. The creation time is compared with itself because its value is not
  // predictable.
  EXPECT_EQ(values(s), (std::vector<double>{1.5, 1, s[2].value, 0, 1, 1}));
  h->observe(2);
  s = h->series({});
  // Upper bounds are inclusive: the observed 2 counts in the bucket of bound 2, giving 0, 2, 2 and
  // a sum of 3.5.
  EXPECT_EQ(values(s), (std::vector<double>{3.5, 2, s[2].value, 0, 2, 2}));
  EXPECT_EQ(s[2].name, "h_created");
  EXPECT_EQ(s[3].name, "h_bucket");
  EXPECT_EQ(*s[3].labels, std::vector<std::string>{"le"});
  std::vector<std::string> les;
  for (size_t i = 3; i < s.size(); ++i) les.push_back(s[i].labelValues->back());
  EXPECT_EQ(les, (std::vector<std::string>{"1.0", "2.0", "+Inf"}));

  // No bounds given, so the 14 default ones and "+Inf" appear in the list below.
  auto d = metrics::newHistogram("hd", "help", {"m"}, reg.get());
  d->observe(0.3, {"x"});
  les.clear();
  for (const auto& m : d->series({"x"}))
    if (m.name == "hd_bucket") {
      // The bucket label comes after the histogram's own labels, in the names as in the values.
      EXPECT_EQ(*m.labels, (std::vector<std::string>{"m", "le"}));
      EXPECT_EQ(m.labelValues->front(), "x");
      les.push_back(m.labelValues->back());
    }
  EXPECT_EQ(les, (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.075", "0.1", "0.25", "0.5", "0.75",
                                           "1.0", "2.5", "5.0", "7.5", "10.0", "+Inf"}));
  std::string err = svptest::captureFd(STDERR_FILENO, [&] { d->observe(1, {"x", "y"}); });
  EXPECT_EQ(err, "metrics error: The number of label values doesn't match the number of labels: hd\n");

  // Bounds are checked before the name.
  EXPECT_EQ(errorOf([&] {
              metrics::newHistogram("bad-name", "h", {}, reg.get(), {2, 1});
            }),
            "ValueError: Invalid buckets list: '@[2.0, 1.0, inf]'. Must be sorted.");
  // An infinity already at the end is not appended a second time, so one bound remains and the
  // list is too short. The empty list below becomes the same one-element list.
  EXPECT_EQ(errorOf([&] { metrics::newHistogram("h2", "h", {}, reg.get(), {INFINITY}); }),
            "ValueError: Invalid buckets list: '@[inf]'. At least 2 required.");
  EXPECT_EQ(errorOf([&] { metrics::newHistogram("h3", "h", {}, reg.get(), {}); }),
            "ValueError: Invalid buckets list: '@[inf]'. At least 2 required.");
  EXPECT_EQ(errorOf([&] {
              // NaN compares false with every number, so no order exists in which this list counts
              // as sorted.
              metrics::newHistogram("h4", "h", {}, reg.get(), {1, NAN});
            }),
            "ValueError: Invalid buckets list: '@[1.0, nan, inf]'. Must be sorted.");
}

TEST(Metrics, RuntimeCollectorsAndTheirRefresh) {
  // Sets up the default registry; the four collectors checked by index below come first in it, in
  // this order.
  metrics::initMetrics();
  auto reg = metrics::defaultRegistry();
  ASSERT_NE(reg, nullptr);
  auto cs = reg->collectors();
  ASSERT_GE(cs.size(), 4u);
  EXPECT_EQ(cs[0]->name(), "process_info");
  EXPECT_EQ(cs[0]->help(), "# HELP process_info CPU and memory usage\n");
  EXPECT_EQ(cs[1]->name(), "kru_runtime_info");
  EXPECT_EQ(cs[2]->name(), "kru_gc_mem_bytes");
  EXPECT_EQ(cs[3]->name(), "kru_gc_mem_occupied_bytes");
  EXPECT_EQ(cs[3]->labels(), std::vector<std::string>{"thread_id"});
  // Without a registry argument the gauge goes to the default registry, where the name is already
  // taken.
  EXPECT_EQ(errorOf([] { metrics::newGauge("process_info", "again"); }),
            "RegistrationError: Collector already registered: process_info");

  const auto& rt = metrics::runtimeMetrics();
  auto c = metrics::newCounter("refresh_probe", "h");
  // Updates from other threads never refresh.
  metrics::systemMetricsLastUpdated.store(metrics::monotonicNs() - 60'000'000'000);
  // The last refresh is set a minute back, so age alone would allow one; the thread making the
  // update is what prevents it.
  std::thread([&] { c->inc(); }).join();
  EXPECT_TRUE(rt.kruGcMemBytes->keys().empty());
  // On the main thread: not before 10 seconds have passed, then once.
  metrics::systemMetricsLastUpdated.store(metrics::monotonicNs() - 9'000'000'000);
  c->inc();
  EXPECT_TRUE(rt.kruGcMemBytes->keys().empty());
  // Ten seconds are enough by the time inc looks at the clock, so this update triggers the refresh
  // that the one at nine seconds did not.
  metrics::systemMetricsLastUpdated.store(metrics::monotonicNs() - 10'000'000'000);
  c->inc();
  // The memory gauges are labelled by thread id, and the refresh creates just the main thread's
  // series.
  const std::vector<std::vector<std::string>> mainKey{{std::to_string(metrics::mainThreadId())}};
  EXPECT_EQ(rt.kruGcMemBytes->keys(), mainKey);
  EXPECT_EQ(rt.kruGcMemOccupiedBytes->keys(), mainKey);
  double total = rt.kruGcMemBytes->series(mainKey[0])[0].value;
  double occupied = rt.kruGcMemOccupiedBytes->series(mainKey[0])[0].value;
  EXPECT_GE(total, 0);
  EXPECT_LE(occupied, total);
  EXPECT_GE(metrics::bootTime(), 0);
}

TEST(Metrics, BootTimeFromProcStat) {
  EXPECT_EQ(metrics::parseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000.0);
  EXPECT_EQ(metrics::parseBootTime("cpu  1 2 3\n"), 0);
  // When the line appears twice, the later value wins.
  EXPECT_EQ(metrics::parseBootTime("btime 12\nbtime 34\n"), 34);
  EXPECT_EQ(metrics::parseBootTime("btime abc\n"), 0);     // malformed: skipped
  EXPECT_EQ(metrics::parseBootTime("btime\nbtime 7"), 7);  // no second field: skipped
  // The whole field has to be a number; a valid beginning such as 1.5e3 is not enough.
  EXPECT_EQ(metrics::parseBootTime("btime 1.5e3x\n"), 0);
}

}  // namespace
