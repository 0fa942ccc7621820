#include "zeze2r/utils/shortlog.hpp"

#include "utils/byteutils.hpp"

namespace zeze2r {

std::string shortLog(std::string_view text) { return shortLog(text, 6); }

std::string shortLog(std::string_view text, size_t keep) {
  if (text.size() <= 2 * keep) return std::string(text);
  std::string out(text.substr(0, keep));
  out += "...";
  out += text.substr(text.size() - keep);
  return out;
}

std::string shortLog(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 12) return utils::toHex(bytes);
  std::string out = utils::toHex(bytes.first(6));
  out += "...";
  out += utils::toHex(bytes.last(6));
  return out;
}

}  // namespace zeze2r
