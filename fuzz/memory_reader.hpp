#pragma once
// A reader over bytes in memory that hands them out `step` at a time, each
// read ending at once: the stream the decoders under fuzzing read from.

#include <algorithm>
#include <cstring>
#include <string>

#include "orvane/futures.hpp"
#include "orvane/streams/asyncstream.hpp"

namespace fuzzsupport {

struct MemorySource final : orvane::RcObject {
  std::string data;
  size_t pos = 0;
  size_t step = 1;
};

inline orvane::AsyncStreamReaderRef memoryReader(std::string data, size_t step, int bufferSize) {
  using namespace orvane;
  auto src = makeRef<MemorySource>();
  src->data = std::move(data);
  src->step = step;
  auto reader = makeRef<AsyncStreamReader>();
  init(reader, initSimpleVtbl(
                   [src](AsyncStreamReaderRef s, uint8_t* out, int len) {
                     auto f = newFuture<int>();
                     size_t k = std::min({src->step, size_t(len), src->data.size() - src->pos});
                     if (k == 0) s->state = AsyncStreamState::Finished;
                     std::copy_n(src->data.data() + src->pos, k, out);
                     src->pos += k;
                     complete(f, int(k));
                     return f;
                   },
                   bufferSize));
  return reader;
}

}  // namespace fuzzsupport
