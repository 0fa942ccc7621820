#pragma once
// The command model of the command-line library: what a program accepts.
// The loader, the help screen and shell completion all read it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace verified_proxy {

enum class OptKind : uint8_t { Discriminator, CliSwitch, Arg };

// Bit set over the option flags.
enum OptFlag : uint8_t {
  optHidden = 1,    // left out of the help screen
  optDebug = 2,     // shown only by the debug help
  optObsolete = 4,  // accepted but reported as obsolete
};
using OptFlags = uint8_t;

struct CmdInfo;
using CmdInfoRef = std::shared_ptr<CmdInfo>;

struct OptInfo {
  std::string name;      // long name, kebab-case, without dashes
  std::string abbr;      // short name without the dash; may be empty
  std::string desc;      // one-line help; "%t" stands for typeName
  std::string typeName;  // value type as the help shows it
  std::string separator;
  std::string longDesc;
  std::string envVarValueSep;
  int idx = -1;  // position in the loader's option table; -1 for built-ins
  OptFlags flags = 0;
  bool hasDefault = false;
  bool isBool = false;
  std::string obsoleteMsg;
  OptKind kind = OptKind::CliSwitch;
  // Only for kind Discriminator:
  bool isCommand = false;
  bool isImplicitlySelectable = false;
  std::vector<CmdInfoRef> subCmds;
  int defaultSubCmd = -1;
};
using OptInfoRef = std::shared_ptr<OptInfo>;

struct CmdInfo {
  std::string name;  // empty for the root command
  std::string desc;
  std::vector<OptInfoRef> opts;  // declaration order matters
};

}  // namespace verified_proxy
