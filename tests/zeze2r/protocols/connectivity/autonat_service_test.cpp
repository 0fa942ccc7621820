// The reachability services between loopback switches: a joining peer is
// asked and its answer reaches the observers; the address mapper once the
// verdict is Reachable; stop cancels an ask still running; the v2 service
// passes the dialled-back address on, ignores a lying server and bounds a
// silent one; late passes of the v1 loop on the test clock are logged.

#include <gtest/gtest.h>

#include "autonat_fixture.hpp"
#include "orvane/loop.hpp"
#include "strelko/topics.hpp"

using namespace p2ptest;

namespace {

struct Seen {
  NetworkReachability reachability;
  std::optional<double> confidence;
  std::optional<MultiAddress> dialBackAddr;
};

ReachabilityHandler recorder(std::vector<Seen>* seen) {
  return makeReachabilityHandler(
      [seen](NetworkReachability r, std::optional<double> c, std::optional<MultiAddress> a) -> Future<void> {
        seen->push_back({r, c, a});
        co_return;
      });
}

ReachabilityServiceOptions quickOptions() {
  ReachabilityServiceOptions o;
  o.maxQueueSize = 1;  // one answer decides
  return o;
}

Future<void> silentServe(Future<void> release, ConnectionRef conn) {
  co_await orvane::raises<orvane::CancelledError>();
  try {
    (void)co_await readLp(conn, 1024);
    co_await release;
  } catch (const results::CatchableError&) {
  }
  co_await conn->close();
}

class AutonatService : public AutonatFixture {};

TEST_F(AutonatService, V1AsksAJoiningPeerAndMapsAddresses) {
  SwitchRef server = node(21, {ma("/ip4/127.0.0.1/tcp/0")}, true);
  SwitchRef host = node(22);
  start(server);
  start(host);
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng(), quickOptions());
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  service->setup(host);
  await(service->start(host));
  // While the verdict is Unknown the mapper changes nothing.
  const std::vector<MultiAddress> listen = {ma("/ip4/192.168.1.2/tcp/4001"), ma("/ip4/8.8.8.8/tcp/7")};
  EXPECT_EQ(await(service->mapAddresses(host->peerStore(), listen)), listen);

  connect(host, server);  // Joined: the service asks the server
  pumpUntil([&] { return !seen.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reachability, NetworkReachability::Reachable);
  EXPECT_EQ(seen[0].confidence, 1.0);
  EXPECT_FALSE(seen[0].dialBackAddr);
  EXPECT_EQ(service->networkReachability(), NetworkReachability::Reachable);

  // Reachable: a private listen address is advertised with the IP peers
  // observe most, a public one as it is.
  auto observed = host->peerStore()->identify->observedAddrManager;
  for (int i = 0; i < 3; ++i) observed->addObservation(ma("/ip4/203.0.113.9/tcp/51000"));
  EXPECT_EQ(await(service->mapAddresses(host->peerStore(), listen)),
            (std::vector<MultiAddress>{ma("/ip4/203.0.113.9/tcp/4001"), ma("/ip4/8.8.8.8/tcp/7")}));
  EXPECT_EQ(host->peerInfo()->addressMappers.size(), 1u);
  await(service->stop(host));
  EXPECT_TRUE(host->peerInfo()->addressMappers.empty());
  EXPECT_EQ(service->networkReachability(), NetworkReachability::Reachable);  // survives stop
}

TEST_F(AutonatService, APassRunsAtOnceAndStopEndsTheLoop) {
  SwitchRef server = node(31, {ma("/ip4/127.0.0.1/tcp/0")}, true);
  SwitchRef plain = node(32);  // connected but without AutoNAT: an Unknown answer
  SwitchRef host = node(33);
  start(server);
  start(plain);
  start(host);
  connect(host, plain);
  connect(host, server);
  auto opts = quickOptions();
  opts.askNewConnectedPeers = false;
  opts.scheduleInterval = orvane::seconds(3600);
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng(), opts);
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  service->setup(host);
  EXPECT_FALSE(service->newConnectedPeerHandler);
  await(service->start(host));
  auto loop = service->scheduleHandle;
  ASSERT_TRUE(loop);
  pumpUntil([&] { return !seen.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reachability, NetworkReachability::Reachable);
  await(service->stop(host));
  EXPECT_TRUE(loop.cancelled());
  EXPECT_FALSE(service->scheduleHandle);
}

TEST_F(AutonatService, StopCancelsAnAskStillRunning) {
  SwitchRef slow = node(23);
  Future<void> release = orvane::newFuture<void>();
  int asked = 0;
  slow->mount(LPProtocol::create({v1::AutonatCodec}, [&asked, release](ConnectionRef conn, std::string) {
    ++asked;
    return silentServe(release, std::move(conn));
  }));
  SwitchRef host = node(24);
  start(slow);
  start(host);
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng(), quickOptions());
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  service->setup(host);
  await(service->start(host));
  connect(host, slow);
  pumpUntil([&] { return asked == 1; });
  ASSERT_EQ(service->joinAsks.size(), 1u);
  auto ask = service->joinAsks[0];
  EXPECT_FALSE(ask.finished());
  await(service->stop(host));
  EXPECT_TRUE(ask.cancelled());
  EXPECT_TRUE(service->joinAsks.empty());
  service.reset();  // nothing of it runs any more
  orvane::complete(release);
  drain();
  EXPECT_TRUE(seen.empty());
}

class AutonatV2Service : public AutonatFixture {
 protected:
  v2::AutonatV2ServiceRef makeService(const SwitchRef& host) {
    auto c = v2::AutonatV2Client::create(host, host->rng());
    host->mount(LPProtocolRef(c.get()));
    v2::AutonatV2ServiceConfig cfg;
    cfg.maxQueueSize = 1;
    cfg.askNewConnectedPeers = false;
    auto s = v2::AutonatV2Service::create(cfg, c, host->rng());
    s->setup(host);
    return s;
  }
};

TEST_F(AutonatV2Service, PassesTheDialledBackAddressOn) {
  SwitchRef server = node(25, {ma("/ip4/127.0.0.1/tcp/0")}, false, testV2Config());
  SwitchRef host = node(26);
  auto service = makeService(host);
  start(server);
  start(host);
  connect(host, server);
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  EXPECT_EQ(await(service->askPeer(host, server->peerInfo()->peerId)), NetworkReachability::Reachable);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dialBackAddr, listenAddr(host));
  EXPECT_EQ(service->confidence(), 1.0);
  // A pass over the connected peers asks the server again: no change, no notify.
  await(service->askConnectedPeers(host));
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AutonatV2Service, ALyingServerChangesNothing) {
  SwitchRef liarNode = node(27);
  Liar liar{LiarMode::OkWithoutDialBack};
  liarNode->mount(liarProtocol(&liar));
  SwitchRef host = node(28);
  auto service = makeService(host);
  start(liarNode);
  start(host);
  connect(host, liarNode);
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  for (LiarMode m : {LiarMode::OkWithoutDialBack, LiarMode::OkWithoutIndex}) {
    liar.mode = m;
    EXPECT_EQ(await(service->askPeer(host, liarNode->peerInfo()->peerId)), NetworkReachability::Unknown);
  }
  EXPECT_EQ(liar.requests, 2);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(service->networkReachability(), NetworkReachability::Unknown);
  EXPECT_TRUE(service->verdict.answers.empty());
}

TEST_F(AutonatV2Service, ASilentServerIsBounded) {
  SwitchRef liarNode = node(29);
  Liar liar{LiarMode::Silent};
  liarNode->mount(liarProtocol(&liar));
  SwitchRef host = node(30);
  auto service = makeService(host);
  EXPECT_EQ(service->requestTimeout, orvane::seconds(30));
  // Loopback switches need the real clock; the bound must still cover
  // opening and negotiating the stream on a busy machine.
  service->requestTimeout = orvane::seconds(3);
  start(liarNode);
  start(host);
  connect(host, liarNode);
  auto ask = service->askPeer(host, liarNode->peerInfo()->peerId);
  pumpUntil([&] { return liar.requests == 1; });
  EXPECT_FALSE(ask.finished());
  EXPECT_EQ(await(ask), NetworkReachability::Unknown);
  orvane::complete(liar.release);
}

}  // namespace

namespace p2ptest {
namespace {

TEST_F(AutonatV2Service, DialableCandidatesLeadTheAddressesToTest) {
  SwitchRef host = node(27);
  auto c = v2::AutonatV2Client::create(host, host->rng());
  auto& info = *host->peerInfo();
  info.listenAddrs = {ma("/ip4/192.168.1.5/tcp/4001"), ma("/ip6/::1/tcp/4001")};
  info.addrs = {ma("/ip4/10.9.9.9/tcp/1"), ma("/ip4/203.0.113.7/tcp/4001"), ma("/ip6/::1/tcp/4001")};
  info.addressPolicy = [](const MultiAddress& a) { return !(a == ma("/ip4/10.9.9.9/tcp/1")); };
  auto observed = host->peerStore()->identify->observedAddrManager;
  for (int i = 0; i < 3; ++i) observed->addObservation(ma("/ip4/203.0.113.7/tcp/5555"));

  // Off: the advertised addresses exactly, unfiltered.
  v2::AutonatV2ServiceConfig off;
  EXPECT_EQ(v2::AutonatV2Service::create(off, c, host->rng())->testAddresses(host), info.addrs);
  // On: the guessed listen address (the IPv6 one is not changed, so not a
  // candidate), the most observed IPv4 address, then the advertised ones;
  // repeats once, in the candidate's place; what the policy rejects goes.
  v2::AutonatV2ServiceConfig on;
  on.enableDialableCandidates = true;
  EXPECT_EQ(v2::AutonatV2Service::create(on, c, host->rng())->testAddresses(host),
            (std::vector<MultiAddress>{ma("/ip4/203.0.113.7/tcp/4001"), ma("/ip4/203.0.113.7/tcp/5555"),
                                       ma("/ip6/::1/tcp/4001")}));
}

}  // namespace
}  // namespace p2ptest

namespace p2ptest {
namespace {

// A client whose answer (Reachable) comes `stall` later on the test clock:
// the pass that asks it runs that long.
struct SlowClient : v1::AutonatClient {
  orvane::Duration stall = orvane::ZeroDuration;
  int asked = 0;
  Future<MultiAddress> dialMe(HostViewRef, PeerId, std::vector<MultiAddress>) override {
    ++asked;
    orvane::detail::moveTestClockForTesting(orvane::Moment::now() + stall);
    auto f = orvane::newFuture<MultiAddress>();
    orvane::complete(f, ma("/ip4/203.0.113.5/tcp/4001"));
    return f;
  }
};

// The service's pass loop on the test clock, with one outgoing connection
// to ask: a pass longer than the interval is logged as late ("Missed
// heartbeat" within one more interval, "Missed multiple heartbeats"
// beyond), and the next pass comes one full interval after a late one
// ended; a pass within its slot keeps the grid and logs nothing.
TEST_F(AutonatService, OverrunningPassesLogMissedHeartbeats) {
  struct Case {
    int64_t stallSeconds;  // the pass's length; the interval is 10 s
    const char* line;      // empty: nothing logged
    const char* delay;
    int64_t nextAfter;  // seconds from the end of the pass to the next one
  };
  const Case cases[] = {
      {15, "Missed heartbeat", "delay=5s", 10},
      {25, "Missed multiple heartbeats", "delay=15s", 10},
      {4, "", "", 6},
  };
  const orvane::Duration interval = orvane::seconds(10);
  struct Restore {
    strelko::LogLevel level = strelko::runtimeConfig.globalLogLevel.load();
    ~Restore() {
      orvane::detail::setTestClockForTesting(false);
      strelko::runtimeConfig.globalLogLevel.store(level);
    }
  } restore;
  strelko::runtimeConfig.globalLogLevel.store(strelko::LogLevel::DEBUG);
  orvane::detail::setTestClockForTesting(true);
  auto turn = [] { orvane::detail::advanceTestClockForTesting(orvane::Duration{0}); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stallSeconds);
    SwitchParts parts;
    parts.peerInfo = PeerInfo::create(newKey());
    parts.connManager = ConnManager::create();
    parts.rng = newRng();
    auto sw = Switch::create(std::move(parts));
    auto [near, far] = bridgedConnections(Direction::Out, Direction::In);
    near->peerId = newPeer();
    struct BareMuxer : Muxer {};
    Ref<BareMuxer> mux(new BareMuxer());
    mux->connection = near;
    ASSERT_TRUE(sw->connManager()->muxerStore.add(MuxerRef(mux)));

    auto client = std::make_shared<SlowClient>();
    client->stall = orvane::seconds(c.stallSeconds);
    auto opts = quickOptions();
    opts.askNewConnectedPeers = false;
    opts.scheduleInterval = interval;
    auto service = v1::AutonatService::create(client, sw->rng(), opts);
    service->setup(sw);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto started = service->start(sw);  // the first pass runs at once
    turn();
    const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.finished());
    ASSERT_EQ(client->asked, 1);
    EXPECT_EQ(service->networkReachability(), NetworkReachability::Reachable);
    if (*c.line == 0) {
      EXPECT_EQ(out.find("Missed"), std::string::npos) << out;
    } else {
      const size_t at = out.find(std::string(c.line) + " ");
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find("heartbeat=\"Scheduling AutonatService run\""), std::string::npos) << line;
      EXPECT_NE(line.find(c.delay), std::string::npos) << line;
      EXPECT_NE(line.find("hinterval=10s"), std::string::npos) << line;
      EXPECT_EQ(out.find(c.stallSeconds > 20 ? "Missed heartbeat " : "Missed multiple"), std::string::npos) << out;
    }
    client->stall = orvane::ZeroDuration;
    orvane::detail::advanceTestClockForTesting(orvane::seconds(c.nextAfter) - orvane::Duration{1});
    EXPECT_EQ(client->asked, 1);
    orvane::detail::advanceTestClockForTesting(orvane::Duration{1});
    EXPECT_EQ(client->asked, 2);
    auto stopped = service->stop(sw);
    turn();
    EXPECT_TRUE(stopped.finished());
    EXPECT_FALSE(service->scheduleHandle);
    await(near->close());
    await(far->close());
  }
}

}  // namespace
}  // namespace p2ptest
