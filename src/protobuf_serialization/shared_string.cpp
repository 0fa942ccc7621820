#include "protobuf_serialization/shared_string.hpp"

#include <array>
#include <cstring>
#include <ostream>

#include "strelko/values.hpp"
#include "utils/key_hash.hpp"

namespace protobuf_serialization {

const std::string SharedString::empty_;

SharedString::SharedString(std::string text) {
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

namespace {

// One remembered text per slot, the slot chosen by the text's hash; a new
// text takes its slot over.
using Slots = std::array<std::shared_ptr<const std::string>, RecentTexts::kSlots>;
thread_local Slots recent;

size_t slotOf(std::span<const uint8_t> bytes) noexcept {
  return utils::hashBytes(bytes.data(), bytes.size()) % RecentTexts::kSlots;
}

}  // namespace

bool RecentTexts::find(std::span<const uint8_t> bytes, SharedString& out) noexcept {
  if (bytes.empty() || bytes.size() > kMaxLength) return false;
  const auto& kept = recent[slotOf(bytes)];
  if (!kept || kept->size() != bytes.size() || std::memcmp(kept->data(), bytes.data(), bytes.size()) != 0)
    return false;
  out = SharedString(kept);
  return true;
}

SharedString RecentTexts::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return SharedString();
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes.size() <= kMaxLength) recent[slotOf(bytes)] = text;
  return SharedString(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const SharedString& text) { return out << text.view(); }
void appendText(std::string& out, const SharedString& text) { out += text.view(); }
void logTopForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeTop(out, text.view()); }
void logNestedForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeNested(out, text.view()); }

}  // namespace protobuf_serialization
