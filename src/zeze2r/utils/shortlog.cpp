#include "zeze2r/utils/shortlog.hpp"

#include "utils/byteutils.hpp"

namespace zeze2r {

std::string shortLog(std::string_view text) {
  if (text.size() <= 12) return std::string(text);
  std::string out(text.substr(0, 6));
  out += "...";
  out += text.substr(text.size() - 6);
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
