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
// The same for bytes a server sends its client. While a piece waits for the
// client to take the bytes before it (the client does not read), `activity`
// marks the connection as waiting on its client, and each piece that waits
// renews the mark: a listener at its connection cap closes a connection
// whose client stopped reading to make room, as it closes one idle between
// requests, while one still reading keeps a fresh mark. A mark set already
// (the connection waits for the client's next message meanwhile) is left as
// it is. A null `activity` writes as the form above.
Future<void> writeAll(AsyncStreamWriterRef writer, const uint8_t* p, size_t n, ConnectionActivityRef activity);

}  // namespace orvane
