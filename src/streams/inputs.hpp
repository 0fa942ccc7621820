#pragma once
// Input streams: a contiguous readable window (span) over buffered pages,
// caller memory or a mapped file, so reading a byte is a bounds test and a
// load. Decoders test `readable` before `peek`, `read` or `advance`;
// reading past the end is a defect of the decoder, never of the input.
//
// Thread safety: a stream is used by one thread at a time.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/errors.hpp"
#include "streams/buffers.hpp"
#include "streams/outputs.hpp"

namespace streams {

class InputStream;

using ReadSyncProc = size_t (*)(InputStream& s, uint8_t* dst, size_t dstLen);
using InputCloseSyncProc = void (*)(InputStream& s);
using GetLenSyncProc = std::optional<size_t> (*)(InputStream& s);

struct InputStreamVTable {
  ReadSyncProc readSync = nullptr;
  InputCloseSyncProc closeSync = nullptr;
  GetLenSyncProc getLenSync = nullptr;
};

enum class CloseBehavior : uint8_t { waitAsyncClose, dontWaitAsyncClose };

class InputStream {
 public:
  InputStream() = default;
  // A stream over a source: `vtable` reads into `buffers` (or a caller's
  // destination); `source` is the source's own state.
  InputStream(const InputStreamVTable* vtable, std::unique_ptr<PageBuffers> buffers, void* source = nullptr)
      : vtable_(vtable), buffers_(std::move(buffers)), source_(source) {}
  InputStream(InputStream&& o) noexcept;
  InputStream& operator=(InputStream&& o) noexcept;
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
  ~InputStream();

  bool readable() {
    if (span_.startAddr != span_.endAddr) return true;
    return bufferMoreDataSync();
  }
  bool readable(size_t n);
  uint8_t peek() const noexcept { return *span_.startAddr; }
  uint8_t read() {
    if (span_.startAddr != span_.endAddr) return *span_.startAddr++;
    return readFromNewSpan();
  }
  void advance() {
    if (span_.startAddr == span_.endAddr) getNewSpanOrDieTrying();
    ++span_.startAddr;
  }

  // The current span, for bulk scanning; consume with `skipInSpan`.
  const uint8_t* spanStart() const noexcept { return span_.startAddr; }
  const uint8_t* spanEnd() const noexcept { return span_.endAddr; }
  void skipInSpan(size_t n) noexcept { span_.startAddr += n; }

  uint8_t readFromNewSpan();
  void getNewSpan();
  void getNewSpanOrDieTrying();
  // The span's length; an empty span of a buffered stream moves on first.
  size_t getBestContiguousRunway();
  bool bufferMoreDataSync();
  size_t drainBuffersInto(uint8_t* dst, size_t dstLen);
  size_t readIntoEx(std::span<uint8_t> dst);
  bool readInto(std::span<uint8_t> dst) { return readIntoEx(dst) == dst.size(); }

  // Bytes left when known.
  std::optional<size_t> len();
  int64_t pos() const noexcept { return spanEndPos_ - static_cast<int64_t>(span_.len()); }
  void close(CloseBehavior behavior = CloseBehavior::waitAsyncClose);

  PageBuffers* buffers() noexcept { return buffers_.get(); }
  void* source() const noexcept { return source_; }
  const InputStreamVTable* vtable() const noexcept { return vtable_; }

 private:
  friend InputStream unsafeMemoryInput(std::span<const uint8_t> bytes);
  friend InputStream memoryInput(std::vector<uint8_t> data);
  friend InputStream memFileInput(const std::string& filename);
  friend void closeMemFile(InputStream& s);

  void checkSpan() const;
  size_t bufferedAfterSpan() const;
  void sourceEnded();

  const InputStreamVTable* vtable_ = nullptr;
  std::unique_ptr<PageBuffers> buffers_;
  PageSpan span_;
  int64_t spanEndPos_ = 0;
  std::optional<size_t> maxBufferedBytes_;
  void* source_ = nullptr;
  // The mapping of a mapped-file input.
  void* mapAddr_ = nullptr;
  size_t mapSize_ = 0;
  int fd_ = -1;
};

// Over memory that the caller keeps owning and alive; nothing is copied.
InputStream unsafeMemoryInput(std::span<const uint8_t> bytes);
inline InputStream unsafeMemoryInput(std::string_view chars) {
  return unsafeMemoryInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chars.data()), chars.size()));
}
// A temporary would be gone before the stream is read.
InputStream unsafeMemoryInput(std::vector<uint8_t>&&) = delete;
InputStream unsafeMemoryInput(std::string&&) = delete;
// Takes ownership of the bytes without copying.
InputStream memoryInput(std::vector<uint8_t> data);
// Maps the whole file read-only; raises IOError.
InputStream memFileInput(const std::string& filename);

}  // namespace streams
