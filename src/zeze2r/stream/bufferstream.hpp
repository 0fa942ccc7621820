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
//
// Streams may share a ReadBudget (the channels of one muxer): the bytes
// they hold unread then have a cap together. A chunk that would be queued
// past it waits as a push to a full queue waits, until bytes of any of the
// streams are read or dropped; a reader asking for data still takes it
// from the waiting push at once. A chunk handed to a waiting reader that
// leaves the streams over the cap with part of it unread keeps its push
// waiting until they are back under it, that part is read, or that reader
// asks for more.

#include <cstdint>
#include <optional>
#include <vector>

#include "zeze2r/stream/connection.hpp"
#include "zeze2r/utils/zeroqueue.hpp"

namespace zeze2r {

class BufferStream;

// The unread bytes of the buffer streams sharing it: queued, or taken by
// the reader and not yet read.
class ReadBudget : public orvane::RcObject {
 public:
  explicit ReadBudget(int64_t cap) : cap(cap) {}
  const int64_t cap;
  int64_t held = 0;
  // A chunk of `n` bytes may be queued (always the end-of-stream marker,
  // and any chunk when nothing is held).
  bool fits(int64_t n) const { return n == 0 || held == 0 || held + n <= cap; }

 private:
  friend class BufferStream;
  std::vector<BufferStream*> waiting_;  // streams whose push waits for room
  // Lets the waiting pushes that now have room go on, in arrival order.
  void release();
};

class BufferStream : public Connection {
 public:
  static constexpr const char* kClassName = "BufferStream";

  // The queue between pusher and reader, room for one chunk; an empty
  // chunk is the end-of-stream marker.
  std::optional<std::vector<uint8_t>> readQueue;
  ZeroQueue readBuf;           // taken from readQueue, not yet read
  bool pushing = false;        // a pushData or pushEof is under way
  bool reading = false;        // a readOnce waits for a chunk
  bool pushedEof = false;      // no more data accepted
  bool returnedEof = false;    // readOnce has returned 0
  Ref<ReadBudget> readBudget;  // shared with other streams; none: no cap

  static Ref<BufferStream> create(Direction dir = Direction::In, orvane::Duration timeout = {});
  ~BufferStream() override;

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
  // Drops the bytes not yet read, for a stream whose reads can no longer
  // reach them (a reset channel). Never fails.
  void dropUnread();
  std::string shortLog() const override { return Connection::shortLog(); }

 protected:
  BufferStream() = default;
  void bufferStreamInitStream();
  Future<void> bufferStreamCloseImpl();

 private:
  friend class ReadBudget;
  // A push waiting for room, and a read waiting for a chunk.
  struct WaitingPush {
    std::vector<uint8_t> data;
    Future<void> done;
    bool forRoom = false;    // waits for the budget, not for the queue
    bool delivered = false;  // `data` was handed over already
  };
  struct WaitingRead {
    uint8_t* pbytes = nullptr;
    int nbytes = 0;
    Future<int> done;
  };
  std::optional<WaitingPush> waitingPush_;
  std::optional<WaitingRead> waitingRead_;
  int64_t counted_ = 0;  // of readBudget->held

  Future<void> enqueue(std::vector<uint8_t> data);
  Future<void> waitForPush(std::vector<uint8_t> data, bool forRoom, bool delivered);
  // Takes the queued chunk; a waiting push's chunk moves in behind it, or
  // waits for room when the stream has a budget.
  std::vector<uint8_t> takeQueued();
  // Brings readBudget->held up to date with len().
  void recount();
  // This stream holds unread bytes and its budget is over the cap.
  bool overCap() const;
  // Ends a push waiting for room once there is room; true when it did.
  bool retryRoom();
  // Ends the waiting push (its chunk, if not handed over, is dropped).
  void finishPush();
  // The end of readOnce once a chunk was taken (or none was needed).
  int finishRead(uint8_t* pbytes, int nbytes);
  void finishRead(std::vector<uint8_t> chunk, uint8_t* pbytes, int nbytes, const Future<int>& done);
};
using BufferStreamRef = Ref<BufferStream>;

}  // namespace zeze2r
