#pragma once
// Text log lines: the one sink of the system.
//
// A statement that passes the filter builds its line in the calling thread's
// line buffer (initLogRecord, one setProperty per property, flushRecord) and
// hands it to stdout in pages of 4064 bytes with one flush per line. A line
// that cannot be written is reported on stderr, never raised to the caller.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "strelko/topics.hpp"

namespace strelko {

// A growable byte buffer; each thread reuses one for all its lines.
class LineBuffer {
 public:
  LineBuffer() { grow(kPageSize); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void put(char c) {
    if (size_ == cap_) [[unlikely]]
      grow(size_ + 1);
    data_[size_++] = c;
  }
  void append(const char* p, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) [[unlikely]]
      grow(size_ + n);
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void fill(char c, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) [[unlikely]]
      grow(size_ + n);
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  template <std::integral T>
  void appendInt(T v) {
    if (cap_ - size_ < 24) [[unlikely]]
      grow(size_ + 24);
    size_ = static_cast<size_t>(std::to_chars(data_ + size_, data_ + cap_, v).ptr - data_);
  }
  size_t size() const noexcept { return size_; }
  std::string_view view() const noexcept { return {data_, size_}; }
  void truncate(size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  void clear() noexcept { size_ = 0; }

  // Lines reach stdout in chunks of at most one page.
  static constexpr size_t kPageSize = 4064;

 private:
  void grow(size_t need);

  std::unique_ptr<char[]> buf_;
  char* data_ = nullptr;  // buf_.get(), kept beside it for the inline paths
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The value one statement fills between initLogRecord and flushRecord.
struct LogRecord {
  LineBuffer* stream = nullptr;
  LogLevel level = LogLevel::NONE;
  size_t lineStart = 0;  // where this record's bytes begin in `stream`
};

// Colours: decided once at start-up (terminal and no NO_COLOR).
bool colorsEnabled() noexcept;
void decideColors();                      // from isatty(stdout) and NO_COLOR
void setColorsEnabled(bool on) noexcept;  // start-up and tests only

// JSON lines: each line one JSON object ({"lvl", "ts", "msg", "topics",
// then the properties, each value a string unless a number or a boolean),
// set once at start-up; text lines otherwise.
bool jsonLines() noexcept;
void setJsonLines(bool on) noexcept;  // start-up and tests only
// `text` as a quoted JSON string: the characters a text line escapes as
// \u escapes, a byte that is no UTF-8 as \ufffd.
void writeJsonString(LineBuffer& out, std::string_view text);

// The three-letter level name ("   " for NONE) and its colour escape.
std::string_view levelName(LogLevel level) noexcept;
std::string_view levelColor(LogLevel level) noexcept;

inline constexpr std::string_view kResetEscape = "\x1b[0m";
inline constexpr std::string_view kBoldEscape = "\x1b[1m";
inline constexpr std::string_view kValueEscape = "\x1b[94m";
inline constexpr std::string_view kTopicsEscape = "\x1b[93m";

// The calling thread's line buffer.
LineBuffer& threadLineBuffer();

// Starts a line: level, timestamp, the message padded to 42 columns, topics.
void initLogRecord(LogRecord& record, LogLevel level, std::string_view topics, std::string_view message);
void initLogRecord(LogRecord& record, LineBuffer& buffer, LogLevel level, std::string_view topics,
                   std::string_view message);

// A blank, the name (in the level's colour) and "=".
void writeFieldName(LogRecord& record, std::string_view name);

// Appends the properties of open dynamic scopes; no part of the system opens
// one, so this writes nothing.
inline void logAllDynamicProperties(LogRecord&) noexcept {}

// Ends the line and delivers it to stdout; reports a failed write on stderr.
void flushRecord(LogRecord& record) noexcept;

// Drops what a failed statement wrote, so the next line starts clean.
void abandonRecord(LogRecord& record) noexcept;

// "[Strelko] Log message not delivered: " + message + errorText + "\n" on
// stderr; never fails.
void logLoggingFailure(std::string_view message, std::string_view errorText) noexcept;

// The 29-byte local timestamp "2024-05-17 14:03:09.512+02:00".
void writeTimestamp(LineBuffer& out);
// The same for a given clock reading (the per-thread minute cache applies).
void writeTimestampAt(LineBuffer& out, int64_t seconds, int64_t nanoseconds);

// Writes `text` escaped (\n, \r, \", \\, \xHH), without quotes: valid UTF-8
// as it is, but for controls (C0, DEL, C1), line and paragraph separators
// and bidirectional controls, whose bytes are escaped as are bytes that are
// no UTF-8, so that no text can make a line show what it does not hold.
void writeEscapedString(LineBuffer& out, std::string_view text);
void appendEscapedString(std::string& out, std::string_view text);

// A string at the top of a property: quoted and escaped when a byte needs
// escaping, quoted when it holds a blank or "=", else bare.
void writeTopString(LineBuffer& out, std::string_view text);

}  // namespace strelko
