#pragma once
// BufferStream: a Connection whose incoming bytes are pushed in by its
// owner (`pushData`, `pushEof`) and read out with `readOnce`. A bounded
// queue of one chunk stands between pusher and reader, so a pusher gets at
// most one chunk ahead of the reader plus what the reader has already moved
// into its buffer: the back-pressure of every stream built on it.
//
// One pusher and one reader at a time: a second concurrent push or read is
// a defect. A plain BufferStream is read-only (`write` stays abstract).
//
// A waiting reader is handed the next chunk by the push itself, and a
// waiting pusher's chunk enters the queue when the reader takes the one
// before it: each wait is one future, ended directly.

#include <cstdint>
#include <optional>
#include <vector>

#include "zeze2r/stream/connection.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

namespace zeze2r {

class BufferStream : public Connection {
 public:
  static constexpr const char* kClassName = "BufferStream";

  // The queue between pusher and reader, room for one chunk; an empty
  // chunk is the end-of-stream marker.
  std::optional<std::vector<uint8_t>> readQueue;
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

 private:
  // A push waiting for room, and a read waiting for a chunk.
  struct WaitingPush {
    std::vector<uint8_t> data;
    Future<void> done;
  };
  struct WaitingRead {
    uint8_t* pbytes = nullptr;
    int nbytes = 0;
    Future<int> done;
  };
  std::optional<WaitingPush> waitingPush_;
  std::optional<WaitingRead> waitingRead_;

  Future<void> enqueue(std::vector<uint8_t> data);
  // Takes the queued chunk; a waiting push's chunk moves in behind it.
  std::vector<uint8_t> takeQueued();
  // The end of readOnce once a chunk was taken (or none was needed).
  int finishRead(uint8_t* pbytes, int nbytes);
  void finishRead(std::vector<uint8_t> chunk, uint8_t* pbytes, int nbytes, const Future<int>& done);
};
using BufferStreamRef = Ref<BufferStream>;

}  // namespace zeze2r
