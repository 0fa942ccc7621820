/*
 * Decodes and encodes the chunked transfer coding as layers over a parent stream. On the read
 * side, chunkedReadOnce uses readHeader to get a chunk size, then hands out that chunk's data
 * piece by piece until chunkSize drops to zero and the next header is due. Framing faults travel
 * back as values and become a protocol error in one place. On the write side, each non-empty write
 * becomes one chunk and finishing sends the zero chunk; a lock shared by both keeps their bytes
 * from interleaving.
 */
#include "orvane/streams/chunkstream.hpp"
#include "utils/hexdigits.hpp"

#include <array>
#include <optional>
#include <string>

namespace orvane {

namespace {

// The limit covers the CR LF too, which leaves at most 62 bytes for the digits and any extension.
constexpr int kMaxSizeLine = 64;

// Why the framing around a chunk's data was refused.
enum class ChunkFrameError : uint8_t {
  MissingMarker,  // the stream ended where CR LF was due
  BadMarker,      // two bytes other than CR LF where CR LF was due
  HeaderTooLong,  // no CR LF within kMaxSizeLine bytes of a chunk-size line
  BadSize,        // a chunk-size line getChunkSize refuses
};
struct ChunkFault {
  ChunkFrameError kind = ChunkFrameError::BadMarker;
  ChunkSizeError size = ChunkSizeError::Encoding;  // BadSize only
};
// The message of the ChunkedStreamProtocolError raised.
std::string toString(ChunkFault f) {
  switch (f.kind) {
    case ChunkFrameError::MissingMarker: return "Missing end-of-chunk marker";
    case ChunkFrameError::BadMarker: return "Expected end-of-chunk marker";
    case ChunkFrameError::HeaderTooLong: return "Chunk header exceeds maximum size";
    case ChunkFrameError::BadSize: return std::string(errorText(f.size));
  }
  return "";
}

// Success, or why the bytes are no CR LF.
Future<std::optional<ChunkFault>> readCrlf(AsyncStreamReaderRef src) {
  std::vector<uint8_t> b(2);
  try {
    co_await readExactly(src, b.data(), 2);
  } catch (const AsyncStreamIncompleteError&) {
    co_return ChunkFault{ChunkFrameError::MissingMarker, {}};
  }
  if (b[0] != '\r' || b[1] != '\n') co_return ChunkFault{ChunkFrameError::BadMarker, {}};
  co_return std::nullopt;
}

// The next chunk's size, or the fault.
Future<results::Result<uint64_t, ChunkFault>> readHeader(Ref<ChunkedStreamReader> r) {
  using R = results::Result<uint64_t, ChunkFault>;
  // endOfChunk says that the CR LF closing the previous chunk's data is still unread. It is false
  // before the first header, where no data came before, and set from then on.
  if (r->endOfChunk) {
    auto e = co_await readCrlf(r->rsource);
    if (e) co_return R(results::err(*e));
  } else {
    r->endOfChunk = true;
  }
  std::vector<uint8_t> line(kMaxSizeLine);
  std::vector<uint8_t> crlf = {'\r', '\n'};
  int n;
  try {
    n = co_await readUntil(r->rsource, line.data(), kMaxSizeLine, std::move(crlf));
  } catch (const AsyncStreamLimitError&) {
    co_return R(results::err(ChunkFault{ChunkFrameError::HeaderTooLong, {}}));
  }
  // A parent that had already ended reads nothing at all: the body stopped
  // where a chunk-size line was due.
  if (n < 2) throw ChunkedStreamIncompleteError("Incomplete chunk received");
  // The count n includes the CR LF, which is cut off here: "1a;x" with its CR LF gives n = 6, four
  // bytes are parsed, and the size is 26.
  auto size = getChunkSize(std::span<const uint8_t>(line.data(), size_t(n - 2)));
  if (!size) co_return R(results::err(ChunkFault{ChunkFrameError::BadSize, size.error()}));
  if (size.value() == 0) {
    // The zero chunk must be followed directly by an empty line, so a trailer field here is
    // reported as BadMarker.
    auto e = co_await readCrlf(r->rsource);
    if (e) co_return R(results::err(*e));
    r->endOfChunk = false;
    co_return R(results::ok(uint64_t(0)));
  }
  co_return R(results::ok(size.value()));
}

// Parent errors and cancellation are not caught here, because layerRead, wrapped around this
// procedure, sets the state for them. For a 5-byte chunk read with nbytes 3, calls return 3, then
// 2; the next one reads the closing CR LF and a new header.
Future<int> chunkedReadOnce(Ref<ChunkedStreamReader> r, uint8_t* p, int nbytes) {
  if (r->chunkSize == 0) {
    auto h = co_await readHeader(r);
    if (!h) setErrorAndRaise(*r, ChunkedStreamProtocolError(toString(h.error())));
    r->chunkSize = h.value();
    if (r->chunkSize == 0) {
      r->lastChunkRead = true;
      r->state = AsyncStreamState::Finished;
      co_return 0;
    }
  }
  int n = int(std::min<uint64_t>(r->chunkSize, uint64_t(nbytes)));
  int k = co_await readOnce(r->rsource, p, n);
  // The parent ended inside a chunk. Only the zero chunk is a proper end, so this must not pass
  // for one.
  if (k == 0) setErrorAndRaise(*r, ChunkedStreamIncompleteError("Incomplete chunk received"));
  r->chunkSize -= uint64_t(k);
  co_return k;
}

// Digits come out lowest first and are then reversed: 26 gives A, then 1, stored as "1A" plus CR
// LF, and 4 is returned. The do-while makes 0 yield one digit. buf needs room for the digits and
// two more bytes.
int setChunkSize(uint8_t* buf, uint64_t length) {
  int n = 0;
  char tmp[16];
  do {
    tmp[n++] = utils::kHexUpper[length & 0xF];
    length >>= 4;
  } while (length != 0);
  for (int i = 0; i < n; ++i) buf[i] = uint8_t(tmp[n - 1 - i]);
  buf[n] = '\r';
  buf[n + 1] = '\n';
  return n + 2;
}

// Releases the lock on each way out of the coroutine, exceptions included. Create it only after
// acquire has completed, or a cancelled wait would release a lock it does not hold.
struct LockGuard {
  Ref<AsyncLock> lock;
  ~LockGuard() { lock->release2(); }
};

Future<void> chunkedWrite(Ref<ChunkedStreamWriter> w, const uint8_t* p, int nbytes) {
  co_await w->lock->acquire();
  LockGuard guard{w->lock};
  // A zero-size chunk would end the body for the receiver, so an empty write sends nothing.
  if (nbytes == 0) co_return;
  SVP_ASSERT(uint64_t(nbytes) <= 0xFFFFFFFFull, "chunk larger than 4294967295 bytes");
  // Ten bytes hold the largest header the assertion admits: eight hex digits and CR LF.
  std::vector<uint8_t> header(10);
  int hlen = setChunkSize(header.data(), uint64_t(nbytes));
  static const uint8_t kCrlf[2] = {'\r', '\n'};
  try {
    co_await write(w->wsource, header.data(), hlen);
    co_await write(w->wsource, p, nbytes);
    co_await write(w->wsource, kCrlf, 2);
  } catch (const CancelledError&) {
    w->state = AsyncStreamState::Stopped;
    throw;
  } catch (const AsyncStreamError&) {
    setErrorAndRaise(*w, std::current_exception());
  }
}

Future<void> chunkedFinish(Ref<ChunkedStreamWriter> w) {
  // Waiting for the lock puts the last chunk after any write that already holds it, not in the
  // middle of that write's chunk.
  co_await w->lock->acquire();
  LockGuard guard{w->lock};
  static const uint8_t kLast[5] = {'0', '\r', '\n', '\r', '\n'};
  try {
    co_await write(w->wsource, kLast, 3);
    co_await write(w->wsource, kLast + 3, 2);
  } catch (const CancelledError&) {
    w->state = AsyncStreamState::Stopped;
    throw;
  } catch (const AsyncStreamError&) {
    setErrorAndRaise(*w, std::current_exception());
  }
}

}  // namespace

Ref<ChunkedStreamReader> newChunkedStreamReader(const AsyncStreamReaderRef& rsource, int bufferSize) {
  return newSimpleLayerReader<ChunkedStreamReader, chunkedReadOnce>(rsource, bufferSize);
}

Ref<ChunkedStreamWriter> newChunkedStreamWriter(const AsyncStreamWriterRef& wsource) {
  auto w = makeRef<ChunkedStreamWriter>();
  w->wsource = wsource;
  w->tsource = wsource->tsource;
  w->lock = newAsyncLock();
  auto v = initSimpleVtbl([](AsyncStreamWriterRef s, const uint8_t* p, int n) {
    return chunkedWrite(Ref<ChunkedStreamWriter>(static_cast<ChunkedStreamWriter*>(s.get())), p, n);
  });
  v.finish = [](AsyncStreamWriter& s) {
    return chunkedFinish(Ref<ChunkedStreamWriter>(static_cast<ChunkedStreamWriter*>(&s)));
  };
  init(AsyncStreamWriterRef(w), std::move(v));
  return w;
}

}  // namespace orvane
