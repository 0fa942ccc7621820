/*
 * Keeps counters, gauges and histograms as lists of samples, one list (a series) for each
 * combination of label values seen. metricKeys_ and metrics_ are parallel and sorted by key, and
 * lock_ guards both; an update finds or creates its series through seriesFor under that lock. A
 * CounterSeries or GaugeSeries keeps a pointer to its sample after the first accepted update, and
 * its later updates skip the lock when the collector has no timestamps, which is why those values
 * are read and written atomically. The functions that create a collector check its arguments first
 * and register it last.
 */
#include "metrics/collectors.hpp"

#include <atomic>
#include <cmath>
#include <string_view>

#include "metrics/runtime.hpp"
#include "strelko/float_text.hpp"

namespace metrics {

namespace {

Labels shared(std::vector<std::string> v) { return std::make_shared<const std::vector<std::string>>(std::move(v)); }

Metric sample(std::string name, double value, const Labels& labels, const Labels& values) {
  return Metric{std::move(name), value, labels, values, {}};
}

// Values are read and written through atomic references: a counter's
// series handle adds to its value without the collector's lock.
double loadValue(const Metric& m) noexcept {
  // atomic_ref takes a non-const double, hence the cast; the load changes nothing. Relaxed order
  // is enough for a value read by itself and promises nothing about the timestamp beside it.
  return std::atomic_ref<double>(const_cast<double&>(m.value)).load(std::memory_order_relaxed);
}
void addValue(Metric& m, double amount) noexcept {
  std::atomic_ref<double>(m.value).fetch_add(amount, std::memory_order_relaxed);
}
void storeValue(Metric& m, double value) noexcept {
  std::atomic_ref<double>(m.value).store(value, std::memory_order_relaxed);
}

std::string boundText(double bound) { return std::isinf(bound) && bound > 0 ? "+Inf" : strelko::floatText(bound); }

std::string bucketListText(const std::vector<double>& buckets) {
  std::string s = "@[";
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i != 0) s += ", ";
    strelko::appendFloat(s, buckets[i]);
  }
  return s + "]";
}

Registry& registryOr(Registry* registry) {
  if (registry != nullptr) return *registry;
  auto def = defaultRegistry();
  SVP_ASSERT(def != nullptr, "metrics are declared before initMetrics");
  return *def;
}

}  // namespace

// Adds the series with the empty key, so that a collector without labels has samples to report
// before its first update. The derived constructors call it, since newSeries has to reach their
// own version, which a call from the base constructor would not.
void SimpleCollector::addFirstSeries() {
  std::lock_guard guard(lock_);
  metricKeys_.emplace_back();
  metrics_.push_back(newSeries(shared(labels()), shared({})));
}

namespace {

// The same bytes make the same key; keys that differ in bytes may still
// compare equal, which the full comparison decides.
bool sameBytes(const std::vector<std::string>& key, const LabelValues& values) noexcept {
  if (key.size() != values.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::string_view(key[i]) != values[i]) return false;
  return true;
}

}  // namespace

// The caller must hold lock_, and the reference is good only until another series is inserted.
// lastHit_ is a mere hint: an insertion may shift the keys under it, so the key found there is
// compared again each time, and an index equal to the size is skipped.
Series& SimpleCollector::seriesFor(const LabelValues& values) {
  if (lastHit_ < metricKeys_.size()) {
    const auto& key = metricKeys_[lastHit_];
    if (sameBytes(key, values) || cmp(key, values) == 0) return metrics_[lastHit_];
  }
  size_t pos = lowerBound(metricKeys_, values);
  lastHit_ = pos;
  if (pos < metricKeys_.size() && cmp(metricKeys_[pos], values) == 0) return metrics_[pos];
  std::vector<std::string> key = values.copy();
  Series s = newSeries(shared(labels()), shared(key));
  // Both insertions use the same position, which keeps the two lists parallel and the keys sorted
  // for lowerBound.
  metricKeys_.insert(metricKeys_.begin() + static_cast<ptrdiff_t>(pos), std::move(key));
  return *metrics_.insert(metrics_.begin() + static_cast<ptrdiff_t>(pos), std::move(s));
}

bool SimpleCollector::labelCountMatches(const LabelValues& values) const {
  // An empty list passes for any number of labels and selects the series with the empty key;
  // another wrong count is reported, and the caller drops the update.
  if (values.empty() || values.size() == labels().size()) return true;
  printError("The number of label values doesn't match the number of labels: " + name());
  return false;
}

Metric SimpleCollector::snapshot(const Metric& m) {
  // Built field by field, because copying the Metric would read its value plainly while a series
  // handle may be adding to it without the lock.
  return Metric{m.name, loadValue(m), m.labels, m.labelValues, m.timestamp};
}

void SimpleCollector::collect(const CollectFn& output) const {
  std::lock_guard guard(lock_);
  static const std::vector<std::string> kEmpty;
  for (const Series& s : metrics_)
    for (const Metric& m : s)
      output(m.name, loadValue(m), m.labels ? *m.labels : kEmpty, m.labelValues ? *m.labelValues : kEmpty, m.timestamp);
}

std::vector<std::vector<std::string>> SimpleCollector::keys() const {
  std::lock_guard guard(lock_);
  return metricKeys_;
}

Series SimpleCollector::series(const LabelValues& labelValues) const {
  std::lock_guard guard(lock_);
  size_t pos = lowerBound(metricKeys_, labelValues);
  // A lookup creates nothing: unknown label values give an empty series, where seriesFor would add
  // one.
  if (pos >= metricKeys_.size() || cmp(metricKeys_[pos], labelValues) != 0) return {};
  Series copy;
  copy.reserve(metrics_[pos].size());
  for (const Metric& m : metrics_[pos]) copy.push_back(snapshot(m));
  return copy;
}

Counter::Counter(std::string name, std::string_view help, std::vector<std::string> labels, bool timestamp)
    : SimpleCollector(std::move(name), help, "counter", std::move(labels), timestamp) {
  if (this->labels().empty()) addFirstSeries();
}

Series Counter::newSeries(const Labels& labels, const Labels& values) const {
  return {sample(name() + "_total", 0, labels, values), sample(name() + "_created", wallSeconds(), labels, values)};
}

void Counter::inc(double amount, const LabelValues& labelValues) { incFind(amount, labelValues); }

namespace {

bool negativeRefused(const Counter& c, double amount) {
  // Zero passes; NaN fails this comparison and is refused along with negative amounts.
  if (amount >= 0) return false;
  printError("Counter.inc() cannot be used with negative amounts: " + c.name() + "=" + strelko::floatText(amount));
  return true;
}

}  // namespace

Metric* Counter::incFind(double amount, const LabelValues& labelValues) {
  if (negativeRefused(*this, amount)) return nullptr;
  const Timestamp t = now();
  Metric* total = nullptr;
  if (labelCountMatches(labelValues)) {
    std::lock_guard guard(lock_);
    // A CounterSeries keeps this pointer after the lock is released. Later insertions can move
    // Series objects, so a Series has to keep its samples at the same address when it is moved.
    total = &seriesFor(labelValues)[0];
    addValue(*total, amount);
    total->timestamp = t;
  }
  updateSystemMetrics();
  return total;
}

// Without timestamps the write goes ahead with no lock, so `write` must be atomic in itself. With
// them the lock makes value and timestamp change together for a reader that holds it.
template <class Write>
void SimpleCollector::writeAt(Metric& sample, Write&& write) {
  if (!timestamped()) {
    write(sample);
    return;
  }
  const Timestamp t = now();
  std::lock_guard guard(lock_);
  write(sample);
  sample.timestamp = t;
}

void Counter::incAt(Metric& total, double amount) {
  if (negativeRefused(*this, amount)) return;
  // Adding nothing leaves the value as it was: no atomic write (a
  // timestamped counter still stamps its sample).
  if (amount != 0 || timestamped()) writeAt(total, [amount](Metric& m) { addValue(m, amount); });
  updateSystemMetrics();
}

CounterSeries::CounterSeries(std::shared_ptr<Counter> counter, std::vector<std::string> labelValues)
    : counter_(std::move(counter)), labelValues_(std::move(labelValues)) {}

void CounterSeries::inc(double amount) {
  // A refused first update leaves total_ null, so the next call searches again; a handle without a
  // counter does nothing.
  if (total_ != nullptr) counter_->incAt(*total_, amount);
  else if (counter_) total_ = counter_->incFind(amount, labelValues_);
}

Gauge::Gauge(std::string name, std::string_view help, std::vector<std::string> labels, bool timestamp)
    : SimpleCollector(std::move(name), help, "gauge", std::move(labels), timestamp) {
  if (this->labels().empty()) addFirstSeries();
}

Series Gauge::newSeries(const Labels& labels, const Labels& values) const {
  return {sample(name(), 0, labels, values)};
}

// A gauge's value is added to and stored atomically even under the lock:
// a series handle stores without it.
void Gauge::inc(double amount, const LabelValues& labelValues) {
  const Timestamp t = now();
  if (labelCountMatches(labelValues)) {
    std::lock_guard guard(lock_);
    Metric& m = seriesFor(labelValues)[0];
    addValue(m, amount);
    m.timestamp = t;
  }
  updateSystemMetrics();
}

void Gauge::set(double value, const LabelValues& labelValues, bool doUpdateSystemMetrics) {
  setFind(value, labelValues, doUpdateSystemMetrics);
}

Metric* Gauge::setFind(double value, const LabelValues& labelValues, bool doUpdateSystemMetrics) {
  const Timestamp t = now();
  Metric* sample = nullptr;
  if (labelCountMatches(labelValues)) {
    std::lock_guard guard(lock_);
    sample = &seriesFor(labelValues)[0];
    storeValue(*sample, value);
    sample->timestamp = t;
  }
  if (doUpdateSystemMetrics) updateSystemMetrics();
  return sample;
}

void Gauge::setAt(Metric& sample, double value, bool doUpdateSystemMetrics) {
  writeAt(sample, [value](Metric& m) { storeValue(m, value); });
  if (doUpdateSystemMetrics) updateSystemMetrics();
}

GaugeSeries::GaugeSeries(std::shared_ptr<Gauge> gauge, std::vector<std::string> labelValues)
    : gauge_(std::move(gauge)), labelValues_(std::move(labelValues)) {}

void GaugeSeries::set(double value, bool doUpdateSystemMetrics) {
  if (sample_ != nullptr) gauge_->setAt(*sample_, value, doUpdateSystemMetrics);
  else if (gauge_) sample_ = gauge_->setFind(value, labelValues_, doUpdateSystemMetrics);
}

Histogram::Histogram(std::string name, std::string_view help, std::vector<std::string> labels,
                     std::vector<double> buckets, bool timestamp)
    : SimpleCollector(std::move(name), help, "histogram", std::move(labels), timestamp), buckets_(std::move(buckets)) {
  if (this->labels().empty()) addFirstSeries();
}

Series Histogram::newSeries(const Labels& labels, const Labels& values) const {
  Series s;
  s.reserve(3 + buckets_.size());
  // The order is fixed: observe writes _sum at 0, _count at 1 and the bucket of bound i at 3 + i.
  s.push_back(sample(name() + "_sum", 0, labels, values));
  s.push_back(sample(name() + "_count", 0, labels, values));
  s.push_back(sample(name() + "_created", wallSeconds(), labels, values));
  std::vector<std::string> bucketLabels = *labels;
  bucketLabels.push_back("le");
  // One label list serves all buckets; only their values differ, by the bound's text appended for
  // `le`.
  const Labels sharedBucketLabels = shared(std::move(bucketLabels));
  for (double bound : buckets_) {
    std::vector<std::string> v = *values;
    v.push_back(boundText(bound));
    s.push_back(sample(name() + "_bucket", 0, sharedBucketLabels, shared(std::move(v))));
  }
  return s;
}

void Histogram::observe(double amount, const LabelValues& labelValues) {
  const Timestamp t = now();
  if (!labelCountMatches(labelValues)) return;
  std::lock_guard guard(lock_);
  Series& s = seriesFor(labelValues);
  // Plain additions are enough here: these writes and the reads in collect and series all hold
  // lock_.
  s[0].value += amount;
  s[0].timestamp = t;
  s[1].value += 1;
  s[1].timestamp = t;
  // Buckets are cumulative: each bound at or above the amount counts it. With bounds 1, 5 and
  // +Inf, an amount of 3 raises the buckets at s[4] and s[5].
  for (size_t i = 0; i < buckets_.size(); ++i) {
    if (amount <= buckets_[i]) {
      s[3 + i].value += 1;
      s[3 + i].timestamp = t;
    }
  }
}

std::shared_ptr<Counter> newCounter(const std::string& name, std::string_view help,
                                    const std::vector<std::string>& labels, Registry* registry, bool timestamp) {
  validateName(name);
  validateLabels(labels);
  auto c = std::make_shared<Counter>(name, help, labels, timestamp);
  registerCollector(c, registryOr(registry));
  return c;
}

std::shared_ptr<Gauge> newGauge(const std::string& name, std::string_view help, const std::vector<std::string>& labels,
                                Registry* registry, bool timestamp) {
  validateName(name);
  validateLabels(labels);
  auto g = std::make_shared<Gauge>(name, help, labels, timestamp);
  registerCollector(g, registryOr(registry));
  return g;
}

std::shared_ptr<Histogram> newHistogram(const std::string& name, std::string_view help,
                                        const std::vector<std::string>& labels, Registry* registry,
                                        const std::vector<double>& buckets, bool timestamp) {
  // newSeries adds its own `le` to each bucket, so a caller's label of that name would stand there
  // twice.
  validateLabels(labels, {"le"});
  std::vector<double> bounds = buckets;
  // {1, 5} becomes {1, 5, +Inf}. An empty list becomes {+Inf} alone and fails the next test, as
  // does a list given as just {+Inf}.
  if (bounds.empty() || !(std::isinf(bounds.back()) && bounds.back() > 0)) bounds.push_back(INFINITY);
  if (bounds.size() < 2)
    throw results::ValueError("Invalid buckets list: '" + bucketListText(bounds) + "'. At least 2 required.");
  // Written as a negated >= so that a NaN bound is refused too; equal neighbours pass.
  for (size_t i = 1; i < bounds.size(); ++i)
    if (!(bounds[i] >= bounds[i - 1]))
      throw results::ValueError("Invalid buckets list: '" + bucketListText(bounds) + "'. Must be sorted.");
  validateName(name);
  validateLabels(labels);
  auto h = std::make_shared<Histogram>(name, help, labels, std::move(bounds), timestamp);
  registerCollector(h, registryOr(registry));
  return h;
}

}  // namespace metrics
