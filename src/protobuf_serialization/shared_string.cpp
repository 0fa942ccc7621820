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
};
thread_local Recent recent;

// The text in the slot found or filled last, and the slot: a run of one
// text is found without a hash. Kept apart from the slots, with nothing to
// destroy, so that it is reached without the thread's set-up check of
// the slots.
struct LastText {
  const uint8_t* data = nullptr;
  size_t size = 0;
  const std::shared_ptr<const std::string>* slot = nullptr;
};
thread_local LastText lastText;

void remember(Recent& r, size_t slot) noexcept {
  const std::string& text = *r.slots[slot];
  lastText = {reinterpret_cast<const uint8_t*>(text.data()), text.size(), &r.slots[slot]};
}

bool holds(const std::shared_ptr<const std::string>& kept, std::span<const uint8_t> bytes) noexcept {
  return kept && kept->size() == bytes.size() &&
         sameBytes(reinterpret_cast<const uint8_t*>(kept->data()), bytes.data(), bytes.size());
}

// A collision costs no more than a text not remembered.
size_t slotOf(std::span<const uint8_t> bytes) noexcept {
  static_assert((RecentTexts::kSlots & (RecentTexts::kSlots - 1)) == 0);
  return static_cast<size_t>(utils::hashBytes(bytes.data(), bytes.size())) & (RecentTexts::kSlots - 1);
}

// The slot of `bytes` when it holds them, else none: the path past the
// text met last, out of line so that this one stays small.
[[gnu::noinline]] const std::shared_ptr<const std::string>* findSlot(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty() || bytes.size() > RecentTexts::kMaxLength) return nullptr;
  Recent& r = recent;
  const size_t slot = slotOf(bytes);
  if (!holds(r.slots[slot], bytes)) return nullptr;
  remember(r, slot);
  return &r.slots[slot];
}

}  // namespace

bool RecentTexts::find(std::span<const uint8_t> bytes, SharedString& out) noexcept {
  const LastText& last = lastText;
  const std::shared_ptr<const std::string>* slot = last.slot;
  if (bytes.size() != last.size || last.size == 0 || !sameBytes(bytes.data(), last.data, last.size)) {
    slot = findSlot(bytes);
    if (!slot) return false;
  }
  out.text_ = *slot;
  return true;
}

SharedString RecentTexts::add(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return SharedString();
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (bytes.size() <= kMaxLength) {
    Recent& r = recent;
    const size_t slot = slotOf(bytes);
    r.slots[slot] = text;
    remember(r, slot);
  }
  return SharedString(std::move(text));
}

std::ostream& operator<<(std::ostream& out, const SharedString& text) { return out << text.view(); }
void appendText(std::string& out, const SharedString& text) { out += text.view(); }
void logTopForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeTop(out, text.view()); }
void logNestedForm(strelko::LineBuffer& out, const SharedString& text) { strelko::writeNested(out, text.view()); }

}  // namespace protobuf_serialization
