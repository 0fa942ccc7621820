// Circuits with the public protocol's JavaScript circuit-relay v2 on
// loopback (tests/interop/p2p/relay.mjs): JavaScript peers reserve on our
// relay and reach one another through it; our client reserves on a
// JavaScript relay, is reached through it and reaches a JavaScript peer.
// Scripted JavaScript peers (tests/interop/p2p/relay_raw.mjs) send v1 HOP
// requests to our relay, answer its STOP requests, and flood our node with
// STOP requests.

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
  const std::string relayAddr = withId(listenAddr(sw), sw->peerInfo()->peerId);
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
  const std::string relayAddr = withId(listenAddr(sw), sw->peerInfo()->peerId);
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
  EXPECT_EQ(*rsvp.voucher->reservingPeerId, sw->peerInfo()->peerId);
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
  js.command(
      {{"echo", jsRelay + "/p2p-circuit/p2p/" + toString(sw->peerInfo()->peerId)}, {"size", 32768}, {"from", "a"}});
  auto echo = nextOf(js, "echo");
  EXPECT_EQ(echo.value("equal", false), true) << echo.dump();
}

// The events up to the next of `kind`; "stop" events are collected.
struct RawEvents {
  nlohmann::json last;
  std::vector<nlohmann::json> stops;
};
RawEvents until(JsPeer& js, const std::string& kind) {
  RawEvents r;
  for (int i = 0; i < 40; ++i) {
    auto e = js.next();
    const std::string ev = e.value("event", "");
    if (ev == "stop") r.stops.push_back(e);
    if (ev == kind || ev == "error" || e.empty()) {
      r.last = e;
      break;
    }
  }
  return r;
}

// v1 HOP requests from a scripted peer to our relay, with a scripted
// destination: each refusal's status, the labels the destination is given,
// a circuit that carries bytes, and the per-peer limit of 16; the relay's
// counters are back to zero after every outcome.
TEST_F(RelayInterop, RawV1HopRequests) {
  rl::RelayClientConfig c;
  c.canHop = true;
  auto relay = rl::RelayClient::create(c);
  SwitchRef sw = host(64, relay);
  const std::string relayId = toString(sw->peerInfo()->peerId);
  JsPeer js({"relay-raw"});
  const std::string src = js.hello["src"].get<std::string>(), dst = js.hello["dst"].get<std::string>();
  js.command({{"connect", withId(listenAddr(sw), sw->peerInfo()->peerId)}});
  ASSERT_EQ(until(js, "connected").last.value("event", ""), "connected");
  auto settled = [&] {
    pumpUntil([&] { return relay->streamCount == 0 && relay->peerCount.empty(); }, 5000);
    EXPECT_EQ(relay->streamCount, 0);
    EXPECT_TRUE(relay->peerCount.empty());
  };
  // 17 requests to a destination that never answers: 16 wait, one is
  // refused for the per-peer limit.
  js.command({{"dstMode", "silent"}});
  ASSERT_EQ(until(js, "dstMode").last.value("event", ""), "dstMode");
  js.command({{"hop", relayId}, {"src", "self"}, {"dst", "dst"}, {"count", 17}});
  auto limited = until(js, "status");
  EXPECT_EQ(limited.last.value("code", 0), 270) << limited.last.dump();
  // The 16 STOP requests reach the destination, which holds them.
  size_t held = limited.stops.size();
  for (int i = 0; i < 40 && held < 16; ++i) held += js.next().value("event", "") == "stop";
  EXPECT_EQ(held, 16u);
  EXPECT_EQ(relay->streamCount, 16);
  const PeerId srcId = PeerId::init(std::string_view(src)).value();
  EXPECT_EQ(relay->peerCount[srcId], 16);
  js.command({{"release", true}});
  EXPECT_EQ(until(js, "released").last.value("stops", 0), 16);
  settled();

  const std::string stranger = toString(newPeer());
  const struct {
    const char* name;
    const char* dstMode;
    std::string srcName, dstName;
    int code;
    bool reachesDst;
  } rows[] = {
      {"source is not the sender", "success", "dst", "dst", 250, false},
      {"to the relay itself", "success", "self", "relay", 280, false},
      {"destination not connected", "success", "self", stranger, 260, false},
      {"destination refuses (390)", "refuse", "self", "dst", 262, true},
      {"destination answers oversized", "oversize", "self", "dst", 262, true},
      {"destination accepts", "success", "self", "dst", 100, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    js.command({{"dstMode", r.dstMode}});
    ASSERT_EQ(until(js, "dstMode").last.value("event", ""), "dstMode");
    nlohmann::json cmd = {{"hop", relayId}, {"src", r.srcName}, {"dst", r.dstName}};
    if (r.code == 100) cmd["echo"] = "00ff10203040506070";
    js.command(cmd);
    auto got = until(js, "status");
    EXPECT_EQ(got.last.value("code", 0), r.code) << got.last.dump();
    if (r.code == 100) {
      auto echo = until(js, "echo");
      got.stops.insert(got.stops.end(), echo.stops.begin(), echo.stops.end());
      EXPECT_EQ(echo.last.value("equal", false), true) << echo.last.dump();
    }
    ASSERT_EQ(got.stops.size(), r.reachesDst ? 1u : 0u);
    if (r.reachesDst) {
      // The destination learns who asks, and that it is the one asked.
      EXPECT_EQ(got.stops[0].value("type", 0), 2);
      EXPECT_EQ(got.stops[0].value("src", ""), src);
      EXPECT_EQ(got.stops[0].value("dst", ""), dst);
    }
    settled();
  }
  EXPECT_EQ(valueOf(rl::relayMetrics().circuitsActive, {}), 0);
}

// A scripted relay floods our node (which never accepts) with 100 STOP
// requests, v2 and v1: 16 are queued and answered Ok, the other 84 are
// refused (ConnectionFailed, StopRelayRefused) and nothing more is queued.
TEST_F(RelayInterop, RawStopFloodOnOurNode) {
  JsPeer js({"relay-raw"});
  const struct {
    int version;
    int refused;
  } rows[] = {{2, 203}, {1, 390}};
  uint8_t seed = 65;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    // A node whose relay transport runs but is never accepted from.
    auto client = rl::RelayClient::create();
    SwitchRef sw = nodeBuilder(seed++, 50, "relay-interop/1.0")->build();
    client->setup(sw);
    sw->mount(LPProtocolRef(client.get()));
    await(sw->start());
    switches.push_back(sw);
    auto t = rl::RelayTransport::create(client, sw->muxedUpgrade());
    await(t->start({}));
    js.command({{"flood", withId(listenAddr(sw), sw->peerInfo()->peerId)}, {"count", 100}, {"version", r.version}});
    auto flooded = until(js, "flooded").last;
    ASSERT_EQ(flooded.value("event", ""), "flooded") << flooded.dump();
    EXPECT_EQ(flooded["codes"].value("100", 0), 16) << flooded.dump();
    EXPECT_EQ(flooded["codes"].value(std::to_string(r.refused), 0), 84) << flooded.dump();
    EXPECT_EQ(flooded.value("ended", -1), 0) << flooded.dump();
    EXPECT_EQ(t->queue->len(), 16u);
    await(t->stop());
    EXPECT_TRUE(t->queue->empty());
  }
}

}  // namespace
