#pragma once
// Parsers of option values given as text (command line and environment).
// Each failure raises results::ValueError with the message users see.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
// What else it names is said: a directory, a device; one it may not read
// with the system's reason ("File not accessible: Permission denied").
std::string parseInputFile(const std::string& text);
// Why a file of `mode` (a stat's st_mode) is not one to read options
// from ("it is a directory, not a file"); empty for a regular file.
std::string notRegularFileText(unsigned mode);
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

// Why a value does not fit its option, in the same words whether it came
// from the command line, the environment or the configuration file;
// `found` is the value as given (a file's as written there, quotes and all).
std::string invalidIntegerText(std::string_view found);   // "invalid integer: <found>"
std::string invalidUnsignedText(std::string_view found);  // "invalid unsigned integer: <found>"
inline constexpr std::string_view outsideRangeText = "Parsed integer outside of valid range";
std::string exceedsUint16Text(std::string_view found);  // "<found> exceeds max value of 65535"
// "Invalid enum value: <found>; it takes one of auto, colors, nocolors, json, none"
std::string invalidLogKindText(std::string_view found);

// A text from outside as a message shows it: control bytes written out
// (utils::visibleText), so a message never carries a terminal sequence or
// a carriage return, and cut after 96 bytes (a root with its quotes and a
// typo or two fits) with "..." after it.
std::string shownText(std::string_view text);

// A path option's value read as a shell reads a leading '~': "~" and
// "~/<rest>" stand for the home directory `home` (the HOME variable) and
// what is in it; any other path is taken as it is. Raises ValueError for a
// leading '~' it cannot read: HOME unset or empty, or "~name", which is not
// read as that user's home.
std::string expandHome(const std::string& path, const std::optional<std::string>& home);

// Why a value wholly in quotes is refused, from the command line and the
// environment: the quotes would be taken as part of it.
inline constexpr std::string_view quotedValueText = "the value is in quotes, which would be taken as part of it";

// Why a URL option's value that holds several URLs joined by commas
// (utils::joinsUrls) is refused, from every source; each source then names
// its own way to give a list, the file's as this array.
inline constexpr std::string_view joinedUrlsText = "several URLs joined by a comma, which cannot stand in a host name";
inline constexpr std::string_view urlArrayExample = "[\"http://a:8545\", \"http://b:8545\"]";

// The range a numeric option takes. What the program can do with a number
// is bounded (threads it starts, a duration it can wait, what a request may
// ask for); a value past the bound is refused at start, never clamped.
struct OptionBound {
  std::string_view option;
  int64_t min = 0;
  uint64_t max = UINT64_MAX;  // UINT64_MAX: as large as the option's type holds
};
// The bound of `option` (its long name); null when every value of its type fits.
const OptionBound* optionBound(std::string_view option);
std::span<const OptionBound> optionBounds();

// The integer types of the numeric options.
enum class IntType : uint8_t { int64, uint64, uint16 };

// An integer as written, before it is fitted to its option: its sign, its
// magnitude, and whether the magnitude passed 64 bits (it is then not kept).
struct WrittenInt {
  bool negative = false;
  uint64_t magnitude = 0;
  bool tooLarge = false;
};
// The command line's and the environment's integer: an optional sign, then
// decimal digits (underscores allowed after a digit), the whole text; false
// for any other text.
bool scanWrittenInt(std::string_view text, WrittenInt& out);
// Whether option `option` of type `type` takes `v`: within its bound and
// what its type holds (an unsigned option takes no minus sign, not even
// on 0).
bool withinRange(std::string_view option, IntType type, const WrittenInt& v);
// Why it does not, `found` being the value as given: "65 is out of range:
// it takes 0 to 64", "-5 is out of range: it takes 0 or more", a port's
// "70000 exceeds max value of 65535". The same text from the command line,
// the environment and the file.
std::string outOfRangeText(std::string_view found, std::string_view option, IntType type, const WrittenInt& v);
// The value of a `v` that an int64 option takes.
int64_t toInt64(const WrittenInt& v);

// The name among `names` nearest to `word`, the one a typo of it would
// mean: fewest letters added, dropped, changed or two neighbours swapped,
// with letter case and '_' against '-' left aside, and at most a third of
// the longer of the two changed; else the one name the word begins, when
// only one begins with it. Empty when none is that near.
std::string_view nearestName(std::string_view word, std::span<const std::string_view> names);

}  // namespace verified_proxy
