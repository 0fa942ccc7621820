#pragma once
// OSErrorCode: the operating system's error number (errno), the error side
// of every Result of the selector and descriptor operations.

#include <cerrno>
#include <cstdint>
#include <string>

#include "results/text.hpp"

namespace orvane {

enum class OSErrorCode : int32_t {};

inline OSErrorCode osLastError() noexcept { return OSErrorCode(errno); }
inline int32_t toInt(OSErrorCode c) noexcept { return static_cast<int32_t>(c); }
// The C library's text for the code.
std::string osErrorMsg(OSErrorCode c);

inline void appendText(std::string& out, OSErrorCode c) { results::appendText(out, static_cast<int32_t>(c)); }

}  // namespace orvane
