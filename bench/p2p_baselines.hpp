#pragma once
// Peer-to-peer baselines shared by the benchmark binaries that compare with
// them, so that each ratio is taken in one binary and one run:
//   BM_TcpDialAccept       one TCP transport dial and accept on loopback,
//                          both closed
//   BM_NoiseHandshake      both sides of one Noise XX handshake with
//                          secp256k1 identities over a bridged pair
//   BM_MultistreamSelect   header and one proposal, both roles, on one
//                          bridged pair
// A binary that includes this header registers them once.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "orvane/orvane.hpp"
#include "zeze2r/secure/noise.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/transports/tcptransport.hpp"

namespace benchbase {

inline zeze2r::NoiseRef newNoise() {
  zeze2r::RngRef rng = zeze2r::newRng();
  return zeze2r::Noise::create(rng, zeze2r::PrivateKey::random(rng.get()).value());
}

inline zeze2r::PeerId noiseId(const zeze2r::NoiseRef& n) {
  return zeze2r::PeerId::init(zeze2r::getPublicKey(n->localPrivateKey).value()).value();
}

// Both ends of a bridged pair secured with Noise, `a` the initiator.
inline std::pair<zeze2r::ConnectionRef, zeze2r::ConnectionRef> secured(const zeze2r::NoiseRef& a,
                                                                       const zeze2r::NoiseRef& b) {
  using namespace zeze2r;
  auto [rb, ra] = bridgedConnections(Direction::In, Direction::Out);
  auto fa = a->secure(ra, noiseId(b));
  auto fb = b->secure(rb, std::nullopt);
  return {orvane::waitFor(fa), orvane::waitFor(fb)};
}

inline void BM_TcpDialAccept(benchmark::State& state) {
  using namespace zeze2r;
  using orvane::waitFor;
  auto t = TcpTransport::create({orvane::ServerFlags::ReuseAddr}, orvane::makeRef<Upgrade>());
  waitFor(t->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  auto dialer = TcpTransport::create({}, orvane::makeRef<Upgrade>());
  const MultiAddress at = t->addrs[0];
  for (auto _ : state) {
    auto accepted = t->accept();
    auto out = waitFor(dialer->dial("", at));
    auto in = waitFor(accepted);
    waitFor(out->close());
    waitFor(in->close());
  }
  waitFor(dialer->stop());
  waitFor(t->stop());
}
BENCHMARK(BM_TcpDialAccept)->Unit(benchmark::kMicrosecond);

inline void BM_NoiseHandshake(benchmark::State& state) {
  using orvane::waitFor;
  zeze2r::NoiseRef a = newNoise(), b = newNoise();
  for (auto _ : state) {
    auto [sa, sb] = secured(a, b);
    state.PauseTiming();
    waitFor(sa->close());
    waitFor(sb->close());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NoiseHandshake)->Unit(benchmark::kMicrosecond);

inline void BM_MultistreamSelect(benchmark::State& state) {
  using namespace zeze2r;
  using orvane::waitFor;
  auto [a, b] = bridgedConnections();
  const std::vector<std::string> protos = {"/eth2/beacon_chain/req/status/1/ssz_snappy"};
  for (auto _ : state) {
    auto handled = MultistreamSelect::handle(ConnectionRef(a), protos);
    auto selected = waitFor(MultistreamSelect::select(ConnectionRef(b), protos));
    if (waitFor(handled) != selected) state.SkipWithError("negotiation failed");
  }
  waitFor(a->close());
}
BENCHMARK(BM_MultistreamSelect);

}  // namespace benchbase
