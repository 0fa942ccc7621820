/*
 * Serves bytes from a current span and finds the next one when it runs dry. Unread pages come
 * first; when they are used up, the source's readSync is asked to fill more, and once it flags
 * eofReached the vtable is dropped while buffered pages stay readable. The position is derived
 * from spanEndPos_ minus the span's length, so code that swaps the span or bypasses it must adjust
 * spanEndPos_ too. A mapped file is a single span without pages, unmapped by close or, failing
 * that, by the destructor.
 */
#include "streams/inputs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace streams {

// The default member initializers run first, so the assignment finds no mapping or descriptor to
// release.
InputStream::InputStream(InputStream&& o) noexcept { *this = std::move(o); }

InputStream& InputStream::operator=(InputStream&& o) noexcept {
  if (this == &o) return *this;
  if (mapAddr_ != nullptr) ::munmap(mapAddr_, mapSize_);
  if (fd_ >= 0) ::close(fd_);
  vtable_ = o.vtable_;
  buffers_ = std::move(o.buffers_);
  span_ = o.span_;
  spanEndPos_ = o.spanEndPos_;
  maxBufferedBytes_ = o.maxBufferedBytes_;
  source_ = o.source_;
  mapAddr_ = o.mapAddr_;
  mapSize_ = o.mapSize_;
  fd_ = o.fd_;
  o.vtable_ = nullptr;
  o.span_ = {};
  o.mapAddr_ = nullptr;
  o.mapSize_ = 0;
  o.fd_ = -1;
  return *this;
}

InputStream::~InputStream() {
  // A mapping that was never closed is released quietly.
  if (mapAddr_ != nullptr) ::munmap(mapAddr_, mapSize_);
  if (fd_ >= 0) ::close(fd_);
}

// The inline readers move startAddr without a bounds test, so an overrun shows up here, at the
// next slower call.
void InputStream::checkSpan() const {
  if (span_.startAddr > span_.endAddr) results::raiseAssertionDefect("Buffer overrun in previous read!");
}

InputStream unsafeMemoryInput(std::span<const uint8_t> bytes) {
  InputStream s;
  auto* p = const_cast<uint8_t*>(bytes.data());
  if (!bytes.empty()) s.span_ = {p, p + bytes.size()};
  s.spanEndPos_ = static_cast<int64_t>(bytes.size());
  return s;
}

// The span starts out empty: the first `readable` or `read` fetches it from the page. Empty data
// leaves the stream without page buffers, which counts as the end of input.
InputStream memoryInput(std::vector<uint8_t> data) {
  InputStream s;
  if (data.empty()) return s;
  size_t n = data.size();
  s.buffers_ = std::make_unique<PageBuffers>();
  s.buffers_->pageSize = n;
  s.buffers_->maxBufferedBytes = 0;
  s.buffers_->queue.push_back(Page{0, n, 0, std::make_shared<Store>(std::move(data))});
  return s;
}

void InputStream::getNewSpan() {
  SVP_ASSERT(buffers_ != nullptr, "getNewSpan on a stream without page buffers");
  checkSpan();
  auto& q = buffers_->queue;
  size_t k = 0;
  // Callers arrive with a used-up span; bytes still in it would be skipped, as the page already
  // counts them as consumed.
  span_ = {};
  while (!q.empty()) {
    Page& front = q.front();
    if (front.consumedTo < front.writtenTo) {
      k = front.unread();
      if (maxBufferedBytes_) k = std::min(k, *maxBufferedBytes_);
      span_ = {front.data() + front.consumedTo, front.data() + front.consumedTo + k};
      // The whole span is marked consumed when handed out, not as it is read. For a page of 100
      // bytes consumedTo becomes 100 at once, and bufferedAfterSpan can add the pages to the span
      // without counting twice.
      front.consumedTo += k;
      break;
    }
    // A spent page is dropped only if another follows; the last one stays so that its store can be
    // reused. A reserved page blocks the way, since the bytes behind it must not be read before
    // its gap is filled.
    if (!front.reserved() && q.size() > 1) {
      q.pop_front();
      continue;
    }
    break;
  }
  spanEndPos_ += static_cast<int64_t>(k);
  if (maxBufferedBytes_) *maxBufferedBytes_ -= k;
}

// Looks only in the pages and never asks the source, so data must have been buffered by `readable`
// beforehand.
void InputStream::getNewSpanOrDieTrying() {
  getNewSpan();
  SVP_ASSERT(!span_.empty(), "read past the end of an input stream");
}

uint8_t InputStream::readFromNewSpan() {
  getNewSpanOrDieTrying();
  return *span_.startAddr++;
}

size_t InputStream::getBestContiguousRunway() {
  if (span_.empty() && buffers_ != nullptr) getNewSpan();
  return span_.len();
}

// A null vtable_ marks the source as finished: the read loops stop on it, and a later close does
// not call closeSync a second time.
void InputStream::sourceEnded() {
  if (vtable_ != nullptr && vtable_->closeSync != nullptr) vtable_->closeSync(*this);
  vtable_ = nullptr;
}

bool InputStream::bufferMoreDataSync() {
  if (buffers_ == nullptr) return false;
  getNewSpan();
  if (!span_.empty()) return true;
  if (vtable_ != nullptr && vtable_->readSync != nullptr) {
    // A null destination of length 0 asks the source to put its bytes into the pages, where
    // getNewSpan then picks them up.
    size_t n = vtable_->readSync(*this, nullptr, 0);
    if (buffers_->eofReached) sourceEnded();
    if (n > 0) {
      getNewSpan();
      return true;
    }
  }
  return false;
}

size_t InputStream::bufferedAfterSpan() const {
  if (maxBufferedBytes_) return *maxBufferedBytes_;
  if (buffers_ == nullptr) return 0;
  size_t sum = 0;
  for (const Page& p : buffers_->queue) {
    sum += p.unread();
    // Bytes past a reservation are out of reach until it is committed: with 10 unread bytes in a
    // reserved page and 50 behind it, the sum is 10.
    if (p.reserved()) break;
  }
  return sum;
}

bool InputStream::readable(size_t n) {
  checkSpan();
  size_t available = span_.len() + bufferedAfterSpan();
  if (available >= n) return true;
  if (buffers_ == nullptr || vtable_ == nullptr || vtable_->readSync == nullptr) return false;
  // The unread span goes back to its page before the source runs. Otherwise a lone page would look
  // fully consumed, and lastPageCapacity would reset it and let new data overwrite these bytes.
  // With 3 of 100 bytes left, consumedTo and spanEndPos_ both drop to 97, so pos() stays 97.
  if (!span_.empty()) {
    Page& front = buffers_->queue.front();
    SVP_ASSERT(front.consumedTo >= span_.len(), "span does not belong to the front page");
    front.consumedTo -= span_.len();
    spanEndPos_ -= static_cast<int64_t>(span_.len());
    span_ = {};
  }
  size_t needed = n - available;
  size_t sum = 0;
  while (sum < needed && vtable_ != nullptr) {
    sum += vtable_->readSync(*this, nullptr, needed - sum);
    if (buffers_->eofReached) sourceEnded();
  }
  if (available == 0 && sum > 0) getNewSpan();
  return sum >= needed;
}

// Copies what is already buffered and never asks the source; a result below dstLen means that span
// and pages are exhausted.
size_t InputStream::drainBuffersInto(uint8_t* dst, size_t dstLen) {
  checkSpan();
  if (span_.len() >= dstLen) {
    if (dstLen > 0) std::memcpy(dst, span_.startAddr, dstLen);
    span_.startAddr += dstLen;
    return dstLen;
  }
  size_t copied = span_.len();
  if (copied > 0) std::memcpy(dst, span_.startAddr, copied);
  span_.startAddr = span_.endAddr;
  if (buffers_ != nullptr) {
    while (copied < dstLen) {
      getNewSpan();
      if (span_.empty()) break;
      size_t n = std::min(span_.len(), dstLen - copied);
      std::memcpy(dst + copied, span_.startAddr, n);
      span_.startAddr += n;
      copied += n;
    }
  }
  return copied;
}

size_t InputStream::readIntoEx(std::span<uint8_t> dst) {
  if (dst.empty()) return 0;
  size_t got = drainBuffersInto(dst.data(), dst.size());
  while (got < dst.size() && vtable_ != nullptr && vtable_->readSync != nullptr) {
    size_t n = vtable_->readSync(*this, dst.data() + got, dst.size() - got);
    // These bytes went straight to the caller without passing through a span, so the position is
    // moved by hand. The span is empty here, because the buffers were drained first to keep the
    // byte order.
    spanEndPos_ += static_cast<int64_t>(n);
    got += n;
    if (buffers_ != nullptr && buffers_->eofReached) {
      sourceEnded();
    } else if (n == 0) {
      break;
    }
  }
  return got;
}

std::optional<size_t> InputStream::len() {
  // While a source is attached only it can know the total; without one, the buffered bytes are all
  // that is left.
  if (vtable_ != nullptr) {
    if (vtable_->getLenSync != nullptr) return vtable_->getLenSync(*this);
    return std::nullopt;
  }
  return span_.len() + bufferedAfterSpan();
}

void InputStream::close(CloseBehavior) {
  if (vtable_ != nullptr && vtable_->closeSync != nullptr) vtable_->closeSync(*this);
  vtable_ = nullptr;
  checkSpan();
  // After closeSync the span of a mapped file points at unmapped memory; emptying it makes
  // `readable` return false instead of offering those bytes.
  span_.endAddr = span_.startAddr;
}

// ---- mapped files ----

namespace {

std::string osErrorText(int err, const std::string& info) {
  std::string msg = err != 0 ? std::strerror(err) : "";
  if (!info.empty()) {
    if (!msg.empty() && msg.back() != '\n') msg += '\n';
    msg += "Additional info: \"" + info + "\"";
  }
  if (msg.empty()) msg = "unknown OS error";
  return msg;
}

std::optional<size_t> memFileLen(InputStream& s) { return static_cast<size_t>(s.spanEnd() - s.spanStart()); }

}  // namespace

// Both releases are attempted and the first error is kept. The fields are cleared before the
// throw, so the destructor does not release the same mapping again.
void closeMemFile(InputStream& s) {
  int err = 0;
  if (s.mapAddr_ != nullptr && ::munmap(s.mapAddr_, s.mapSize_) != 0) err = errno;
  if (s.fd_ >= 0 && ::close(s.fd_) != 0 && err == 0) err = errno;
  s.mapAddr_ = nullptr;
  s.mapSize_ = 0;
  s.fd_ = -1;
  if (err != 0) {
    throw IOError("Failed to close file", std::make_exception_ptr(results::CatchableError(osErrorText(err, ""))));
  }
}

namespace {
const InputStreamVTable memFileInputVTable{nullptr, closeMemFile, memFileLen};
}  // namespace

InputStream memFileInput(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) {
    std::string msg = osErrorText(errno, filename);
    throw IOError(msg, std::make_exception_ptr(results::CatchableError(msg)));
  }
  InputStream s;
  if (st.st_size == 0) return s;
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string msg = osErrorText(errno, "");
    throw IOError(msg, std::make_exception_ptr(results::CatchableError(msg)));
  }
  // The size is taken again from the open descriptor, since the file may have changed or been
  // replaced after the stat by name.
  if (::fstat(fd, &st) != 0) {
    // The message is built before the descriptor is closed, because close may overwrite errno.
    std::string msg = osErrorText(errno, "");
    ::close(fd);
    throw IOError(msg, std::make_exception_ptr(results::CatchableError(msg)));
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap rejects a length of 0, so a file that has become empty by now gets no mapping.
  void* addr = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    std::string msg = osErrorText(errno, "");
    ::close(fd);
    throw IOError(msg, std::make_exception_ptr(results::CatchableError(msg)));
  }
  ::close(fd);
  s.vtable_ = &memFileInputVTable;
  s.mapAddr_ = addr;
  s.mapSize_ = size;
  // A mapping outlives the descriptor it was made from, so the stream has none to close.
  s.fd_ = -1;
  auto* p = static_cast<uint8_t*>(addr);
  if (size > 0) s.span_ = {p, p + size};
  s.spanEndPos_ = static_cast<int64_t>(size);
  return s;
}

}  // namespace streams
