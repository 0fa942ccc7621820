#include "quic_engine/timeout.hpp"

namespace quic_engine {

void Timeout::set(orvane::Moment at) {
  if (timer_ && deadline_ && *deadline_ <= at) return;
  stop();
  deadline_ = at;
  // The loop's entry holds this timer until it fires or is cleared.
  timer_ = orvane::setTimer(
      at, orvane::InternalAsyncCallback{&Timeout::onTimeout, orvane::Ref<orvane::RcObject>(this), this});
}

void Timeout::stop() noexcept {
  if (timer_) orvane::clearTimer(timer_);
  timer_ = nullptr;
  deadline_.reset();
}

void Timeout::onTimeout(orvane::RcObject*, void* udata) {
  auto* t = static_cast<Timeout*>(udata);
  orvane::Ref<Timeout> hold(t);
  t->timer_ = nullptr;
  t->deadline_.reset();
  if (t->onExpiry_) t->onExpiry_();
}

}  // namespace quic_engine
