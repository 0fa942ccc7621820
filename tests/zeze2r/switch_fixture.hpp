#pragma once
// Switches for the switch tests: built as the consensus node builds its
// own (Noise, mplex 5 min / 5 min / 200, TCP with ReuseAddr, one total
// connection limit, identify, the wildcard resolver), listening on loopback
// and stopped when the test ends.

#include <string>
#include <vector>

#include "dialer_fixture.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/switch/switch.hpp"

namespace p2ptest {

// The builder with the consensus node's calls, in its order.
inline SwitchBuilderRef nodeBuilder(uint8_t seed, int64_t maxConnections, std::string agent,
                                    std::vector<MultiAddress> addrs = {ma("/ip4/127.0.0.1/tcp/0")}) {
  RngRef rng = seededRng(seed);
  PrivateKey key = PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
  auto b = SwitchBuilder::create();
  b->withPrivateKey(key)
      .withAddresses(std::move(addrs))
      .withWildcardResolver(true)
      .withIdentifyPusher(false)
      .withRng(rng->drbg)
      .withNoise()
      .withMaxConnections(maxConnections)
      .withAgentVersion(std::move(agent))
      .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
      .withTcpTransport({orvane::ServerFlags::ReuseAddr});
  return b;
}

inline std::vector<std::string> switchTrackerNames() { return secureTrackerNames(); }

// Drives the loop until `done` holds, for at most `maxMs` of real time,
// without arming a timer: usable while the test clock stands still (a
// queued no-op keeps each turn from blocking).
template <class F>
void pumpUntil(F done, int maxMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    orvane::callSoon([](orvane::RcObject*, void*) {}, nullptr);
    orvane::poll();
  }
}

template <class T>
T pumpAwait(const orvane::Future<T>& f, int maxMs = 10000) {
  pumpUntil([&] { return f.finished(); }, maxMs);
  EXPECT_TRUE(f.finished()) << "still pending after " << maxMs << " ms";
  if constexpr (std::is_void_v<T>) f.read();
  else return f.read();
}

inline double counterValue(metrics::Counter& c) {
  auto s = c.series({});
  return s.empty() ? 0 : s[0].value;
}

// The switch's first TCP listening address.
inline MultiAddress listenAddr(const SwitchRef& sw) { return sw->transports().at(0)->addrs.at(0); }

inline orvane::TransportAddress socketAddr(const SwitchRef& sw) {
  auto r = toTransportAddress(*sw->transports().at(0), {listenAddr(sw)});
  return r.value().at(0);
}

}  // namespace p2ptest
