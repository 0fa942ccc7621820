// The relay client and the relay transport on builder-made hosts: every
// check of a reservation answer against a scripted relay, the transport's
// address handling and queue, STOP requests beyond what the queue holds,
// the relay's limits ending a circuit, and a v1 request cancelled before
// its bridge.

#include "relay_fixture.hpp"

namespace {

using namespace p2ptest;
using rl::HopMessage;
using rl::HopMessageType;
using rl::StatusV2;

// A relay that answers every HOP request with the answer `make` builds.
struct ScriptedHop {
  std::function<Bytes(const Host&)> make;
  const Host* host = nullptr;
};

Future<void> scriptedHandler(ScriptedHop* s, ConnectionRef conn) {
  co_await orvane::raises<>();
  try {
    (void)co_await readLp(conn, 4096);
    co_await conn->write(s->make(*s->host));
  } catch (const results::CatchableError&) {
  }
  co_await conn->close();
}

class RelayClientTest : public RelayHosts {
 protected:
  Host& scriptedRelay(ScriptedHop* script) {
    hosts.push_back(makeHost(40, std::nullopt));
    Host& r = hosts.back();
    script->host = &r;
    r.sw->mount(LPProtocol::create({std::string(rl::RelayV2HopCodec)},
                                   [script](ConnectionRef c, std::string) { return scriptedHandler(script, c); }));
    await(r.sw->start());
    return r;
  }
};

uint64_t unixNow() { return static_cast<uint64_t>(rl::systemUtcNanos() / 1'000'000'000); }

HopMessage okAnswer(uint64_t expire) {
  HopMessage m;
  m.msgType = HopMessageType::Status;
  m.status = StatusV2::Ok;
  m.reservation = rl::Reservation{expire, {}, std::nullopt};
  return m;
}

Bytes withVoucher(HopMessage m, const PrivateKey& key, rl::Voucher v) {
  m.reservation->svoucher = encode(rl::signVoucher(key, v).value());
  return lpFrame(encode(m));
}

TEST_F(RelayClientTest, ReservationAnswerChecks) {
  ScriptedHop script;
  Host& relay = scriptedRelay(&script);
  Host& a = add(41);
  connect(a, relay);
  const PrivateKey otherKey = newKey();
  const PeerId other = PeerId::init(getPublicKey(otherKey).value()).value();
  const uint64_t hourAhead = unixNow() + 3600;
  const struct {
    const char* name;
    std::function<Bytes(const Host&)> answer;
    const char* want;
  } cases[] = {
      {"connect type",
       [](const Host&) {
         return lpFrame(encode(HopMessage{HopMessageType::Connect, {}, {}, {}, StatusV2::Ok}));
       },
       "Unexpected relay response type"},
      {"no type", [](const Host&) { return lpFrame(svptest::fromHex("2864")); }, "Unexpected relay response type"},
      {"no status", [](const Host&) { return lpFrame(svptest::fromHex("0802")); }, "Reservation failed"},
      {"refused",
       [](const Host&) {
         return lpFrame(encode(HopMessage{HopMessageType::Status, {}, {}, {}, StatusV2::ReservationRefused}));
       },
       "Reservation failed"},
      {"no reservation", [](const Host&) { return lpFrame(svptest::fromHex("08022864")); },
       "Missing reservation information"},
      {"no expire",
       [](const Host&) {
         auto m = okAnswer(0);
         m.reservation->expire.reset();
         return lpFrame(encode(m));
       },
       "Missing expire"},
      {"1 s past", [](const Host&) { return lpFrame(encode(okAnswer(unixNow() - 1))); }, "Bad expiration date"},
      {"2^63", [](const Host&) { return lpFrame(encode(okAnswer(uint64_t{1} << 63))); }, "Bad expiration date"},
      {"broken voucher",
       [&](const Host&) {
         auto m = okAnswer(hourAhead);
         m.reservation->svoucher = Bytes{1, 2, 3};
         return lpFrame(encode(m));
       },
       "Invalid voucher"},
      {"voucher signed by another key",
       [&](const Host& r) {
         return withVoucher(okAnswer(hourAhead), otherKey, {r.id(), newPeer(), hourAhead});
       },
       "Invalid voucher"},
      {"voucher without holder",
       [&](const Host& r) {
         return withVoucher(okAnswer(hourAhead), r.sw->peerInfo()->privateKey, {r.id(), std::nullopt, hourAhead});
       },
       "Missing voucher field"},
      {"another relay's voucher",
       [&](const Host&) {
         return withVoucher(okAnswer(hourAhead), otherKey, {other, newPeer(), hourAhead});
       },
       "Voucher relay PeerId mismatch"},
      {"over 4096 bytes", [](const Host&) { return lpFrame(Bytes(4097, 0)); }, nullptr},
  };
  for (const auto& c : cases) {
    script.make = c.answer;
    auto r = a.client->reserve(relay.id(), {});
    const std::string got = outcome(r, 5000);
    if (c.want) EXPECT_EQ(got, std::string("ReservationError: ") + c.want) << c.name;
    else EXPECT_EQ(got.rfind("ReservationError: ", 0), 0u) << c.name << ": " << got;
  }
  // A good one: no voucher, no limit, no addresses.
  script.make = [&](const Host&) { return lpFrame(encode(okAnswer(hourAhead))); };
  auto ok = await(a.client->reserve(relay.id(), {}));
  EXPECT_EQ(ok.expire, hourAhead);
  EXPECT_FALSE(ok.voucher);
  EXPECT_TRUE(ok.addrs.empty());
  EXPECT_EQ(ok.limitDuration, 0u);
  EXPECT_EQ(ok.limitData, 0u);
}

TEST_F(RelayClientTest, TransportAddressesAndStart) {
  Host& a = add(42);
  auto t = a.transport();
  ASSERT_TRUE(t);
  const PeerId r = newPeer(), d = newPeer();
  EXPECT_TRUE(t->handles(withPeer(ma("/ip4/1.2.3.4/tcp/4001"), r) & ma("/p2p-circuit")));
  EXPECT_FALSE(t->handles(withPeer(withPeer(ma("/ip4/1.2.3.4/tcp/4001"), r) & ma("/p2p-circuit"), d)));
  EXPECT_FALSE(t->handles(ma("/ip4/1.2.3.4/tcp/4001")));
  EXPECT_EQ(outcome(t->dial("", withPeer(ma("/ip4/1.2.3.4/tcp/4001"), r) & ma("/p2p-circuit"), std::nullopt)),
            "TransportDialError: Caught error in dial: no destination peer id");
  EXPECT_EQ(outcome(t->dial("", withPeer(MultiAddress{}, r) & ma("/p2p-circuit"), d)),
            "TransportDialError: Caught error in dial: dial address not valid");
  EXPECT_EQ(outcome(t->dial("", ma("/ip4/1.2.3.4/tcp/4001/p2p-circuit"), d)),
            "TransportDialError: Caught error in dial: dial address not valid: Relay doesn't exist");
  EXPECT_TRUE(t->selfRunning);
  await(t->start({}));  // logs "Relay transport already running" only
  EXPECT_TRUE(t->selfRunning);
}

// A relay that opens 100 STOP streams to a host that never accepts: 16 wait
// in the queue, the other 84 are refused before anything is queued, and stop
// closes the queued ones.
TEST_F(RelayClientTest, StopRequestsBeyondTheQueueAreRefused) {
  Host& relay = add(43, std::nullopt);
  Host& a = add(44, std::nullopt);
  auto client = rl::RelayClient::create();
  client->setup(a.sw);
  auto t = rl::RelayTransport::create(client, a.sw->muxedUpgrade());
  await(t->start({}));
  std::vector<Future<void>> handlers;
  std::vector<ConnectionRef> relaySides;
  std::vector<Future<std::vector<uint8_t>>> answers;
  rl::StopMessage connect;
  connect.msgType = rl::StopMessageType::Connect;
  connect.peer = rl::Peer{relay.id(), {}};
  for (int i = 0; i < 100; ++i) {
    auto [near, far] = bridgedConnections(Direction::In, Direction::Out);
    near->peerId = relay.id();
    handlers.push_back(client->handleStream(near, std::string(rl::RelayV2StopCodec)));
    answers.push_back(readLp(far, 4096));
    await(far->write(lpFrame(encode(connect))));
    relaySides.push_back(far);
  }
  drain();
  int ok = 0, failed = 0;
  for (auto& a : answers) {
    auto m = rl::StopMessage::decode(await(a));
    ASSERT_TRUE(m);
    ok += m.value().status == StatusV2::Ok;
    failed += m.value().status == StatusV2::ConnectionFailed;
  }
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(failed, 84);
  EXPECT_EQ(t->queue->len(), 16u);
  // Arrival order: the first accepted is the first queued.
  auto first = await(t->accept());
  EXPECT_EQ(dynamic_cast<rl::RelayConnection*>(first.get())->stream->peerId, relay.id());
  await(t->stop());
  EXPECT_TRUE(t->queue->empty());
  EXPECT_FALSE(client->onNewConnection);
  // After stop a well-formed request is refused.
  {
    auto [near, far] = bridgedConnections(Direction::In, Direction::Out);
    near->peerId = relay.id();
    handlers.push_back(client->handleStream(near, std::string(rl::RelayV2StopCodec)));
    auto answer = readLp(far, 4096);
    await(far->write(lpFrame(encode(connect))));
    EXPECT_EQ(rl::StopMessage::decode(await(answer)).value().status, StatusV2::ConnectionFailed);
    relaySides.push_back(far);
  }
  await(first->close());
  for (auto& s : relaySides) await(s->close());
  for (auto& h : handlers) await(h);
  await(t->stop());
}

// With a data limit on the relay, a circuit that carries more ends.
TEST_F(RelayClientTest, RelayLimitsEndTheCircuit) {
  Host& relay = add(45, hop(120, 16384));
  Host& a = add(46);
  Host& b = add(47);
  connect(a, relay);
  (void)await(a.client->reserve(relay.id(), {}));
  auto stream = await(b.sw->dial(a.id(), {b.circuitVia(relay)}, std::string(kEcho)));
  const Bytes small = payload(1000);
  EXPECT_EQ(await(echoThrough(stream, small)), small);
  const std::string big = outcome(echoThrough(stream, payload(40000)), 10000);
  EXPECT_NE(big, "ok");
  EXPECT_EQ(valueOf(rl::relayMetrics().circuitsActive, {}), 0);
  await(stream->close());
}

// With maxCircuitPerPeer 1, a second circuit to the same destination is
// refused while the first lives, and the counts return to zero.
TEST_F(RelayClientTest, PerPeerCircuitLimit) {
  rl::RelayClientConfig c = hop();
  c.maxCircuitPerPeer = 1;
  Host& relay = add(48, c);
  Host& a = add(49);
  Host& b = add(50);
  connect(a, relay);
  connect(b, relay);
  (void)await(a.client->reserve(relay.id(), {}));
  auto first = await(b.sw->dial(a.id(), {b.circuitVia(relay)}, std::string(kEcho)));
  // A second raw circuit through the client itself.
  auto hopStream = await(b.sw->dial(relay.id(), std::string(rl::RelayV2HopCodec)));
  auto wrapper = rl::RelayConnection::create(hopStream, 0, 0);
  EXPECT_EQ(outcome(b.client->dialPeerV2(wrapper, a.id(), {})), "RelayV2DialError: Relay stop failure");
  await(wrapper->close());
  EXPECT_EQ(relay.client->peerCount.at(a.id()), 1);
  await(first->close());
  await(b.sw->disconnect(a.id()));
  pumpUntil([&] { return relay.client->peerCount.empty(); }, 5000);
  EXPECT_TRUE(relay.client->peerCount.empty());
}

}  // namespace

namespace {

using namespace p2ptest;

// A relay that speaks only v1 (no hop on v2, and no hop service): the
// transport takes the v1 road and reports the refusal it got there.
TEST_F(RelayClientTest, V1RoadWhenTheRelaySpeaksOnlyV1) {
  Host& relay = add(51);  // a client without canHop: v1 and STOP only
  Host& a = add(52);
  Host& b = add(53);
  connect(a, relay);
  auto t = b.transport();
  const std::string got = outcome(t->dial("", b.circuitVia(relay), a.id()), 10000);
  EXPECT_EQ(got,
            "TransportDialError: Caught error in dial: dial relay v1 failed: Hop can't open destination stream "
            "after sendStatus: Hop can't open destination stream: status failed");
  EXPECT_EQ(relay.client->streamCount, 0);
}

}  // namespace

namespace {

using namespace p2ptest;

// A destination that refuses the STOP request (its transport stopped):
// the relay answers the source ConnectionFailed and counts no circuit.
TEST_F(RelayClientTest, DestinationRefusalReachesTheSource) {
  Host& relay = add(54, hop());
  Host& a = add(55);
  Host& b = add(56);
  connect(a, relay);
  connect(b, relay);
  (void)await(a.client->reserve(relay.id(), {}));
  await(a.transport()->stop());
  const double stopFailed = valueOf(rl::relayMetrics().connections, {"stop_failed"});
  auto hopStream = await(b.sw->dial(relay.id(), std::string(rl::RelayV2HopCodec)));
  auto wrapper = rl::RelayConnection::create(hopStream, 0, 0);
  EXPECT_EQ(outcome(b.client->dialPeerV2(wrapper, a.id(), {})), "RelayV2DialError: Relay stop failure");
  await(wrapper->close());
  EXPECT_EQ(valueOf(rl::relayMetrics().connections, {"stop_failed"}) - stopFailed, 1);
  EXPECT_EQ(valueOf(rl::relayMetrics().circuitsActive, {}), 0);
  pumpUntil([&] { return relay.client->peerCount.empty(); }, 5000);
  EXPECT_TRUE(relay.client->peerCount.empty());
}

}  // namespace

namespace {

using namespace p2ptest;

// Relay v1 through a hop: a destination refusing with 390 makes the relay
// answer 262; an accepting one gets the circuit; the counters return.
TEST_F(RelayClientTest, V1HopThroughTheRelay) {
  Host& relay = add(57, hop());
  Host& a = add(58);
  Host& b = add(59);
  connect(a, relay);
  connect(b, relay);
  auto v1 = [&] {
    auto s = await(b.sw->dial(relay.id(), std::string(rl::RelayV1Codec)));
    return std::pair(s, outcome(b.client->dialPeerV1(s, a.id(), {})));
  };
  await(a.transport()->stop());
  auto [refused, why] = v1();
  EXPECT_EQ(why,
            "RelayV1DialError: Hop can't open destination stream after sendStatus: Hop can't open destination "
            "stream: status failed");
  await(refused->close());
  pumpUntil([&] { return relay.client->streamCount == 0; }, 5000);
  EXPECT_TRUE(relay.client->peerCount.empty());

  await(a.transport()->start({}));
  auto [accepted, ok] = v1();
  EXPECT_EQ(ok, "ok");
  EXPECT_EQ(relay.client->streamCount, 1);
  EXPECT_EQ(relay.client->peerCount.at(a.id()), 1);
  await(accepted->close());
  pumpUntil([&] { return relay.client->streamCount == 0 && relay.client->peerCount.empty(); }, 5000);
  EXPECT_EQ(relay.client->streamCount, 0);
  EXPECT_TRUE(relay.client->peerCount.empty());
}

}  // namespace

namespace {

using namespace p2ptest;

// A v1 destination that reads the STOP request, never answers, and closes
// its end once the relay has closed its own.
Future<void> silentStop(int* reads, ConnectionRef conn) {
  co_await orvane::raises<>();
  try {
    (void)co_await readLp(conn, 4096);
    ++*reads;
    (void)co_await readLp(conn, 4096);
  } catch (const results::CatchableError&) {
  }
  co_await conn->close();
}

// A v1 HOP request cancelled while the relay still dials the destination,
// and while it waits for the destination's STOP answer: the handler ends
// cancelled, the source's stream is closed unanswered, the counters are
// back, no circuit was counted, and no stream between relay and
// destination stays open.
TEST_F(RelayClientTest, V1RequestCancelledBeforeTheBridge) {
  Host& relay = add(60, hop());
  Host& accepting = add(61);  // a client: it would accept the STOP
  hosts.push_back(makeHost(62, std::nullopt));
  Host& silent = hosts.back();
  int stopReads = 0;
  silent.sw->mount(LPProtocol::create({std::string(rl::RelayV1Codec)}, [&stopReads](ConnectionRef c, std::string) {
    return silentStop(&stopReads, std::move(c));
  }));
  await(silent.sw->start());
  connect(accepting, relay);
  connect(silent, relay);
  drain();
  auto openStreams = [&](const Host& dst) {
    auto* mux = dynamic_cast<Mplex*>(relay.sw->connManager()->selectMuxer(dst.id()).get());
    EXPECT_TRUE(mux);
    return mux ? mux->channels[0].size() + mux->channels[1].size() : 0;
  };
  const struct {
    const char* phase;
    const Host* dst;
    std::function<bool()> reached;
  } cases[] = {
      {"dialling the destination", &accepting, [&] { return relay.client->peerCount.contains(accepting.id()); }},
      {"waiting for the STOP answer", &silent, [&] { return stopReads == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const size_t before = openStreams(*c.dst);
    const double active = valueOf(rl::relayMetrics().circuitsActive, {});
    const PeerId src = newPeer();
    auto [near, far] = bridgedConnections(Direction::In, Direction::Out);
    near->peerId = src;
    rl::RelayMessage hopReq;
    hopReq.msgType = rl::RelayType::Hop;
    hopReq.srcPeer = rl::RelayPeer{src, {}};
    hopReq.dstPeer = rl::RelayPeer{c.dst->id(), {}};
    auto handled = relay.client->handleStream(near, std::string(rl::RelayV1Codec));
    auto answer = readLp(far, 4096);
    auto written = far->write(lpFrame(encode(hopReq)));
    pumpUntil([&] { return c.reached() || handled.finished(); });
    ASSERT_TRUE(c.reached());
    ASSERT_FALSE(handled.finished());
    EXPECT_EQ(relay.client->streamCount, 1);
    EXPECT_EQ(relay.client->peerCount.at(c.dst->id()), 1);

    await(orvane::cancelAndWait(handled));
    EXPECT_TRUE(handled.cancelled());
    EXPECT_EQ(relay.client->streamCount, 0);
    EXPECT_TRUE(relay.client->peerCount.empty());
    EXPECT_EQ(valueOf(rl::relayMetrics().circuitsActive, {}), active);
    EXPECT_NE(outcome(answer), "ok") << "the source got no answer, only the end of its stream";
    drain();
    EXPECT_EQ(openStreams(*c.dst), before);
    EXPECT_TRUE(accepting.transport()->queue->empty()) << "no STOP request reached the destination";
    (void)outcome(written);
    await(far->close());
  }
  EXPECT_EQ(stopReads, 1);
}

}  // namespace
