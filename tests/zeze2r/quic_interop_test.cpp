// The QUIC transport against the public protocol's JavaScript QUIC node
// (tests/interop/quic/quic_peer.mjs) holding a secp256k1 identity: dials
// both ways and echo streams through multistream-select.

#include <gtest/gtest.h>

#include "dialer_fixture.hpp"
#include "quic_engine/fixture.hpp"  // the loopback-only send guard
#include "support/support.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/transports/quictransport.hpp"
#include "zeze2r/upgrademngrs/upgrade.hpp"

using namespace p2ptest;
using namespace zeze2r;

namespace {

httptest::Peer quicPeer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", (svptest::interopDir() / "quic" / "quic_peer.mjs").string(), "--secp256k1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return httptest::Peer(argv, (svptest::interopDir() / "quic").string());
}

struct Node {
  PrivateKey key = [] {
    auto rng = newRng();
    return PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
  }();
  MultistreamSelectRef ms = MultistreamSelect::create();
  QuicTransportRef transport;
  Node() {
    ms->addHandler(LPProtocol::create({kEcho}, &echoHandler));
    transport = QuicTransport::create(UpgradeRef(new QuicUpgrade(ms, nullptr)), key, newRng());
  }
  std::string peerId() const { return toString(PeerId::init(getPublicKey(key).value()).value()); }
};

class QuicTransportInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::initMetrics(); }
};

TEST_F(QuicTransportInterop, WeDialTheJsNodeAndEcho) {
  auto js = quicPeer({});
  ASSERT_TRUE(js.started());
  std::string id = js.readLine();
  std::string addr = js.readLine();
  ASSERT_EQ(id.substr(0, 4), "16Ui") << id;  // a secp256k1 identity
  Node me;
  auto ma = MultiAddress::init(addr.substr(0, addr.find("/p2p/"))).get();
  auto expected = PeerId::init(std::string_view(id)).value();
  auto conn = await(me.transport->dial("", ma, expected));
  auto mux = await(me.transport->upgrade(conn, std::nullopt));
  EXPECT_EQ(conn->peerId, expected);  // from its certificate
  auto s = await(mux->newStream());
  ASSERT_TRUE(await(MultistreamSelect::select(s, std::string(kEcho))));
  std::string text = "hello over quic from c++";
  await(s->write(std::vector<uint8_t>(text.begin(), text.end())));
  std::vector<uint8_t> back(text.size());
  await(readExactly(s, back.data(), int64_t(back.size())));
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  await(s->close());

  // Identify over QUIC: the node names its key, its QUIC address, what it
  // serves, and where it saw us.
  auto info = PeerInfo::create(me.key);
  auto idp = Identify::create(info);
  auto is = await(mux->newStream());
  ASSERT_TRUE(await(MultistreamSelect::select(is, std::string(IdentifyCodec))));
  auto got = await(identify(idp, is, expected));
  EXPECT_EQ(got.peerId, expected);
  EXPECT_NE(std::find(got.protos.begin(), got.protos.end(), std::string(kEcho)), got.protos.end());
  ASSERT_FALSE(got.addrs.empty());
  EXPECT_NE(toString(got.addrs[0]).find("/quic-v1"), std::string::npos);
  ASSERT_TRUE(got.observedAddr.has_value());
  EXPECT_NE(toString(*got.observedAddr).find("/udp/"), std::string::npos);
  await(is->close());
  await(mux->close());
  await(me.transport->stop());
}

// Once as usual and once with every Initial answered by a Retry, as under
// a flood: the node validates its address and gets through.
TEST_F(QuicTransportInterop, TheJsNodeDialsUsAndEchoes) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "with Retry" : "without Retry");
    Node me;
    await(me.transport->start({MultiAddress::init("/ip4/127.0.0.1/udp/0/quic-v1").get()}));
    auto server = me.transport->listeners()[0]->serverContext();
    if (retry) server->retryThreshold = 0;
    std::vector<MuxerRef> muxers;
    auto loop = [](QuicTransportRef t, std::vector<MuxerRef>* ms) -> Future<void> {
      try {
        for (;;) {
          auto a = t->accept();
          ConnectionRef c = co_await a;
          auto u = t->upgrade(c, std::nullopt);
          MuxerRef m = co_await u;
          ms->push_back(m);
        }
      } catch (const results::CatchableError&) {
      }
    }(me.transport, &muxers);
    std::string ours = toString(me.transport->addrs[0]) + "/p2p/" + me.peerId();
    auto js = quicPeer({"echo", ours, "hello from js"});
    js.readLineLooping();
    js.readLineLooping();
    EXPECT_EQ(js.readLineLooping(20000), "echo: hello from js");
    ASSERT_EQ(muxers.size(), 1u);
    EXPECT_EQ(server->retriesSent() > 0, retry);
    js.stop();
    await(me.transport->stop());
    httptest::loopUntil([&] { return loop.finished(); }, 5000);
    EXPECT_TRUE(loop.finished());
  }
}

}  // namespace
