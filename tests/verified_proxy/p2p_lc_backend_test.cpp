// The peer-to-peer light-client backend between two real nodes on
// loopback (TCP, Noise, mplex, the status handshake): a second backend's
// node serving the mainnet capella objects of the shared test data over the
// four light-client protocols, in modes that lie or stay silent. Then the
// node's settings: the NAT option, the bootstrap lists, a fresh identity,
// and the proxy's start of the backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "beacon_chain/loopback_node_fixture.hpp"
#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/eth2_protocol_dsl.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/networking/node_record.hpp"
#include "beacon_chain/networking/peer_protocol.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "beacon_chain/sync/light_client_protocol.hpp"
#include "capella_answers.hpp"
#include "eth/enr/enr.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/stream.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/backends/p2p_lc_backend.hpp"
#include "verified_proxy/proxy.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/peer_fixture.hpp"
#include "zeze2r/switch_fixture.hpp"

namespace verified_proxy {
namespace {

namespace bc = beacon_chain;
using bc::ConnectionRef;
using bc::Eth2Digest;
using bc::PeerRef;
using orvane::Future;

using lctest::kCapella;
// A wall clock inside the capella objects' periods.
constexpr uint64_t kWallSlot = 7109432;

using nodetest::freePort;
using nodetest::loopbackIp;

class TempFiles {
 public:
  TempFiles() {
    char tmpl[] = "/tmp/svp-p2p-backend-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

 private:
  std::string dir_;
};

// A loopback record of a fresh key.
eth::enr::Record loopbackRecord(uint16_t tcpPort) {
  auto rng = zeze2r::newRng();
  return eth::enr::init(1, bc::getRandomNetKeys(rng->drbg).seckey.skkey, loopbackIp(), tcpPort, tcpPort).value();
}

using lctest::CapellaObjects;

template <class T>
Bytes sszOf(const T& forked) {
  return forked.visit([](auto, const auto& p) { return ssz_serialization::encode(p); }, [] { return Bytes{}; });
}

// What the serving node answers, and what it was asked.
struct Served {
  // RateLimited: code 2 with the text a client writes over its quota.
  enum class Mode { Good, Silent, WrongContext, Refuse, RateLimited, Unrelated };
  Mode mode = Mode::Good;
  CapellaObjects objects;
  bc::ForkDigest capella;
  std::vector<Eth2Digest> bootstrapRoots;
  std::vector<bc::LightClientUpdatesByRangeRequest> ranges;
  orvane::Future<void> gate = orvane::newFuture<void>();
  int silentWaiting = 0;
};
using ServedRef = std::shared_ptr<Served>;

Future<void> silent(ServedRef s) {
  ++s->silentWaiting;
  auto waiting = s->gate;
  co_await waiting;
  --s->silentWaiting;
}

Future<void> refused() {
  co_await orvane::raises<bc::ResourceUnavailableError>();
  throw bc::ResourceUnavailableError("no data for that");
}

Future<void> rateLimited() {
  co_await orvane::raises<results::ValueError>();
  throw results::ValueError("REQUEST_ERROR_RATE_LIMITED");
}

Future<void> written(ConnectionRef conn, bc::ForkDigest context, std::vector<Bytes> payloads) {
  for (const Bytes& p : payloads) co_await bc::writeChunk(conn, bc::ResponseCode::Success, p, context.data);
}

bc::ForkDigest unknownDigest() {
  bc::ForkDigest d;
  d.data = {0xde, 0xad, 0xbe, 0xef};
  return d;
}

Future<void> answer(const ServedRef& s, ConnectionRef conn, std::vector<Bytes> payloads) {
  if (s->mode == Served::Mode::Silent) return silent(s);
  if (s->mode == Served::Mode::Refuse) return refused();
  if (s->mode == Served::Mode::RateLimited) return rateLimited();
  // A digest of no fork: what no root covers, and what the reader must
  // catch before it decodes anything.
  const bc::ForkDigest context = s->mode == Served::Mode::WrongContext ? unknownDigest() : s->capella;
  return written(std::move(conn), context, std::move(payloads));
}

template <class T>
void mountServed(bc::Eth2Node& node, std::string_view protocolId, std::string_view name,
                 std::function<Future<void>(PeerRef, ConnectionRef, T)> handler) {
  bc::IncomingService<T> svc{name, bc::ProtoTopic::LcProto, std::move(handler)};
  bc::Eth2Node* n = &node;
  bc::mountIncomingStreams(node, protocolId, [n, svc](ConnectionRef conn, std::string proto) {
    return bc::handleIncomingStream<T>(n, std::move(conn), std::move(proto), svc);
  });
}

void serveLightClientData(bc::Eth2Node& node, const ServedRef& s) {
  mountServed<Eth2Digest>(node, bc::lightClientBootstrapProtocolId, "lightClientBootstrapObj",
                          [s](PeerRef, ConnectionRef conn, Eth2Digest root) {
                            s->bootstrapRoots.push_back(root);
                            return answer(s, std::move(conn), {sszOf(s->objects.bootstrap)});
                          });
  mountServed<bc::LightClientUpdatesByRangeRequest>(
      node, bc::lightClientUpdatesByRangeProtocolId, "lightClientUpdatesByRangeObj",
      [s](PeerRef, ConnectionRef conn, bc::LightClientUpdatesByRangeRequest req) {
        s->ranges.push_back(req);
        // Those of the periods asked for; Unrelated: the first one of a
        // period not asked for instead.
        const bool unrelated = s->mode == Served::Mode::Unrelated;
        std::vector<Bytes> all;
        for (const auto& u : s->objects.updates) {
          const uint64_t period = bc::syncCommitteePeriod(
              u.visit([](auto, const auto& x) { return x.attested_header.beacon.slot; }, [] { return bc::Slot{0}; }));
          const bool asked = period >= req.startPeriod && period - req.startPeriod < req.reqCount;
          if (asked != unrelated) all.push_back(sszOf(u));
          if (unrelated && !all.empty()) break;
        }
        return answer(s, std::move(conn), std::move(all));
      });
  mountServed<bc::EmptyRequest>(node, bc::lightClientFinalityUpdateProtocolId, "lightClientFinalityUpdateObj",
                                [s](PeerRef, ConnectionRef conn, bc::EmptyRequest) {
                                  return answer(s, std::move(conn), {sszOf(s->objects.finality)});
                                });
  mountServed<bc::EmptyRequest>(node, bc::lightClientOptimisticUpdateProtocolId, "lightClientOptimisticUpdateObj",
                                [s](PeerRef, ConnectionRef conn, bc::EmptyRequest) {
                                  return answer(s, std::move(conn), {sszOf(s->objects.optimistic)});
                                });
}

class P2pLcBackend : public nodetest::LoopbackNodeTest {
 protected:
  void TearDown() override {
    for (auto& b : backends_) finish(b);
    backends_.clear();
    LoopbackNodeTest::TearDown();
  }
  static void finish(const P2PLightClientBackendRef& b) {
    p2ptest::pumpAwait(stop(b), 20000);
    for (auto& [id, p] : b->network->peerRecords())
      if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
    p2ptest::drain();
  }

  // Mainnet at the capella objects' wall slot, on free loopback ports,
  // with a bootstrap file of one loopback record.
  P2PBackendConf conf() {
    const bc::RuntimeConfig cfg = bc::builtinNetworkMetadata(bc::Eth1Network::mainnet).cfg;
    const Eth2Digest gvr = bc::builtinGenesis(bc::Eth1Network::mainnet).genesisValidatorsRoot;
    P2PBackendConf c;
    c.cfg = cfg;
    c.forkDigests = bc::ForkDigests::init(cfg, gvr);
    const int64_t slotNs = orvane::nanoseconds(cfg.timeParams.SLOT_DURATION);
    c.getBeaconTime = [slotNs] { return bc::BeaconTime{static_cast<int64_t>(kWallSlot) * slotNs}; };
    c.genesisValidatorsRoot = gvr;
    c.genesisBlockRoot = genesisParamsFor("mainnet").genesisBlockRoot;
    c.tcpPort = freePort(SOCK_STREAM);
    c.udpPort = freePort(SOCK_DGRAM);
    c.nat = "extip:127.0.0.1";
    c.bootstrapNodesFile = files_.file("boot" + std::to_string(++fileCount_) + ".txt",
                                       eth::enr::toURI(loopbackRecord(freePort(SOCK_STREAM))) + "\n");
    return c;
  }
  P2PLightClientBackendRef made(const P2PBackendConf& c) {
    auto b = init(c);
    EXPECT_TRUE(b.isOk()) << (b.isOk() ? "" : b.error().errMsg);
    if (!b.isOk()) return nullptr;
    backends_.push_back(b.value());
    return b.value();
  }
  void started(const P2PLightClientBackendRef& b) {
    auto r = p2ptest::pumpAwait(start(b), 20000);
    ASSERT_TRUE(r.isOk()) << r.error().errMsg;
  }
  // Our backend and a serving node, the first dialled to the second and
  // both past the status handshake.
  struct Pair {
    P2PLightClientBackendRef ours, theirs;
    BeaconApiBackendRef api;
    ServedRef served;
    PeerRef peer;  // the serving node, as our pool holds it
  };
  Pair connectedPair() {
    Pair p;
    p.served = std::make_shared<Served>();
    p.served->capella = conf().forkDigests->capella;
    const P2PBackendConf theirConf = conf();
    p.theirs = made(theirConf);
    p.ours = made(conf());
    if (!p.theirs || !p.ours) return p;
    serveLightClientData(*p.theirs->network, p.served);
    started(p.theirs);
    started(p.ours);
    p.api = getBeaconApiBackend(p.ours);
    const bc::PeerId theirId = p.theirs->network->switchRef()->peerInfo()->peerId;
    const auto addr = zeze2r::MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(theirConf.tcpPort)).value();
    (void)p2ptest::outcome(p.ours->network->switchRef()->connect(theirId, {addr}, false, true, zeze2r::Direction::Out));
    httptest::loopUntil([&] { return p.ours->network->poolRef()->hasPeer(theirId); }, 20000);
    EXPECT_TRUE(p.ours->network->poolRef()->hasPeer(theirId));
    p.peer = bc::getPeer(*p.ours->network, theirId);
    return p;
  }
  static int64_t freePeers(const P2PLightClientBackendRef& b) {
    return b->network->poolRef()->lenAvailable(bc::bothPeerTypes);
  }

  TempFiles files_;
  int fileCount_ = 0;
  std::vector<P2PLightClientBackendRef> backends_;
};

ErrorTuple fetchError(std::string message) { return {EngineError::BackendFetchError, std::move(message), -1}; }

// ---- requests ----

TEST_F(P2pLcBackend, FourRequestsReturnTheServedObjects) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  Pair p = connectedPair();
  ASSERT_TRUE(p.peer);
  const CapellaObjects want;
  ASSERT_EQ(want.updates.size(), 6u);

  Eth2Digest root;
  root.data.fill(0x11);
  auto b = p2ptest::await(p.api->getLightClientBootstrap(root));
  ASSERT_TRUE(b.isOk()) << b.error().errMsg;
  EXPECT_EQ(b.get().kind(), bc::LCF::Capella);
  EXPECT_EQ(sszOf(b.get()), sszOf(want.bootstrap));
  ASSERT_EQ(p.served->bootstrapRoots.size(), 1u);
  EXPECT_EQ(p.served->bootstrapRoots[0], root);
  EXPECT_EQ(freePeers(p.ours), 1);

  // A count above the protocol's limit goes out as the limit.
  auto u = p2ptest::await(p.api->getLightClientUpdatesByRange(862, 1000));
  ASSERT_TRUE(u.isOk()) << u.error().errMsg;
  ASSERT_EQ(u.get().size(), want.updates.size());
  for (size_t i = 0; i < want.updates.size(); ++i) EXPECT_EQ(sszOf(u.get()[i]), sszOf(want.updates[i])) << i;
  ASSERT_EQ(p.served->ranges.size(), 1u);
  EXPECT_EQ(p.served->ranges[0].startPeriod, 862u);
  EXPECT_EQ(p.served->ranges[0].reqCount, 128u);
  // Room for the updates asked for (some 25 KB each), not for the limit:
  // the answer as the future holds it (a copy would have no spare room).
  auto asking = p.api->getLightClientUpdatesByRange(862, 1);
  httptest::loopUntil([&] { return asking.finished(); }, 20000);
  ASSERT_TRUE(asking.finished());
  const auto& one = asking.read();
  ASSERT_TRUE(one.isOk()) << one.error().errMsg;
  ASSERT_EQ(one.get().size(), 1u);
  EXPECT_EQ(one.get().capacity(), 1u);
  EXPECT_EQ(sszOf(one.get()[0]), sszOf(want.updates[0]));

  auto f = p2ptest::await(p.api->getLightClientFinalityUpdate());
  ASSERT_TRUE(f.isOk()) << f.error().errMsg;
  EXPECT_EQ(sszOf(f.get()), sszOf(want.finality));
  auto o = p2ptest::await(p.api->getLightClientOptimisticUpdate());
  ASSERT_TRUE(o.isOk()) << o.error().errMsg;
  EXPECT_EQ(sszOf(o.get()), sszOf(want.optimistic));
  EXPECT_EQ(freePeers(p.ours), 1);
  EXPECT_EQ(p.peer->score, 300);
}

// A refusing or lying peer: the networking error's text, the peer scored
// by the request layer and back in the pool while its score holds. A
// refusal (resource unavailable: a rate limit, data it lacks) costs the
// peer nothing and the engine no backend score.
TEST_F(P2pLcBackend, FailedExchangesGiveTheNetworkingErrorText) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  Pair p = connectedPair();
  ASSERT_TRUE(p.peer);
  p.served->mode = Served::Mode::Refuse;
  const ErrorTuple refused{
      EngineError::UnavailableDataError,
      "(kind: ReceivedErrorResponse, responseCode: ResourceUnavailable, errorMsg: \"no data for that\")", -1};
  EXPECT_EQ(p2ptest::await(p.api->getLightClientBootstrap(Eth2Digest{})).error(), refused);
  EXPECT_EQ(p2ptest::await(p.api->getLightClientFinalityUpdate()).error(), refused);
  EXPECT_EQ(p2ptest::await(p.api->getLightClientOptimisticUpdate()).error(), refused);
  EXPECT_EQ(p2ptest::await(p.api->getLightClientUpdatesByRange(862, 6)).error(), refused);
  EXPECT_EQ(freePeers(p.ours), 1);
  EXPECT_EQ(p.peer->score, 300);
  p.peer->requestPace = {};

  // The updates the peer picked, whatever they are, come back unchanged:
  // the engine judges them.
  p.served->mode = Served::Mode::Unrelated;
  auto u = p2ptest::await(p.api->getLightClientUpdatesByRange(0, 4));
  ASSERT_TRUE(u.isOk()) << u.error().errMsg;
  ASSERT_EQ(u.get().size(), 1u);
  EXPECT_EQ(sszOf(u.get()[0]), sszOf(CapellaObjects().updates[0]));

  // Objects under a digest of no fork: refused before any decoding, and
  // the peer, its score now below zero, is not lent again.
  p.served->mode = Served::Mode::WrongContext;
  p.peer->score = 300;
  EXPECT_EQ(p2ptest::await(p.api->getLightClientFinalityUpdate()).error(), fetchError("(kind: InvalidContextBytes)"));
  EXPECT_EQ(p.peer->score, -200);
  EXPECT_EQ(freePeers(p.ours), 0);
  p.ours->peerWait = orvane::milliseconds(100);
  EXPECT_EQ(p2ptest::await(p.api->getLightClientFinalityUpdate()).error(), fetchError("Not enough peers in pool"));
}

TEST_F(P2pLcBackend, NoPeerYetIsNotEnoughPeersInPool) {
  auto b = made(conf());
  ASSERT_TRUE(b);
  started(b);
  b->peerWait = orvane::milliseconds(200);
  auto api = getBeaconApiBackend(b);
  const ErrorTuple want = fetchError("Not enough peers in pool");
  EXPECT_EQ(p2ptest::await(api->getLightClientBootstrap(Eth2Digest{})).error(), want);
  EXPECT_EQ(p2ptest::await(api->getLightClientUpdatesByRange(1, 1)).error(), want);
  EXPECT_EQ(p2ptest::await(api->getLightClientFinalityUpdate()).error(), want);
  EXPECT_EQ(p2ptest::await(api->getLightClientOptimisticUpdate()).error(), want);
}

// A request made before any peer has come waits for the first one: the
// node is still dialling its bootstrap records.
TEST_F(P2pLcBackend, ARequestWaitsForTheFirstPeer) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  auto served = std::make_shared<Served>();
  served->capella = conf().forkDigests->capella;
  const P2PBackendConf theirConf = conf();
  auto theirs = made(theirConf);
  auto ours = made(conf());
  ASSERT_TRUE(theirs && ours);
  serveLightClientData(*theirs->network, served);
  started(theirs);
  started(ours);
  auto waiting = getBeaconApiBackend(ours)->getLightClientOptimisticUpdate();
  p2ptest::drain();
  EXPECT_FALSE(waiting.finished());
  const auto addr = zeze2r::MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(theirConf.tcpPort)).value();
  (void)p2ptest::outcome(ours->network->switchRef()->connect(theirs->network->switchRef()->peerInfo()->peerId, {addr},
                                                             false, true, zeze2r::Direction::Out));
  auto got = p2ptest::await(waiting, 20000);
  ASSERT_TRUE(got.isOk()) << got.error().errMsg;
  EXPECT_EQ(sszOf(got.get()), sszOf(served->objects.optimistic));
}

// The pace of one kind to one peer under a client's published quota: a
// burst of the whole quota, then one token each window / quota; a request
// of more tokens than the quota costs the whole window; after a refusal
// nothing before a whole window, then the full quota again.
TEST(P2pLcPace, CellRateUnderTheQuota) {
  const RequestQuota q = requestQuota(PacedRequest::Optimistic);
  EXPECT_EQ(q.tokens, 2);
  EXPECT_GE(q.window, orvane::seconds(12));  // the client's window, never less
  EXPECT_LE(q.window, orvane::seconds(14));
  const orvane::Duration token = orvane::Duration(orvane::nanoseconds(q.window) / 2);
  const orvane::Moment t0 = orvane::Moment::now();
  RequestPace pace;
  std::vector<orvane::Duration> sentAt;
  orvane::Moment now = t0;
  for (int i = 0; i < 5; ++i) {
    now = std::max(now, paceDueAt(pace, q, 1));
    sentAt.push_back(now - t0);
    paceTake(pace, q, 1, now);
  }
  EXPECT_EQ(sentAt,
            (std::vector<orvane::Duration>{orvane::Duration(0), orvane::Duration(0), token, token * 2, token * 3}));
  paceRefused(pace, q, now);
  EXPECT_EQ(paceDueAt(pace, q, 1), now + q.window);
  paceTake(pace, q, 1, now + q.window);
  EXPECT_EQ(paceDueAt(pace, q, 1), now + q.window);  // the second of the burst

  const RequestQuota range = requestQuota(PacedRequest::UpdatesByRange);
  RequestPace r;
  paceTake(r, range, 1000, t0);
  EXPECT_EQ(paceDueAt(r, range, 1), t0 + orvane::Duration(orvane::nanoseconds(range.window) / range.tokens));
  EXPECT_EQ(paceDueAt(r, range, 128), t0 + range.window);
}

// A refused update request, code 3 or code 2 with a rate limit's text as a
// client writes it, is a back-off for that kind and peer (a whole window),
// not a fault; a verified-false
// answer is blamed on the peer that sent it, which leaves the pool.
TEST_F(P2pLcBackend, RateLimitsBackOffAndFalseAnswersAreThePeersOwn) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  Pair p = connectedPair();
  ASSERT_TRUE(p.peer);
  const struct {
    Served::Mode mode;
    PacedRequest kind;
    std::string text;
  } refusals[] = {
      {Served::Mode::Refuse, PacedRequest::Finality,
       "(kind: ReceivedErrorResponse, responseCode: ResourceUnavailable, errorMsg: \"no data for that\")"},
      {Served::Mode::RateLimited, PacedRequest::Optimistic,
       "(kind: ReceivedErrorResponse, responseCode: ServerError, errorMsg: \"REQUEST_ERROR_RATE_LIMITED\")"},
  };
  for (const auto& r : refusals) {
    p.served->mode = r.mode;
    const orvane::Moment before = orvane::Moment::now();
    auto refusal = r.kind == PacedRequest::Finality ? p2ptest::await(p.api->getLightClientFinalityUpdate()).error()
                                                    : p2ptest::await(p.api->getLightClientOptimisticUpdate()).error();
    EXPECT_EQ(refusal, (ErrorTuple{EngineError::UnavailableDataError, r.text, -1})) << r.text;
    EXPECT_EQ(p.peer->score, 300) << r.text;
    EXPECT_GE(paceDueAt(p.peer->requestPace[static_cast<size_t>(r.kind)], requestQuota(r.kind), 1),
              before + requestQuota(r.kind).window)
        << r.text;
  }
  EXPECT_EQ(p.peer->refusalsInRow, 2);
  EXPECT_EQ(freePeers(p.ours), 1);
  // The last peer that could serve is kept however long it refuses.
  auto& bootstrapPace = p.peer->requestPace[static_cast<size_t>(PacedRequest::Bootstrap)];
  p.peer->refusalsInRow = p2pRefusalsBeforeDrop;
  EXPECT_EQ(p2ptest::await(p.api->getLightClientBootstrap(Eth2Digest{})).error().errType,
            EngineError::UnavailableDataError);
  p2ptest::drain();
  EXPECT_EQ(p.peer->refusalsInRow, p2pRefusalsBeforeDrop + 1);
  EXPECT_TRUE(p.ours->network->poolRef()->hasPeer(p.peer->peerId));
  EXPECT_EQ(p.peer->connectionState, bc::ConnectionState::Connected);
  bootstrapPace = {};
  // Paced past the wait: nothing is sent, and nothing is anyone's fault.
  p.ours->peerWait = orvane::milliseconds(100);
  EXPECT_EQ(
      p2ptest::await(p.api->getLightClientFinalityUpdate()).error(),
      (ErrorTuple{EngineError::UnavailableDataError, "every peer is rate limiting finality update requests", -1}));
  // Another kind has its own pace; an answer ends the refusals in a row.
  p.served->mode = Served::Mode::Good;
  auto b = p2ptest::await(p.api->getLightClientBootstrap(Eth2Digest{}));
  ASSERT_TRUE(b.isOk()) << b.error().errMsg;
  EXPECT_EQ(p.peer->refusalsInRow, 0);
  p.peer->requestPace = {};
  auto o = p2ptest::await(p.api->getLightClientOptimisticUpdate());
  ASSERT_TRUE(o.isOk()) << o.error().errMsg;

  // The engine found that answer false: the peer that sent it pays.
  EXPECT_TRUE(p.api->blameLastAnswer(ErrorTuple{EngineError::VerificationError, "invalid LC value", 0}));
  EXPECT_EQ(p.peer->score, 300 + bc::PeerScoreInvalidRequest);
  EXPECT_FALSE(p.ours->network->poolRef()->hasPeer(p.peer->peerId));
  httptest::loopUntil([&] { return p.peer->connectionState == bc::ConnectionState::Disconnected; }, 20000);
  EXPECT_EQ(p.peer->connectionState, bc::ConnectionState::Disconnected);
  // Blamed once: no answer is left to blame.
  EXPECT_FALSE(p.api->blameLastAnswer(ErrorTuple{EngineError::VerificationError, "invalid LC value", 0}));
}

// One peer held by a waiting request is not lent twice; cancelling the
// request gives it back; a peer that never answers fails the request after
// 10 s and is free again.
TEST_F(P2pLcBackend, SilentPeerCancellationAndTheTenSecondLimit) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  Pair p = connectedPair();
  ASSERT_TRUE(p.peer);
  p.served->mode = Served::Mode::Silent;

  auto waiting = p.api->getLightClientFinalityUpdate();
  httptest::loopUntil([&] { return p.served->silentWaiting == 1; }, 10000);
  ASSERT_EQ(p.served->silentWaiting, 1);
  EXPECT_EQ(freePeers(p.ours), 0);
  EXPECT_EQ(p2ptest::await(p.api->getLightClientOptimisticUpdate()).error(), fetchError("Not enough peers in pool"));
  orvane::cancelSoon(waiting);
  httptest::loopUntil([&] { return waiting.finished(); }, 10000);
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_EQ(freePeers(p.ours), 1);

  p.peer->score = 300;
  {
    // Here time moves only when the test moves it: the request reaches the
    // silent peer, is still waiting a moment before 10 s and has failed at
    // 10 s.
    p2ptest::TestClock clock;
    const int held = p.served->silentWaiting;
    auto late = p.api->getLightClientBootstrap(Eth2Digest{});
    p2ptest::pumpUntil([&] { return p.served->silentWaiting == held + 1; });
    ASSERT_EQ(p.served->silentWaiting, held + 1);
    clock.advance(bc::lcSingleRequestDeadline() - orvane::milliseconds(1));
    p2ptest::pumpUntil([] { return false; }, 100);
    EXPECT_FALSE(late.finished());
    EXPECT_EQ(freePeers(p.ours), 0);
    clock.advance(orvane::milliseconds(1));
    EXPECT_EQ(p2ptest::pumpAwait(late).error(), fetchError("(kind: ReadResponseTimeout)"));
    EXPECT_EQ(freePeers(p.ours), 1);
  }
  EXPECT_EQ(p.peer->score, 250);

  orvane::complete(p.served->gate);
  httptest::loopUntil([&] { return p.served->silentWaiting == 0; }, 10000);
}

// The same four requests through the backend to the JavaScript peer
// (tests/interop/p2p/lightclient.mjs): its objects encoded by
// @lodestar/types, its context bytes computed there with @chainsafe/ssz.
TEST_F(P2pLcBackend, FourRequestsToTheJsPeer) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  const P2PBackendConf cf = conf();
  p2ptest::JsPeer js({"lightclient", "--capella", kCapella.string(), "--status-digest",
                      utils::toHex(cf.forkDigests->capella.data), "--status-root",
                      utils::toHex(cf.genesisBlockRoot.data)});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  EXPECT_EQ(js.hello["digests"]["capella"], utils::toHex(cf.forkDigests->capella.data));
  auto b = made(cf);
  ASSERT_TRUE(b);
  started(b);
  const bc::PeerId jsId = bc::PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  (void)p2ptest::outcome(b->network->switchRef()->connect(jsId, {js.address()}, false, true, zeze2r::Direction::Out));
  httptest::loopUntil([&] { return b->network->poolRef()->hasPeer(jsId); }, 20000);
  ASSERT_TRUE(b->network->poolRef()->hasPeer(jsId));
  auto api = getBeaconApiBackend(b);

  auto served = [&js] {
    for (int i = 0; i < 8; ++i) {
      auto e = js.next();
      if (e.value("event", "") == "served" || e.empty()) return e;
    }
    return nlohmann::json::object();
  };
  auto hexOf = [](const auto& forked) { return utils::toHex(sszOf(forked)); };
  auto bootstrap = p2ptest::await(api->getLightClientBootstrap(Eth2Digest{}));
  ASSERT_TRUE(bootstrap.isOk()) << bootstrap.error().errMsg;
  auto e = served();
  EXPECT_EQ(e["items"][0]["fork"], "capella");
  EXPECT_EQ(hexOf(bootstrap.get()), e["items"][0]["ssz"]);

  auto updates = p2ptest::await(api->getLightClientUpdatesByRange(862, 1000));
  ASSERT_TRUE(updates.isOk()) << updates.error().errMsg;
  e = served();
  ASSERT_EQ(e["items"].size(), 6u) << e.dump();
  ASSERT_EQ(updates.get().size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(hexOf(updates.get()[i]), e["items"][i]["ssz"]) << i;

  auto finality = p2ptest::await(api->getLightClientFinalityUpdate());
  ASSERT_TRUE(finality.isOk()) << finality.error().errMsg;
  EXPECT_EQ(hexOf(finality.get()), served()["items"][0]["ssz"]);
  auto optimistic = p2ptest::await(api->getLightClientOptimisticUpdate());
  ASSERT_TRUE(optimistic.isOk()) << optimistic.error().errMsg;
  EXPECT_EQ(hexOf(optimistic.get()), served()["items"][0]["ssz"]);

  // Its digest of no fork: the text of the request layer's error (a slot
  // later: one finality update per slot goes to a peer).
  bc::getPeer(*b->network, jsId)->requestPace = {};
  js.command({{"mode", "unknown"}});
  for (int i = 0; i < 8; ++i)
    if (const auto ev = js.next(); ev.value("event", "") == "mode" || ev.empty()) break;
  EXPECT_EQ(p2ptest::await(api->getLightClientFinalityUpdate()).error(), fetchError("(kind: InvalidContextBytes)"));
}

// ---- the node's settings ----

// The parser's rows; a node is built only for the external address (the
// strategies would probe the local network's gateway).
TEST_F(P2pLcBackend, NatOptionRows) {
  using eth::net::NatStrategy;
  struct Case {
    const char* nat;
    std::optional<NatStrategy> strategy;  // none: an external address
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"EXTIP:127.0.0.1", std::nullopt, std::nullopt},
      {"extip:::1", std::nullopt, std::nullopt},
      {"ANY", NatStrategy::Any, std::nullopt},
      {"UPnP", NatStrategy::Upnp, std::nullopt},
      {"pmp", NatStrategy::Pmp, std::nullopt},
      {"None", NatStrategy::None, std::nullopt},
      {"extip:nope", std::nullopt, "invalid p2p-nat: Not a valid IP address: nope"},
      {"Extip:", std::nullopt, "invalid p2p-nat: Not a valid IP address: "},
      {"bogus", std::nullopt, "invalid p2p-nat: Not a valid NAT option: bogus"},
      {"", std::nullopt, "invalid p2p-nat: Not a valid NAT option: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nat);
    auto got = parseP2PNat(c.nat);
    if (c.error) {
      EXPECT_EQ(got.error().option, P2POptionKind::Nat);
      EXPECT_EQ(toString(got.error()), *c.error);
      P2PBackendConf cf = conf();
      cf.nat = c.nat;
      EXPECT_EQ(init(cf).error(), (ErrorTuple{EngineError::BackendError, *c.error, -1}));
      continue;
    }
    ASSERT_TRUE(got.isOk()) << toString(got.error());
    EXPECT_EQ(got.value().hasExtIp, !c.strategy.has_value());
    if (c.strategy) {
      EXPECT_EQ(got.value().nat, *c.strategy);
    }
  }
  // The external address reaches the node's own record.
  P2PBackendConf cf = conf();
  cf.nat = "EXTIP:127.0.0.1";
  auto b = made(cf);
  ASSERT_TRUE(b);
  const auto* ip = eth::enr::getField(b->network->discoveryRef()->localNode->record, "ip");
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->bytes, (std::vector<uint8_t>{127, 0, 0, 1}));
}

// The listen address keeps TCP and UDP on one interface; every address
// when unset; a text that is no address is the backend's error.
TEST_F(P2pLcBackend, ListenAddressOption) {
  P2PBackendConf cf = conf();
  cf.listenAddress = "127.0.0.1";
  auto b = made(cf);
  ASSERT_TRUE(b);
  started(b);
  const std::string tcp = zeze2r::toString(b->network->switchRef()->transports().at(0)->addrs.at(0));
  EXPECT_TRUE(tcp.starts_with("/ip4/127.0.0.1/tcp/")) << tcp;
  EXPECT_EQ(parseP2PListenAddress("").value(), std::nullopt);
  EXPECT_EQ(parseP2PListenAddress("::1").value()->family, orvane::AddressFamily::IPv6);
  for (const char* text : {"localhost", "127.0.0.256", "1.2.3"}) {
    P2PBackendConf badConf = conf();
    badConf.listenAddress = text;
    auto bad = init(badConf);
    ASSERT_FALSE(bad.isOk()) << text;
    EXPECT_EQ(bad.error().errType, EngineError::BackendError);
    EXPECT_TRUE(bad.error().errMsg.starts_with("invalid p2p-listen-address: ")) << bad.error().errMsg;
    EXPECT_EQ(parseP2PListenAddress(text).error().option, P2POptionKind::ListenAddress) << text;
  }
}

TEST_F(P2pLcBackend, NodeSettingsAndAFreshIdentityOnEveryInit) {
  P2PBackendConf cf = conf();
  cf.maxPeers = 7;
  auto a = made(cf);
  auto b = made(cf);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->network->switchRef()->peerInfo()->peerId, b->network->switchRef()->peerInfo()->peerId);
  const bc::Eth2Node& n = *a->network;
  EXPECT_EQ(n.switchRef()->peerInfo()->agentVersion, "sorvel-verified-proxy");
  EXPECT_EQ(n.switchRef()->transports().size(), 1u) << "TCP only";
  EXPECT_TRUE(n.discoveryIsEnabled());
  // The peer target, 8 by default, is at most the peer limit.
  EXPECT_EQ(n.peerTarget(), 7);
  EXPECT_EQ(n.peerLimit(), 10);
  P2PBackendConf targeted = conf();
  targeted.peerTarget = 3;
  auto t = made(targeted);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->network->peerTarget(), 3);
  EXPECT_EQ(t->network->peerLimit(), 240);
  targeted.peerTarget = 0;
  EXPECT_EQ(init(targeted).error(),
            (ErrorTuple{EngineError::BackendError, "invalid p2p-peer-target: 0 (it must be at least 1)", -1}));
  // Before Fulu (the capella wall clock) no custody at all; once Fulu is
  // in force, the custody group count of the configuration, every column.
  EXPECT_EQ(n.ownMetadata().custody_group_count, 0u);
  EXPECT_EQ(eth::enr::getField(n.discoveryRef()->localNode->record, "cgc"), nullptr);
  P2PBackendConf fulu = conf();
  const int64_t slotNs = orvane::nanoseconds(fulu.cfg.timeParams.SLOT_DURATION);
  const int64_t fuluSlot = static_cast<int64_t>(fulu.cfg.FULU_FORK_EPOCH) * 32;
  fulu.getBeaconTime = [slotNs, fuluSlot] { return bc::BeaconTime{fuluSlot * slotNs}; };
  auto f = made(fulu);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->network->ownMetadata().custody_group_count, 4u);
  EXPECT_EQ(f->network->custody().data, (std::array<uint64_t, 2>{~uint64_t{0}, ~uint64_t{0}}));
  const eth::enr::Field* cgc = eth::enr::getField(f->network->discoveryRef()->localNode->record, "cgc");
  ASSERT_NE(cgc, nullptr);
  EXPECT_EQ(cgc->bytes, std::vector<uint8_t>{4});
  // The status protocol is registered with the configured roots.
  const auto& state = bc::peerSyncState(*a->network);
  EXPECT_EQ(state.genesisBlockRoot, cf.genesisBlockRoot);

  const beacon_chain::LightClientConf lc = lightClientConfOf(cf, {}, {"enr:x"});
  EXPECT_TRUE(lc.tcpEnabled);
  EXPECT_FALSE(lc.quicEnabled);
  EXPECT_TRUE(lc.enrAutoUpdate);
  EXPECT_FALSE(lc.listenAddress.has_value());
  EXPECT_FALSE(lc.hardMaxPeers.has_value());
  EXPECT_TRUE(lc.bootstrapNodesFile.empty());
  EXPECT_TRUE(lc.directPeers.empty());
  EXPECT_EQ(lc.bootstrapNodes, std::vector<std::string>{"enr:x"});
}

std::vector<std::string> urisOf(const std::vector<eth::enr::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(eth::enr::toURI(r));
  return out;
}

TEST_F(P2pLcBackend, BootstrapListFromTheFileOrElseTheNetwork) {
  std::vector<eth::enr::Record> records;
  for (const std::string& text : bc::getMetadataForNetwork("mainnet").bootstrapNodes)
    bc::addBootstrapNode(text, records);
  const std::vector<std::string> mainnet = urisOf(records);
  ASSERT_GE(mainnet.size(), 2u);

  const std::string a = eth::enr::toURI(loopbackRecord(9101));
  const std::string b = eth::enr::toURI(loopbackRecord(9102));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, mainnet},
      {"two.enr", "# ours\n\n  " + b + "  \n" + a + "\n", {b, a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P2PBackendConf cf = conf();
    cf.bootstrapNodesFile = c.content ? files_.file(c.name, *c.content) : "";
    auto made = init(cf);
    ASSERT_TRUE(made.isOk()) << made.error().errMsg;
    backends_.push_back(made.value());
    EXPECT_EQ(urisOf(made.value()->network->discoveryRef()->bootstrapRecords), c.want);
  }
  // A file that yields no record refuses the start, naming the first
  // refusal, rather than falling back to the network's list.
  const struct {
    const char* name;
    std::string content;
    std::string reason;
  } empty[] = {
      {"none.txt", "# nothing here\n\n", "no record line"},
      {"refused.txt", "enode://1234@127.0.0.1:30303\nenr:-IS4QHCYrYZbAKWCBRlAy5zzaDZXJBGkcnh4MHcBFZntXNFrdvJjX04j\n",
       "ENode bootstrap addresses are not supported"}};
  for (const auto& c : empty) {
    P2PBackendConf cf = conf();
    cf.bootstrapNodesFile = files_.file(c.name, c.content);
    try {
      (void)init(cf);
      ADD_FAILURE() << c.name << " was taken";
    } catch (const bc::BootstrapFileError& e) {
      EXPECT_EQ(e.message(), "no usable record in " + cf.bootstrapNodesFile + ": " + c.reason);
    }
  }
  P2PBackendConf bad = conf();
  bad.bootstrapNodesFile = files_.file("nodes.json", a);
  EXPECT_THROW((void)init(bad), bc::BootstrapFileError);
  bad.bootstrapNodesFile = "/nonexistent/nodes.txt";
  EXPECT_THROW((void)init(bad), bc::BootstrapFileError);
}

// A peer limit the node cannot take is refused before anything opens.
TEST_F(P2pLcBackend, PeerLimitOutOfRangeIsABackendError) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "maxPeers must be at least 1"},
      {-5, "maxPeers must be at least 1"},
      {3074457345618258603, "maxPeers must be at most 3074457345618258602"},
      {std::numeric_limits<int64_t>::max(), "maxPeers must be at most 3074457345618258602"},
  };
  for (const auto& [maxPeers, error] : cases) {
    SCOPED_TRACE(maxPeers);
    P2PBackendConf cf = conf();
    cf.maxPeers = maxPeers;
    EXPECT_EQ(init(cf).error(), (ErrorTuple{EngineError::BackendError, error, -1}));
  }
}

TEST_F(P2pLcBackend, PortInUseIsANodeListenError) {
  P2PBackendConf cf = conf();
  auto first = made(cf);
  ASSERT_TRUE(first);
  started(first);
  auto second = made(cf);
  ASSERT_TRUE(second);
  EXPECT_EQ(p2ptest::outcome(start(second), 20000).rfind("NodeListenError", 0), 0u);
}

// ---- the proxy's start of the backend ----

LightClientEngineRef mainnetEngine() {
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  return initLightClientEngine(conf).value();
}

LightClientEngineRef engineFor(const std::string& network) {
  LightClientEngineConf conf;
  conf.engine.chainId = UInt256(1);
  conf.engine.eth2Network = results::some(network);
  return initLightClientEngine(conf).value();
}

// The settings come from the configuration, the roots and digests from the
// engine of the network: the table's genesis block root for a built-in one.
TEST_F(P2pLcBackend, StartUpSettingsByNetwork) {
  struct Case {
    results::Opt<std::string> eth2Network;
    std::string engineNetwork;
    std::string network;
    const char* genesisBlockRoot;
  };
  const Case cases[] = {
      {results::none(), "mainnet", "mainnet", "d4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3"},
      {results::some(std::string("hoodi")), "hoodi", "hoodi",
       "bbe312868b376a3001692a646dd2d7d1e4406380dfd86b98aa8a34d1557c971b"},
      {results::some(std::string("sepolia")), "sepolia", "sepolia",
       "25a5cc106eea7138acab33231d7160d69cb777ee0c2c553fcddf5138993e6dd9"},
      // An OP-stack preset follows its L1 network.
      {results::some(std::string("op-sepolia")), "sepolia", "sepolia",
       "25a5cc106eea7138acab33231d7160d69cb777ee0c2c553fcddf5138993e6dd9"},
  };
  for (const auto& c : cases) {
    auto lc = engineFor(c.engineNetwork);
    VerifiedProxyConf config;
    config.eth2Network = c.eth2Network;
    config.p2pTcpPort = 9100;
    config.p2pUdpPort = 9200;
    config.p2pMaxPeers = 12;
    config.p2pBootstrapNodesFile = "/x/nodes.txt";
    config.p2pNat = "PMP";
    const P2PBackendConf got = p2pBackendConf(*lc, config).value();
    EXPECT_EQ(got.network, c.network);
    EXPECT_EQ(utils::toHex(got.genesisBlockRoot.data), c.genesisBlockRoot) << c.network;
    EXPECT_EQ(got.genesisValidatorsRoot, lc->genesisValidatorsRoot);
    EXPECT_EQ(got.forkDigests, lc->forkDigests);
    EXPECT_EQ(got.tcpPort, 9100);
    EXPECT_EQ(got.udpPort, 9200);
    EXPECT_EQ(got.maxPeers, 12);
    EXPECT_EQ(got.bootstrapNodesFile, "/x/nodes.txt");
    EXPECT_EQ(got.nat, "PMP");
  }
}

// A network directory's genesis block root is its genesis state's, as
// @lodestar/types computes it (tests/interop/genesis_network_gen.mjs), for
// states of several forks: the node announces it as its head and admits a
// peer of that young network whose finalized root it is. A genesis state
// that gives no root fails the backend's creation.
TEST_F(P2pLcBackend, NetworkDirectoryGenesisBlockRootFromItsState) {
  TempFiles dirs;
  for (const char* fork : {"phase0", "electra", "fulu"}) {
    const std::string dir = dirs.path(fork);
    const auto gen = svptest::runNode("genesis_network_gen.mjs", {dir, fork});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const auto want = nlohmann::json::parse(gen.out);
    auto lc = engineFor(dir);
    ASSERT_EQ("0x" + utils::toHex(lc->genesisValidatorsRoot.data), want["genesisValidatorsRoot"]) << fork;
    VerifiedProxyConf config;
    config.eth2Network = results::some(dir);
    auto cf = p2pBackendConf(*lc, config);
    ASSERT_TRUE(cf.isOk()) << fork << ": " << cf.error().errMsg;
    EXPECT_EQ("0x" + utils::toHex(cf.value().genesisBlockRoot.data), want["genesisBlockRoot"]) << fork;

    P2PBackendConf loopback = conf();
    cf.value().tcpPort = loopback.tcpPort;
    cf.value().udpPort = loopback.udpPort;
    cf.value().nat = loopback.nat;
    cf.value().maxPeers = 160;
    cf.value().bootstrapNodesFile = loopback.bootstrapNodesFile;
    auto b = made(cf.value());
    ASSERT_TRUE(b);
    const auto& state = bc::peerSyncState(*b->network);
    EXPECT_EQ(bc::getCurrentStatus(state).headRoot, cf.value().genesisBlockRoot) << fork;
    bc::StatusMsgV2 theirs = bc::getCurrentStatus(state);
    theirs.finalizedRoot = cf.value().genesisBlockRoot;
    theirs.headRoot.data.fill(0x42);
    theirs.headSlot = 3;
    EXPECT_TRUE(bc::checkStatusMsg(state, theirs).isOk()) << fork;
  }

  // The chain id of a directory is its deposit chain's (1 when unset).
  const std::string devnet = dirs.path("phase0");
  EXPECT_EQ(chooseNetwork(results::some(devnet)).chainId, UInt256(1));
  std::ofstream(devnet + "/config.yaml", std::ios::app) << "DEPOSIT_CHAIN_ID: 1337\n";
  EXPECT_EQ(chooseNetwork(results::some(devnet)).chainId, UInt256(1337));
  EXPECT_EQ(chooseNetwork(results::some(std::string("Hoodi"))).chainId, UInt256(560048));

  // The electra network's state cut short, and a state of another fork
  // than the configuration has at genesis.
  const std::string dir = dirs.path("electra");
  const std::string genesis = dir + "/genesis.ssz";
  const Bytes whole = svptest::readBinaryFile(genesis);
  auto lc = engineFor(dir);
  VerifiedProxyConf config;
  config.eth2Network = results::some(dir);
  std::filesystem::resize_file(genesis, whole.size() - 1);
  auto cut = p2pBackendConf(*lc, config);
  ASSERT_FALSE(cut.isOk());
  EXPECT_EQ(cut.error().errType, EngineError::BackendError);
  EXPECT_EQ(cut.error().errMsg.rfind("no genesis block root: " + genesis + ": not a beacon state of electra: ", 0), 0u)
      << cut.error().errMsg;
  std::filesystem::copy_file(dirs.path("fulu") + "/genesis.ssz", genesis,
                             std::filesystem::copy_options::overwrite_existing);
  auto other = p2pBackendConf(*lc, config);
  ASSERT_FALSE(other.isOk());
  EXPECT_EQ(other.error().errMsg.rfind("no genesis block root: " + genesis + ": not a beacon state of electra: ", 0),
            0u)
      << other.error().errMsg;
  std::filesystem::remove(genesis);
  EXPECT_EQ(p2pBackendConf(*lc, config).error().errMsg.rfind("no genesis block root: cannot open: " + genesis, 0), 0u);
}

TEST_F(P2pLcBackend, StartUpRegistersTheStartedBackendOnly) {
  auto lc = mainnetEngine();
  const P2PBackendConf loopback = conf();
  VerifiedProxyConf config;
  config.p2pEnabled = true;
  config.p2pTcpPort = loopback.tcpPort;
  config.p2pUdpPort = loopback.udpPort;
  config.p2pBootstrapNodesFile = loopback.bootstrapNodesFile;
  config.p2pMaxPeers = 160;
  config.p2pNat = "bogus";
  auto none = p2ptest::pumpAwait(startP2PBeaconBackend(lc, config), 20000);
  EXPECT_FALSE(none);
  EXPECT_TRUE(lc->beaconBackends.backends.empty());

  config.p2pNat = "extip:127.0.0.1";
  auto some = p2ptest::pumpAwait(startP2PBeaconBackend(lc, config), 20000);
  ASSERT_TRUE(some);
  backends_.push_back(some.value());
  EXPECT_EQ(lc->beaconBackends.backends.size(), 1u);
  EXPECT_TRUE(some.value()->network->switchRef()->isStarted());
}

// The engine's sync round over the backend: a store from the trusted
// root's bootstrap, the periods' updates and the latest finality update,
// all from the peer, all checked by the engine. Each lie then meets an
// engine of its own from the same root, which holds nothing the lie could
// hide behind: an update of a period it did not ask for is refused before
// the store sees it, and objects under a digest of no fork leave it
// without a store.
TEST_F(P2pLcBackend, EngineSyncsThroughTheBackend) {
  SVP_SKIP_WITHOUT_TESTDATA(kCapella);
  BeaconRoot root;
  const auto rootBytes = svptest::fromHex("5afc212a7924789b2bc86acad3ab3a6ffb1f6e97253ea50bee7f4f51422c9275");
  std::copy(rootBytes.begin(), rootBytes.end(), root.data.begin());
  const auto engine = [&root](uint64_t wallSlot = kWallSlot) {
    LightClientEngineConf lcConf;
    lcConf.engine.chainId = UInt256(1);
    lcConf.freezeAtSlot = wallSlot;
    lcConf.trustedBlockRoot = results::some(root);
    return initLightClientEngine(lcConf).value();
  };
  auto lc = engine();

  Pair p = connectedPair();
  ASSERT_TRUE(p.peer);
  // Our side as start-up fills it: the engine's clock, digests and roots.
  P2PBackendConf ours = p2pBackendConf(*lc, VerifiedProxyConf{}).value();
  ours.tcpPort = freePort(SOCK_STREAM);
  ours.udpPort = freePort(SOCK_DGRAM);
  ours.nat = "extip:127.0.0.1";
  ours.maxPeers = 160;
  ours.bootstrapNodesFile = conf().bootstrapNodesFile;
  auto b = made(ours);
  ASSERT_TRUE(b);
  started(b);
  const bc::PeerId theirId = p.theirs->network->switchRef()->peerInfo()->peerId;
  const std::string theirAddr = zeze2r::toString(p.theirs->network->switchRef()->transports().at(0)->addrs.at(0));
  const auto addr = zeze2r::MultiAddress::init("/ip4/127.0.0.1/tcp/" + theirAddr.substr(theirAddr.rfind('/') + 1));
  ASSERT_TRUE(addr);
  (void)p2ptest::outcome(
      b->network->switchRef()->connect(theirId, {addr.value()}, false, true, zeze2r::Direction::Out));
  httptest::loopUntil([&] { return b->network->poolRef()->hasPeer(theirId); }, 20000);
  ASSERT_TRUE(b->network->poolRef()->hasPeer(theirId));
  registerBeaconBackend(*lc, getBeaconApiBackend(b));

  auto synced = p2ptest::await(syncOnce(lc));
  ASSERT_TRUE(synced.isOk()) << synced.error().errMsg;
  EXPECT_GT(getLCFinalizedSlot(*lc), 7069376u);
  EXPECT_EQ(p.served->bootstrapRoots, std::vector<Eth2Digest>{root});

  const auto fresh = [&](uint64_t wallSlot = kWallSlot) {
    auto e = engine(wallSlot);
    registerBeaconBackend(*e, getBeaconApiBackend(b));
    return e;
  };
  // The bootstrap's period (862) up to the wall's, a period earlier here
  // (866): the peer answers 867.
  p.served->mode = Served::Mode::Unrelated;
  auto unrelated = fresh(kWallSlot - 8192);
  auto refused = p2ptest::await(syncOnce(unrelated));
  ASSERT_FALSE(refused.isOk());
  EXPECT_EQ(refused.error(),
            (ErrorTuple{EngineError::VerificationError,
                        "light client updates checking failed: Sync committee period too high (867 > 866)", 0}));
  ASSERT_EQ(p.served->ranges.size(), 2u);
  EXPECT_EQ(p.served->ranges[1].startPeriod, 862u);
  EXPECT_EQ(p.served->ranges[1].reqCount, 5u);
  EXPECT_EQ(getLCFinalizedSlot(*unrelated), 7069376u) << "the bootstrap's header only";
  EXPECT_EQ(getLCOptimisticSlot(*unrelated), 7069376u);
  // The false answer was the peer's: it is dropped, the backend's own
  // scores stay whole.
  const PeerRef liar = bc::getPeer(*b->network, theirId);
  EXPECT_EQ(liar->score, 300 + bc::PeerScoreInvalidRequest);
  EXPECT_FALSE(b->network->poolRef()->hasPeer(theirId));
  EXPECT_GE(unrelated->beaconBackends.servers.at(0).score.quality, 0);
  // Let in again for the next lie.
  httptest::loopUntil([&] { return liar->connectionState == bc::ConnectionState::Disconnected; }, 20000);
  b->network->forgetSeen(theirId);
  liar->score = bc::NewPeerScore;
  (void)p2ptest::outcome(
      b->network->switchRef()->connect(theirId, {addr.value()}, false, true, zeze2r::Direction::Out));
  httptest::loopUntil([&] { return b->network->poolRef()->hasPeer(theirId); }, 20000);
  ASSERT_TRUE(b->network->poolRef()->hasPeer(theirId));

  p.served->mode = Served::Mode::WrongContext;
  auto mislabelled = fresh();
  auto lied = p2ptest::await(syncOnce(mislabelled));
  ASSERT_FALSE(lied.isOk());
  EXPECT_EQ(lied.error(), (ErrorTuple{EngineError::BackendFetchError, "(kind: InvalidContextBytes)", 0}));
  EXPECT_EQ(p.served->bootstrapRoots, (std::vector<Eth2Digest>{root, root, root}));
  EXPECT_EQ(mislabelled->lcStore->kind(), bc::LCF::None);
  EXPECT_EQ(getLCFinalizedSlot(*mislabelled), 0u);
}

// ---- the program ----

// A port of `addr` taken by a socket of `type` (listening, for a stream
// socket) while the value lives.
struct HeldPort {
  int fd = -1;
  uint16_t port = 0;
  HeldPort(int type, in_addr_t addr) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (type == SOCK_STREAM && ::listen(fd, 1) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(sa.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// A start without any anchor ends before the node is made: these runs name
// a root so that they reach the node's own checks.
const std::string kSomeTrustedRoot = "--trusted-block-root=0x" + std::string(64, '1');

// A bootstrap file that cannot be used and a port taken by another socket
// end the program with status 1 after their own lines, with no second
// error line.
TEST_F(P2pLcBackend, ProgramEndsWithStatusOneOnBootstrapFileAndPortErrors) {
  const HeldPort held(SOCK_DGRAM, INADDR_ANY);
  ASSERT_GE(held.fd, 0);
  const std::string heldPort = std::to_string(held.port);
  const std::string loopbackFile = conf().bootstrapNodesFile;
  const std::string endless = files_.file("zero.txt", "");  // a device that never ends
  std::filesystem::remove(endless);
  std::filesystem::create_symlink("/dev/zero", endless);

  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--p2p-bootstrap-nodes-file=" + files_.file("nodes.json", "")}, "Unknown bootstrap file format"},
      {{"--p2p-bootstrap-nodes-file=/nonexistent/nodes.txt"}, "Could not read bootstrap file"},
      {{"--p2p-bootstrap-nodes-file=" + endless}, "not a regular file: " + endless},
      {{"--p2p-bootstrap-nodes-file=" + loopbackFile, "--p2p-udp-port=" + heldPort,
        "--p2p-tcp-port=" + std::to_string(freePort(SOCK_STREAM))},
       "Failed to start discovery service. UDP port may be already in use"},
      // An address of no interface of this machine (a documentation
      // address: only bound, never sent to): said so, not blamed on a port.
      {{"--p2p-bootstrap-nodes-file=" + loopbackFile, "--p2p-listen-address=192.0.2.1"},
       "Failed to start discovery service. The listen address is not an address of this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {std::string(SVP_BINARY_DIR) + "/sorvel_verified_proxy",
                                     "--execution-api-url=http://127.0.0.1:1",
                                     "--listen-url=http://127.0.0.1:0",
                                     "--p2p",
                                     "--p2p-nat=extip:127.0.0.1",
                                     "--log-format=NoColors",
                                     kSomeTrustedRoot};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = svptest::runCommand(argv, "", 60);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unexpected error"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Proxy error"), std::string::npos) << r.out;
  }
}

// A start-up failure once the node runs (an L2 network without its
// execution URL) stops the node before the one FATAL line, and the program
// ends with status 1; a listen port taken by another socket ends the start
// before the node is started at all.
TEST_F(P2pLcBackend, StartUpFailureAfterTheNodeStartedStopsItFirst) {
  const HeldPort held(SOCK_STREAM, INADDR_LOOPBACK);
  ASSERT_GE(held.fd, 0);
  const std::string heldUrl = "--listen-url=http://127.0.0.1:" + std::to_string(held.port);

  struct Case {
    std::vector<std::string> args;
    const char* err;
    bool nodeStarted;
  };
  const Case cases[] = {
      {{heldUrl}, "Couldn't start any frontends for verified proxy", false},
      {{"--listen-url=http://127.0.0.1:0", "--network=op-mainnet"},
       "Need at least one L2 execution api url (--op-execution-api-url)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The node's ports are named before it binds them: another program of
    // a parallel test run may take one in between, and the run is made
    // again on other ports.
    svptest::CommandResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const P2PBackendConf node = conf();
      std::vector<std::string> argv = {std::string(SVP_BINARY_DIR) + "/sorvel_verified_proxy",
                                       "--execution-api-url=http://127.0.0.1:1",
                                       "--p2p",
                                       "--p2p-nat=extip:127.0.0.1",
                                       "--p2p-bootstrap-nodes-file=" + node.bootstrapNodesFile,
                                       "--p2p-tcp-port=" + std::to_string(node.tcpPort),
                                       "--p2p-udp-port=" + std::to_string(node.udpPort),
                                       "--log-format=NoColors",
                                       "--log-level=TRACE",
                                       kSomeTrustedRoot};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      r = svptest::runCommand(argv, "", 60);
      if (r.out.find("port may be already in use") == std::string::npos) break;
    }
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const size_t fatal = r.out.find("Proxy error");
    ASSERT_NE(fatal, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Proxy error", fatal + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.err, fatal), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unexpected error"), std::string::npos) << r.out;
    if (!c.nodeStarted) {
      EXPECT_EQ(r.out.find("P2P light client backend started"), std::string::npos) << r.out;
      continue;
    }
    // Started, then stopped: its listeners and discovery closed before the
    // FATAL line.
    const size_t startedAt = r.out.find("P2P light client backend started");
    ASSERT_NE(startedAt, std::string::npos) << r.out;
    for (const char* stopLine : {"Switch stopped", "Closing discovery node"}) {
      const size_t at = r.out.find(stopLine, startedAt);
      EXPECT_TRUE(at != std::string::npos && at < fatal) << stopLine << "\n" << r.out;
    }
  }
}

}  // namespace

void PrintTo(const ErrorTuple& e, std::ostream* os) {
  *os << "(" << static_cast<int>(e.errType) << ", \"" << e.errMsg << "\", " << e.backendIdx << ")";
}

}  // namespace verified_proxy
