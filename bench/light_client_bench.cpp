// Light-client benchmarks: one full Electra update with 512 participants
// through the processor beside the bare committee check it contains (the
// rest, branches, header checks and store bookkeeping, should be small), a
// bootstrap with a committee whose roots are not yet cached, and the
// checkpoint's save and load on SQLite.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "beacon_chain/light_client/light_client_db.hpp"
#include "beacon_chain/light_client/light_client_processor.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "ssz_serialization/digest.hpp"
#include "sync_committee_fixture.hpp"

using namespace beacon_chain;
using namespace benchfix;

namespace {

// Slot 12800000, the first of epoch 400000. At 8192 slots per sync committee period it falls
// halfway through period 1562, so the offsets added below, at most 200, stay in that period and
// the current committee is the one that signs.
constexpr Slot kElectraSlot = 400000 * 32;

SyncCommittee fixtureCommittee() {
  SyncCommittee c;
  std::copy(committee().keys.begin(), committee().keys.end(), c.pubkeys.data.begin());
  c.aggregate_pubkey = committee().aggregate;
  return c;
}

Eth2Digest filled(uint8_t b) {
  Eth2Digest d;
  d.data.fill(b);
  return d;
}

// A complete tree of 2^depth leaves with some nodes set; node i of the
// result is generalized index i.
struct Tree {
  // The root is nodes[1], the children of node i are 2i and 2i + 1, and nodes[0] is unused.
  std::vector<Eth2Digest> nodes;
  // Works from the leaves up and places the set nodes of a level before the level above is hashed.
  // An inner node can therefore be set too: its value replaces the hash of its children and enters
  // each ancestor up to the root.
  Tree(int depth, const std::vector<std::pair<size_t, Eth2Digest>>& set) : nodes(size_t{2} << depth) {
    const size_t width = size_t{1} << depth;
    for (size_t i = width; i < 2 * width; ++i) nodes[i] = filled(static_cast<uint8_t>(i));
    auto apply = [&](size_t lo, size_t hi) {
      for (const auto& [g, v] : set)
        if (g >= lo && g < hi) nodes[g] = v;
    };
    apply(width, 2 * width);
    for (size_t level = width / 2; level >= 1; level /= 2) {
      for (size_t i = level; i < 2 * level; ++i)
        nodes[i] = ssz_serialization::digest(nodes[2 * i].data, nodes[2 * i + 1].data);
      apply(level, 2 * level);
    }
  }
  // Collects the siblings on the way from g to the root, lowest first. N must be the depth of g,
  // or the path stops short of the root or runs past it: branch<4>(25) takes nodes 24, 13, 7 and
  // 2.
  template <size_t N>
  std::array<Eth2Digest, N> branch(size_t g) const {
    std::array<Eth2Digest, N> out;
    for (size_t i = 0; i < N; ++i, g >>= 1) out[i] = nodes[g ^ 1];
    return out;
  }
};

// The tag gives each header its own roots. The execution fields must be final before they are
// hashed into the body tree, while a caller may still set the beacon state root, which the
// execution proof does not cover.
LcHeader<LCF::Electra> provenHeader(Slot slot, uint8_t tag) {
  LcHeader<LCF::Electra> h;
  h.beacon.slot = slot;
  h.beacon.proposer_index = tag;
  h.execution.block_hash = filled(tag);
  h.execution.extra_data.data = {tag, tag};
  Tree body(4, {{25, ssz_serialization::hashTreeRoot(h.execution)}});
  h.execution_branch = body.branch<4>(25);
  h.beacon.body_root = body.nodes[1];
  return h;
}

// Moves the later forks out of reach, so that the slots used here count as Electra whatever epochs
// the mainnet metadata gives those forks.
RuntimeConfig benchConfig() {
  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  cfg.FULU_FORK_EPOCH = cfg.GLOAS_FORK_EPOCH = cfg.HEZE_FORK_EPOCH = FAR_FUTURE_EPOCH;
  return cfg;
}

// A store and an update that passes against it. The constructor builds from the inside out:
// headers, state tree, state root, branches, and the signature last, because each step hashes the
// result of earlier ones.
struct UpdateFixture {
  RuntimeConfig cfg = benchConfig();
  Eth2Digest gvr = builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot;
  ForkedLightClientStore store;
  ForkedLightClientUpdate update;

  UpdateFixture() {
    LcStore<LCF::Electra> s;
    s.finalized_header = provenHeader(kElectraSlot, 1);
    s.optimistic_header = s.finalized_header;
    s.current_sync_committee = fixtureCommittee();
    store.emplace<LCF::Electra>(s);

    LcUpdate<LCF::Electra> u;
    // The slots must ascend as finalized (+64), attested (+100), signature (+101), with the wall
    // clock of the benchmark (+200) after them.
    u.attested_header = provenHeader(kElectraSlot + 100, 2);
    u.finalized_header = provenHeader(kElectraSlot + 64, 3);
    u.next_sync_committee = fixtureCommittee();
    // Repeating one key gives the next committee a root different from the current one's. This has
    // to happen before the committee is first hashed, since pubkeys caches its roots.
    u.next_sync_committee.pubkeys.data[0] = u.next_sync_committee.pubkeys.data[1];
    // Node 169 is a leaf (128 to 255) and 87 an inner node one level up (64 to 127). The parent of
    // 169 is 84, so neither lies on the other's path and both proofs lead to the same root.
    Tree state(7, {{169, ssz_serialization::hashTreeRoot(u.finalized_header.beacon)},
                   {87, ssz_serialization::hashTreeRoot(u.next_sync_committee)}});
    u.attested_header.beacon.state_root = state.nodes[1];
    u.finality_branch = state.branch<7>(169);
    u.next_sync_committee_branch = state.branch<6>(87);
    u.signature_slot = kElectraSlot + 101;
    // All signers sign the same message, so one signature with the sum of their secret keys equals
    // the aggregate of 512 separate ones.
    Limbs<4> sum{};
    for (size_t i = 0; i < 512; ++i) {
      u.sync_aggregate.sync_committee_bits.bytes[i / 8] |= uint8_t(1u << (i % 8));
      big::addTo(sum, committee().sks[i]);
    }
    // The signing root covers the attested beacon header, so its state root must already be in
    // place.
    const Eth2Digest root = syncCommitteeSigningRoot(cfg, gvr, u.attested_header.beacon, u.signature_slot);
    u.sync_aggregate.sync_committee_signature = sign(sum, root.data);
    update.emplace<LCF::Electra>(u);
  }

  std::shared_ptr<LightClientProcessor> processor() const {
    LightClientProcessorSettings s;
    s.cfg = cfg;
    s.genesis_validators_root = gvr;
    // The processor gets its own copy, which leaves the fixture's store in its pre-update state
    // for restoring.
    s.store = std::make_shared<ForkedLightClientStore>(store);
    return LightClientProcessor::init(std::move(s));
  }
};

void BM_SyncCommitteeVerify(benchmark::State& state) {
  const auto& f = committee();
  Signed s = signedBy(size_t(state.range(0)));
  // Checked once before timing, so that a failure is reported instead of a rejection being
  // measured.
  if (!blsFastAggregateVerify(f.keys, f.aggregate, s.bits, s.msg, s.sig)) state.SkipWithError("did not verify");
  for (auto _ : state) benchmark::DoNotOptimize(blsFastAggregateVerify(f.keys, f.aggregate, s.bits, s.msg, s.sig));
}
BENCHMARK(BM_SyncCommitteeVerify)->Arg(512)->Unit(benchmark::kMicrosecond);

// The update is checked and applied to the same pre-update store every
// time (restoring it is part of the measurement: one copy of the store).
void BM_ProcessUpdate(benchmark::State& state) {
  const UpdateFixture fx;
  auto p = fx.processor();
  // Slots of 12 seconds, in nanoseconds.
  const BeaconTime wall{static_cast<int64_t>(kElectraSlot + 200) * 12'000'000'000};
  if (!p->addObject(fx.update, wall)) state.SkipWithError("update not accepted");
  for (auto _ : state) {
    *p->store() = fx.store;
    benchmark::DoNotOptimize(p->addObject(fx.update, wall));
  }
}
BENCHMARK(BM_ProcessUpdate)->Unit(benchmark::kMicrosecond);

// A bootstrap as it arrives: its committee's roots not computed yet.
void BM_ProcessBootstrap(benchmark::State& state) {
  LcBootstrap<LCF::Electra> b;
  b.header = provenHeader(kElectraSlot, 4);
  b.current_sync_committee = fixtureCommittee();
  Tree st(6, {{86, ssz_serialization::hashTreeRoot(b.current_sync_committee)}});
  b.header.beacon.state_root = st.nodes[1];
  b.current_sync_committee_branch = st.branch<6>(86);
  // Hashing the committee for the tree filled this cache. It is emptied before fb is copied from
  // b, so each fresh copy starts without roots.
  b.current_sync_committee.pubkeys.clearCache();
  const auto fb = ForkedLightClientBootstrap::of<LCF::Electra>(b);
  // Taken after the state root is set, as this is the block root the bootstrap is checked against.
  const Eth2Digest root = ssz_serialization::hashTreeRoot(b.header.beacon);
  const RuntimeConfig cfg = benchConfig();
  for (auto _ : state) {
    // Each round needs a processor that has no store yet; creating it and copying the bootstrap
    // are part of the measured time.
    LightClientProcessorSettings s;
    s.cfg = cfg;
    auto p = LightClientProcessor::init(std::move(s));
    const ForkedLightClientBootstrap fresh = fb;  // fb itself is never hashed
    if (!p->addObject(fresh, BeaconTime{}, results::some(root))) state.SkipWithError("bootstrap not accepted");
  }
}
BENCHMARK(BM_ProcessBootstrap)->Unit(benchmark::kMicrosecond);

// The process id keeps concurrent runs apart. The benchmark function can run several times in one
// process, so the directory is removed at the end and the next fixture starts empty.
struct DbFixture {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("svp_lcdb_bench_" + std::to_string(::getpid()));
  eth::SqStoreRef store;
  std::unique_ptr<LightClientDB> db;
  DbFixture() {
    store = eth::sqstore::init(dir.string(), "svp_mainnet").expect("open");
    db = initLightClientDB(store).expect("init");
  }
  ~DbFixture() {
    // The database was opened on the store and is closed before it; the files go last.
    close(*db);
    eth::close(store);
    std::filesystem::remove_all(dir);
  }
};

// The network a checkpoint is stored for: any root serves here.
const Eth2Digest kGenesisRoot = [] {
  Eth2Digest d{};
  d.data.fill(0x4b);
  return d;
}();

void BM_SaveCheckpoint(benchmark::State& state) {
  DbFixture f;
  const auto header = ForkedLightClientHeader::of<LCF::Electra>(provenHeader(kElectraSlot, 5));
  const SyncCommittee c = fixtureCommittee();
  for (auto _ : state)
    if (!saveCheckpoint(*f.db, header, c, kGenesisRoot)) state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveCheckpoint)->Unit(benchmark::kMicrosecond);

void BM_LoadCheckpoint(benchmark::State& state) {
  DbFixture f;
  const auto header = ForkedLightClientHeader::of<LCF::Electra>(provenHeader(kElectraSlot, 5));
  // Stored up front so that the loop loads an existing checkpoint.
  if (!saveCheckpoint(*f.db, header, fixtureCommittee(), kGenesisRoot)) state.SkipWithError("save failed");
  for (auto _ : state) benchmark::DoNotOptimize(loadCheckpoint(*f.db));
}
BENCHMARK(BM_LoadCheckpoint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
