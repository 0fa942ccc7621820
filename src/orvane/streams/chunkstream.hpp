#pragma once
// The chunked transfer coding of HTTP/1.1 as a stream layer: the reader
// delivers the body's data without the framing, the writer frames every
// write as one chunk and writes the last chunk on finish.

#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/chunksize.hpp"

namespace orvane {

SVP_DECLARE_ERROR(ChunkedStreamError, AsyncStreamError);
SVP_DECLARE_ERROR(ChunkedStreamProtocolError, ChunkedStreamError);
SVP_DECLARE_ERROR(ChunkedStreamIncompleteError, ChunkedStreamError);

class ChunkedStreamReader : public AsyncStreamReader {
 public:
  uint64_t chunkSize = 0;
  bool endOfChunk = false;
  // The last chunk and the CR LF after it were read: the parent stands just
  // after the body (kept after close, for whoever reuses the parent).
  bool lastChunkRead = false;
};
class ChunkedStreamWriter : public AsyncStreamWriter {
 public:
  Ref<AsyncLock> lock;
};

Ref<ChunkedStreamReader> newChunkedStreamReader(const AsyncStreamReaderRef& rsource, int bufferSize);
Ref<ChunkedStreamWriter> newChunkedStreamWriter(const AsyncStreamWriterRef& wsource);

}  // namespace orvane
