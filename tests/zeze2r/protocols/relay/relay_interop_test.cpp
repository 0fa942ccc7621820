// Circuits with the public protocol's JavaScript circuit-relay v2 on
// loopback (tests/interop/p2p/relay.mjs): JavaScript peers reserve on our
// relay and reach one another through it; our client reserves on a
// JavaScript relay, is reached through it and reaches a JavaScript peer.

#include "../../js_peer.hpp"
#include "relay_fixture.hpp"

namespace {

using namespace p2ptest;

class RelayInterop : public httptest::LeakCheck {
 protected:
  RelayInterop() : LeakCheck(relayTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
    (void)rl::relayMetrics();
  }
  SwitchRef host(uint8_t seed, rl::RelayClientRef client) {
    auto b = nodeBuilder(seed, 50, "relay-interop/1.0");
    b->withCircuitRelay(rl::RelayRef(client.get()));
    SwitchRef sw = b->build();
    sw->mount(LPProtocol::create({kEcho}, &echoHandler));
    await(sw->start());
    switches.push_back(sw);
    return sw;
  }
  void TearDown() override {
    for (auto& s : switches) await(s->stop());
    switches.clear();
    drain();
    LeakCheck::TearDown();
  }
  // The next event of `kind`, skipping the others.
  static nlohmann::json nextOf(JsPeer& js, const std::string& kind) {
    for (int i = 0; i < 10; ++i) {
      auto e = js.next();
      if (e.value("event", "") == kind || e.value("event", "") == "error" || e.empty()) return e;
    }
    return {};
  }
  std::vector<SwitchRef> switches;
};

std::string withId(const MultiAddress& a, const PeerId& id) { return toString(a) + "/p2p/" + toString(id); }

TEST_F(RelayInterop, JsPeersThroughOurRelay) {
  rl::RelayClientConfig c;
  c.canHop = true;
  c.limitData = 4 << 20;  // room for the 1 MiB echo both ways
  auto relay = rl::RelayClient::create(c);
  SwitchRef sw = host(61, relay);
  const std::string relayAddr = withId(listenAddr(sw), sw->peerInfo->peerId);
  JsPeer js({"relay"});
  js.command({{"reserve", relayAddr}});
  auto reserved = nextOf(js, "reserved");
  ASSERT_EQ(reserved.value("event", ""), "reserved") << reserved.dump();
  ASSERT_FALSE(reserved["addrs"].empty()) << "the JavaScript peer took our voucher";
  const PeerId a = PeerId::init(std::string_view(reserved["peerId"].get<std::string>())).value();
  EXPECT_TRUE(relay->rsvp.contains(a));
  js.command({{"echo", relayAddr + "/p2p-circuit/p2p/" + toString(a)}, {"size", 1 << 20}});
  auto echo = nextOf(js, "echo");
  EXPECT_EQ(echo.value("equal", false), true) << echo.dump();
}

TEST_F(RelayInterop, DefaultLimitsEndTheCircuit) {
  rl::RelayClientConfig c;
  c.canHop = true;  // 120 s and 131072 bytes, as built by default
  auto relay = rl::RelayClient::create(c);
  SwitchRef sw = host(62, relay);
  const std::string relayAddr = withId(listenAddr(sw), sw->peerInfo->peerId);
  JsPeer js({"relay"});
  js.command({{"reserve", relayAddr}});
  auto reserved = nextOf(js, "reserved");
  ASSERT_EQ(reserved.value("event", ""), "reserved") << reserved.dump();
  js.command({{"echo", relayAddr + "/p2p-circuit/p2p/" + reserved["peerId"].get<std::string>()}, {"size", 1 << 20}});
  auto echo = nextOf(js, "echo");
  EXPECT_NE(echo.value("equal", true), true) << echo.dump();
  pumpUntil([&] { return valueOf(rl::relayMetrics().circuitsActive, {}) == 0; }, 10000);
  EXPECT_EQ(valueOf(rl::relayMetrics().circuitsActive, {}), 0);
}

TEST_F(RelayInterop, OurClientOnAJsRelay) {
  auto client = rl::RelayClient::create();
  SwitchRef sw = host(63, client);
  JsPeer js({"relay", "--hop"});
  const std::string jsRelay = js.hello["addrs"][0].get<std::string>();
  const PeerId relayId = PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  const MultiAddress relayMa = MultiAddress::init(std::string_view(jsRelay)).value();
  auto rsvp = await(client->reserve(relayId, {relayMa}));
  ASSERT_TRUE(rsvp.voucher) << "the JavaScript relay's voucher verified here";
  EXPECT_EQ(*rsvp.voucher->relayPeerId, relayId);
  EXPECT_EQ(*rsvp.voucher->reservingPeerId, sw->peerInfo->peerId);
  EXPECT_GT(rsvp.expire, 0u);

  // A JavaScript peer reserves on the same relay; we dial it through there.
  js.command({{"reserve", jsRelay}});
  auto reserved = nextOf(js, "reserved");
  ASSERT_EQ(reserved.value("event", ""), "reserved") << reserved.dump();
  const PeerId a = PeerId::init(std::string_view(reserved["peerId"].get<std::string>())).value();
  const MultiAddress circuit = MultiAddress::init(std::string_view(jsRelay + "/p2p-circuit")).value();
  auto stream = await(sw->dial(a, {circuit}, std::string(kEcho)));
  const Bytes sent = payload(30000);
  EXPECT_EQ(await(echoThrough(stream, sent)), sent);
  await(stream->close());

  // That peer dials us through the relay.
  js.command({{"echo", jsRelay + "/p2p-circuit/p2p/" + toString(sw->peerInfo->peerId)}, {"size", 32768}, {"from", "a"}});
  auto echo = nextOf(js, "echo");
  EXPECT_EQ(echo.value("equal", false), true) << echo.dump();
}

}  // namespace
