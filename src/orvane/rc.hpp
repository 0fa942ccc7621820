#pragma once
// Intrusive reference counting for the runtime's shared records (futures,
// timers, shared states of combinators). Single-threaded: every counted
// object belongs to one loop thread.

#include <concepts>
#include <cstdint>
#include <utility>

namespace orvane {

class RcObject {
 public:
  RcObject() = default;
  RcObject(const RcObject&) = delete;
  RcObject& operator=(const RcObject&) = delete;
  virtual ~RcObject() = default;

  void incRef() const noexcept { ++rc_; }
  void decRef() const noexcept {
    if (--rc_ == 0) delete this;
  }
  uint32_t refCount() const noexcept { return rc_; }

 private:
  mutable uint32_t rc_ = 0;
};

// Strong reference to an RcObject; `this` can always make one.
template <class T>
class Ref {
 public:
  Ref() noexcept = default;
  Ref(std::nullptr_t) noexcept {}
  explicit Ref(T* p) noexcept : p_(p) {
    if (p_) p_->incRef();
  }
  Ref(const Ref& o) noexcept : p_(o.p_) {
    if (p_) p_->incRef();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  requires std::convertible_to<U*, T*> Ref(const Ref<U>& o)
  noexcept : p_(o.get()) {
    if (p_) p_->incRef();
  }
  template <class U>
  requires std::convertible_to<U*, T*> Ref(Ref<U>&& o)
  noexcept : p_(o.release()) {}
  ~Ref() {
    if (p_) p_->decRef();
  }
  Ref& operator=(const Ref& o) noexcept {
    Ref(o).swap(*this);
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    Ref(std::move(o)).swap(*this);
    return *this;
  }
  Ref& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) p->decRef();
  }
  // Hands the counted reference to the caller.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void swap(Ref& o) noexcept { std::swap(p_, o.p_); }

  friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> makeRef(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...));
}

}  // namespace orvane
