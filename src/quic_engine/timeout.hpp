#pragma once
// A one-shot deadline timer on the event loop: the earliest moment asked
// for wins until it fires or is stopped. Engine contexts run their
// processing pass from one of these.

#include <functional>
#include <optional>

#include "orvane/loop.hpp"
#include "orvane/time.hpp"

namespace quic_engine {

class Timeout : public orvane::RcObject {
 public:
  explicit Timeout(std::function<void()> onExpiry) : onExpiry_(std::move(onExpiry)) {}
  ~Timeout() override { stop(); }

  // Arms the timer for `at`; an armed deadline at or before `at` stays.
  void set(orvane::Moment at);
  void set(orvane::Duration d) { set(orvane::Moment::fromNow(d)); }
  // Disarms; stopping an idle timer does nothing.
  void stop() noexcept;
  bool armed() const noexcept { return bool(timer_); }
  std::optional<orvane::Moment> deadline() const noexcept { return deadline_; }

 private:
  orvane::TimerCallback timer_;
  std::optional<orvane::Moment> deadline_;
  std::function<void()> onExpiry_;
  static void onTimeout(orvane::RcObject* env, void* udata);
};
using TimeoutRef = orvane::Ref<Timeout>;

}  // namespace quic_engine
