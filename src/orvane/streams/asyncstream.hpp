#pragma once
// Asynchronous byte streams: one reader and one writer type over a
// transport, over another stream (pass-through), or over a protocol layer
// (chunked, bounded, TLS). Each stream carries a copy of its operation
// table; the public operations check the state and call the table.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/sync.hpp"
#include "orvane/transports/bipbuffer.hpp"
#include "orvane/transports/stream.hpp"

namespace orvane {

SVP_DECLARE_ERROR(AsyncStreamError, AsyncError);
class AsyncStreamIncompleteError : public AsyncStreamError {
 public:
  AsyncStreamIncompleteError() : AsyncStreamError("Incomplete data sent or received") {}
  using AsyncStreamError::AsyncStreamError;
  const char* name() const noexcept override { return "AsyncStreamIncompleteError"; }
};
class AsyncStreamLimitError : public AsyncStreamError {
 public:
  AsyncStreamLimitError() : AsyncStreamError("Buffer limit reached") {}
  const char* name() const noexcept override { return "AsyncStreamLimitError"; }
};
class AsyncStreamUseClosedError : public AsyncStreamError {
 public:
  AsyncStreamUseClosedError() : AsyncStreamError("Stream is already closed") {}
  const char* name() const noexcept override { return "AsyncStreamUseClosedError"; }
};
SVP_DECLARE_ERROR(AsyncStreamReadError, AsyncStreamError);
SVP_DECLARE_ERROR(AsyncStreamWriteError, AsyncStreamError);
class AsyncStreamWriteEOFError : public AsyncStreamWriteError {
 public:
  AsyncStreamWriteEOFError() : AsyncStreamWriteError("Stream finished or remote side dropped connection") {}
  const char* name() const noexcept override { return "AsyncStreamWriteEOFError"; }
};

// From the transport error `p` (the current exception when omitted): the
// message names p's type in square brackets, p is kept as the parent.
AsyncStreamReadError newAsyncStreamReadError(std::exception_ptr p);
AsyncStreamWriteError newAsyncStreamWriteError(std::exception_ptr p);
[[noreturn]] void raiseAsyncStreamUseClosedError();
[[noreturn]] void raiseAsyncStreamWriteEOFError();

enum class AsyncStreamState : uint8_t { Running = 0, Error = 1, Stopped = 2, Finished = 3, Closing = 4, Closed = 5 };

struct AsyncBuffer {
  explicit AsyncBuffer(int size);
  BipBuffer backend;
  Ref<AsyncEvent> events[2];
};

class AsyncStreamReader;
class AsyncStreamWriter;
using AsyncStreamReaderRef = Ref<AsyncStreamReader>;
using AsyncStreamWriterRef = Ref<AsyncStreamWriter>;

struct AsyncStreamReaderVtbl {
  std::function<bool(AsyncStreamReader&)> atEof, stopped, running, failed;
  std::function<Future<int>(AsyncStreamReader&, uint8_t*, int)> readOnce;
  std::function<Future<void>(AsyncStreamReader&, uint8_t*, int)> readExactly;
  std::function<Future<int>(AsyncStreamReader&, uint8_t*, int, std::vector<uint8_t>)> readUntil;
  std::function<Future<std::string>(AsyncStreamReader&, int, std::string)> readLine;
  std::function<Future<std::vector<uint8_t>>(AsyncStreamReader&, int)> readN;
  std::function<Future<int>(AsyncStreamReader&, int)> consumeN;
  std::function<Future<void>(AsyncStreamReader&, ReadMessagePredicate)> readMessage;
  std::function<Future<void>(AsyncStreamReader&)> close;
};

struct AsyncStreamWriterVtbl {
  std::function<bool(AsyncStreamWriter&)> atEof, stopped, running, failed;
  std::function<Future<void>(AsyncStreamWriter&, const uint8_t*, int)> write;
  std::function<Future<void>(AsyncStreamWriter&)> finish;
  std::function<Future<void>(AsyncStreamWriter&)> close;
};

class AsyncStreamReader : public RcObject {
 public:
  AsyncStreamReaderVtbl vtbl;
  AsyncStreamReaderRef rsource;
  StreamTransportRef tsource;
  AsyncStreamState state = AsyncStreamState::Running;
  std::unique_ptr<AsyncBuffer> buffer;
  Ref<RcObject> udata;
  std::exception_ptr error;
  uint64_t bytesCount = 0;
  Future<void> future;
};

class AsyncStreamWriter : public RcObject {
 public:
  AsyncStreamWriterVtbl vtbl;
  AsyncStreamWriterRef wsource;
  StreamTransportRef tsource;
  AsyncStreamState state = AsyncStreamState::Running;
  std::exception_ptr error;
  Ref<RcObject> udata;
  uint64_t bytesCount = 0;
  Future<void> future;
};

struct AsyncStream {
  AsyncStreamReaderRef reader;
  AsyncStreamWriterRef writer;
};

// Construction.
AsyncStreamReaderRef newAsyncStreamReader(const StreamTransportRef& tsource);
AsyncStreamWriterRef newAsyncStreamWriter(const StreamTransportRef& tsource);
// Pass-through: `child` reads (writes) through `parent`'s public operations.
void init(const AsyncStreamReaderRef& child, const AsyncStreamReaderRef& rsource);
void init(const AsyncStreamWriterRef& child, const AsyncStreamWriterRef& wsource);
// Custom table: the caller sets rsource/wsource and tsource itself.
void init(const AsyncStreamReaderRef& rstream, AsyncStreamReaderVtbl vtbl);
void init(const AsyncStreamWriterRef& wstream, AsyncStreamWriterVtbl vtbl);

// A layer's single read procedure: bytes placed at pbytes (1..nbytes), or
// 0 at the end of its data (after setting Finished or Stopped).
using ReadOnceImpl = std::function<Future<int>(AsyncStreamReaderRef, uint8_t*, int)>;
using WriteImpl = std::function<Future<void>(AsyncStreamWriterRef, const uint8_t*, int)>;
AsyncStreamReaderVtbl initSimpleVtbl(ReadOnceImpl readOnceImpl, int streamBufferSize);
AsyncStreamWriterVtbl initSimpleVtbl(WriteImpl writeImpl);

// `reading`, a read of layer `r`, with the layers' rule for its end: a
// cancelled read leaves the layer Stopped; a failed one leaves it in Error
// holding the error it raises.
Future<int> layerRead(AsyncStreamReaderRef r, Future<int> reading);

// A new layer of type L over `rsource` whose single read procedure is
// `readOnceImpl` (ReadOnceImpl's contract, on the layer itself), its
// failures kept by layerRead's rule.
template <class L, Future<int> (*readOnceImpl)(Ref<L>, uint8_t*, int)>
Ref<L> newSimpleLayerReader(const AsyncStreamReaderRef& rsource, int bufferSize) {
  auto r = makeRef<L>();
  r->rsource = rsource;
  r->tsource = rsource->tsource;
  init(AsyncStreamReaderRef(r), initSimpleVtbl(
                                    [](AsyncStreamReaderRef s, uint8_t* p, int n) {
                                      auto reading = readOnceImpl(Ref<L>(static_cast<L*>(s.get())), p, n);
                                      return layerRead(std::move(s), std::move(reading));
                                    },
                                    bufferSize));
  return r;
}

// Lifecycle.
bool atEof(const AsyncStreamReaderRef& r);
bool atEof(const AsyncStreamWriterRef& w);
bool closed(const AsyncStreamReader& r) noexcept;
bool closed(const AsyncStreamWriter& w) noexcept;
void close(const AsyncStreamReaderRef& r);
void close(const AsyncStreamWriterRef& w);
Future<void> join(const AsyncStreamReaderRef& r);
Future<void> join(const AsyncStreamWriterRef& w);
Future<void> closeWait(const AsyncStreamReaderRef& r);
Future<void> closeWait(const AsyncStreamWriterRef& w);

// For layers: state Error, the error stored, then raised.
template <class E>
[[noreturn]] void setErrorAndRaise(AsyncStreamReader& r, E error) {
  r.state = AsyncStreamState::Error;
  r.error = std::make_exception_ptr(error);
  std::rethrow_exception(r.error);
}
[[noreturn]] void setErrorAndRaise(AsyncStreamReader& r, std::exception_ptr error);
[[noreturn]] void setErrorAndRaise(AsyncStreamWriter& w, std::exception_ptr error);

// Reads. Raise CancelledError or AsyncStreamError kinds.
Future<int> readOnce(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes);
Future<void> readExactly(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes);
Future<int> readUntil(const AsyncStreamReaderRef& r, uint8_t* pbytes, int nbytes, std::vector<uint8_t> sep);
Future<std::string> readLine(const AsyncStreamReaderRef& r, int limit = 0, std::string sep = "\r\n");
Future<std::vector<uint8_t>> read(const AsyncStreamReaderRef& r, int n = 0);
Future<int> consume(const AsyncStreamReaderRef& r, int n = 0);
Future<void> readMessage(const AsyncStreamReaderRef& r, ReadMessagePredicate pred);

// Writes. Raise CancelledError or AsyncStreamError kinds.
Future<void> write(const AsyncStreamWriterRef& w, const uint8_t* pbytes, int nbytes);
Future<void> write(AsyncStreamWriterRef w, std::vector<uint8_t> sbytes, int msglen = -1);
Future<void> write(AsyncStreamWriterRef w, std::string sbytes, int msglen = -1);
Future<void> finish(AsyncStreamWriterRef w);

// Layer references (Ref<ChunkedStreamReader>, ...) convert implicitly to
// more than one Ref type; these forward them to the reader or writer forms.
template <class R>
concept LayerReader = std::derived_from<R, AsyncStreamReader> && !std::same_as<R, AsyncStreamReader>;
template <class W>
concept LayerWriter = std::derived_from<W, AsyncStreamWriter> && !std::same_as<W, AsyncStreamWriter>;

template <LayerReader R>
bool atEof(const Ref<R>& r) {
  return atEof(AsyncStreamReaderRef(r));
}
template <LayerReader R>
void close(const Ref<R>& r) {
  close(AsyncStreamReaderRef(r));
}
template <LayerReader R>
Future<void> join(const Ref<R>& r) {
  return join(AsyncStreamReaderRef(r));
}
template <LayerReader R>
Future<void> closeWait(const Ref<R>& r) {
  return closeWait(AsyncStreamReaderRef(r));
}
template <LayerReader R>
Future<int> readOnce(const Ref<R>& r, uint8_t* p, int n) {
  return readOnce(AsyncStreamReaderRef(r), p, n);
}
template <LayerReader R>
Future<void> readExactly(const Ref<R>& r, uint8_t* p, int n) {
  return readExactly(AsyncStreamReaderRef(r), p, n);
}
template <LayerReader R>
Future<int> readUntil(const Ref<R>& r, uint8_t* p, int n, std::vector<uint8_t> sep) {
  return readUntil(AsyncStreamReaderRef(r), p, n, std::move(sep));
}
template <LayerReader R>
Future<std::string> readLine(const Ref<R>& r, int limit = 0, std::string sep = "\r\n") {
  return readLine(AsyncStreamReaderRef(r), limit, std::move(sep));
}
template <LayerReader R>
Future<std::vector<uint8_t>> read(const Ref<R>& r, int n = 0) {
  return read(AsyncStreamReaderRef(r), n);
}
template <LayerReader R>
Future<int> consume(const Ref<R>& r, int n = 0) {
  return consume(AsyncStreamReaderRef(r), n);
}
template <LayerReader R>
Future<void> readMessage(const Ref<R>& r, ReadMessagePredicate pred) {
  return readMessage(AsyncStreamReaderRef(r), std::move(pred));
}

template <LayerWriter W>
bool atEof(const Ref<W>& w) {
  return atEof(AsyncStreamWriterRef(w));
}
template <LayerWriter W>
void close(const Ref<W>& w) {
  close(AsyncStreamWriterRef(w));
}
template <LayerWriter W>
Future<void> join(const Ref<W>& w) {
  return join(AsyncStreamWriterRef(w));
}
template <LayerWriter W>
Future<void> closeWait(const Ref<W>& w) {
  return closeWait(AsyncStreamWriterRef(w));
}
template <LayerWriter W>
Future<void> write(const Ref<W>& w, const uint8_t* p, int n) {
  return write(AsyncStreamWriterRef(w), p, n);
}
template <LayerWriter W>
Future<void> write(const Ref<W>& w, std::vector<uint8_t> s, int msglen = -1) {
  return write(AsyncStreamWriterRef(w), std::move(s), msglen);
}
template <LayerWriter W>
Future<void> write(const Ref<W>& w, std::string s, int msglen = -1) {
  return write(AsyncStreamWriterRef(w), std::move(s), msglen);
}
template <LayerWriter W>
Future<void> finish(const Ref<W>& w) {
  return finish(AsyncStreamWriterRef(w));
}

}  // namespace orvane
