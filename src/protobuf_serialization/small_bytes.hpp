#pragma once
// SmallBytes<N>: a byte string that keeps up to N bytes inside itself and
// longer ones on the heap, for the short fields of decoded records
// (sequence numbers, signatures, keys, peer ids): reading such a field
// costs no allocation. It reads like the std::vector<uint8_t> it stands in
// for: size, data, iteration, comparison by content, a span view, and
// construction and assignment from a vector.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

namespace protobuf_serialization {

namespace detail {
// Sixteen bytes as one value, the unit of the short copies and compares
// below (one vector register where there is one).
using Chunk16 = uint8_t __attribute__((vector_size(16)));
[[gnu::always_inline]] inline Chunk16 load16(const uint8_t* p) noexcept {
  Chunk16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The first and the last word of `n` bytes, at least one word and at most
// two: together, all of them.
template <class Word>
[[gnu::always_inline]] inline void copyEnds(uint8_t* to, const uint8_t* from, size_t n) noexcept {
  Word x, y;
  std::memcpy(&x, from, sizeof x);
  std::memcpy(&y, from + n - sizeof y, sizeof y);
  std::memcpy(to, &x, sizeof x);
  std::memcpy(to + n - sizeof y, &y, sizeof y);
}
}  // namespace detail

// Whether `n` bytes at `a` and `b` are equal; up to 64 compared sixteen or
// eight bytes at a time in line (the short fields and texts a decoder
// checks against the ones it met last).
[[gnu::always_inline]] inline bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
  if (n < 8 || n > 64) return n == 0 || std::memcmp(a, b, n) == 0;
  if (n < 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 8);
    std::memcpy(&y0, b, 8);
    std::memcpy(&x1, a + n - 8, 8);  // the last word, overlapping the first
    std::memcpy(&y1, b + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  using detail::load16;
  detail::Chunk16 diff = load16(a + n - 16) ^ load16(b + n - 16);  // the last chunk, overlapping the one before
  for (size_t i = 0; i + 16 < n; i += 16) diff |= load16(a + i) ^ load16(b + i);
  uint64_t halves[2];
  std::memcpy(halves, &diff, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// Copies `n` bytes between places that do not overlap; up to 128 in line,
// in overlapping chunks that read and write nothing outside the `n` bytes.
[[gnu::always_inline]] inline void copyBytes(uint8_t* to, const uint8_t* from, size_t n) noexcept {
  if (n > 128) {
    std::memcpy(to, from, n);
  } else if (n >= 16) {
    const detail::Chunk16 last = detail::load16(from + n - 16);
    for (size_t i = 0; i + 16 < n; i += 16) {
      const detail::Chunk16 v = detail::load16(from + i);
      std::memcpy(to + i, &v, 16);
    }
    std::memcpy(to + n - 16, &last, 16);
  } else if (n >= 8) {
    detail::copyEnds<uint64_t>(to, from, n);
  } else if (n >= 4) {
    detail::copyEnds<uint32_t>(to, from, n);
  } else if (n) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

template <size_t N>
class SmallBytes {
  static_assert(N >= sizeof(uint8_t*), "the inline room also holds the heap pointer");

 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;
  static constexpr size_t inlineCapacity = N;

  SmallBytes() noexcept {}  // NOLINT(modernize-use-equals-default): the inline room is left uninitialised
  SmallBytes(std::span<const uint8_t> bytes) { construct(bytes); }     // NOLINT: a copy of the bytes
  SmallBytes(const std::vector<uint8_t>& bytes) { construct(bytes); }  // NOLINT: records are filled from vectors
  SmallBytes(std::initializer_list<uint8_t> bytes) { construct(std::span<const uint8_t>(bytes.begin(), bytes.size())); }
  SmallBytes(size_t count, uint8_t value) {
    uint8_t* out = allocate(count);
    if (count) std::memset(out, value, count);
  }
  SmallBytes(const SmallBytes& other) { construct(other.span()); }
  SmallBytes(SmallBytes&& other) noexcept { take(other); }
  SmallBytes& operator=(const SmallBytes& other) {
    if (this != &other) assign(other.span());
    return *this;
  }
  SmallBytes& operator=(SmallBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  SmallBytes& operator=(const std::vector<uint8_t>& bytes) {
    assign(bytes);
    return *this;
  }
  SmallBytes& operator=(std::initializer_list<uint8_t> bytes) {
    assign(std::span<const uint8_t>(bytes.begin(), bytes.size()));
    return *this;
  }
  ~SmallBytes() { release(); }

  // The bytes may be this record's own.
  // In line: short bytes from elsewhere into a record that holds none on
  // the heap (a field read from a frame).
  void assign(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n <= N && !onHeap() && reinterpret_cast<uintptr_t>(bytes.data()) - reinterpret_cast<uintptr_t>(inline_) >= N) {
      copyBytes(inline_, bytes.data(), n);
      size_ = n;
      return;
    }
    assignSlow(bytes);
  }
  template <std::contiguous_iterator It>
  void assign(It first, It last) {
    assign(std::span<const uint8_t>(std::to_address(first), static_cast<size_t>(last - first)));
  }

  const uint8_t* data() const noexcept { return onHeap() ? heap_ : inline_; }
  uint8_t* data() noexcept { return onHeap() ? heap_ : inline_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  uint8_t& operator[](size_t i) noexcept { return data()[i]; }
  std::span<const uint8_t> span() const noexcept { return {data(), size_}; }
  uint8_t back() const noexcept { return data()[size_ - 1]; }
  uint8_t& back() noexcept { return data()[size_ - 1]; }
  std::vector<uint8_t> toBytes() const { return std::vector<uint8_t>(begin(), end()); }
  operator std::vector<uint8_t>() const { return toBytes(); }  // NOLINT: where a vector is wanted
  void clear() noexcept { release(); }
  // Keeps the first bytes; new ones are zero.
  void resize(size_t count) {
    if (count == size_) return;
    if (count <= N && !onHeap()) {
      if (count > size_) std::memset(inline_ + size_, 0, count - size_);
      size_ = count;
      return;
    }
    SmallBytes grown;
    uint8_t* out = grown.allocate(count);
    const size_t kept = count < size_ ? count : size_;
    if (kept) std::memcpy(out, data(), kept);
    if (count > kept) std::memset(out + kept, 0, count - kept);
    *this = std::move(grown);
  }
  void push_back(uint8_t b) {
    resize(size_ + 1);
    back() = b;
  }

  friend bool operator==(const SmallBytes& a, const SmallBytes& b) noexcept { return equal(a.span(), b.span()); }
  friend bool operator==(const SmallBytes& a, const std::vector<uint8_t>& b) noexcept { return equal(a.span(), b); }

 private:
  bool onHeap() const noexcept { return size_ > N; }
  static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
  }
  [[gnu::noinline]] void assignSlow(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n > N) {
      auto* block = new uint8_t[n];
      std::memcpy(block, bytes.data(), n);
      release();
      heap_ = block;
      size_ = n;
      return;
    }
    if (onHeap()) {
      uint8_t* old = heap_;  // the inline room overlays the pointer
      if (n) std::memcpy(inline_, bytes.data(), n);
      delete[] old;
    } else {
      std::memmove(inline_, bytes.data(), n);  // its own bytes
    }
    size_ = n;
  }
  // A copy of `bytes` in a record that holds nothing yet.
  void construct(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n > N) {
      heap_ = new uint8_t[n];
      std::memcpy(heap_, bytes.data(), n);
    } else {
      copyBytes(inline_, bytes.data(), n);
    }
    size_ = n;
  }
  // Room for `count` bytes in a record that holds nothing yet.
  uint8_t* allocate(size_t count) {
    if (count > N) heap_ = new uint8_t[count];
    size_ = count;
    return data();
  }
  void release() noexcept {
    if (onHeap()) delete[] heap_;
    size_ = 0;
  }
  // Takes `other`'s bytes, leaving it empty; this record holds nothing.
  void take(SmallBytes& other) noexcept {
    if (other.onHeap()) {
      heap_ = other.heap_;
    } else {
      copyBytes(inline_, other.inline_, other.size_);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  union {
    uint8_t inline_[N];
    uint8_t* heap_;
  };
  size_t size_ = 0;
};

}  // namespace protobuf_serialization
