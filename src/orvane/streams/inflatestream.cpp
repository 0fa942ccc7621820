#include "orvane/streams/inflatestream.hpp"

namespace orvane {

namespace {

[[noreturn]] void refuse(InflateStreamReader& r, std::string_view why) {
  setErrorAndRaise(r, InflateStreamError("a " + r.coding + " body that does not inflate: " + std::string(why)));
}

// Bytes from the parent into `input`; false at the parent's end.
Future<bool> refill(Ref<InflateStreamReader> r) {
  auto reading = readOnce(r->rsource, r->input.data(), static_cast<int>(r->input.size()));
  const int k = co_await reading;
  if (k == 0) {
    r->parentEnded = true;
    co_return false;
  }
  r->inPos = 0;
  r->inEnd = static_cast<size_t>(k);
  r->began = true;
  co_return true;
}

Future<int> inflateReadOnce(Ref<InflateStreamReader> r, uint8_t* p, int nbytes) {
  for (;;) {
    if (r->streamEnded) {
      // Between two streams: more bytes begin the next (gzip members
      // follow one another), the parent's end is the body's.
      if (r->inPos == r->inEnd && !r->parentEnded) {
        co_await refill(r);
        continue;
      }
      if (r->inPos == r->inEnd) {
        r->state = AsyncStreamState::Finished;
        co_return 0;
      }
      r->inflater.reset();
      r->streamEnded = false;
    }
    const std::span<const uint8_t> in(r->input.data() + r->inPos, r->inEnd - r->inPos);
    const InflateStep s = r->inflater.step(in, std::span<uint8_t>(p, static_cast<size_t>(nbytes)));
    r->inPos += s.consumed;
    if (s.status == InflateStatus::failed) refuse(*r, r->inflater.reason());
    if (s.status == InflateStatus::ended) r->streamEnded = true;
    if (s.produced > 0) co_return static_cast<int>(s.produced);
    if (s.status == InflateStatus::ended) continue;
    // zlib stops only when the input or the room runs out; a step that
    // took nothing from what is left would loop for ever.
    if (r->inPos < r->inEnd) {
      if (s.consumed == 0) refuse(*r, "the stream makes no progress");
      continue;
    }
    // It wants input.
    if (!r->parentEnded) {
      co_await refill(r);
      continue;
    }
    // An empty body holds no stream at all, and is read as empty.
    if (!r->began) {
      r->state = AsyncStreamState::Finished;
      co_return 0;
    }
    refuse(*r, "the body ends inside its compressed stream");
  }
}

}  // namespace

Ref<InflateStreamReader> newInflateStreamReader(const AsyncStreamReaderRef& rsource, std::string coding,
                                                int bufferSize) {
  auto r = newSimpleLayerReader<InflateStreamReader, inflateReadOnce>(rsource, bufferSize);
  r->coding = std::move(coding);
  r->input.resize(static_cast<size_t>(std::max(bufferSize, 1)));
  return r;
}

}  // namespace orvane
