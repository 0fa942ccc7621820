#pragma once
// Log-level strings as the --log-level option gives them:
//   "INFO; DEBUG: vp_main, vp_frontend; REQUIRED: vp_engine; disabled: zeze2r"
// A global level, then directives that give topics a level of their own or
// the state Required or Disabled.

#include <string_view>

#include "strelko/topics.hpp"

namespace strelko {

// Parses `spec` and applies it: the global level at once, then every named
// topic's settings. Raises results::ValueError with the user-facing message
// for a malformed string; an unknown topic is logged as a warning
// ("Unrecognized logging topic") and skipped.
void updateLogLevel(std::string_view spec);

}  // namespace strelko
