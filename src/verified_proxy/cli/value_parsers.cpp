#include "verified_proxy/cli/value_parsers.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"

namespace verified_proxy {

namespace {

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

[[noreturn]] void fail(std::string msg) { throw results::ValueError(std::move(msg)); }

}  // namespace

std::string_view enumName(StdoutLogKind k) { return stdoutLogKindNames[static_cast<size_t>(k)]; }

std::string parseInputFile(const std::string& text) {
  struct stat st {};
  if (text.empty() || ::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail("File doesn't exist");
  FILE* f = std::fopen(text.c_str(), "rb");
  if (f == nullptr) fail("File not accessible");
  std::fclose(f);
  return text;
}

StdoutLogKind parseStdoutLogKind(std::string_view text) {
  std::string norm = normalized(text);
  for (size_t i = 0; i < stdoutLogKindNames.size(); ++i) {
    if (norm == stdoutLogKindNames[i]) return static_cast<StdoutLogKind>(i);
  }
  fail("Invalid enum value: " + std::string(text));
}

int64_t parseInt64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t magnitude = 0;
  size_t end = 0;
  bool overflow = false;
  bool any = readDigits(text, i, magnitude, end, overflow);
  if (!any || end != text.size()) fail("invalid integer: " + std::string(text));
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || magnitude > maxPos + (negative ? 1 : 0)) fail("Parsed integer outside of valid range");
  if (negative) return magnitude == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

uint64_t parseUint64(std::string_view text) {
  if (text.size() > 1 && text[0] == '-' && utils::isDecimalDigit(text[1]))
    fail("Parsed integer outside of valid range");
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t value = 0;
  size_t end = 0;
  bool overflow = false;
  bool any = readDigits(text, i, value, end, overflow);
  if (!any || end != text.size()) fail("invalid unsigned integer: " + std::string(text));
  if (overflow) fail("Parsed integer outside of valid range");
  return value;
}

uint16_t parseUint16(std::string_view text) {
  uint64_t v = parseUint64(text);
  if (v > 65535) fail(std::string(text) + " exceeds max value of 65535");
  return static_cast<uint16_t>(v);
}

bool parseBool(std::string_view text) {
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
