// Connection events and the peer's life: handshakes once per first
// connection, admission, drops and their seen periods, the low-score
// reconnection, releases and the dial check.
#include "reqresp_node_fixture.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace rrtest {
namespace {

using zeze2r::ConnEvent;
using zeze2r::ConnEventKind;

class PeerEvents : public p2ptest::StreamTest {
 protected:
  PeerEvents() {
    counting = initProtocol("Counting", nullptr, nullptr, 0);
    setEventHandlers(
        &counting,
        [this](PeerRef p, bool) -> Future<void> {
          ++handshakes;
          // What a failed status exchange does.
          if (refuse) return disconnect(p, DisconnectionReason::IrrelevantNetwork);
          if (admit) return handlePeer(p);
          auto f = orvane::newFuture<void>();
          orvane::complete(f);
          return f;
        },
        nullptr);
    t.node.installProtocol(&counting, nullptr);
  }
  void event(uint32_t n, ConnEventKind k, bool incoming = true) {
    await(onConnEvent(&t.node, peerIdOf(n), ConnEvent{k, incoming}));
  }
  TestNode t{22, "svp-events-test/1.0", /*mount=*/false, /*peerSync=*/false};
  ProtocolInfoObj counting;
  int handshakes = 0;
  bool admit = true;
  bool refuse = false;
};

TEST_F(PeerEvents, TwoConnectionsOneHandshake) {
  p2ptest::TestClock clock;
  event(1, ConnEventKind::Connected);
  event(1, ConnEventKind::Connected);
  PeerRef p = getPeer(t.node, peerIdOf(1));
  EXPECT_EQ(handshakes, 1);
  EXPECT_EQ(p->connections, 2);
  EXPECT_EQ(p->connectionState, ConnectionState::Connected);
  EXPECT_EQ(p->score, 300);
  EXPECT_TRUE(t.node.poolRef()->hasPeer(p->peerId));
  event(1, ConnEventKind::Disconnected);
  EXPECT_FALSE(isSeen(t.node, p->peerId));
  EXPECT_EQ(p->connectionState, ConnectionState::Connected);
  event(1, ConnEventKind::Disconnected);
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnected);
  EXPECT_TRUE(isSeen(t.node, p->peerId));
  p2ptest::drain();
  EXPECT_FALSE(t.node.poolRef()->hasPeer(p->peerId));  // its disconnection future ended
  clock.advance(orvane::seconds(60));
  EXPECT_FALSE(isSeen(t.node, p->peerId));

  // Reconnected: a new handshake from score 0, admitted at 300 again.
  p->score = 40;
  event(1, ConnEventKind::Connected, /*incoming=*/false);
  EXPECT_EQ(handshakes, 2);
  EXPECT_EQ(p->score, 300);
  EXPECT_EQ(p->direction, PeerType::Outgoing);
}

TEST_F(PeerEvents, LowScoreReconnectionAndMissedEnds) {
  p2ptest::TestClock clock;
  event(2, ConnEventKind::Connected);
  PeerRef p = getPeer(t.node, peerIdOf(2));
  p->score = -50;
  releasePeer(*p);
  p2ptest::drain();
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting);
  // Released again while disconnecting: nothing more.
  releasePeer(*p);
  event(2, ConnEventKind::Disconnected);
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnected);

  // Within the hour the reconnection is refused.
  clock.advance(orvane::minutes(59));
  event(2, ConnEventKind::Connected);
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting);
  EXPECT_EQ(handshakes, 1);
  event(2, ConnEventKind::Disconnected);
  // A connection while disconnecting: dropped again, state kept.
  p->connectionState = ConnectionState::Disconnecting;
  event(2, ConnEventKind::Connected);
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting);
  event(2, ConnEventKind::Disconnected);
  // After it the same peer is taken again from score 0.
  clock.advance(orvane::minutes(2));
  event(2, ConnEventKind::Connected);
  EXPECT_EQ(handshakes, 2);
  EXPECT_EQ(p->score, 300);
  EXPECT_EQ(p->connectionState, ConnectionState::Connected);

  // The end of the earlier connection was missed: dropped as a fault.
  PeerRef q = getPeer(t.node, peerIdOf(3));
  q->connectionState = ConnectionState::Connected;
  event(3, ConnEventKind::Connected);
  EXPECT_EQ(q->connectionState, ConnectionState::Disconnecting);
  EXPECT_TRUE(isSeen(t.node, q->peerId));
  clock.advance(orvane::seconds(599));
  EXPECT_TRUE(isSeen(t.node, q->peerId));
  clock.advance(orvane::seconds(1));
  EXPECT_FALSE(isSeen(t.node, q->peerId));
  p2ptest::drain();
}

TEST_F(PeerEvents, AdmissionOutcomesReleaseAndDialCheck) {
  p2ptest::TestClock clock;
  // Outgoing slots taken while total slots remain: dropped as a fault.
  t.node.poolRef()->maxOutPeersCount = 0;
  event(4, ConnEventKind::Connected, /*incoming=*/false);
  PeerRef p = getPeer(t.node, peerIdOf(4));
  EXPECT_EQ(p->connectionState, ConnectionState::Disconnecting);
  EXPECT_FALSE(t.node.poolRef()->hasPeer(p->peerId));

  // A second admission of a pooled peer changes nothing.
  event(5, ConnEventKind::Connected);
  PeerRef q = getPeer(t.node, peerIdOf(5));
  ASSERT_TRUE(t.node.poolRef()->hasPeer(q->peerId));
  await(handlePeer(q));
  EXPECT_EQ(q->connectionState, ConnectionState::Connected);

  // The dial check: pooled, then seen, then free.
  EXPECT_FALSE(checkPeer(t.node, PeerAddr{q->peerId, {}}));
  EXPECT_FALSE(checkPeer(t.node, PeerAddr{p->peerId, {}}));
  EXPECT_TRUE(checkPeer(t.node, PeerAddr{peerIdOf(6), {}}));

  // Released at score 0: nothing; at -50 from the pool: dropped for 237.
  q->score = 0;
  releasePeer(*q);
  EXPECT_EQ(q->connectionState, ConnectionState::Connected);
  PeerRef got = t.node.poolRef()->acquireNoWait(bothPeerTypes);
  ASSERT_EQ(got.get(), q.get());
  q->score = -50;
  t.node.poolRef()->release(q);
  p2ptest::drain();
  EXPECT_EQ(q->connectionState, ConnectionState::Disconnecting);
  clock.advance(orvane::minutes(59));
  EXPECT_TRUE(isSeen(t.node, q->peerId));

  // A disconnection that finds the peer without its future still ends it.
  PeerRef r = getPeer(t.node, peerIdOf(7));
  r->connections = 1;
  r->connectionState = ConnectionState::Connecting;
  event(7, ConnEventKind::Disconnected);
  EXPECT_EQ(r->connectionState, ConnectionState::Disconnected);
  await(disconnect(r, DisconnectionReason::IrrelevantNetwork));
  p2ptest::drain();
}

// Fresh identities refused at the status exchange, each held off for a
// day, and then peers dropped for a low score, arrive by the thousand: the
// peer and seen tables stay within their limits. A pooled peer stays; a
// low-score peer coming back within its hour is still refused while the
// refused identities can make room for it, as are the identities refused
// last; the earliest ones are forgotten.
TEST_F(PeerEvents, RefusedIdentitiesLeaveTheTablesBounded) {
  p2ptest::TestClock clock;
  t.node.setMaxPeerRecords(50);
  const size_t seenLimit = seenTableLimit(t.node);
  event(1, ConnEventKind::Connected);
  PeerRef pooled = getPeer(t.node, peerIdOf(1));
  ASSERT_TRUE(t.node.poolRef()->hasPeer(pooled->peerId));
  // Dropped for a low score, then another 2,000 like it.
  auto dropLowScore = [&](uint32_t n) {
    event(n, ConnEventKind::Connected);
    PeerRef p = getPeer(t.node, peerIdOf(n));
    p->score = -500;
    releasePeer(*p);
    p2ptest::drain();
    event(n, ConnEventKind::Disconnected);
    p2ptest::drain();
  };
  dropLowScore(2);
  refuse = true;
  for (uint32_t n = 1000; n < 6000; ++n) {
    clock.advance(orvane::milliseconds(10));
    event(n, ConnEventKind::Connected);
    event(n, ConnEventKind::Disconnected);
    ASSERT_LE(t.node.peerRecords().size(), t.node.maxPeerRecords()) << n;
    ASSERT_LE(t.node.seenCount(), seenLimit) << n;
  }
  EXPECT_EQ(getPeer(t.node, peerIdOf(1)), pooled);
  EXPECT_TRUE(t.node.poolRef()->hasPeer(pooled->peerId));
  EXPECT_FALSE(checkPeer(t.node, PeerAddr{peerIdOf(5999), {}}));
  EXPECT_TRUE(checkPeer(t.node, PeerAddr{peerIdOf(1000), {}}));
  const int before = handshakes;
  event(2, ConnEventKind::Connected);
  EXPECT_EQ(getPeer(t.node, peerIdOf(2))->connectionState, ConnectionState::Disconnecting);
  EXPECT_EQ(handshakes, before);
  event(2, ConnEventKind::Disconnected);
  event(5999, ConnEventKind::Connected);
  EXPECT_EQ(handshakes, before + 1);
  EXPECT_EQ(getPeer(t.node, peerIdOf(5999))->connectionState, ConnectionState::Disconnecting);
  event(5999, ConnEventKind::Disconnected);

  refuse = false;
  for (uint32_t n = 10000; n < 12000; ++n) {
    clock.advance(orvane::milliseconds(10));
    dropLowScore(n);
    ASSERT_LE(t.node.peerRecords().size(), t.node.maxPeerRecords()) << n;
    ASSERT_LE(t.node.seenCount(), seenLimit) << n;
  }
  const int later = handshakes;
  event(11999, ConnEventKind::Connected);
  EXPECT_EQ(getPeer(t.node, peerIdOf(11999))->connectionState, ConnectionState::Disconnecting);
  EXPECT_EQ(handshakes, later);
  event(11999, ConnEventKind::Disconnected);
  p2ptest::drain();
}

// Node records are looked up only for a secp256k1 identity; without a
// discovery table nothing is found.
TEST_F(PeerEvents, ResolveKeepsTheRecordWhenUnknown) {
  PeerRef p = getPeer(t.node, t.id());
  resolvePeer(*p);
  EXPECT_FALSE(p->enr);
  PeerRef other = getPeer(t.node, peerIdOf(9));  // not a key-bearing id
  resolvePeer(*other);
  EXPECT_FALSE(other->enr);
}

// The node record's own operations: fresh secp256k1 keys each time, and
// the digest in force at an epoch around fulu and its blob-parameter forks.
TEST(NodeRecord, NetKeysAndForkDigests) {
  zeze2r::RngRef rng = zeze2r::newRng();
  const zeze2r::KeyPair a = getRandomNetKeys(rng->drbg), b = getRandomNetKeys(rng->drbg);
  EXPECT_EQ(a.seckey.scheme, zeze2r::PKScheme::Secp256k1);
  EXPECT_EQ(zeze2r::getPublicKey(a.seckey).value(), a.pubkey);
  EXPECT_FALSE(a.seckey == b.seckey);

  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = cfg.BELLATRIX_FORK_EPOCH = cfg.CAPELLA_FORK_EPOCH = 0;
  cfg.DENEB_FORK_EPOCH = cfg.ELECTRA_FORK_EPOCH = 0;
  cfg.FULU_FORK_EPOCH = 10;
  auto digests = std::make_shared<ForkDigests>(*ForkDigests::init(cfg, Eth2Digest{}));
  const ForkDigest late{{9, 9, 9, 9}}, early{{8, 8, 8, 8}};
  ASSERT_FALSE(digests->bpos.empty());
  const ForkDigest fulu = digests->bpos.back().digest;  // fulu's own, at epoch 10
  digests->bpos.insert(digests->bpos.begin(),
                       {BpoDigest{30, ConsensusFork::fulu, late}, BpoDigest{20, ConsensusFork::fulu, early}});
  const Eth2Node node(Eth2NodeParts{.cfg = cfg, .forkDigests = digests});
  struct Case {
    Epoch epoch;
    ForkDigest want;
  };
  for (const Case& c :
       {Case{9, digests->electra}, Case{15, fulu}, Case{20, early}, Case{29, early}, Case{30, late}, Case{1000, late}})
    EXPECT_EQ(forkDigestAtEpoch(node, c.epoch), c.want) << c.epoch;
  // Before fulu the schedule does not count, even with an entry at 0.
  digests->bpos.push_back(BpoDigest{0, ConsensusFork::fulu, ForkDigest{{7, 7, 7, 7}}});
  EXPECT_EQ(forkDigestAtEpoch(node, 5), digests->electra);
}

}  // namespace
}  // namespace rrtest
