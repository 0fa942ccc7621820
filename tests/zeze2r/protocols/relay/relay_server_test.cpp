// The relay's HOP side on a minimal switch: reservations with their
// vouchers and capacity, the expiry loop and its gauge on a settable wall
// clock and the test clock, malformed requests, and the v1 hop refusals
// with their counters.

#include "relay_fixture.hpp"

namespace {

using namespace p2ptest;
using rl::HopMessage;
using rl::HopMessageType;
using rl::StatusV2;

// Sends framed requests over in-memory connection pairs to a relay that may hop, then checks the
// decoded answers against the relay's own state: reservations, counters and the
// active-reservations gauge. The fixture builds the switch, attaches the relay and feeds it a
// settable wall clock, which decides what has expired; in the loop test a test clock decides when
// the loop wakes. The handler is started first, and queued work must be drained before state is
// read. The last test feeds raw v1 and STOP frames to the stream dispatcher instead.
constexpr int64_t kSec = 1'000'000'000;

// Each test gets a fresh switch and relay. LeakCheck brackets their lifetime, so whatever a test
// opens has to be closed or awaited before TearDown ends.
class RelayServer : public httptest::LeakCheck {
 protected:
  RelayServer() : LeakCheck(relayTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)rl::relayMetrics();
  }
  void SetUp() override {
    LeakCheck::SetUp();
    SwitchParts parts;
    parts.peerInfo = PeerInfo::create(newKey());
    parts.connManager = ConnManager::create();
    sw = Switch::create(std::move(parts));
    // Two addresses, so that the reservation test can check both the count and the order of the
    // addresses handed to the client.
    sw->peerInfo()->addrs = {ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip4/5.6.7.8/tcp/4002")};
    rl::RelayClientConfig c;
    c.canHop = true;
    relay = rl::RelayClient::create(c);
    // The relay reads the time through this hook, so assigning `now` in a test moves its wall
    // clock at once. It captures the fixture, which outlives the relay because TearDown resets the
    // relay first.
    relay->utcNow = [this] { return now; };
    relay->setup(sw);
  }
  void TearDown() override {
    // A test may have stopped the loop already or never started it, so stop runs only when there
    // is a loop to end.
    if (relay->reservationLoop) await(relay->stop());
    drain();
    // The relay and then the switch are released before the base class does its leak check;
    // otherwise the fixture itself would still be holding them.
    relay.reset();
    sw.reset();
    LeakCheck::TearDown();
  }

  // One HOP request from `peer` on a fresh stream pair; the answer, if any.
  std::optional<HopMessage> hop(const PeerId& peer, const Bytes& frame, ConnectionRef wrapAs = nullptr) {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    // The request carries no requester id: the relay takes the peer from the connection, so this
    // line decides who is reserving.
    server->peerId = peer;
    auto handled = relay->handleHopStreamV2(wrapAs ? wrapAs : ConnectionRef(server.get()));
    // The read is queued before the frame is written, so an answer sent while draining already has
    // a reader.
    auto answer = readLp(client, 1 << 16);
    auto written = client->write(frame);
    drain();
    (void)outcome(handled, 2000);
    drain();
    const bool answered = answer.finished() && !answer.failed() && !answer.cancelled();
    // A read still pending at this point will get no answer from this exchange. It is cancelled
    // and awaited so that it does not outlive the call.
    if (!answer.finished()) await(orvane::cancelAndWait(answer));
    (void)outcome(written);
    await(client->close());
    if (wrapAs) await(wrapAs->close());
    // No answer is a valid result and gives nullopt, whereas an answer that does not decode also
    // fails the test.
    if (!answered) return std::nullopt;
    auto m = HopMessage::decode(answer.read());
    EXPECT_TRUE(m) << m.error();
    return m ? std::optional(m.value()) : std::nullopt;
  }
  std::optional<HopMessage> reserve(const PeerId& peer) {
    HopMessage m;
    m.msgType = HopMessageType::Reserve;
    return hop(peer, lpFrame(encode(m)));
  }

  SwitchRef sw;
  rl::RelayClientRef relay;
  // Wall clock in nanoseconds. The non-zero fraction lets a test tell an expiry cut to whole
  // seconds from one stored in full.
  int64_t now = 1'800'000'000 * kSec + 123'456'789;
};

TEST_F(RelayServer, ReservationAnswer) {
  const PeerId a = newPeer();
  auto ans = reserve(a);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->msgType, HopMessageType::Status);
  EXPECT_EQ(ans->status, StatusV2::Ok);
  EXPECT_FALSE(ans->peer);
  ASSERT_TRUE(ans->limit);
  // The fixture's config sets nothing but canHop, so these are the default limits.
  EXPECT_EQ(*ans->limit, (rl::Limit{120, 131072}));
  ASSERT_TRUE(ans->reservation && ans->reservation->expire && ans->reservation->svoucher);
  // 1,800,000,000.123456789 s + 3600 s, the fraction dropped.
  EXPECT_EQ(*ans->reservation->expire, 1'800'003'600u);
  // The voucher must agree with the rest of the answer: signed for this relay, made out to the
  // requesting peer, and ending at the same whole second.
  auto v = rl::openVoucher(*ans->reservation->svoucher);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v.value().relayPeerId, sw->peerInfo()->peerId);
  EXPECT_EQ(*v.value().reservingPeerId, a);
  EXPECT_EQ(*v.value().expiration, 1'800'003'600u);
  const std::string suffix = "/p2p/" + toString(sw->peerInfo()->peerId);
  ASSERT_EQ(ans->reservation->addrs.size(), 2u);
  EXPECT_EQ(toString(ans->reservation->addrs[0]), "/ip4/1.2.3.4/tcp/4001" + suffix);
  EXPECT_EQ(toString(ans->reservation->addrs[1]), "/ip4/5.6.7.8/tcp/4002" + suffix);
  // The stored expiry keeps the fraction.
  EXPECT_EQ(relay->rsvp.at(a), now + 3600 * kSec);
  // The gauge follows the reservation itself; the expiry loop has not been started in this test.
  EXPECT_EQ(valueOf(rl::relayMetrics().reservationsActive, {}), 1);
}

// The holder of one of the two slots may renew; a third peer may not.
TEST_F(RelayServer, CapacityCountsARenewingHolderOnce) {
  // With two slots, a and b fill the relay and c is refused. When a asks again the table is still
  // full, but its own entry must not count against it, so the renewal passes and the size stays 2.
  relay->maxCircuit = 2;
  const PeerId a = newPeer(), b = newPeer(), c = newPeer();
  ASSERT_EQ(reserve(a)->status, StatusV2::Ok);
  ASSERT_EQ(reserve(b)->status, StatusV2::Ok);
  EXPECT_EQ(reserve(c)->status, StatusV2::ReservationRefused);
  now += 10 * kSec;
  EXPECT_EQ(reserve(a)->status, StatusV2::Ok);
  EXPECT_EQ(relay->rsvp.size(), 2u);
  // The renewal counts from the moved clock, so the expiry is 10 s later than the one first
  // granted.
  EXPECT_EQ(relay->rsvp.at(a), now + 3600 * kSec);
  EXPECT_FALSE(relay->rsvp.contains(c));
}

// A peer that reaches the relay through another relay may not reserve: the answer is
// PermissionDenied and no entry is made.
TEST_F(RelayServer, RefusedOverARelayedConnection) {
  auto [far, near] = bridgedConnections(Direction::Out, Direction::In);
  near->peerId = newPeer();
  auto relayed = rl::RelayConnection::create(near, 0, 0);
  // The handler is given the wrapper, so the wrapper needs the peer id as well as the connection
  // beneath it.
  relayed->peerId = near->peerId;
  HopMessage m;
  m.msgType = HopMessageType::Reserve;
  auto handled = relay->handleHopStreamV2(relayed);
  auto answer = readLp(far, 4096);
  await(far->write(lpFrame(encode(m))));
  await(handled);
  auto got = HopMessage::decode(await(answer));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().status, StatusV2::PermissionDenied);
  EXPECT_TRUE(relay->rsvp.empty());
  await(relayed->close());
  // isRelayed walks down from a wrapper of the wrapper.
  auto [x, y] = bridgedConnections();
  auto inner = rl::RelayConnection::create(y, 0, 0);
  auto outer = rl::RelayConnection::create(inner, 0, 0);
  // outer holds inner, which holds y, so the answer has to be true at any depth, while x, the bare
  // far end of the same pair, is not relayed.
  EXPECT_TRUE(rl::isRelayed(outer));
  EXPECT_FALSE(rl::isRelayed(x));
  await(outer->close());
  await(x->close());
}

TEST_F(RelayServer, MalformedAndUnexpectedRequests) {
  const PeerId p = newPeer();
  // The length prefix is correct in these rows, so the refusal comes from the content. In 0803 the
  // byte 08 is field 1 as a varint, with value 3; 2864 is field 5 with value 100, which leaves the
  // type absent.
  const struct {
    const char* name;
    Bytes frame;
    StatusV2 want;
  } cases[] = {
      {"not a message", lpFrame(svptest::fromHex("0a01ff")), StatusV2::MalformedMessage},
      {"no type", lpFrame(svptest::fromHex("2864")), StatusV2::MalformedMessage},
      {"type 3", lpFrame(svptest::fromHex("0803")), StatusV2::MalformedMessage},
      {"status", lpFrame(svptest::fromHex("0802")), StatusV2::MalformedMessage},
      {"connect without peer", lpFrame(svptest::fromHex("0801")), StatusV2::MalformedMessage},
      {"connect without reservation",
       lpFrame(encode(HopMessage{HopMessageType::Connect, rl::Peer{newPeer(), {}}, {}, {}, {}})),
       StatusV2::NoReservation},
  };
  for (const auto& c : cases) {
    auto ans = hop(p, c.frame);
    ASSERT_TRUE(ans) << c.name;
    EXPECT_EQ(ans->status, c.want) << c.name;
  }
  // Longer than msgSize: the read fails and nothing is answered.
  Bytes big = lpFrame(Bytes(4097, 0));
  EXPECT_FALSE(hop(p, big));
  // The refused connect and the failed read alike must leave no per-peer count behind, or the peer
  // would use up its allowance with failed requests.
  EXPECT_TRUE(relay->peerCount.empty());
}

TEST_F(RelayServer, ExpiryLoopAndGauge) {
  // Installed before the loop starts, so that the loop's wait runs on this clock and the test
  // decides when it ends.
  TestClock clock;
  const PeerId a = newPeer(), b = newPeer(), c = newPeer();
  relay->rsvp[a] = now - 1;  // 1 ns past
  relay->rsvp[b] = now;      // exactly now: stays
  relay->rsvp[c] = now + kSec;
  await(relay->start());
  // The first sweep needs no clock advance. It drops a, whose expiry lies before now, and keeps b
  // and c, so the gauge reads 2.
  drain();
  EXPECT_FALSE(relay->rsvp.contains(a));
  EXPECT_TRUE(relay->rsvp.contains(b));
  EXPECT_EQ(valueOf(rl::relayMetrics().reservationsActive, {}), 2);
  // One nanosecond puts b in the past, while c still has almost a second left. The wall clock must
  // move before the test clock wakes the loop, because the sweep compares against `now`.
  now += 1;
  clock.advance(orvane::seconds(1));
  drain();
  EXPECT_FALSE(relay->rsvp.contains(b));
  EXPECT_EQ(valueOf(rl::relayMetrics().reservationsActive, {}), 1);
  await(relay->start());  // twice: one loop
  await(relay->stop());
  // Stopping zeroes the gauge but leaves the table alone, so the two differ while the relay is
  // stopped.
  EXPECT_EQ(valueOf(rl::relayMetrics().reservationsActive, {}), 0);
  EXPECT_EQ(relay->rsvp.size(), 1u);  // entries stay
  await(relay->stop());               // logs only
  // A leaving peer loses its reservation even while the relay is stopped.
  for (const auto& h : sw->connManager()->peerEvents[static_cast<size_t>(PeerEventKind::Left)])
    await((*h)(c, PeerEvent{PeerEventKind::Left, false}));
  EXPECT_TRUE(relay->rsvp.empty());
}

// v1 HOP refusals, each leaving the counters as they were.
TEST_F(RelayServer, V1HopRefusals) {
  const PeerId src = newPeer(), other = newPeer();
  // Hands handleHop an already decoded message, so the client writes nothing and just reads the
  // answer. Both counters are checked after each refusal, which catches an exit path that forgets
  // to give back its slot.
  auto ask = [&](const PeerId& onStream, rl::RelayMessage msg) {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    server->peerId = onStream;
    auto handled = relay->handleHop(server, std::move(msg));
    auto answer = readLp(client, 4096);
    drain();
    await(handled);
    auto m = rl::RelayMessage::decode(await(answer));
    await(client->close());
    EXPECT_EQ(relay->streamCount, 0);
    EXPECT_TRUE(relay->peerCount.empty());
    return m ? m.value().status : std::nullopt;
  };
  // Builds a HOP message from source s and destination d; nullopt leaves that peer out.
  auto msg = [](std::optional<PeerId> s, std::optional<PeerId> d) {
    rl::RelayMessage m;
    m.msgType = rl::RelayType::Hop;
    if (s) m.srcPeer = rl::RelayPeer{*s, {}};
    if (d) m.dstPeer = rl::RelayPeer{*d, {}};
    return m;
  };
  // The source must be present and equal to the peer on the stream. This message lacks a
  // destination too, yet the answer names the source, so the source is checked first.
  EXPECT_EQ(ask(src, msg(other, std::nullopt)), rl::StatusV1::HopSrcMultiaddrInvalid);
  EXPECT_EQ(ask(src, msg(std::nullopt, other)), rl::StatusV1::HopSrcMultiaddrInvalid);
  EXPECT_EQ(ask(src, msg(src, std::nullopt)), rl::StatusV1::HopDstMultiaddrInvalid);
  EXPECT_EQ(ask(src, msg(src, sw->peerInfo()->peerId)), rl::StatusV1::HopCantRelayToSelf);
  // The destination is valid here, but the switch has no connection to it.
  EXPECT_EQ(ask(src, msg(src, other)), rl::StatusV1::HopNoConnToDst);
  // 127 reservations with maxCircuit 128: every request is refused.
  for (int i = 0; i < 127; ++i) relay->rsvp[newPeer()] = now + kSec;
  // Reservations use the same capacity as running requests: 127 entries plus this request reach
  // 128.
  EXPECT_EQ(ask(src, msg(src, other)), rl::StatusV1::HopCantSpeakRelay);
  // Emptied so that the next cases measure streamCount alone.
  relay->rsvp.clear();
  // With 126 requests in progress the 127th is admitted (and refused for
  // its source); with 127 in progress the 128th is refused for capacity.
  auto inProgress = [&](int64_t n, const rl::RelayMessage& m) {
    // Set by hand to stand for n requests under way, which spares the test from opening that many
    // streams.
    relay->streamCount = n;
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    server->peerId = src;
    auto handled = relay->handleHop(server, m);
    auto answer = readLp(client, 4096);
    await(handled);
    auto got = rl::RelayMessage::decode(await(answer));
    await(client->close());
    // A refused request must return the count to n, whether it was admitted first or not.
    EXPECT_EQ(relay->streamCount, n);
    relay->streamCount = 0;
    return got ? got.value().status : std::nullopt;
  };
  EXPECT_EQ(inProgress(126, msg(other, other)), rl::StatusV1::HopSrcMultiaddrInvalid);
  // The source is wrong here as well, but capacity is checked before it, so the answer differs
  // from the line above.
  EXPECT_EQ(inProgress(127, msg(other, other)), rl::StatusV1::HopCantSpeakRelay);
}

}  // namespace

namespace {

using namespace p2ptest;

// The client's v1 and STOP dispatchers: the answer to each kind of request,
// from a client that may hop and from one that may not.
TEST_F(RelayServer, ClientDispatchers) {
  // The default config does not allow hopping. This client shares the switch with the fixture's
  // relay, so both have the same local peer id.
  rl::RelayClientConfig plainConfig;
  auto plain = rl::RelayClient::create(plainConfig);
  plain->setup(sw);
  // Returns the answer's status as decimal text, "none" when no answer came, and "?" when the
  // answer does not decode or has no status. Each call uses a new stream from a new peer.
  auto ask = [&](const rl::RelayClientRef& cl, std::string_view proto, const Bytes& frame) -> std::string {
    auto [client, server] = bridgedConnections(Direction::Out, Direction::In);
    server->peerId = newPeer();
    auto handled = cl->handleStream(server, std::string(proto));
    auto answer = readLp(client, 4096);
    auto written = client->write(frame);
    (void)outcome(handled, 2000);
    drain();
    std::string got = "none";
    if (answer.finished() && !answer.failed()) {
      const Bytes b = answer.read();
      // The two protocols answer with different message types, so the codec name also selects the
      // decoder.
      if (proto == rl::RelayV1Codec) {
        auto m = rl::RelayMessage::decode(b);
        got = m && m.value().status ? std::to_string(static_cast<int>(*m.value().status)) : "?";
      } else {
        auto m = rl::StopMessage::decode(b);
        got = m && m.value().status ? std::to_string(static_cast<int>(*m.value().status)) : "?";
      }
    }
    if (!answer.finished()) await(orvane::cancelAndWait(answer));
    (void)outcome(written);
    await(client->close());
    return got;
  };
  const auto v1 = rl::RelayV1Codec;
  const auto stop = rl::RelayV2StopCodec;
  // The same bytes mean different things per protocol: 0801 is a hop request in v1 but a status in
  // STOP. The v1 stop rows go one check further each time: no source gives 350, a foreign
  // destination 351, and the switch's own id as destination gets as far as the missing transport,
  // 390.
  const struct {
    const char* name;
    bool hopClient;
    std::string_view proto;
    Bytes frame;
    const char* want;
  } cases[] = {
      {"v1 undecodable", false, v1, lpFrame(svptest::fromHex("1201ff")), "400"},
      {"v1 no type", false, v1, lpFrame(svptest::fromHex("2064")), "400"},
      {"v1 type 7", false, v1, lpFrame(svptest::fromHex("0807")), "400"},
      {"v1 status", false, v1, lpFrame(svptest::fromHex("0803")), "400"},
      {"v1 can-hop, no hop", false, v1, lpFrame(svptest::fromHex("0804")), "270"},
      {"v1 can-hop, hop", true, v1, lpFrame(svptest::fromHex("0804")), "100"},
      {"v1 hop, no hop", false, v1, lpFrame(svptest::fromHex("0801")), "270"},
      {"v1 stop, no source", false, v1, lpFrame(svptest::fromHex("0802")), "350"},
      {"v1 stop, other destination", false, v1,
       lpFrame(encode(
           rl::RelayMessage{rl::RelayType::Stop, rl::RelayPeer{newPeer(), {}}, rl::RelayPeer{newPeer(), {}}, {}})),
       "351"},
      {"v1 stop, no transport", false, v1,
       lpFrame(encode(rl::RelayMessage{
           rl::RelayType::Stop, rl::RelayPeer{newPeer(), {}}, rl::RelayPeer{sw->peerInfo()->peerId, {}}, {}})),
       "390"},
      {"v1 over 4096 bytes", false, v1, lpFrame(Bytes(4097, 0)), "none"},
      {"stop undecodable", false, stop, lpFrame(svptest::fromHex("1201ff")), "400"},
      {"stop status", false, stop, lpFrame(svptest::fromHex("0801")), "400"},
      {"stop type 2", false, stop, lpFrame(svptest::fromHex("0802")), "400"},
      {"stop connect without peer", false, stop, lpFrame(svptest::fromHex("0800")), "400"},
      {"stop connect, no transport", false, stop,
       lpFrame(encode(rl::StopMessage{rl::StopMessageType::Connect, rl::Peer{newPeer(), {}}, {}, {}})), "203"},
      {"stop over 4096 bytes", false, stop, lpFrame(Bytes(4097, 0)), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.hopClient ? relay : plain, c.proto, c.frame), c.want) << c.name;
  // The relay that may hop must have no request left in its count.
  EXPECT_EQ(relay->streamCount, 0);
}

}  // namespace
