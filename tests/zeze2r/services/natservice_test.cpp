// The NAT service: its set-up checks and their order, the explicit-address
// mapper, the port-mapping passes against a scripted port mapper (what is
// announced, what is kept and what is withdrawn), the address mapper's
// registration and removal across start and stop, a pass cut short by stop,
// and the port mapper over the port-mapping front with a fake mapping
// library that reports from its own thread.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include "../protocols/relay/relay_fixture.hpp"

#include "eth/net/nat.hpp"
#include "eth/net/plum/gateway_backend.hpp"
#include "eth/net/plum/plum_mapping.hpp"
#include "support/support.hpp"
#include "zeze2r/services/hpservice.hpp"
#include "zeze2r/services/nat/plum_mapper.hpp"
#include "zeze2r/services/natservice.hpp"

namespace {

using namespace p2ptest;
namespace plum = eth::net::plum;

// Takes `value()` without a check, so it is only meant for literals that parse.
orvane::IpAddress ip(const char* text) { return orvane::parseIpAddress(text).value(); }

// Keeps the given order, which matters because a pass is expected to answer in the order of its
// input.
std::vector<MultiAddress> mas(std::initializer_list<const char*> texts) {
  std::vector<MultiAddress> out;
  for (const char* t : texts) out.push_back(ma(t));
  return out;
}

// Keeps order and duplicates, so comparing the result with a list of strings also checks which
// address comes first and that none is repeated.
std::vector<std::string> texts(const std::vector<MultiAddress>& l) {
  std::vector<std::string> out;
  for (const auto& a : l) out.push_back(toString(a));
  return out;
}

// A gateway the test scripts: a grant (or failure text) per internal port
// and protocol; records every call. `hold` makes map wait for `release`.
class ScriptedMapper final : public PortMapper {
 public:
  struct Grant {
    std::string externalIp = "203.0.113.5";
    std::optional<orvane::Port> externalPort;  // none: the asked one
    std::string failure;                       // not empty: map fails
  };
  // Keyed by internal port and protocol. It is read when `map` answers, so a test can change an
  // entry between two passes and the next pass sees the new grant.
  std::map<std::pair<orvane::Port, MapProto>, Grant> grants;
  std::vector<std::pair<orvane::Port, MapProto>> mapCalls;
  // Holds external ports, whereas `mapCalls` holds internal ones. A port 4001 granted as 40001
  // shows up as 4001 in `mapCalls` and as 40001 here.
  std::vector<std::pair<orvane::Port, MapProto>> unmapCalls;
  int closeCalls = 0;
  bool hold = false;
  orvane::Ref<orvane::AsyncEvent> release = orvane::newAsyncEvent();

  Future<results::Result<MappedPort, PortMapError>> map(orvane::Port internalPort, orvane::Port externalPort,
                                                        MapProto proto) override {
    using R = results::Result<MappedPort, PortMapError>;
    // Recorded before the wait below, so a test can tell that a pass has reached the gateway while
    // its request is still unanswered.
    mapCalls.emplace_back(internalPort, proto);
    if (hold) {
      orvane::Future<void> released = release->wait();
      co_await released;
    }
    // The `count` check comes first because `operator[]` on a missing key would add an entry to
    // the script. The lookup follows the wait, so a held request is answered with the grant in
    // force at its release.
    const Grant g = grants.count({internalPort, proto}) ? grants[{internalPort, proto}] : Grant{};
    // A failure text wins over any address or port scripted in the same entry.
    if (!g.failure.empty()) co_return R(results::err(PortMapError::gateway(g.failure)));
    co_return R(results::ok(MappedPort{ip(g.externalIp.c_str()), g.externalPort.value_or(externalPort)}));
  }
  Future<results::Result<void, PortMapError>> unmap(orvane::Port externalPort, MapProto proto) override {
    // Succeeds even for a port that was never granted, so tests must look at `unmapCalls` to learn
    // whether the right forwarding was withdrawn.
    unmapCalls.emplace_back(externalPort, proto);
    co_return results::Result<void, PortMapError>(results::ok());
  }
  Future<void> close() override {
    ++closeCalls;
    co_return;
  }
};

class NatServiceTest : public RelayHosts {
 protected:
  // Skips `setup` and `start`, so no address mapper is registered on a switch and the test drives
  // `setupMappings` itself. The factory ignores the mode and returns the caller's mapper, which
  // leaves the test holding the same object the service uses.
  NATServiceRef gatewayService(std::shared_ptr<ScriptedMapper> m) {
    auto s = NATService::create(natConfig(upnpConfig()), seededRng(3),
                                [m](PortMappingMode) -> std::optional<PortMapperRef> { return PortMapperRef(m); });
    s->mapper = m;  // a pass without start
    return s;
  }
  // Runs one pass to its end. The service keeps `mappedPorts` and `externalIp` between calls, so a
  // second pass on the same service is compared with what the first one left.
  std::vector<MultiAddress> pass(const NATServiceRef& s, std::vector<MultiAddress> l) {
    return pumpAwait(s->setupMappings(std::move(l)));
  }
  // Shows the internal port and protocol of each held mapping, not the port the gateway granted.
  // The order is that of `mappedPorts`, and the tests expect TCP before UDP on the same port.
  static std::vector<std::pair<orvane::Port, MapProto>> keys(const NATServiceRef& s) {
    std::vector<std::pair<orvane::Port, MapProto>> out;
    for (const auto& k : s->mappedPorts) out.emplace_back(k.internalPort, k.proto);
    return out;
  }
};

TEST_F(NatServiceTest, ExplicitIpMappedKeepsTheFamilyAndDropsDuplicates) {
  EXPECT_EQ(
      texts(explicitIpMapped(mas({"/ip4/10.0.0.2/tcp/4001", "/ip6/fe80::1/tcp/4001", "/ip4/192.168.1.5/tcp/4001"}),
                             ip("203.0.113.7"))),
      std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"});
  EXPECT_EQ(texts(explicitIpMapped(mas({"/dns4/example.com/tcp/1", "/ip4/10.0.0.2/udp/9"}), ip("2001:db8::1"))),
            std::vector<std::string>{});
}

TEST_F(NatServiceTest, PrivateTestAndAnnouncedAddresses) {
  struct Row {
    const char* addr;
    bool isPrivate;
  };
  for (const Row& r : std::vector<Row>{{"/ip4/10.1.2.3/tcp/1", true},
                                       {"/ip4/172.31.0.1/tcp/1", true},
                                       {"/ip4/172.32.0.1/tcp/1", false},
                                       {"/ip4/100.64.0.1/udp/1", true},
                                       {"/ip4/100.128.0.1/udp/1", false},
                                       {"/ip4/169.254.3.4/tcp/1", true},
                                       {"/ip4/127.0.0.1/tcp/1", false},
                                       {"/ip6/fd00::1/tcp/1", true},
                                       {"/ip6/fe80::1/tcp/1", true},
                                       {"/ip6/2001:db8::1/tcp/1", false},
                                       {"/dns4/example.com/tcp/1", false}})
    EXPECT_EQ(isPrivateMA(ma(r.addr)), r.isPrivate) << r.addr;
  // Only the address and the port are replaced; what follows them, here /ws, must survive or peers
  // would dial the wrong transport.
  EXPECT_EQ(toString(buildAnnouncedAddr(ma("/ip4/192.168.1.10/tcp/4001/ws"), ip("203.0.113.5"), 40001).value()),
            "/ip4/203.0.113.5/tcp/40001/ws");
  // An IPv6 external address cannot stand in for an IPv4 one, so there is no result rather than an
  // address of the other family.
  EXPECT_FALSE(buildAnnouncedAddr(ma("/ip4/192.168.1.10/tcp/4001"), ip("2001:db8::5"), 4001).has_value());
}

// Several rows break more than one rule, and the message shows which check runs first. The third
// row has zero timeouts and also combines reachability with hole punching, and the timeout is
// reported; the same combination without a port mapping reports the exclusion.
TEST_F(NatServiceTest, SetupChecksInOrder) {
  Host& h = add(40, std::nullopt);
  // Both timeouts are zero here, and the discovery one is reported. `zeroMapping` has a valid
  // discovery timeout, so the check gets as far as the mapping timeout.
  PortMappingConfig zero = upnpConfig(orvane::Duration(0), orvane::Duration(0));
  PortMappingConfig zeroMapping = upnpConfig(orvane::seconds(1), orvane::Duration(0));
  ReachabilityConfig v1;
  struct Row {
    NATConfig config;
    std::string error;  // empty: set-up succeeds
  };
  const std::vector<Row> rows = {
      {natConfig(zero), "NATService: discoveryTimeout must be > 0; use natConfig/upnpConfig/natPmpConfig"},
      {natConfig(zeroMapping), "NATService: mappingTimeout must be > 0; use natConfig/upnpConfig/natPmpConfig"},
      {natConfig(zero, v1, holePunchingConfig()),
       "NATService: discoveryTimeout must be > 0; use natConfig/upnpConfig/natPmpConfig"},
      {natConfig(std::nullopt, v1, holePunchingConfig()),
       "NATService: holePunching and reachability are mutually exclusive; holePunching already runs AutoNAT v1."},
      {natConfig(explicitIpConfig(ip("203.0.113.7")), v1, holePunchingConfig()),
       "NATService: holePunching and reachability are mutually exclusive; holePunching already runs AutoNAT v1."},
      {natConfig(std::nullopt, std::nullopt, holePunchingConfig(0)),
       "NATService: holePunching maxNumRelays must be >= 1; use holePunchingConfig"},
      {natConfig(explicitIpConfig(ip("203.0.113.7"))), ""},
  };
  for (const Row& r : rows) {
    auto s = NATService::create(r.config, seededRng(4));
    std::string got;
    try {
      // When nothing is thrown `got` stays empty, so one comparison covers both the refused rows
      // and the accepted one. An exception of another type is not caught and fails the test.
      s->setup(h.sw);
    } catch (const ServiceSetupError& e) {
      got = std::string(e.message());
    }
    EXPECT_EQ(got, r.error);
    // Holds for each row: a refused set-up must not leave a half-built reachability service
    // behind, and the accepted row asks for none.
    EXPECT_EQ(s->reachability, nullptr);
  }
}

// Goes through the builder rather than `create`, to check that the service made there is wired to
// the NAT service's own observers.
TEST_F(NatServiceTest, BuilderSetsUpReachabilityReportingToTheObservers) {
  ReachabilityConfig v2;
  v2.version = AutonatVersion::V2;
  hosts.push_back(makeHost(41, std::nullopt, true, [&](SwitchBuilder& b) { b.withNAT(natConfig(std::nullopt, v2)); }));
  Host& h = hosts.back();
  NATServiceRef s;
  // The builder creates the service itself, so the test has to find it among the switch's services
  // by its type.
  for (const auto& service : h.sw->services())
    if (auto n = std::dynamic_pointer_cast<NATService>(service)) s = n;
  ASSERT_NE(s, nullptr);
  auto* v2service = dynamic_cast<autonatv2::AutonatV2Service*>(s->reachability.get());
  ASSERT_NE(v2service, nullptr);
  // Compares the objects, not their contents: a handler added to the NAT service's observers hears
  // the verdicts of the inner service only if both share one list.
  EXPECT_EQ(v2service->reachabilityObservers, s->observers);
  EXPECT_FALSE(v2service->config.enableDialableCandidates);
  EXPECT_EQ(v2service->config.numPeersToAsk, 5);
  // Its dial-back client is mounted.
  const auto& protos = h.sw->peerInfo()->protocols;
  EXPECT_NE(std::find_if(protos.begin(), protos.end(),
                         [](const std::string& p) { return p.find("/autonat/2/dial-back") != std::string::npos; }),
            protos.end());
  // Must come before the late set-up below, whose refusal depends on the switch already running.
  await(h.sw->start());

  // Set up on a started switch, the client cannot be mounted.
  auto late = NATService::create(natConfig(std::nullopt, v2), seededRng(5));
  try {
    late->setup(h.sw);
    // Without this line a set-up that wrongly succeeded would pass unnoticed, since the
    // expectation sits in the catch block.
    ADD_FAILURE() << "set-up succeeded";
  } catch (const ServiceSetupError& e) {
    EXPECT_EQ(
        std::string(e.message()),
        "NATService failed to mount AutonatV2Client: Protocol needs to be started when mounting to started Switch");
  }
}

// Three passes on one service, each judged against the state left by the one before: first grants,
// then a changed grant, then nothing left to map.
TEST_F(NatServiceTest, PassMapsPrivateIpv4PortsAndAnnouncesGrantedAddresses) {
  auto m = std::make_shared<ScriptedMapper>();
  auto s = gatewayService(m);
  EXPECT_EQ(texts(pass(s, mas({"/ip4/192.168.1.10/tcp/4001", "/ip4/192.168.1.10/udp/4001"}))),
            (std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001", "/ip4/203.0.113.5/udp/4001"}));
  // TCP and UDP on the same port number are separate mappings, so 4001 appears twice.
  EXPECT_EQ(keys(s),
            (std::vector<std::pair<orvane::Port, MapProto>>{{4001, MapProto::mpTcp}, {4001, MapProto::mpUdp}}));
  EXPECT_EQ(s->externalIp, ip("203.0.113.5"));

  // The gateway now grants another TCP port: it is announced, and the old
  // forwarding (by its granted port) is withdrawn.
  m->grants[{4001, MapProto::mpTcp}].externalPort = 40001;
  // The public address passes through in its place and only the private one is replaced, now with
  // port 40001.
  EXPECT_EQ(texts(pass(s, mas({"/ip4/198.51.100.1/tcp/4001", "/ip4/192.168.1.10/tcp/4001"}))),
            (std::vector<std::string>{"/ip4/198.51.100.1/tcp/4001", "/ip4/203.0.113.5/tcp/40001"}));
  // Two withdrawals for two reasons: TCP 4001 was replaced by the new grant 40001, and UDP 4001
  // goes because this pass's list no longer has a UDP address.
  EXPECT_EQ(m->unmapCalls,
            (std::vector<std::pair<orvane::Port, MapProto>>{{4001, MapProto::mpTcp}, {4001, MapProto::mpUdp}}));
  // Cleared so that the next comparison sees only the withdrawals of the following pass.
  m->unmapCalls.clear();

  // Nothing private left: everything is withdrawn by the port it was
  // granted, and the peer info keeps its addresses (empty result).
  EXPECT_TRUE(pass(s, mas({"/ip4/127.0.0.1/tcp/4001", "/ip6/fd00::2/tcp/4001"})).empty());
  // The port is 40001, the one granted in the second pass. Withdrawing by the internal port 4001
  // would leave the gateway's forwarding open.
  EXPECT_EQ(m->unmapCalls, (std::vector<std::pair<orvane::Port, MapProto>>{{40001, MapProto::mpTcp}}));
  EXPECT_TRUE(s->mappedPorts.empty());
  EXPECT_EQ(s->externalIp, ip("203.0.113.5"));  // left as it was
}

TEST_F(NatServiceTest, PassEdgeCases) {
  {  // an IPv6 external address: counted and remembered, not announced
    auto m = std::make_shared<ScriptedMapper>();
    m->grants[{4001, MapProto::mpTcp}].externalIp = "2001:db8::5";
    auto s = gatewayService(m);
    // The gateway did map the port, but its IPv6 address cannot replace the IPv4 host, so the
    // mapping is held although nothing is announced for it.
    EXPECT_TRUE(pass(s, mas({"/ip4/10.0.0.2/tcp/4001"})).empty());
    EXPECT_EQ(keys(s).size(), 1u);
    EXPECT_EQ(s->externalIp, ip("2001:db8::5"));
  }
  {  // every port fails: earlier forwardings go, only public addresses stay
    auto m = std::make_shared<ScriptedMapper>();
    auto s = gatewayService(m);
    (void)pass(s, mas({"/ip4/10.0.0.2/tcp/4001"}));
    // Set after a first pass that succeeded, so the service holds a forwarding for 4001 when both
    // ports start to fail.
    m->grants[{4001, MapProto::mpTcp}].failure = "gateway says no";
    m->grants[{5001, MapProto::mpTcp}].failure = "gateway says no";
    EXPECT_EQ(texts(pass(s, mas({"/ip4/10.0.0.2/tcp/4001", "/ip4/10.0.0.2/tcp/5001", "/ip4/198.51.100.1/tcp/1"}))),
              std::vector<std::string>{"/ip4/198.51.100.1/tcp/1"});
    EXPECT_TRUE(s->mappedPorts.empty());
    // Cleared when every request fails, unlike a pass with no private address, which leaves the
    // earlier value in place.
    EXPECT_FALSE(s->externalIp.has_value());
    // Port 5001 was never granted, so only 4001 has a forwarding to withdraw.
    EXPECT_EQ(m->unmapCalls, (std::vector<std::pair<orvane::Port, MapProto>>{{4001, MapProto::mpTcp}}));
  }
  {  // two private addresses on one port: one key, two asks, one announcement
    auto m = std::make_shared<ScriptedMapper>();
    auto s = gatewayService(m);
    EXPECT_EQ(texts(pass(s, mas({"/ip4/10.0.0.2/tcp/4001", "/ip4/192.168.1.5/tcp/4001"}))),
              std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});
    // The gateway is asked once per address, but both answers fall on the same internal port and
    // protocol, so one key remains.
    EXPECT_EQ(m->mapCalls.size(), 2u);
    EXPECT_EQ(keys(s).size(), 1u);
  }
}

TEST_F(NatServiceTest, StartRegistersTheMapperAndStopWithdrawsEverything) {
  Host& h = add(42, std::nullopt);
  auto m = std::make_shared<ScriptedMapper>();
  auto s = NATService::create(natConfig(upnpConfig()), seededRng(6),
                              [m](PortMappingMode) -> std::optional<PortMapperRef> { return PortMapperRef(m); });
  s->setup(h.sw);
  pumpAwait(s->start(h.sw));
  // A reference to the live list, so the count taken after `stop` sees the removal. A copy would
  // still hold the mapper.
  auto& mappers = h.sw->peerInfo()->addressMappers;
  // Exactly one entry: registering the mapper twice would run two passes for each update of the
  // peer info.
  ASSERT_EQ(std::count(mappers.begin(), mappers.end(), s->addressMapper), 1);
  // The registered mapper runs a pass; with nothing private it hands the
  // list back unchanged.
  EXPECT_EQ(texts(pumpAwait((*s->addressMapper)(mas({"/ip4/10.0.0.2/tcp/4001"})))),
            std::vector<std::string>{"/ip4/203.0.113.5/tcp/4001"});
  EXPECT_EQ(texts(pumpAwait((*s->addressMapper)(mas({"/ip4/127.0.0.1/tcp/9"})))),
            std::vector<std::string>{"/ip4/127.0.0.1/tcp/9"});
  (void)pumpAwait((*s->addressMapper)(mas({"/ip4/10.0.0.2/tcp/4001"})));
  // Copied before `stop`, so that the search afterwards looks for the mapper that was registered
  // and not for whatever `stop` leaves in the service's field.
  const AddressMapper registered = s->addressMapper;
  pumpAwait(s->stop(h.sw));
  EXPECT_EQ(std::count(mappers.begin(), mappers.end(), registered), 0);
  // The pass just before `stop` mapped 4001 again after the loopback-only pass had withdrawn it,
  // so there is a live forwarding for `stop` to take down.
  EXPECT_EQ(m->unmapCalls.back(), (std::pair<orvane::Port, MapProto>{4001, MapProto::mpTcp}));
  EXPECT_EQ(m->closeCalls, 1);
  EXPECT_EQ(s->mapper, nullptr);
  EXPECT_FALSE(s->externalIp.has_value());
  // A pass after stop finds no mapper and asks nothing.
  const size_t asked = m->mapCalls.size();
  EXPECT_TRUE(pumpAwait(s->setupMappings(mas({"/ip4/10.0.0.2/tcp/4001"}))).empty());
  EXPECT_EQ(m->mapCalls.size(), asked);
}

// A factory that finds no mapper is not an error: `start` and `stop` both complete and nothing is
// registered.
TEST_F(NatServiceTest, FactoryWithoutMapperLeavesMappingInactive) {
  Host& h = add(43, std::nullopt);
  auto s = NATService::create(natConfig(upnpConfig()), seededRng(7),
                              [](PortMappingMode) -> std::optional<PortMapperRef> { return std::nullopt; });
  // The count is compared with its value before `start` rather than with zero, so mappers
  // registered by others on this host do not matter.
  const size_t before = h.sw->peerInfo()->addressMappers.size();
  pumpAwait(s->start(h.sw));
  EXPECT_EQ(h.sw->peerInfo()->addressMappers.size(), before);
  EXPECT_EQ(s->addressMapper, nullptr);
  pumpAwait(s->stop(h.sw));
}

// The order is the point of this test: the pass reaches the gateway, `stop` completes while the
// answer is still held, and only then is the answer released. The late grant must not be stored or
// announced.
TEST_F(NatServiceTest, StopDuringAPassLeavesNothingBehind) {
  Host& h = add(44, std::nullopt);
  auto m = std::make_shared<ScriptedMapper>();
  m->hold = true;
  auto s = NATService::create(natConfig(upnpConfig()), seededRng(8),
                              [m](PortMappingMode) -> std::optional<PortMapperRef> { return PortMapperRef(m); });
  pumpAwait(s->start(h.sw));
  auto running = s->setupMappings(mas({"/ip4/10.0.0.2/tcp/4001"}));
  // Waits until the request is recorded. Stopping earlier could end the service before the pass
  // had asked for anything, and the late answer would go untested.
  pumpUntil([&] { return !m->mapCalls.empty(); });
  pumpAwait(s->stop(h.sw));
  // From here `map` returns a successful grant of 4001, which the resumed pass has to discard
  // because the service stopped in the meantime.
  m->release->fire();
  EXPECT_TRUE(pumpAwait(running).empty());
  EXPECT_TRUE(s->mappedPorts.empty());
  EXPECT_FALSE(s->externalIp.has_value());
}

// No mapper factory is given: the address comes from the configuration, so the registered mapper
// only rewrites hosts and keeps the port.
TEST_F(NatServiceTest, ExplicitIpModeMapsWithoutAGateway) {
  Host& h = add(45, std::nullopt);
  auto s = NATService::create(natConfig(explicitIpConfig(ip("203.0.113.7"))), seededRng(9));
  s->setup(h.sw);
  pumpAwait(s->start(h.sw));
  // An ASSERT, because the next statement dereferences the mapper.
  ASSERT_NE(s->addressMapper, nullptr);
  EXPECT_EQ(texts(pumpAwait((*s->addressMapper)(mas({"/ip4/10.0.0.2/tcp/4001"})))),
            std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"});
  auto& mappers = h.sw->peerInfo()->addressMappers;
  const AddressMapper registered = s->addressMapper;
  EXPECT_EQ(std::count(mappers.begin(), mappers.end(), registered), 1);
  pumpAwait(s->stop(h.sw));
  EXPECT_EQ(s->addressMapper, nullptr);
  EXPECT_EQ(std::count(mappers.begin(), mappers.end(), registered), 0);
}

// ---- the port mapper over the port-mapping front ----

// A mapping library with a thread of its own: it grants each request with
// the configured host and port (or leaves it pending while `holding`),
// reports withdrawals as Destroyed, and drops every mapping on stop.
class ThreadBackend final : public plum::MappingBackend {
 public:
  // The thread starts running at once and uses the mutex, the condition variable and the queue, so
  // it relies on `worker_` being the last member declared.
  ThreadBackend() : worker_([this] { run(); }) {}
  ~ThreadBackend() override {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    // Joined with the lock already given up, because `run` needs it to finish. The worker leaves
    // only once the queue is empty, so reports queued before the destructor are still delivered.
    worker_.join();
  }
  // Keeps the settings of each call, so a test can count the starts. A nonzero `startCode` plays a
  // library that refuses to start.
  int start(const plum::PlumSettings& s) override {
    std::lock_guard l(m_);
    starts.push_back(s);
    return startCode;
  }
  // Queues a Destroyed report for each live mapping before forgetting them. The reports run on the
  // worker thread and may arrive after `stop` has returned.
  int stop() override {
    std::lock_guard l(m_);
    ++stops;
    for (auto& [id, req] : live_) push(id, plum::PlumState::Destroyed, req);
    live_.clear();
    return 0;
  }
  // Ids count up from 1. The answer does not come from this call but through a report on the
  // worker thread, so the caller may already be waiting when it arrives.
  int createMapping(const plum::PlumRequest& request, plum::PlumCallback callback) override {
    std::lock_guard l(m_);
    callback_ = callback;
    const int id = ++lastId_;
    plum::PlumRequest r = request;
    // A `grantPort` of 0 means that the requested external port is granted.
    r.externalPort = grantPort ? grantPort : request.externalPort;
    std::snprintf(r.externalHost, sizeof r.externalHost, "%s", host.c_str());
    // Entered even while `holding`, because `grant` looks the request up here later.
    live_[id] = r;
    ++creates;
    if (!holding) push(id, plum::PlumState::Success, r);
    return id;
  }
  void destroyMapping(int id) override {
    std::lock_guard l(m_);
    // Noted before the lookup, so tests also see attempts to destroy an id that is no longer live.
    // Only a live one gets a Destroyed report.
    destroyed.push_back(id);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    push(id, plum::PlumState::Destroyed, it->second);
    live_.erase(it);
  }
  plum::PlumState state(int id) override {
    std::lock_guard l(m_);
    // Checked before `live_`, since a lost mapping keeps its entry there until it is destroyed.
    if (lost_.count(id)) return plum::PlumState::Destroyed;
    return live_.count(id) ? plum::PlumState::Success : plum::PlumState::Destroyed;
  }
  // The library lost the mapping on its own (the gateway forgot it).
  void lose(int id) {
    std::lock_guard l(m_);
    // No report is queued, so the loss shows only when someone asks for `state`. That forces the
    // mapper to check a held mapping before reusing it.
    lost_.insert(id);
  }
  // Grants the pending request `id` now.
  void grant(int id) {
    std::lock_guard l(m_);
    // The id must be that of a live request, as `at` throws otherwise; tests therefore wait for
    // `creates` to rise first.
    push(id, plum::PlumState::Success, live_.at(id));
  }
  int lastId() {
    std::lock_guard l(m_);
    return lastId_;
  }

  std::vector<plum::PlumSettings> starts;
  int stops = 0;
  int startCode = 0;
  int creates = 0;
  std::vector<int> destroyed;
  std::string host = "203.0.113.5";
  uint16_t grantPort = 0;
  bool holding = false;

 private:
  // The caller must hold `m_`. The job owns a copy of the request, because the entry in `live_`
  // may be erased before the worker runs it; the pointer given to the callback is good only during
  // that call.
  void push(int id, plum::PlumState st, plum::PlumRequest r) {
    jobs_.push_back([cb = callback_, id, st, r] { cb(id, st, &r); });
    cv_.notify_all();
  }
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || !jobs_.empty(); });
      // Reached with an empty queue only when `quit_` is set, so quitting waits for the remaining
      // jobs.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The lock is dropped while the job runs. The mutex is not recursive, so a callback that
      // calls back into this backend would otherwise deadlock.
      l.unlock();
      job();
      l.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<int, plum::PlumRequest> live_;
  std::set<int> lost_;
  plum::PlumCallback callback_ = nullptr;
  int lastId_ = 0;
  bool quit_ = false;
  std::thread worker_;
};

// The port-mapping client is shared by the whole process and counted by reference, so each test
// must end with a count of zero and no backend installed, or it would disturb the next one.
class PortMapPlum : public httptest::LeakCheck {
 protected:
  void SetUp() override {
    httptest::LeakCheck::SetUp();
    // Installed before any test acquires the client, so that the start reaches this backend.
    plum::setMappingBackend(&backend);
  }
  void TearDown() override {
    while (plumRefCount() > 0) releasePlum();
    // The condition is never true, so the loop turns until its limit. This gives reports from the
    // worker thread time to be handled while the backend is still installed.
    httptest::loopUntil([] { return false; }, 20);
    // Must happen before the fixture's `backend` member is destroyed, or the front would keep a
    // pointer to it.
    plum::setMappingBackend(nullptr);
    httptest::LeakCheck::TearDown();
  }
  // Takes one reference for each mapper it makes; closing that mapper gives the reference back.
  // The settings of the first call are the ones that count.
  std::shared_ptr<PlumMapper> mapper(orvane::Duration discover = orvane::seconds(1)) {
    auto acquired = acquirePlum(ProtocolFilter::UPnP, discover, orvane::seconds(2));
    EXPECT_TRUE(acquired.isOk());
    return std::make_shared<PlumMapper>(ProtocolFilter::UPnP, orvane::seconds(2));
  }
  // Turns the event loop until the future is done and returns its value; a future of void has
  // nothing to read.
  template <class T>
  static T run(const Future<T>& f) {
    httptest::loopUntil([&] { return f.finished(); });
    EXPECT_TRUE(f.finished());
    if constexpr (!std::is_void_v<T>) return f.read();
  }
  ThreadBackend backend;
};

TEST_F(PortMapPlum, ToMsClampsAndTruncates) {
  // 2147484 s are 2147484000 ms, just above the largest 32-bit int, 2147483647, so the result is
  // held at that limit. A negative duration becomes 0, and 1900 microseconds are cut to 1 ms, not
  // rounded to 2.
  EXPECT_EQ(toMs(orvane::seconds(2147484)), 2147483647);
  EXPECT_EQ(toMs(orvane::milliseconds(-5)), 0);
  EXPECT_EQ(toMs(orvane::microseconds(1900)), 1);
  EXPECT_EQ(toMs(orvane::Duration(0)), 0);
}

TEST_F(PortMapPlum, SharedClientIsCountedAndStartedOnce) {
  auto a = mapper();
  // Capture starts only around the second acquisition, so the warning found in `out` must come
  // from the differing settings.
  testing::internal::CaptureStdout();
  auto b = mapper(orvane::seconds(9));  // other settings: warned, reused
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("libplum already initialized with different settings; reusing existing"), std::string::npos)
      << out;
  // Still one start, with the first mapper's 1 s and 2 s passed as 1000 and 2000 ms. The 9 s of
  // the second call are not applied.
  ASSERT_EQ(backend.starts.size(), 1u);
  EXPECT_EQ(backend.starts[0].discoverTimeoutMs, 1000);
  EXPECT_EQ(backend.starts[0].mappingTimeoutMs, 2000);
  EXPECT_EQ(backend.starts[0].filter, ProtocolFilter::UPnP);
  EXPECT_EQ(plumRefCount(), 2);
  run(a->close());
  // If this second close released another reference, the count would drop from 1 to 0 and the
  // library would stop while `b` is still using it.
  run(a->close());  // a second close does nothing
  EXPECT_EQ(plumRefCount(), 1);
  EXPECT_EQ(backend.stops, 0);
  // The other mapper still works.
  EXPECT_TRUE(run(b->map(4001, 4001, MapProto::mpTcp)).isOk());
  run(b->close());
  // The last close is the one that stops the library.
  EXPECT_EQ(backend.stops, 1);
  EXPECT_EQ(plumRefCount(), 0);
  // A start refused by the library leaves nothing held.
  backend.startCode = -3;
  auto refused = acquirePlum(ProtocolFilter::Any, orvane::seconds(1), orvane::seconds(1));
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error().kind, PortMapErrorKind::InitFailed);
  EXPECT_EQ(toString(refused.error()), "plum_init failed: -3");
  // A failed start must not keep its reference, or a later acquisition would count on a client
  // that never ran.
  EXPECT_EQ(plumRefCount(), 0);
}

TEST_F(PortMapPlum, MapReusesHeldMappingsAndReplacesLostOnes) {
  auto m = mapper();
  backend.grantPort = 40001;
  auto first = run(m->map(4001, 4001, MapProto::mpTcp));
  ASSERT_TRUE(first.isOk());
  EXPECT_EQ(first.value().externalIp, ip("203.0.113.5"));
  EXPECT_EQ(first.value().externalPort, 40001);
  // Held: the stored grant, whatever port is asked for, no new request.
  auto again = run(m->map(4001, 5555, MapProto::mpTcp));
  EXPECT_EQ(again.value().externalPort, 40001);
  EXPECT_EQ(backend.creates, 1);
  // Lost: the stale entry is destroyed and a fresh request made.
  const int firstId = backend.lastId();
  backend.lose(firstId);
  backend.grantPort = 40002;
  EXPECT_EQ(run(m->map(4001, 4001, MapProto::mpTcp)).value().externalPort, 40002);
  EXPECT_EQ(backend.creates, 2);
  EXPECT_EQ(backend.destroyed, std::vector<int>{firstId});
  // Withdrawal goes by the granted port and protocol.
  auto unknown = run(m->unmap(4001, MapProto::mpTcp));
  ASSERT_TRUE(unknown.isErr());
  // 4001 is the internal port; the live mapping was granted as 40002, so no mapping is known under
  // 4001.
  EXPECT_EQ(unknown.error().kind, PortMapErrorKind::UnknownMapping);
  EXPECT_EQ(toString(unknown.error()), "plum unmap: no known mapping for external port 4001");
  EXPECT_TRUE(run(m->unmap(40002, MapProto::mpTcp)).isOk());
  EXPECT_TRUE(m->mappings.empty());
  // A host the library cannot have meant is refused and withdrawn.
  backend.host = "not-an-ip";
  // The backend reports success here, and only the host text is unusable, so the mapper has to
  // withdraw the new mapping itself.
  auto bad = run(m->map(4002, 4002, MapProto::mpUdp));
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error().kind, PortMapErrorKind::BadExternalHost);
  EXPECT_EQ(toString(bad.error()),
            "plum: cannot parse external host 'not-an-ip': Invalid IP Address. Octet is missing or not a number");
  EXPECT_EQ(backend.destroyed.back(), backend.lastId());
  run(m->close());
  EXPECT_EQ(toString(run(m->map(1, 1, MapProto::mpTcp)).error()), "PlumMapper closed");
  EXPECT_EQ(toString(run(m->unmap(1, MapProto::mpTcp)).error()), "PlumMapper closed");
}

// One request waits for the library, a second waits behind it on the mapper's lock, and then the
// close begins. Both must end as Closed and neither may leave a mapping behind.
TEST_F(PortMapPlum, CloseDuringMapDestroysTheNewMapping) {
  auto m = mapper();
  backend.holding = true;
  auto pending = m->map(4001, 4001, MapProto::mpTcp);
  // The request must be in the backend before `grant` is called, since `grant` looks up its id.
  httptest::loopUntil([&] { return backend.creates == 1; });
  auto queued = m->map(4002, 4002, MapProto::mpTcp);  // waits on the lock
  auto closing = m->close();
  // The grant arrives after the close has begun, so the success is turned into Closed and the
  // mapping just made is destroyed.
  backend.grant(backend.lastId());
  EXPECT_EQ(run(pending).error().kind, PortMapErrorKind::Closed);
  EXPECT_EQ(run(queued).error().kind, PortMapErrorKind::Closed);
  run(closing);
  // The queued request got the lock only after the close had begun, so it never reached the
  // library.
  EXPECT_EQ(backend.creates, 1);
  EXPECT_EQ(backend.destroyed, std::vector<int>{backend.lastId()});
  EXPECT_TRUE(m->mappings.empty());
  EXPECT_EQ(plumRefCount(), 0);
  EXPECT_EQ(backend.stops, 1);
}

// The default `close` must still return a future that completes, since callers wait for it.
TEST_F(PortMapPlum, BasePortMapperCloseDoesNothing) {
  PortMapper base;
  run(base.close());
}

}  // namespace

namespace {

using namespace p2ptest;

// Adds nothing to its base; it gives these tests a suite name of their own.
class NatServiceHolePunch : public RelayHosts {};

TEST_F(NatServiceHolePunch, NotReachableTwiceStartsAutoRelayOnceAndKadFollowsTheVerdict) {
  kademlia::KadInfo kad{kademlia::defaultKadDHTConfig(), {}, kademlia::KadMode::Auto};
  SwitchBuilderRef builder;
  // Started before the host is built, because the message that must not appear would be printed
  // during building. Hole punching supplies the reachability verdicts that the DHT's auto mode
  // needs.
  testing::internal::CaptureStdout();
  hosts.push_back(makeHost(50, std::nullopt, true, [&](SwitchBuilder& b) {
    b.withNAT(natConfig(std::nullopt, std::nullopt, holePunchingConfig(2))).withKademlia(kad);
    // Kept beyond the build because the DHT is read from the builder further down.
    builder = b.shared_from_this();
  }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Kad-DHT auto mode has no reachability service"), std::string::npos);
  Host& h = hosts.back();
  NATServiceRef s;
  for (const auto& service : h.sw->services())
    if (auto n = std::dynamic_pointer_cast<NATService>(service)) s = n;
  ASSERT_NE(s, nullptr);
  // With hole punching configured, the hole-punching service takes the reachability slot, which is
  // why the two settings exclude each other at set-up.
  auto hp = std::dynamic_pointer_cast<HPService>(s->reachability);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->autonatService->reachabilityObservers, s->observers);
  EXPECT_EQ(s->observers->handlers.size(), 2u);  // the hole-punching service's and the DHT's
  // The relay client got a transport for circuits opened to this node.
  EXPECT_TRUE(h.transport());
  await(h.sw->start());
  EXPECT_FALSE(hp->autoRelayService->running);
  pumpAwait(s->observers->notify(NetworkReachability::NotReachable, 0.5, std::nullopt));
  ASSERT_TRUE(hp->autoRelayService->running);
  // Kept so that the second verdict can be checked by identity: a restarted auto-relay service
  // would have another runner object.
  const auto runner = hp->autoRelayService->runner;
  pumpAwait(s->observers->notify(NetworkReachability::NotReachable, 0.6, std::nullopt));
  EXPECT_EQ(hp->autoRelayService->runner.get(), runner.get());
  // The DHT follows: a client while not reachable, a server once reachable.
  ASSERT_TRUE(builder->kadDHT);
  EXPECT_FALSE(builder->kadDHT->isServerMode());
  // One verdict has two effects: the DHT becomes a server, and the auto-relay service stops
  // because relays are no longer needed.
  pumpAwait(s->observers->notify(NetworkReachability::Reachable, 0.9, std::nullopt));
  EXPECT_TRUE(builder->kadDHT->isServerMode());
  EXPECT_FALSE(hp->autoRelayService->running);
}

}  // namespace

// ---- the gateway backend against loopback gateways ----

namespace {

using namespace p2ptest;
namespace en = eth::net;

// A NAT-PMP gateway address no other test process uses at the same time.
std::string ownGatewayText(std::array<uint8_t, 4>& a) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  a = {127, static_cast<uint8_t>(64 + ((pid >> 16) & 0x3F)), static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

class NatServiceGateway : public RelayHosts {
 protected:
  void TearDown() override {
    en::GatewayDiscovery g;
    // Points discovery at a loopback port where no answer is expected, so a later test does not go
    // looking for a real gateway on the network.
    g.upnpRootDescUrl = "http://127.0.0.1:1/rootDesc.xml";
    std::array<uint8_t, 4> a{};
    (void)ownGatewayText(a);
    g.natPmpGateway = a;
    en::setGatewayDiscovery(g);
    // The backend a test installs is a local of its row loop and is gone by now, so the pointer to
    // it must be cleared.
    plum::setMappingBackend(nullptr);
    RelayHosts::TearDown();
  }
  // The next gateway report of that kind.
  static nlohmann::json next(httptest::Peer& gw, const std::string& event) {
    // Reads and discards reports of other kinds, so a second call for the same event returns a
    // later report. An empty line gives a null value, which callers test with `is_null`.
    for (;;) {
      const std::string line = gw.readLine(20000);
      if (line.empty()) return {};
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.value("event", "") == event) return j;
    }
  }
};

TEST_F(NatServiceGateway, UpnpNatPmpAndAutoPassesMapRenewAndWithdraw) {
  struct Row {
    PortMappingMode mode;
    nlohmann::json gateways;
    const char* announced;
    const char* mapEvent;
    const char* deleteEvent;
  };
  std::array<uint8_t, 4> pmpHost{};
  const std::string pmpText = ownGatewayText(pmpHost);
  // The UPnP and Auto rows script no port, so 4001 is announced unchanged; the NAT-PMP row grants
  // 40001 for it, which shows that the granted port is the one announced.
  const std::vector<Row> rows = {
      {PortMappingMode::Upnp,
       {{"upnp", {{"external", "198.51.100.4"}}}},
       "/ip4/198.51.100.4/tcp/4001",
       "upnp-add",
       "upnp-delete"},
      {PortMappingMode::NatPmp,
       {{"natpmp", {{"host", pmpText}, {"external", "198.51.100.9"}, {"grant", {{"4001/tcp", 40001}}}}}},
       "/ip4/198.51.100.9/tcp/40001",
       "pmp-map",
       "pmp-delete"},
      // Auto: no UPnP device answers, NAT-PMP does.
      {PortMappingMode::Auto,
       {{"natpmp", {{"host", pmpText}, {"external", "198.51.100.9"}}}},
       "/ip4/198.51.100.9/tcp/4001",
       "pmp-map",
       "pmp-delete"},
  };
  // One host serves all the rows, so each row has to stop its service before the next one sets up
  // another on the same switch.
  Host& h = add(60, std::nullopt);
  for (const Row& r : rows) {
    SCOPED_TRACE(enumName(r.mode));
    httptest::Peer gw({"node", (svptest::interopDir() / "nat_gateways.mjs").string(), r.gateways.dump()});
    auto ready = nlohmann::json::parse(gw.readLine(), nullptr, false);
    // The gateway's first line tells that it is listening and where, so discovery can be set only
    // after it has been read.
    ASSERT_TRUE(ready.is_object() && ready.value("ready", false));
    en::GatewayDiscovery g;
    // A gateway without UPnP names no URL; the fallback is an address that does not answer, which
    // makes the Auto row move on to NAT-PMP.
    g.upnpRootDescUrl = ready.value("upnp", std::string("http://127.0.0.1:1/rootDesc.xml"));
    g.natPmpGateway = pmpHost;
    en::setGatewayDiscovery(g);
    plum::GatewayBackend backend(std::chrono::milliseconds(100));
    // Installed before `start`, and used until the service has stopped. The backend is declared
    // after `gw` and before the service, so it is destroyed after the service and before the
    // gateway process.
    plum::setMappingBackend(&backend);

    PortMappingConfig pm = r.mode == PortMappingMode::Upnp ? upnpConfig(orvane::seconds(2), orvane::seconds(10))
                                                           : natPmpConfig(orvane::seconds(2), orvane::seconds(10));
    // Overrides what the helper chose, since the Auto row borrows the NAT-PMP helper for its
    // timeouts of 2 s and 10 s.
    pm.mode = r.mode;
    auto s = NATService::create(natConfig(pm), seededRng(61));
    s->setup(h.sw);
    pumpAwait(s->start(h.sw));
    ASSERT_NE(s->addressMapper, nullptr);
    EXPECT_EQ(texts(pumpAwait((*s->addressMapper)(mas({"/ip4/192.168.1.10/tcp/4001"})), 20000)),
              std::vector<std::string>{r.announced});
    EXPECT_FALSE(next(gw, r.mapEvent).is_null());
    // No second pass has run yet, so this second report of the same kind can only be a renewal
    // made by the backend on its own.
    EXPECT_FALSE(next(gw, r.mapEvent).is_null()) << "no renewal reached the gateway";
    // A second pass is answered from the held mapping.
    EXPECT_EQ(texts(pumpAwait((*s->addressMapper)(mas({"/ip4/192.168.1.10/tcp/4001"})), 20000)),
              std::vector<std::string>{r.announced});
    pumpAwait(s->stop(h.sw), 20000);
    // Read only after `stop`, which is what sends the withdrawal; renewals that were reported in
    // between are skipped.
    auto gone = next(gw, r.deleteEvent);
    ASSERT_FALSE(gone.is_null()) << "no withdrawal reached the gateway";
    // The service held the only reference, so a count of zero shows that the backend is no longer
    // in use when it goes out of scope at the end of the row.
    EXPECT_EQ(plumRefCount(), 0);
  }
}

}  // namespace
