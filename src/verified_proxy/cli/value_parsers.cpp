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

const OptionBound* optionBound(std::string_view option) {
  for (const auto& b : kOptionBounds)
    if (b.option == option) return &b;
  return nullptr;
}

bool withinBound(const OptionBound& b, int64_t value) {
  return value >= b.min && (value < 0 || static_cast<uint64_t>(value) <= b.max);
}

bool withinBound(const OptionBound& b, uint64_t value) {
  return (b.min <= 0 || value >= static_cast<uint64_t>(b.min)) && value <= b.max;
}

std::string outOfRangeText(std::string_view found, const OptionBound& b) {
  std::string s = std::string(found) + " is out of range: it takes " + std::to_string(b.min);
  s += b.max == UINT64_MAX ? " or more" : " to " + std::to_string(b.max);
  return s;
}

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
  fail(invalidLogKindText(text));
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
  if (!any || end != text.size()) fail(invalidIntegerText(text));
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (overflow || magnitude > maxPos + (negative ? 1 : 0)) fail(std::string(outsideRangeText));
  if (negative) return magnitude == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

uint64_t parseUint64(std::string_view text) {
  if (text.size() > 1 && text[0] == '-' && utils::isDecimalDigit(text[1])) fail(std::string(outsideRangeText));
  size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  uint64_t value = 0;
  size_t end = 0;
  bool overflow = false;
  bool any = readDigits(text, i, value, end, overflow);
  if (!any || end != text.size()) fail(invalidUnsignedText(text));
  if (overflow) fail(std::string(outsideRangeText));
  return value;
}

uint16_t parseUint16(std::string_view text) {
  uint64_t v = parseUint64(text);
  if (v > 65535) fail(exceedsUint16Text(text));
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
