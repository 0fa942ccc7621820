/*
 * Writes text as a quoted JSON string, copying plain runs whole and replacing only the bytes that
 * must be escaped.
 */
#include "json_serialization/reader.hpp"
#include "utils/hexdigits.hpp"

namespace json_serialization {

void addEscapedJson(std::string& dst, std::string_view text) {
  dst += '"';
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain run before this byte, then restarts after it; the last run is flushed
    // after the loop.
    dst.append(text.data() + runStart, i - runStart);
    runStart = i + 1;
    switch (c) {
      case 0x08: dst += "\\b"; break;
      case 0x09: dst += "\\t"; break;
      case 0x0A: dst += "\\n"; break;
      case 0x0B: dst += "\\u000b"; break;
      case 0x0C: dst += "\\f"; break;
      case 0x0D: dst += "\\r"; break;
      case '"': dst += "\\\""; break;
      case '\\': dst += "\\\\"; break;
      default:
        if (c <= 0x07) {
          dst += "\\u000";
          dst += static_cast<char>('0' + c);
        } else {
          dst += "\\u00";
          dst += utils::kHexUpper[c >> 4];
          dst += utils::kHexUpper[c & 0xF];
        }
        break;
    }
  }
  dst.append(text.data() + runStart, text.size() - runStart);
  dst += '"';
}

}  // namespace json_serialization
