#pragma once
// ChunkedSeq<T>: a growable sequence in fixed blocks of `kBlock` elements.
// Appending never moves an element (references stay valid until the element
// is popped), and growth is one allocation per block instead of a doubling
// copy, so a large sequence never needs one large contiguous array.
// Popped slots are reset to T{} and kept for reuse.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace execution_chain {

template <class T, size_t kBlock = 256>
class ChunkedSeq {
 public:
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) noexcept { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](size_t i) const noexcept { return blocks_[i / kBlock][i % kBlock]; }
  T& back() noexcept { return (*this)[size_ - 1]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  template <class... A>
  T& emplaceBack(A&&... args) {
    if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<T[]>(kBlock));
    T& slot = (*this)[size_];
    slot = T(std::forward<A>(args)...);
    ++size_;
    return slot;
  }
  void pushBack(T v) { emplaceBack(std::move(v)); }
  void popBack() {
    back() = T{};
    --size_;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  // Empties the sequence but keeps its blocks for the next appends (the
  // elements are reset to T{}, as popped ones are).
  void clearKeepingBlocks() {
    for (size_t i = 0; i < size_; ++i) (*this)[i] = T{};
    size_ = 0;
  }

  class ConstIterator {
   public:
    ConstIterator(const ChunkedSeq* s, size_t i) : s_(s), i_(i) {}
    const T& operator*() const { return (*s_)[i_]; }
    const T* operator->() const { return &(*s_)[i_]; }
    ConstIterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const ConstIterator& o) const { return i_ == o.i_; }

   private:
    const ChunkedSeq* s_;
    size_t i_;
  };
  ConstIterator begin() const { return {this, 0}; }
  ConstIterator end() const { return {this, size_}; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

}  // namespace execution_chain
