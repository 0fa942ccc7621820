// Batch roots beside the single root of the same value, doing the same work:
// each batch also gives the value's own root, so the ratio of a pair is the
// price of the requested nodes and of the walk.
//   - the gloas light-client header upgrade of a deneb-era header (one batch
//     of five nodes of its execution payload header) beside the plain root
//     of that electra header;
//   - a HashList of 10,000 validators with five random generalized indices:
//     "cold" clears the node cache before each run, "warm" changes one
//     validator before each run (its path then has to be hashed again);
//   - a sync committee with its key cache cleared before each run, with the
//     key vector's left half, one key and the aggregate key requested;
//   - electra and gloas states of 100,000 validators: the three light-client
//     branches in one pass, and build_proof, beside the state root;
//   - a deneb block's light-client header beside the root of its body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/datatypes/electra.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "beacon_chain/spec/lc_block_headers.hpp"
#include "ssz_serialization/batch_roots.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

template <size_t N>
void randomBytes(std::array<uint8_t, N>& a, std::mt19937_64& rng) {
  for (auto& b : a) b = static_cast<uint8_t>(rng());
}

bc::LcHeader<bc::LCF::Electra> denebEraHeader() {
  std::mt19937_64 rng(44);
  bc::LcHeader<bc::LCF::Electra> h;
  h.beacon.slot = 10'000'000;  // a mainnet deneb epoch
  randomBytes(h.beacon.parent_root.data, rng);
  randomBytes(h.beacon.body_root.data, rng);
  auto& e = h.execution;
  randomBytes(e.parent_hash.data, rng);
  randomBytes(e.state_root.data, rng);
  randomBytes(e.logs_bloom.data, rng);
  randomBytes(e.block_hash.data, rng);
  e.extra_data.data.assign(32, 0x42);
  e.block_number = 21'000'000;
  e.blob_gas_used = 393216;
  for (auto& d : h.execution_branch) randomBytes(d.data, rng);
  return h;
}

void BM_UpgradeLcHeaderToGloas(benchmark::State& st) {
  const auto cfg = bc::builtinNetworkMetadata(bc::Eth1Network::mainnet).cfg;
  const auto h = denebEraHeader();
  for (auto _ : st) benchmark::DoNotOptimize(bc::upgrade_lc_header_to_gloas(h, cfg));
}
[[maybe_unused]] const auto* const kUpgradeBench =
    benchmark::RegisterBenchmark("BM_UpgradeLcHeaderToGloas/deneb", BM_UpgradeLcHeaderToGloas);

void BM_HashTreeRoot_DenebLcHeader(benchmark::State& st) {
  const auto h = denebEraHeader();
  for (auto _ : st) benchmark::DoNotOptimize(ssz::hashTreeRoot(h));
}
BENCHMARK(BM_HashTreeRoot_DenebLcHeader);

// ---- a HashList of validators ----

constexpr size_t kValidators = 10'000;

bc::Validators makeValidators() {
  std::mt19937_64 rng(10'000);
  bc::Validators l;
  for (size_t i = 0; i < kValidators; ++i) {
    bc::Validator v;
    ssz::ValidatorPubKey key;
    randomBytes(key.data, rng);
    v.pubkeyData = bc::HashedValidatorPubKey::init(key);
    randomBytes(v.withdrawal_credentials.data, rng);
    v.effective_balance = 32'000'000'000;
    v.activation_epoch = rng() % 300'000;
    l.add(v);
  }
  return l;
}

// Five random nodes of the list's tree, drawn as the interop test draws
// them (a uniform depth from 1 to 45, left three times in five; mt19937_64
// seed 5), keeping only nodes the list has. A validator's own root among
// them costs its seven pair digests on top, since chunk roots are not
// cached.
std::vector<ssz::GeneralizedIndex> fiveRandomNodes(const bc::Validators& l) {
  std::mt19937_64 rng(5);
  std::vector<ssz::GeneralizedIndex> out;
  while (out.size() < 5) {
    const int depth = 1 + int(rng() % 45);
    ssz::GeneralizedIndex g = 1;
    for (int d = 0; d < depth; ++d) g = 2 * g + (rng() % 5 >= 3 ? 1 : 0);
    const std::array<ssz::GeneralizedIndex, 1> one{g};
    std::array<ssz::Eth2Digest, 1> root;
    if (std::find(out.begin(), out.end(), g) == out.end() && ssz::hashTreeRootInto(l, one, ssz::loopOrderOf(one), root))
      out.push_back(g);
  }
  return out;
}

template <bool Batch, bool Warm>
void BM_ValidatorsRoot(benchmark::State& st) {
  auto l = makeValidators();
  const auto five = fiveRandomNodes(l);
  const auto order = ssz::loopOrderOf(five);
  std::array<ssz::Eth2Digest, 5> roots;
  ssz::Eth2Digest root;
  size_t k = 0;
  for (auto _ : st) {
    if (Warm) l.mitem(k++ % kValidators).effective_balance ^= 1;
    else l.clearCache();
    if constexpr (Batch) benchmark::DoNotOptimize(ssz::hashTreeRootInto(l, five, order, roots, &root));
    else ssz::hashTreeRoot(l, root);
    benchmark::DoNotOptimize(root);
  }
}
[[maybe_unused]] const auto* const kValidatorBenches = [] {
  benchmark::RegisterBenchmark("BM_BatchRoots/HashListValidators/10k/warm", BM_ValidatorsRoot<true, true>);
  benchmark::RegisterBenchmark("BM_HashTreeRoot/HashListValidators/10k/warm", BM_ValidatorsRoot<false, true>);
  benchmark::RegisterBenchmark("BM_BatchRoots/HashListValidators/10k/cold", BM_ValidatorsRoot<true, false>);
  return benchmark::RegisterBenchmark("BM_HashTreeRoot/HashListValidators/10k/cold", BM_ValidatorsRoot<false, false>);
}();

// ---- a sync committee (BM_HashTreeRoot_SyncCommittee is in ssz_bench.cpp) ----

void BM_BatchRoots_SyncCommittee(benchmark::State& st) {
  std::mt19937_64 rng(1);
  ssz::SyncCommittee sc;
  for (auto& key : sc.pubkeys.data) randomBytes(key.data, rng);
  randomBytes(sc.aggregate_pubkey.data, rng);
  // The keys' left half, key 300's root, the aggregate key.
  static constexpr std::array<ssz::GeneralizedIndex, 3> kIndices{4, 1024 + 300, 3};
  ssz::Eth2Digest root;
  if (!ssz::hashTreeRoot<kIndices>(sc, root)) st.SkipWithError("the indices are not all nodes of the committee");
  for (auto _ : st) {
    sc.pubkeys.clearCache();
    benchmark::DoNotOptimize(ssz::hashTreeRoot<kIndices>(sc, root));
    benchmark::DoNotOptimize(root);
  }
}
[[maybe_unused]] const auto* const kSyncCommitteeBench =
    benchmark::RegisterBenchmark("BM_BatchRoots/SyncCommittee", BM_BatchRoots_SyncCommittee);

// ---- beacon states of 100,000 validators: the three light-client branches
// (finalized root, both committees) out of one pass beside the state root;
// "warm" changes one balance before each run, "cold" clears every cache ----

constexpr size_t kStateValidators = 100'000;

template <class S>
std::unique_ptr<S> makeState() {
  std::mt19937_64 rng(100'000);
  auto s = std::make_unique<S>();
  s->slot = 12'345'678;
  for (auto& r : s->block_roots.data) randomBytes(r.data, rng);
  for (auto& r : s->state_roots.data) randomBytes(r.data, rng);
  for (auto& r : s->randao_mixes.data) randomBytes(r.data, rng);
  for (auto& k : s->current_sync_committee.pubkeys.data) randomBytes(k.data, rng);
  for (auto& k : s->next_sync_committee.pubkeys.data) randomBytes(k.data, rng);
  randomBytes(s->finalized_checkpoint.root.data, rng);
  for (size_t i = 0; i < kStateValidators; ++i) {
    bc::Validator v;
    ssz::ValidatorPubKey key;
    randomBytes(key.data, rng);
    v.pubkeyData = bc::HashedValidatorPubKey::init(key);
    randomBytes(v.withdrawal_credentials.data, rng);
    v.effective_balance = 32'000'000'000;
    v.activation_epoch = rng() % 300'000;
    s->validators.data.push_back(v);
    s->balances.data.push_back(32'000'000'000 + rng() % 1'000'000'000);
    s->previous_epoch_participation.data.push_back(uint8_t(rng() & 7));
    s->current_epoch_participation.data.push_back(uint8_t(rng() & 7));
    s->inactivity_scores.data.push_back(rng() % 16);
  }
  s->validators.resizeCache();
  s->balances.resizeCache();
  s->inactivity_scores.resizeCache();
  return s;
}

template <class S>
S& stateOf() {
  static const std::unique_ptr<S> s = makeState<S>();
  return *s;
}

template <class S, bool Batch, bool Warm, auto Indices>
void BM_State(benchmark::State& st) {
  S& s = stateOf<S>();
  ssz::Eth2Digest root;
  ssz::hashTreeRoot(s, root);
  size_t k = 0;
  for (auto _ : st) {
    if (Warm) {
      s.balances.mitem((k++ * 7919) % kStateValidators) += 1;
    } else {
      st.PauseTiming();
      ssz::clearCachesDeep(s);
      st.ResumeTiming();
    }
    if constexpr (Batch) benchmark::DoNotOptimize(ssz::hashTreeRoot<Indices>(s, root));
    else ssz::hashTreeRoot(s, root);
    benchmark::DoNotOptimize(root);
  }
}

// build_proof of the current committee after one balance change.
void BM_BuildProofElectra(benchmark::State& st) {
  auto& s = stateOf<bc::electra::BeaconState>();
  (void)ssz::hashTreeRoot(s);
  size_t k = 0;
  for (auto _ : st) {
    s.balances.mitem((k++ * 7919) % kStateValidators) += 1;
    benchmark::DoNotOptimize(ssz::proofs::build_proof<ssz::CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA>(s));
  }
}

constexpr auto kElectraBranches =
    ssz::branchUnion<ssz::FINALIZED_ROOT_GINDEX_ELECTRA, ssz::CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA,
                     ssz::NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA>();
constexpr auto kGloasBranches =
    ssz::branchUnion<ssz::FINALIZED_ROOT_GINDEX_GLOAS, ssz::CURRENT_SYNC_COMMITTEE_GINDEX_GLOAS,
                     ssz::NEXT_SYNC_COMMITTEE_GINDEX_GLOAS>();
using Electra = bc::electra::BeaconState;
using Gloas = bc::gloas::BeaconState;

[[maybe_unused]] const auto* const kStateBenches = [] {
  auto ms = [](auto* b) { return b->Unit(benchmark::kMillisecond); };
  ms(benchmark::RegisterBenchmark("BM_StateBranches/electra/100k/warm",
                                  BM_State<Electra, true, true, kElectraBranches>));
  ms(benchmark::RegisterBenchmark("BM_StateRoot/electra/100k/warm", BM_State<Electra, false, true, kElectraBranches>));
  ms(benchmark::RegisterBenchmark("BM_StateBranches/electra/100k/cold",
                                  BM_State<Electra, true, false, kElectraBranches>));
  ms(benchmark::RegisterBenchmark("BM_StateRoot/electra/100k/cold", BM_State<Electra, false, false, kElectraBranches>));
  ms(benchmark::RegisterBenchmark("BM_StateBranches/gloas/100k/warm", BM_State<Gloas, true, true, kGloasBranches>));
  ms(benchmark::RegisterBenchmark("BM_StateRoot/gloas/100k/warm", BM_State<Gloas, false, true, kGloasBranches>));
  return ms(benchmark::RegisterBenchmark("BM_BuildProof/electra/100k", BM_BuildProofElectra));
}();

// ---- a deneb block of 128 attestations and 500 transactions: its
// light-client header (one pass over the body) beside the body's root ----

bc::lc_blocks::DenebBlock denebBlock() {
  std::mt19937_64 rng(128);
  bc::lc_blocks::DenebBlock b;
  b.message.slot = 9'000'000;
  auto& body = b.message.body;
  body.attestations.data.resize(128);
  for (auto& a : body.attestations.data) {
    a.aggregation_bits.bytes.assign(64, 0);
    for (auto& x : a.aggregation_bits.bytes) x = static_cast<uint8_t>(rng());
    a.aggregation_bits.bytes.back() |= 0x80;
    a.data.slot = rng() % 1000;
    randomBytes(a.data.beacon_block_root.data, rng);
    randomBytes(a.signature.data, rng);
  }
  auto& p = body.execution_payload;
  p.transactions.data.resize(500);
  for (auto& t : p.transactions.data) {
    t.bytes.data.resize(150 + rng() % 300);
    for (auto& x : t.bytes.data) x = static_cast<uint8_t>(rng());
  }
  p.withdrawals.data.resize(16);
  for (auto& w : p.withdrawals.data) w.amount = rng();
  return b;
}

void BM_LcHeaderFromBlock(benchmark::State& st) {
  const auto b = denebBlock();
  for (auto _ : st) benchmark::DoNotOptimize(bc::toDenebLightClientHeader(b));
}
void BM_HashTreeRoot_DenebBody(benchmark::State& st) {
  const auto b = denebBlock();
  for (auto _ : st) benchmark::DoNotOptimize(ssz::hashTreeRoot(b.message.body));
}
[[maybe_unused]] const auto* const kBlockBenches = [] {
  benchmark::RegisterBenchmark("BM_LcHeaderFromBlock/deneb", BM_LcHeaderFromBlock)->Unit(benchmark::kMicrosecond);
  return benchmark::RegisterBenchmark("BM_HashTreeRoot_DenebBody", BM_HashTreeRoot_DenebBody)
      ->Unit(benchmark::kMicrosecond);
}();

}  // namespace
