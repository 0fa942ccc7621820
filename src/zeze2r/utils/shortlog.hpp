#pragma once
// Short forms of texts and byte strings for log lines: at most 12 units
// whole, longer ones as the first 6 and the last 6 around "...".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zeze2r {

// Cut by bytes, not characters.
std::string shortLog(std::string_view text);
// The same with `keep` bytes on each side: texts over 2 * keep bytes.
std::string shortLog(std::string_view text, size_t keep);
// Lower-case hex.
std::string shortLog(std::span<const uint8_t> bytes);

}  // namespace zeze2r
