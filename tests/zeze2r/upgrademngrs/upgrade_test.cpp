// The connection upgrade: the secure channel and the muxer negotiated in
// order, the refusals with their texts and the raw connection closed, and
// the stream handler with a readiness stand-in the test controls.

#include <gtest/gtest.h>

#include "../protocols/noise_fixture.hpp"
#include "orvane/timer.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/switch/connmanager.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

using namespace p2ptest;

namespace {

// A muxer whose read loop only waits for its connection to close.
class IdleMuxer : public Muxer {
 public:
  // Only sets the connection; the read loop isn't started here. Tests reach it as the handler of
  // the muxer that an upgrade returns.
  static MuxerRef create(ConnectionRef c) {
    Ref<IdleMuxer> m(new IdleMuxer());
    m->connection = std::move(c);
    return m;
  }
  Future<void> handle() override {
    // The connection is passed as a parameter, so the coroutine frame holds its own reference. A
    // capture would live in the temporary lambda, which is gone once handle returns while the
    // coroutine is still suspended.
    return [](ConnectionRef c) -> Future<void> {
      co_await orvane::raises<>();
      try {
        // Returns once the connection has closed. A cancelled wait is swallowed below, so the loop
        // ends normally in both cases.
        co_await c->join();
      } catch (const orvane::CancelledError&) {
      }
    }(connection);
  }
};

// Puts the same IdleMuxer behind whatever codec name a test wants to negotiate.
MuxerProvider provider(std::string codec) { return MuxerProvider::init(&IdleMuxer::create, std::move(codec)); }

class UpgradeTest : public SecureTest {
 protected:
  NoiseRef noiseA = noiseFor(21), noiseB = noiseFor(22);
  BridgeStreamRef a, b;  // a dialed, b accepted
  // The pair comes back in the order of the directions given, In first, so b is tied before a.
  // Swapping the names would make a the accepting end.
  UpgradeTest() { std::tie(b, a) = bridgedConnections(Direction::In, Direction::Out); }
  // The order of `muxers` is the order in which a dialer proposes them. With `wait` left null
  // there is no connection manager whose readiness the stream handler could wait for.
  MuxedUpgradeRef upgrader(std::vector<std::string> muxers, std::vector<SecureRef> secure,
                           ConnManagerRef wait = nullptr) {
    std::vector<MuxerProvider> ps;
    for (auto& m : muxers) ps.push_back(provider(m));
    return MuxedUpgrade::create(std::move(ps), std::move(secure), MultistreamSelect::create(), std::move(wait));
  }
  // The peer ID follows from the public half of the Noise key, so it is the identity the other
  // side should see after the handshake.
  static PeerId idOf(const NoiseRef& n) { return PeerId::init(getPublicKey(n->localPrivateKey).value()).value(); }
};

TEST_F(UpgradeTest, BothSidesSecureThenMux) {
  auto dialer = upgrader({"/yamux/1.0.0", "/mplex/6.7.0"}, {noiseA});
  auto listener = upgrader({"/mplex/6.7.0"}, {noiseB});
  // Both upgrades are started before either is awaited, since each needs the other's messages to
  // proceed. The dialer names the peer it expects; the listener passes nullopt and learns the
  // identity from the handshake.
  auto fa = dialer->upgrade(a, idOf(noiseB));
  auto fb = listener->upgrade(b, std::nullopt);
  MuxerRef ma = await(fa), mb = await(fb);
  for (auto [m, peer] : {std::pair{ma, idOf(noiseB)}, std::pair{mb, idOf(noiseA)}}) {
    auto* sconn = dynamic_cast<NoiseConnection*>(m->connection.get());
    ASSERT_NE(sconn, nullptr);
    EXPECT_EQ(sconn->peerId, peer);
    EXPECT_EQ(sconn->protocol, "/mplex/6.7.0");  // the dialer's second choice, the one both know
    EXPECT_TRUE(m->streamHandler);
    // The read loop is already running and stays pending while the connection is open.
    EXPECT_FALSE(m->handler.finished());
  }
  // Ending one side ends the other's read loop through the raw connection.
  await(ma->close());
  await(mb->handler);
  EXPECT_TRUE(b->closed());
  EXPECT_TRUE(mb->connection->closed());
}

TEST_F(UpgradeTest, RefusalsCloseTheConnectionWithThePartsTexts) {
  {  // nothing to secure with: no byte goes out
    auto up = upgrader({"/mplex/6.7.0"}, {});
    EXPECT_EQ(outcome(up->upgrade(a, std::nullopt)), "UpgradeFailedError: No secure managers registered!");
    EXPECT_EQ(b->len(), 0);
    EXPECT_TRUE(a->closed());
  }
  // The first refusal closed a, so the next case needs a new pair.
  std::tie(b, a) = bridgedConnections(Direction::In, Direction::Out);
  {  // the peer knows no secure codec of ours
    // This end accepts only /tls/1.0.0 while ours offers Noise, so the first negotiation finds no
    // common codec.
    auto peer = MultistreamSelect::handle(b, {"/tls/1.0.0"});
    auto up = upgrader({"/mplex/6.7.0"}, {noiseA});
    EXPECT_EQ(outcome(up->upgrade(a, std::nullopt)), "UpgradeFailedError: Unable to negotiate a secure channel!");
    EXPECT_TRUE(a->closed());
    (void)outcome(peer);
  }
}

TEST_F(UpgradeTest, AMuxerNamedNaOrNoneIsNoMuxer) {
  // Both sides register a provider under "na" and agree on it; neither
  // side takes it for a muxer.
  auto dialer = upgrader({"na"}, {noiseA});
  // Only the dialer runs a real upgrade. The test plays the listener by hand in the same order
  // (select, secure, select over the secured stream), which shows that "na" really was agreed
  // before the refusal.
  auto fa = dialer->upgrade(a, std::nullopt);
  EXPECT_EQ(await(MultistreamSelect::handle(b, std::vector<std::string>{"/noise"})), "/noise");
  ConnectionRef sb = await(noiseB->secure(b, std::nullopt));
  EXPECT_EQ(await(MultistreamSelect::handle(sb, std::vector<std::string>{"na"})), "na");
  EXPECT_EQ(outcome(fa), "UpgradeFailedError: a muxer is required for outgoing connections");
  EXPECT_TRUE(a->closed());
  await(sb->close());

  std::tie(b, a) = bridgedConnections(Direction::In, Direction::Out);
  // Roles reversed: the listener upgrades and the test dials by hand. The error text is the same,
  // although this connection is an incoming one.
  auto listener = upgrader({"na"}, {noiseB});
  auto fb = listener->upgrade(b, std::nullopt);
  EXPECT_EQ(await(MultistreamSelect::select(a, std::vector<std::string>{"/noise"})), "/noise");
  ConnectionRef sa = await(noiseA->secure(a, std::nullopt));
  // Not awaited directly, because the listener closes the connection around its answer; the
  // proposal may end with the name or with an error, and either is accepted.
  auto proposed = MultistreamSelect::select(sa, std::vector<std::string>{"na"});
  EXPECT_EQ(outcome(fb), "UpgradeFailedError: a muxer is required for outgoing connections");
  EXPECT_TRUE(b->closed());
  (void)outcome(proposed);
  await(sa->close());

  // A listener without muxers does not negotiate at all.
  std::tie(b, a) = bridgedConnections(Direction::In, Direction::Out);
  auto dialer2 = upgrader({"/mplex/6.7.0"}, {noiseA});
  auto bare = upgrader({}, {noiseB});
  auto fa2 = dialer2->upgrade(a, std::nullopt);
  auto fb2 = bare->upgrade(b, std::nullopt);
  // The secure channel still has to be completed by both sides; the failure comes after it, where
  // the muxer negotiation would begin.
  EXPECT_EQ(outcome(fb2), "UpgradeFailedError: a muxer is required for outgoing connections");
  EXPECT_TRUE(outcome(fa2).starts_with("LPStream")) << outcome(fa2);  // the dialer sees the connection end
}

TEST_F(UpgradeTest, AConnectionClosedByTheTimeTheMuxerExistsFails) {
  // The muxer's construction sees the connection end (as when the peer
  // hangs up right after the negotiation).
  auto closing = MuxerProvider::init(
      [](ConnectionRef c) {
        (void)c->close();
        // The muxer is built normally on a connection that is already closing, so the upgrade has
        // to look at the connection again after construction.
        return IdleMuxer::create(c);
      },
      "/mplex/6.7.0");
  auto dialer = MuxedUpgrade::create({closing}, {noiseA}, MultistreamSelect::create());
  auto listener = upgrader({"/mplex/6.7.0"}, {noiseB});
  auto fa = dialer->upgrade(a, std::nullopt);
  auto fb = listener->upgrade(b, std::nullopt);
  EXPECT_EQ(outcome(fa), "UpgradeFailedError: Connection closed or missing peer info, stopping upgrade");
  EXPECT_TRUE(a->closed());
  // The listener may finish before or after it notices the close, so both results are allowed. If
  // it did get a muxer, that muxer still has to be closed.
  const std::string o = outcome(fb);
  if (o == "ok") {
    await(fb.value()->close());
  }
}

// The peer's end of an accepted stream: selects `proto` and reads the answer.
Future<std::string> selectAndRead(ConnectionRef s, std::string proto) {
  Future<bool> selected = MultistreamSelect::select(s, proto);
  // A refusal becomes ordinary text, so a test comparing the result with the served answer fails
  // instead of waiting for data.
  if (!co_await selected) co_return "refused";
  Future<Bytes> answer = readLp(s, 64);
  const Bytes got = co_await answer;
  co_return std::string(got.begin(), got.end());
}

TEST_F(UpgradeTest, StreamHandlerWaitsForTheReadyPeerThenServes) {
  auto connManager = ConnManager::create();
  auto up = upgrader({"/mplex/6.7.0"}, {noiseA}, connManager);
  auto proto = LPProtocol::create({"/echo/1.0.0"}, [](ConnectionRef conn, std::string) -> Future<void> {
    co_await writeLp(conn, std::string_view("served"));
  });
  up->ms->addHandler(proto);
  // No upgrade ran on this connection, so its peer ID is set by hand; the stream handler waits
  // under that ID.
  a->peerId = idOf(noiseB);
  auto handled = up->streamHandler(a);
  auto peer = selectAndRead(b, "/echo/1.0.0");
  // Lets both coroutines run until they block, so the check below tests a real wait and not a slow
  // start.
  drain();
  EXPECT_FALSE(peer.finished());  // nothing is negotiated before the peer is ready
  EXPECT_EQ(connManager->readyWaiters[idOf(noiseB)], 1);
  // Releases the waiter. Negotiation, the protocol handler and its answer follow from this one
  // call.
  connManager->notifyPeerReady(idOf(noiseB));
  EXPECT_EQ(await(peer), "served");
  await(handled);
  // The peer's entry is removed with its last waiter, not left behind with a count of zero.
  EXPECT_TRUE(connManager->readyWaiters.empty());
  // The protocol handler above never closes its connection; the stream handler does so after it
  // returns.
  EXPECT_TRUE(a->closed());
}

TEST_F(UpgradeTest, StreamOfAPeerNeverReadyIsClosedUnread) {
  // Created before the stream handler starts, so that its timeout runs on the test's clock.
  TestClock clock;
  auto up = upgrader({"/mplex/6.7.0"}, {noiseA}, ConnManager::create());
  auto handled = up->streamHandler(a);
  auto written = b->pushData(bytesOf("unread"));  // what the peer sent stays unread
  drain();
  EXPECT_FALSE(handled.finished());
  // Nobody notifies this connection manager, so only the timeout can end the wait.
  clock.advance(PeerReadyTimeout);
  await(handled);
  EXPECT_TRUE(a->closed());
  (void)outcome(written);
  await(b->close());
}

TEST_F(UpgradeTest, StreamsOfAnMplexUpgradeReachTheProtocolTable) {
  auto mplex = MuxerProvider::init(
      [](ConnectionRef c) {
        return MuxerRef(Mplex::create(c, DefaultConnectionTimeout, DefaultConnectionTimeout, 200).get());
      },
      MplexCodec);
  auto dialer = MuxedUpgrade::create({mplex}, {noiseA}, MultistreamSelect::create());
  auto listener = MuxedUpgrade::create({mplex}, {noiseB}, MultistreamSelect::create());
  listener->ms->addHandler(LPProtocol::create({"/echo/1.0.0"}, [](ConnectionRef conn, std::string) -> Future<void> {
    // The limit of 1048576 bytes leaves room for the longest message sent here, 100002 bytes.
    Future<Bytes> in = readLp(conn, 1 << 20);
    Bytes msg = co_await in;
    co_await writeLp(conn, msg);
  }));
  auto fa = dialer->upgrade(a, idOf(noiseB));
  auto fb = listener->upgrade(b, std::nullopt);
  MuxerRef ma = await(fa), mb = await(fb);
  for (int i = 0; i < 3; ++i) {
    ConnectionRef s = await(ma->newStream());
    ASSERT_TRUE(await(MultistreamSelect::select(s, std::string("/echo/1.0.0"))));
    // The length differs per stream (100000, 100001, 100002), so an echo belonging to another
    // stream would not compare equal.
    const Bytes m = payload(100000 + static_cast<size_t>(i));
    await(writeLp(s, m));
    EXPECT_EQ(await(readLp(s, 1 << 20)), m);
    await(s->closeWithEOF());
  }
  await(ma->close());
  await(mb->handler);
  await(mb->close());
}

TEST_F(UpgradeTest, StreamsOfAStoredMuxerAreServedOnceItsPeerIsReady) {
  auto mplex = MuxerProvider::init(
      [](ConnectionRef c) {
        return MuxerRef(Mplex::create(c, DefaultConnectionTimeout, DefaultConnectionTimeout, 200).get());
      },
      MplexCodec);
  // Each side has its own manager, so one can regard its peer as ready while the other still does
  // not.
  auto cmA = ConnManager::create(), cmB = ConnManager::create();
  auto dialer = MuxedUpgrade::create({mplex}, {noiseA}, MultistreamSelect::create(), cmA);
  auto listener = MuxedUpgrade::create({mplex}, {noiseB}, MultistreamSelect::create(), cmB);
  listener->ms->addHandler(LPProtocol::create({"/echo/1.0.0"}, [](ConnectionRef conn, std::string) -> Future<void> {
    Future<Bytes> in = readLp(conn, 1 << 20);
    Bytes msg = co_await in;
    co_await writeLp(conn, msg);
  }));
  auto fa = dialer->upgrade(a, idOf(noiseB));
  auto fb = listener->upgrade(b, std::nullopt);
  MuxerRef ma = await(fa), mb = await(fb);
  await(cmA->storeMuxer(ma));
  EXPECT_EQ(cmA->selectMuxer(idOf(noiseB)), ma);
  // The listener has not stored its muxer yet: the stream waits unread.
  ConnectionRef s = await(cmA->getStream(idOf(noiseB)));
  ASSERT_TRUE(s);
  // Started but not awaited: the answer can't come until the listener stores its muxer, and
  // awaiting here would block the test before it reaches that step.
  auto selected = MultistreamSelect::select(s, std::string("/echo/1.0.0"));
  drain();
  EXPECT_FALSE(selected.finished());
  // The one waiter is the stream just opened, held on the listener's side under the dialer's ID.
  EXPECT_EQ(cmB->readyWaiters[idOf(noiseA)], 1);
  // Storing the muxer marks the peer ready, which lets the waiting stream negotiate.
  await(cmB->storeMuxer(mb));
  ASSERT_TRUE(await(selected));
  await(writeLp(s, bytesOf("ping")));
  EXPECT_EQ(await(readLp(s, 1 << 20)), bytesOf("ping"));
  await(s->closeWithEOF());
  await(ma->close());
  await(mb->close());
  // The managers drop their entries some time after the muxers close, so the test keeps the loop
  // running until both are gone, or for the given limit.
  httptest::loopUntil([&] { return !cmA->contains(idOf(noiseB)) && !cmB->contains(idOf(noiseA)); }, 5000);
  EXPECT_TRUE(cmA->connectedPeers().empty());
  EXPECT_TRUE(cmB->connectedPeers().empty());
  // Readiness goes away together with the muxer.
  EXPECT_FALSE(cmB->readyPeers.contains(idOf(noiseA)));
}

}  // namespace
