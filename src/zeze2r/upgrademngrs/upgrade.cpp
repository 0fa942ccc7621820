/*
 * Holds the secure step that upgraders share and the counters of failed upgrades. Upgrade::secure
 * passes a counted reference to secureBody, which negotiates one of the managers' codecs in the
 * role set by the connection's direction and lets the matching channel run its handshake.
 */
#include "zeze2r/upgrademngrs/upgrade.hpp"

#include "strelko/log.hpp"

namespace zeze2r {

Future<MuxerRef> Upgrade::upgrade(ConnectionRef, std::optional<PeerId>) {
  results::raiseAssertionDefect("[Upgrade.upgrade] abstract method not implemented!");
}

metrics::Counter& failedUpgradesIncoming() {
  // The static is initialised once, on the first call, so the counter is created then and later
  // calls return the same one.
  static const auto c = metrics::newCounter("zeze2r_failed_upgrades_incoming", "incoming connections failed upgrades");
  return *c;
}

metrics::Counter& failedUpgradesOutgoing() {
  static const auto c = metrics::newCounter("zeze2r_failed_upgrades_outgoing", "outgoing connections failed upgrades");
  return *c;
}

namespace {

Future<SecureConnRef> secureBody(UpgradeRef self, ConnectionRef conn, std::optional<PeerId> peerId) {
  co_await orvane::raises<LPError, orvane::CancelledError>();
  if (self->secureManagers.empty()) throw UpgradeFailedError("No secure managers registered!");
  std::vector<std::string> codecs;
  for (const SecureRef& s : self->secureManagers) codecs.push_back(s->codec());
  Future<std::string> negotiated = conn->dir == Direction::Out ? MultistreamSelect::select(conn, codecs)
                                                               : MultistreamSelect::handle(conn, codecs, {}, false);
  const std::string codec = co_await negotiated;
  if (codec.empty()) throw UpgradeFailedError("Unable to negotiate a secure channel!");
  SVP_TRACE("Securing connection", topics = "zeze2r upgrade", ("conn", shortLog(conn)), ("codec", codec));
  SecureRef channel;
  for (const SecureRef& s : self->secureManagers) {
    if (s->codec() == codec) {
      channel = s;
      break;
    }
  }
  // The empty answer was refused above, so a miss here means the negotiation returned a codec that
  // was not in the list.
  SVP_ASSERT(channel, "the negotiated secure codec is not among the secure managers");
  Future<ConnectionRef> secured = channel->secure(conn, std::move(peerId));
  ConnectionRef sconn = co_await secured;
  // The cast is not checked at run time and relies on the channel returning a SecureConn. A null
  // result stays null, which upgradeBody tests for.
  co_return SecureConnRef(static_cast<SecureConn*>(sconn.get()));
}

}  // namespace

Future<SecureConnRef> Upgrade::secure(ConnectionRef conn, std::optional<PeerId> peerId) {
  return secureBody(UpgradeRef(this), std::move(conn), std::move(peerId));
}

}  // namespace zeze2r
