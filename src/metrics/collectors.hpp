#pragma once
// Counters, gauges and histograms: collectors that keep one series of
// samples per label-value list, found by binary search over sorted keys.
//
//   auto requests = metrics::newCounter("sbc_requests", "Requests made", {"method"});
//   requests->inc(1, {"eth_call"});
//
// A counter updated often with the same label values can be updated
// through a CounterSeries, which finds its series once:
//
//   metrics::CounterSeries calls(requests, {"eth_call"});
//   calls.inc();
//
// A gauge set often with the same label values has GaugeSeries alike:
//
//   metrics::GaugeSeries depth(queueDepth, {"inbound"});
//   depth.set(12);
//
// Values are read and written atomically, so an update through a series
// handle needs no lock (a timestamped collector still takes it).

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

class SimpleCollector : public Collector {
 public:
  void collect(const CollectFn& output) const override;

  // Snapshots, for tests and tools: the keys in order and their series.
  std::vector<std::vector<std::string>> keys() const;
  Series series(const LabelValues& labelValues) const;  // empty when none

 protected:
  using Collector::Collector;
  // Creates the empty key's series; constructors of collectors without
  // labels call it, so such a collector always has its one series.
  void addFirstSeries();
  // Finds or creates the series of `values`; the caller holds lock_.
  Series& seriesFor(const LabelValues& values);
  // A copy of a sample whose value may be updated meanwhile.
  static Metric snapshot(const Metric& m);
  virtual Series newSeries(const Labels& labels, const Labels& labelValues) const = 0;
  bool labelCountMatches(const LabelValues& values) const;
  // Updates a sample found before with `write(sample)`: without the lock,
  // or stamped under it when the collector is timestamped.
  template <class Write>
  void writeAt(Metric& sample, Write&& write);

 private:
  std::vector<std::vector<std::string>> metricKeys_;
  // A series never moves its samples once made (inserting others moves
  // the Series objects, not their buffers): handles point into them.
  std::vector<Series> metrics_;
  // The position of the series found last: an update usually repeats the
  // label values of the one before, so it is tried before the search.
  size_t lastHit_ = 0;
};

class Counter : public SimpleCollector {
 public:
  Counter(std::string name, std::string_view help, std::vector<std::string> labels, bool timestamp);
  // Adds `amount` (not negative) to the series of `labelValues`.
  void inc(double amount = 1, const LabelValues& labelValues = {});

 protected:
  Series newSeries(const Labels& labels, const Labels& labelValues) const override;

 private:
  friend class CounterSeries;
  // inc, and the series' total sample when the update was made (null when
  // it was refused).
  Metric* incFind(double amount, const LabelValues& labelValues);
  // inc on a series found before.
  void incAt(Metric& total, double amount);
};

// One series of a counter, found on its first update and kept: later
// updates skip the label search, and the lock unless the counter is
// timestamped. The series is made when inc would make it (at the first
// update, not before), so what the counter shows is the same as with inc.
// The handle keeps the counter alive. One handle is updated from one
// thread at a time; several handles of one series may be used anywhere.
class CounterSeries {
 public:
  CounterSeries() = default;
  CounterSeries(std::shared_ptr<Counter> counter, std::vector<std::string> labelValues = {});
  // As counter->inc(amount, labelValues); nothing without a counter.
  void inc(double amount = 1);
  const std::shared_ptr<Counter>& counter() const noexcept { return counter_; }

 private:
  std::shared_ptr<Counter> counter_;
  std::vector<std::string> labelValues_;
  Metric* total_ = nullptr;
};

class Gauge : public SimpleCollector {
 public:
  Gauge(std::string name, std::string_view help, std::vector<std::string> labels, bool timestamp);
  void inc(double amount = 1, const LabelValues& labelValues = {});
  void dec(double amount = 1, const LabelValues& labelValues = {}) { inc(-amount, labelValues); }
  // `doUpdateSystemMetrics` false keeps the runtime refresh from starting.
  void set(double value, const LabelValues& labelValues = {}, bool doUpdateSystemMetrics = true);

 protected:
  Series newSeries(const Labels& labels, const Labels& labelValues) const override;

 private:
  friend class GaugeSeries;
  // set, and the series' sample when the update was made (null when it
  // was refused).
  Metric* setFind(double value, const LabelValues& labelValues, bool doUpdateSystemMetrics);
  // set on a series found before.
  void setAt(Metric& sample, double value, bool doUpdateSystemMetrics);
};

// One series of a gauge, found on its first set and kept, as CounterSeries
// is for a counter: the series is made when set would make it, later sets
// store the value without the label search, and without the lock unless
// the gauge is timestamped. The handle keeps the gauge alive; a series is
// never removed, so the handle's sample stays valid. One handle is used
// from one thread at a time; several handles of one series may be used
// anywhere.
class GaugeSeries {
 public:
  GaugeSeries() = default;
  GaugeSeries(std::shared_ptr<Gauge> gauge, std::vector<std::string> labelValues = {});
  // As gauge->set(value, labelValues, doUpdateSystemMetrics); nothing
  // without a gauge.
  void set(double value, bool doUpdateSystemMetrics = true);
  const std::shared_ptr<Gauge>& gauge() const noexcept { return gauge_; }

 private:
  std::shared_ptr<Gauge> gauge_;
  std::vector<std::string> labelValues_;
  Metric* sample_ = nullptr;
};

class Histogram : public SimpleCollector {
 public:
  Histogram(std::string name, std::string_view help, std::vector<std::string> labels, std::vector<double> buckets,
            bool timestamp);
  void observe(double amount, const LabelValues& labelValues = {});
  const std::vector<double>& buckets() const noexcept { return buckets_; }

 protected:
  Series newSeries(const Labels& labels, const Labels& labelValues) const override;

 private:
  std::vector<double> buckets_;
};

inline const std::vector<double> defaultHistogramBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.075,
    0.1,   0.25, 0.5,   0.75, 1.0,
    2.5,   5.0,  7.5,   10.0, std::numeric_limits<double>::infinity()};

// Constructors: validate, create and register (with defaultRegistry unless
// another registry is given). Raise results::ValueError or RegistrationError.
std::shared_ptr<Counter> newCounter(const std::string& name, std::string_view help,
                                    const std::vector<std::string>& labels = {}, Registry* registry = nullptr,
                                    bool timestamp = false);
std::shared_ptr<Gauge> newGauge(const std::string& name, std::string_view help,
                                const std::vector<std::string>& labels = {}, Registry* registry = nullptr,
                                bool timestamp = false);
std::shared_ptr<Histogram> newHistogram(const std::string& name, std::string_view help,
                                        const std::vector<std::string>& labels = {}, Registry* registry = nullptr,
                                        const std::vector<double>& buckets = defaultHistogramBuckets,
                                        bool timestamp = false);

// The refresh of the runtime gauges that counter and gauge updates drive:
// on the main thread only, at most once per interval.
void updateSystemMetrics();

}  // namespace metrics
