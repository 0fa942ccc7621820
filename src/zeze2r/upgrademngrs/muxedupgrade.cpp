/*
 * Turns a raw connection into a running muxer through two negotiations, one for a secure channel
 * and one, over the secured connection, for a multiplexer. The public coroutine methods pass a
 * counted reference to the upgrader into a body function, which keeps it alive while the body is
 * suspended. upgradeBody drives the sequence through Upgrade::secure and muxBody and does the
 * cleanup after an LPError. The lambda built in create is copied into each new muxer and leads to
 * handleStream, which runs later with references of its own.
 */
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"

namespace zeze2r {

namespace {

// Never fails: every outcome ends with the stream closed.
Future<void> handleStream(MultistreamSelectRef ms, PeerReadinessRef wait, ConnectionRef stream) {
  co_await orvane::raises<>();
  SVP_TRACE("Starting stream handler", ("stream", shortLog(stream)));
  bool normal = false;
  try {
    bool ready = true;
    if (wait) {
      Future<bool> r = wait->waitForPeerReady(stream->peerId, PeerReadyTimeout);
      ready = co_await r;
      if (!ready) SVP_DEBUG("Timed out waiting for peer ready before handling stream", ("stream", shortLog(stream)));
    }
    // A peer that was not ready in time gets no protocol negotiation; its stream goes straight to
    // the close.
    if (ready) {
      Future<void> handled = MultistreamSelect::handle(ms, stream, false);
      co_await handled;
      normal = true;
    }
  } catch (const results::CatchableError&) {
    // a cancellation or a failure: the stream is closed below
  }
  // The catch above has swallowed a cancellation by now, so a cancelled handler gets here too, and
  // noCancel lets the close run to its end.
  co_await orvane::noCancel(stream->closeWithEOF());
  if (normal) SVP_TRACE("Stream handler done", ("stream", shortLog(stream)));
}

Future<std::optional<MuxerRef>> muxBody(MuxedUpgradeRef self, ConnectionRef conn) {
  co_await orvane::raises<LPStreamError, MultiStreamError, orvane::CancelledError>();
  SVP_TRACE("Muxing connection", topics = "zeze2r muxedupgrade", ("secureConn", shortLog(conn)));
  // With no provider there is nothing to negotiate. The empty result becomes an UpgradeFailedError
  // in upgradeBody.
  if (self->muxers.empty()) {
    SVP_WARN("no muxers registered, skipping upgrade flow", topics = "zeze2r muxedupgrade",
             ("secureConn", shortLog(conn)));
    co_return std::nullopt;
  }
  std::vector<std::string> codecs;
  for (const MuxerProvider& m : self->muxers) codecs.push_back(m.codec);
  // The two ends take opposite roles: the dialer proposes from the list and the listener answers
  // from it.
  Future<std::string> negotiated = conn->dir == Direction::Out ? MultistreamSelect::select(conn, codecs)
                                                               : MultistreamSelect::handle(conn, codecs, {}, false);
  const std::string muxerName = co_await negotiated;
  // An empty or "na" answer finds no provider here, so a negotiation without agreement ends as no
  // muxer, not as an exception.
  std::optional<MuxerProvider> provider = self->getMuxerByCodec(muxerName);
  if (!provider) {
    SVP_DEBUG("no muxer available, early exit", topics = "zeze2r muxedupgrade", ("secureConn", shortLog(conn)),
              ("muxerName", muxerName));
    co_return std::nullopt;
  }
  SVP_TRACE("Found a muxer", topics = "zeze2r muxedupgrade", ("secureConn", shortLog(conn)), ("muxerName", muxerName));
  MuxerRef muxer = provider->newMuxer(conn);
  // Set before handle() starts, because the read loop may need the handler for the first stream
  // the peer opens.
  muxer->streamHandler = self->streamHandler;
  // The future is stored and not awaited: the read loop goes on after the upgrade has returned.
  muxer->handler = muxer->handle();
  co_return muxer;
}

Future<MuxerRef> upgradeBody(MuxedUpgradeRef self, ConnectionRef conn, std::optional<PeerId> peerId) {
  co_await orvane::raises<LPError, orvane::CancelledError>();
  SVP_TRACE("Upgrading connection", topics = "zeze2r muxedupgrade", ("conn", shortLog(conn)), ("direction", conn->dir));
  SecureConnRef sconn;
  MuxerRef muxer;
  // C++ does not allow co_await inside a catch block, so the error is kept here and the closing is
  // done after the try statement.
  std::exception_ptr failure;
  try {
    Future<SecureConnRef> secured = self->secure(conn, std::move(peerId));
    sconn = co_await secured;
    if (!sconn) throw UpgradeFailedError("unable to secure connection, stopping upgrade");
    Future<std::optional<MuxerRef>> muxed = self->mux(sconn);
    std::optional<MuxerRef> m = co_await muxed;
    if (!m) throw UpgradeFailedError("a muxer is required for outgoing connections");
    muxer = *m;
    // Tested last, since the connection may have closed while the muxer was being negotiated.
    if (sconn->closed()) throw UpgradeFailedError("Connection closed or missing peer info, stopping upgrade");
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const LPError&) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed upgrade ends the connection: the secured one (which takes
    // the raw one with it) when it exists, else the raw one.
    if (sconn) co_await orvane::noCancel(sconn->close());
    // Runs whether or not sconn existed, so conn may be closed a second time after the secured
    // connection.
    co_await orvane::noCancel(conn->close());
    // Rethrown only after the closes, so the caller gets the original error with the closing
    // already done.
    std::rethrow_exception(failure);
  }
  SVP_TRACE("Upgraded connection", topics = "zeze2r muxedupgrade", ("conn", shortLog(conn)), ("sconn", shortLog(sconn)),
            ("direction", conn->dir));
  co_return muxer;
}

}  // namespace

// The handler copies ms and connManager when it is built, so both fields are set first, and
// replacing them later does not reach it. Capturing u would also make a reference cycle, as u owns
// the handler.
MuxedUpgradeRef MuxedUpgrade::create(std::vector<MuxerProvider> muxers, std::vector<SecureRef> secureManagers,
                                     MultistreamSelectRef ms, PeerReadinessRef connManager) {
  MuxedUpgradeRef u(new MuxedUpgrade());
  u->muxers = std::move(muxers);
  u->secureManagers = std::move(secureManagers);
  u->ms = std::move(ms);
  u->connManager = std::move(connManager);
  // The handler holds what it needs, not the upgrader, which muxers may
  // outlive.
  u->streamHandler = [ms = u->ms, wait = u->connManager](ConnectionRef stream) {
    return handleStream(ms, wait, std::move(stream));
  };
  return u;
}

std::optional<MuxerProvider> MuxedUpgrade::getMuxerByCodec(const std::string& muxerName) const {
  // Tested before the search, so a provider registered under either name is never found.
  if (muxerName.empty() || muxerName == "na") return std::nullopt;
  for (const MuxerProvider& m : muxers)
    if (m.codec == muxerName) return m;
  return std::nullopt;
}

Future<std::optional<MuxerRef>> MuxedUpgrade::mux(ConnectionRef conn) {
  return muxBody(MuxedUpgradeRef(this), std::move(conn));
}

Future<MuxerRef> MuxedUpgrade::upgrade(ConnectionRef conn, std::optional<PeerId> peerId) {
  return upgradeBody(MuxedUpgradeRef(this), std::move(conn), std::move(peerId));
}

}  // namespace zeze2r
