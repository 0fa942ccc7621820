#include "protobuf_serialization/shared_string.hpp"

#include <array>
#include <cstring>
#include <ostream>

#include "protobuf_serialization/small_bytes.hpp"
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
struct Recent {
  std::array<std::shared_ptr<const std::string>, RecentTexts::kSlots> slots;
  // The slot found or filled last: a run of one text is found without a hash.
  size_t last = 0;
};
thread_local Recent recent;

bool holds(const std::shared_ptr<const std::string>& kept, std::span<const uint8_t> bytes) noexcept {
  return kept && kept->size() == bytes.size() &&
         sameBytes(reinterpret_cast<const uint8_t*>(kept->data()), bytes.data(), bytes.size());
}

// A collision costs no more than a text not remembered.
size_t slotOf(std::span<const uint8_t> bytes) noexcept {
  static_assert((RecentTexts::kSlots & (RecentTexts::kSlots - 1)) == 0);
  return static_cast<size_t>(utils::hashBytes(bytes.data(), bytes.size())) & (RecentTexts::kSlots - 1);
}

}  // namespace

bool RecentTexts::find(std::span<const uint8_t> bytes, SharedString& out) noexcept {
  if (bytes.empty() || bytes.size() > kMaxLength) return false;
  Recent& r = recent;
  if (!holds(r.slots[r.last], bytes)) {
    const size_t slot = slotOf(bytes);
    if (!holds(r.slots[slot], bytes)) return false;
    r.last = slot;
  }
  out = SharedString(r.slots[r.last]);
  return true;
}

SharedString RecentTexts::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return SharedString();
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes.size() <= kMaxLength) {
    Recent& r = recent;
    r.last = slotOf(bytes);
    r.slots[r.last] = text;
  }
  return SharedString(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const SharedString& text) { return out << text.view(); }
void appendText(std::string& out, const SharedString& text) { out += text.view(); }
void logTopForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeTop(out, text.view()); }
void logNestedForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeNested(out, text.view()); }

}  // namespace protobuf_serialization
