// The peer-to-peer light-client backend's cost over the request itself:
//   BM_BackendBootstrapRequest  a bootstrap through the backend: the best
//                               free peer borrowed from the pool, the
//                               request, the peer given back, the result
//                               wrapped for the engine
//   BM_RawBootstrapExchange     the same request to the same peer, called
//                               directly (its own stream, chunk and checks)
// Both run on one pair of backend nodes (loopback TCP, Noise, mplex, past
// the status handshake), the second serving a deneb bootstrap from memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "eth/enr/enr.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"
#include "verified_proxy/backends/p2p_lc_backend.hpp"
#include "zeze2r/crypto/rng.hpp"
#include "zeze2r/switch/switch.hpp"

namespace {

using namespace beacon_chain;
using verified_proxy::P2PBackendConf;
using verified_proxy::P2PLightClientBackendRef;
using Bytes = std::vector<uint8_t>;

// A deneb network from genesis, the wall clock at slot 40.
P2PBackendConf benchConf(const std::string& bootstrapFile) {
  P2PBackendConf c;
  c.cfg.ALTAIR_FORK_EPOCH = c.cfg.BELLATRIX_FORK_EPOCH = c.cfg.CAPELLA_FORK_EPOCH = c.cfg.DENEB_FORK_EPOCH = 0;
  c.forkDigests = ForkDigests::init(c.cfg, Eth2Digest{});
  const int64_t slotNs = orvane::nanoseconds(c.cfg.timeParams.SLOT_DURATION);
  c.getBeaconTime = [slotNs] { return BeaconTime{40 * slotNs}; };
  c.tcpPort = 0;
  c.udpPort = 0;
  c.nat = "extip:127.0.0.1";
  c.bootstrapNodesFile = bootstrapFile;
  return c;
}

Bytes denebBootstrap() {
  LcBootstrap<LightClientDataFork::Deneb> b{};
  b.header.beacon.slot = 40;
  for (size_t i = 0; i < b.current_sync_committee.pubkeys.data.size(); ++i)
    for (size_t k = 0; k < 48; ++k) b.current_sync_committee.pubkeys.data[i].data[k] = uint8_t(i * 31 + k * 7);
  return ssz_serialization::encode(b);
}

Future<void> serveBootstrap(ConnectionRef conn, Bytes payload, ForkDigest context) {
  co_await writeChunk(conn, ResponseCode::Success, payload, context.data);
}

uint16_t tcpPortOf(const zeze2r::SwitchRef& sw) {
  const std::string a = zeze2r::toString(sw->transports().at(0)->addrs.at(0));
  return static_cast<uint16_t>(std::stoi(a.substr(a.rfind('/') + 1)));
}

// Our backend and a serving backend node, connected and past the handshake;
// discovery only knows a silent loopback record, so nothing leaves the host.
struct BackendPair {
  std::string bootstrapFile;
  P2PLightClientBackendRef ours, theirs;
  verified_proxy::BeaconApiBackendRef api;
  PeerRef peer;  // the serving node in our pool
  bool ok = false;

  BackendPair() {
    char tmpl[] = "/tmp/svp-bench-boot-XXXXXX.txt";
    const int fd = ::mkstemps(tmpl, 4);
    if (fd < 0) return;
    ::close(fd);
    bootstrapFile = tmpl;
    auto rng = zeze2r::newRng();
    const auto keys = getRandomNetKeys(rng->drbg);
    const orvane::IpAddress loopback{orvane::AddressFamily::IPv4, {127, 0, 0, 1}};
    std::ofstream(bootstrapFile) << eth::enr::toURI(eth::enr::init(1, keys.seckey.skkey, loopback, 9, 9).value())
                                 << "\n";

    const P2PBackendConf conf = benchConf(bootstrapFile);
    auto a = verified_proxy::init(conf);
    auto b = verified_proxy::init(conf);
    if (!a || !b) return;
    ours = a.value();
    theirs = b.value();
    const Bytes payload = denebBootstrap();
    const ForkDigest context = conf.forkDigests->deneb;
    IncomingService<Eth2Digest> svc{"lightClientBootstrapObj", ProtoTopic::LcProto,
                                    [payload, context](PeerRef, ConnectionRef conn, Eth2Digest) {
                                      return serveBootstrap(std::move(conn), payload, context);
                                    }};
    Eth2Node* server = theirs->network.get();
    mountIncomingStreams(*server, lightClientBootstrapProtocolId, [server, svc](ConnectionRef c, std::string p) {
      return handleIncomingStream<Eth2Digest>(server, std::move(c), std::move(p), svc);
    });
    server->requestQuota()->capacity = server->requestQuota()->budget = intptr_t(1) << 60;
    if (!orvane::waitFor(verified_proxy::start(theirs)) || !orvane::waitFor(verified_proxy::start(ours))) return;

    const PeerId sid = server->switchRef()->peerInfo()->peerId;
    const auto addr =
        zeze2r::MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(tcpPortOf(server->switchRef())));
    if (!addr) return;
    orvane::waitFor(ours->network->switchRef()->connect(sid, {addr.value()}, false, true, zeze2r::Direction::Out));
    const orvane::Moment until = orvane::Moment::now() + orvane::seconds(20);
    while (!ours->network->poolRef()->hasPeer(sid) && orvane::Moment::now() < until) orvane::poll();
    if (!ours->network->poolRef()->hasPeer(sid)) return;
    peer = getPeer(*ours->network, sid);
    // The server's quota for us must not throttle the loop.
    getPeer(*server, ours->network->switchRef()->peerInfo()->peerId)->quota =
        orvane::newTokenBucket(intptr_t(1) << 60, orvane::seconds(5));
    api = verified_proxy::getBeaconApiBackend(ours);
    ok = true;
  }
  ~BackendPair() {
    for (const auto& b : {ours, theirs})
      if (b) orvane::waitFor(verified_proxy::stop(b));
    if (!bootstrapFile.empty()) std::remove(bootstrapFile.c_str());
  }
};

void BM_BackendBootstrapRequest(benchmark::State& state) {
  BackendPair pair;
  if (!pair.ok) {
    state.SkipWithError("backend pair not connected");
    return;
  }
  for (auto _ : state) {
    auto f = pair.api->getLightClientBootstrap(Eth2Digest{});
    orvane::waitFor(orvane::AnyFuture(f));
    if (!f.read()) state.SkipWithError(f.read().error().errMsg.c_str());
  }
}
BENCHMARK(BM_BackendBootstrapRequest)->Unit(benchmark::kMicrosecond);

void BM_RawBootstrapExchange(benchmark::State& state) {
  BackendPair pair;
  if (!pair.ok) {
    state.SkipWithError("backend pair not connected");
    return;
  }
  for (auto _ : state) {
    auto f = lightClientBootstrap(pair.peer, Eth2Digest{}, verified_proxy::p2pRequestTimeout);
    orvane::waitFor(orvane::AnyFuture(f));
    if (!f.read()) state.SkipWithError("bootstrap exchange failed");
  }
}
BENCHMARK(BM_RawBootstrapExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
