#include "zeze2r/stream/connection.hpp"

#include "orvane/timer.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

// Never fails: a cancellation while sleeping or checking ends it quietly.
Future<void> timeoutMonitor(ConnectionRef s) {
  co_await orvane::raises<>();
  try {
    for (;;) {
      co_await orvane::sleepAsync(s->timeout);
      // pollActivity: a stream closed on both sides is no longer watched.
      if (s->closed() && s->atEof()) break;
      if (s->activity) {
        s->activity = false;
        continue;
      }
      SVP_TRACE("Connection timed out", topics = "zeze2r connection", ("s", s->shortLog()));
      streamMetrics().streamTimeouts->inc(1, {s->objName, metricLabel(s->dir)});
      if (s->timeoutHandler) {
        SVP_TRACE("Calling timeout handler", topics = "zeze2r connection", ("s", s->shortLog()));
        auto handler = s->timeoutHandler;
        co_await handler();
      }
      break;
    }
  } catch (const orvane::CancelledError&) {
  }
}

}  // namespace

void Connection::initStream() { connectionInitStream(); }

void Connection::connectionInitStream() {
  if (objName.empty()) objName = kClassName;
  lpStreamInitStream();
  SVP_ASSERT(!timerTaskFut, "initStream called twice on a monitored connection");
  if (timeout > orvane::ZeroDuration) {
    SVP_TRACE("Monitoring for timeout", topics = "zeze2r connection", ("s", shortLog()), ("timeout", timeout));
    // The default handler closes; the monitor holds the connection while
    // it runs, so the handler needs no reference of its own.
    if (!timeoutHandler) {
      timeoutHandler = [this]() -> Future<void> {
        SVP_TRACE("Idle timeout expired, closing connection", topics = "zeze2r connection", ("s", shortLog()));
        return close();
      };
    }
    timerTaskFut = timeoutMonitor(ConnectionRef(this));
  }
}

Future<void> Connection::closeImpl() { return connectionCloseImpl(); }

Future<void> Connection::connectionCloseImpl() {
  SVP_TRACE("Closing connection", topics = "zeze2r connection", ("s", shortLog()));
  if (timerTaskFut && !timerTaskFut.finished()) {
    orvane::cancelSoon(timerTaskFut);
    timerTaskFut = Future<void>();
  }
  SVP_TRACE("Closed connection", topics = "zeze2r connection", ("s", shortLog()));
  return lpStreamCloseImpl();
}

ConnectionRef Connection::getWrapped() {
  results::raiseAssertionDefect("[Connection.getWrapped] abstract method not implemented!");
}

std::string Connection::shortLog() const { return zeze2r::shortLog(peerId) + ":" + toString(oid); }

}  // namespace zeze2r
