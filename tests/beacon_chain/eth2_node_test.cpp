// The consensus node assembled: its fork ids and record, its construction
// errors, the custody count, trimming and the metadata loop, dials and
// connect workers, start and stop, and the discovery loop finding, dialling
// and admitting one of our own nodes on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>

#include <gtest/gtest-spi.h>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "beacon_chain/networking/eth2_node.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "eth/p2p/discoveryv5/protocol.hpp"
#include "loopback_node_fixture.hpp"
#include "orvane/transports/ipnet.hpp"
#include "orvane/transports/stream.hpp"
#include "reqresp_node_fixture.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/js_peer.hpp"
#include "zeze2r/peer_fixture.hpp"
#include "zeze2r/protocols/pubsub/gossipsub/gossipsub.hpp"

namespace rrtest {
namespace {

using eth::discv5::Address;
using nodetest::freePort;
using nodetest::loopbackIp;

LightClientConf loopbackConf() {
  LightClientConf c;
  c.listenAddress = loopbackIp();
  c.tcpPort = 0;
  c.udpPort = 0;
  c.nat.hasExtIp = true;
  c.nat.extIp = loopbackIp();
  return c;
}

PeerId randomPeerId(uint8_t seed) {
  auto rng = p2ptest::seededRng(seed);
  return PeerId::init(getRandomNetKeys(rng->drbg).pubkey).value();
}

const eth::enr::Field* field(const eth::enr::Record& r, std::string_view key) { return eth::enr::getField(r, key); }

class Eth2NodeTest : public nodetest::LoopbackNodeTest {
 protected:
  struct Built {
    std::unique_ptr<Eth2Node> node;
    std::shared_ptr<PeerSyncNetworkState> state;
    // What the node's clock reads; a test may move it.
    std::shared_ptr<BeaconTime> now;
  };
  // A node of the test network (or of `cfg`'s) at slot 40, "PeerSync"
  // registered.
  static Built build(uint8_t seed, LightClientConf conf, const RuntimeConfig& cfg = testConfig()) {
    Built b;
    auto digests = ForkDigests::init(cfg, Eth2Digest{});
    b.now = std::make_shared<BeaconTime>(BeaconTime{40 * orvane::nanoseconds(cfg.timeParams.SLOT_DURATION)});
    auto rng = p2ptest::seededRng(seed);
    auto keys = getRandomNetKeys(rng->drbg);
    auto made = createEth2Node(
        rng->drbg, conf, keys, cfg, digests, [now = b.now] { return *now; }, Eth2Digest{});
    EXPECT_TRUE(made) << errorText(made.error());
    if (!made) return b;
    b.node = std::move(made.value());
    b.state = std::make_shared<PeerSyncNetworkState>();
    b.state->cfg = cfg;
    b.state->forkDigests = digests;
    b.state->genesisBlockRoot.data[0] = 0x77;
    b.state->getBeaconTime = b.node->beaconClock();
    registerProtocol(*b.node, peerSyncProtocol(), b.state);
    return b;
  }
  static void finish(Eth2Node& node) {
    p2ptest::pumpAwait(stop(&node), 20000);
    for (auto& [id, p] : node.peerRecords())
      if (p->disconnectedFut && !p->disconnectedFut.finished()) orvane::complete(p->disconnectedFut);
    p2ptest::drain();
  }
};

// ---- construction ----

TEST_F(Eth2NodeTest, ForkIdsAroundAScheduledFork) {
  RuntimeConfig cfg;
  cfg.ALTAIR_FORK_EPOCH = 0;
  cfg.BELLATRIX_FORK_EPOCH = 10;
  Eth2Digest gvr;
  gvr.data[0] = 0x42;
  auto digests = ForkDigests::init(cfg, gvr);
  const ENRForkID altairToBellatrix{digests->altair, cfg.BELLATRIX_FORK_VERSION, 10};
  struct Case {
    Epoch epoch;
    ENRForkID forkId, discoveryForkId;
    ForkDigest nfd;
  } cases[] = {
      // Two epochs or more before: the coming fork's epoch, not yet its version.
      {5, altairToBellatrix, {digests->altair, cfg.ALTAIR_FORK_VERSION, 10}, digests->bellatrix},
      {8, altairToBellatrix, {digests->altair, cfg.ALTAIR_FORK_VERSION, 10}, digests->bellatrix},
      {9, altairToBellatrix, altairToBellatrix, digests->bellatrix},
      // Nothing scheduled: the current version, the far future, no digest.
      {10,
       {digests->bellatrix, cfg.BELLATRIX_FORK_VERSION, FAR_FUTURE_EPOCH},
       {digests->bellatrix, cfg.BELLATRIX_FORK_VERSION, FAR_FUTURE_EPOCH},
       ForkDigest{}},
  };
  for (const Case& c : cases) {
    const NodeForkIds ids = nodeForkIds(cfg, *digests, gvr, c.epoch);
    EXPECT_EQ(ids.forkId, c.forkId) << "epoch " << c.epoch;
    EXPECT_EQ(ids.discoveryForkId, c.discoveryForkId) << "epoch " << c.epoch;
    EXPECT_EQ(ids.nextForkDigest, c.nfd) << "epoch " << c.epoch;
  }
}

// The record's eth2 field on the built-in networks: at genesis and at every
// scheduled fork it carries that fork's digest (from the fork digests, checked against an
// independent oracle elsewhere), and the networks' own bootstrap records
// announce digests among ours.
TEST_F(Eth2NodeTest, RecordDigestsOfTheBuiltInNetworks) {
  for (Eth1Network net : {Eth1Network::mainnet, Eth1Network::sepolia, Eth1Network::hoodi}) {
    const Eth2NetworkMetadata md = builtinNetworkMetadata(net);
    const Eth2Digest gvr = builtinGenesis(net).genesisValidatorsRoot;
    auto table = ForkDigests::init(md.cfg, gvr);
    std::set<std::array<uint8_t, 4>> ours;
    for (Epoch e : {Epoch{0}, md.cfg.ALTAIR_FORK_EPOCH, md.cfg.BELLATRIX_FORK_EPOCH, md.cfg.CAPELLA_FORK_EPOCH,
                    md.cfg.DENEB_FORK_EPOCH, md.cfg.ELECTRA_FORK_EPOCH, md.cfg.FULU_FORK_EPOCH}) {
      if (e == FAR_FUTURE_EPOCH) continue;
      const NodeForkIds ids = nodeForkIds(md.cfg, *table, gvr, e);
      EXPECT_EQ(ids.forkId.fork_digest, forkDigestAtEpoch(md.cfg, *table, e)) << "epoch " << e;
      if (ids.forkId.next_fork_epoch != FAR_FUTURE_EPOCH) {
        EXPECT_EQ(ids.nextForkDigest, forkDigestAtEpoch(md.cfg, *table, ids.forkId.next_fork_epoch));
      }
      ours.insert(ids.forkId.fork_digest.data);
    }
    std::vector<eth::enr::Record> records;
    for (const std::string& text : md.bootstrapNodes) addBootstrapNode(text, records);
    ASSERT_EQ(records.size(), md.bootstrapNodes.size());
    size_t matched = 0;
    for (const eth::enr::Record& rec : records) {
      const eth::enr::Field* eth2 = field(rec, "eth2");
      if (eth2 == nullptr || eth2->bytes.size() != 16) continue;
      std::array<uint8_t, 4> d;
      std::copy_n(eth2->bytes.begin(), 4, d.begin());
      matched += ours.contains(d);
    }
    EXPECT_GE(matched, 1u) << "no bootstrap record of network " << int(net) << " announces one of our digests";
  }
}

TEST_F(Eth2NodeTest, BuildsTheBackendsNodeAndItsRecord) {
  // Fulu from epoch 2, the epoch after the clock's.
  RuntimeConfig fuluNext = testConfig();
  fuluNext.CAPELLA_FORK_EPOCH = fuluNext.DENEB_FORK_EPOCH = fuluNext.ELECTRA_FORK_EPOCH = 2;
  fuluNext.FULU_FORK_EPOCH = 2;
  Built b = build(1, loopbackConf(), fuluNext);
  ASSERT_TRUE(b.node);
  Eth2Node& n = *b.node;
  EXPECT_EQ(n.peerTarget(), 160);
  EXPECT_EQ(n.peerLimit(), 240);
  // TCP only: one transport, one listening address; mplex and no yamux.
  ASSERT_EQ(n.switchRef()->transports().size(), 1u);
  const auto& protos = n.switchRef()->peerInfo()->protocols;
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/meshsub/1.3.0"), protos.end());
  EXPECT_EQ(n.switchRef()->peerInfo()->agentVersion, "sorvel-verified-proxy");
  // The record: eth2 = SSZ of the fork id of epoch 1, attnets zero, nfd.
  const auto& rec = n.discoveryRef()->localNode->record;
  ASSERT_NE(field(rec, "eth2"), nullptr);
  EXPECT_EQ(field(rec, "eth2")->bytes, ssz_serialization::encode(n.recordForkId()));
  EXPECT_EQ(
      std::vector<uint8_t>(field(rec, "eth2")->bytes.begin(), field(rec, "eth2")->bytes.begin() + 4),
      std::vector<uint8_t>(n.forkDigestTable()->bellatrix.data.begin(), n.forkDigestTable()->bellatrix.data.end()));
  EXPECT_EQ(field(rec, "attnets")->bytes, std::vector<uint8_t>(8, 0));
  ASSERT_NE(field(rec, "nfd"), nullptr);
  EXPECT_EQ(field(rec, "nfd")->bytes.size(), 4u);
  EXPECT_EQ(field(rec, "cgc"), nullptr);

  // Custody waits for Fulu: before it neither the record nor the metadata
  // carries it; the first discovery cycle in Fulu takes it on.
  ColumnMap all;
  all.data = {~uint64_t{0}, ~uint64_t{0}};
  loadCustodyAtFulu(n, 4, all);
  EXPECT_EQ(field(n.discoveryRef()->localNode->record, "cgc"), nullptr);
  EXPECT_EQ(n.ownMetadata().custody_group_count, 0u);
  EXPECT_EQ(n.custody(), ColumnMap{});
  applyCustodyAtFulu(n);
  EXPECT_TRUE(n.custodyAwaitsFulu());
  *b.now = BeaconTime{64 * orvane::nanoseconds(fuluNext.timeParams.SLOT_DURATION)};
  applyCustodyAtFulu(n);
  ASSERT_NE(field(n.discoveryRef()->localNode->record, "cgc"), nullptr);
  EXPECT_EQ(n.ownMetadata().custody_group_count, 4u);
  EXPECT_FALSE(n.custodyAwaitsFulu());

  const uint64_t seq = n.ownMetadata().seq_number;
  loadCgcnetMetadataAndEnr(n, 4, all);
  loadCgcnetMetadataAndEnr(n, 4, all);
  EXPECT_EQ(n.ownMetadata().seq_number, seq + 2);
  EXPECT_EQ(n.ownMetadata().custody_group_count, 4u);
  EXPECT_EQ(n.custody(), all);
  ASSERT_NE(field(n.discoveryRef()->localNode->record, "cgc"), nullptr);
  EXPECT_EQ(field(n.discoveryRef()->localNode->record, "cgc")->bytes, std::vector<uint8_t>{4});
}

TEST_F(Eth2NodeTest, PeerLimitsAndRefusedSettings) {
  LightClientConf c = loopbackConf();
  c.maxPeers = 5;
  Built five = build(2, c);
  ASSERT_TRUE(five.node);
  EXPECT_EQ(five.node->peerLimit(), 7);

  auto refusal = [](LightClientConf conf) {
    auto rng = p2ptest::seededRng(3);
    auto keys = getRandomNetKeys(rng->drbg);
    const RuntimeConfig cfg = testConfig();
    auto made = createEth2Node(
        rng->drbg, conf, keys, cfg, ForkDigests::init(cfg, Eth2Digest{}), [] { return BeaconTime{}; }, Eth2Digest{});
    return made ? std::optional<NodeBuildError>() : made.error();
  };
  // The kind and the text a user reads, or none when the node is built.
  auto refused = [&](const LightClientConf& conf, NodeBuildErrorKind kind, const std::string& text) {
    const std::optional<NodeBuildError> e = refusal(conf);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, kind);
    EXPECT_EQ(errorText(*e), text);
  };
  using K = NodeBuildErrorKind;
  const int64_t top = std::numeric_limits<int64_t>::max() / 3;  // its hard limit still fits
  const std::pair<int64_t, K> limits[] = {
      {0, K::MaxPeersTooLow},
      {-5, K::MaxPeersTooLow},
      {top + 1, K::MaxPeersTooHigh},
      {std::numeric_limits<int64_t>::max(), K::MaxPeersTooHigh},
  };
  for (const auto& [maxPeers, kind] : limits) {
    SCOPED_TRACE(maxPeers);
    c.maxPeers = maxPeers;
    refused(c, kind,
            kind == K::MaxPeersTooLow ? "maxPeers must be at least 1" : "maxPeers must be at most 3074457345618258602");
  }
  c.maxPeers = top;
  EXPECT_FALSE(refusal(c).has_value());
  c.maxPeers = 10;
  const std::string unusable[] = {
      "1.2.3.4:9000",             // neither a multiaddress nor a record
      "/ip4/127.0.0.1/tcp/9000",  // no peer id
      "enr:-not-base64-",         // a record that does not parse
  };
  for (const std::string& s : unusable) {
    c.directPeers = {s};
    SCOPED_TRACE(s);
    refused(c, K::InvalidDirectPeer, "Invalid direct peer");
  }
  // A record without any address gives no peer address either.
  auto rng = p2ptest::seededRng(4);
  auto keys = getRandomNetKeys(rng->drbg);
  auto bare = eth::enr::init(1, keys.seckey.skkey);
  ASSERT_TRUE(bare);
  c.directPeers = {eth::enr::toURI(bare.value())};
  refused(c, K::InvalidDirectPeer, "Invalid direct peer");

  // A usable one lands in the table under its peer id.
  c.directPeers = {"/ip4/127.0.0.1/tcp/9000/p2p/" + zeze2r::toString(PeerId::init(keys.pubkey).value())};
  Built direct = build(5, c);
  ASSERT_TRUE(direct.node);
  ASSERT_EQ(direct.node->directPeerCount(), 1u);
  EXPECT_TRUE(direct.node->isDirectPeer(PeerId::init(keys.pubkey).value()));
}

// ---- maintenance ----

struct PeerSpec {
  int attnets;  // -1: no metadata
  ConnectionState state = ConnectionState::Connected;
};

// Peers entered in order into a node's table.
std::vector<PeerRef> addPeers(TestNode& t, const std::vector<PeerSpec>& specs) {
  std::vector<PeerRef> out;
  for (size_t i = 0; i < specs.size(); ++i) {
    PeerRef p = getPeer(t.node, randomPeerId(static_cast<uint8_t>(100 + i)));
    p->connectionState = specs[i].state;
    if (specs[i].attnets >= 0) {
      p->metadata = MetaData{};
      for (int b = 0; b < specs[i].attnets; ++b) p->metadata->attnets.bytes[b / 8] |= uint8_t(1u << (b % 8));
    }
    out.push_back(p);
  }
  return out;
}

std::vector<size_t> kicked(const std::vector<PeerRef>& peers) {
  std::vector<size_t> out;
  for (size_t i = 0; i < peers.size(); ++i)
    if (peers[i]->connectionState == ConnectionState::Disconnecting) out.push_back(i);
  return out;
}

TEST_F(Eth2NodeTest, TrimmingRanksBySubnetsAndSparesDirectPeers) {
  struct Case {
    const char* what;
    std::vector<PeerSpec> peers;
    int64_t count;
    int directPeer;  // index, -1 for none
    std::vector<size_t> kicked;
  } cases[] = {
      {"fewest subnets first", {{5}, {2}, {7}}, 1, -1, {1}},
      {"equal scores", {{3}, {9}, {3}}, 2, -1, {0, 2}},
      {"a direct peer is skipped and uses up no count", {{5}, {2}, {7}}, 1, 1, {0}},
      {"disconnected peers do not count", {{1, ConnectionState::Disconnected}, {4}, {6}}, 1, -1, {1}},
      // 3 without metadata > 2 div 2: nothing trimmed.
      {"too many peers without metadata", {{-1}, {-1}, {-1}, {1}, {2}}, 1, -1, {}},
      {"6 of 10 without metadata", {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {1}, {2}, {3}, {4}}, 1, -1, {}},
  };
  for (const Case& c : cases) {
    TestNode t(7, "svp-trim/1.0", false);
    auto peers = addPeers(t, c.peers);
    if (c.directPeer >= 0) t.node.addDirectPeer(peers[static_cast<size_t>(c.directPeer)]->peerId, {});
    const double before = p2ptest::counterValue(*networkingMetrics().cyclingKickedPeers);
    trimConnections(t.node, c.count);
    EXPECT_EQ(kicked(peers), c.kicked) << c.what;
    EXPECT_EQ(p2ptest::counterValue(*networkingMetrics().cyclingKickedPeers) - before,
              static_cast<double>(c.kicked.size()))
        << c.what;
    p2ptest::drain();
  }
}

TEST_F(Eth2NodeTest, TrimmingLoopTrimsDownToTheWantedPeersOnePerPass) {
  TestNode t(9, "svp-trimloop/1.0", false);
  t.node.setPeerLimits(2, t.node.peerLimit());
  auto peers = addPeers(t, {{3}, {1}, {4}, {2}, {5}});
  orvane::detail::setTestClockForTesting(true);
  Future<void> loop = peerTrimmerHeartbeat(&t.node);
  // Three surplus: one now, the next a third of a second later.
  p2ptest::drain();
  EXPECT_EQ(kicked(peers), std::vector<size_t>{1});
  orvane::detail::advanceTestClockForTesting(orvane::nanoseconds(333'333'332));
  EXPECT_EQ(kicked(peers).size(), 1u);
  orvane::detail::advanceTestClockForTesting(orvane::nanoseconds(1));
  EXPECT_EQ(kicked(peers), (std::vector<size_t>{1, 3}));
  // Two surplus: half a second; then at the target nothing more.
  orvane::detail::advanceTestClockForTesting(orvane::milliseconds(500));
  EXPECT_EQ(kicked(peers), (std::vector<size_t>{0, 1, 3}));
  orvane::detail::advanceTestClockForTesting(orvane::seconds(5));
  EXPECT_EQ(kicked(peers), (std::vector<size_t>{0, 1, 3}));
  orvane::detail::setTestClockForTesting(false);
  p2ptest::pumpAwait(orvane::cancelAndWait(loop));
  p2ptest::drain();
}

TEST_F(Eth2NodeTest, MetadataRequestsByAgeAndTheKickAfterFourFailures) {
  TestNode t(8, "svp-meta/1.0", false);
  // No connection behind these records: every request fails at once.
  auto peers = addPeers(t, {{-1}, {2}, {2}, {-1, ConnectionState::Disconnected}});
  peers[1]->lastMetadataTime = orvane::Moment::now() - orvane::seconds(1790);
  peers[2]->lastMetadataTime = orvane::Moment::now() - orvane::seconds(1801);
  p2ptest::pumpAwait(peerPingerPass(&t.node));
  EXPECT_EQ(peers[0]->failedMetadataRequests, 1);
  EXPECT_EQ(peers[1]->failedMetadataRequests, 0) << "metadata younger than 30 minutes is not asked again";
  EXPECT_EQ(peers[2]->failedMetadataRequests, 1);
  EXPECT_EQ(peers[3]->failedMetadataRequests, 0) << "only connected peers are asked";
  EXPECT_TRUE(peers[2]->metadata) << "a failure keeps the old metadata";
  for (int pass = 2; pass <= 3; ++pass) p2ptest::pumpAwait(peerPingerPass(&t.node));
  EXPECT_EQ(peers[0]->connectionState, ConnectionState::Connected);
  p2ptest::pumpAwait(peerPingerPass(&t.node));
  EXPECT_EQ(peers[0]->failedMetadataRequests, 4);
  EXPECT_EQ(peers[0]->connectionState, ConnectionState::Disconnecting) << "the fourth failure in a row kicks";
  EXPECT_TRUE(isSeen(t.node, peers[0]->peerId));

  EXPECT_EQ(trimmerPause(0), orvane::seconds(1));
  EXPECT_EQ(trimmerPause(-4), orvane::seconds(1));
  EXPECT_EQ(trimmerPause(3), orvane::nanoseconds(333'333'333));
  p2ptest::drain();
}

// ---- dials, workers, start and stop ----

TEST_F(Eth2NodeTest, DialsAdmitOrHoldThePeerFiveMinutes) {
  TestNode a(11, "svp-a/1.0"), b(12, "svp-b/1.0");
  p2ptest::await(a.node.switchRef()->start());
  a.started = true;
  p2ptest::await(b.node.switchRef()->start());
  b.started = true;
  a.node.setPeerLimits(a.node.peerTarget(), 10);
  const auto& m = networkingMetrics();
  const double ok0 = p2ptest::counterValue(*m.successfulDials), failed0 = p2ptest::counterValue(*m.failedDials);

  p2ptest::pumpAwait(dialPeer(&a.node, PeerAddr{b.id(), {p2ptest::listenAddr(b.node.switchRef())}}, 3), 20000);
  EXPECT_EQ(p2ptest::counterValue(*m.successfulDials), ok0 + 1);
  PeerRef pb = getPeer(a.node, b.id());
  httptest::loopUntil([&] { return a.node.poolRef()->hasPeer(b.id()); }, 20000);
  EXPECT_TRUE(a.node.poolRef()->hasPeer(b.id()));
  EXPECT_EQ(pb->direction, PeerType::Outgoing);
  // Pooled now: a second dial is not made.
  p2ptest::pumpAwait(dialPeer(&a.node, PeerAddr{b.id(), {p2ptest::listenAddr(b.node.switchRef())}}, 3), 20000);
  EXPECT_EQ(p2ptest::counterValue(*m.successfulDials), ok0 + 1);

  // A closed port: failed, counted, held 5 minutes.
  const PeerId nobody = randomPeerId(13);
  const auto closed = zeze2r::MultiAddress::init("/ip4/127.0.0.1/tcp/" + std::to_string(freePort(SOCK_STREAM))).value();
  p2ptest::pumpAwait(dialPeer(&a.node, PeerAddr{nobody, {closed}}, 4), 20000);
  EXPECT_EQ(p2ptest::counterValue(*m.failedDials), failed0 + 1);
  const std::optional<orvane::Moment> until = a.node.seenUntil(nobody);
  ASSERT_TRUE(until.has_value());
  const orvane::Duration held = *until - orvane::Moment::now();
  EXPECT_GT(held, orvane::seconds(299));
  EXPECT_LE(held, orvane::seconds(300));

  // An address off loopback never reaches the network in a test: the guard
  // refuses it and the dial fails like any other.
  const PeerId far = randomPeerId(18);
  const auto doc = zeze2r::MultiAddress::init(std::string_view("/ip4/192.0.2.1/tcp/9000")).value();
  EXPECT_NONFATAL_FAILURE(p2ptest::pumpAwait(dialPeer(&a.node, PeerAddr{far, {doc}}, 5), 20000),
                          "non-loopback address");
  EXPECT_TRUE(isSeen(a.node, far));

  // A worker with the pool full releases the peer id without dialling.
  a.node.setPeerLimits(a.node.peerTarget(), 1);
  const PeerId other = randomPeerId(17);
  p2ptest::pumpAwait(queueDial(&a.node, PeerAddr{other, {closed}}));
  EXPECT_TRUE(a.node.dialPending(other));
  Future<void> worker = connectWorker(&a.node, 0);
  httptest::loopUntil([&] { return !a.node.dialPending(other); }, 5000);
  EXPECT_FALSE(a.node.dialPending(other));
  EXPECT_FALSE(a.node.seenUntil(other).has_value()) << "not dialled";
  p2ptest::pumpAwait(orvane::cancelAndWait(worker));
  EXPECT_TRUE(worker.cancelled());
}

TEST_F(Eth2NodeTest, StartWithoutDiscoveryDialsTheBootstrapRecordsAndStopEndsEverything) {
  // Three bootstrap records, one without an address; both others on
  // closed loopback ports.
  std::vector<eth::enr::Record> records;
  std::vector<PeerId> ids;
  for (int i = 0; i < 3; ++i) {
    auto rng = p2ptest::seededRng(static_cast<uint8_t>(50 + i));
    auto keys = getRandomNetKeys(rng->drbg);
    auto r = i == 1 ? eth::enr::init(1, keys.seckey.skkey)
                    : eth::enr::init(1, keys.seckey.skkey, loopbackIp(), freePort(SOCK_STREAM));
    ASSERT_TRUE(r);
    records.push_back(r.value());
    ids.push_back(PeerId::init(keys.pubkey).value());
  }
  eth::discv5::NewProtocolArgs args;
  args.privKey = getRandomNetKeys(p2ptest::seededRng(60)->drbg).seckey.skkey;
  args.bootstrapRecords = records;
  args.rng = p2ptest::seededRng(61)->drbg;
  Eth2NodeParts parts = TestNode::parts(14, "svp-start/1.0");
  parts.discovery = eth::discv5::newProtocol(std::move(args));
  TestNode t(std::move(parts));
  t.node.setPeerLimits(10, 15);
  ASSERT_FALSE(t.node.discoveryIsEnabled()) << "a node built by hand has discovery off";

  p2ptest::await(startListening(&t.node));
  t.started = true;
  const double failed0 = p2ptest::counterValue(*networkingMetrics().failedDials);
  Future<void> started = start(&t.node);
  p2ptest::pumpAwait(started);
  EXPECT_EQ(t.node.connectWorkers().size(), 20u);
  EXPECT_TRUE(t.node.pingerRun());
  EXPECT_TRUE(t.node.trimmerRun());
  httptest::loopUntil([&] { return isSeen(t.node, ids[0]) && isSeen(t.node, ids[2]); }, 20000);
  EXPECT_TRUE(isSeen(t.node, ids[0]));
  EXPECT_TRUE(isSeen(t.node, ids[2]));
  EXPECT_FALSE(isSeen(t.node, ids[1])) << "a record without an address is not queued";
  EXPECT_EQ(p2ptest::counterValue(*networkingMetrics().failedDials), failed0 + 2);

  p2ptest::pumpAwait(stop(&t.node), 20000);
  t.started = false;
  for (const auto& w : t.node.connectWorkers()) EXPECT_TRUE(w.finished());
  EXPECT_TRUE(t.node.pingerRun().cancelled());
  EXPECT_TRUE(t.node.trimmerRun().cancelled());

  // A node never started stops at once.
  TestNode idle(15, "svp-idle/1.0", false);
  p2ptest::pumpAwait(stop(&idle.node));
  p2ptest::drain();
}

// A stop request while the switch starts ends the start as a cancellation,
// not as a port that cannot be opened, and the listener the switch had
// bound already is closed again.
TEST_F(Eth2NodeTest, StartListeningCutShortIsACancellationAndClosesItsListener) {
  // Its start waits until the service is stopped.
  class Hanging : public zeze2r::Service {
   public:
    Future<void> waiting;
    void setup(const zeze2r::HostViewRef&) override {}
    Future<void> start(const zeze2r::HostViewRef&) override {
      waiting = orvane::sleepAsync(orvane::seconds(3600));
      return waiting;
    }
    Future<void> stop(const zeze2r::HostViewRef&) override {
      co_await orvane::raises<>();
      if (waiting && !waiting.finished()) orvane::cancelSoon(waiting);
    }
  };
  const auto tcpPortFree = [](uint16_t port) { return nodetest::loopbackPortFree(SOCK_STREAM, port); };
  LightClientConf c = loopbackConf();
  c.tcpPort = freePort(SOCK_STREAM);
  Built b = build(24, c);
  ASSERT_TRUE(b.node);
  b.node->switchRef()->addService(std::make_shared<Hanging>());

  Future<void> listening = startListening(b.node.get());
  p2ptest::drain();
  ASSERT_FALSE(listening.finished());
  EXPECT_FALSE(tcpPortFree(c.tcpPort)) << "the transport listens while the service starts";
  orvane::cancelSoon(listening);
  EXPECT_EQ(p2ptest::outcome(listening), "cancelled");
  EXPECT_TRUE(tcpPortFree(c.tcpPort));
  finish(*b.node);
}

TEST_F(Eth2NodeTest, PeerCountGauge) {
  TestNode t(16, "svp-count/1.0", false);
  auto peers = addPeers(t, {{1}});
  t.node.poolRef()->peerCounter = [&] { onPeerCountChanged(t.node); };
  ASSERT_EQ(t.node.poolRef()->addPeerNoWait(peers[0], PeerType::Outgoing), PeerStatus::Success);
  EXPECT_EQ(networkingMetrics().peers->series({})[0].value, 1.0);
  p2ptest::drain();
}

// ---- the discovery loop ----

TEST_F(Eth2NodeTest, DiscoveryLoopFindsDialsAndAdmitsANodeOfItsFork) {
  // B: our node with a loopback record naming its TCP port, on every
  // subnet.
  LightClientConf bc = loopbackConf();
  bc.tcpPort = freePort(SOCK_STREAM);
  bc.udpPort = freePort(SOCK_DGRAM);
  Built b = build(21, bc);
  ASSERT_TRUE(b.node);
  // With no gossip peers every subnet is wanted: a candidate needs
  // attestation and sync committee subnets.
  ASSERT_TRUE(eth::discv5::updateRecord(
      *b.node->discoveryRef(), {{"attnets", std::vector<uint8_t>(8, 0xff)}, {"syncnets", std::vector<uint8_t>{0x0f}}}));
  const PeerId bId = b.node->switchRef()->peerInfo()->peerId;

  LightClientConf ac = loopbackConf();
  ac.bootstrapNodes = {eth::enr::toURI(b.node->discoveryRef()->localNode->record)};
  Built a = build(22, ac);
  ASSERT_TRUE(a.node);
  ASSERT_EQ(a.node->discoveryRef()->bootstrapRecords.size(), 1u);

  p2ptest::pumpAwait(startListening(b.node.get()), 20000);
  p2ptest::pumpAwait(start(b.node.get()), 20000);
  p2ptest::pumpAwait(startListening(a.node.get()), 20000);
  const auto t0 = std::chrono::steady_clock::now();
  p2ptest::pumpAwait(start(a.node.get()), 20000);
  httptest::loopUntil([&] { return a.node->poolRef()->hasPeer(bId); }, 30000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(a.node->poolRef()->hasPeer(bId));
  std::printf("start to first admitted peer: %lld ms\n", static_cast<long long>(ms.count()));
  PeerRef pb = getPeer(*a.node, bId);
  EXPECT_EQ(pb->connectionState, ConnectionState::Connected);
  EXPECT_EQ(pb->direction, PeerType::Outgoing);
  // The worker lets the peer id go once its dial has returned.
  httptest::loopUntil([&] { return a.node->pendingDialCount() == 0; }, 20000);
  EXPECT_EQ(a.node->pendingDialCount(), 0u);
  EXPECT_FALSE(isSeen(*a.node, bId));

  finish(*a.node);
  finish(*b.node);
}

// The discovery loop against independent peers: a @chainsafe/discv5 node
// and the JavaScript peer-to-peer node, sharing one secp256k1 key, so the
// record found names the node that answers on TCP.
TEST_F(Eth2NodeTest, DiscoveryLoopAdmitsTheJsNodeItFinds) {
  const std::string keyHex(64, '7');
  const RuntimeConfig cfg = testConfig();
  auto digests = ForkDigests::init(cfg, Eth2Digest{});
  const NodeForkIds ids = nodeForkIds(cfg, *digests, Eth2Digest{}, 1);
  p2ptest::JsPeer tcpPeer(
      {"reqresp", "--key-hex", keyHex, "--fork-digest", utils::toHex(digests->bellatrix.data), "--head-slot", "40"});
  ASSERT_TRUE(tcpPeer.hello.contains("peerId")) << tcpPeer.hello.dump();
  const PeerId jsId = PeerId::init(std::string_view(tcpPeer.hello["peerId"].get<std::string>())).value();
  const std::string addr = zeze2r::toString(tcpPeer.address());
  const uint16_t tcpPort = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind('/') + 1)));

  // Node 0 answers on TCP; node 1 names another fork digest, node 2 no
  // TCP port: both are found too, and neither is dialled.
  httptest::Peer disc({"node", (svptest::interopDir() / "discv5_peer.mjs").string(), "3", "--key", keyHex});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(disc.readLineLooping(30000).starts_with("node " + std::to_string(i)));
  ASSERT_EQ(disc.readLineLooping(30000), "ready");
  char portHex[5];
  std::snprintf(portHex, sizeof portHex, "%04x", tcpPort);
  ENRForkID otherFork = ids.forkId;
  otherFork.fork_digest.data[0] ^= 0xff;
  const std::string subnets[] = {"attnets ffffffffffffffff", "syncnets 0f"};
  const std::vector<std::string> sets[] = {
      {"eth2 " + utils::toHex(ssz_serialization::encode(ids.forkId)), subnets[0], subnets[1],
       "tcp " + std::string(portHex)},
      {"eth2 " + utils::toHex(ssz_serialization::encode(otherFork)), subnets[0], subnets[1],
       "tcp " + std::string(portHex)},
      {"eth2 " + utils::toHex(ssz_serialization::encode(ids.forkId)), subnets[0], subnets[1]},
  };
  std::vector<std::string> records(3);
  for (int i = 0; i < 3; ++i)
    for (const std::string& set : sets[i]) {
      ASSERT_TRUE(disc.writeLine(std::to_string(i) + " set " + set));
      const std::string reply = disc.readLineLooping(30000);
      ASSERT_TRUE(reply.starts_with("ok enr:")) << reply;
      records[static_cast<size_t>(i)] = reply.substr(3);
    }
  std::vector<PeerId> found;
  for (const auto& r : records) {
    auto parsed = eth::enr::fromURI(r);
    ASSERT_TRUE(parsed);
    found.push_back(PeerId::init(zeze2r::PublicKey{zeze2r::PKScheme::Secp256k1, parsed.value().publicKey}).value());
  }
  ASSERT_EQ(found[0], jsId) << "one key behind both peers";

  LightClientConf ac = loopbackConf();
  ac.bootstrapNodes = records;
  Built a = build(23, ac);
  ASSERT_TRUE(a.node);
  p2ptest::pumpAwait(startListening(a.node.get()), 20000);
  const auto t0 = std::chrono::steady_clock::now();
  p2ptest::pumpAwait(start(a.node.get()), 20000);
  httptest::loopUntil([&] { return a.node->poolRef()->hasPeer(jsId); }, 30000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(a.node->poolRef()->hasPeer(jsId));
  std::printf("start to first admitted JS peer: %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_EQ(getPeer(*a.node, jsId)->direction, PeerType::Outgoing);
  // By then the lookup has returned all three: the other two were skipped.
  for (size_t i : {size_t{1}, size_t{2}}) {
    EXPECT_FALSE(a.node->peerRecords().contains(found[i])) << "node " << i << " was dialled";
    EXPECT_FALSE(a.node->seenUntil(found[i]).has_value()) << "node " << i << " was dialled";
  }
  finish(*a.node);
}

}  // namespace
}  // namespace rrtest
