#pragma once
// A stream layer that inflates what its parent delivers: the gzip and
// deflate content codings of HTTP bodies. A read yields at most the bytes
// asked for, so a reader that stops at its cap is never made to hold more
// than that, however far the stream would inflate (a "bomb"). The layer
// ends with its parent: gzip members that follow one another are read as
// one body, and a parent that ends inside a stream is a failed read.

#include <string>
#include <vector>

#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/inflate.hpp"

namespace orvane {

// A body that does not inflate: its message starts "a <coding> body that
// does not inflate: ".
SVP_DECLARE_ERROR(InflateStreamError, AsyncStreamError);

class InflateStreamReader : public AsyncStreamReader {
 public:
  std::string coding;  // "gzip", "deflate": what the messages call the body
  Inflater inflater{InflateFormat::wrapped};
  std::vector<uint8_t> input;  // bytes read from the parent, `inPos` on not yet inflated
  size_t inPos = 0;
  size_t inEnd = 0;
  bool parentEnded = false;
  bool streamEnded = false;  // the last stream begun has ended; another may follow
  bool began = false;        // the parent delivered a byte
};

// Raises (on reads): InflateStreamError, what the parent raises.
Ref<InflateStreamReader> newInflateStreamReader(const AsyncStreamReaderRef& rsource, std::string coding,
                                                int bufferSize);

}  // namespace orvane
