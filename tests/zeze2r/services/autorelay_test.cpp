// The auto-relay service on the in-memory transport: it reserves on up to
// `maxNumRelays` connected hop relays (never on a peer without the hop
// protocol), advertises the relayed addresses through its mapper and
// callback, renews before expiry on the test clock, drops short-lived
// reservations, and stops every task it started.

#include "../protocols/relay/relay_fixture.hpp"
#include "zeze2r/services/autorelayservice.hpp"

namespace {

using namespace p2ptest;

class AutoRelay : public RelayHosts {
 protected:
  struct Calls {
    std::vector<std::vector<MultiAddress>> lists;
  };
  AutoRelayServiceRef service(Host& h, int64_t maxNumRelays, std::shared_ptr<Calls> calls) {
    auto s = AutoRelayService::create(
        maxNumRelays, h.client, [calls](const std::vector<MultiAddress>& l) { calls->lists.push_back(l); },
        seededRng(9));
    s->setup(h.sw);
    services.push_back({h.sw, s});
    return s;
  }
  // Our relay announces only its first codec (the v1 id) through identify;
  // these relays announce the v2 hop id as well, as relays of the public
  // protocol do.
  Host& addRelay(uint8_t seed, rl::RelayClientConfig c = hop()) {
    Host& h = add(seed, c);
    h.sw->peerInfo()->protocols.push_back(std::string(RelayHopCodec));
    return h;
  }
  static int64_t reservationsOn(const std::deque<Host>& hosts, size_t from, size_t to, const PeerId& holder) {
    int64_t n = 0;
    for (size_t i = from; i < to; ++i) n += hosts[i].client->rsvp.contains(holder);
    return n;
  }
  void TearDown() override {
    for (auto& [sw, s] : services) await(s->stop(sw));
    services.clear();
    RelayHosts::TearDown();
  }
  std::vector<std::pair<SwitchRef, AutoRelayServiceRef>> services;
};

TEST_F(AutoRelay, ReservesOnTwoOfFiveRelaysAndAdvertises) {
  for (uint8_t i = 0; i < 5; ++i) addRelay(static_cast<uint8_t>(20 + i));
  Host& plain = add(30);  // a relay client without the hop role
  Host& me = add(31);
  auto calls = std::make_shared<Calls>();
  auto s = service(me, 2, calls);
  for (size_t i = 0; i < 6; ++i) connect(me, hosts[i]);
  await(s->start(me.sw));
  pumpUntil([&] { return s->relayAddresses.size() == 2; });
  ASSERT_EQ(s->relayAddresses.size(), 2u);
  EXPECT_EQ(reservationsOn(hosts, 0, 5, me.id()), 2);
  EXPECT_FALSE(s->relayPeers.contains(plain.id()));
  EXPECT_FALSE(s->relayAddresses.contains(plain.id()));

  // The relayed addresses are "<relay address>/p2p/<relay>/p2p-circuit",
  // advertised before the listen addresses.
  const std::vector<MultiAddress> relayed = s->allRelayedAddrs();
  ASSERT_EQ(relayed.size(), 2u);
  for (const auto& a : relayed) EXPECT_TRUE(toString(a).ends_with("/p2p-circuit")) << toString(a);
  ASSERT_FALSE(calls->lists.empty());
  EXPECT_EQ(calls->lists.back(), relayed);
  await(update(me.sw->peerInfo()));
  const auto& advertised = me.sw->peerInfo()->addrs;
  ASSERT_GE(advertised.size(), 3u);
  EXPECT_EQ(std::vector<MultiAddress>(advertised.begin(), advertised.begin() + 2), relayed);

  // Stopping withdraws the mapper.
  await(s->stop(me.sw));
  await(update(me.sw->peerInfo()));
  for (const auto& a : me.sw->peerInfo()->addrs) EXPECT_FALSE(toString(a).ends_with("/p2p-circuit")) << toString(a);
}

// A relay leaving ends its task: its addresses go and the callback gets
// the list without them (empty after the last relay).
TEST_F(AutoRelay, LastRelayLeavingCallsBackWithAnEmptyList) {
  Host& relay = addRelay(40);
  Host& me = add(41);
  auto calls = std::make_shared<Calls>();
  auto s = service(me, 1, calls);
  connect(me, relay);
  await(s->start(me.sw));
  pumpUntil([&] { return s->relayAddresses.size() == 1; });
  ASSERT_EQ(calls->lists.size(), 1u);
  await(me.sw->disconnect(relay.id()));
  pumpUntil([&] { return calls->lists.size() == 2; });
  ASSERT_EQ(calls->lists.size(), 2u);
  EXPECT_TRUE(calls->lists.back().empty());
  EXPECT_TRUE(s->relayAddresses.empty());
  EXPECT_TRUE(s->backingOff.contains(relay.id()));
}

// On the test clock: a reservation 61 s from expiry is renewed after 31 s;
// one 60 s away ends at once and the relay backs off. Stopping during the
// renewal sleep ends the task.
TEST_F(AutoRelay, RenewsBeforeExpiryAndDropsShortReservations) {
  auto longer = hop();
  longer.reservationTTL = orvane::seconds(62);  // about 61 s left when read
  auto shorter = hop();
  shorter.reservationTTL = orvane::seconds(60);
  Host& renewing = addRelay(50, longer);
  Host& brief = addRelay(51, shorter);
  Host& me = add(52);
  auto calls = std::make_shared<Calls>();
  auto s = service(me, 2, calls);
  connect(me, renewing);
  connect(me, brief);
  TestClock clock;
  pumpAwait(s->start(me.sw));
  pumpUntil([&] { return s->relayAddresses.contains(renewing.id()) && s->backingOff.contains(brief.id()); });
  EXPECT_TRUE(s->relayAddresses.contains(renewing.id()));
  EXPECT_TRUE(s->backingOff.contains(brief.id())) << "a reservation 60 s from expiry is not kept";
  EXPECT_FALSE(s->relayAddresses.contains(brief.id()));
  const int64_t firstExpiry = renewing.client->rsvp.at(me.id());
  const size_t callbacks = calls->lists.size();
  clock.advance(orvane::seconds(29));
  drain();
  EXPECT_EQ(renewing.client->rsvp.at(me.id()), firstExpiry) << "not renewed before ttl - 30 s";
  clock.advance(orvane::seconds(3));
  pumpUntil([&] { return renewing.client->rsvp.at(me.id()) != firstExpiry; });
  EXPECT_NE(renewing.client->rsvp.at(me.id()), firstExpiry);
  // The short-lived relay comes back after each back-off and is dropped
  // again, one callback each time; the renewed relay's addresses stay.
  EXPECT_GT(calls->lists.size(), callbacks);
  EXPECT_EQ(calls->lists.back(), s->allRelayedAddrs());
  EXPECT_EQ(s->relayAddresses.size(), 1u);
  pumpAwait(s->stop(me.sw));  // the task sleeps towards the next renewal
  EXPECT_TRUE(s->relayPeers.empty());
}

}  // namespace
