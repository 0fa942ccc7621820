/*
 * Collects written bytes in pages and either returns them as one value or passes them to a file.
 * Writes fill the current span; when it is too small, commitSpan records the filled part and a new
 * span is prepared, with a sink being given the pages first. Cursors reserve room to be filled in
 * later, and while one is open nothing goes to the sink, as the pages still have a gap. Every path
 * that replaces the span has to commit it first, or its bytes would not be recorded as written.
 */
#include "streams/outputs.hpp"

#include <sys/stat.h>
#include <cerrno>

namespace streams {

namespace {
const OutputStreamVTable fileOutputVTable{writeFileSync, flushFileSync, closeFileSync};
}  // namespace

OutputStream& OutputStream::operator=(OutputStream&& o) noexcept {
  if (this == &o) return *this;
  if (file_ != nullptr) std::fclose(file_);
  vtable_ = o.vtable_;
  buffers_ = std::move(o.buffers_);
  span_ = o.span_;
  spanEndPos_ = o.spanEndPos_;
  extCursorsCount_ = o.extCursorsCount_;
  file_ = o.file_;
  allowAsyncOps_ = o.allowAsyncOps_;
  // The moved-from stream owns nothing: no sink, no file, no pages.
  o.vtable_ = nullptr;
  o.file_ = nullptr;
  o.span_ = {};
  o.spanEndPos_ = 0;
  o.extCursorsCount_ = 0;
  // The write paths use buffers_ without a null test, so the moved-from stream gets a fresh set
  // and can serve as a memory output.
  o.buffers_ = std::make_unique<PageBuffers>();
  return *this;
}

OutputStream::~OutputStream() {
  // A file output that was never closed still owns its handle.
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

OutputStream memoryOutput(size_t pageSize) {
  OutputStream s;
  s.buffers_->pageSize = pageSize;
  return s;
}

// One instance per thread, created at the first call there and shared by all later callers on that
// thread.
detail::ScratchOutput& detail::scratchOutput() {
  thread_local ScratchOutput scratch;
  return scratch;
}

OutputStream fileOutput(const std::string& filename, size_t pageSize, bool allowAsyncOps) {
  // Opening in this mode creates the file or empties an existing one at once, before anything is
  // written.
  FILE* f = std::fopen(filename.c_str(), "wbe");
  if (f == nullptr) throw IOError("cannot open: " + filename);
  struct stat st {};
  if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    throw IOError("cannot open: " + filename);
  }
  OutputStream s;
  s.buffers_->pageSize = pageSize;
  s.vtable_ = &fileOutputVTable;
  s.file_ = f;
  s.allowAsyncOps_ = allowAsyncOps;
  return s;
}

void OutputStream::commitSpan() {
  // spanEndPos_ counts the whole span, including its unused room, so it must return to the written
  // position while span_ is still set. With 10 bytes written into a first span of 4064, it goes
  // from 4064 to 10.
  spanEndPos_ = pos();
  buffers_->commit(span_);
  span_ = {};
}

void OutputStream::writeToNewSpan(uint8_t b) {
  commitSpan();
  // A call without source bytes only moves the pages to the sink; an open cursor holds this back,
  // because its gap would be written out unfilled.
  if (vtable_ != nullptr && extCursorsCount_ <= 0) vtable_->writeSync(*this, nullptr, 0);
  span_ = buffers_->prepare(buffers_->pageSize);
  spanEndPos_ += static_cast<int64_t>(span_.len());
  *span_.startAddr++ = b;
}

// With a sink and no open cursor, the pages are flushed and the caller's bytes go out directly,
// uncopied. Otherwise the span is topped up and the rest goes to a new one: with 10 bytes free,
// 5000 to write and pageSize 4064, 4990 remain and 8128 are requested. n must not be smaller than
// the span's free room, or `n - first` would wrap.
void OutputStream::writeSlow(const uint8_t* p, size_t n) {
  if (vtable_ != nullptr && extCursorsCount_ <= 0) {
    commitSpan();
    vtable_->writeSync(*this, p, n);
    spanEndPos_ += static_cast<int64_t>(n);
    return;
  }
  size_t first = span_.len();
  if (first > 0) {
    std::memcpy(span_.startAddr, p, first);
    span_.startAddr += first;
  }
  commitSpan();
  size_t rest = n - first;
  span_ = buffers_->prepare(nextAlignedSize(rest, buffers_->pageSize));
  spanEndPos_ += static_cast<int64_t>(span_.len());
  std::memcpy(span_.startAddr, p + first, rest);
  span_.startAddr += rest;
}

void OutputStream::newRunway(size_t neededRunway) {
  commitSpan();
  // The request is rounded up to whole pages, so needing 100 bytes with pageSize 4064 asks for
  // 4064, and a partly filled page of that size is not continued.
  span_ = buffers_->prepare(nextAlignedSize(neededRunway, buffers_->pageSize));
  spanEndPos_ += static_cast<int64_t>(span_.len());
}

WriteCursor OutputStream::delayFixedSizeWrite(size_t cursorSize) {
  commitSpan();
  WriteCursor cursor;
  // The cursor keeps this address, so the stream must stay in place until the cursor is finalized.
  cursor.stream = this;
  size_t cap = buffers_->queue.empty() ? 0 : buffers_->lastPageCapacity();
  // A cursor larger than the room left is split over two pages: with 3 bytes free and a size of 8,
  // span gets 3 and spill gets 5. A full page skips the split, since reserving 0 bytes yields no
  // span.
  if (!buffers_->queue.empty() && cap > 0 && cap < cursorSize) {
    cursor.span = buffers_->reserve(cap);
    cursor.spill = buffers_->reserve(cursorSize - cap);
  } else {
    cursor.span = buffers_->reserve(cursorSize);
  }
  spanEndPos_ += static_cast<int64_t>(cursor.span.len() + cursor.spill.len());
  ++extCursorsCount_;
  return cursor;
}

void write(WriteCursor& cursor, std::span<const uint8_t> bytes) {
  size_t n = std::min(cursor.span.len(), bytes.size());
  if (n > 0) std::memcpy(cursor.span.startAddr, bytes.data(), n);
  cursor.span.startAddr += n;
  // An empty span with a non-null start has just been filled and is committed now; a null start
  // means this part was already committed and cleared.
  if (cursor.span.empty() && cursor.span.startAddr != nullptr) {
    cursor.stream->buffers_->commit(cursor.span);
    cursor.span = {};
  }
  size_t rest = bytes.size() - n;
  if (rest == 0) return;
  // Bytes remain only if the first part is full, and that part has been committed above, so the
  // spill can take its place.
  cursor.span = cursor.spill;
  cursor.spill = {};
  SVP_ASSERT(rest <= cursor.span.len(), "cursor written beyond its size");
  std::memcpy(cursor.span.startAddr, bytes.data() + n, rest);
  cursor.span.startAddr += rest;
  if (cursor.span.empty()) {
    cursor.stream->buffers_->commit(cursor.span);
    cursor.span = {};
  }
}

// Commits nothing itself, since `write` does that as each part fills up. Lowering the count to 0
// lets later writes reach the sink again.
void finalize(WriteCursor& cursor) {
  SVP_ASSERT(cursor.stream != nullptr && cursor.stream->extCursorsCount_ > 0, "finalize with no open cursor");
  --cursor.stream->extCursorsCount_;
}

std::vector<uint8_t> OutputStream::getOutputBytes() {
  SVP_ASSERT(extCursorsCount_ == 0, "getOutput with an open cursor");
  commitSpan();
  auto& q = buffers_->queue;
  // The store can be moved out without a copy only if it is the sole page, nothing at its front
  // was consumed and no one else shares it. The resize then cuts off the unused tail, for example
  // from 4064 to 10 bytes.
  if (q.size() == 1 && q.front().consumedTo == 0 && q.front().store.use_count() == 1) {
    std::vector<uint8_t> out = std::move(*q.front().store);
    out.resize(q.front().writtenTo);
    q.clear();
    spanEndPos_ = 0;
    return out;
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(spanEndPos_));
  spanEndPos_ = 0;
  drainPages([&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

std::string OutputStream::getOutputString() {
  SVP_ASSERT(extCursorsCount_ == 0, "getOutput with an open cursor");
  commitSpan();
  std::string out;
  out.reserve(static_cast<size_t>(spanEndPos_));
  spanEndPos_ = 0;
  drainPages([&](const uint8_t* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
  return out;
}

void OutputStream::close() {
  SVP_ASSERT(extCursorsCount_ == 0, "close with an open cursor");
  // A memory output has no sink to close, and its bytes can still be taken afterwards. The same
  // test makes a second close do nothing.
  if (vtable_ == nullptr) return;
  if (buffers_) {
    commitSpan();
    vtable_->writeSync(*this, nullptr, 0);
  }
  if (vtable_->flushSync != nullptr) vtable_->flushSync(*this);
  if (vtable_->closeSync != nullptr) vtable_->closeSync(*this);
  vtable_ = nullptr;
}

namespace {
void checkWrite(FILE* f, size_t written, size_t asked) {
  if (std::ferror(f) != 0) {
    // errno is saved before other calls can change it, and the sticky error flag is cleared so
    // that the next check does not report this failure again.
    int e = errno;
    std::clearerr(f);
    throw IOError("errno: " + std::to_string(e) + " `" + std::strerror(e) + "`");
  }
  if (written != asked) throw IOError("Failed to write all bytes to FILE");
}
}  // namespace

void writeFileSync(OutputStream& s, const uint8_t* src, size_t srcLen) {
  FILE* f = s.file();
  // Buffered pages were written to the stream earlier than src, so they must reach the file first.
  s.drainPages([&](const uint8_t* p, size_t n) { checkWrite(f, std::fwrite(p, 1, n, f), n); });
  if (srcLen > 0) {
    SVP_ASSERT(src != nullptr, "null source with a byte count");
    checkWrite(f, std::fwrite(src, 1, srcLen, f), srcLen);
  }
}

void flushFileSync(OutputStream& s) {
  if (s.file() != nullptr) std::fflush(s.file());
}

void closeFileSync(OutputStream& s) {
  if (s.file_ != nullptr) {
    std::fclose(s.file_);
    // Clearing the handle keeps the destructor from closing it a second time.
    s.file_ = nullptr;
  }
}

}  // namespace streams
