// Circuits end to end over the in-memory transport: hosts built by the
// builder reserve on a relay, dial one another through it, and the relay's
// limits end the circuit.

#include "relay_fixture.hpp"

namespace {

using namespace p2ptest;

class RelayCircuit : public RelayHosts {};

TEST_F(RelayCircuit, ReserveThenDialThroughRelay) {
  Host& relay = add(1, hop());
  Host& a = add(2);
  Host& b = add(3);
  connect(a, relay);
  auto rsvp = await(a.client->reserve(relay.id(), {}));
  ASSERT_TRUE(rsvp.voucher);
  EXPECT_EQ(*rsvp.voucher->reservingPeerId, a.id());
  EXPECT_EQ(rsvp.limitDuration, 120u);
  EXPECT_EQ(rsvp.limitData, 131072u);
  ASSERT_EQ(rsvp.addrs.size(), 1u);
  EXPECT_EQ(rsvp.addrs[0], withPeer(relay.addr(), relay.id()));
  EXPECT_TRUE(relay.client->rsvp.contains(a.id()));

  auto stream = await(b.sw->dial(a.id(), {b.circuitVia(relay)}, std::string(kEcho)));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(rl::isRelayed(stream));
  const Bytes sent = payload(100000);
  EXPECT_EQ(await(echoThrough(stream, sent)), sent);
  await(stream->close());
}

}  // namespace

namespace {

using namespace p2ptest;

// Without the option the builder makes no relay, no relay transport and
// announces no relay protocol.
TEST_F(RelayCircuit, BuilderMakesNoRelayUnlessAsked) {
  Host& plain = add(4, std::nullopt);
  EXPECT_FALSE(plain.transport());
  for (const auto& p : plain.sw->peerInfo()->protocols) EXPECT_EQ(p.find("/libp2p/circuit"), std::string::npos) << p;
  Host& withRelay = add(5);
  EXPECT_TRUE(withRelay.transport());
  EXPECT_TRUE(withRelay.transport()->selfRunning);
}

}  // namespace
