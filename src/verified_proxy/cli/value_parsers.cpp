/*
 * Turns option text into typed values and words the refusals. An integer is first scanned into a
 * WrittenInt, which keeps sign, magnitude and overflow apart; withinRange then judges it against
 * its type's limits narrowed by the option's entry in kOptionBounds, and either toInt64 converts
 * it or outOfRangeText says why not. The parse functions throw ValueError through fail, except
 * parseStrictDigest, which returns false. nearestName, shownText and expandHome serve the messages
 * and path options, and nothing is remembered between calls.
 */
#include "verified_proxy/cli/value_parsers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"
#include "utils/io2.hpp"
#include "utils/utf8text.hpp"

namespace verified_proxy {

namespace {

// Lower-cases and drops underscores, so "No_Colors" compares equal to "nocolors". What it is
// compared with must already be in that form.
std::string normalized(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '_') continue;
    out += utils::toLowerAscii(c);
  }
  return out;
}

// Reads decimal digits (underscores allowed after a digit) from `i`.
// Returns false on overflow of uint64; `end` is where the digits stopped.
bool readDigits(std::string_view text, size_t i, uint64_t& value, size_t& end, bool& overflow) {
  // Overflow is reported in `overflow`, while the return value only says whether a digit was
  // found. Reading goes on after an overflow so that `end` still shows whether the rest was
  // digits, which separates a number too large from malformed text. `value` must not be used once
  // `overflow` is set.
  value = 0;
  overflow = false;
  if (i >= text.size() || !utils::isDecimalDigit(text[i])) {
    end = i;
    return false;
  }
  while (i < text.size() && utils::isDecimalDigit(text[i])) {
    if (!utils::Base10::pushDigit(value, static_cast<unsigned>(text[i] - '0'))) overflow = true;
    ++i;
    while (i < text.size() && text[i] == '_') ++i;
  }
  end = i;
  return true;
}

// Being noreturn, it lets a parser end in a call to it without a return statement.
[[noreturn]] void fail(std::string msg) { throw results::ValueError(std::move(msg)); }

// Durations are held in nanoseconds of a signed 64-bit count.
constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(INT64_MAX) / 1'000'000'000;
constexpr uint64_t kInt32Max = static_cast<uint64_t>(INT32_MAX);
constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);

// Each bound is what the code that takes the value can hold or does: the
// serving threads it starts, the durations its clock can wait (seconds),
// the counters it keeps as signed numbers, the light-client request limit
// of the protocol (MAX_REQUEST_LIGHT_CLIENT_UPDATES), the peer limit whose
// hard limit of half as much again must fit in 64 bits; a cache has no
// negative length, and a download or peer count of 0 would do nothing.
constexpr std::array<OptionBound, 22> kOptionBounds = {{
    {"debug-account-cache-len", 0, UINT64_MAX},
    {"debug-code-cache-len", 0, UINT64_MAX},
    {"debug-storage-cache-len", 0, UINT64_MAX},
    {"debug-header-store-len", 0, UINT64_MAX},
    {"debug-parallel-downloads", 1, UINT64_MAX},
    {"debug-max-lc-updates", 1, 128},
    {"p2p-max-peers", 1, kInt64Max / 3},
    {"p2p-peer-target", 1, UINT64_MAX},
    {"http-request-timeout", 0, kMaxSeconds},
    {"http-threads", 0, 64},
    {"ws-idle-timeout", 0, kMaxSeconds},
    {"ws-message-timeout", 0, kMaxSeconds},
    {"max-connections", 0, kInt64Max},
    {"max-request-memory", 0, kInt64Max},
    {"max-answer-memory", 0, kInt64Max},
    {"max-calls-in-flight", 0, kInt32Max},
    {"write-timeout", 0, kMaxSeconds},
    {"evm-workers", 0, 1024},
    {"evm-queue", 0, kInt32Max},
    {"evm-timeout", 0, kInt32Max},
    {"stop-grace", 0, 3600},
    {"backend-timeout", 0, 86400},
}};

}  // namespace

std::string invalidIntegerText(std::string_view found) { return "invalid integer: " + std::string(found); }
std::string invalidUnsignedText(std::string_view found) { return "invalid unsigned integer: " + std::string(found); }
std::string exceedsUint16Text(std::string_view found) { return std::string(found) + " exceeds max value of 65535"; }

std::string invalidLogKindText(std::string_view found) {
  std::string s = "Invalid enum value: " + std::string(found) + "; it takes one of ";
  for (size_t i = 0; i < stdoutLogKindNames.size(); ++i) {
    if (i > 0) s += ", ";
    s += stdoutLogKindNames[i];
  }
  return s;
}

std::span<const OptionBound> optionBounds() { return kOptionBounds; }

// The pointer leads into the constant table, so it stays valid for the whole run. An empty name
// matches no entry, which is how parseInt64 asks for the type's limits alone.
const OptionBound* optionBound(std::string_view option) {
  for (const auto& b : kOptionBounds)
    if (b.option == option) return &b;
  return nullptr;
}

namespace {

// What an option of `type` with its bound takes: from `min` to `max`;
// `typeMax` is the most its type holds.
struct IntRange {
  int64_t min = 0;
  uint64_t max = 0;
  uint64_t typeMax = 0;
};

// A bound can only narrow what the type holds. "http-threads" gives 0 to 64 for any of the types
// but uint16's and the others' typeMax still differ, which outOfRangeText relies on to tell a real
// bound from the type's own top.
IntRange rangeOf(std::string_view option, IntType type) {
  IntRange r;
  r.typeMax = type == IntType::uint16 ? 65535 : type == IntType::int64 ? kInt64Max : UINT64_MAX;
  r.min = type == IntType::int64 ? INT64_MIN : 0;
  r.max = r.typeMax;
  if (const OptionBound* b = optionBound(option)) {
    r.min = std::max(r.min, b->min);
    r.max = std::min(r.max, b->max);
  }
  return r;
}

bool belowRange(const IntRange& r, IntType type, const WrittenInt& v) {
  // A magnitude that overflowed is above the range, not below it. Testing min > 0 first keeps a
  // negative min from being cast to a huge unsigned number.
  if (!v.negative) return !v.tooLarge && r.min > 0 && v.magnitude < static_cast<uint64_t>(r.min);
  // An unsigned type refuses any minus sign, so "-0" is below its range too.
  if (type != IntType::int64 || v.tooLarge) return true;
  // -magnitude < min, with min's magnitude taken without overflow.
  const uint64_t minMagnitude = r.min >= 0 ? 0 : static_cast<uint64_t>(-(r.min + 1)) + 1;
  // For int64, "-0" counts as 0: it passes with a min of 0 and is below a min of 1. With INT64_MIN
  // as min, minMagnitude is 2^63, so -2^63 itself still fits.
  return v.magnitude > minMagnitude || (r.min > 0 && v.magnitude == 0);
}

bool aboveRange(const IntRange& r, const WrittenInt& v) { return !v.negative && (v.tooLarge || v.magnitude > r.max); }

}  // namespace

// True means well formed, not in range: twenty nines scan as true with tooLarge set, while "", "+"
// and "12a" give false. `out` is reset in either case.
bool scanWrittenInt(std::string_view text, WrittenInt& out) {
  size_t i = 0;
  out = WrittenInt{};
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    out.negative = text[i] == '-';
    ++i;
  }
  size_t end = 0;
  return readDigits(text, i, out.magnitude, end, out.tooLarge) && end == text.size();
}

bool withinRange(std::string_view option, IntType type, const WrittenInt& v) {
  const IntRange r = rangeOf(option, type);
  return !belowRange(r, type, v) && !aboveRange(r, v);
}

// Expects a value that withinRange refused: whatever is not below is described as above. A uint16
// without a narrower bound has its own wording for values that are too large, while -5 there reads
// "it takes 0 to 65535".
std::string outOfRangeText(std::string_view found, std::string_view option, IntType type, const WrittenInt& v) {
  const IntRange r = rangeOf(option, type);
  const bool below = belowRange(r, type, v);
  if (!below && type == IntType::uint16 && r.max == r.typeMax) return exceedsUint16Text(found);
  std::string s = std::string(found) + " is out of range: it takes " + std::to_string(r.min);
  // "or more" where the top is only what the type holds, and the value
  // is below the bottom.
  s += below && r.max == r.typeMax && type != IntType::uint16 ? " or more" : " to " + std::to_string(r.max);
  return s;
}

// Call it after withinRange has accepted the value for int64. The magnitude 2^63 has no positive
// int64 counterpart to negate, so it is mapped to INT64_MIN directly.
int64_t toInt64(const WrittenInt& v) {
  if (!v.negative) return static_cast<int64_t>(v.magnitude);
  return v.magnitude == kInt64Max + 1 ? INT64_MIN : -static_cast<int64_t>(v.magnitude);
}

namespace {

// The letters of a name as a typo is measured: lower case, '_' as '-'.
std::string foldedName(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c == '_' ? '-' : utils::toLowerAscii(c);
  return out;
}

// Letters added, dropped, changed, and neighbours swapped, one each
// (optimal string alignment).
size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows are enough: `last` is the row for one letter fewer of `a`, and `before` the row for
  // two fewer, which a swap needs. "htpt" against "http" costs 1 by a swap, where two changes
  // would cost 2.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // Rotates the buffers so that the finished row becomes `last`; the old contents left in `row`
    // are overwritten in the next round.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

}  // namespace

std::string_view nearestName(std::string_view word, std::span<const std::string_view> names) {
  // Far longer than any option's name: no typo of one.
  constexpr size_t kLongestTypo = 64;
  // The limit also keeps the distance table small, whatever length of word is given.
  if (word.empty() || word.size() > kLongestTypo) return {};
  const std::string folded = foldedName(word);
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (std::string_view name : names) {
    const size_t d = editDistance(folded, foldedName(name));
    // A strict comparison, so of several equally near names the first in `names` wins. The result
    // is a view of that name's text, which the caller must keep alive.
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  // "listen" is 4 letters from "listen-url", and 4 * 3 is more than 10, so it falls through to the
  // prefix search below. best is tested first because bestDistance is still SIZE_MAX when `names`
  // is empty.
  if (!best.empty() && bestDistance * 3 <= std::max(word.size(), best.size())) return best;
  // A word cut short ("listen" for "listen-url") means the one name it begins.
  std::string_view begun;
  for (std::string_view name : names) {
    if (!foldedName(name).starts_with(folded)) continue;
    // A second name with the same beginning makes the word ambiguous, so nothing is suggested.
    if (!begun.empty()) return {};
    begun = name;
  }
  return begun;
}

std::string shownText(std::string_view text) {
  constexpr size_t kMaxShownBytes = 96;
  // The cut comes before control bytes are written out, so the limit counts bytes of the input and
  // the shown text can be longer.
  std::string s = utils::visibleText(text.substr(0, kMaxShownBytes));
  if (text.size() > kMaxShownBytes) s += "...";
  return s;
}

std::string expandHome(const std::string& path, const std::optional<std::string>& home) {
  if (path.empty() || path[0] != '~') return path;
  // For "~bob/x" the slash is at 4, so three characters, "bob", are shown. Without a slash the
  // count is huge and substr stops at the end of the path.
  if (path.size() > 1 && path[1] != '/')
    fail("only ~/ is read as the home directory, not ~" + shownText(path.substr(1, path.find('/') - 1)) +
         ": give the path in full");
  if (!home || home->empty()) fail("~ stands for the home directory, and HOME is not set: give the path in full");
  std::string dir = *home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (path.size() <= 2) return dir;  // "~" or "~/"
  // The rest begins with '/', and trailing slashes of the home directory are already gone:
  // "/home/u/" and "~/x" give "/home/u/x". A home of "/" is left out, or the result would start
  // with "//".
  return (dir == "/" ? "" : dir) + path.substr(1);
}

// The enumerators index stdoutLogKindNames here and in parseStdoutLogKind, so both lists must keep
// the same order.
std::string_view enumName(StdoutLogKind k) { return stdoutLogKindNames[static_cast<size_t>(k)]; }

std::string notRegularFileText(unsigned mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "it is a directory, not a file";
  if (S_ISFIFO(mode)) return "it is a pipe, not a file";
  if (S_ISSOCK(mode)) return "it is a socket, not a file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
  return "it is not a regular file";
}

std::string parseInputFile(const std::string& text) {
  struct stat st {};
  if (text.empty()) fail("File doesn't exist");
  if (::stat(text.c_str(), &st) != 0) {
    // errno is saved before building strings, which may change it.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) fail("File doesn't exist");
    fail("File not accessible: " + utils::ioErrorMsg(e));
  }
  // The kind is checked before opening because fopen on a pipe could block until something writes
  // to it.
  if (std::string why = notRegularFileText(st.st_mode); !why.empty()) fail(std::move(why));
  // Opened just to learn whether reading is permitted, then closed; the caller gets the path back,
  // not an open file.
  FILE* f = std::fopen(text.c_str(), "rb");
  if (f == nullptr) fail("File not accessible: " + utils::ioErrorMsg(errno));
  std::fclose(f);
  return text;
}

StdoutLogKind parseStdoutLogKind(std::string_view text) {
  std::string norm = normalized(text);
  for (size_t i = 0; i < stdoutLogKindNames.size(); ++i) {
    if (norm == stdoutLogKindNames[i]) return static_cast<StdoutLogKind>(i);
  }
  fail(invalidLogKindText(text));
}

int64_t parseInt64(std::string_view text) {
  WrittenInt v;
  if (!scanWrittenInt(text, v)) fail(invalidIntegerText(text));
  if (!withinRange({}, IntType::int64, v)) fail(std::string(outsideRangeText));
  return toInt64(v);
}

uint64_t parseUint64(std::string_view text) {
  // A negative number is reported as out of range, "-0" included, whereas "-" or "-x" is reported
  // as not an integer.
  if (text.size() > 1 && text[0] == '-' && utils::isDecimalDigit(text[1])) fail(std::string(outsideRangeText));
  WrittenInt v;
  if (!scanWrittenInt(text, v) || v.negative) fail(invalidUnsignedText(text));
  if (v.tooLarge) fail(std::string(outsideRangeText));
  return v.magnitude;
}

uint16_t parseUint16(std::string_view text) {
  uint64_t v = parseUint64(text);
  if (v > 65535) fail(exceedsUint16Text(text));
  return static_cast<uint16_t>(v);
}

bool parseBool(std::string_view text) {
  // Tests the raw text, so "_", which normalizes to nothing, is refused and not read as true.
  if (text.empty()) return true;
  std::string norm = normalized(text);
  for (auto w : {"y", "yes", "true", "1", "on"}) {
    if (norm == w) return true;
  }
  for (auto w : {"n", "no", "false", "0", "off"}) {
    if (norm == w) return false;
  }
  fail("'" + std::string(text) +
       "' is not a valid boolean value. Supported values are on/off, yes/no, true/false or 1/0");
}

bool parseStrictDigest(std::string_view text, Eth2Digest& out) {
  // Decoding goes into a local, so `out` keeps its old value when the text is refused.
  Eth2Digest d{};
  try {
    utils::hexToByteArrayStrict(text, d);
  } catch (const results::ValueError&) {
    return false;
  }
  out = d;
  return true;
}

}  // namespace verified_proxy
