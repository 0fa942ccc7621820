#pragma once
// HttpBodyReader / HttpBodyWriter: one stream object over a small stack of
// layers (bounded, chunked, or bounded over chunked) that it owns and closes
// together. Every operation passes through to the first layer.

#include <vector>

#include "orvane/http/httpcommon.hpp"
#include "orvane/limits.hpp"
#include "orvane/streams/asyncstream.hpp"

namespace orvane {

class HttpBodyReader : public AsyncStreamReader {
 public:
  HttpState bstate = HttpState::Alive;
  // The layer users read from first; each later one is the parent of the
  // one before it.
  std::vector<AsyncStreamReaderRef> streams;
};
class HttpBodyWriter : public AsyncStreamWriter {
 public:
  HttpState bstate = HttpState::Alive;
  std::vector<AsyncStreamWriterRef> streams;
};
using HttpBodyReaderRef = Ref<HttpBodyReader>;
using HttpBodyWriterRef = Ref<HttpBodyWriter>;

HttpBodyReaderRef newHttpBodyReader(std::vector<AsyncStreamReaderRef> streams);
HttpBodyWriterRef newHttpBodyWriter(std::vector<AsyncStreamWriterRef> streams);
// Close every layer; never fail, not interrupted by cancellation.
Future<void> closeWait(const HttpBodyReaderRef& reader);
Future<void> closeWait(const HttpBodyWriterRef& writer);
// The top layer reached its end while a layer below still has data.
bool hasOverflow(const HttpBodyReaderRef& reader);

// Writes `n` bytes of any size: the stream layers take a write's length as
// an int, so a larger body goes out in pieces (a chunked writer makes each
// piece a chunk).
Future<void> writeAll(AsyncStreamWriterRef writer, const uint8_t* p, size_t n);
// The same for bytes a server sends its client, in pieces: while a piece
// waits for the client to take the bytes before it, `activity` counts a
// stalled write, so that a listener at its connection cap may close a
// connection whose client stopped reading (after kWriteStallGrace) to make
// room. A client that reads takes each piece within that time. A piece
// still waiting after `activity->writeTimeout` fails the write with
// WriteDeadlineError "answer not read within <n> ms". A null `activity`
// writes as the form above.
Future<void> writeAll(AsyncStreamWriterRef writer, const uint8_t* p, size_t n, ConnectionActivityRef activity);

}  // namespace orvane
