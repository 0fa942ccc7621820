#include "protobuf_serialization/shared_bytes.hpp"

namespace protobuf_serialization {

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  held_ = size_;
  owner_ = std::move(owned);
}

ViewBatch::ViewBatch(std::span<const uint8_t> input, std::shared_ptr<const std::vector<uint8_t>> frame) noexcept
    : input_(input), frame_(std::move(frame)) {
  // A frame that is not the input's buffer is not shared.
  if (frame_ && (frame_->data() != input.data() || frame_->size() != input.size())) frame_.reset();
}

void ViewBatch::settleSlow(SharedBytes& value) {
  if (!decided_) {
    decided_ = true;
    shareFrame_ = frame_ && 2 * counted_ >= frame_->size();
    if (!shareFrame_ && counted_) pool_ = std::make_shared_for_overwrite<uint8_t[]>(counted_);
  }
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
  if (!pool_ || value.size() > counted_ - used_) {  // a value that was not counted
    value = SharedBytes::copyOf(value.span());
    return;
  }
  uint8_t* at = pool_.get() + used_;
  std::memcpy(at, value.data(), value.size());
  used_ += value.size();
  const std::span<const uint8_t> copy(at, value.size());
  // The value that fills the pool is the last: it takes the pool over.
  value = used_ == counted_ ? SharedBytes(copy, std::move(pool_), counted_) : SharedBytes(copy, pool_, counted_);
}

}  // namespace protobuf_serialization
