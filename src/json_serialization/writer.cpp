/*
 * Writes a string by copying runs of ordinary bytes whole and escaping only the bytes at which
 * findSpecial stops; bytes from 0x80 up pass through unchanged and unchecked.
 */
#include "json_serialization/writer.hpp"
#include "utils/hexdigits.hpp"

namespace json_serialization {

void writeEscapedString(streams::OutputStream& s, std::string_view text) {
  s.write('"');
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* e = p + text.size();
  while (p < e) {
    const uint8_t* q = detail::findSpecial(p, e);
    // Two escapes in a row leave an empty run (q == p), which needs no write.
    if (q != p) s.write(p, static_cast<size_t>(q - p));
    if (q == e) break;
    uint8_t c = *q;
    switch (c) {
      case 0x08: s.write(std::string_view("\\b")); break;
      case 0x09: s.write(std::string_view("\\t")); break;
      case 0x0A: s.write(std::string_view("\\n")); break;
      case 0x0C: s.write(std::string_view("\\f")); break;
      case 0x0D: s.write(std::string_view("\\r")); break;
      case '"': s.write(std::string_view("\\\"")); break;
      case '\\': s.write(std::string_view("\\\\")); break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', utils::kHexLower[c >> 4], utils::kHexLower[c & 0xF]};
        s.write(reinterpret_cast<const uint8_t*>(buf), sizeof buf);
        break;
      }
    }
    p = q + 1;
  }
  s.write('"');
}

}  // namespace json_serialization
