#include "zeze2r/transports/transport.hpp"

#include "orvane/combinators.hpp"
#include "strelko/log.hpp"
#include "zeze2r/wire.hpp"

namespace zeze2r {

namespace {

constexpr orvane::SrcLoc kLoc{"Transport", "transport", 1};

Future<void> completed() {
  auto f = orvane::newFuture<void>(&kLoc);
  orvane::complete(f);
  return f;
}

}  // namespace

TransportClosedError newTransportClosedError(std::exception_ptr parent) {
  return TransportClosedError("Transport closed, no more connections!", std::move(parent));
}

std::string toString(const std::vector<MultiAddress>& addrs) {
  std::string s = "@[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) s += ", ";
    s += toString(addrs[i]);
  }
  s += "]";
  return s;
}

Future<void> Transport::start(std::vector<MultiAddress> a) { return transportStart(std::move(a)); }

Future<void> Transport::transportStart(std::vector<MultiAddress> a) {
  SVP_TRACE("starting transport on addrs", topics = "zeze2r transport", ("address", toString(a)));
  addrs = std::move(a);
  running = true;
  onRunning->fire();
  return completed();
}

Future<void> Transport::stop() { return transportStop(); }

Future<void> Transport::transportStop() {
  SVP_TRACE("stopping transport", topics = "zeze2r transport", ("address", toString(addrs)));
  running = false;
  onStop->fire();
  return completed();
}

Future<ConnectionRef> Transport::accept() {
  results::raiseAssertionDefect("[Transport.accept] abstract method not implemented!");
}

Future<ConnectionRef> Transport::dial(std::string, MultiAddress, std::optional<PeerId>, Direction) {
  results::raiseAssertionDefect("[Transport.dial] abstract method not implemented!");
}

Future<MuxerRef> Transport::upgrade(ConnectionRef conn, std::optional<PeerId> peerId) {
  if (!upgrader) results::raiseDefect("NilAccessDefect", "cannot dispatch; dispatcher is nil");
  return upgrader->upgrade(std::move(conn), std::move(peerId));
}

bool Transport::handles(const MultiAddress& address) const { return transportHandles(address); }

bool Transport::transportHandles(const MultiAddress& address) const {
  auto codes = protocols(address);
  if (!codes) return false;
  for (MultiCodec c : codes.value())
    if (c == mc::p2pCircuit) return false;
  return true;
}

results::Result<std::vector<orvane::TransportAddress>, std::string> toTransportAddress(
    const Transport& transport, const std::vector<MultiAddress>& addrs) {
  std::vector<orvane::TransportAddress> out;
  for (const MultiAddress& ma : addrs) {
    if (!transport.handles(ma)) return results::err("unsupported address: " + toString(ma));
    auto ta = initTAddress(ma);
    if (!ta) return results::err("cannot use non-wire address: " + toString(ma) + ", " + ta.error());
    out.push_back(ta.value());
  }
  if (out.empty()) return results::err(std::string("no addr was provided."));
  return results::ok(std::move(out));
}

Future<void> closeQuietly(orvane::StreamTransportRef socket) {
  if (!socket) return completed();
  // closeWait never fails and ignores cancellation.
  return orvane::closeWait(socket);
}

}  // namespace zeze2r
