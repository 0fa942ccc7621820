#pragma once
// BufferStream: a Connection whose incoming bytes are pushed in by its
// owner (`pushData`, `pushEof`) and read out with `readOnce`. A bounded
// queue of one chunk stands between pusher and reader, so a pusher gets at
// most one chunk ahead of the reader plus what the reader has already moved
// into its buffer: the back-pressure of every stream built on it.
//
// One pusher and one reader at a time: a second concurrent push or read is
// a defect. A plain BufferStream is read-only (`write` stays abstract).

#include <cstdint>
#include <vector>

#include "orvane/sync.hpp"
#include "zeze2r/stream/connection.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

namespace zeze2r {

class BufferStream : public Connection {
 public:
  static constexpr const char* kClassName = "BufferStream";

  Ref<orvane::AsyncQueue<std::vector<uint8_t>>> readQueue;  // capacity 1; empty = end of stream
  ZeroQueue readBuf;        // taken from readQueue, not yet read
  bool pushing = false;     // a pushData or pushEof is under way
  bool reading = false;     // a readOnce waits for a chunk
  bool pushedEof = false;   // no more data accepted
  bool returnedEof = false; // readOnce has returned 0

  static Ref<BufferStream> create(Direction dir = Direction::In, orvane::Duration timeout = {});

  void initStream() override;
  bool atEof() const override { return isEof && readBuf.len() == 0; }
  // Between 1 and `nbytes` bytes, or 0 exactly once at the end. Raises:
  // LPStreamEOFError (after the 0), CancelledError.
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override;
  Future<void> closeImpl() override;

  // Completes once the chunk is queued (waits while the reader has not
  // taken the previous one). Raises: LPStreamClosedError (closed, or after
  // pushEof), CancelledError.
  Future<void> pushData(std::vector<uint8_t> data);
  // Queues the end of data behind what is queued. Raises: CancelledError.
  Future<void> pushEof();
  // Bytes readable without waiting: readBuf and the first queued chunk.
  int64_t len() const;
  std::string shortLog() const override { return Connection::shortLog(); }

 protected:
  BufferStream() = default;
  void bufferStreamInitStream();
  Future<void> bufferStreamCloseImpl();
};
using BufferStreamRef = Ref<BufferStream>;

}  // namespace zeze2r
