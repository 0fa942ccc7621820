// The switch: start and stop order, a failed start, mounting; the builder
// with the consensus node's settings and its refusals; the accept loop on
// loopback TCP and the test clock (upgrade slots, the 30-second deadline,
// the incoming limit, the per-peer limit).

#include <gtest/gtest.h>

#include <unistd.h>

#include "switch_fixture.hpp"
#include "zeze2r/services/wildcardresolverservice.hpp"

using namespace p2ptest;

namespace {

using Log = std::vector<std::string>;

// A transport that handles "/ip4/10.9.9.9/..." addresses, records its start
// and stop, and whose accept never yields.
class RecordingTransport : public Transport {
 public:
  // A non-empty startError makes start fail with that text. The log is borrowed, so it has to
  // outlive the transport; the tests pass the fixture's own.
  RecordingTransport(std::string name, Log* log, std::string startError = "")
      : Transport(nullptr), name(std::move(name)), log(log), startError(std::move(startError)) {}
  std::string name;
  Log* log;
  std::string startError;
  // May stay null: stop checks it before reading the closed flag, and then logs its plain entry.
  ConnManagerRef connManager;           // whose state stop records
  Future<ConnectionRef> pendingAccept;  // the accept loop's wait, once it runs
  bool handles(const MultiAddress& a) const override { return toString(a).starts_with("/ip4/10.9.9.9/"); }
  // Logs before it can throw, so a start that fails still leaves its entry and the tests can see
  // that it ran.
  Future<void> start(std::vector<MultiAddress> addrs) override {
    co_await orvane::raises<LPError, orvane::CancelledError>();
    // Keeps the transport alive until the coroutine ends, even if the caller drops its reference
    // meanwhile.
    const Ref<Transport> self(this);
    log->push_back(name + ".start " + toString(addrs));
    if (!startError.empty()) throw TransportStartError(startError);
    // Stands for binding: asked for port 0, the transport reports port 7, so a test can tell a
    // bound address from a requested one. Given no addresses, it reports none.
    this->addrs = addrs.empty() ? addrs : std::vector<MultiAddress>{ma("/ip4/10.9.9.9/tcp/7")};
    running = true;
  }
  // The suffix in the entry records whether the connection manager was already closed at this
  // moment, which lets a plain log comparison prove that order too.
  Future<void> stop() override {
    co_await orvane::raises<>();
    const Ref<Transport> self(this);
    log->push_back(name + ".stop" + (connManager && connManager->closed ? " (manager closed)" : ""));
    running = false;
  }
  // Nothing here completes the future, so an accept loop stays parked on it until it is cancelled.
  // A null pendingAccept therefore means that no loop ever called accept.
  Future<ConnectionRef> accept() override {
    pendingAccept = orvane::newFuture<ConnectionRef>();
    return pendingAccept;
  }
};

// Writes its steps to the log it shares with the transports and protocols, so that one comparison
// covers the order across all of them.
class RecordingService : public Service {
 public:
  RecordingService(std::string name, Log* log, bool failStart = false)
      : name(std::move(name)), log(log), failStart(failStart) {}
  std::string name;
  Log* log;
  bool failStart;
  // The exact logs expected below hold no ".setup" entry: adding a service and starting the switch
  // must not call this.
  void setup(const HostViewRef&) override { log->push_back(name + ".setup"); }
  Future<void> start(const HostViewRef&) override {
    co_await orvane::raises<LPError, orvane::CancelledError>();
    log->push_back(name + ".start");
    // Thrown after the entry is written, so "s2.start" appears in the log even when s2 is the
    // service that fails.
    if (failStart) throw LPError(name + " broke");
  }
  Future<void> stop(const HostViewRef&) override {
    co_await orvane::raises<>();
    log->push_back(name + ".stop");
  }
};

// Builds a protocol that logs its stop under its codec. Starting it logs nothing, which is why the
// expected start logs name services and transports alone.
LPProtocolRef recordingProtocol(std::vector<std::string> codecs, Log* log) {
  class P : public LPProtocol {
   public:
    Log* log = nullptr;
    Future<void> stop() override {
      log->push_back(codec() + ".stop");
      // The base class still does its own stop; the override just adds the entry in front of it.
      return LPProtocol::stop();
    }
  };
  Ref<P> p(new P());
  p->codecs = std::move(codecs);
  // Mounting refuses a protocol without a handler, so an empty one is set. It returns at once and
  // leaves the stream untouched.
  p->setHandler([](ConnectionRef, std::string) -> Future<void> { co_return; });
  p->log = log;
  return LPProtocolRef(p.get());
}

class SwitchTest : public httptest::LeakCheck {
 protected:
  SwitchTest() : LeakCheck(switchTrackerNames()) {}
  // Runs once, before the first test's fixture is constructed, so whatever these calls set up on
  // first use already exists when a test begins.
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  Log log;
  // A switch with no transports or services of its own.
  SwitchRef bare(std::vector<MultiAddress> addrs = {}) {
    auto b = nodeBuilder(7, 10, "switch-test/1.0", std::move(addrs));
    // nodeBuilder has already added TCP and turned the resolver on. Both are taken back before
    // build, or the tests' own parts would not be the only ones started and stopped.
    b->transports.clear();
    b->withWildcardResolver(false);
    return b->build();
  }
  // The switch and the test both hold the transport: the test keeps the concrete type to look at
  // pendingAccept after the switch has started or stopped it.
  Ref<RecordingTransport> addRecording(const SwitchRef& sw, std::string name, std::string startError = "") {
    Ref<RecordingTransport> t(new RecordingTransport(std::move(name), &log, std::move(startError)));
    t->connManager = sw->connManager();
    sw->addTransport(TransportRef(t.get()));
    return t;
  }
};

TEST_F(SwitchTest, StartAndStopRunEveryPartInOrder) {
  // Both recording transports could take the first address and neither can take the second. The
  // log below shows the first going to t1 alone, with t2 started on an empty list.
  SwitchRef sw = bare({ma("/ip4/10.9.9.9/tcp/0"), ma("/ip4/10.8.8.8/udp/1")});
  sw->addService(std::make_shared<RecordingService>("s1", &log));
  sw->addService(std::make_shared<RecordingService>("s2", &log));
  auto t1 = addRecording(sw, "t1");
  auto t2 = addRecording(sw, "t2");
  EXPECT_EQ(sw->dialer()->transports.size(), 2u);
  sw->mount(recordingProtocol({"/rec/1.0.0"}, &log));

  await(sw->start());
  EXPECT_TRUE(sw->isStarted());
  EXPECT_EQ(log, (Log{"s1.start", "s2.start", "t1.start @[/ip4/10.9.9.9/tcp/0]", "t2.start @[]"}));
  // The address no transport handles stays in front of the bound ones.
  EXPECT_EQ(toString(sw->peerInfo()->listenAddrs), "@[/ip4/10.8.8.8/udp/1, /ip4/10.9.9.9/tcp/7]");
  // One accept loop per transport waits for a connection.
  for (const auto& t : {t1, t2}) EXPECT_TRUE(t->pendingAccept && !t->pendingAccept.finished()) << t->name;
  EXPECT_TRUE(sw->peerStore()->isPruning());

  // A second start changes nothing.
  const std::string again = svptest::captureFd(STDOUT_FILENO, [&] { await(sw->start()); });
  // The repeated start warns and completes instead of throwing, and the log keeps its four
  // entries, so no part was started twice.
  EXPECT_NE(again.find("Switch has already been started"), std::string::npos) << again;
  EXPECT_EQ(log.size(), 4u);

  log.clear();
  await(sw->stop());
  EXPECT_FALSE(sw->isStarted());
  // Nothing else finishes these futures, so finding them finished shows that stop ended both
  // accept loops.
  for (const auto& t : {t1, t2}) EXPECT_TRUE(t->pendingAccept.finished()) << t->name;
  // Services stop first, then mounted protocols, then transports. The connection manager is closed
  // before the first transport stops, as both suffixes show.
  EXPECT_EQ(log,
            (Log{"s1.stop", "s2.stop", "/rec/1.0.0.stop", "t1.stop (manager closed)", "t2.stop (manager closed)"}));
  EXPECT_FALSE(sw->peerStore()->isPruning());
}

// Services hold on to the host reference they are given across their waits,
// as the ones that reach the host after a wait do.
TEST_F(SwitchTest, AServiceReachesItsHostAfterItsFirstWait) {
  class Waiting : public Service {
   public:
    Log* log = nullptr;
    void setup(const HostViewRef&) override {}
    Future<void> start(const HostViewRef& host) override { return visitAfterAWait(host, "start"); }
    Future<void> stop(const HostViewRef& host) override { return visitAfterAWait(host, "stop"); }

   private:
    // The host is taken by value on purpose: a coroutine keeps its by-value parameters in its
    // frame, whereas a reference could dangle once the caller's variable is gone after the wait.
    Future<void> visitAfterAWait(const HostViewRef& host, std::string step) {
      co_await orvane::raises<orvane::CancelledError>();
      co_await orvane::sleepAsync(orvane::milliseconds(1));
      // The flag prints as 0 or 1. The service sees 0 during start and 1 during stop, so the
      // switch must be marked as stopping before it stops its services.
      log->push_back(step + " " + toString(host->peerInfo()->peerId) + " " + std::to_string(host->isStopping()));
    }
  };
  SwitchRef sw = bare();
  auto service = std::make_shared<Waiting>();
  service->log = &log;
  sw->addService(service);
  const std::string self = toString(sw->peerInfo()->peerId);
  await(sw->start());
  await(sw->stop());
  EXPECT_EQ(log, (Log{"start " + self + " 0", "stop " + self + " 1"}));
}

TEST_F(SwitchTest, AFailedStartStopsEverythingAndReportsTheFirstFailure) {
  struct Case {
    bool serviceFails;
    std::string expected;
  };
  // In the first case t2 alone fails. In the second both s2 and t2 fail, and the message carries
  // s2's error because services come before transports.
  for (const Case& c : {Case{false, "LPError: starting services and transports failed: bind refused"},
                        Case{true, "LPError: starting services and transports failed: s2 broke"}}) {
    log.clear();
    SwitchRef sw = bare({ma("/ip4/10.9.9.9/tcp/0")});
    sw->addService(std::make_shared<RecordingService>("s1", &log));
    sw->addService(std::make_shared<RecordingService>("s2", &log, c.serviceFails));
    auto t1 = addRecording(sw, "t1");
    auto t2 = addRecording(sw, "t2", "bind refused");
    // Placed after the failing t2 to show that a failure does not keep later transports from being
    // started.
    auto t3 = addRecording(sw, "t3");
    EXPECT_EQ(outcome(sw->start()), c.expected);
    EXPECT_FALSE(sw->isStarted());
    // Every start ran to its end, then the switch was stopped as a whole.
    EXPECT_EQ(log,
              (Log{"s1.start", "s2.start", "t1.start @[/ip4/10.9.9.9/tcp/0]", "t2.start @[]", "t3.start @[]", "s1.stop",
                   "s2.stop", "t1.stop (manager closed)", "t2.stop (manager closed)", "t3.stop (manager closed)"}))
        << c.expected;
    // No accept loop was left running.
    for (const auto& t : {t1, t2, t3}) EXPECT_FALSE(t->pendingAccept) << t->name;
    EXPECT_FALSE(sw->peerStore()->isPruning());
  }
}

TEST_F(SwitchTest, StopOfASwitchNeverStarted) {
  SwitchRef sw = bare();
  // Must complete without an error although there is nothing to stop, and must leave no mark that
  // would block the start that follows.
  await(sw->stop());
  EXPECT_FALSE(sw->isStarted());
  // Still a switch that can start and stop.
  await(sw->start());
  EXPECT_TRUE(sw->isStarted());
  await(sw->stop());
  EXPECT_FALSE(sw->isStarted());
}

TEST_F(SwitchTest, MountChecksAndAnnouncesTheFirstCodec) {
  SwitchRef sw = bare();
  int notified = 0;
  // Counts announcements of changed peer info; a refused mount must not cause one.
  addObserver(*sw->peerInfo(), makePeerInfoObserver([&](const PeerInfoRef&) { ++notified; }));
  auto noHandler = recordingProtocol({"/x/1"}, &log);
  noHandler->setHandler(nullptr);
  auto noCodec = recordingProtocol({""}, &log);
  // Turns a refusal into its message so that outcomes compare as text. Anything other than an
  // LPError passes through and fails the test.
  auto mountOutcome = [&](const LPProtocolRef& p) {
    try {
      sw->mount(p);
      return std::string("ok");
    } catch (const LPError& e) {
      return std::string(e.message());
    }
  };
  EXPECT_EQ(mountOutcome(noHandler), "Protocol has to define a handle method or proc");
  EXPECT_EQ(mountOutcome(noCodec), "Protocol has to define a codec string");
  EXPECT_EQ(notified, 0);
  // The handler check comes before registration: a refused protocol must not be reachable by its
  // codec.
  EXPECT_FALSE(sw->multistream()->lookupProtocol("/x/1"));

  auto twoCodecs = recordingProtocol({"/a/1", "/a/2"}, &log);
  EXPECT_EQ(mountOutcome(twoCodecs), "ok");
  // Mounting the same protocol again is accepted and announced again, which is where the second
  // "/a/1" in the list below comes from.
  EXPECT_EQ(mountOutcome(twoCodecs), "ok");
  EXPECT_EQ(notified, 2);
  // Streams of either codec reach the protocol.
  for (const char* codec : {"/a/1", "/a/2"}) {
    auto found = sw->multistream()->lookupProtocol(codec);
    ASSERT_TRUE(found) << codec;
    EXPECT_EQ(found.value(), twoCodecs) << codec;
  }
  // Identify is there from the build. Each mount then appends the protocol's first codec, so
  // "/a/2" can be looked up but is not announced.
  EXPECT_EQ(sw->peerInfo()->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/a/1", "/a/1"}));

  await(sw->start());
  auto late = recordingProtocol({"/late/1"}, &log);
  // Once the switch runs, the caller has to start a protocol before mounting it; the same object
  // is accepted after its own start.
  EXPECT_EQ(mountOutcome(late), "Protocol needs to be started when mounting to started Switch");
  await(late->start());
  EXPECT_EQ(mountOutcome(late), "ok");
  await(sw->stop());
}

// ---- the builder ----

using BuilderTest = SwitchTest;

TEST_F(BuilderTest, TheConsensusNodeSwitch) {
  SwitchRef sw = nodeBuilder(9, 160, "node-agent/2.0")->build();
  EXPECT_FALSE(sw->isStarted());
  ASSERT_EQ(sw->services().size(), 1u);
  EXPECT_NE(dynamic_cast<WildcardAddressResolverService*>(sw->services()[0].get()), nullptr);
  ASSERT_EQ(sw->transports().size(), 1u);
  EXPECT_EQ(sw->dialer()->transports, sw->transports());
  // The upgrade is reached through its base type, so a cast is needed to see which muxers and
  // secure managers were built in.
  auto* up = dynamic_cast<MuxedUpgrade*>(sw->muxedUpgrade().get());
  ASSERT_NE(up, nullptr);
  ASSERT_EQ(up->muxers.size(), 1u);
  EXPECT_EQ(up->muxers[0].codec, "/mplex/6.7.0");
  ASSERT_EQ(up->secureManagers.size(), 1u);
  EXPECT_EQ(up->secureManagers[0]->codec(), "/noise");
  // One total shared by both directions.
  EXPECT_EQ(sw->connManager()->semaphore(Direction::In), sw->connManager()->semaphore(Direction::Out));
  EXPECT_EQ(sw->connManager()->availableSlots(Direction::In), 160);
  EXPECT_EQ(sw->peerStore()->capacity, 1000);
  EXPECT_EQ(sw->peerInfo()->agentVersion, "node-agent/2.0");
  EXPECT_EQ(sw->peerInfo()->protocols, std::vector<std::string>{"/ipfs/id/1.0.0"});
  EXPECT_EQ(sw->dialer()->dialTimeout, orvane::seconds(30));
  EXPECT_EQ(sw->dialer()->ms, sw->multistream());
}

TEST_F(BuilderTest, DefaultsAddNoiseAndTheWildcardResolver) {
  auto b = SwitchBuilder::create();
  // Building with no secure manager set warns on stdout and writes the default into the builder
  // itself, which is why b can be inspected afterwards.
  const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] { (void)b->build(); });
  EXPECT_NE(logged.find("no secure managers defined. Adding noise by default"), std::string::npos) << logged;
  EXPECT_EQ(b->secureManagers, std::vector<SecureProtocol>{SecureProtocol::Noise});
  // Asking for Noise twice must still give one secure manager. The resolver comes without being
  // asked for, but a transport does not.
  SwitchRef sw = SwitchBuilder::create()->withNoise().withNoise().build();
  EXPECT_EQ(dynamic_cast<MuxedUpgrade*>(sw->muxedUpgrade().get())->secureManagers.size(), 1u);
  EXPECT_EQ(sw->services().size(), 1u);
  EXPECT_TRUE(sw->transports().empty());
  // No key was given to this builder, so the build made one of its own.
  EXPECT_EQ(sw->peerInfo()->publicKey.scheme, PKScheme::Secp256k1);
}

TEST_F(BuilderTest, RefusedSettings) {
  // A configured count of 0 is an error the caller can report.
  auto b = nodeBuilder(9, 0, "x");
  try {
    (void)b->build();
    ADD_FAILURE() << "built";
  } catch (const LPError& e) {
    EXPECT_EQ(std::string(e.message()), "maxConnections must be > 0");
  }
  // nodeBuilder has already called withMplex, so this is the second call. It ends the process
  // instead of throwing, hence the death test, which runs it in a child process.
  EXPECT_DEATH((void)nodeBuilder(9, 5, "x")->withMplex(orvane::minutes(1), orvane::minutes(1), 10),
               "Mplex build multiple times");
}

// ---- the accept loop ----

class AcceptLoopTest : public SwitchTest {
 protected:
  // Kept so that TearDown can close and stop whatever a test opened, even when an assertion ends
  // the test early.
  std::vector<SwitchRef> switches;
  std::vector<orvane::StreamTransportRef> clients;
  template <class T>
  static T wait(const Future<T>& f, bool testClock) {
    // With the test clock standing still, a wait that relies on timers might never wake. pumpAwait
    // turns the loop without arming one and measures its limit in real time.
    if (testClock) return pumpAwait(f);
    return await(f);
  }
  SwitchRef listener(int64_t maxConnections, int64_t maxConnsPerPeer = -1, bool testClock = false) {
    auto b = nodeBuilder(11, maxConnections, "listener/1.0");
    b->maxConnsPerPeer = maxConnsPerPeer;
    SwitchRef sw = b->build();
    wait(sw->start(), testClock);
    switches.push_back(sw);
    return sw;
  }
  // Tests give each dialer its own seed, so that it gets its own key and with it its own peer id.
  SwitchRef dialerNode(uint8_t seed, bool testClock = false) {
    SwitchRef sw = nodeBuilder(seed, 10, "dialer/1.0")->build();
    wait(sw->start(), testClock);
    switches.push_back(sw);
    return sw;
  }
  // A peer that connects and says nothing.
  orvane::StreamTransportRef silent(const SwitchRef& sw, bool testClock = false) {
    clients.push_back(wait(orvane::connect(socketAddr(sw)), testClock));
    return clients.back();
  }
  // True when a one-byte read ends with no data or with an error, so an orderly close and a reset
  // both count. A received byte, or a read still pending at the time limit, gives false.
  static bool closedByPeer(const orvane::StreamTransportRef& c, bool testClock = false) {
    uint8_t b;
    auto r = orvane::readOnce(c, &b, 1);
    if (testClock) pumpUntil([&] { return r.finished(); });
    else httptest::loopUntil([&] { return r.finished(); }, 10000);
    return r.finished() && (r.failed() || r.read() == 0);
  }
  // Clients are closed and switches stopped and released before the base TearDown looks for leaks.
  // A test may have stopped its switch already, so a second stop has to be harmless.
  void TearDown() override {
    for (auto& c : clients) await(orvane::closeWait(c));
    for (auto& sw : switches) await(sw->stop());
    switches.clear();
    SwitchTest::TearDown();
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(AcceptLoopTest, ThirtyTwoUpgradesRunAndTheThirtyThirdWaitsWithinItsDeadline) {
  // Created before the listener, so that the upgrade deadlines are measured on this clock and move
  // only with advance.
  TestClock clock;
  // A limit of 100 is well above the 33 connections made here, so what holds the last one back is
  // the upgrade slots and not the connection limit.
  SwitchRef sw = listener(100, -1, true);
  // The counter outlives a single test, so the checks compare against its value at this point.
  const double failedBefore = counterValue(failedUpgradesIncoming());
  for (int i = 0; i < 32; ++i) silent(sw, true);
  pumpUntil([&] { return sw->upgradesInProgress() == 32; }, 10000);
  ASSERT_EQ(sw->upgradesInProgress(), 32u);

  // The 33rd, 20 s later, is a real peer: it waits for a slot.
  clock.advance(orvane::seconds(20));
  SwitchRef peer = dialerNode(12, true);
  auto connected = peer->connect(sw->peerInfo()->peerId, {listenAddr(sw)}, false, true, Direction::Out);
  // upgradesInProgress includes an upgrade that is still waiting for its slot: 32 running and 1
  // waiting make 33.
  pumpUntil([&] { return sw->upgradesInProgress() == 33; }, 10000);
  // The condition never holds, so this runs the loop for its full 300 ms of real time and gives a
  // wrongly admitted upgrade the chance to show itself.
  pumpUntil([] { return false; }, 300);
  EXPECT_FALSE(sw->isConnected(peer->peerInfo()->peerId));
  EXPECT_EQ(counterValue(failedUpgradesIncoming()), failedBefore);

  // At 30 s the silent ones are cut off and counted; the 33rd gets a slot
  // and the 10 s left of its own deadline.
  clock.advance(orvane::seconds(10));
  pumpUntil([&] { return counterValue(failedUpgradesIncoming()) == failedBefore + 32; }, 10000);
  EXPECT_EQ(counterValue(failedUpgradesIncoming()), failedBefore + 32);
  EXPECT_EQ((pumpUntil([&] { return connected.finished(); }), connected.completed() ? "ok" : "not ok"), "ok");
  // The dialer's connect can finish before the listener has stored its side of the connection, so
  // that side is waited for separately.
  pumpUntil([&] { return sw->isConnected(peer->peerInfo()->peerId); }, 10000);
  EXPECT_TRUE(sw->isConnected(peer->peerInfo()->peerId));
  // The agent string is learned through identify, so it shows that the late peer's upgrade went
  // all the way through.
  EXPECT_EQ(sw->peerStore()->book<AgentBook>()[peer->peerInfo()->peerId], "dialer/1.0");
  for (auto& c : clients) EXPECT_TRUE(closedByPeer(c, true));
}

TEST_F(AcceptLoopTest, BeyondTheIncomingLimitEachConnectionIsClosed) {
  SwitchRef sw = listener(2);
  const double failedBefore = counterValue(failedUpgradesIncoming());
  silent(sw);
  silent(sw);
  // Both silent peers must hold their slots before the next ones connect, or one of those could
  // take a slot instead of being refused.
  httptest::loopUntil([&] { return sw->upgradesInProgress() == 2; }, 10000);
  std::vector<orvane::StreamTransportRef> refused;
  const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] {
    for (int i = 0; i < 3; ++i) refused.push_back(silent(sw));
    for (auto& c : refused) EXPECT_TRUE(closedByPeer(c));
  });
  EXPECT_EQ(count(logged, "Incoming connection limit reached"), 3u) << logged;
  // The refused connections never became upgrades; the two silent ones are still running.
  EXPECT_EQ(sw->upgradesInProgress(), 2u);
  // Stopping cancels the two running upgrades; a cancellation is no failure.
  await(sw->stop());
  EXPECT_EQ(sw->upgradesInProgress(), 0u);
  // stop must also wait for refused connections that are still being closed, not just for the
  // upgrades it cancels.
  EXPECT_EQ(sw->refusedConnectionsClosing(), 0u);
  EXPECT_EQ(counterValue(failedUpgradesIncoming()), failedBefore);
  EXPECT_TRUE(closedByPeer(clients[0]));
}

TEST_F(AcceptLoopTest, ARefusedConnectionRequestsATrim) {
  // Two identified peers fill the limit; then a watermark allows one (set
  // afterwards, so that storing them trims nothing).
  SwitchRef sw = listener(2);
  SwitchRef a = dialerNode(14), b = dialerNode(15);
  for (const SwitchRef& d : {a, b}) {
    await(d->connect(sw->peerInfo()->peerId, {listenAddr(sw)}, false, true, Direction::Out));
    httptest::loopUntil([&] { return sw->isConnected(d->peerInfo()->peerId); }, 10000);
  }
  ASSERT_EQ(sw->connectedPeers().size(), 2u);
  // Setting the policy does not trim by itself: the two peers are still there after the 100 ms of
  // looping below.
  sw->connManager()->setWatermark(WatermarkPolicy{1, 1, orvane::ZeroDuration, orvane::ZeroDuration});
  // Nothing trims until a connection is refused for want of a slot.
  httptest::loopUntil([] { return false; }, 100);
  EXPECT_EQ(sw->connectedPeers().size(), 2u);
  // The silent peer finds both slots taken. Its refusal asks for the trim, which brings the
  // connected peers from two down to the one allowed.
  EXPECT_TRUE(closedByPeer(silent(sw)));
  httptest::loopUntil([&] { return sw->connectedPeers().size() == 1; }, 10000);
  EXPECT_EQ(sw->connectedPeers().size(), 1u);
}

TEST_F(AcceptLoopTest, APeerAtItsPerPeerLimitIsRefusedAfterUpgrade) {
  // Room for 10 connections in total but 1 per peer, so the refusal below cannot come from the
  // total limit.
  SwitchRef sw = listener(10, 1);
  SwitchRef peer = dialerNode(13);
  const PeerId us = sw->peerInfo()->peerId;
  await(peer->connect(us, {listenAddr(sw)}, false, true, Direction::Out));
  // The first connection has to be stored on the listener's side before the second arrives, or
  // there would be nothing to count against the limit.
  httptest::loopUntil([&] { return sw->isConnected(peer->peerInfo()->peerId); }, 10000);
  const double failedBefore = counterValue(failedUpgradesIncoming());
  std::string second;
  const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] {
    // The two flags are the reverse of the first call's, which makes this a second connection
    // although one to the same peer is already open.
    second = outcome(peer->connect(us, {listenAddr(sw)}, true, false, Direction::Out));
    // A peer's identity is known once its connection is secured, so the per-peer refusal comes
    // late and counts as a failed upgrade, unlike a refusal at the incoming limit.
    httptest::loopUntil([&] { return counterValue(failedUpgradesIncoming()) == failedBefore + 1; }, 10000);
  });
  EXPECT_EQ(counterValue(failedUpgradesIncoming()), failedBefore + 1);
  EXPECT_NE(logged.find("catchable error upgrader: "), std::string::npos) << logged;
  // The newcomer is the one dropped; the peer's first connection stays.
  EXPECT_EQ(sw->connManager()->connCount(peer->peerInfo()->peerId), 1);
}

}  // namespace
