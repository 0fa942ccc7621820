#pragma once
// A stream layer held to a byte bound: the reader delivers at most the
// bound and leaves what follows unread in the parent; the writer refuses
// to pass on more than the bound.

#include <optional>

#include "orvane/streams/asyncstream.hpp"

namespace orvane {

enum class BoundCmp : uint8_t { Equal = 0, LessOrEqual = 1 };

SVP_DECLARE_ERROR(BoundedStreamError, AsyncStreamError);
class BoundedStreamOverflowError : public BoundedStreamError {
 public:
  BoundedStreamOverflowError() : BoundedStreamError("Stream boundary exceeded") {}
  const char* name() const noexcept override { return "BoundedStreamOverflowError"; }
};
class BoundedStreamIncompleteError : public BoundedStreamError {
 public:
  BoundedStreamIncompleteError() : BoundedStreamError("Stream boundary is not reached yet") {}
  const char* name() const noexcept override { return "BoundedStreamIncompleteError"; }
};

class BoundedStreamReader : public AsyncStreamReader {
 public:
  std::optional<uint64_t> boundSize;
  std::vector<uint8_t> boundary;  // always empty: no caller reads up to a separator
  uint64_t offset = 0;
  BoundCmp cmpop = BoundCmp::Equal;
  int bstate = 0;
};
class BoundedStreamWriter : public AsyncStreamWriter {
 public:
  uint64_t boundSize = 0;
  uint64_t offset = 0;
  BoundCmp cmpop = BoundCmp::Equal;
};

Ref<BoundedStreamReader> newBoundedStreamReader(const AsyncStreamReaderRef& rsource, uint64_t boundSize,
                                                BoundCmp comparison = BoundCmp::Equal, int bufferSize = 16384);
Ref<BoundedStreamWriter> newBoundedStreamWriter(const AsyncStreamWriterRef& wsource, uint64_t boundSize,
                                                BoundCmp comparison = BoundCmp::Equal);
int64_t numRemainingBytes(const BoundedStreamReader& r);

}  // namespace orvane
