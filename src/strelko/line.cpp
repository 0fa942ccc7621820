/*
 * Builds log lines in a LineBuffer and sends them to stdout, as text with optional colours or as
 * one JSON object per line. initLogRecord opens the line with level, time, message and topics,
 * fields are appended after it, and flushRecord ends the line, writes it out and empties the
 * buffer; abandonRecord cuts the buffer back instead. The JSON flag is a shared atomic read again
 * at several steps, so switching it while a record is open would mix the two forms. Failed writes
 * are reported on stderr and do not raise.
 */
#include "strelko/line.hpp"
#include "utils/hexdigits.hpp"
#include "utils/utf8text.hpp"

#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace strelko {

namespace {

// Decided at start-up, read by every thread that logs.
std::atomic<bool> gColors{false};

// Indexed by the level's number masked with 7, so both tables need eight entries in LogLevel
// order. Names are three characters wide to keep the columns aligned.
constexpr std::array<std::string_view, 8> kLevelNames = {"   ", "TRC", "DBG", "INF", "NTC", "WRN", "ERR", "FAT"};
constexpr std::array<std::string_view, 8> kLevelColors = {"\x1b[37m", "\x1b[37m", "\x1b[90m", "\x1b[96m",
                                                          "\x1b[35m", "\x1b[33m", "\x1b[91m", "\x1b[31m"};

// Bytes written escaped: controls, '"', '\\' and DEL; those from 0x80 up
// unless they are a character printed as it is (plainLength).
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
  return t;
}();

// Per byte: whether a top-level string holding it must be escaped, or
// only quoted (a blank or "=").
constexpr uint8_t kNeedsEscape = 2;
// A separate bit from kNeedsEscape, so writeTopString can OR the classes of a whole string
// together.
constexpr uint8_t kNeedsQuotes = 1;
constexpr std::array<uint8_t, 256> kQuoteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (kEscaped[c]) t[c] = kNeedsEscape;
    else if (c == ' ' || c == '=') t[c] = kNeedsQuotes;
  }
  return t;
}();

using utils::plainLength;
using utils::printsAsIs;

// Counted in bytes: a message of 10 bytes is followed by 32 blanks.
constexpr size_t kMessageColumns = 42;

// The parts of a timestamp that stay the same for a whole minute: time is "YYYY-MM-DD HH:MM:" (17
// bytes), zone is "+hh:mm" (6 bytes). Neither has a terminating zero, so they are copied by
// sizeof. One copy per thread needs no lock.
struct TimestampCache {
  bool filled = false;
  int64_t minutes = 0;
  char time[17];
  char zone[6];
};
thread_local TimestampCache tCache;

void twoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + (v / 10) % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void refillCache(int64_t minutes, int64_t seconds) {
  tCache.filled = true;
  tCache.minutes = minutes;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char year[16];
  // Formatted aside because snprintf adds a terminating zero; the remainder keeps the year to the
  // four bytes copied.
  std::snprintf(year, sizeof year, "%04d", (tm.tm_year + 1900) % 10000);
  std::memcpy(tCache.time, year, 4);
  tCache.time[4] = '-';
  twoDigits(tCache.time + 5, tm.tm_mon + 1);
  tCache.time[7] = '-';
  twoDigits(tCache.time + 8, tm.tm_mday);
  tCache.time[10] = ' ';
  twoDigits(tCache.time + 11, tm.tm_hour);
  tCache.time[13] = ':';
  twoDigits(tCache.time + 14, tm.tm_min);
  tCache.time[16] = ':';
  long off = tm.tm_gmtoff;
  tCache.zone[0] = off >= 0 ? '+' : '-';
  // The sign is already written, so the division works on the magnitude: -12600 seconds gives
  // "-03:30".
  if (off < 0) off = -off;
  twoDigits(tCache.zone + 1, static_cast<int>(off / 3600));
  tCache.zone[3] = ':';
  twoDigits(tCache.zone + 4, static_cast<int>((off % 3600) / 60));
}

// Reports bytes that did not reach stdout, with the error number.
void reportWriteFailure(std::string_view bytes, int e) noexcept {
  try {
    std::string text = "errno: " + std::to_string(e) + " `" + std::strerror(e) + "`";
    std::string msg = "Failed to write to output: ";
    msg.append(bytes);
    logLoggingFailure(msg, text);
  } catch (...) {
    // No memory for the report: nothing more can be done.
  }
}

// Writes one chunk to stdout; a failed write is reported with the chunk.
// Returns false when it was reported.
bool writeChunk(std::string_view chunk) noexcept {
  std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  if (!std::ferror(stdout)) return true;
  // errno is saved before later calls can overwrite it, and the error flag is cleared so that the
  // next chunk is judged on its own write.
  const int e = errno;
  std::clearerr(stdout);
  reportWriteFailure(chunk, e);
  return false;
}

}  // namespace

// Doubles the capacity until `need` fits. The new block is allocated and filled before buf_ is
// replaced, so a failed allocation leaves the buffer as it was and the old bytes are still there
// to copy.
void LineBuffer::grow(size_t need) {
  size_t cap = cap_ == 0 ? kPageSize : cap_;
  while (cap < need) cap *= 2;
  auto data = std::make_unique_for_overwrite<char[]>(cap);
  if (size_ != 0) std::memcpy(data.get(), data_, size_);
  buf_ = std::move(data);
  data_ = buf_.get();
  cap_ = cap;
}

std::atomic<bool> gJsonLines{false};

// Relaxed order is enough, as the flag guards no other data.
bool jsonLines() noexcept { return gJsonLines.load(std::memory_order_relaxed); }
void setJsonLines(bool on) noexcept { gJsonLines.store(on, std::memory_order_relaxed); }

void writeJsonString(LineBuffer& out, std::string_view text) {
  out.put('"');
  // Start of the plain bytes not yet copied; they go out in one append when an escape or the end
  // is reached.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A character is written as it is, or as its \u escape; a byte that
      // is no UTF-8 as U+FFFD, as a JSON text holds nothing else.
      const utils::Utf8Char ch = utils::decodeUtf8(text, i);
      if (ch.length > 0 && printsAsIs(ch.codePoint)) {
        // The loop's own ++i steps over the character's last byte.
        i += ch.length - 1;
        continue;
      }
      out.append(text.data() + run, i - run);
      const uint32_t cp = ch.length > 0 ? ch.codePoint : 0xFFFD;
      const char esc[6] = {'\\',
                           'u',
                           utils::kHexLower[(cp >> 12) & 15],
                           utils::kHexLower[(cp >> 8) & 15],
                           utils::kHexLower[(cp >> 4) & 15],
                           utils::kHexLower[cp & 15]};
      out.append(esc, 6);
      // A byte that is no UTF-8 has length 0 and counts as 1 here, so the subtraction cannot wrap
      // and the scan moves on by that one byte.
      i += std::max<size_t>(ch.length, 1) - 1;
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', utils::kHexLower[c >> 4], utils::kHexLower[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.put('"');
}

namespace {
// Leaves the object open: writeFieldName puts a comma before each further field and flushRecord
// adds the closing brace.
void initJsonRecord(LineBuffer& out, LogLevel level, std::string_view topics, std::string_view message) {
  out.append("{\"lvl\":\"");
  out.append(levelName(level));
  out.append("\",\"ts\":\"");
  writeTimestamp(out);
  out.append("\",\"msg\":");
  writeJsonString(out, message);
  if (!topics.empty()) {
    out.append(",\"topics\":");
    writeJsonString(out, topics);
  }
}
}  // namespace

bool colorsEnabled() noexcept { return gColors.load(std::memory_order_relaxed); }
void setColorsEnabled(bool on) noexcept { gColors.store(on, std::memory_order_relaxed); }

void decideColors() {
  if (::isatty(STDOUT_FILENO) == 0) {
    gColors.store(false, std::memory_order_relaxed);
    return;
  }
  const char* noColor = std::getenv("NO_COLOR");
  // NO_COLOR turns colours off only when it is set to a non-empty value.
  gColors.store(noColor == nullptr || noColor[0] == '\0', std::memory_order_relaxed);
}

std::string_view levelName(LogLevel level) noexcept { return kLevelNames[static_cast<uint8_t>(level) & 7]; }
std::string_view levelColor(LogLevel level) noexcept { return kLevelColors[static_cast<uint8_t>(level) & 7]; }

// The buffer lives as long as its thread, so the reference must not be kept beyond that or used
// from another thread.
LineBuffer& threadLineBuffer() {
  thread_local LineBuffer buffer;
  return buffer;
}

void initLogRecord(LogRecord& record, LogLevel level, std::string_view topics, std::string_view message) {
  initLogRecord(record, threadLineBuffer(), level, topics, message);
}

void initLogRecord(LogRecord& record, LineBuffer& out, LogLevel level, std::string_view topics,
                   std::string_view message) {
  record.stream = &out;
  record.level = level;
  // Lets abandonRecord drop this record alone and keep what was in the buffer before it.
  record.lineStart = out.size();
  if (jsonLines()) return initJsonRecord(out, level, topics, message);
  const bool colors = colorsEnabled();
  if (colors) out.append(levelColor(level));
  out.append(levelName(level));
  if (colors) out.append(kResetEscape);
  out.put(' ');
  writeTimestamp(out);
  out.put(' ');
  if (colors) out.append(kBoldEscape);
  out.append(message);
  // A message of 42 bytes or more gets no padding; the blank that writeFieldName puts first still
  // separates the next field.
  if (message.size() < kMessageColumns) out.fill(' ', kMessageColumns - message.size());
  if (colors) out.append(kResetEscape);
  if (!topics.empty()) {
    writeFieldName(record, "topics");
    if (colors) out.append(kTopicsEscape);
    out.put('"');
    out.append(topics);
    out.put('"');
    if (colors) out.append(kResetEscape);
  }
}

// Writes only the name and its separator, so the caller must append the value next, already
// escaped for the current form.
void writeFieldName(LogRecord& record, std::string_view name) {
  LineBuffer& out = *record.stream;
  if (jsonLines()) {
    out.put(',');
    writeJsonString(out, name);
    out.put(':');
    return;
  }
  out.put(' ');
  const bool colors = colorsEnabled();
  if (colors) out.append(levelColor(record.level));
  out.append(name);
  if (colors) out.append(kResetEscape);
  out.put('=');
}

void flushRecord(LogRecord& record) noexcept {
  LineBuffer& out = *record.stream;
  try {
    if (jsonLines()) out.put('}');
    out.put('\n');
  } catch (...) {
    // Out of memory for one byte: deliver what there is without it.
  }
  // Taken after the last append, since growing the buffer moves its bytes.
  std::string_view line = out.view();
  bool reported = false;
  while (!line.empty()) {
    // A line of two and a half pages goes out in three writes, and a failure is reported with its
    // own chunk only.
    size_t n = line.size() < LineBuffer::kPageSize ? line.size() : LineBuffer::kPageSize;
    if (!writeChunk(line.substr(0, n))) reported = true;
    line.remove_prefix(n);
  }
  // A flush that fails leaves the line undelivered: report it now (unless a
  // chunk of it already was) rather than lose it silently and blame the
  // next line.
  if (std::fflush(stdout) != 0 && std::ferror(stdout) && !reported) reportWriteFailure(out.view(), errno);
  std::clearerr(stdout);
  // The buffer is emptied even after a failure, so a lost line is not sent again with the next
  // one.
  out.clear();
}

void abandonRecord(LogRecord& record) noexcept {
  if (record.stream != nullptr) record.stream->truncate(record.lineStart);
}

void logLoggingFailure(std::string_view message, std::string_view errorText) noexcept {
  try {
    std::string report = "[Strelko] Log message not delivered: ";
    report.append(message);
    report.append(errorText);
    report.push_back('\n');
    // Goes to stderr, as stdout may be what failed.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Logging never raises into the code that logs.
  }
}

void writeTimestamp(LineBuffer& out) {
  // The coarse clock is cheaper to read and accurate only to a kernel tick, which is enough for a
  // log line.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  writeTimestampAt(out, ts.tv_sec, ts.tv_nsec);
}

void writeTimestampAt(LineBuffer& out, int64_t seconds, int64_t nanoseconds) {
  int64_t minutes = seconds / 60;
  int64_t secInMinute = seconds % 60;
  // Division truncates toward zero, so times before the epoch need a correction: -1 second gives
  // minute 0 and remainder -1, which become minute -1 and second 59.
  if (secInMinute < 0) {
    secInMinute += 60;
    minutes -= 1;
  }
  if (!tCache.filled || minutes != tCache.minutes) refillCache(minutes, seconds);
  char tail[6];
  twoDigits(tail, static_cast<int>(secInMinute));
  tail[2] = '.';
  // Cut off, not rounded: 7,900,000 ns is written as "007".
  int ms = static_cast<int>(nanoseconds / 1000000);
  tail[3] = static_cast<char>('0' + ms / 100 % 10);
  tail[4] = static_cast<char>('0' + ms / 10 % 10);
  tail[5] = static_cast<char>('0' + ms % 10);
  out.append(tCache.time, sizeof tCache.time);
  out.append(tail, sizeof tail);
  out.append(tCache.zone, sizeof tCache.zone);
}

namespace {

// Out needs only append(pointer, length), so one body serves both LineBuffer and std::string.
template <class Out>
void escapeInto(Out& out, std::string_view text) {
  size_t run = 0;  // start of the pending run of plain bytes
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    if (c >= 0x80) {
      // Zero means the byte is not part of a character printed as it is, and it is then escaped by
      // itself.
      if (const size_t n = plainLength(text, i); n > 0) {
        i += n - 1;
        continue;
      }
    }
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      default: {
        // A tab has no short form here, unlike in writeJsonString, and comes out as \x09.
        const char esc[4] = {'\\', 'x', utils::kHexLower[c >> 4], utils::kHexLower[c & 15]};
        out.append(esc, 4);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
}
}  // namespace

void writeEscapedString(LineBuffer& out, std::string_view text) { escapeInto(out, text); }
void appendEscapedString(std::string& out, std::string_view text) { escapeInto(out, text); }

// Scans the whole text first, then picks the lightest form: ok stays bare, a b becomes "a b", and
// a"b becomes "a\"b". One byte that needs an escape outweighs any blanks. Empty text has class 0
// and writes nothing.
void writeTopString(LineBuffer& out, std::string_view text) {
  uint8_t cls = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = plainLength(text, i);
      if (n == 0) cls |= kNeedsEscape;
      else i += n - 1;
      continue;
    }
    cls |= kQuoteClass[c];
  }
  if (cls == 0) {
    out.append(text);
  } else if ((cls & kNeedsEscape) != 0) {
    out.put('"');
    writeEscapedString(out, text);
    out.put('"');
  } else {
    out.put('"');
    out.append(text);
    out.put('"');
  }
}

}  // namespace strelko
