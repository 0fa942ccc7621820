#include "protobuf_serialization/shared_bytes.hpp"

namespace protobuf_serialization {

namespace {
thread_local SharedFrame* gOpenFrame = nullptr;
}  // namespace

SharedBytes::SharedBytes(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

SharedFrame::SharedFrame(std::shared_ptr<const std::vector<uint8_t>> frame) noexcept
    : frame_(std::move(frame)), outer_(gOpenFrame) {
  gOpenFrame = this;
}

SharedFrame::~SharedFrame() {
  gOpenFrame = outer_;
}

SharedBytes share(std::span<const uint8_t> bytes) {
  const std::vector<uint8_t>* frame = gOpenFrame ? gOpenFrame->frame_.get() : nullptr;
  if (frame && !bytes.empty()) {
    const uint8_t* start = frame->data();
    const uint8_t* end = start + frame->size();
    // Compared as addresses: the bytes may come from anywhere.
    const auto at = reinterpret_cast<uintptr_t>(bytes.data());
    const bool inside = at >= reinterpret_cast<uintptr_t>(start) &&
                        at + bytes.size() <= reinterpret_cast<uintptr_t>(end);
    if (inside && 2 * bytes.size() >= frame->size()) {
      return SharedBytes(bytes, gOpenFrame->frame_);
    }
  }
  return SharedBytes::copyOf(bytes);
}

}  // namespace protobuf_serialization
