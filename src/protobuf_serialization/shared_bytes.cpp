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

void ViewBatch::makePool() { pool_ = std::make_shared_for_overwrite<uint8_t[]>(counted_); }

void ViewBatch::copyIntoPool(SharedBytes& value) {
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
