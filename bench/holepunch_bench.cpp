// Hole-punch address selection beside its baseline:
//   BM_GetHolePunchableAddrs/16  the hole-punchable selection of 16 mixed
//                                addresses (tcp, tcp/p2p, quic-v1, ws,
//                                circuit)
//   BM_MultiaddrProtocols/16     listing the protocol codes of the same
//                                addresses
//   BM_DcutrExchange             our initiator against our responder over
//                                an in-memory relayed connection: Connect,
//                                Connect, Sync, up to the dials (no
//                                candidate is dialled, no wait for one)
//   BM_OpenProtocolStreamAnd3Messages  a protocol stream on the same
//                                relayed connection and three 64-byte
//                                messages on it (out, back, out)

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "orvane/loop.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/protocols/connectivity/dcutr/client.hpp"
#include "zeze2r/protocols/connectivity/dcutr/core.hpp"
#include "zeze2r/protocols/connectivity/dcutr/server.hpp"
#include "zeze2r/protocols/connectivity/relay/client.hpp"
#include "zeze2r/stream/lpstream.hpp"
#include "zeze2r/transports/memorytransport.hpp"

namespace {

using namespace zeze2r;

std::vector<MultiAddress> mixed(size_t n) {
  static const char* kinds[] = {
      "/ip4/1.2.3.4/tcp/4001",
      "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
      "/ip6/2001:db8::1/udp/4001/quic-v1",
      "/ip4/1.2.3.4/tcp/4001/ws",
      "/ip4/5.6.7.8/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
  };
  std::vector<MultiAddress> out;
  for (size_t i = 0; i < n; ++i) out.push_back(MultiAddress::init(std::string_view(kinds[i % 5])).value());
  return out;
}

void BM_GetHolePunchableAddrs(benchmark::State& state) {
  const auto addrs = mixed(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dcutr::getHolePunchableAddrs(addrs));
}
BENCHMARK(BM_GetHolePunchableAddrs)->Arg(16);

void BM_MultiaddrProtocols(benchmark::State& state) {
  const auto addrs = mixed(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    for (const auto& a : addrs) benchmark::DoNotOptimize(protocols(a));
}
BENCHMARK(BM_MultiaddrProtocols)->Arg(16);

using orvane::waitFor;
using Bytes = std::vector<uint8_t>;

MultiAddress ma(const char* text) { return MultiAddress::init(std::string_view(text)).value(); }

constexpr const char* kThree = "/bench/three64/1.0.0";

// Reads 64 bytes, answers 64, reads 64: the message pattern of the exchange.
Future<void> three64(ConnectionRef conn, std::string) {
  co_await orvane::raises<>();
  try {
    Bytes b(64);
    co_await readExactly(conn, b.data(), 64);
    co_await conn->write(b);
    co_await readExactly(conn, b.data(), 64);
  } catch (const results::CatchableError&) {
  }
}

SwitchRef memorySwitch(relay::RelayClientRef r, std::vector<MultiAddress> listen, std::vector<MultiAddress> announced,
                       bool responder) {
  auto b = SwitchBuilder::create();
  b->withPrivateKey(PrivateKey::random(newRng().get()).value())
      .withAddresses(std::move(listen))
      .withNoise()
      .withMplex(orvane::seconds(300), orvane::seconds(300), 200)
      .withWildcardResolver(false)
      .withCircuitRelay(relay::RelayRef(r.get()))
      .withTransport(
          [](const TransportConfig& c) { return TransportRef(MemoryTransport::create(c.upgr, c.rng).get()); });
  b->announcedAddrs = std::move(announced);
  SwitchRef sw = b->build();
  sw->mount(LPProtocol::create({kThree}, &three64));
  // No candidate dialled and no wait for the peer's dials: the figure
  // stops where the dials begin.
  if (responder) sw->mount(dcutr::Dcutr::create(sw, orvane::Duration(0), 0));
  waitFor(sw->start());
  return sw;
}

// A relay, a node reserved on it (announcing a public address, as a node
// behind a NAT does once observed), and a peer joined to that node through
// the relay only.
struct Relayed {
  relay::RelayClientRef hop, node, peer;
  SwitchRef hopSw, nodeSw, peerSw;
  Relayed() {
    relay::RelayClientConfig c;
    c.canHop = true;
    c.maxCircuit = 1 << 30;
    c.limitDuration = 1u << 30;
    c.limitData = uint64_t(1) << 50;
    hop = relay::RelayClient::create(c);
    node = relay::RelayClient::create();
    peer = relay::RelayClient::create();
    hopSw = memorySwitch(hop, {ma("/memorytransport/*")}, {}, false);
    nodeSw = memorySwitch(node, {}, {ma("/ip4/1.2.3.4/tcp/4001")}, true);
    peerSw = memorySwitch(peer, {}, {}, false);
    const PeerId hopId = hopSw->peerInfo()->peerId;
    waitFor(nodeSw->connect(hopId, hopSw->peerInfo()->addrs, false, true, Direction::Out));
    (void)waitFor(node->reserve(hopId, hopSw->peerInfo()->addrs));
    const MultiAddress circuit = hopSw->peerInfo()->addrs.at(0) &
                                 MultiAddress::init(mc::p2p, std::span<const uint8_t>(hopId.data)).value() &
                                 ma("/p2p-circuit");
    waitFor(peerSw->connect(nodeSw->peerInfo()->peerId, {circuit}, false, true, Direction::Out));
  }
  ~Relayed() {
    waitFor(peerSw->stop());
    waitFor(nodeSw->stop());
    waitFor(hopSw->stop());
  }
};

void BM_DcutrExchange(benchmark::State& state) {
  Relayed r;
  dcutr::DcutrClient client;
  client.connectTimeout = orvane::Duration(0);
  client.maxDialableAddrs = 0;
  const PeerId node = r.nodeSw->peerInfo()->peerId;
  const std::vector<MultiAddress> ours = {ma("/ip4/5.6.7.8/tcp/4001")};
  int64_t ended = 0;
  for (auto _ : state) {
    auto run = client.startSync(r.peerSw, node, ours);
    while (!run.finished()) orvane::poll();
    ended += run.failed() ? 1 : 0;  // no dial: "all direct dial attempts failed"
  }
  state.counters["noDirectConnection"] = static_cast<double>(ended);
}

void BM_OpenProtocolStreamAnd3Messages(benchmark::State& state) {
  Relayed r;
  const PeerId node = r.nodeSw->peerInfo()->peerId;
  const Bytes msg(64, 0x42);
  Bytes back(64);
  for (auto _ : state) {
    ConnectionRef s = waitFor(r.peerSw->dial(node, std::string(kThree)));
    waitFor(s->write(msg));
    waitFor(readExactly(s, back.data(), 64));
    waitFor(s->write(msg));
    waitFor(s->close());
  }
}

}  // namespace

BENCHMARK(BM_DcutrExchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenProtocolStreamAnd3Messages)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
