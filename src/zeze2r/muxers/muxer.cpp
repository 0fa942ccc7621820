/*
 * Supplies the base behaviour of a muxer: opening a stream is a fatal assertion, closing closes
 * the connection, and the read loop completes at once.
 */
#include "zeze2r/muxers/muxer.hpp"

#include "results/errors.hpp"

namespace zeze2r {

Future<ConnectionRef> Muxer::newStream(std::string, bool) {
  results::raiseAssertionDefect("[Muxer.newStream] abstract method not implemented!");
}

namespace {

Future<void> baseClose(MuxerRef m) {
  co_await orvane::raises<>();
  // Without a connection, closing succeeds and does nothing.
  if (m->connection) co_await m->connection->close();
}

}  // namespace

Future<void> Muxer::close() { return baseClose(MuxerRef(this)); }

Future<void> Muxer::handle() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

std::string Muxer::shortLog() const { return zeze2r::shortLog(connection); }

std::string shortLog(const Muxer* m) { return m ? m->shortLog() : std::string("nil"); }

}  // namespace zeze2r
