#pragma once
// Counters, gauges and histograms: collectors that keep one series of
// samples per label-value list, found by binary search over sorted keys.
//
//   auto requests = metrics::newCounter("sbc_requests", "Requests made", {"method"});
//   requests->inc(1, {"eth_call"});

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
  virtual Series newSeries(const Labels& labels, const Labels& labelValues) const = 0;
  bool labelCountMatches(const LabelValues& values) const;

 private:
  std::vector<std::vector<std::string>> metricKeys_;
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

inline const std::vector<double> defaultHistogramBuckets = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5,
                                                            0.75,  1.0,  2.5,   5.0,  7.5,   10.0, std::numeric_limits<double>::infinity()};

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
