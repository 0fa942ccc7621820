#pragma once
// Programmable-completion requests: COMP_LINE and COMP_POINT split into
// words, and the candidates for the word under the cursor.

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "verified_proxy/cli/cmd_model.hpp"
#include "verified_proxy/cli/help.hpp"

namespace verified_proxy {

// Candidates for the typed word of one option's value.
using Completer = std::function<std::vector<std::string>(std::string_view)>;

// The words of the command line up to the cursor; empty when the
// environment holds no completion request.
std::vector<std::string> splitCompletionLine(const EnvLookup& env);

// Splits `text` into shell words (the line splitter on its own).
std::vector<std::string> shellSplit(std::string_view text, bool preserveTrailingWs, std::string_view wordBreakChars);

enum ArgKindFilter : uint8_t { longNames = 1, abbreviations = 2 };

// Appends the command's options whose spellings begin with `prefix`.
void showMatchingOptions(std::string& out, const CmdInfo& cmd, std::string_view prefix, uint8_t filter);

// The path with every character outside the shell-safe set escaped.
std::string shellPathEscape(std::string_view path);

// The file and directory completers.
std::vector<std::string> completeFiles(std::string_view word, bool dirsOnly);

// The network names --network takes (a network directory's path besides),
// and the log levels of --log-level.
inline constexpr std::array<std::string_view, 6> knownNetworkNames = {"mainnet",    "sepolia",      "hoodi",
                                                                      "op-mainnet", "base-mainnet", "op-sepolia"};
inline constexpr std::array<std::string_view, 7> logLevelNames = {"TRACE", "DEBUG", "INFO", "NOTICE",
                                                                  "WARN",  "ERROR", "FATAL"};

// The `words` that begin with `typed` (compared as option names are).
std::vector<std::string> completeWords(std::span<const std::string_view> words, std::string_view typed);

// --network: the known names, and directories once the word looks like a
// path (it holds "/" or begins with "." or "~").
std::vector<std::string> completeNetwork(std::string_view typed);

// Answers a request: `completers` is indexed by option idx.
std::string answerCompletion(const std::vector<std::string>& words, const CmdInfoRef& root,
                             const std::vector<Completer>& completers);

}  // namespace verified_proxy
