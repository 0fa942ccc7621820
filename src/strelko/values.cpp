/*
 * Builds the quoted literal that the standard text uses for strings and single characters,
 * appending to what `out` already holds.
 */
#include "strelko/values.hpp"
#include "utils/hexdigits.hpp"

namespace strelko::detail {

void appendStringLiteral(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Remaining control bytes take two hex digits, so 0x7F gives \x7F; bytes from 0x80 up are
        // copied unchanged.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(utils::kHexUpper[c >> 4]);
          out.push_back(utils::kHexUpper[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace strelko::detail
