#pragma once
// Blocks of one size kept per thread for the next allocations of that
// size, up to a bound. Records that outlive their caller and are then
// dropped in bursts (the message cache forgets a window's messages at
// once) would otherwise go back to the heap in a burst and be carved out
// of it again one by one.
//
// `KeptBlocksAllocator<T, Kept>` hands such blocks to std::allocate_shared
// (the rebound control block is the size kept). The blocks a thread keeps
// go back to the heap when it ends; a block freed after that goes straight
// to the heap.

#include <cstddef>
#include <memory>

#include "utils/kept_blocks.hpp"

namespace zeze2r::pubsub {

using utils::KeptBlocks;

template <class T, size_t Kept>
struct KeptBlocksAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = KeptBlocksAllocator<U, Kept>;
  };
  KeptBlocksAllocator() noexcept = default;
  template <class U>
  KeptBlocksAllocator(const KeptBlocksAllocator<U, Kept>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n != 1) return std::allocator<T>{}.allocate(n);
    return static_cast<T*>(KeptBlocks<sizeof(T), Kept>::take());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>{}.deallocate(p, n);
    KeptBlocks<sizeof(T), Kept>::give(p);
  }
  template <class U>
  friend bool operator==(const KeptBlocksAllocator&, const KeptBlocksAllocator<U, Kept>&) noexcept {
    return true;
  }
};

}  // namespace zeze2r::pubsub
