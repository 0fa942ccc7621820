/*
 * Shortens texts and byte strings for logs by dropping the middle.
 */
#include "zeze2r/utils/shortlog.hpp"

#include "utils/asciitext.hpp"
#include "utils/byteutils.hpp"

namespace zeze2r {

std::string shortLog(std::string_view text) { return shortLog(text, 6); }

std::string shortLog(std::string_view text, size_t keep) { return utils::elideMiddle(text, keep); }

std::string shortLog(std::span<const uint8_t> bytes) {
  // Twelve bytes give 24 hex digits; thirteen give 12 digits, the dots and 12 digits, without the
  // seventh byte.
  if (bytes.size() <= 12) return utils::toHex(bytes);
  std::string out = utils::toHex(bytes.first(6));
  out += "...";
  out += utils::toHex(bytes.last(6));
  return out;
}

}  // namespace zeze2r
