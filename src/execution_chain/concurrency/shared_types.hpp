#pragma once
// A growable array in one malloc'ed block, so that a filled sequence can be
// handed to another thread as a plain pointer. Elements are trivially
// copyable: growth is a realloc.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "results/errors.hpp"

namespace execution_chain {

template <class T>
struct SharedSeq {
  static_assert(std::is_trivially_copyable_v<T>, "SharedSeq moves its elements with realloc");

  T* data = nullptr;
  int64_t count = 0;
  int64_t cap = 0;

  SharedSeq() = default;
  SharedSeq(const SharedSeq&) = delete;
  SharedSeq& operator=(const SharedSeq&) = delete;
  SharedSeq(SharedSeq&& o) noexcept : data(o.data), count(o.count), cap(o.cap) {
    o.data = nullptr, o.count = o.cap = 0;
  }
  SharedSeq& operator=(SharedSeq&& o) noexcept {
    if (this != &o) {
      std::free(data);
      data = o.data, count = o.count, cap = o.cap;
      o.data = nullptr, o.count = o.cap = 0;
    }
    return *this;
  }
  ~SharedSeq() { std::free(data); }

  const T& operator[](int64_t i) const noexcept { return data[i]; }
  T& operator[](int64_t i) noexcept { return data[i]; }
  const T* begin() const noexcept { return data; }
  const T* end() const noexcept { return data + count; }

  // Small blocks grow to the next power of two (16 at least); large ones by half.
  static int64_t nextCap(int64_t cap) noexcept {
    if (static_cast<uint64_t>(cap + 1) * sizeof(T) < 0x1FFFF) {
      int64_t c = 16;
      while (c < cap + 1) c *= 2;
      return c;
    }
    const int64_t grown = cap + cap / 2;
    return grown > cap + 1 ? grown : cap + 1;
  }

  // Appends v; returns its position.
  int64_t add(const T& v) {
    if (count == cap) {
      const int64_t c = nextCap(cap);
      void* p = std::realloc(data, static_cast<size_t>(c) * sizeof(T));
      if (p == nullptr) throw std::bad_alloc();
      data = static_cast<T*>(p);
      cap = c;
    }
    data[count] = v;
    return count++;
  }
};

}  // namespace execution_chain
