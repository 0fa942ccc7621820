#pragma once
// ZeroQueue: a first-in, first-out queue of byte chunks from which any
// number of bytes can be taken at a time. A chunk is stored whole and is
// consumed by moving its start, so a short read never moves the bytes that
// remain; the running byte count makes `len` constant-time.

#include <cstdint>
#include <deque>
#include <vector>

namespace zeze2r {

class ZeroQueue {
 public:
  // Appends `data` as one chunk; an empty sequence is ignored.
  void push(std::vector<uint8_t> data);
  // Moves up to `nbytes` bytes from the head into `pbytes`; returns how
  // many (all queued bytes when fewer, 0 when empty or nbytes <= 0).
  int64_t consumeTo(uint8_t* pbytes, int64_t nbytes);
  int64_t len() const noexcept { return queuedBytes_; }
  bool isEmpty() const noexcept { return chunks_.empty(); }
  void clear() noexcept;

 private:
  struct Chunk {
    std::vector<uint8_t> data;
    int64_t start = 0;  // first unconsumed byte; the end is data.size()
  };
  std::deque<Chunk> chunks_;
  int64_t queuedBytes_ = 0;
};

}  // namespace zeze2r
