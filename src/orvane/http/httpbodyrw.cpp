/*
 * Joins a stack of stream layers into one reader or writer, and sends buffers of any length
 * through a write call that takes an int. A new body object is initialised over the first layer,
 * where reads and writes enter, and it keeps the whole stack so that closing reaches the layers
 * below. `bstate` moves from Alive through Closing to Closed, so just the first close does the
 * work and lowers the counter raised at creation.
 */
#include "orvane/http/httpbodyrw.hpp"

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"

namespace orvane {

namespace {
const std::string kReaderTracker = "http.body.reader";
const std::string kWriterTracker = "http.body.writer";

Future<void> closeReaderImpl(HttpBodyReaderRef r) {
  r->bstate = HttpState::Closing;
  std::vector<AnyFuture> pending;
  for (auto it = r->streams.rbegin(); it != r->streams.rend(); ++it) pending.emplace_back(orvane::closeWait(*it));
  pending.emplace_back(orvane::closeWait(AsyncStreamReaderRef(r)));
  co_await noCancel(allFutures(pending));
  r->bstate = HttpState::Closed;
  untrackCounter(kReaderTracker);
}

Future<void> closeWriterImpl(HttpBodyWriterRef w) {
  w->bstate = HttpState::Closing;
  std::vector<AnyFuture> pending;
  for (auto it = w->streams.rbegin(); it != w->streams.rend(); ++it) pending.emplace_back(orvane::closeWait(*it));
  co_await noCancel(allFutures(pending));
  // The writer itself closes after its layers have finished, while a reader closes together with
  // its own.
  co_await noCancel(orvane::closeWait(AsyncStreamWriterRef(w)));
  w->bstate = HttpState::Closed;
  untrackCounter(kWriterTracker);
}

Future<void> done() {
  auto f = newFuture<void>();
  complete(f);
  return f;
}
}  // namespace

HttpBodyReaderRef newHttpBodyReader(std::vector<AsyncStreamReaderRef> streams) {
  if (streams.empty()) results::raiseAssertionDefect("At least one stream must be added");
  auto r = makeRef<HttpBodyReader>();
  r->streams = std::move(streams);
  init(AsyncStreamReaderRef(r), r->streams.front());
  r->tsource = r->streams.front()->tsource;
  trackCounter(kReaderTracker);
  return r;
}

HttpBodyWriterRef newHttpBodyWriter(std::vector<AsyncStreamWriterRef> streams) {
  if (streams.empty()) results::raiseAssertionDefect("At least one stream must be added");
  auto w = makeRef<HttpBodyWriter>();
  w->streams = std::move(streams);
  init(AsyncStreamWriterRef(w), w->streams.front());
  w->tsource = w->streams.front()->tsource;
  trackCounter(kWriterTracker);
  return w;
}

Future<void> closeWait(const HttpBodyReaderRef& reader) {
  // Any close after the first gets a finished future at once, even while the first is still
  // running.
  if (reader->bstate != HttpState::Alive) return done();
  return closeReaderImpl(reader);
}

Future<void> closeWait(const HttpBodyWriterRef& writer) {
  if (writer->bstate != HttpState::Alive) return done();
  return closeWriterImpl(writer);
}

namespace {
constexpr size_t kLargestPiece = size_t(1) << 30;
// A client that reads takes each piece of this size well within
// kWriteStallGrace, even over a slow link.
constexpr size_t kMarkedPiece = 64 * 1024;
}  // namespace

Future<void> writeAll(AsyncStreamWriterRef writer, const uint8_t* p, size_t n) {
  return writeAll(std::move(writer), p, n, nullptr);
}

Future<void> writeAll(AsyncStreamWriterRef writer, const uint8_t* p, size_t n, ConnectionActivityRef activity) {
  const size_t most = activity ? kMarkedPiece : kLargestPiece;
  std::exception_ptr failure;
  while (n > 0) {
    // With an activity, 150000 bytes go out as 65536, 65536 and 18928; without one they fit a
    // single piece.
    const size_t piece = std::min(n, most);
    auto writing = write(writer, p, static_cast<int>(piece));
    // A write that finished at once is no stall, so just the ones that wait are counted.
    const bool stalls = activity && !writing.finished();
    if (stalls) activity->writeStalls();
    try {
      if (stalls && activity->writeTimeout != InfiniteDuration) {
        auto bounded = wait(writing, activity->writeTimeout);
        co_await bounded;
      } else {
        co_await writing;
      }
    } catch (const AsyncTimeoutError&) {
      failure = std::make_exception_ptr(
          WriteDeadlineError("answer not read within " + std::to_string(milliseconds(activity->writeTimeout)) + " ms"));
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached after success, timeout and failure alike, because the handlers above store the error
    // instead of leaving; otherwise the connection would stay counted as stalled.
    if (stalls) activity->writeMoves();
    if (failure) break;
    p += piece;
    n -= piece;
  }
  if (failure) std::rethrow_exception(failure);
}

bool hasOverflow(const HttpBodyReaderRef& reader) {
  if (reader->streams.size() == 1) return false;
  if (!atEof(reader->streams.front())) return false;
  // The top layer is at its end here, so any lower layer that is not holds bytes past the body.
  for (size_t i = 1; i < reader->streams.size(); ++i)
    if (!atEof(reader->streams[i])) return true;
  return false;
}

}  // namespace orvane
