#pragma once
// SharedBytes: immutable bytes shared by reference. They are either a
// buffer of their own or a view into a larger buffer (a received frame)
// that they keep alive, so a payload read from a frame reaches its copies
// (caches, relayed records) without being copied out of the frame.
//
// A decoder hands out the values it reads from one input as unowned views
// and gives them their owners together when it is done (`ViewBatch`): one
// decision and at most one allocation for the whole input, not one per
// value.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace protobuf_serialization {

class SharedBytes {
 public:
  using value_type = uint8_t;
  using size_type = size_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  SharedBytes() noexcept = default;
  // Takes the bytes over; a vector passed by reference is copied.
  SharedBytes(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor): records are filled from vectors
  SharedBytes(std::initializer_list<uint8_t> bytes) : SharedBytes(std::vector<uint8_t>(bytes)) {}
  // A view into bytes that `owner` keeps alive; `held` is how many bytes
  // the owner holds (the view's own size when not given).
  SharedBytes(std::span<const uint8_t> view, std::shared_ptr<const void> owner, size_t held = 0) noexcept
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()), held_(held > size_ ? held : size_) {}
  static SharedBytes copyOf(std::span<const uint8_t> bytes) {
    return SharedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept { return data_[i]; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }  // NOLINT: a view, no copy
  std::vector<uint8_t> toBytes() const { return std::vector<uint8_t>(begin(), end()); }
  void clear() noexcept { *this = SharedBytes(); }
  // The bytes the owner keeps alive for this value.
  size_t held() const noexcept { return held_; }
  // For a value about to be kept for long: one that keeps alive much more
  // than itself (a view into a large frame, or beside other values of its
  // input) takes a copy of its own bytes, so that what is kept stays within
  // twice what it holds, plus a little.
  void unpin() {
    if (held_ > 2 * size_ && held_ - size_ > kPinSlack) *this = copyOf(span());
  }
  static constexpr size_t kPinSlack = 16 * 1024;

  // By content, whoever holds the bytes.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return equal(a.span(), b.span()); }
  friend bool operator==(const SharedBytes& a, const std::vector<uint8_t>& b) noexcept { return equal(a.span(), b); }

 private:
  static bool equal(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t held_ = 0;
};

// The values one decode viewed in its input, given owners as a group in
// two passes: `count` each, then `settle` each. They share `frame` (the
// input's own buffer, when the caller has one to give) when they make up
// at least half of it, so the bytes they keep alive stay within twice what
// they hold; otherwise they are copied together into one buffer of just
// their bytes. Values that do not view the input (already owned, empty)
// are left as they are.
class ViewBatch {
 public:
  ViewBatch(std::span<const uint8_t> input, std::shared_ptr<const std::vector<uint8_t>> frame) noexcept
      : input_(input), frame_(std::move(frame)) {
    // A frame that is not the input's buffer is not shared.
    if (frame_ && (frame_->data() != input.data() || frame_->size() != input.size())) frame_.reset();
  }
  void count(const SharedBytes& value) noexcept {
    if (inInput(value)) {
      counted_ += value.size();
      ++views_;
    }
  }
  // The last counted value takes the owner over rather than a reference
  // to it (for one message, no reference is taken and dropped).
  void settle(SharedBytes& value) {
    if (!inInput(value)) return;
    if (!decided_) decide();
    if (shareFrame_ && frame_) {
      const size_t held = frame_->size();
      if (views_ > 1) {
        --views_;
        value = SharedBytes(value.span(), frame_, held);
      } else {  // the last one counted
        views_ = 0;
        value = SharedBytes(value.span(), std::move(frame_), held);
      }
      return;
    }
    copyIntoPool(value);
  }

 private:
  bool inInput(const SharedBytes& value) const noexcept {
    if (value.empty() || input_.empty()) return false;
    // Compared as addresses: the bytes may come from anywhere.
    const auto at = reinterpret_cast<uintptr_t>(value.data());
    const auto start = reinterpret_cast<uintptr_t>(input_.data());
    return at >= start && at - start <= input_.size() && value.size() <= input_.size() - (at - start);
  }
  void decide() {
    decided_ = true;
    shareFrame_ = frame_ && 2 * counted_ >= frame_->size();
    if (!shareFrame_ && counted_) makePool();
  }
  void makePool();
  // A value not shared with the frame: a copy in the pool, or of its own
  // when it was not counted.
  void copyIntoPool(SharedBytes& value);
  std::span<const uint8_t> input_;
  std::shared_ptr<const std::vector<uint8_t>> frame_;
  size_t counted_ = 0;
  size_t views_ = 0;  // counted values not settled yet
  bool decided_ = false;
  bool shareFrame_ = false;
  std::shared_ptr<uint8_t[]> pool_;
  size_t used_ = 0;
};

}  // namespace protobuf_serialization
