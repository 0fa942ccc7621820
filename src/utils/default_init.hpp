#pragma once
// A vector whose growth leaves new elements default-initialised: for a
// buffer of bytes that a read is about to overwrite, resize skips the
// zeroing a std::vector does.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace utils {

template <class T, class Base = std::allocator<T>>
struct DefaultInitAllocator : Base {
  using Base::Base;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };
  // A value-initialisation (what resize asks) becomes a default one.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<Base>::construct(static_cast<Base&>(*this), p, std::forward<Args>(args)...);
  }
};

// Bytes whose resize does not zero what it adds.
using UninitBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace utils
