#pragma once
// The in-process metrics registry and the collector family.
//
// Modules declare their collectors once at start-up (on the main thread) and
// update them from any thread. Nothing reads the registry back: what can be
// observed is the declaration checks, the "metrics error: " lines on stderr,
// and the values kept. Declaration errors are raised (results::ValueError,
// RegistrationError); errors of use are printed and the update is dropped.
//
// Thread safety: the registry and each collector have a mutex of their own,
// never held together.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/errors.hpp"
#include "utils/threads.hpp"

namespace metrics {

using results::CatchableError;
SVP_DECLARE_ERROR(RegistrationError, CatchableError);

struct Timestamp {
  int64_t seconds = 0;
  int64_t nanosecond = 0;
  bool operator==(const Timestamp&) const = default;
};

using Labels = std::shared_ptr<const std::vector<std::string>>;

// One sample.
struct Metric {
  std::string name;
  double value = 0;
  Labels labels;       // label names
  Labels labelValues;  // label values
  Timestamp timestamp;
};
using Series = std::vector<Metric>;

// The label values of an update: a view of the caller's strings, copied only
// when the label set is new to the collector.
class LabelValues {
 public:
  LabelValues() = default;
  // The list lives until the end of the update call's full expression, and
  // a LabelValues never outlives the call it is passed to.
  LabelValues(std::initializer_list<std::string_view> v) : size_(v.size()) { views_ = v.begin(); }
  LabelValues(std::span<const std::string_view> v) : views_(v.data()), size_(v.size()) {}
  LabelValues(const std::vector<std::string>& v) : strings_(v.data()), size_(v.size()) {}
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view operator[](size_t i) const noexcept { return views_ ? views_[i] : std::string_view(strings_[i]); }
  std::vector<std::string> copy() const;

 private:
  const std::string_view* views_ = nullptr;
  const std::string* strings_ = nullptr;
  size_t size_ = 0;
};

// Label sets compare element by element (bytes up to a NUL, unsigned), a
// shorter set before a longer one it begins.
int cmp(const std::vector<std::string>& a, const LabelValues& b);
int cmp(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The position of the first key not less than `key`; keys.size() if none.
size_t lowerBound(const std::vector<std::vector<std::string>>& keys, const LabelValues& key);

using CollectFn = std::function<void(std::string_view name, double value, const std::vector<std::string>& labels,
                                     const std::vector<std::string>& labelValues, Timestamp timestamp)>;

class Registry;

class Collector {
 public:
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::string& help() const noexcept { return help_; }  // "# HELP ..." line
  const std::string& typ() const noexcept { return typ_; }    // "# TYPE ..." line
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  bool timestamped() const noexcept { return timestamp_; }

  // Passes every sample to `output`.
  virtual void collect(const CollectFn& output) const;

 protected:
  Collector(std::string name, std::string_view help, std::string_view kind, std::vector<std::string> labels,
            bool timestamp);
  Timestamp now() const;

  mutable std::mutex lock_;

 private:
  std::string name_;
  std::string help_;
  std::string typ_;
  std::vector<std::string> labels_;
  bool timestamp_;
};

class Registry {
 public:
  Registry();
  // Adds a collector; RegistrationError when one with the same name and
  // label names is already there.
  void add(std::shared_ptr<Collector> collector);
  std::vector<std::shared_ptr<Collector>> collectors() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  int64_t creationThreadId_;
};

std::shared_ptr<Registry> newRegistry();

// The one registry of the system (created by initMetrics).
std::shared_ptr<Registry> defaultRegistry();

void validateName(std::string_view name);
void validateLabels(const std::vector<std::string>& labels, const std::vector<std::string>& reserved = {});
void registerCollector(std::shared_ptr<Collector> collector, Registry& registry);
std::string processHelp(std::string_view name, std::string_view help);
std::string processType(std::string_view name, std::string_view typ);

// "metrics error: " + msg on stderr; a failed write is ignored.
void printError(std::string_view msg) noexcept;

inline int64_t threadId() noexcept { return utils::currentThreadId(); }
double wallSeconds() noexcept;

}  // namespace metrics
