// The dialer on the in-memory transport with Noise and mplex: connecting,
// the per-peer locks, the refusals with their texts, the deadline on the
// test clock, and protocol streams within their outbound budgets.

#include <gtest/gtest.h>

#include <map>
#include "dialer_fixture.hpp"

#include "orvane/timer.hpp"

using namespace p2ptest;

namespace {

class DialerTest : public DialerFixture {
 protected:
  double attempts() const { return valueOf(dialerMetrics().totalDialAttempts, {}); }
  Future<void> connect(const std::vector<MultiAddress>& addrs, bool reuse = true) {
    return dialer->connect(remote.id(), addrs, true, reuse, Direction::Out);
  }
  std::string unableText(const PeerId& p, const std::vector<MultiAddress>& addrs) {
    return "DialFailedError: Unable to establish outgoing link in establishConnection: peer_id=" + shortLog(p) +
           " addrs=" + toString(addrs);
  }
};

// A transport that handles one address and whose dials never finish.
class StallTransport : public Transport {
 public:
  explicit StallTransport(MultiAddress a) : Transport(nullptr), only(std::move(a)) {}
  MultiAddress only;
  std::vector<Future<ConnectionRef>> dials;
  bool handles(const MultiAddress& address) const override { return address == only; }
  Future<ConnectionRef> dial(std::string, MultiAddress, std::optional<PeerId>, Direction) override {
    dials.push_back(orvane::newFuture<ConnectionRef>());
    return dials.back();
  }
};

TEST_F(DialerTest, ConnectStoresIdentifiesAndRecordsTheAddress) {
  std::vector<std::string> events;
  connManager->addPeerEventHandler(makePeerEventHandler([&](const PeerId&, const PeerEvent& e) -> Future<void> {
                                     events.push_back(toString(e));
                                     co_return;
                                   }),
                                   PeerEventKind::Identified);
  const double before = attempts();
  // The trailing p2p part goes; the address is dialed once.
  await(connect({withPeer(remote.address(), remote.id())}));
  EXPECT_EQ(attempts(), before + 1);
  EXPECT_EQ(connManager->connCount(remote.id()), 1);
  EXPECT_EQ(connManager->selectMuxer(remote.id())->connection->dir, Direction::Out);
  EXPECT_EQ(events, std::vector<std::string>{"(kind: Identified, initiator: true)"});
  // Identify ran before the event: the remote's agent and protocols.
  EXPECT_EQ(peerStore->book<AgentBook>()[remote.id()], "remote/1.0");
  EXPECT_EQ(peerStore->book<ProtoBook>()[remote.id()], std::vector<std::string>{kEcho});
  EXPECT_EQ(peerStore->book<AddressBook>()[remote.id()], std::vector<MultiAddress>{remote.address()});
  EXPECT_TRUE(dialer->dialLocks.empty());
  // A second connect reuses it without a lock or a dial; one without reuse
  // dials anew.
  await(connect({remote.address()}));
  EXPECT_EQ(attempts(), before + 1);
  await(connect({remote.address()}, false));
  EXPECT_EQ(attempts(), before + 2);
  EXPECT_EQ(connManager->connCount(remote.id()), 2);
}

TEST_F(DialerTest, ConcurrentConnectsShareOneConnection) {
  const double before = attempts();
  auto a = connect({remote.address()}), b = connect({remote.address()});
  EXPECT_EQ(dialer->dialLocks.at(remote.id())->users, 2);
  await(a);
  await(b);
  EXPECT_EQ(attempts(), before + 1);
  EXPECT_EQ(connManager->connCount(remote.id()), 1);
  EXPECT_TRUE(dialer->dialLocks.empty());
}

// Answers TXT lookups from a table; knows no IP addresses.
class TableResolver : public NameResolver {
 public:
  std::map<std::string, std::vector<std::string>> txt;
  Future<std::vector<std::string>> resolveTxt(std::string address) override {
    co_await orvane::raises<orvane::CancelledError>();
    co_return txt[address];
  }
};

TEST_F(DialerTest, ADnsaddrRecordNamesThePeerToExpect) {
  auto resolver = orvane::makeRef<TableResolver>();
  const PeerId other = newPeer();
  const MultiAddress tcp = ma("/ip4/10.0.0.1/tcp/4001"), plain = ma("/ip4/10.0.0.2/tcp/4001");
  resolver->txt["_dnsaddr.boot.example"] = {"dnsaddr=" + toString(withPeer(tcp, remote.id())),
                                            "dnsaddr=" + toString(plain)};
  dialer->nameResolver = NameResolverRef(resolver.get());
  const auto deadline = orvane::Moment::now() + orvane::seconds(30);
  // Without a peer from the caller, each record's own p2p part is the peer
  // to expect; a record without one keeps the caller's (none).
  auto expanded = await(dialer->expandDnsAddr(std::nullopt, ma("/dnsaddr/boot.example"), deadline));
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[0], (Dialer::ExpandedAddress{tcp, remote.id()}));
  EXPECT_EQ(expanded[1], (Dialer::ExpandedAddress{plain, std::nullopt}));
  // With one, only its records are kept.
  expanded = await(dialer->expandDnsAddr(other, ma("/dnsaddr/boot.example"), deadline));
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_EQ(expanded[0], (Dialer::ExpandedAddress{plain, other}));
  // Addresses outside the DNS family pass unchanged.
  EXPECT_EQ(await(dialer->resolveWithDeadline(tcp, deadline)), std::vector<MultiAddress>{tcp});
  // A name without records is skipped.
  EXPECT_TRUE(await(dialer->expandDnsAddr(other, ma("/dnsaddr/none.example"), deadline)).empty());
}

TEST_F(DialerTest, RefusalsCarryTheirTexts) {
  const PeerId self = idOf(noise), other = newPeer();
  const int64_t slots = connManager->availableSlots(Direction::Out);
  const double before = attempts();
  const double upgradesFailed =
      failedUpgradesOutgoing().series({}).empty() ? 0 : failedUpgradesOutgoing().series({})[0].value;
  // Dialing ourselves takes no lock.
  auto selfDial = dialer->connect(self, {remote.address()}, true, true, Direction::Out);
  EXPECT_EQ(outcome(selfDial), "DialFailedError: internalConnect can't dial self!");
  EXPECT_TRUE(dialer->dialLocks.empty());
  // No transport for TCP, no resolver for DNS: skipped, nothing counted.
  const auto skipped = mas({"/ip4/127.0.0.1/tcp/1", "/dns4/localhost/tcp/1"});
  EXPECT_EQ(outcome(dialer->connect(remote.id(), skipped, true, true, Direction::Out)),
            unableText(remote.id(), skipped));
  EXPECT_EQ(outcome(dialer->connect(remote.id(), {}, true, true, Direction::Out)), unableText(remote.id(), {}));
  EXPECT_EQ(attempts(), before);
  // The listener proves another key: the upgrade fails and closes.
  EXPECT_EQ(outcome(dialer->connect(other, {remote.address()}, true, true, Direction::Out)),
            unableText(other, {remote.address()}));
  EXPECT_EQ(attempts(), before + 1);
  EXPECT_EQ(failedUpgradesOutgoing().series({})[0].value, upgradesFailed + 1);
  EXPECT_FALSE(connManager->contains(other));
  // The slot came back every time.
  EXPECT_EQ(connManager->availableSlots(Direction::Out), slots);
  EXPECT_TRUE(dialer->dialLocks.empty());
}

TEST_F(DialerTest, AFullOutgoingLimitRefusesUnforcedDials) {
  auto limited = ConnManager::create(2, ConnectionLimits{-1, 1, 1});
  auto d = Dialer::create({idOf(noise), limited, peerStore, ms, {TransportRef(memory.get())}});
  ConnectionSlot held = limited->getOutgoingSlot();
  EXPECT_EQ(outcome(d->connect(remote.id(), {remote.address()}, false, true, Direction::Out)),
            "DialFailedError: failed getOutgoingSlot in establishConnection: Total outgoing connections limit "
            "reached");
  release(held);
  await(limited->close());
}

TEST_F(DialerTest, TheDeadlineEndsStalledDials) {
  TestClock clock;
  const MultiAddress stalled = ma("/ip4/10.0.0.1/tcp/4001"), after = ma("/ip4/10.0.0.2/tcp/4001");
  auto stall = orvane::makeRef<StallTransport>(stalled);
  dialer->addTransport(TransportRef(stall.get()));
  dialer->dialTimeout = orvane::seconds(5);
  const double failedBefore = valueOf(dialerMetrics().failedDials, {});
  // The stalled dial is cancelled at the deadline; the next raw address is
  // out of time and never dialed.
  auto f = connect({stalled, after, remote.address()});
  drain();
  ASSERT_EQ(stall->dials.size(), 1u);
  clock.advance(orvane::seconds(5));
  EXPECT_EQ(outcome(f), unableText(remote.id(), {stalled, after, remote.address()}));
  EXPECT_TRUE(stall->dials[0].cancelled());
  EXPECT_EQ(valueOf(dialerMetrics().failedDials, {}), failedBefore + 1);
  // A timeout of zero: out of time before the first address.
  dialer->dialTimeout = orvane::ZeroDuration;
  EXPECT_EQ(outcome(connect({remote.address()})), unableText(remote.id(), {remote.address()}));
  EXPECT_EQ(stall->dials.size(), 1u);
  EXPECT_TRUE(dialer->dialLocks.empty());
}

TEST_F(DialerTest, AStalledIdentifyFailsTheDialAndClosesTheConnection) {
  // The remote accepts identify and never answers.
  auto silent = LPProtocol::create({std::string(IdentifyCodec)}, [](ConnectionRef conn, std::string) -> Future<void> {
    co_await orvane::raises<>();
    try {
      co_await conn->join();
    } catch (const orvane::CancelledError&) {
    }
  });
  remote.ms->handlers.clear();
  remote.ms->addHandler(silent);
  dialer->dialTimeout = orvane::seconds(5);
  {
    TestClock clock;
    auto f = connect({remote.address()});
    drain();
    ASSERT_TRUE(connManager->contains(remote.id()));  // stored before identify
    clock.advance(orvane::seconds(5));
    drain();
    ASSERT_TRUE(f.finished());
    EXPECT_EQ(outcome(f), "DialFailedError: failed finishUpgrade in establishConnection: Timeout exceeded!");
  }
  httptest::loopUntil([&] { return !connManager->contains(remote.id()); }, 10000);
  EXPECT_FALSE(connManager->contains(remote.id()));
  EXPECT_TRUE(dialer->dialLocks.empty());
}

TEST_F(DialerTest, ACancelledWaiterLeavesTheLockToItsHolder) {
  const PeerId p = newPeer();
  DialLockRef held = await(dialer->acquireDialLock(p));
  auto waiter = dialer->acquireDialLock(p);
  drain();
  EXPECT_EQ(held->users, 2);
  await(orvane::cancelAndWait(waiter));
  EXPECT_TRUE(waiter.cancelled());
  EXPECT_EQ(held->users, 1);
  ASSERT_TRUE(dialer->dialLocks.contains(p));
  dialer->releaseDialLock(p, held);
  EXPECT_TRUE(dialer->dialLocks.empty());
  EXPECT_DEATH(dialer->releaseDialLock(p, held), "dial lock released without acquire: release called without acquire");
}

TEST_F(DialerTest, TryDialProbesWithoutStoring) {
  await(remote.transport->stop());  // a fresh listener
  remote.loop = {};
  remote.start();
  auto probe = dialer->tryDial(remote.id(), {remote.address()});
  (void)await(probe);
  EXPECT_FALSE(connManager->contains(remote.id()));
  EXPECT_EQ(outcome(dialer->tryDial(remote.id(), mas({"/ip4/127.0.0.1/tcp/1"}))),
            "DialFailedError: tryDial failed: No valid multiaddress in tryDial");
}

TEST_F(DialerTest, NormalizedDialAddrsStripsOnlyAValidTrailingPeer) {
  const PeerId p = newPeer(), q = newPeer();
  const MultiAddress tcp = ma("/ip4/1.2.3.4/tcp/5");
  const MultiAddress onlyP2p = withPeer(MultiAddress{}, q);
  struct Case {
    MultiAddress in;
    MultiAddress withId;
  } cases[] = {
      {withPeer(tcp, q), tcp},  // another peer's part goes too
      {onlyP2p, onlyP2p},       // a p2p part alone stays
      {ma("/ip4/1.2.3.4/tcp/5/ws"), ma("/ip4/1.2.3.4/tcp/5/ws")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizedDialAddrs(p, {c.in}), std::vector<MultiAddress>{c.withId}) << toString(c.in);
    EXPECT_EQ(normalizedDialAddrs(std::nullopt, {c.in}), std::vector<MultiAddress>{c.in});
  }
  EXPECT_TRUE(normalizedDialAddrs(p, {}).empty());
}

// ---- protocol streams ----

class DialerStreamTest : public DialerTest {
 protected:
  LPProtocolRef echo = LPProtocol::create({kEcho}, &echoHandler, StreamLimits{{}, {}, {}, 2});
  void SetUp() override {
    DialerTest::SetUp();
    ms->addHandler(echo);
  }
  std::string budgetRefusal() const {
    return std::string("DialFailedError: failed dial existing: Outbound stream budget exceeded for protocol: ") + kEcho;
  }
};

TEST_F(DialerStreamTest, StreamsAreChargedUntilTheyClose) {
  EXPECT_EQ(
      outcome(dialer->dial(remote.id(), std::vector<std::string>{kEcho})),
      "DialFailedError: failed dial existing: Couldn't get muxed stream in dial for peer_id: " + shortLog(remote.id()));
  ConnectionRef s1 = await(dialer->dial(remote.id(), {remote.address()}, {"/other/1.0.0", kEcho}));
  ConnectionRef s2 = await(dialer->dial(remote.id(), std::vector<std::string>{kEcho}));
  EXPECT_EQ(s1->protocol, kEcho);
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 2);
  EXPECT_EQ(echo->streamBudget->perPeerOutgoing.at(remote.id()), 2);
  EXPECT_EQ(dialer->ongoingReleaseOnClose.size(), 2u);
  // The third is refused after the peer accepted it; nothing changes.
  EXPECT_EQ(outcome(dialer->dial(remote.id(), std::vector<std::string>{kEcho})), budgetRefusal());
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 2);
  EXPECT_EQ(dialer->ongoingReleaseOnClose.size(), 2u);
  // The data flows; closing one gives its slot back.
  await(s2->write(bytesOf("ping")));
  Bytes four(4);
  await(readExactly(s2, four.data(), 4));
  EXPECT_EQ(four, bytesOf("ping"));
  await(s1->closeWithEOF());
  httptest::loopUntil([&] { return dialer->ongoingReleaseOnClose.size() == 1; }, 5000);
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 1);
  EXPECT_EQ(echo->streamBudget->perPeerOutgoing.at(remote.id()), 1);
  ConnectionRef s3 = await(dialer->dial(remote.id(), std::vector<std::string>{kEcho}));
  await(s2->closeWithEOF());
  await(s3->closeWithEOF());
  httptest::loopUntil([&] { return dialer->ongoingReleaseOnClose.empty(); }, 5000);
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 0);
  EXPECT_TRUE(echo->streamBudget->perPeerOutgoing.empty());
}

TEST_F(DialerStreamTest, NegotiationFailuresAndUnservedProtocols) {
  await(connect({remote.address()}));
  EXPECT_EQ(outcome(dialer->dial(remote.id(), std::vector<std::string>{"/nope/1.0.0", "/x\"y"})),
            "DialFailedError: failed dial existing: Unable to select sub-protocol. Selected: . Available: "
            "@[\"/nope/1.0.0\", \"/x\\\"y\"]");
  // A protocol the remote serves but we do not: returned, never charged.
  remote.ms->addHandler(LPProtocol::create({"/theirs/1.0.0"}, &echoHandler));
  ConnectionRef s = await(dialer->dial(remote.id(), std::vector<std::string>{"/theirs/1.0.0"}));
  EXPECT_TRUE(dialer->ongoingReleaseOnClose.empty());
  EXPECT_EQ(echo->streamBudget->totalOutgoing, 0);
  await(s->close());
  // A failure of the connecting dial names the whole request.
  const PeerId self = idOf(noise);
  EXPECT_EQ(outcome(dialer->dial(self, {remote.address()}, {kEcho})),
            "DialFailedError: failed new dial: peer_id=" + shortLog(self) + " protos=@[\"" + kEcho + "\"] addrs=" +
                toString(std::vector<MultiAddress>{remote.address()}) + ": internalConnect can't dial self!");
  EXPECT_TRUE(connManager->contains(remote.id()));  // the connection stays
}

TEST(DialerDeathTest, TheAbstractBaseEndsTheProcess) {
  struct Bare : Dial {};
  Ref<Bare> d(new Bare());
  EXPECT_DEATH(d->addTransport(nullptr), "\\[Dial.addTransport\\] abstract method not implemented!");
  EXPECT_DEATH((void)d->dial(PeerId{}, std::vector<std::string>{}), "\\[Dial.dial\\] abstract method not implemented!");
}

}  // namespace
