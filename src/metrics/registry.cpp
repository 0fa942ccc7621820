/*
 * Puts label values in one fixed order, checks and formats the text of a declaration, and keeps
 * the list of declared collectors. Everything that orders keys goes through cmp, so a sorted key
 * list and lowerBound agree as long as that order stays the same. Registry::add and
 * Registry::collectors share one mutex, and validation is separate: add does not check names or
 * labels itself.
 */
#include "metrics/registry.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "strelko/values.hpp"
#include "utils/asciitext.hpp"

namespace metrics {

namespace {

// Label values are compared as NUL-terminated byte strings.
std::string_view cstr(std::string_view s) {
  size_t nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Bytes compare as unsigned, so "z" sorts before any value that starts with a non-ASCII byte. The
// sign is reduced to -1, 0 or 1.
int cmpValue(std::string_view a, std::string_view b) {
  int c = cstr(a).compare(cstr(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class A, class B>
int cmpKeys(const A& a, size_t na, const B& b, size_t nb) {
  // The first differing element decides, and length counts only when the common part is equal:
  // {"b"} sorts after {"a", "z"}, while {"a"} sorts before {"a", "z"}.
  size_t n = na < nb ? na : nb;
  for (size_t i = 0; i < n; ++i)
    if (int c = cmpValue(a[i], b[i]); c != 0) return c;
  if (na < nb) return -1;
  if (na > nb) return 1;
  return 0;
}

bool isLetter(char c) { return utils::isAsciiLetter(c); }
bool isDigit(char c) { return utils::isDecimalDigit(c); }

}  // namespace

// Each value is cut at its first NUL, so the stored key holds exactly the bytes that cmp looks at.
std::vector<std::string> LabelValues::copy() const {
  std::vector<std::string> v;
  v.reserve(size_);
  for (size_t i = 0; i < size_; ++i) v.emplace_back(cstr((*this)[i]));
  return v;
}

int cmp(const std::vector<std::string>& a, const LabelValues& b) { return cmpKeys(a, a.size(), b, b.size()); }
int cmp(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return cmpKeys(a, a.size(), b, b.size());
}

// Binary search over [result, result + count); `keys` must already be sorted by cmp. For keys a,
// c, e and key d: c is less, so result becomes 2 with one key left; e is not less, so 2 is
// returned. The position alone does not mean a match: the caller still has to compare the key
// there.
size_t lowerBound(const std::vector<std::vector<std::string>>& keys, const LabelValues& key) {
  size_t result = 0;
  size_t count = keys.size();
  while (count > 0) {
    size_t step = count / 2;
    size_t i = result + step;
    if (cmp(keys[i], key) < 0) {
      result = i + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  return result;
}

double wallSeconds() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Whole seconds only; the nanoseconds are dropped.
  return static_cast<double>(ts.tv_sec);
}

void printError(std::string_view msg) noexcept {
  // Building the line can throw when memory runs out, and an exception leaving a noexcept function
  // would end the process. The line goes out in one fwrite so that its parts stay together.
  try {
    std::string line = "metrics error: ";
    line.append(msg);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

void validateName(std::string_view name) {
  // The empty check comes first because name[0] is read right after it.
  bool ok = !name.empty() && (isLetter(name[0]) || name[0] == '_' || name[0] == ':');
  for (size_t i = 1; ok && i < name.size(); ++i)
    ok = isLetter(name[i]) || isDigit(name[i]) || name[i] == '_' || name[i] == ':';
  if (!ok)
    throw results::ValueError("Invalid name: '" + std::string(name) +
                              "'. It should match the regex: ^[a-zA-Z_:][a-zA-Z0-9_:]*$");
}

void validateLabels(const std::vector<std::string>& labels, const std::vector<std::string>& reserved) {
  for (const std::string& label : labels) {
    bool ok = !label.empty() && (isLetter(label[0]) || label[0] == '_');
    for (size_t i = 1; ok && i < label.size(); ++i) ok = isLetter(label[i]) || isDigit(label[i]) || label[i] == '_';
    if (!ok)
      throw results::ValueError("Invalid label: '" + label +
                                "'. It should match the regex: '^[a-zA-Z_][a-zA-Z0-9_]*$'.");
    // The pattern above accepts a leading underscore, so "__x" gets this far and needs its own
    // check; "_x" passes.
    if (label.starts_with("__"))
      throw results::ValueError("Invalid label: '" + label + "'. It should not start with '__'.");
    for (const std::string& r : reserved) {
      if (label == r) {
        std::string list = "[";
        for (size_t i = 0; i < reserved.size(); ++i) {
          if (i != 0) list += ", ";
          list += strelko::standardText(reserved[i]);
        }
        list += "]";
        throw results::ValueError("Invalid label: '" + label + "'. It should not be one of: " + list + ".");
      }
    }
  }
}

std::string processHelp(std::string_view name, std::string_view help) {
  // One pass over the input, so the backslash written for a newline is not escaped again. The
  // result stays a single line whatever the help text holds.
  std::string escaped;
  for (char c : help) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return "# HELP " + std::string(name) + " " + escaped + "\n";
}

std::string processType(std::string_view name, std::string_view typ) {
  return "# TYPE " + std::string(name) + " " + std::string(typ) + "\n";
}

// help_ and typ_ are built from name_, because the parameter has been moved from by then. This
// relies on name_ being declared before them in the class, since members are initialised in
// declaration order.
Collector::Collector(std::string name, std::string_view help, std::string_view kind, std::vector<std::string> labels,
                     bool timestamp)
    : name_(std::move(name)),
      help_(processHelp(name_, help)),
      typ_(processType(name_, kind)),
      labels_(std::move(labels)),
      timestamp_(timestamp) {}

void Collector::collect(const CollectFn&) const {}

Timestamp Collector::now() const {
  // A collector without timestamps gets the zero Timestamp and skips the clock call.
  if (!timestamp_) return {};
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

Registry::Registry() : creationThreadId_(threadId()) {}

void Registry::add(std::shared_ptr<Collector> collector) {
  // A call from another thread is only reported; the collector is still added below.
  if (threadId() != creationThreadId_)
    printError("New collectors / metrics must be added from same thread as the registry was created from: " +
               collector->name());
  std::lock_guard guard(lock_);
  // A duplicate needs both the same name and the same label names in the same order, so one name
  // may appear with different label lists. The throw comes before push_back and leaves the list
  // unchanged.
  for (const auto& c : collectors_) {
    if (c->name() == collector->name() && c->labels() == collector->labels())
      throw RegistrationError("Collector already registered: " + collector->name());
  }
  collectors_.push_back(std::move(collector));
}

std::vector<std::shared_ptr<Collector>> Registry::collectors() const {
  // The copy is made under the lock, so the caller can walk it without holding the mutex, and its
  // shared pointers keep the collectors alive.
  std::lock_guard guard(lock_);
  return collectors_;
}

std::shared_ptr<Registry> newRegistry() { return std::make_shared<Registry>(); }

void registerCollector(std::shared_ptr<Collector> collector, Registry& registry) { registry.add(std::move(collector)); }

}  // namespace metrics
