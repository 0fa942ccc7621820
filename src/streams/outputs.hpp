#pragma once
// Output streams: append-only byte sinks that hand out a contiguous writable
// window (span) inside a page, so writing a byte is a bounds test and a
// store. A memory output keeps its pages until `getOutput`; a file output
// passes them to a file through its table of synchronous operations.
//
// Thread safety: a stream is used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/errors.hpp"
#include "streams/buffers.hpp"

namespace streams {

using results::CatchableError;
SVP_DECLARE_ERROR(IOError, CatchableError);

class OutputStream;

using WriteSyncProc = void (*)(OutputStream& s, const uint8_t* src, size_t srcLen);
using FlushSyncProc = void (*)(OutputStream& s);
using CloseSyncProc = void (*)(OutputStream& s);

struct OutputStreamVTable {
  WriteSyncProc writeSync = nullptr;
  FlushSyncProc flushSync = nullptr;
  CloseSyncProc closeSync = nullptr;
};

// A region reserved by delayFixedSizeWrite and filled later.
struct WriteCursor {
  PageSpan span;
  PageSpan spill;
  OutputStream* stream = nullptr;
};

class OutputStream {
 public:
  OutputStream() : buffers_(std::make_unique<PageBuffers>()) {}
  OutputStream(OutputStream&& o) noexcept { *this = std::move(o); }
  OutputStream& operator=(OutputStream&& o) noexcept;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  // The inline fast path of every encoder.
  void write(uint8_t b) {
    if (span_.startAddr != span_.endAddr) {
      *span_.startAddr++ = b;
    } else {
      writeToNewSpan(b);
    }
  }
  void write(char c) { write(static_cast<uint8_t>(c)); }
  void write(std::span<const uint8_t> bytes) {
    if (bytes.size() <= span_.len()) {
      if (!bytes.empty()) std::memcpy(span_.startAddr, bytes.data(), bytes.size());
      span_.startAddr += bytes.size();
    } else {
      writeSlow(bytes.data(), bytes.size());
    }
  }
  void write(std::string_view s) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  void write(const uint8_t* p, size_t n) { write(std::span<const uint8_t>(p, n)); }

  void writeToNewSpan(uint8_t b);
  // Makes the span hold at least `neededRunway` writable bytes.
  void ensureRunway(size_t neededRunway) {
    if (span_.len() < neededRunway) newRunway(neededRunway);
  }
  // The writable window; after writing n bytes at span().startAddr the
  // caller calls advance(n).
  uint8_t* runway() noexcept { return span_.startAddr; }
  size_t runwayLen() const noexcept { return span_.len(); }
  void advance(size_t n) noexcept { span_.startAddr += n; }

  int64_t pos() const noexcept { return spanEndPos_ - static_cast<int64_t>(span_.len()); }

  // Reserves `cursorSize` bytes at the current position, filled later.
  WriteCursor delayFixedSizeWrite(size_t cursorSize);

  // Takes out everything written so far; the stream may be written again.
  std::vector<uint8_t> getOutputBytes();
  std::string getOutputString();

  // Writes out and closes a stream with a sink.
  void close();

  // Sink side (file outputs and other sinks).
  const OutputStreamVTable* vtable() const noexcept { return vtable_; }
  PageBuffers& buffers() noexcept { return *buffers_; }
  FILE* file() const noexcept { return file_; }
  int extCursorsCount() const noexcept { return extCursorsCount_; }
  // Drains the buffered pages in order, calling sink(data, len) per run.
  template <class F>
  void drainPages(F&& sink);

 private:
  friend OutputStream memoryOutput(size_t pageSize);
  friend OutputStream fileOutput(const std::string& filename, size_t pageSize, bool allowAsyncOps);
  friend void write(WriteCursor& cursor, std::span<const uint8_t> bytes);
  friend void finalize(WriteCursor& cursor);
  friend void closeFileSync(OutputStream& s);

  void commitSpan();
  void writeSlow(const uint8_t* p, size_t n);
  void newRunway(size_t neededRunway);

  const OutputStreamVTable* vtable_ = nullptr;
  std::unique_ptr<PageBuffers> buffers_;
  PageSpan span_;
  int64_t spanEndPos_ = 0;
  int extCursorsCount_ = 0;
  FILE* file_ = nullptr;
  bool allowAsyncOps_ = false;
};

template <class F>
void OutputStream::drainPages(F&& sink) {
  auto& q = buffers_->queue;
  while (!q.empty()) {
    Page& front = q.front();
    if (front.consumedTo < front.writtenTo) {
      sink(front.data() + front.consumedTo, front.writtenTo - front.consumedTo);
      front.consumedTo = front.writtenTo;
      continue;
    }
    if (front.reserved() || q.size() == 1) break;
    q.pop_front();
  }
}

OutputStream memoryOutput(size_t pageSize = defaultPageSize);

namespace detail {
struct ScratchOutput {
  OutputStream stream = memoryOutput();
  bool busy = false;
};
ScratchOutput& scratchOutput();
}  // namespace detail

// The text `write(stream)` writes to a memory output. It is written into
// this thread's scratch output, whose one page is kept from one text to the
// next, so that a short text (a call's parameter, a request) costs no page
// of its own. A text written while another is (a writer that writes a part
// as a text of its own) gets an output of its own; the page of a text longer
// than one, or of one whose writing raised, is not kept.
template <class F>
std::string textOf(F&& write) {
  detail::ScratchOutput& scratch = detail::scratchOutput();
  if (scratch.busy) {
    OutputStream s = memoryOutput();
    write(s);
    return s.getOutputString();
  }
  scratch.busy = true;
  try {
    write(scratch.stream);
    std::string out = scratch.stream.getOutputString();
    if (out.size() > defaultPageSize) scratch.stream = memoryOutput();
    scratch.busy = false;
    return out;
  } catch (...) {
    scratch.stream = memoryOutput();
    scratch.busy = false;
    throw;
  }
}

// Opens (creates or truncates) the file; raises IOError "cannot open: <name>".
OutputStream fileOutput(const std::string& filename, size_t pageSize = defaultPageSize, bool allowAsyncOps = false);

// Fills the cursor's region from its start (never more than its size).
void write(WriteCursor& cursor, std::span<const uint8_t> bytes);
void finalize(WriteCursor& cursor);

void writeFileSync(OutputStream& s, const uint8_t* src, size_t srcLen);
void flushFileSync(OutputStream& s);
void closeFileSync(OutputStream& s);

}  // namespace streams
