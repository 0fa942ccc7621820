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
//     key vector's left half, one key and the aggregate key requested.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/datatypes/electra.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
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
    if (std::find(out.begin(), out.end(), g) == out.end() &&
        ssz::hashTreeRootInto(l, one, ssz::loopOrderOf(one), root))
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

}  // namespace
