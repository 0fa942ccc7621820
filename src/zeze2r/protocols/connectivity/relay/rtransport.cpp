/*
 * Opens circuits to remote peers through a relay and queues the circuits that arrive, so both look
 * like ordinary transport connections. Outgoing, `dial` appends the destination to the address and
 * `dialCircuit` splits it, reaches the relay and lets the client negotiate the circuit. Incoming,
 * callbacks that `start` installs on the client wrap each circuit and put it in the queue `accept`
 * reads from. `stop` removes those callbacks before it drains the queue.
 */
#include "zeze2r/protocols/connectivity/relay/rtransport.hpp"

#include "strelko/log.hpp"

namespace zeze2r::relay {

namespace {

constexpr const char* kTopics = "zeze2r relay relay-transport";

Future<void> completed() {
  auto f = orvane::newFuture<void>();
  orvane::complete(f);
  return f;
}

// The peer id of a /p2p/ part, from its text form's third piece.
std::optional<PeerId> peerIdOfPart(const MultiAddress& part) {
  const std::string text = toString(part);
  // Traced on the text `/p2p/X`: `a` is 0, `b` is 4, no third slash exists, and the piece runs
  // from index 5 to the end, giving `X`. A part without a value, such as `/p2p-circuit`, has no
  // second slash and gives nothing.
  size_t a = text.find('/');
  if (a == std::string::npos) return std::nullopt;
  size_t b = text.find('/', a + 1);
  if (b == std::string::npos) return std::nullopt;
  size_t c = text.find('/', b + 1);
  const std::string piece = text.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  if (piece.empty()) return std::nullopt;
  auto pid = PeerId::init(std::string_view(piece));
  if (!pid) return std::nullopt;
  return pid.value();
}

struct CircuitParts {
  MultiAddress relayAddr;
  PeerId relayId;
  PeerId dstId;
};

// The relay's address, the relay and the destination of a full circuit
// address. Raises: RelayDialError.
CircuitParts splitCircuit(const MultiAddress& address) {
  auto count = len(address);
  if (!count || count.value() < 4) throw RelayDialError("dial address not valid");
  const int64_t n = count.value();
  std::vector<MultiAddress> parts;
  for (int64_t i = 0; i < n; ++i) {
    auto p = getPart(address, i);
    if (!p) throw RelayDialError("dial address not valid");
    parts.push_back(std::move(p).value());
  }
  CircuitParts out;
  auto relayAddr = slice(address, 0, 4);
  if (!relayAddr) throw RelayDialError("dial address not valid");
  out.relayAddr = std::move(relayAddr).value();
  // Counted from the end, because the relay's own address varies in length. In an address of 5
  // parts ending in relay, circuit marker and destination, the relay is at index 2, the marker at
  // 3 and the destination at 4.
  auto relay = peerIdOfPart(parts[static_cast<size_t>(n - 3)]);
  if (!relay) throw RelayDialError("dial address not valid: Relay doesn't exist");
  auto dst = peerIdOfPart(parts[static_cast<size_t>(n - 1)]);
  if (!dst) throw RelayDialError("dial address not valid: Destination doesn't exist");
  out.relayId = *relay;
  out.dstId = *dst;
  return out;
}

}  // namespace

RelayTransportRef RelayTransport::create(RelayClientRef client, UpgradeRef upgrader) {
  RelayTransportRef t(new RelayTransport(std::move(upgrader)));
  t->client = std::move(client);
  t->queue = orvane::makeRef<orvane::AsyncQueue<ConnectionRef>>(AcceptQueueSize);
  t->running = true;
  return t;
}

Future<void> RelayTransport::start(std::vector<MultiAddress> a) {
  // A second `start` leaves the installed callbacks alone and doesn't reach the base class.
  if (selfRunning) {
    SVP_TRACE("Relay transport already running", topics = kTopics);
    return completed();
  }
  // A plain pointer: the transport outlives its handler, which stop clears.
  RelayTransport* self = this;
  // Lets the client ask for room before it answers a relay. The handler below has to test again,
  // since other circuits may be queued between that question and its own call.
  client->acceptFull = [self] { return self->queue->full(); };
  client->onNewConnection = [self](ConnectionRef conn, uint32_t duration, uint64_t data) -> Future<void> {
    co_await orvane::raises<orvane::CancelledError>();
    auto rconn = RelayConnection::create(conn, duration, data);
    if (self->queue->full()) {
      // Filled while the status was being written: nothing is queued.
      co_await rconn->close();
      co_return;
    }
    // No wait lies between the test for a full queue and this call, so there is still room.
    self->queue->addLastNoWait(ConnectionRef(rconn.get()));
    // Keeps the handler pending until the circuit has closed, instead of returning as soon as it
    // is queued.
    co_await conn->join();
  };
  selfRunning = true;
  auto base = transportStart(std::move(a));
  SVP_TRACE("Starting Relay transport", topics = kTopics);
  return base;
}

Future<void> RelayTransport::stop() {
  running = false;
  selfRunning = false;
  // The callbacks go before the first wait. Otherwise a circuit could be queued while an earlier
  // one is still closing, and the drain loop might not come to an end.
  client->onNewConnection = nullptr;
  client->acceptFull = nullptr;
  return [](RelayTransportRef self) -> Future<void> {
    co_await orvane::raises<>();
    while (!self->queue->empty()) {
      ConnectionRef c = self->queue->popFirstNoWait();
      co_await c->close();
    }
  }(RelayTransportRef(this));
}

Future<ConnectionRef> RelayTransport::accept() { return queue->popFirst(); }

// The host name and the direction are ignored: the address and the peer id determine the circuit.
// `address` ends at the circuit marker, and the destination's part is added below.
Future<ConnectionRef> RelayTransport::dial(std::string, MultiAddress address, std::optional<PeerId> peerId, Direction) {
  co_await orvane::raises<TransportDialError, orvane::CancelledError>();
  const RelayTransportRef self(this);
  if (!peerId) throw TransportDialError("Caught error in dial: no destination peer id");
  std::optional<std::string> failure;
  std::exception_ptr parent;
  ConnectionRef conn;
  try {
    // Joined as bytes, not re-parsed from text: a path-valued part (unix,
    // memorytransport) would swallow the rest of a re-parsed text.
    auto dstPart = MultiAddress::init(mc::p2p, std::span<const uint8_t>(peerId->data));
    if (!dstPart) throw LPError(dstPart.error());
    auto full = concat(address, dstPart.value());
    if (!full) throw LPError(full.error());
    conn = co_await self->dialCircuit(std::move(full).value());
  } catch (const orvane::CancelledError&) {
    // Cancellation passes through unchanged, while other caught failures become a
    // `TransportDialError` that carries the first error as its parent.
    throw;
  } catch (const results::CatchableError& e) {
    failure = e.message();
    parent = std::current_exception();
  }
  if (failure) throw TransportDialError("Caught error in dial: " + *failure, parent);
  co_return conn;
}

Future<ConnectionRef> RelayTransport::dialCircuit(MultiAddress address) {
  co_await orvane::raises<RelayDialError, orvane::CancelledError>();
  const RelayTransportRef self(this);
  const CircuitParts parts = splitCircuit(address);
  SVP_TRACE("Dial", topics = kTopics, ("relayPeerId", shortLog(parts.relayId)), ("dstPeerId", shortLog(parts.dstId)));
  const HostViewRef s = client->switchRef();
  RelayConnectionRef wrapper;
  std::exception_ptr failure;
  ConnectionRef result;
  try {
    std::vector<MultiAddress> relayAddrs{parts.relayAddr};
    // Both protocols are offered in one dial. The one the stream ends up with, read from
    // `stream->protocol` below, picks the handshake.
    std::vector<std::string> protos{std::string(RelayV2HopCodec), std::string(RelayV1Codec)};
    auto dialed = s->dial(parts.relayId, std::move(relayAddrs), std::move(protos), false);
    ConnectionRef stream = co_await dialed;
    // Set before the wrapper is made, because `RelayConnection::create` copies the direction at
    // that moment.
    stream->dir = Direction::Out;
    if (stream->protocol == RelayV1Codec) {
      auto v1 = client->dialPeerV1(stream, parts.dstId, std::vector<MultiAddress>{});
      result = co_await v1;
    } else {
      // Two zeros mean no timer and no byte budget here. The wrapper still makes `isRelayed` true
      // for this connection and for what is layered over it.
      wrapper = RelayConnection::create(stream, 0, 0);
      auto v2 = client->dialPeerV2(wrapper, parts.dstId, std::vector<MultiAddress>{});
      result = co_await v2;
    }
  } catch (const orvane::CancelledError&) {
    failure = std::current_exception();
  } catch (const RelayV1DialError& e) {
    failure =
        std::make_exception_ptr(RelayV1DialError("dial relay v1 failed: " + e.message(), std::current_exception()));
  } catch (const RelayV2DialError& e) {
    failure =
        std::make_exception_ptr(RelayV2DialError("dial relay v2 failed: " + e.message(), std::current_exception()));
  } catch (const results::CatchableError& e) {
    failure =
        std::make_exception_ptr(RelayDialError("dial relay peer failed: " + e.message(), std::current_exception()));
  }
  if (failure) {
    // Shielded from cancellation so that the close runs to its end even when the dial itself was
    // cancelled. `wrapper` is null if the v2 path was not reached.
    if (wrapper) co_await orvane::noCancel(wrapper->close());
    std::rethrow_exception(failure);
  }
  co_return result;
}

bool RelayTransport::handles(const MultiAddress& address) const {
  bool answer = false;
  if (protocols(address)) {
    auto n = len(address);
    if (n && n.value() >= 2) {
      auto last = getPart(address, n.value() - 1);
      // Only the last part counts. An address ending in `/p2p-circuit` is handled, while one with
      // the destination's `/p2p/` part after it is not, since `dial` takes that peer separately.
      // An address that can't be taken apart gives false, not an error.
      answer = last && match(patterns::CircuitRelay, last.value());
    }
  }
  SVP_TRACE("Handles return", topics = kTopics, ("ma", toString(address)), ("handles", answer));
  return answer;
}

}  // namespace zeze2r::relay
