/*
 * Wraps the stream of a relayed circuit, passing reads and writes through while a byte budget and
 * a timer can end it. `create` starts the timer against the wrapped stream, `write` charges the
 * budget, and `closeImpl` and `resetImpl` cancel the timer before they end the stream and then the
 * wrapper. `isRelayed` follows `getWrapped` downwards to find such a wrapper at any depth.
 */
#include "zeze2r/protocols/connectivity/relay/rconn.hpp"

#include "orvane/combinators.hpp"

namespace zeze2r::relay {

namespace {

// Closes the wrapped stream once the lifetime has passed; nothing when it
// closed before. Raises: CancelledError.
Future<void> checkDurationConnection(ConnectionRef stream, uint32_t seconds) {
  co_await orvane::raises<orvane::CancelledError>();
  auto closed = stream->join();
  bool ended = co_await orvane::withTimeout(closed, orvane::seconds(seconds));
  if (!ended) co_await stream->close();
}

}  // namespace

RelayConnectionRef RelayConnection::create(ConnectionRef stream, uint32_t limitDuration, uint64_t limitData) {
  RelayConnectionRef c(new RelayConnection());
  c->stream = std::move(stream);
  c->limitDuration = limitDuration;
  c->limitData = limitData;
  c->dir = c->stream->dir;
  c->initStream();
  // The check is given the wrapped stream and not `c`, so it holds no reference to the wrapper
  // that stores its future.
  if (limitDuration != 0) c->durationCheckFut = checkDurationConnection(c->stream, limitDuration);
  return c;
}

void RelayConnection::initStream() {
  if (objName.empty()) objName = kClassName;
  connectionInitStream();
}

Future<int> RelayConnection::readOnce(uint8_t* pbytes, int nbytes) {
  activity = true;
  return stream->readOnce(pbytes, nbytes);
}

Future<void> RelayConnection::write(std::vector<uint8_t> msg) {
  // Counted before the first wait, so back-to-back writes are charged in
  // the order they were issued.
  dataSent += msg.size();
  // The total is not lowered after a refusal. With a limit of 100 and 90 sent, a write of 20 makes
  // 110 and is refused, and a later write of 5 makes 115 and is refused too. Reaching exactly 100
  // is allowed.
  if (limitData != 0 && dataSent > limitData) {
    return [](RelayConnectionRef self) -> Future<void> {
      co_await orvane::raises<LPStreamError, orvane::CancelledError>();
      co_await self->close();
      throw LPStreamLimitError("Relayed connection data limit reached");
    }(RelayConnectionRef(this));
  }
  activity = true;
  return stream->write(std::move(msg));
}

Future<void> RelayConnection::closeImpl() {
  if (durationCheckFut && !durationCheckFut.finished()) orvane::cancelSoon(durationCheckFut);
  // `self` is a parameter, not a capture: parameters live in the coroutine's frame, while captures
  // would die with the temporary lambda at the first wait.
  return [](RelayConnectionRef self) -> Future<void> {
    co_await orvane::raises<>();
    co_await self->stream->close();
    co_await self->connectionCloseImpl();
  }(RelayConnectionRef(this));
}

Future<void> RelayConnection::resetImpl() {
  if (durationCheckFut && !durationCheckFut.finished()) orvane::cancelSoon(durationCheckFut);
  return [](RelayConnectionRef self) -> Future<void> {
    co_await orvane::raises<>();
    co_await self->stream->resetStream();
    co_await self->connectionCloseImpl();
  }(RelayConnectionRef(this));
}

bool isRelayed(ConnectionRef conn) {
  while (conn) {
    if (dynamic_cast<RelayConnection*>(conn.get())) return true;
    // A null link ends the walk, so a null `conn` gives false.
    conn = conn->getWrapped();
  }
  return false;
}

}  // namespace zeze2r::relay
