#pragma once
// The help screen: banner, usage line, the built-in help and version
// entries and every visible option (the debugging ones in a section of
// their own), wrapped to the output width.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/cli/cmd_model.hpp"

namespace verified_proxy {

struct HelpAppInfo {
  std::string appInvocation;
  std::string copyrightBanner;
  bool hasAbbrs = false;
  bool hasVersion = false;
  int64_t maxNameLen = 0;
  int64_t terminalWidth = 0;  // 0: measure it
  int64_t namesWidth = 0;
  std::vector<std::string> defaultValueDescs;
  // Colour codes: for a terminal only, a pipe or a file gets plain text.
  bool colors = true;
  // Paragraphs after the options, each wrapped to the output width.
  std::vector<std::string> epilogue;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Colour codes on `fd`: when it is a terminal and NO_COLOR is unset or
// empty (a pipe, a file or NO_COLOR=1 get plain text).
bool wantsColour(int fd, const EnvLookup& env);

// The output width: COLUMNS, then the window size of fds 0-2, then the
// controlling terminal, then 80.
int64_t measureTerminalWidth(const EnvLookup& env);

// Wraps `text` to `width` columns, breaking lines with `lineBreak`.
std::string wrapWords(std::string_view text, int64_t width, std::string_view lineBreak);

// `text` without its colour codes (ESC "[" digits and ";" "m").
std::string withoutSgr(std::string_view text);

// Renders the whole screen for the active command chain (the caller then
// exits with status 0).
std::string renderHelp(HelpAppInfo& info, const std::vector<CmdInfoRef>& activeCmds, const EnvLookup& env);

}  // namespace verified_proxy
