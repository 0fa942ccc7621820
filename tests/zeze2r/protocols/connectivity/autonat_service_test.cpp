// The reachability services between loopback switches: a joining peer is
// asked and its answer reaches the observers; the address mapper once the
// verdict is Reachable; stop cancels an ask still running; the v2 service
// passes the dialled-back address on, ignores a lying server and bounds a
// silent one.

#include <gtest/gtest.h>

#include "autonat_fixture.hpp"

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
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng, quickOptions());
  std::vector<Seen> seen;
  service->reachabilityObservers->add(recorder(&seen));
  service->setup(host);
  await(service->start(host));
  // While the verdict is Unknown the mapper changes nothing.
  const std::vector<MultiAddress> listen = {ma("/ip4/192.168.1.2/tcp/4001"), ma("/ip4/8.8.8.8/tcp/7")};
  EXPECT_EQ(await(service->mapAddresses(host->peerStore, listen)), listen);

  connect(host, server);  // Joined: the service asks the server
  pumpUntil([&] { return !seen.empty(); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].reachability, NetworkReachability::Reachable);
  EXPECT_EQ(seen[0].confidence, 1.0);
  EXPECT_FALSE(seen[0].dialBackAddr);
  EXPECT_EQ(service->networkReachability(), NetworkReachability::Reachable);

  // Reachable: a private listen address is advertised with the IP peers
  // observe most, a public one as it is.
  auto observed = host->peerStore->identify->observedAddrManager;
  for (int i = 0; i < 3; ++i) observed->addObservation(ma("/ip4/203.0.113.9/tcp/51000"));
  EXPECT_EQ(await(service->mapAddresses(host->peerStore, listen)),
            (std::vector<MultiAddress>{ma("/ip4/203.0.113.9/tcp/4001"), ma("/ip4/8.8.8.8/tcp/7")}));
  EXPECT_EQ(host->peerInfo->addressMappers.size(), 1u);
  await(service->stop(host));
  EXPECT_TRUE(host->peerInfo->addressMappers.empty());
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
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng, opts);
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
  auto service = v1::AutonatService::create(std::make_shared<v1::AutonatClient>(), host->rng, quickOptions());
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
    auto c = v2::AutonatV2Client::create(host, host->rng);
    host->mount(LPProtocolRef(c.get()));
    v2::AutonatV2ServiceConfig cfg;
    cfg.maxQueueSize = 1;
    cfg.askNewConnectedPeers = false;
    auto s = v2::AutonatV2Service::create(cfg, c, host->rng);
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
  EXPECT_EQ(await(service->askPeer(host, server->peerInfo->peerId)), NetworkReachability::Reachable);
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
    EXPECT_EQ(await(service->askPeer(host, liarNode->peerInfo->peerId)), NetworkReachability::Unknown);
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
  auto ask = service->askPeer(host, liarNode->peerInfo->peerId);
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
  auto c = v2::AutonatV2Client::create(host, host->rng);
  auto& info = *host->peerInfo;
  info.listenAddrs = {ma("/ip4/192.168.1.5/tcp/4001"), ma("/ip6/::1/tcp/4001")};
  info.addrs = {ma("/ip4/10.9.9.9/tcp/1"), ma("/ip4/203.0.113.7/tcp/4001"), ma("/ip6/::1/tcp/4001")};
  info.addressPolicy = [](const MultiAddress& a) { return !(a == ma("/ip4/10.9.9.9/tcp/1")); };
  auto observed = host->peerStore->identify->observedAddrManager;
  for (int i = 0; i < 3; ++i) observed->addObservation(ma("/ip4/203.0.113.7/tcp/5555"));

  // Off: the advertised addresses exactly, unfiltered.
  v2::AutonatV2ServiceConfig off;
  EXPECT_EQ(v2::AutonatV2Service::create(off, c, host->rng)->testAddresses(host), info.addrs);
  // On: the guessed listen address (the IPv6 one is not changed, so not a
  // candidate), the most observed IPv4 address, then the advertised ones;
  // repeats once, in the candidate's place; what the policy rejects goes.
  v2::AutonatV2ServiceConfig on;
  on.enableDialableCandidates = true;
  EXPECT_EQ(v2::AutonatV2Service::create(on, c, host->rng)->testAddresses(host),
            (std::vector<MultiAddress>{ma("/ip4/203.0.113.7/tcp/4001"), ma("/ip4/203.0.113.7/tcp/5555"),
                                       ma("/ip6/::1/tcp/4001")}));
}

}  // namespace
}  // namespace p2ptest
