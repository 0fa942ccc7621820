#pragma once
// Deque<T>: a double-ended queue over a ring buffer whose capacity is a
// power of two and doubles when full, so pushes at either end are amortised
// constant time and a steady-state queue allocates nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "results/errors.hpp"

namespace orvane {

template <class T>
class Deque {
 public:
  Deque() = default;
  explicit Deque(size_t initialCapacity) { reserve(initialCapacity); }
  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;
  Deque(Deque&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  Deque& operator=(Deque&& o) noexcept {
    if (this != &o) {
      destroyAll();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~Deque() { destroyAll(); }

  size_t size() const noexcept { return size_; }
  size_t len() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return cap_; }

  template <class U>
  void addLast(U&& v) {
    if (size_ == cap_) grow();
    new (&buf_[(head_ + size_) & (cap_ - 1)]) T(std::forward<U>(v));
    ++size_;
  }
  template <class U>
  void addFirst(U&& v) {
    if (size_ == cap_) grow();
    head_ = (head_ + cap_ - 1) & (cap_ - 1);
    new (&buf_[head_]) T(std::forward<U>(v));
    ++size_;
  }
  T popFirst() {
    SVP_ASSERT(size_ > 0, "Empty deque");
    T& slot = buf_[head_];
    T v(std::move(slot));
    slot.~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
    return v;
  }
  T popLast() {
    SVP_ASSERT(size_ > 0, "Empty deque");
    T& slot = buf_[(head_ + size_ - 1) & (cap_ - 1)];
    T v(std::move(slot));
    slot.~T();
    --size_;
    return v;
  }
  T& peekFirst() {
    SVP_ASSERT(size_ > 0, "Empty deque");
    return buf_[head_];
  }
  T& peekLast() {
    SVP_ASSERT(size_ > 0, "Empty deque");
    return buf_[(head_ + size_ - 1) & (cap_ - 1)];
  }
  // Position i counted from the front; outside the items is a defect.
  T& operator[](size_t i) {
    if (i >= size_) [[unlikely]]
      results::raiseDefect("IndexDefect", "index out of bounds");
    return buf_[(head_ + i) & (cap_ - 1)];
  }
  const T& operator[](size_t i) const { return const_cast<Deque&>(*this)[i]; }
  void clear() {
    while (size_ > 0) {
      buf_[head_].~T();
      head_ = (head_ + 1) & (cap_ - 1);
      --size_;
    }
    head_ = 0;
  }
  void reserve(size_t n) {
    size_t c = cap_ == 0 ? 4 : cap_;
    while (c < n) c *= 2;
    if (c != cap_) relocate(c);
  }

 private:
  void grow() { relocate(cap_ == 0 ? 4 : cap_ * 2); }
  void relocate(size_t newCap) {
    T* nb = static_cast<T*>(::operator new(newCap * sizeof(T), std::align_val_t(alignof(T))));
    for (size_t i = 0; i < size_; ++i) {
      T& src = buf_[(head_ + i) & (cap_ - 1)];
      new (&nb[i]) T(std::move(src));
      src.~T();
    }
    if (buf_ != nullptr) ::operator delete(buf_, std::align_val_t(alignof(T)));
    buf_ = nb;
    cap_ = newCap;
    head_ = 0;
  }
  void destroyAll() {
    clear();
    if (buf_ != nullptr) ::operator delete(buf_, std::align_val_t(alignof(T)));
    buf_ = nullptr;
    cap_ = 0;
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace orvane
