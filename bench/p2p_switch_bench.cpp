// The dialer and the peer store, each beside the baselines of the work it
// cannot avoid (p2p_baselines.hpp), in the same run:
//   BM_DialUpgradeIdentify  vs BM_TcpDialAccept + BM_NoiseHandshake
//       (our dialer to our listener over loopback TCP: connect, Noise,
//       mplex, identify both ways, then both ends closed; no-delay
//       sockets, as the node configures its TCP transport)
//   BM_OpenProtocolStream   vs BM_MultistreamSelect
//       (a protocol stream opened and negotiated by the dialer on an open
//       in-memory connection with Noise and mplex, charged to its budget;
//       its close is not timed. Every negotiation message crosses mplex
//       framing and a Noise seal and open, which the bare pair of the
//       baseline does not)
//   BM_OpenProtocolStream   vs BM_MultistreamSelectOverMplex
//       (the like-for-like baseline: the same negotiation on a stream
//       opened on the same connection's muxer, without the dialer)
//   BM_PeerStoreUpdate/10000
//       (identify results for 10,000 peers recorded, each with a signed
//       peer record, then two pruning passes; counters: the peak RSS and
//       the growth of the resident set per peer record)

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "metrics/runtime.hpp"
#include "p2p_baselines.hpp"
#include "p2p_dial_baseline.hpp"
#include "strelko/topics.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/transports/memorytransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

namespace {

using namespace zeze2r;
using benchdial::BM_DialUpgradeIdentify;
using benchdial::Host;
using benchdial::kProto;
using benchdial::pollUntil;
using benchdial::serve;
using benchdial::stopHost;
using orvane::Future;
using orvane::waitFor;

BENCHMARK(BM_DialUpgradeIdentify)->Unit(benchmark::kMicrosecond);

void BM_OpenProtocolStream(benchmark::State& state) {
  Host listener(false), dialer(false);
  waitFor(listener.transport->start({MultiAddress::init(std::string_view("/memorytransport/*")).value()}));
  int identified = 0;
  auto loop = serve(&listener, &identified);
  const PeerId target = listener.id();
  waitFor(dialer.dialer->connect(target, listener.transport->addrs, true, true, Direction::Out));
  const std::vector<std::string> protos = {kProto};
  for (auto _ : state) {
    ConnectionRef s = waitFor(dialer.dialer->dial(target, protos));
    state.PauseTiming();
    waitFor(s->closeWithEOF());
    state.ResumeTiming();
  }
  pollUntil([&] { return dialer.dialer->ongoingReleaseOnClose.empty(); });
  waitFor(orvane::cancelAndWait(loop));
  stopHost(dialer);
  stopHost(listener);
}
BENCHMARK(BM_OpenProtocolStream)->Unit(benchmark::kMicrosecond);

// The like-for-like baseline of BM_OpenProtocolStream: the same connection,
// a stream opened on its muxer and negotiated with multistream-select (the
// listener answering through its protocol table), without the dialer's
// stream lookup and budget.
void BM_MultistreamSelectOverMplex(benchmark::State& state) {
  Host listener(false), dialer(false);
  waitFor(listener.transport->start({MultiAddress::init(std::string_view("/memorytransport/*")).value()}));
  int identified = 0;
  auto loop = serve(&listener, &identified);
  const PeerId target = listener.id();
  waitFor(dialer.dialer->connect(target, listener.transport->addrs, true, true, Direction::Out));
  const MuxerRef mux = dialer.connManager->selectMuxer(target);
  const std::vector<std::string> protos = {kProto};
  for (auto _ : state) {
    ConnectionRef s = waitFor(mux->newStream());
    if (waitFor(MultistreamSelect::select(s, protos)) != kProto) state.SkipWithError("negotiation failed");
    state.PauseTiming();
    waitFor(s->closeWithEOF());
    state.ResumeTiming();
  }
  waitFor(orvane::cancelAndWait(loop));
  stopHost(dialer);
  stopHost(listener);
}
BENCHMARK(BM_MultistreamSelectOverMplex)->Unit(benchmark::kMicrosecond);

// The resident set ("VmRSS") or its peak ("VmHWM") in KiB.
int64_t statusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  }
  return 0;
}

// What identify would record for `n` peers: three addresses, five
// protocols, versions, the key and a signed peer record.
std::vector<IdentifyInfo> identifyResults(int64_t n) {
  std::vector<IdentifyInfo> out;
  RngRef rng = newRng();
  for (int64_t i = 0; i < n; ++i) {
    PrivateKey key = PrivateKey::random(rng.get()).value();
    IdentifyInfo info;
    info.pubkey = getPublicKey(key).value();
    info.peerId = PeerId::init(*info.pubkey).value();
    const std::string host =
        "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    for (const char* tail : {"/tcp/9000", "/udp/9000/quic-v1", "/tcp/9001"})
      info.addrs.push_back(MultiAddress::init(std::string_view("/ip4/" + host + tail)).value());
    info.protoVersion = "ipfs/0.1.0";
    info.agentVersion = "bench-client/1.0";
    info.protos = {"/ipfs/id/1.0.0", "/meshsub/1.1.0", "/eth2/beacon_chain/req/status/1/ssz_snappy",
                   "/eth2/beacon_chain/req/ping/1/ssz_snappy", "/eth2/beacon_chain/req/metadata/2/ssz_snappy"};
    auto spr = initSignedPeerRecord(key, PeerRecord::init(info.peerId, info.addrs, 1));
    info.signedPeerRecord = spr.value().envelope;
    out.push_back(std::move(info));
  }
  return out;
}

void BM_PeerStoreUpdate(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<IdentifyInfo> infos = identifyResults(n);
  int64_t growthKiB = 0;
  for (auto _ : state) {
    const int64_t before = statusKiB("VmRSS:");
    auto store = PeerStore::create(int64_t{-1});
    for (const auto& info : infos) updatePeerInfo(*store, info, info.addrs[0], Direction::Out);
    for (int pass = 0; pass < 2; ++pass) pruneExpired(store->book<AddressBook>());
    // The first pass grows the heap; later ones reuse what it freed.
    growthKiB = std::max(growthKiB, statusKiB("VmRSS:") - before);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["peakRssMiB"] = static_cast<double>(statusKiB("VmHWM:")) / 1024.0;
  state.counters["rssGrowthPerPeerBytes"] = static_cast<double>(growthKiB) * 1024.0 / static_cast<double>(n);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_PeerStoreUpdate)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- the switch ----
//   BM_SwitchDialProtocolStream  vs BM_OpenProtocolStream
//       (the same stream, asked of a switch built by the builder, which
//       forwards to its dialer)
//   BM_InboundUpgrades/32        vs 32 x BM_DialUpgradeIdentify
//       (32 dialers connect at once to one switch over loopback TCP; its
//       accept loop upgrades and identifies them concurrently; then all
//       are dropped)

SwitchRef benchSwitch(std::vector<MultiAddress> addrs, bool tcp) {
  auto b = SwitchBuilder::create();
  b->withPrivateKey(benchbase::newNoise()->localPrivateKey)
      .withAddresses(std::move(addrs))
      .withNoise()
      .withMaxConnections(160)
      .withAgentVersion("bench")
      .withMplex(orvane::seconds(300), orvane::seconds(300), 200);
  if (tcp) {
    b->withTcpTransport({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay});
  } else {
    b->withTransport(
        [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); });
  }
  SwitchRef sw = b->build();
  sw->mount(LPProtocol::create(
      {kProto}, [](ConnectionRef, std::string) -> Future<void> { co_return; }, StreamLimits{10, {}, {}, {}}));
  return sw;
}

void BM_SwitchDialProtocolStream(benchmark::State& state) {
  SwitchRef listener = benchSwitch({MultiAddress::init(std::string_view("/memorytransport/*")).value()}, false);
  SwitchRef dialer = benchSwitch({}, false);
  waitFor(listener->start());
  waitFor(dialer->start());
  const PeerId target = listener->peerInfo()->peerId;
  waitFor(dialer->connect(target, listener->transports()[0]->addrs, true, true, Direction::Out));
  for (auto _ : state) {
    ConnectionRef s = waitFor(dialer->dial(target, std::string(kProto)));
    state.PauseTiming();
    waitFor(s->closeWithEOF());
    state.ResumeTiming();
  }
  pollUntil([&] { return dialer->dialer()->ongoingReleaseOnClose.empty(); });
  waitFor(dialer->stop());
  waitFor(listener->stop());
}
BENCHMARK(BM_SwitchDialProtocolStream)->Unit(benchmark::kMicrosecond);

void BM_InboundUpgrades(benchmark::State& state) {
  const int64_t n = state.range(0);
  SwitchRef listener = benchSwitch({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}, true);
  waitFor(listener->start());
  const std::vector<MultiAddress> at = {listener->transports()[0]->addrs[0]};
  const PeerId target = listener->peerInfo()->peerId;
  std::vector<std::unique_ptr<Host>> dialers;
  for (int64_t i = 0; i < n; ++i) dialers.push_back(std::make_unique<Host>(true));
  for (auto _ : state) {
    std::vector<Future<void>> connects;
    for (auto& d : dialers) connects.push_back(d->dialer->connect(target, at, true, false, Direction::Out));
    waitFor(orvane::allFutures(connects));
    pollUntil([&] { return static_cast<int64_t>(listener->connectedPeers().size()) == n; });
    for (auto& d : dialers)
      if (d->peerStore->book<AgentBook>()[target] != "bench") state.SkipWithError("not identified");
    std::vector<Future<void>> drops;
    for (auto& d : dialers) drops.push_back(d->connManager->dropPeer(target));
    waitFor(orvane::allFutures(drops));
    pollUntil([&] { return listener->connectedPeers().empty(); });
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  for (auto& d : dialers) stopHost(*d);
  waitFor(listener->stop());
}
BENCHMARK(BM_InboundUpgrades)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// `--listen`: a switch on loopback TCP (Noise, mplex, identify) for the
// JavaScript node's dial timing (bench/p2p_switch_js_dial.mjs). Prints its
// address with its peer id, then serves until standard input closes.
int listenUntilStdinCloses() {
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::INFO);
  metrics::initMetrics();
  SwitchRef sw = benchSwitch({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}, true);
  waitFor(sw->start());
  std::printf("%s/p2p/%s\n", toString(sw->transports().at(0)->addrs.at(0)).c_str(),
              toString(sw->peerInfo()->peerId).c_str());
  std::fflush(stdout);
  std::atomic<bool> closed = false;
  std::thread reader([&closed] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    closed = true;
  });
  while (!closed) {
    Future<void> tick = orvane::sleepAsync(orvane::milliseconds(50));
    pollUntil([&] { return tick.finished(); });
  }
  reader.join();
  waitFor(sw->stop());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--listen") return listenUntilStdinCloses();
  return runBenchmarksAtInfoLevel(argc, argv);
}
