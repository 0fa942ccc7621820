#pragma once
// The command-line tokenizer and the style-insensitive option lookup.

#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/cli/cmd_model.hpp"

namespace verified_proxy {

enum class CmdLineKind : uint8_t { cmdEnd, cmdArgument, cmdLongOption, cmdShortOption };

// Turns argument strings into items: an option with key and value, a plain
// argument, or the end. Never fails.
struct OptParser {
  size_t pos = 0;
  bool inShortState = false;
  bool allowWhitespaceAfterColon = false;
  std::string shortNoVal;
  std::vector<std::string> longNoVal;
  std::vector<std::string> cmds;
  size_t idx = 0;
  CmdLineKind kind = CmdLineKind::cmdEnd;
  std::string key;
  std::string val;

  // Reads the next item into kind, key and val.
  void next();

 private:
  void handleShortOption(const std::string& arg);
};

OptParser initOptParser(std::vector<std::string> cmds, std::string shortNoVal, std::vector<std::string> longNoVal,
                        bool allowWhitespaceAfterColon);

// Appends a word of `text` starting at `start` to `word`; a word in double
// quotes is read without them. Returns the index after the word.
size_t parseWord(std::string_view text, size_t start, std::string& word, std::string_view stopChars);

// Names compare equal after dropping underscores and folding A-Z to a-z.
bool eqIgnoreStyle(std::string_view a, std::string_view b);
// The prefix form of the same rule; an empty prefix matches everything.
bool startsWithIgnoreStyle(std::string_view s, std::string_view prefix);

// The option named by `key`, searching the innermost command first.
OptInfoRef findOpt(const std::vector<CmdInfoRef>& activeCmds, std::string_view key);
OptInfoRef findOpt(const std::vector<OptInfoRef>& opts, std::string_view key);
CmdInfoRef findCmd(const std::vector<CmdInfoRef>& cmds, std::string_view name);
CmdInfoRef findSubCmd(const CmdInfo& cmd, std::string_view name);
OptInfoRef getSubCmdDiscriminator(const CmdInfo& cmd);
int getNextArgIdx(const CmdInfo& cmd, int consumedIdx);

// The message for a surplus positional argument; prints nothing.
std::string noMoreArgsError(const CmdInfo& cmd, std::string_view appName);
// The help hint that precedes exit status 1.
std::string suggestCallingHelpText(std::string_view appName);

// SGR sequences written whether or not the stream is a terminal.
inline constexpr std::string_view sgrReset = "\x1b[0m";
inline constexpr std::string_view sgrBright = "\x1b[1m";
inline constexpr std::string_view sgrYellow = "\x1b[33m";
inline constexpr std::string_view sgrGreen = "\x1b[32m";
inline constexpr std::string_view sgrBlue = "\x1b[34m";
inline constexpr std::string_view sgrCyan = "\x1b[36m";

}  // namespace verified_proxy
