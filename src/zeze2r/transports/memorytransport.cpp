/*
 * Turns start, accept, dial and stop into operations on the process-wide listener table. Start
 * fixes the listen addresses; an accept registers the first of them, waits for a dialer and then
 * drops the listener, so an address can be dialled only while an accept is pending on it. Both
 * sides keep their stream in connections, which stop closes after it has ended a waiting accept.
 */
#include "zeze2r/transports/memorytransport.hpp"

#include "orvane/combinators.hpp"
#include "orvane/on_cancel.hpp"
#include "strelko/log.hpp"
#include "utils/hexdigits.hpp"

namespace zeze2r {

namespace {
constexpr orvane::SrcLoc kLoc{"MemoryTransport", "memorytransport", 1};
Future<void> completed() {
  auto f = orvane::newFuture<void>(&kLoc);
  orvane::complete(f);
  return f;
}
}  // namespace

MemoryTransportRef MemoryTransport::create(UpgradeRef upgrader, RngRef rng) {
  SVP_ASSERT(rng != nullptr, "Rng is nil");
  MemoryTransportRef t(new MemoryTransport(std::move(upgrader)));
  t->rng = std::move(rng);
  return t;
}

bool MemoryTransport::handles(const MultiAddress& address) const {
  return transportHandles(address) && match(patterns::Memory, address);
}

MultiAddress MemoryTransport::listenAddress(const MultiAddress& address) {
  if (toString(address) != "/memorytransport/*") return address;
  std::string text = "/memorytransport/";
  // Each byte gives two digits, high half first: 0xA7 becomes "A7", and 10 bytes give 20 digits.
  for (uint8_t b : generateBytes(rng.get(), 10)) {
    text += utils::kHexUpper[b >> 4];
    text += utils::kHexUpper[b & 0xF];
  }
  auto ma = MultiAddress::init(std::string_view(text));
  if (!ma) results::raiseDefect("Defect", "memory listen address: " + ma.error());
  return ma.value();
}

Future<void> MemoryTransport::start(std::vector<MultiAddress> a) {
  // A second start while running keeps the first one's addresses and ignores the new ones.
  if (running) return completed();
  SVP_TRACE("starting memory transport on addrs", topics = "zeze2r memorytransport", ("address", toString(a)));
  addrs.clear();
  for (const MultiAddress& ma : a) addrs.push_back(listenAddress(ma));
  running = true;
  onRunning->fire();
  return completed();
}

Future<ConnectionRef> MemoryTransport::accept() {
  return [](MemoryTransportRef t) -> Future<ConnectionRef> {
    if (!t->running) throw MemoryTransportError("Transport closed, no more connections!");
    // Only the first listen address is registered; a transport started
    // without one has nothing to listen on.
    if (t->addrs.empty()) throw newTransportClosedError();
    MemoryListener l = MemoryConnManager::getInstance().accept(toString(t->addrs[0]));
    // Kept where stop() can reach it: closing this copy fails the same future the accept waits on.
    t->listener = l;
    ConnectionRef conn;
    // Cancelling the accept closes the listener, which takes its address out of the table so that
    // no dialer finds it.
    SVP_ON_CANCEL(conn = co_await l.accept, l.close());
    t->connections.push_back(conn);
    t->listener.reset();
    co_return conn;
  }(MemoryTransportRef(this));
}

Future<ConnectionRef> MemoryTransport::dial(std::string, MultiAddress address, std::optional<PeerId>, Direction) {
  return [](MemoryTransportRef t, MultiAddress ma) -> Future<ConnectionRef> {
    MemoryListener l = MemoryConnManager::getInstance().dial(toString(ma));
    ConnectionRef conn = co_await l.dial();
    t->connections.push_back(conn);
    co_return conn;
  }(MemoryTransportRef(this), std::move(address));
}

Future<void> MemoryTransport::stop() {
  return [](MemoryTransportRef t) -> Future<void> {
    co_await orvane::raises<>();
    if (!t->running) co_return;
    SVP_TRACE("stopping memory transport", topics = "zeze2r memorytransport", ("address", toString(t->addrs)));
    // Cleared before the listener closes, so an accept called again after that failure raises at
    // once instead of registering anew.
    t->running = false;
    t->onStop->fire();
    if (t->listener) t->listener->close();
    std::vector<orvane::AnyFuture> closes;
    for (const auto& c : t->connections) closes.push_back(c->close());
    co_await orvane::noCancel(orvane::allFutures(closes));
  }(MemoryTransportRef(this));
}

}  // namespace zeze2r
