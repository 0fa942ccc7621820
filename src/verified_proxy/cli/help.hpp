#pragma once
// The help screen: banner, usage line, the built-in help and version
// entries and every visible option, wrapped to the output width.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/cli/cmd_model.hpp"

namespace verified_proxy {

enum HelpFlag : uint8_t { hlpDebug = 1 };

struct HelpAppInfo {
  std::string appInvocation;
  std::string copyrightBanner;
  bool hasAbbrs = false;
  bool hasVersion = false;
  bool hasDebugOpts = false;
  int64_t maxNameLen = 0;
  int64_t terminalWidth = 0;  // 0: measure it
  int64_t namesWidth = 0;
  uint8_t flags = 0;
  std::vector<std::string> defaultValueDescs;
  // Colour codes: for a terminal only, a pipe or a file gets plain text.
  bool colors = true;
  // Paragraphs after the options, each wrapped to the output width.
  std::vector<std::string> epilogue;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// {hlpDebug} when the help option's value is exactly "debug".
uint8_t toHelpFlags(std::string_view value);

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
