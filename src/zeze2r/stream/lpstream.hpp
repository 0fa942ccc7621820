#pragma once
// LPStream: the root of every byte stream of the peer-to-peer stack (socket,
// in-memory, secured and multiplexed streams), its error kinds, object ids,
// the open-stream and reset metrics, and the close protocol: `close` runs
// the class's `closeImpl` once, `resetStream` abandons a stream, and
// `closeWithEOF` closes and then waits for the remote end to finish.
//
// The operations a class overrides are virtual functions; an operation
// that only the base declares (`readOnce`, `write`) ends the process with
// "[LPStream.<op>] abstract method not implemented!" when reached. Streams
// are reference counted (orvane::Ref) and belong to their loop's thread;
// only the object-id counter is shared between threads.
//
// Exact, varint and length-prefixed reads and writes are free functions
// over any stream (readExactly, readVarint, readLp, writeLp).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collectors.hpp"
#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "zeze2r/errors.hpp"

namespace zeze2r {

using orvane::Future;
using orvane::Ref;

// Bytes that several writes share; nobody changes them once they are
// shared.
using SharedBuffer = std::shared_ptr<const std::vector<uint8_t>>;

enum class Direction : uint8_t { In = 0, Out = 1 };
// "In", "Out".
const char* enumName(Direction d) noexcept;
// "in", "out": the metric label.
const char* metricLabel(Direction d) noexcept;

// A process-unique object id: the Unix time in seconds when it was made, a
// random value chosen once per process and a process-wide counter that
// starts at a random value.
struct Oid {
  int64_t time = 0;
  uint32_t fuzz = 0;
  uint32_t count = 0;
  bool operator==(const Oid&) const = default;
};
Oid genOid();
// 24 lower-case hex digits: time (low 32 bits, big-endian), fuzz (least
// significant byte first), count (big-endian).
std::string toString(const Oid& oid);

// Stream errors, each with its fixed message.
SVP_DECLARE_ERROR(LPStreamError, LPError);
SVP_DECLARE_ERROR(LPStreamIncompleteError, LPStreamError);
SVP_DECLARE_ERROR(LPStreamLimitError, LPStreamError);
SVP_DECLARE_ERROR(LPStreamEOFError, LPStreamError);
SVP_DECLARE_ERROR(LPStreamClosedError, LPStreamEOFError);
SVP_DECLARE_ERROR(LPStreamResetError, LPStreamEOFError);
SVP_DECLARE_ERROR(LPStreamConnDownError, LPStreamEOFError);
SVP_DECLARE_ERROR(LPStreamRemoteClosedError, LPStreamEOFError);
SVP_DECLARE_ERROR(InvalidVarintError, LPStreamError);
SVP_DECLARE_ERROR(MaxSizeError, LPStreamError);

LPStreamIncompleteError newLPStreamIncompleteError();
LPStreamLimitError newLPStreamLimitError();
LPStreamEOFError newLPStreamEOFError();
LPStreamClosedError newLPStreamClosedError();
LPStreamResetError newLPStreamResetError();
// `parent` becomes the new error's parent (cause).
LPStreamConnDownError newLPStreamConnDownError(std::exception_ptr parent = nullptr);
LPStreamRemoteClosedError newLPStreamRemoteClosedError();

// The metrics of the stream family, declared on first use.
struct StreamMetrics {
  std::shared_ptr<metrics::Gauge> openStreams;       // zeze2r_open_streams {type, dir}
  std::shared_ptr<metrics::Counter> streamResets;    // zeze2r_stream_resets {type, direction}
  std::shared_ptr<metrics::Counter> streamTimeouts;  // zeze2r_stream_timeouts {type, direction}
  std::shared_ptr<metrics::Counter> networkBytes;    // zeze2r_network_bytes {direction}
};
const StreamMetrics& streamMetrics();

class LPStream : public orvane::RcObject {
 public:
  static constexpr const char* kClassName = "LPStream";

  Ref<orvane::AsyncEvent> closeEvent;  // fired once by closeImpl
  bool isClosed = false;               // close or resetStream started
  bool isEof = false;                  // the remote end finished sending
  std::string objName;                 // class name for logs and metric labels
  Oid oid;
  Direction dir = Direction::In;  // who opened the stream
  bool closedWithEOF = false;
  bool isResetLocally = false;
  bool isClosedRemotely = false;

  // Names the stream, gives it its id and close event and counts it; once
  // per stream, after its fields are set and before it is used.
  virtual void initStream();
  virtual bool closed() const { return isClosed; }
  virtual bool atEof() const { return isEof; }
  // Waits until bytes are available or the stream has ended, copies at
  // most `nbytes` (> 0) of them to `pbytes` (kept until the future ends)
  // and completes with their count; 0 means the stream has ended.
  // Raises: LPStreamError kinds, CancelledError.
  virtual Future<int> readOnce(uint8_t* pbytes, int nbytes);
  // Sends `msg`, in order with earlier writes. Raises: LPStreamError
  // kinds, CancelledError.
  virtual Future<void> write(std::vector<uint8_t> msg);
  // As write, with bytes that other writes may share (`msg` is not null):
  // a stream that needs them after the call keeps a reference to the
  // buffer, not a copy. The base writes a copy of them.
  virtual Future<void> writeShared(const SharedBuffer& msg);
  // The class's clean-up; ends with its base's. Never fails.
  virtual Future<void> closeImpl();
  // The reset hook of resetStream; the base runs closeImpl. Never fails.
  virtual Future<void> resetImpl();
  // Closes the stream once ("Already closed" after that). Never fails.
  virtual Future<void> close();
  // The stream's short log text: its object id.
  virtual std::string shortLog() const;

  // Completes when closeImpl has fired closeEvent. Raises: CancelledError.
  Future<void> join();
  bool wasResetLocally() const noexcept { return isResetLocally; }
  // Abandons the stream locally. Never fails.
  Future<void> resetStream();
  // Closes, then reads once to see the remote end finish. Never fails.
  Future<void> closeWithEOF();

 protected:
  LPStream() = default;
  // The base step of closeImpl; subclasses end their closeImpl with it.
  Future<void> lpStreamCloseImpl();
  // The base step of initStream.
  void lpStreamInitStream();
};
using LPStreamRef = Ref<LPStream>;

// The short log text of a stream, "<Class>(nil)" for none.
template <class S>
std::string shortLog(const Ref<S>& s) {
  return s ? s->shortLog() : std::string(S::kClassName) + "(nil)";
}
template <class S>
std::string shortLog(const S* s) {
  return s ? s->shortLog() : std::string(S::kClassName) + "(nil)";
}

// Reads exactly `nbytes` bytes into `pbytes`. Raises: LPStreamEOFError
// (ended before any byte, unless the stream knows a more specific reason),
// LPStreamIncompleteError (ended part-way), the stream's read errors,
// CancelledError.
Future<void> readExactly(LPStreamRef s, uint8_t* pbytes, int64_t nbytes);
// One unsigned LEB128 varint of at most 10 bytes in its shortest form.
// Raises: InvalidVarintError "Cannot parse varint", readExactly's kinds.
Future<uint64_t> readVarint(LPStreamRef s);
// One length-prefixed message of at most `maxSize` bytes (a negative
// bound means 2^63 - 1). A longer length fails with MaxSizeError before
// any payload byte is read or allocated; a message over 64 KiB is read into
// a buffer that grows with the bytes that arrive. Raises: MaxSizeError,
// readVarint's and readExactly's kinds.
Future<std::vector<uint8_t>> readLp(LPStreamRef s, int64_t maxSize);
// The shortest varint of the length, then the bytes, in one write.
// Raises: the stream's write errors.
Future<void> writeLp(const LPStreamRef& s, std::span<const uint8_t> msg);
Future<void> writeLp(const LPStreamRef& s, std::string_view msg);
// The frame writeLp writes.
std::vector<uint8_t> lpFrame(std::span<const uint8_t> msg);
// The frame of `msg` followed by `tail`, built in one buffer.
std::vector<uint8_t> lpFrame(std::span<const uint8_t> msg, std::span<const uint8_t> tail);
// lpFrame(msg, tail) in `buf`, replacing what it held and keeping its
// capacity.
void lpFrameInto(std::vector<uint8_t>& buf, std::span<const uint8_t> msg, std::span<const uint8_t> tail = {});

}  // namespace zeze2r
