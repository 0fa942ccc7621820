#pragma once
// Hosts for the relay tests: switches built by the builder over the
// in-memory transport (Noise, mplex, identify), each optionally with a
// relay client (a hop when asked) and an echo protocol; stopped and checked
// for balanced trackers when the test ends.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "../../dialer_fixture.hpp"
#include "../../switch_fixture.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/connectivity/relay/client.hpp"
#include "zeze2r/protocols/connectivity/relay/rtransport.hpp"
#include "zeze2r/protocols/connectivity/relay/utils.hpp"

namespace p2ptest {

namespace rl = zeze2r::relay;

inline std::vector<std::string> relayTrackerNames() {
  auto n = secureTrackerNames();
  n.push_back("RelayConnection");
  return n;
}

struct Host {
  SwitchRef sw;
  rl::RelayClientRef client;  // nil when built without a relay
  PeerId id() const { return sw->peerInfo()->peerId; }
  MultiAddress addr() const { return sw->peerInfo()->addrs.at(0); }
  // "<relay address>/p2p/<relay>/p2p-circuit".
  MultiAddress circuitVia(const Host& relay) const { return withPeer(relay.addr(), relay.id()) & ma("/p2p-circuit"); }
  rl::RelayTransportRef transport() const {
    for (const auto& t : sw->transports())
      if (auto* r = dynamic_cast<rl::RelayTransport*>(t.get())) return rl::RelayTransportRef(r);
    return nullptr;
  }
};

// `more` adds options to the builder before it builds.
inline Host makeHost(uint8_t seed, std::optional<rl::RelayClientConfig> relay, bool echo = true,
                     const std::function<void(SwitchBuilder&)>& more = {}) {
  RngRef rng = seededRng(seed);
  auto b = SwitchBuilder::create();
  b->withPrivateKey(PrivateKey::random(PKScheme::Secp256k1, rng.get()).value())
      .withAddresses({ma("/memorytransport/*")})
      .withWildcardResolver(false)
      .withRng(rng->drbg)
      .withNoise()
      .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
      .withTransport(
          [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); });
  Host h;
  if (relay) {
    h.client = rl::RelayClient::create(*relay);
    b->withCircuitRelay(rl::RelayRef(h.client.get()));
  }
  if (more) more(*b);
  h.sw = b->build();
  if (echo) h.sw->mount(LPProtocol::create({kEcho}, &echoHandler));
  return h;
}

class RelayHosts : public httptest::LeakCheck {
 protected:
  RelayHosts() : LeakCheck(relayTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
    (void)rl::relayMetrics();
  }
  std::deque<Host> hosts;
  Host& add(uint8_t seed, std::optional<rl::RelayClientConfig> relay = rl::RelayClientConfig{}) {
    hosts.push_back(makeHost(seed, relay));
    await(hosts.back().sw->start());
    return hosts.back();
  }
  static rl::RelayClientConfig hop(uint32_t duration = 120, uint64_t data = 131072) {
    rl::RelayClientConfig c;
    c.canHop = true;
    c.limitDuration = duration;
    c.limitData = data;
    return c;
  }
  void connect(const Host& from, const Host& to) {
    await(from.sw->connect(to.id(), {to.addr()}, false, true, Direction::Out));
  }
  void TearDown() override {
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) await(it->sw->stop());
    hosts.clear();
    drain();
    LeakCheck::TearDown();
  }
};

// Sends `data` on `conn` in chunks of `chunk` bytes, reading each one's
// echo before the next goes out; the bytes read back.
inline Future<Bytes> echoThrough(ConnectionRef conn, Bytes data, size_t chunk = 4096) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  Bytes back(data.size());
  for (size_t off = 0; off < data.size(); off += chunk) {
    const size_t n = std::min(chunk, data.size() - off);
    co_await conn->write(Bytes(data.begin() + off, data.begin() + off + n));
    co_await readExactly(conn, back.data() + off, static_cast<int64_t>(n));
  }
  co_return back;
}

}  // namespace p2ptest
