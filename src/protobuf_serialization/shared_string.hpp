#pragma once
// SharedString: an immutable text shared by reference, for text fields
// that many decoded records repeat (the topic of every message of a
// stream): a copy of the record shares the text, and a decoder that meets a
// text it met recently hands out the same one (`RecentTexts`) instead of
// allocating it again. It reads like the std::string it stands in for: a
// `const std::string&` and a `std::string_view` where those are wanted,
// comparison by content, and construction and assignment from strings.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace strelko {
class LineBuffer;
}

namespace protobuf_serialization {

class SharedString {
 public:
  using value_type = char;
  using size_type = size_t;
  using const_iterator = std::string::const_iterator;

  SharedString() noexcept = default;
  SharedString(std::string text);  // NOLINT(google-explicit-constructor): records are filled from strings
  SharedString(const char* text) : SharedString(std::string(text)) {}  // NOLINT: from literals
  explicit SharedString(std::string_view text) : SharedString(std::string(text)) {}

  const std::string& str() const noexcept { return text_ ? *text_ : empty_; }
  operator const std::string&() const noexcept { return str(); }  // NOLINT: read where a string is wanted
  operator std::string_view() const noexcept { return str(); }    // NOLINT: a view, no copy
  std::string_view view() const noexcept { return str(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }
  size_t size() const noexcept { return text_ ? text_->size() : 0; }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return str().begin(); }
  const_iterator end() const noexcept { return str().end(); }
  char operator[](size_t i) const noexcept { return str()[i]; }
  void clear() noexcept { text_.reset(); }

  // By content, whoever holds the text.
  friend bool operator==(const SharedString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  friend class RecentTexts;
  explicit SharedString(std::shared_ptr<const std::string> text) noexcept : text_(std::move(text)) {}

  std::shared_ptr<const std::string> text_;
  static const std::string empty_;
};

// The short texts this thread decoded last, a few dozen of them, so that a
// text repeated from one record to the next (or one frame to the next) is
// shared rather than allocated each time. Only texts the decoder accepted
// are remembered: a text found here needs no checks again.
class RecentTexts {
 public:
  // The remembered text equal to `bytes`, if any.
  static bool find(std::span<const uint8_t> bytes, SharedString& out) noexcept;
  // A new text of `bytes`, remembered if it is short, in place of the one
  // that held its slot.
  static SharedString add(std::span<const uint8_t> bytes);
  static constexpr size_t kSlots = 64;
  static constexpr size_t kMaxLength = 256;
};

std::ostream& operator<<(std::ostream& out, const SharedString& text);
// Log and text forms: those of the string.
void appendText(std::string& out, const SharedString& text);
void logTopForm(strelko::LineBuffer& out, const SharedString& text);
void logNestedForm(strelko::LineBuffer& out, const SharedString& text);

}  // namespace protobuf_serialization
