#pragma once
// RecyclingAllocator<T>: the allocator of lists of decoded records that
// are mostly short (the messages of one RPC: usually one). A list of up to
// `kShort` elements takes a block of that many, and the block of a short
// list let go of is kept by the thread for the next one, so decoding a
// stream of one-record lists does not allocate and free a block for each.
// Elements never move while their list lives (it is a plain vector with
// this allocator), so a record read by reference stays where it is when
// its list is moved.

#include <cstddef>
#include <new>

#include "utils/kept_blocks.hpp"

namespace protobuf_serialization {

template <class T>
struct RecyclingAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  static constexpr size_t kShort = 4;
  static constexpr size_t kBlock = kShort * sizeof(T);

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  T* allocate(size_t n) {
    if (n > kShort) {
      if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    return static_cast<T*>(utils::KeptBlocks<kBlock, 1>::take());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n > kShort) {
      ::operator delete(p, n * sizeof(T));
      return;
    }
    utils::KeptBlocks<kBlock, 1>::give(p);
  }

  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) noexcept { return true; }
};

}  // namespace protobuf_serialization
