// The consensus node's peer supply, each beside the work it cannot avoid,
// in the same run:
//   BM_AdmitPeer              vs BM_DialUpgradeIdentify + BM_StatusExchange
//       (a dial by the node's own dial path to another of our nodes on
//       loopback: connect, Noise, mplex, identify, the status handshake
//       both ways, ending with the peer in the pool; then the peer is
//       disconnected and forgotten, which is timed too)
//   BM_DiscoveryCandidates/1000  vs BM_EnrDecodeVerify/1000
//       (the discovery loop's checks of 1,000 decoded records: fork digest
//       and subnet scores, the dial address, the peer and seen tables;
//       beside decoding and verifying the same 1,000 records)

#include <benchmark/benchmark.h>

#include <chrono>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/eth2_node.hpp"
#include "beacon_chain/networking/peer_events.hpp"
#include "bench_main.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "p2p_dial_baseline.hpp"
#include "reqresp_pair.hpp"

namespace {

using namespace beacon_chain;
using benchdial::BM_DialUpgradeIdentify;
using benchpair::BM_StatusExchange;

// A node as the backend builds its own tables, over the bench switch.
struct AdmitNode {
  Eth2Node node;
  std::shared_ptr<PeerSyncNetworkState> state = std::make_shared<PeerSyncNetworkState>();
  zeze2r::ConnEventHandler hook;
  explicit AdmitNode(std::string agent) : node(benchpair::nodeParts(std::move(agent))) {
    node.poolRef()->scoreCheck = [](const PeerRef& p) { return scoreCheck(*p); };
    node.poolRef()->onDeletePeer = [](const PeerRef& p) { onDeletePeer(*p); };
    node.setPeerLimits(node.peerTarget(), 10);
    hook = peerHook(node);
    node.switchRef()->addConnEventHandler(hook, zeze2r::ConnEventKind::Connected);
    node.switchRef()->addConnEventHandler(hook, zeze2r::ConnEventKind::Disconnected);
    state->cfg = node.runtimeConfig();
    state->forkDigests = node.forkDigestTable();
    state->getBeaconTime = node.beaconClock();
    registerProtocol(node, peerSyncProtocol(), state);
    orvane::waitFor(node.switchRef()->start());
  }
  ~AdmitNode() {
    orvane::waitFor(node.switchRef()->stop());
    for (auto& [id, p] : node.peerRecords()) p->network = nullptr;
  }
  const PeerId& id() const { return node.switchRef()->peerInfo()->peerId; }
};

void BM_AdmitPeer(benchmark::State& state) {
  AdmitNode server("bench-server"), client("bench-client");
  const PeerAddr addr{server.id(), {server.node.switchRef()->transports().at(0)->addrs.at(0)}};
  // A peer's request quota (40 requests at once, then one per 125 ms) lives
  // in its record and survives reconnections, so admitting the same peer
  // hundreds of times a second would time the throttle on the status
  // requests, not the admission: both records get a bucket that never runs
  // dry, as the status exchange baseline gives its peer.
  for (auto [node, remote] : {std::pair{&server.node, client.id()}, std::pair{&client.node, server.id()}})
    getPeer(*node, remote)->quota = orvane::newTokenBucket(intptr_t(1) << 60, orvane::seconds(5));
  double admitUs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    orvane::waitFor(dialPeer(&client.node, addr, 0));
    benchdial::pollUntil(
        [&] { return client.node.poolRef()->hasPeer(server.id()) && server.node.poolRef()->hasPeer(client.id()); });
    admitUs += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    orvane::waitFor(client.node.switchRef()->disconnect(server.id()));
    benchdial::pollUntil([&] {
      return !client.node.switchRef()->isConnected(server.id()) && !server.node.switchRef()->isConnected(client.id()) &&
             !client.node.poolRef()->hasPeer(server.id()) && !server.node.poolRef()->hasPeer(client.id()) &&
             getPeer(client.node, server.id())->connectionState == ConnectionState::Disconnected &&
             getPeer(server.node, client.id())->connectionState == ConnectionState::Disconnected;
    });
    // A closed connection holds the peer a minute: the next round dials anew.
    client.node.clearSeen();
    server.node.clearSeen();
  }
  // The part up to both pools holding the peer, without the teardown.
  state.counters["admit_us"] = admitUs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AdmitPeer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialUpgradeIdentify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMicrosecond);

// 1,000 signed records of the node's fork with subnets and a TCP address.
struct Records {
  std::vector<std::vector<uint8_t>> raw;
  ENRForkID forkId;
  explicit Records(size_t n) {
    RuntimeConfig cfg;
    cfg.ALTAIR_FORK_EPOCH = 0;
    forkId.fork_digest = ForkDigests::init(cfg, Eth2Digest{})->altair;
    forkId.next_fork_epoch = FAR_FUTURE_EPOCH;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> k(32, 0);
      k[0] = 1;
      k[30] = static_cast<uint8_t>(i >> 8);
      k[31] = static_cast<uint8_t>(i);
      const auto key = eth::enr::PrivateKey::fromRaw(k).value();
      std::vector<eth::enr::FieldPair> extra{
          {"eth2", eth::enr::Field::blob(ssz_serialization::encode(forkId))},
          {"attnets", eth::enr::Field::blob(std::vector<uint8_t>{static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 1})},
          {"syncnets", eth::enr::Field::blob(std::vector<uint8_t>{static_cast<uint8_t>(i & 0x0f)})}};
      auto r = eth::enr::init(1, key, eth::enr::ipv4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                              9000, 9000, {}, extra);
      raw.push_back(r.value().raw);
    }
  }
};

void BM_EnrDecodeVerify(benchmark::State& state) {
  const Records recs(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& raw : recs.raw) benchmark::DoNotOptimize(eth::enr::fromBytesAux(raw));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnrDecodeVerify)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DiscoveryCandidates(benchmark::State& state) {
  const Records recs(static_cast<size_t>(state.range(0)));
  std::vector<eth::discv5::DiscoveryNodeRef> nodes;
  for (const auto& raw : recs.raw) nodes.push_back(eth::discv5::fromRecord(eth::enr::fromBytesAux(raw).value()));
  Eth2Node node(Eth2NodeParts{.peerPool = orvane::makeRef<PeerPool<Peer, PeerId>>()});
  CandidateFilter filter;
  filter.forkDigest = recs.forkId.fork_digest.data;
  filter.nextForkEpoch = recs.forkId.next_fork_epoch;
  filter.wantedAttnets.bytes = {0xff, 0, 0, 0, 0, 0, 0, 0};
  filter.wantedSyncnets.bytes = {0x0f};
  filter.minScore = {1, 0, 0};
  int64_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const auto& n : nodes) {
      if (!candidateScore(n->record, n->id, filter)) continue;
      auto addr = toPeerAddr(n->record);
      if (addr && checkPeer(node, addr.value()) && !node.dialPending(addr.value().peerId)) ++kept;
    }
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiscoveryCandidates)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
