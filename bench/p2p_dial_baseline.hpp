#pragma once
// The dial baseline shared by the benchmark binaries that compare with it:
//   BM_DialUpgradeIdentify  our dialer to our listener over loopback TCP:
//                           connect, Noise, mplex, identify both ways,
//                           then both ends closed; no-delay sockets, as
//                           the bench switches of the node benchmarks
//                           configure their TCP transport
// A binary that includes this header registers it itself.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "p2p_baselines.hpp"
#include "zeze2r/builders/builders.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/transports/memorytransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

namespace benchdial {

using namespace zeze2r;
using orvane::Future;
using orvane::waitFor;

// Runs the loop until `done` holds.
template <class F>
void pollUntil(F done) {
  while (!done()) orvane::poll();
}

inline constexpr const char* kProto = "/eth2/beacon_chain/req/status/1/ssz_snappy";

// One host: its key, identify, peer store, connection manager, protocol
// table and dialer over one transport.
struct Host {
  NoiseRef noise = benchbase::newNoise();
  IdentifyRef identify =
      Identify::create(PeerInfo::create(noise->localPrivateKey, {}, {kProto}, "ipfs/0.1.0", "bench"));
  PeerStoreRef peerStore = PeerStore::create(identify);
  ConnManagerRef connManager = ConnManager::create();
  MultistreamSelectRef ms = MultistreamSelect::create();
  TransportRef transport;
  DialerRef dialer;

  explicit Host(bool tcp) {
    connManager->peerStore = peerStore;
    ms->addHandler(identify);
    ms->addHandler(LPProtocol::create(
        {kProto}, [](ConnectionRef, std::string) -> Future<void> { co_return; }, StreamLimits{10, {}, {}, {}}));
    auto up = MuxedUpgrade::create({mplexProvider(orvane::seconds(300), orvane::seconds(300), 200)}, {noise}, ms);
    if (tcp)
      transport = TransportRef(
          TcpTransport::create({orvane::ServerFlags::ReuseAddr, orvane::ServerFlags::TcpNoDelay}, up).get());
    else transport = TransportRef(MemoryTransport::create(up, newRng()).get());
    dialer = Dialer::create({benchbase::noiseId(noise), connManager, peerStore, ms, {transport}});
  }
  PeerId id() const { return benchbase::noiseId(noise); }
};

// The listener's side of each connection: upgrade, store, identify the
// dialer; `identified` counts the finished ones.
inline Future<void> serve(Host* h, int* identified) {
  for (;;) {
    MuxerRef mux;
    try {
      ConnectionRef c = co_await h->transport->accept();
      mux = co_await h->transport->upgrade(c, std::nullopt);
      co_await h->connManager->storeMuxer(mux);
      co_await identify(h->peerStore, mux, Direction::In);
    } catch (const orvane::CancelledError&) {
      co_return;
    } catch (const results::CatchableError&) {
    }
    ++*identified;
  }
}

inline void stopHost(Host& h) {
  waitFor(h.connManager->close());
  waitFor(h.transport->stop());
}

inline void BM_DialUpgradeIdentify(benchmark::State& state) {
  Host listener(true), dialer(true);
  waitFor(listener.transport->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  const std::vector<MultiAddress> at = {listener.transport->addrs[0]};
  int identified = 0;
  auto loop = serve(&listener, &identified);
  const PeerId target = listener.id(), self = dialer.id();
  for (auto _ : state) {
    const int before = identified;
    waitFor(dialer.dialer->connect(target, at, true, false, Direction::Out));
    pollUntil([&] { return identified > before; });
    if (dialer.peerStore->book<AgentBook>()[target] != "bench") state.SkipWithError("not identified");
    waitFor(dialer.connManager->dropPeer(target));
    pollUntil([&] { return !listener.connManager->contains(self) && !dialer.connManager->contains(target); });
  }
  waitFor(orvane::cancelAndWait(loop));
  stopHost(dialer);
  stopHost(listener);
}
}  // namespace benchdial
