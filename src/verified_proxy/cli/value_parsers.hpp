#pragma once
// Parsers of option values given as text (command line and environment).
// Each failure raises results::ValueError with the message users see.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "results/errors.hpp"

namespace verified_proxy {

// The log-format choice; parsed and stored, not applied by this build.
enum class StdoutLogKind : uint8_t { autoKind, colors, nocolors, json, none };
inline constexpr std::array<std::string_view, 5> stdoutLogKindNames = {"auto", "colors", "nocolors", "json", "none"};
std::string_view enumName(StdoutLogKind k);

using Eth2Digest = std::array<uint8_t, 32>;

// A path naming an existing regular file that can be opened for reading.
std::string parseInputFile(const std::string& text);
// Member names compared without regard to case and underscores.
StdoutLogKind parseStdoutLogKind(std::string_view text);
int64_t parseInt64(std::string_view text);
uint64_t parseUint64(std::string_view text);
uint16_t parseUint16(std::string_view text);
// The empty text is true (an option given without value switches on).
bool parseBool(std::string_view text);

// The trust anchor: exactly 32 bytes as 64 hexadecimal digits, with an
// optional "0x"/"0X" prefix. Anything else is refused, so a typo never
// becomes a different root. Returns false when the text does not qualify.
bool parseStrictDigest(std::string_view text, Eth2Digest& out);
inline constexpr std::string_view strictDigestMessage =
    "expected a 32-byte root as 64 hexadecimal digits, optionally prefixed by 0x";

}  // namespace verified_proxy
