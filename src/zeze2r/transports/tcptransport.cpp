#include "zeze2r/transports/tcptransport.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "orvane/combinators.hpp"
#include "orvane/loop.hpp"
#include "orvane/on_cancel.hpp"
#include "strelko/log.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

using orvane::StreamTransportRef;

namespace {

// From a connected or bound TCP socket's address, which always converts.
MultiAddress tcpAddress(const orvane::TransportAddress& a, const char* what) {
  auto ma = MultiAddress::init(a, IPPROTO_TCP);
  if (!ma) results::raiseDefect("Defect", std::string(what) + ": " + ma.error());
  return ma.value();
}

std::string optionalText(const std::optional<MultiAddress>& ma) {
  return ma ? "some(" + toString(*ma) + ")" : std::string("none()");
}

// The socket's local and remote addresses, or the system's error text.
bool socketAddresses(const StreamTransportRef& socket, orvane::TransportAddress& local,
                     orvane::TransportAddress& remote, std::string& failure) {
  try {
    local = orvane::localAddress(socket);
    remote = orvane::remoteAddress(socket);
    return true;
  } catch (const orvane::TransportOsError& e) {
    failure = e.message();
    return false;
  }
}

Future<void> closeAll(std::vector<orvane::AnyFuture> closes) { return orvane::noCancel(orvane::allFutures(closes)); }

// One task per wrapped socket: once the socket is closed, by whoever, the
// socket leaves `clients` and its connection is closed. Never fails.
Future<void> trackClose(TcpTransportRef t, StreamTransportRef client, ConnectionRef conn, Direction dir) {
  co_await orvane::raises<>();
  co_await orvane::noCancel(orvane::join(client));
  SVP_TRACE("Cleaning up client", topics = "zeze2r tcptransport", ("addrs", toString(orvane::remoteAddress(client))),
            ("conn", conn->shortLog()));
  auto& list = t->clients[static_cast<size_t>(dir)];
  auto it = std::find(list.begin(), list.end(), client);
  if (it != list.end()) list.erase(it);
  co_await conn->close();
  SVP_TRACE("Cleaned up client", topics = "zeze2r tcptransport", ("addrs", toString(orvane::remoteAddress(client))),
            ("conn", conn->shortLog()));
}

}  // namespace

TcpTransportRef TcpTransport::create(orvane::EnumSet<orvane::ServerFlags> flags, UpgradeRef upgrader) {
  TcpTransportRef t(new TcpTransport(std::move(upgrader)));
  t->flags = flags;
  if (flags.has(orvane::ServerFlags::TcpNoDelay)) t->clientFlags.incl(orvane::SocketFlags::TcpNoDelay);
  return t;
}

bool TcpTransport::handles(const MultiAddress& address) const {
  return transportHandles(address) && match(patterns::TCP, address);
}

Future<void> TcpTransport::start(std::vector<MultiAddress> a) {
  return [](TcpTransportRef t, std::vector<MultiAddress> addrs) -> Future<void> {
    if (t->running) {
      SVP_WARN("TCP transport already running", topics = "zeze2r tcptransport");
      co_return;
    }
    SVP_TRACE("Starting TCP transport", topics = "zeze2r tcptransport");
    t->flags.incl(orvane::ServerFlags::ReusePort);
    auto tas = toTransportAddress(*t, addrs);
    if (!tas) throw TransportStartError(tas.error());
    std::vector<MultiAddress> supported;
    std::exception_ptr error;
    try {
      for (size_t i = 0; i < tas.value().size(); ++i) {
        orvane::StreamServerRef server;
        try {
          server = orvane::createStreamServer(tas.value()[i], {.flags = t->flags, .backlog = 2147483647});
        } catch (const orvane::TransportError& e) {
          throw TcpTransportError("transport error in TcpTransport start:" + e.message(), std::current_exception());
        }
        t->servers.push_back(server);
        SVP_TRACE("Listening on", topics = "zeze2r tcptransport", ("address", toString(addrs[i])));
        supported.push_back(tcpAddress(orvane::localAddress(server), "Can init from local address"));
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      std::vector<orvane::AnyFuture> closes;
      for (const auto& s : t->servers) closes.push_back(orvane::closeWait(s));
      co_await closeAll(std::move(closes));
      t->servers.clear();
      std::rethrow_exception(error);
    }
    co_await t->transportStart(std::move(supported));
    orvane::trackCounter(kTracker);
  }(TcpTransportRef(this), std::move(a));
}

Future<ConnectionRef> TcpTransport::accept() {
  return [](TcpTransportRef t) -> Future<ConnectionRef> {
    if (!t->running) throw newTransportClosedError();
    if (t->servers.empty()) throw TcpTransportError("No listeners configured");
    if (t->acceptFuts.empty())
      for (const auto& s : t->servers) t->acceptFuts.push_back(orvane::accept(s));
    Future<StreamTransportRef> finished;
    SVP_ON_CANCEL(finished = co_await orvane::one(t->acceptFuts), for (const auto& f
                                                                       : t->acceptFuts) orvane::cancelSoon(f));
    // The finished accept is replaced before its result is looked at, so
    // every listener always has one pending. A stop that emptied the lists
    // meanwhile leaves nothing to hand out.
    auto it = std::find(t->acceptFuts.begin(), t->acceptFuts.end(), finished);
    const size_t index = static_cast<size_t>(it - t->acceptFuts.begin());
    if (it == t->acceptFuts.end() || index >= t->servers.size()) {
      if (finished.completed()) co_await closeQuietly(finished.value());
      throw newTransportClosedError();
    }
    *it = orvane::accept(t->servers[index]);
    if (finished.cancelled()) {
      for (const auto& f : t->acceptFuts) orvane::cancelSoon(f);
      throw orvane::CancelledError("Future operation cancelled!");
    }
    if (finished.failed()) {
      try {
        std::rethrow_exception(finished.error());
      } catch (const orvane::TransportTooManyError& e) {
        SVP_DEBUG("Too many files opened", topics = "zeze2r tcptransport", ("description", e.message()));
        co_return ConnectionRef();
      } catch (const orvane::TransportAbortedError& e) {
        SVP_DEBUG("Connection aborted", topics = "zeze2r tcptransport", ("description", e.message()));
        co_return ConnectionRef();
      } catch (const orvane::TransportUseClosedError&) {
        throw newTransportClosedError(std::current_exception());
      } catch (const orvane::TransportOsError& e) {
        throw TcpTransportError("TransportOs error in accept:" + e.message(), std::current_exception());
      } catch (const orvane::TransportError& e) {
        throw TcpTransportError("TransportError in accept: " + e.message(), std::current_exception());
      }
    }
    StreamTransportRef socket = finished.value();
    if (!t->running) {
      co_await closeQuietly(socket);
      throw newTransportClosedError();
    }
    orvane::TransportAddress local, remote;
    std::string failure;
    if (!socketAddresses(socket, local, remote, failure)) {
      co_await closeQuietly(socket);
      SVP_DEBUG("Cannot read address", topics = "zeze2r tcptransport", ("description", failure));
      co_return ConnectionRef();
    }
    co_return t->connHandler(socket, tcpAddress(remote, "Can initialize from remote address"),
                             tcpAddress(local, "Can initialize from local address"), Direction::In);
  }(TcpTransportRef(this));
}

Future<ConnectionRef> TcpTransport::dial(std::string, MultiAddress address, std::optional<PeerId>, Direction) {
  return [](TcpTransportRef t, MultiAddress ma) -> Future<ConnectionRef> {
    if (t->stopping) throw newTransportClosedError();
    auto ta = initTAddress(ma);
    if (!ta) throw TcpTransportError("Unsupported address: " + toString(ma));
    SVP_TRACE("Dialing remote peer", topics = "zeze2r tcptransport", ("address", toString(ma)));
    orvane::TransportAddress localAddr;
    if (t->networkReachability == NetworkReachability::NotReachable && !t->addrs.empty()) {
      auto self = initTAddress(t->addrs[0]);
      if (!self) results::raiseDefect("Defect", "self address is valid: " + self.error());
      localAddr = self.value();
      t->clientFlags.incl(orvane::SocketFlags::ReusePort);
    }
    StreamTransportRef socket;
    try {
      socket = co_await orvane::connect(ta.value(), orvane::DefaultStreamBufferSize, localAddr, t->clientFlags,
                                        orvane::DualStackType::Auto);
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const results::CatchableError& e) {
      throw TcpTransportError("TcpTransport dial error: " + e.message(), std::current_exception());
    }
    if (t->stopping) {
      co_await closeQuietly(socket);
      throw newTransportClosedError();
    }
    orvane::TransportAddress local, remote;
    std::string failure;
    if (!socketAddresses(socket, local, remote, failure)) {
      co_await closeQuietly(socket);
      throw TcpTransportError("MultiAddress.init error in dial: " + failure);
    }
    co_return t->connHandler(socket, tcpAddress(remote, "remote address is valid"),
                             tcpAddress(local, "local address is valid"), Direction::Out);
  }(TcpTransportRef(this), std::move(address));
}

ConnectionRef TcpTransport::connHandler(StreamTransportRef client, std::optional<MultiAddress> observedAddr,
                                        std::optional<MultiAddress> localAddr, Direction dir) {
  SVP_TRACE("Handling tcp connection", topics = "zeze2r tcptransport", ("address", optionalText(observedAddr)),
            ("dir", dir), ("clients", clients[0].size() + clients[1].size()));
  OrvaneStreamRef conn =
      OrvaneStream::init(client, dir, connectionsTimeout, std::move(observedAddr), std::move(localAddr));
  clients[static_cast<size_t>(dir)].push_back(client);
  trackFut(closeFuts, trackClose(TcpTransportRef(this), client, conn, dir));
  return conn;
}

Future<void> TcpTransport::stop() {
  return [](TcpTransportRef t) -> Future<void> {
    co_await orvane::raises<>();
    SVP_TRACE("Stopping TCP transport", topics = "zeze2r tcptransport");
    t->stopping = true;
    if (t->running) {
      co_await orvane::noCancel(t->transportStop());
      std::vector<orvane::AnyFuture> closes;
      for (const auto& s : t->servers) closes.push_back(orvane::closeWait(s));
      for (const auto& list : t->clients)
        for (const auto& c : list) closes.push_back(orvane::closeWait(c));
      co_await closeAll(std::move(closes));
      t->servers.clear();
      for (const auto& f : t->acceptFuts)
        if (f.completed()) co_await orvane::closeWait(f.value());
      t->acceptFuts.clear();
      co_await closeAll(std::vector<orvane::AnyFuture>(t->closeFuts.begin(), t->closeFuts.end()));
      t->closeFuts.clear();
      const size_t left = t->clients[0].size() + t->clients[1].size();
      if (left > 0) SVP_WARN("Couldn't clean up clients", topics = "zeze2r tcptransport", ("len", left));
      SVP_TRACE("Transport stopped", topics = "zeze2r tcptransport");
      orvane::untrackCounter(kTracker);
    } else {
      SVP_WARN("TCP transport already stopped", topics = "zeze2r tcptransport");
      SVP_ASSERT(t->clients[0].empty(), "No incoming connections possible without start");
      std::vector<orvane::AnyFuture> closes;
      for (const auto& c : t->clients[1]) closes.push_back(orvane::closeWait(c));
      co_await closeAll(std::move(closes));
      co_await closeAll(std::vector<orvane::AnyFuture>(t->closeFuts.begin(), t->closeFuts.end()));
      t->closeFuts.clear();
    }
    t->stopping = false;
  }(TcpTransportRef(this));
}

}  // namespace zeze2r
