#pragma once
// HttpBodyReader / HttpBodyWriter: one stream object over a small stack of
// layers (bounded, chunked, or bounded over chunked) that it owns and closes
// together. Every operation passes through to the first layer.

#include <vector>

#include "orvane/http/httpcommon.hpp"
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

}  // namespace orvane
