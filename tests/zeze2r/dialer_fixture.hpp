#pragma once
// Two nodes of one process for the dialer tests: ours (a dialer over the
// given transports, a connection manager, a peer store) and a remote
// listener on the in-memory transport (Noise, mplex, an echo protocol)
// whose accept loop upgrades every connection it gets.

#include <vector>

#include "peer_fixture.hpp"
#include "protocols/noise_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/switch/dialer.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/transports/memorytransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

namespace p2ptest {

inline constexpr const char* kEcho = "/echo/1.0.0";

// Echoes a stream until its end, then closes it.
inline Future<void> echoHandler(ConnectionRef conn, std::string) {
  co_await orvane::raises<>();
  try {
    Bytes buf(4096);
    for (;;) {
      int n = co_await conn->readOnce(buf.data(), static_cast<int>(buf.size()));
      if (n == 0) break;
      co_await conn->write(Bytes(buf.begin(), buf.begin() + n));
    }
  } catch (const results::CatchableError&) {
  }
}

inline PeerId idOf(const NoiseRef& n) { return PeerId::init(getPublicKey(n->localPrivateKey).value()).value(); }

inline MuxedUpgradeRef upgraderFor(const NoiseRef& noise, MultistreamSelectRef ms, ConnManagerRef cm = nullptr) {
  return MuxedUpgrade::create({mplexProvider(orvane::seconds(300), orvane::seconds(300), 200)}, {noise}, std::move(ms),
                              std::move(cm));
}

// The identify protocol of a node with this key and agent.
inline IdentifyRef identifyFor(const NoiseRef& noise, std::string agent) {
  auto info = PeerInfo::create(noise->localPrivateKey, {}, {kEcho}, "ipfs/0.1.0", std::move(agent));
  return Identify::create(info);
}

// The remote node: accepts and upgrades until stopped; answers identify
// and echoes "/echo/1.0.0".
struct RemoteNode {
  NoiseRef noise;
  MultistreamSelectRef ms = MultistreamSelect::create();
  MemoryTransportRef transport;
  std::vector<MuxerRef> muxers;
  Future<void> loop;

  explicit RemoteNode(uint8_t seed) : noise(noiseFor(seed)) {
    ms->addHandler(identifyFor(noise, "remote/1.0"));
    ms->addHandler(LPProtocol::create({kEcho}, &echoHandler));
    transport = MemoryTransport::create(upgraderFor(noise, ms), newRng());
  }
  PeerId id() const { return idOf(noise); }
  MultiAddress address() const { return transport->addrs.at(0); }

  static Future<void> acceptLoop(MemoryTransportRef t, std::vector<MuxerRef>* out) {
    co_await orvane::raises<>();
    for (;;) {
      ConnectionRef c;
      try {
        c = co_await t->accept();
      } catch (const results::CatchableError&) {
        co_return;
      }
      try {
        out->push_back(co_await t->upgrade(c, std::nullopt));
      } catch (const results::CatchableError&) {
      }
    }
  }
  void start() {
    await(transport->start({ma("/memorytransport/*")}));
    loop = acceptLoop(transport, &muxers);
  }
  void stop() {
    if (loop) await(orvane::cancelAndWait(loop));
    for (auto& m : muxers) await(m->close());
    await(transport->stop());
  }
};

class DialerFixture : public httptest::LeakCheck {
 protected:
  DialerFixture() : LeakCheck(secureTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  NoiseRef noise = noiseFor(31);
  IdentifyRef identify = identifyFor(noise, "local/1.0");
  PeerStoreRef peerStore = PeerStore::create(identify);
  ConnManagerRef connManager = [this] {
    auto c = ConnManager::create();
    c->peerStore = peerStore;
    return c;
  }();
  MultistreamSelectRef ms = [this] {
    auto m = MultistreamSelect::create();
    m->addHandler(identify);
    return m;
  }();
  MemoryTransportRef memory = MemoryTransport::create(upgraderFor(noise, ms, nullptr), newRng());
  DialerRef dialer = Dialer::create({idOf(noise), connManager, peerStore, ms, {TransportRef(memory.get())}});
  RemoteNode remote{32};

  void SetUp() override {
    LeakCheck::SetUp();
    remote.start();
  }
  void TearDown() override {
    await(connManager->close());
    remote.stop();
    await(memory->stop());
    LeakCheck::TearDown();
  }
};

}  // namespace p2ptest
