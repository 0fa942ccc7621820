// The light-client request/response server over a stream that keeps what
// it writes: bootstraps and updates from a light-client data database, the
// context bytes of their epochs, the range clamp, the latest finality and
// optimistic updates, quota charges, bad requests and a store that stopped
// serving. The expected payloads are built here from the stored parts.
#include "beacon_chain/sync/light_client_protocol_server.hpp"
#include "beacon_db_support.hpp"
#include "dag_support.hpp"
#include "reqresp_node_fixture.hpp"
#include "strelko/level_filter.hpp"

namespace rrtest {
namespace {

// The chunks of an answer: result byte, context bytes of a success chunk,
// payload.
struct Chunk {
  int code = -1;
  ForkDigest context;
  Bytes payload;
};
std::vector<Chunk> chunksOf(const Bytes& all) {
  std::vector<Chunk> out;
  size_t pos = 0;
  while (pos < all.size()) {
    Chunk c;
    c.code = all[pos++];
    if (c.code == 0) {
      if (pos + 4 > all.size()) break;
      std::copy(all.begin() + pos, all.begin() + pos + 4, c.context.data.begin());
      pos += 4;
    }
    uint64_t len = 0;
    for (int shift = 0; pos < all.size(); shift += 7) {
      const uint8_t b = all[pos++];
      len |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    auto r = readFramedPayload(std::span<const uint8_t>(all).subspan(pos), len);
    if (!r) break;
    c.payload = r.value().payload;
    pos += r.value().consumed;
    out.push_back(std::move(c));
  }
  return out;
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

SyncCommittee committeeMarked(uint8_t mark) {
  SyncCommittee c{};
  c.pubkeys.data[0].data[0] = mark;
  c.aggregate_pubkey.data[1] = mark;
  return c;
}

template <LCF K>
LcHeader<K> headerAt(Slot slot) {
  LcHeader<K> h{};
  h.beacon.slot = slot;
  h.beacon.proposer_index = 5;
  h.beacon.state_root.data[0] = uint8_t(slot);
  return h;
}

template <LCF K>
LcUpdate<K> updateAt(Slot attested, uint8_t bits) {
  LcUpdate<K> u{};
  u.attested_header = headerAt<K>(attested);
  u.sync_aggregate.sync_committee_bits.bytes[0] = bits;
  u.signature_slot = attested + 1;
  return u;
}

class LightClientServer : public p2ptest::StreamTest {
 protected:
  LightClientServer() {
    dag->cfg = t.node.runtimeConfig();
    dag->forkDigests = t.node.forkDigestTable();
    dag->db = bdb.db.get();
    dag->lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(bdb->db).expect("lc db"));
    dag->lcDataStore.serve = true;
    dag->lcDataStore.maxPeriods = 1000;
    // Head and finalized head at slot 100000: head period 12.
    Eth2Digest headRoot;
    headRoot.data[0] = 0xaa;
    auto head = dagtest::addBlockRef(*dag, BlockId{100000, headRoot}, nullptr);
    dag->head = head;
    dag->finalizedHead = BlockSlot{head, 100000};
    registerLightClientServer(t.node, *dag);
  }
  ~LightClientServer() override = default;

  LightClientDataDB& lcdb() { return *dag->lcDataStore.db; }
  PeerRef connectedPeer(uint32_t n) {
    PeerRef p = getPeer(t.node, peerIdOf(n));
    p->connectionState = ConnectionState::Connected;
    p->score = 300;
    p->quota = orvane::newTokenBucket(1'000'000, orvane::seconds(5));
    return p;
  }
  orvane::Ref<p2ptest::CaptureStream> streamFrom(uint32_t n, const Bytes& data, bool open = false) {
    auto s = p2ptest::CaptureStream::create();
    s->peerId = peerIdOf(n);
    feed(s, data, !open);
    return s;
  }
  template <class T>
  std::vector<Chunk> serve(uint32_t peer, std::string_view id, IncomingService<T> svc, const Bytes& data) {
    auto s = streamFrom(peer, data, /*open=*/std::is_same_v<T, EmptyRequest>);
    EXPECT_EQ(p2ptest::outcome(handleIncomingStream<T>(&t.node, s, std::string(id), std::move(svc))), "ok");
    EXPECT_TRUE(s->closed());
    return chunksOf(joined(s->writes));
  }
  std::vector<Chunk> bootstrap(uint32_t peer, const Eth2Digest& root) {
    return serve(peer, lightClientBootstrapProtocolId, lightClientBootstrapService(),
                 request(Bytes(root.data.begin(), root.data.end())));
  }
  std::vector<Chunk> range(uint32_t peer, uint64_t start, uint64_t count) {
    return serve(peer, lightClientUpdatesByRangeProtocolId, lightClientUpdatesByRangeService(),
                 request(ssz_serialization::encode(LightClientUpdatesByRangeRequest{start, count})));
  }
  // A stored header with its committee and branch; the bootstrap expected.
  template <LCF K, BranchFork B>
  Bytes storeBootstrap(const LcHeader<K>& h, uint8_t mark) {
    LcBootstrap<K> b{};
    b.header = h;
    b.current_sync_committee = committeeMarked(mark);
    for (size_t i = 0; i < b.current_sync_committee_branch.size(); ++i)
      b.current_sync_committee_branch[i].data[0] = uint8_t(mark + i);
    putHeader<K>(lcdb(), h);
    putSyncCommittee(lcdb(), syncCommitteePeriod(h.beacon.slot), b.current_sync_committee);
    putCurrentSyncCommitteeBranch(lcdb(), h.beacon.slot, b.current_sync_committee_branch);
    return ssz_serialization::encode(b);
  }

  dbtest::TempDb bdb;
  // Capella from epoch 256, so the epochs either side of slot 8192 differ.
  static RuntimeConfig capellaAt256() {
    RuntimeConfig cfg = testConfig();
    cfg.CAPELLA_FORK_EPOCH = 256;
    return cfg;
  }
  TestNode t{TestNode::parts(31, "svp-lc-server-test/1.0", capellaAt256()), /*mount=*/false};
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
};

TEST_F(LightClientServer, BootstrapsWithTheDigestOfTheirEpoch) {
  const auto h1 = headerAt<LCF::Altair>(8191);
  const auto h2 = headerAt<LCF::Capella>(8192);
  const Bytes want1 = storeBootstrap<LCF::Altair, BranchFork::Altair>(h1, 1);
  const Bytes want2 = storeBootstrap<LCF::Capella, BranchFork::Altair>(h2, 2);
  connectedPeer(1);

  auto got = bootstrap(1, ssz_serialization::hashTreeRoot(h1.beacon));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 0);
  EXPECT_EQ(got[0].context, forkDigestAtEpoch(t.node, 255));
  EXPECT_EQ(got[0].context, t.node.forkDigestTable()->bellatrix);
  EXPECT_EQ(got[0].payload, want1);

  got = bootstrap(1, ssz_serialization::hashTreeRoot(h2.beacon));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].context, t.node.forkDigestTable()->capella);
  EXPECT_EQ(got[0].payload, want2);

  // A root nobody knows; a header whose branch is missing.
  got = bootstrap(1, Eth2Digest{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 3);
  EXPECT_EQ(text(got[0].payload), "LC bootstrap unavailable");
  const auto h3 = headerAt<LCF::Capella>(9000);
  putHeader<LCF::Capella>(lcdb(), h3);
  std::string log;
  {
    strelko::updateLogLevel("DEBUG");
    log = dbtest::logOf([&] { got = bootstrap(1, ssz_serialization::hashTreeRoot(h3.beacon)); });
  }
  EXPECT_EQ(got.at(0).code, 3);
  EXPECT_NE(log.find("LC bootstrap unavailable: Committee branch not cached"), std::string::npos) << log;
}

// A bootstrap asked for again while the database is unchanged is served
// from the store's cache; after every kind of change to its header,
// committee or branch (through the store, plain SQL, a rollback, a delete)
// it is what the tables hold, and the DAG's own refusals still apply to it.
TEST_F(LightClientServer, BootstrapsFollowEveryChangeOfTheirParts) {
  using K = std::integral_constant<LCF, LCF::Capella>;
  const auto h = headerAt<K::value>(9000);
  const Eth2Digest root = ssz_serialization::hashTreeRoot(h.beacon);
  const SyncCommitteePeriod period = syncCommitteePeriod(h.beacon.slot);
  LcBootstrap<K::value> want{};
  ssz_serialization::readSszValue(storeBootstrap<K::value, BranchFork::Altair>(h, 1), want);
  connectedPeer(1);
  // The payload served, or none when refused.
  auto served = [&]() -> std::optional<Bytes> {
    const auto got = bootstrap(1, root);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty() || got[0].code != 0) return std::nullopt;
    EXPECT_EQ(got[0].context, t.node.forkDigestTable()->capella);
    return got[0].payload;
  };
  auto branchBytes = [](uint8_t mark) {
    Bytes b(5 * 32);
    for (size_t i = 0; i < 5; ++i) b[32 * i] = uint8_t(mark + i);
    return b;
  };
  auto setBranch = [&](uint8_t mark) {
    for (size_t i = 0; i < 5; ++i) {
      want.current_sync_committee_branch[i] = Eth2Digest{};
      want.current_sync_committee_branch[i].data[0] = uint8_t(mark + i);
    }
  };
  ASSERT_EQ(served(), ssz_serialization::encode(want));
  ASSERT_TRUE(lcdb().bootstrapCache.peek(root.data)) << "the bootstrap must have been kept";
  bool available = true;
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"served again", [] {}},
      {"the header rewritten through the store",
       [&] {
         want.header.execution.block_number = 77;
         putHeader<K::value>(lcdb(), want.header);
       }},
      {"the committee rewritten through the store",
       [&] {
         want.current_sync_committee = committeeMarked(2);
         putSyncCommittee(lcdb(), period, want.current_sync_committee);
       }},
      {"the branch rewritten by SQL on the same connection",
       [&] {
         setBranch(30);
         eth::exec(lcdb().currentBranches[1].putStmt, {int64_t(h.beacon.slot), branchBytes(30)}).expect("put");
       }},
      {"changes rolled back",
       [&] {
         try {
           const LightClientDataTransaction tx(lcdb());
           putSyncCommittee(lcdb(), period, committeeMarked(4));
           eth::exec(lcdb().currentBranches[1].putStmt, {int64_t(h.beacon.slot), branchBytes(40)}).expect("put");
           throw results::CatchableError("interrupted");
         } catch (const results::CatchableError&) {
         }
       }},
      {"the branch deleted by SQL",
       [&] {
         eth::exec(bdb->db, "DELETE FROM lc_altair_current_branches;").expect("delete");
         available = false;
       }},
      {"the branch written again",
       [&] {
         setBranch(50);
         eth::exec(lcdb().currentBranches[1].putStmt, {int64_t(h.beacon.slot), branchBytes(50)}).expect("put");
         available = true;
       }},
      {"the block no longer finalized",
       [&] {
         Eth2Digest older;
         older.data[0] = 0xbb;
         dag->finalizedHead =
             BlockSlot{dagtest::addBlockRef(*dag, BlockId{h.beacon.slot - 1, older}, nullptr), h.beacon.slot - 1};
         available = false;
       }},
      {"finalized again",
       [&] {
         dag->finalizedHead = BlockSlot{dag->head, dag->head->bid.slot};
         available = true;
       }},
  };
  for (const auto& c : changes) {
    c.apply();
    for (int i = 0; i < 2; ++i) {
      if (available) EXPECT_EQ(served(), ssz_serialization::encode(want)) << c.name;
      else EXPECT_EQ(served(), std::nullopt) << c.name;
    }
  }
}

TEST_F(LightClientServer, UpdatesByRangeClampedAndCharged) {
  struct Row {
    uint64_t headPeriod, start, reqCount, count;
  };
  for (const Row r : {Row{12, 10, 5, 3}, Row{12, 12, 1, 1}, Row{12, 13, 5, 0}, Row{500, 0, ~uint64_t{0}, 128},
                      Row{12, 3, 0, 0}, Row{~uint64_t{0}, ~uint64_t{0}, 5, 1}})
    EXPECT_EQ(servedUpdateCount(r.headPeriod, r.start, r.reqCount), r.count) << r.start << " " << r.reqCount;

  // Periods 4 and 6 hold updates, 3 and 5 none, and period 2 one without
  // participants, which is never served.
  putBestUpdate(lcdb(), 4, ForkedLightClientUpdate::of<LCF::Altair>(updateAt<LCF::Altair>(4 * 8192 + 10, 3)));
  putBestUpdate(lcdb(), 6, ForkedLightClientUpdate::of<LCF::Capella>(updateAt<LCF::Capella>(6 * 8192 + 10, 1)));
  // Frozen time: the balances are exact.
  p2ptest::TestClock clock;
  refillNow(*t.node.requestQuota());
  PeerRef p = connectedPeer(1);
  const auto nodeBefore = t.node.requestQuota()->budget;
  auto got = range(1, 3, 4);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, ssz_serialization::encode(updateAt<LCF::Altair>(4 * 8192 + 10, 3)));
  EXPECT_EQ(got[0].context, t.node.forkDigestTable()->capella);  // epoch 1024
  EXPECT_EQ(got[1].payload, ssz_serialization::encode(updateAt<LCF::Capella>(6 * 8192 + 10, 1)));
  EXPECT_EQ(got[1].context, t.node.forkDigestTable()->capella);
  EXPECT_EQ(p->quota->budget, 1'000'000 - requestQuotaCost - 2 * lightClientUpdateCost);
  EXPECT_EQ(t.node.requestQuota()->budget, nodeBefore - 2 * lightClientUpdateCost);

  // Past the head's period, and the all-ones count: served up to the head.
  EXPECT_TRUE(range(1, 13, 1).empty());
  EXPECT_EQ(range(1, 0, ~uint64_t{0}).size(), 2u);

  // Rows too short for their fork's layout, or a variable header whose
  // offset is not where the fixed part ends, are not sent as they are.
  std::vector<uint8_t> bad = ssz_serialization::encode(updateAt<LCF::Capella>(5 * 8192 + 10, 1));
  bad[0] ^= 4;
  eth::exec(lcdb().bestUpdates.putStmt, {int64_t(5), int64_t(LCF::Capella), bad}).expect("row");
  eth::exec(lcdb().bestUpdates.putStmt, {int64_t(3), int64_t(LCF::Altair), Bytes{1, 2, 3}}).expect("row");
  Bytes longer = ssz_serialization::encode(updateAt<LCF::Altair>(7 * 8192 + 10, 3));
  longer.push_back(0);
  eth::exec(lcdb().bestUpdates.putStmt, {int64_t(7), int64_t(LCF::Altair), longer}).expect("row");
  EXPECT_EQ(range(1, 3, 5).size(), 2u);
  EXPECT_EQ(getBestUpdate(lcdb(), 5).kind(), LCF::None);
}

TEST_F(LightClientServer, StoredUpdatesWithABrokenOffsetAreNotServed) {
  // Every offset of a stored capella update, its headers' and their
  // execution headers' included; the decoder must refuse each row too.
  using UL = ssz_serialization::SszCodec<LcUpdate<LCF::Capella>>::Layout;
  using HL = ssz_serialization::SszCodec<LcHeader<LCF::Capella>>::Layout;
  using EL = ssz_serialization::SszCodec<decltype(LcHeader<LCF::Capella>{}.execution)>::Layout;
  auto u = updateAt<LCF::Capella>(5 * 8192 + 10, 1);
  u.finalized_header = headerAt<LCF::Capella>(5 * 8192);
  const Bytes good = ssz_serialization::encode(u);
  auto offsetAt = [&](size_t pos) { return size_t(ssz_serialization::codec::loadOffset(good.data() + pos)); };
  const size_t finalizedAt = offsetAt(UL::varPositions[1]);
  struct Case {
    const char* name;
    size_t pos, value;
  };
  const Case cases[] = {
      {"second offset past the end", UL::varPositions[1], good.size() + 1},
      {"second offset before the first", UL::varPositions[1], UL::fixedPart - 1},
      {"attested execution offset", UL::fixedPart + HL::varPositions[0], HL::fixedPart + 1},
      {"finalized extra-data offset past its end", finalizedAt + HL::fixedPart + EL::varPositions[0],
       good.size() - finalizedAt + 1},
  };
  connectedPeer(1);
  strelko::updateLogLevel("DEBUG");
  for (const Case& c : cases) {
    Bytes bad = good;
    ssz_serialization::codec::storeOffset(bad.data() + c.pos, c.value);
    eth::exec(lcdb().bestUpdates.putStmt, {int64_t(5), int64_t(LCF::Capella), bad}).expect("row");
    std::vector<Chunk> got;
    const std::string log = dbtest::logOf([&] { got = range(1, 5, 1); });
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_NE(log.find("LC data store corrupted"), std::string::npos) << c.name << log;
    EXPECT_EQ(getBestUpdate(lcdb(), 5).kind(), LCF::None) << c.name;
  }
  eth::exec(lcdb().bestUpdates.putStmt, {int64_t(5), int64_t(LCF::Capella), good}).expect("row");
  const auto got = range(1, 5, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, good);
}

TEST_F(LightClientServer, ReplayForAMissingCommitteePaidFirstAndNotRepeated) {
  // Not on demand: a stored header and branch whose period has no stored
  // committee, which only a replay to the canonical block at the period's
  // start would give; it fails, as the database holds no state.
  putFinalizedBlock(*bdb, 8000, Eth2Digest{{0x80}});
  putFinalizedBlock(*bdb, 100000, dag->head->bid.root);
  const auto h = headerAt<LCF::Capella>(9000);
  putHeader<LCF::Capella>(lcdb(), h);
  putCurrentSyncCommitteeBranch(lcdb(), 9000, CurrentSyncCommitteeBranch<BranchFork::Altair>{});
  p2ptest::TestClock clock;
  refillNow(*t.node.requestQuota());
  PeerRef p = connectedPeer(1);
  strelko::updateLogLevel("DEBUG");
  const Eth2Digest root = ssz_serialization::hashTreeRoot(h.beacon);
  std::vector<Chunk> got;
  std::string log = dbtest::logOf([&] { got = bootstrap(1, root); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 3);
  EXPECT_NE(log.find("Request for pruned historical state"), std::string::npos) << log;
  EXPECT_NE(log.find("Current sync committee failed to load unexpectedly"), std::string::npos) << log;
  int64_t spent = requestQuotaCost + lightClientBootstrapCost;
  EXPECT_EQ(p->quota->budget, 1'000'000 - spent);
  EXPECT_GT(dag->lcDataStore.cache.tailSlot, 8192u);
  // Asked again: the failure is remembered, nothing is replayed or charged
  // beyond the request.
  log = dbtest::logOf([&] { got = bootstrap(1, root); });
  EXPECT_EQ(got.at(0).code, 3);
  EXPECT_EQ(log.find("unexpectedly"), std::string::npos) << log;
  EXPECT_NE(log.find("LC bootstrap unavailable: Sync committee not cached"), std::string::npos) << log;
  spent += requestQuotaCost;
  EXPECT_EQ(p->quota->budget, 1'000'000 - spent);
}

TEST_F(LightClientServer, AComputedPeriodIsRememberedOnlyOnceCommitted) {
  // On demand, period 1 ends below the tail: computed as empty, which
  // replaces a stale update, inside a transaction that then rolls back.
  dag->lcDataStore.importMode = LightClientDataImportMode::OnDemand;
  dag->tail = BlockId{6 * 8192 + 5, Eth2Digest{{0x66}}};
  putBestUpdate(lcdb(), 1, ForkedLightClientUpdate::of<LCF::Altair>(updateAt<LCF::Altair>(8192 + 10, 7)));
  try {
    const LightClientDataTransaction transaction(lcdb());
    EXPECT_EQ(getLightClientUpdateForPeriod(*dag, 1).kind(), LCF::None);
    EXPECT_EQ(getBestUpdate(lcdb(), 1).kind(), LCF::None);
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  ASSERT_EQ(getBestUpdate(lcdb(), 1).kind(), LCF::Altair);
  // Not taken as computed: searched again, the stale update replaced.
  strelko::updateLogLevel("DEBUG");
  const std::string log = dbtest::logOf([&] { EXPECT_EQ(getLightClientUpdateForPeriod(*dag, 1).kind(), LCF::None); });
  EXPECT_NE(log.find("Computing best historic LC update"), std::string::npos) << log;
  EXPECT_EQ(getBestUpdate(lcdb(), 1).kind(), LCF::None);
}

TEST_F(LightClientServer, StoredUpdatesReadInPlaceForEveryFork) {
  // The attested slot and the participation bits are read from the stored
  // bytes at their fork's positions; the bytes are the update's encoding.
  struct Want {
    LCF kind;
    Slot attested;
    Bytes ssz;
  };
  std::vector<Want> wants;
  auto store = [&]<LCF K>(uint64_t period, Slot attested) {
    auto u = updateAt<K>(attested, 0x10);
    u.finalized_header = headerAt<K>(attested - 64);
    u.sync_aggregate.sync_committee_signature.data[95] = 0x5a;
    putBestUpdate(lcdb(), period, ForkedLightClientUpdate::of<K>(u));
    wants.push_back({K, attested, ssz_serialization::encode(u)});
  };
  store.operator()<LCF::Altair>(1, 8192 + 77);
  store.operator()<LCF::Capella>(2, 2 * 8192 + 1234);
  store.operator()<LCF::Deneb>(3, 3 * 8192 + 4321);
  store.operator()<LCF::Electra>(4, 4 * 8192 + 999);
  store.operator()<LCF::Gloas>(5, 5 * 8192 + 8191);
  for (uint64_t period = 1; period <= 5; ++period) {
    Want got{LCF::None, 0, {}};
    EXPECT_TRUE(withLightClientUpdateForPeriod(*dag, period, [&](LCF k, Slot s, std::span<const uint8_t> b) {
      got = {k, s, Bytes(b.begin(), b.end())};
    })) << period;
    EXPECT_EQ(got.kind, wants[period - 1].kind) << period;
    EXPECT_EQ(got.attested, wants[period - 1].attested) << period;
    EXPECT_EQ(got.ssz, wants[period - 1].ssz) << period;
  }
  // A row without participants (only a raw write can store one) is never
  // served.
  auto silent = updateAt<LCF::Deneb>(6 * 8192, 0);
  eth::exec(lcdb().bestUpdates.putStmt, {int64_t(6), int64_t(LCF::Deneb), ssz_serialization::encode(silent)})
      .expect("row");
  EXPECT_FALSE(withLightClientUpdateForPeriod(*dag, 6, [](LCF, Slot, std::span<const uint8_t>) {}));
  EXPECT_EQ(getLightClientUpdateForPeriod(*dag, 6).kind(), LCF::None);
}

TEST_F(LightClientServer, OnDemandWorkPaidFirstAndNothingBelowTheTailIsAlarming) {
  // Strict verification on, and a tail in period 6: nothing a peer asks
  // about below it may reach the DAG's consistency checks.
  dag->updateFlags = UpdateFlags(UpdateFlag::strictVerification);
  dag->lcDataStore.importMode = LightClientDataImportMode::OnDemand;
  Eth2Digest tailRoot;
  tailRoot.data[0] = 0x66;
  dag->tail = BlockId{6 * 8192 + 5, tailRoot};
  const auto old = headerAt<LCF::Capella>(9000);
  putHeader<LCF::Capella>(lcdb(), old);

  p2ptest::TestClock clock;
  refillNow(*t.node.requestQuota());
  PeerRef p = connectedPeer(1);
  strelko::updateLogLevel("DEBUG");
  std::vector<Chunk> got;
  std::string log = dbtest::logOf([&] { got = bootstrap(1, ssz_serialization::hashTreeRoot(old.beacon)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 3);
  EXPECT_EQ(text(got[0].payload), "LC bootstrap unavailable");
  EXPECT_NE(log.find("LC bootstrap unavailable: Sync committee not cached"), std::string::npos) << log;
  EXPECT_EQ(log.find("unexpectedly"), std::string::npos) << log;
  // A root nobody knows costs the bootstrap too: the work came first.
  got = bootstrap(1, Eth2Digest{});
  EXPECT_EQ(got.at(0).code, 3);
  int64_t spent = 2 * (requestQuotaCost + lightClientBootstrapCost);
  EXPECT_EQ(p->quota->budget, 1'000'000 - spent);

  // Periods 0 to 2 end below the tail: searched once, stored empty, every
  // period paid for before its search.
  log = dbtest::logOf([&] { got = range(1, 0, 3); });
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Computing best historic LC update"), std::string::npos) << log;
  EXPECT_EQ(log.find("unexpectedly"), std::string::npos) << log;
  spent += requestQuotaCost + 3 * lightClientUpdateCost;
  EXPECT_EQ(p->quota->budget, 1'000'000 - spent);
  EXPECT_EQ(dag->lcDataStore.cache.tailSlot, 0u);
  // The same windows again: answered from the database, no new search.
  log = dbtest::logOf([&] { got = range(1, 0, 3); });
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(log.find("Computing best historic LC update"), std::string::npos) << log;
  // A stored update of such a period is served from the database.
  putBestUpdate(lcdb(), 1, ForkedLightClientUpdate::of<LCF::Altair>(updateAt<LCF::Altair>(8192 + 10, 7)));
  EXPECT_EQ(range(1, 1, 1).size(), 1u);
  // A window that moved is searched again (and the stale update replaced).
  dag->tail.slot += 1;
  log = dbtest::logOf([&] { got = range(1, 1, 1); });
  EXPECT_TRUE(got.empty());
  EXPECT_NE(log.find("Computing best historic LC update"), std::string::npos) << log;
}

TEST_F(LightClientServer, FinalityAndOptimisticFromTheLatestUpdate) {
  connectedPeer(1);
  auto finality = [&] { return serve(1, lightClientFinalityUpdateProtocolId, lightClientFinalityUpdateService(), {}); };
  auto optimistic = [&] {
    return serve(1, lightClientOptimisticUpdateProtocolId, lightClientOptimisticUpdateService(), {});
  };
  // Nothing yet, then an update without participants: both unavailable.
  for (int round = 0; round < 2; ++round) {
    auto f = finality();
    auto o = optimistic();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(f[0].code, 3);
    EXPECT_EQ(text(f[0].payload), "LC finality update unavailable");
    EXPECT_EQ(o[0].code, 3);
    EXPECT_EQ(text(o[0].payload), "LC optimistic update unavailable");
    LcFinalityUpdate<LCF::Electra> cleared{};
    cleared.attested_header.beacon.slot = 300 * 32;
    dag->lcDataStore.cache.latest = ForkedLightClientFinalityUpdate::of<LCF::Electra>(cleared);
  }

  LcFinalityUpdate<LCF::Electra> u{};
  u.attested_header = headerAt<LCF::Electra>(300 * 32 + 3);
  u.finalized_header = headerAt<LCF::Electra>(290 * 32);
  u.finality_branch[0].data[0] = 9;
  u.sync_aggregate.sync_committee_bits.bytes[63] = 0x80;
  u.sync_aggregate.sync_committee_signature.data[0] = 0xc0;
  u.signature_slot = 300 * 32 + 4;
  dag->lcDataStore.cache.latest = ForkedLightClientFinalityUpdate::of<LCF::Electra>(u);
  auto f = finality();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].payload, ssz_serialization::encode(u));
  EXPECT_EQ(f[0].context, t.node.forkDigestTable()->capella);  // epoch 300
  LcOptimisticUpdate<LCF::Electra> want{};
  want.attested_header = u.attested_header;
  want.sync_aggregate = u.sync_aggregate;
  want.signature_slot = u.signature_slot;
  auto o = optimistic();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].code, 0);
  EXPECT_EQ(o[0].payload, ssz_serialization::encode(want));
}

TEST_F(LightClientServer, BadRequestsQuotaAndAStoreThatStoppedServing) {
  const Eth2Digest root = ssz_serialization::hashTreeRoot(headerAt<LCF::Altair>(100).beacon);
  const Bytes good = request(Bytes(root.data.begin(), root.data.end()));
  const Bytes rangeReq = request(ssz_serialization::encode(LightClientUpdatesByRangeRequest{0, 1}));
  struct Case {
    const char* name;
    bool isRange;
    Bytes bytes;
    std::string text;
    int64_t scoreAfter;
  };
  const std::vector<Case> cases = {
      {"extra byte", false, cat({good, {0x01}}), "Extra bytes after payload", -200},
      {"zero size", false, {0x00}, "The request chunk cannot have a size of zero", -200},
      {"33 for a root", false, cat({{33}, Bytes(good.begin() + 1, good.end())}),
       "The chunk size exceed the maximum allowed", -200},
      {"17 for a range", true, cat({{17}, Bytes(rangeReq.begin() + 1, rangeReq.end())}),
       "The chunk size exceed the maximum allowed", -200},
      {"closed inside the prefix", false, {0x80}, "Incomplete request", 250},
      {"cut inside the payload", false, Bytes(good.begin(), good.end() - 3), "Failed to decompress snappy payload",
       -200},
  };
  p2ptest::TestClock clock;
  uint32_t n = 10;
  for (const auto& c : cases) {
    PeerRef p = connectedPeer(++n);
    auto got = c.isRange ? serve(n, lightClientUpdatesByRangeProtocolId, lightClientUpdatesByRangeService(), c.bytes)
                         : serve(n, lightClientBootstrapProtocolId, lightClientBootstrapService(), c.bytes);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].code, 1) << c.name;
    EXPECT_EQ(text(got[0].payload), c.text) << c.name;
    EXPECT_EQ(p->score, c.scoreAfter) << c.name;
    EXPECT_EQ(p->quota->budget, 1'000'000 - requestQuotaCost) << c.name;
  }

  // Five bootstraps of one peer at a full bucket: each costs 225000, so the
  // fifth waits for the bucket to refill.
  const auto h = headerAt<LCF::Altair>(800);
  storeBootstrap<LCF::Altair, BranchFork::Altair>(h, 7);
  const Eth2Digest hr = ssz_serialization::hashTreeRoot(h.beacon);
  connectedPeer(2);
  const auto& throttled = networkingMetrics().reqrespMessagesThrottled;
  const double before = p2ptest::valueOf(throttled, {"light_client_bootstrap/1"});
  std::vector<orvane::Ref<p2ptest::CaptureStream>> streams;
  std::vector<Future<void>> served;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(streamFrom(2, request(Bytes(hr.data.begin(), hr.data.end()))));
    served.push_back(handleIncomingStream<Eth2Digest>(
        &t.node, streams.back(), std::string(lightClientBootstrapProtocolId), lightClientBootstrapService()));
  }
  p2ptest::drain();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chunksOf(joined(streams[i]->writes)).size(), 1u) << i;
  EXPECT_TRUE(streams[4]->writes.empty());
  EXPECT_EQ(p2ptest::valueOf(throttled, {"light_client_bootstrap/1"}), before + 1);
  clock.advance(orvane::seconds(2));
  p2ptest::drain();
  EXPECT_EQ(chunksOf(joined(streams[4]->writes)).size(), 1u);

  // Mounted for a serving DAG that stops serving: refused, not a crash.
  dag->lcDataStore.serve = false;
  connectedPeer(3);
  auto got = bootstrap(3, hr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 3);
  EXPECT_EQ(text(got[0].payload), "LC data not served");
  p2ptest::drain();
}

TEST(LightClientServerText, ErrorTextsCutAtACharacterBoundary) {
  const std::string ascii(1000, 'x');
  EXPECT_EQ(errorMsgOf(ascii).bytes.size(), 256u);
  // A two-byte character across the limit is left out whole.
  const std::string accented = std::string(255, 'a') + "\xc3\xa9" + std::string(700, 'b');
  const auto cut = errorMsgOf(accented).bytes;
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.back(), 'a');
  // A three-byte character ending exactly at the limit stays.
  const std::string fits = std::string(253, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(errorMsgOf(fits).bytes.size(), 256u);
}

}  // namespace
}  // namespace rrtest
