// Our rendezvous point against a client on the protocol's own JavaScript
// node (TCP, Noise, mplex) whose messages protobufjs encodes over the
// public schema (the "rendezvous" scenario of tests/interop/p2p_peer.mjs).
// No switch here: a minimal accept loop (the TCP transport's accept, the
// muxed upgrade, and multistream dispatch of each inbound stream to the
// mounted protocol).

#include <gtest/gtest.h>

#include <set>

#include "../js_peer.hpp"
#include "noise_fixture.hpp"
#include "rendezvous_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

using namespace p2ptest;
using zeze2r::rendezvous::GenericRendezVous;
using zeze2r::rendezvous::Register;
using zeze2r::rendezvous::RendezVousConfig;
using zeze2r::rendezvous::RendezVousRef;
using json = nlohmann::json;

namespace {

// Serves a rendezvous point over real TCP, Noise and mplex to a JavaScript peer, then checks that
// peer's report and the server's registrations. The members are built in declaration order and
// depend on it: the rendezvous point needs the random source and switch, the upgrader needs Noise
// and the mounted rendezvous handler, and the transport needs the upgrader. The test starts the
// listener, queues an accept, tells the peer to dial and upgrades the connection, after which the
// peer runs its requests by itself. The identity it dials comes from the Noise key, not from the
// switch's key.
class RendezvousInterop : public SecureTest {
 protected:
  RngRef rng = newRng();
  SwitchRef sw = makeSwitch(rng.get());
  RendezVousRef rdv = [this] {
    auto r = GenericRendezVous::create(rng, RendezVousConfig{{}, {}, 100, 1000});
    r->setup(sw);
    return r;
  }();
  NoiseRef noise = noiseFor(7);
  MuxedUpgradeRef upgrader = [this] {
    auto up = MuxedUpgrade::create({mplexProvider(orvane::seconds(300), orvane::seconds(300), 200)}, {noise},
                                   MultistreamSelect::create());
    // Mounted on the upgrader's own multistream, so streams opened on an upgraded connection reach
    // the rendezvous point without a switch dispatching them.
    up->ms->addHandler(rdv);
    return up;
  }();
  TcpTransportRef tcp = TcpTransport::create({}, upgrader);
  PeerId ourId = PeerId::init(getPublicKey(noise->localPrivateKey).value()).value();

  void TearDown() override {
    await(tcp->stop());
    SecureTest::TearDown();
  }
};

TEST_F(RendezvousInterop, JsClientRegistersDiscoversAndUnregisters) {
  const std::string ns = "rdv-interop";
  std::set<std::string> others;
  for (int i = 0; i < 3; ++i) {
    auto p = makeRendezvousPeer(rng.get());
    // Stored directly, with no request sent, so these peers are in place before the JavaScript
    // peer asks.
    rdv->save(ns, p.id, Register{ns, p.record, 900});
    others.insert(toString(p.id));
  }
  JsPeer js({"rendezvous"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const std::string jsId = js.hello["peerId"];

  // Port 0 lets the system choose a free port; the address to dial must therefore be read from the
  // transport after start.
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  auto accepted = tcp->accept();
  js.command({{"dial", toString(tcp->addrs[0]) + "/p2p/" + toString(ourId)}, {"ns", ns}, {"others", 3}});
  ConnectionRef raw = await(accepted, 30000);
  // An inbound connection has no expected peer id, hence nullopt; the handshake supplies it and
  // the next check compares it with what the peer announced.
  MuxerRef m = await(tcp->upgrade(raw, std::nullopt), 30000);
  EXPECT_EQ(toString(m->connection->peerId), jsId);

  const json r = js.next();
  ASSERT_EQ(r["event"], "rendezvous") << r.dump();
  // Each entry reads status|text|ttl, with an empty part where the answer has none, as in OK||200
  // below.
  EXPECT_EQ(r["refused"],
            (json{"E_INVALID_NAMESPACE||", "E_INVALID_NAMESPACE||", "E_INVALID_TTL||",
                  "E_INVALID_SIGNED_PEER_RECORD|Bad Peer ID|", "E_INVALID_SIGNED_PEER_RECORD|EnvelopeInvalidSignature|",
                  "E_INVALID_SIGNED_PEER_RECORD|Empty peer record|"}));
  EXPECT_EQ(r["registered"], (json{"OK||200", "OK||100", "OK||300"}));
  // Its three registrations left one entry: four peers, two a page.
  const json& pages = r["pages"];
  ASSERT_EQ(pages.size(), 4u);
  // A multiset, so a peer returned on both pages shows up as a duplicate instead of vanishing.
  std::multiset<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pages[i]["status"], "OK");
    EXPECT_EQ(pages[i]["peers"].size(), 2u) << pages.dump();
    for (const auto& p : pages[i]["peers"]) seen.insert(p.get<std::string>());
    for (const auto& t : pages[i]["ttls"]) {
      const auto ttl = std::stoull(t.get<std::string>());
      // The stored peers began at 900 and the last registration at 300; the lower bound of 250
      // allows 50 s to pass during the run.
      EXPECT_TRUE(ttl <= 900 && ttl >= 250) << t;
    }
  }
  std::multiset<std::string> want(others.begin(), others.end());
  want.insert(jsId);
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(pages[2]["peers"].empty());
  EXPECT_TRUE(pages[3]["peers"].empty());
  EXPECT_EQ(r["all"], 4);
  EXPECT_EQ(r["unknown"], "E_INVALID_NAMESPACE");
  EXPECT_EQ(r["badCookie"], "E_INVALID_COOKIE");
  EXPECT_EQ(r["oversize"], "closed");
  std::set<std::string> after;
  for (const auto& p : r["afterUnregister"]) after.insert(p.get<std::string>());
  EXPECT_EQ(after, others);
  // The server's own count confirms that unregistering removed the entry, not just that discovery
  // hides it.
  EXPECT_EQ(rdv->countRegister(PeerId::init(std::string_view(jsId)).value()), 0);

  // Closing the muxer lets its handler finish; it is awaited here so that it is not still running
  // when TearDown stops the transport.
  await(m->close());
  await(m->handler);
}

}  // namespace
