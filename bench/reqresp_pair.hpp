#pragma once
// Two of our consensus nodes for the benchmarks of exchanges between them,
// and the status exchange baseline over them:
//   BM_StatusExchange  a status request to another of our nodes on an open
//                      connection (loopback TCP, Noise, mplex): stream,
//                      request chunk, the answer read and checked, the
//                      peer's status judged
// A binary that includes this header registers it itself.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "beacon_chain/networking/eth2_network.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "orvane/loop.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/stream/protocol.hpp"
#include "zeze2r/switch/switch.hpp"

namespace benchpair {

using namespace beacon_chain;

// Two of our nodes over loopback TCP with Noise and mplex, connected once;
// the server serves "PeerSync" and a protocol that only closes its streams.
inline constexpr const char* kOpenProto = "/svp/bench/open/1";

inline zeze2r::SwitchRef benchSwitch(std::string agent) {
  zeze2r::RngRef rng = zeze2r::newRng();
  auto key = zeze2r::PrivateKey::random(zeze2r::PKScheme::Secp256k1, rng.get()).value();
  auto b = zeze2r::SwitchBuilder::create();
  b->withPrivateKey(key)
      .withAddresses({zeze2r::MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()})
      .withRng(rng->drbg)
      .withNoise()
      .withMaxConnections(160)
      .withAgentVersion(std::move(agent))
      .withMplex(orvane::minutes(5), orvane::minutes(5), 200)
      // Without Nagle's delay: the figures are the stacks', not the kernel's
      // delayed acknowledgements.
      .withTcpTransport({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay});
  return b->build();
}

// The parts of a bench node (altair from genesis, the clock at its start)
// over the bench switch.
inline Eth2NodeParts nodeParts(std::string agent) {
  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = 0;
  return Eth2NodeParts{.sw = benchSwitch(std::move(agent)),
                       .cfg = cfg,
                       .forkDigests = ForkDigests::init(cfg, Eth2Digest{}),
                       .getBeaconTime = [] { return BeaconTime{0}; },
                       .peerPool = orvane::makeRef<PeerPool<Peer, PeerId>>()};
}

struct NodePair {
  Eth2Node server{nodeParts("bench-server")}, client{nodeParts("bench-client")};
  PeerRef peer;  // the server, as the client knows it
  NodePair() {
    auto state = std::make_shared<PeerSyncNetworkState>();
    state->cfg = server.runtimeConfig();
    state->forkDigests = server.forkDigestTable();
    state->getBeaconTime = server.beaconClock();
    registerProtocol(server, peerSyncProtocol(), state);
    server.switchRef()->mount(zeze2r::LPProtocol::create(
        {kOpenProto}, [](ConnectionRef c, std::string) -> Future<void> { co_await c->closeWithEOF(); }));
    orvane::waitFor(server.switchRef()->start());
    orvane::waitFor(client.switchRef()->start());
    const PeerId sid = server.switchRef()->peerInfo()->peerId;
    orvane::waitFor(client.switchRef()->connect(sid, {server.switchRef()->transports().at(0)->addrs.at(0)}, false, true,
                                                zeze2r::Direction::Out));
    // No handshake runs here: the server takes the client as admitted, with
    // a quota that does not throttle the loop.
    PeerRef c = getPeer(server, client.switchRef()->peerInfo()->peerId);
    c->connectionState = ConnectionState::Connected;
    c->quota = orvane::newTokenBucket(intptr_t(1) << 60, orvane::seconds(5));
    peer = getPeer(client, sid);
  }
  ~NodePair() {
    orvane::waitFor(client.switchRef()->stop());
    orvane::waitFor(server.switchRef()->stop());
    for (auto* n : {&server, &client})
      for (auto& [id, p] : n->peerRecords()) p->network = nullptr;
  }
};

inline void BM_StatusExchange(benchmark::State& state) {
  NodePair pair;
  PeerSyncNetworkState own;
  own.cfg = pair.client.runtimeConfig();
  own.forkDigests = pair.client.forkDigestTable();
  own.getBeaconTime = pair.client.beaconClock();
  const StatusMsgV2 status = getCurrentStatus(own);
  for (auto _ : state) {
    auto f = statusV2(pair.peer, status);
    orvane::waitFor(orvane::AnyFuture(f));
    const auto& res = f.read();
    if (!res || res.value() != status) state.SkipWithError("status exchange failed");
  }
}
}  // namespace benchpair
