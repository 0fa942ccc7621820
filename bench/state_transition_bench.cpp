// State transition speed: the whole-list shuffle beside the native
// @chainsafe/swap-or-not-shuffle, electra epoch processing of 16,384
// validators beside @lodestar/state-transition's processEpoch on the same
// state, one slot with its state root beside a root after one balance
// change, and a cached committee lookup; one trusted electra block (eight
// attestations of every committee of 128 members, all bits set, and a
// full sync aggregate) applied beside @lodestar/state-transition's
// stateTransition on the same state and block, and beside one slot
// without an epoch. The JS figures come from the
// oracle script run once on this machine (its time is the iteration time).
// The chain DAG's state replay through eight such blocks over the 32 slots
// of an epoch, from the caller's state at the first block's parent, beside
// the same slots and blocks applied directly to the same state.
// The state is the oracle's electra case of the release tree: run
// state_transition_oracle_test first.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_chain/spec/state_transition.hpp"
#include "beacon_chain/spec/state_transition_block.hpp"
#include "bench_main.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;

namespace {

const std::string kOracle = std::string(SVP_SOURCE_DIR) + "/tests/interop/state_transition/st_oracle.mjs";
const std::string kPre =
    std::string(SVP_BINARY_DIR) + "/st_cases/mainnet/electra/facts/core/pyspec_tests/base/pre.ssz_snappy";

double runOracle(const std::string& args) {
  const std::string cmd = "node " + kOracle + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double ns = -1;
  if (std::fscanf(p, "%lf", &ns) != 1) ns = -1;
  pclose(p);
  return ns;
}

const bc::electra::BeaconState* electraState() {
  static const std::unique_ptr<bc::electra::BeaconState> s = [] {
    std::ifstream in(kPre, std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
    auto d = snappy::decode(raw, size_t(1) << 30);
    if (!d) return std::unique_ptr<bc::electra::BeaconState>();
    auto st = std::make_unique<bc::electra::BeaconState>();
    ssz::readSszValue(*d, *st);
    ssz::hashTreeRoot(*st);
    return st;
  }();
  return s.get();
}

bc::Eth2Digest seed() {
  bc::Eth2Digest s;
  for (size_t i = 0; i < 32; ++i) s.data[i] = uint8_t(i * 7 + 1);
  return s;
}

void BM_ShuffleList(benchmark::State& st) {
  std::vector<bc::ValidatorIndex> base(1'000'000);
  for (size_t i = 0; i < base.size(); ++i) base[i] = bc::ValidatorIndex(i);
  const auto s = seed();
  for (auto _ : st) {
    auto list = base;
    bc::shuffle_list(list, s);
    benchmark::DoNotOptimize(list.data());
  }
}

void BM_SwapOrNotShuffleJs(benchmark::State& st) {
  const double ns = runOracle("shuffle-time " + hashes::toString(seed()) + " 1000000 10");
  if (ns < 0) {
    st.SkipWithError("the oracle did not run");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9);
}

bc::RuntimeConfig electraFromGenesis() {
  bc::RuntimeConfig c = bc::defaultRuntimeConfig;
  c.ALTAIR_FORK_EPOCH = c.BELLATRIX_FORK_EPOCH = c.CAPELLA_FORK_EPOCH = c.DENEB_FORK_EPOCH = 0;
  c.ELECTRA_FORK_EPOCH = 0;
  return c;
}

void BM_ProcessEpoch(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case: run state_transition_oracle_test in this tree");
    return;
  }
  const bc::RuntimeConfig cfg = electraFromGenesis();
  for (auto _ : st) {
    st.PauseTiming();
    auto s = std::make_unique<bc::electra::BeaconState>(*pre);
    bc::StateCache cache;
    bc::altair::EpochInfo info;
    st.ResumeTiming();
    benchmark::DoNotOptimize(bc::process_epoch(cfg, *s, {}, cache, info).isOk());
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*s));
  }
}

void BM_ProcessEpochJs(benchmark::State& st) {
  const double ns = runOracle("epoch-time " + kPre + " 5");
  if (ns < 0) {
    st.SkipWithError("the oracle did not run");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9);
}

void BM_ProcessSlotsNoEpoch(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto f = std::make_unique<bc::ForkedHashedBeaconState>();
  auto& h = f->states.emplace<bc::HashedBeaconState<bc::electra::BeaconState>>();
  h.data = *pre;
  h.data.slot -= 20;  // mid-epoch: no boundary in the next slots
  h.root = ssz::hashTreeRoot(h.data);
  const bc::Slot start = h.data.slot;
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  for (auto _ : st) {
    if (h.data.slot >= start + 16) {
      st.PauseTiming();
      h.data.slot = start;
      st.ResumeTiming();
    }
    benchmark::DoNotOptimize(bc::process_slots(bc::defaultRuntimeConfig, *f, h.data.slot + 1, cache, info, {}).isOk());
  }
}

// A trusted block for the state's slot (the state advanced to it): the
// attestations of the eight previous slots (every committee, every bit), a
// full sync aggregate, a payload with the withdrawals owed. Its state root
// is a placeholder; its root is computed.
bc::electra::TrustedSignedBeaconBlock benchBlock(const bc::electra::BeaconState& s, bc::StateCache& cache) {
  bc::electra::TrustedSignedBeaconBlock block;
  const bc::Slot slot = s.slot;
  auto& m = block.message;
  m.slot = slot;
  m.proposer_index = *bc::get_beacon_proposer_index(s, cache);
  m.parent_root = ssz::hashTreeRoot(s.latest_block_header);
  m.state_root.data.fill(1);
  m.body.eth1_data = s.eth1_data;
  const bc::Epoch epoch = bc::epochOf(slot);
  const uint64_t count = bc::get_committee_count_per_slot(s, epoch, cache);
  for (bc::Slot a = slot - 8; a < slot; ++a) {
    bc::electra::TrustedAttestation att;
    att.data.slot = a;
    att.data.index = 0;
    att.data.beacon_block_root = s.block_roots.data[a % 8192];
    att.data.source = bc::epochOf(a) == epoch ? s.current_justified_checkpoint : s.previous_justified_checkpoint;
    att.data.target.epoch = bc::epochOf(a);
    att.data.target.root = s.block_roots.data[bc::startSlot(bc::epochOf(a)) % 8192];
    size_t bits = 0;
    for (uint64_t c = 0; c < count; ++c) {
      att.committee_bits.bytes[c / 8] |= uint8_t(1u << (c % 8));
      bits += bc::get_beacon_committee(s, a, c, cache).size();
    }
    att.aggregation_bits.bytes.assign(bits / 8 + 1, 0xff);
    att.aggregation_bits.bytes.back() = uint8_t((1u << (bits % 8)) | ((1u << (bits % 8)) - 1));
    m.body.attestations.data.push_back(std::move(att));
  }
  auto& p = m.body.execution_payload;
  p.parent_hash = s.latest_execution_payload_header.block_hash;
  p.prev_randao = s.randao_mixes.data[epoch % bc::EPOCHS_PER_HISTORICAL_VECTOR];
  p.timestamp = s.genesis_time + slot * 12;
  p.block_hash.data.fill(2);
  p.gas_limit = 30'000'000;
  p.withdrawals.data = bc::expected_payload_withdrawals(s);
  m.body.sync_aggregate.sync_committee_bits.bytes.fill(0xff);
  m.body.sync_aggregate.sync_committee_signature.data[0] = 0xc0;
  block.root = ssz::hashTreeRoot(m);
  return block;
}

// The 16k electra state one slot past a mid-epoch slot, with a trusted
// block for that slot: attestations of the eight previous slots (every
// committee, every bit), a full sync aggregate, a payload with the 16
// withdrawals owed, no deposits owed. Written once to the build tree for the JS timing.
struct BlockCase {
  std::unique_ptr<bc::ForkedHashedBeaconState> state;
  bc::electra::TrustedSignedBeaconBlock block;
  std::string stateFile, blockFile;
};

const BlockCase* blockCase() {
  static const std::unique_ptr<BlockCase> c = []() -> std::unique_ptr<BlockCase> {
    const auto* pre = electraState();
    if (pre == nullptr) return nullptr;
    auto out = std::make_unique<BlockCase>();
    out->state = std::make_unique<bc::ForkedHashedBeaconState>();
    auto& h = out->state->states.emplace<bc::HashedBeaconState<bc::electra::BeaconState>>();
    h.data = *pre;
    h.data.slot -= 20;
    h.data.eth1_deposit_index = h.data.eth1_data.deposit_count;
    h.data.latest_block_header.slot = h.data.slot - 1;
    h.root = ssz::hashTreeRoot(h.data);
    bc::StateCache cache;
    bc::ForkedEpochInfo info;
    const bc::Slot slot = h.data.slot + 1;
    if (!bc::process_slots(bc::defaultRuntimeConfig, *out->state, slot, cache, info, {}).isOk()) return nullptr;
    const auto& s = h.data;
    out->block = benchBlock(s, cache);
    out->stateFile = std::string(SVP_BINARY_DIR) + "/st_bench_block_state.ssz";
    out->blockFile = std::string(SVP_BINARY_DIR) + "/st_bench_block.ssz";
    const auto sb = ssz::encode(s);
    const auto bb = ssz::encode(out->block);
    std::ofstream(out->stateFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(sb.data()), std::streamsize(sb.size()));
    std::ofstream(out->blockFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(bb.data()), std::streamsize(bb.size()));
    return out;
  }();
  return c.get();
}

// Block application from a fresh copy of the state each time (the copy
// outside the timing); `flags` as the chain DAG passes them.
void applyBlock(benchmark::State& st, bc::UpdateFlags flags) {
  const BlockCase* c = blockCase();
  if (c == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto work = std::make_unique<bc::ForkedHashedBeaconState>(*c->state);
  bc::StateCache cache;
  {
    auto probe = std::make_unique<bc::ForkedHashedBeaconState>(*c->state);
    const auto r = bc::state_transition_block<bc::ConsensusFork::electra>(bc::defaultRuntimeConfig, *probe, c->block,
                                                                          cache, flags, {});
    if (!r.isOk()) {
      st.SkipWithError(r.error());
      return;
    }
  }
  for (auto _ : st) {
    st.PauseTiming();
    *work = *c->state;
    st.ResumeTiming();
    benchmark::DoNotOptimize(bc::state_transition_block<bc::ConsensusFork::electra>(bc::defaultRuntimeConfig, *work,
                                                                                    c->block, cache, flags, {})
                                 .isOk());
  }
}
void BM_ProcessBlock(benchmark::State& st) { applyBlock(st, {}); }
void BM_ProcessBlockNoSig(benchmark::State& st) { applyBlock(st, bc::UpdateFlag::skipBlsValidation); }

void BM_ProcessBlockJs(benchmark::State& st) {
  const BlockCase* c = blockCase();
  if (c == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  const double ns = runOracle("block-time " + c->stateFile + " " + c->blockFile + " 10");
  if (ns < 0) {
    st.SkipWithError("the oracle did not run");
    return;
  }
  for (auto _ : st) st.SetIterationTime(ns / 1e9);
}

// The chain of the replay: the 16k state set back to the first slot of its
// epoch, standing on its own latest block P there, then eight blocks of
// benchBlock every four slots up to the epoch's last slot, with their real
// state roots: 31 slots and no epoch boundary. The blocks and their
// summaries are in a chain DAG's database, P to the eighth block in memory;
// the DAG's own states are empty, so a replay starts from the caller's
// state at P.
struct ReplayCase {
  std::filesystem::path dir;
  std::unique_ptr<bc::BeaconChainDB> db;
  std::unique_ptr<bc::ChainDAGRef> dag;
  std::unique_ptr<bc::ForkedHashedBeaconState> start;
  std::vector<bc::electra::TrustedSignedBeaconBlock> blocks;
  bc::BlockSlotId target;
  bc::Eth2Digest targetRoot;
  ~ReplayCase() {
    dag.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};
constexpr size_t replayBlocks = 8;

ReplayCase* replayCase() {
  static const std::unique_ptr<ReplayCase> c = []() -> std::unique_ptr<ReplayCase> {
    const auto* pre = electraState();
    if (pre == nullptr || (pre->slot + 1) % bc::SLOTS_PER_EPOCH != 0) return nullptr;
    auto out = std::make_unique<ReplayCase>();
    out->start = std::make_unique<bc::ForkedHashedBeaconState>();
    auto& h = out->start->states.emplace<bc::HashedBeaconState<bc::electra::BeaconState>>();
    h.data = *pre;
    h.data.slot -= bc::SLOTS_PER_EPOCH - 1;
    h.data.eth1_deposit_index = h.data.eth1_data.deposit_count;
    h.data.latest_block_header.slot = h.data.slot;
    h.root = ssz::hashTreeRoot(h.data);

    out->dir = std::filesystem::temp_directory_path() / ("svp_st_bench_replay_" + std::to_string(::getpid()));
    std::filesystem::remove_all(out->dir);
    std::filesystem::create_directories(out->dir);
    auto db = bc::openBeaconChainDB(out->dir.string(), "nbc");
    if (!db) return nullptr;
    out->db = std::move(db.value());
    out->dag = std::make_unique<bc::ChainDAGRef>();
    bc::ChainDAGRef& dag = *out->dag;
    dag.db = out->db.get();
    dag.cfg = electraFromGenesis();
    dag.updateFlags = bc::UpdateFlag::skipBlsValidation;
    auto ref = [&](const bc::BlockId& bid, bc::BlockRefPtr parent) {
      auto r = std::make_shared<bc::BlockRef>();
      r->bid = bid;
      r->parent = std::move(parent);
      dag.forkBlocks.insert(bc::KeyedBlockRef{r});
      return r;
    };
    const bc::BlockId parent = bc::latest_block_id(*out->start);
    bc::BlockRefPtr last = ref(parent, nullptr);
    bc::putFinalizedBlock(*out->db, parent.slot, parent.root);
    dag.tail = parent;
    dag.finalizedHead = bc::BlockSlot{last, parent.slot};

    auto work = std::make_unique<bc::ForkedHashedBeaconState>(*out->start);
    auto& w = std::get<bc::HashedBeaconState<bc::electra::BeaconState>>(work->states);
    bc::StateCache cache;
    bc::ForkedEpochInfo info;
    for (size_t k = 0; k < replayBlocks; ++k) {
      const bc::Slot slot = parent.slot + 3 + 4 * k;
      if (!bc::process_slots(dag.cfg, *work, slot, cache, info, {}).isOk()) return nullptr;
      auto b = benchBlock(w.data, cache);
      if (!bc::state_transition_block<bc::ConsensusFork::electra>(dag.cfg, *work, b, cache, dag.updateFlags, {}).isOk())
        return nullptr;
      w.root = ssz::hashTreeRoot(w.data);
      b.message.state_root = w.root;
      b.root = ssz::hashTreeRoot(b.message);
      bc::putBlock<bc::ConsensusFork::electra>(*out->db, b);
      bc::putBeaconBlockSummary(*out->db, b.root, bc::toBeaconBlockSummary(b.message));
      last = ref(bc::BlockId{slot, b.root}, last);
      out->blocks.push_back(std::move(b));
    }
    if ((last->bid.slot + 1) % bc::SLOTS_PER_EPOCH != 0) return nullptr;
    dag.head = last;
    out->target = bc::BlockSlotId{last->bid, last->bid.slot};
    out->targetRoot = w.root;
    return out;
  }();
  return c.get();
}

// updateState from the caller's state at P (set outside the timing) to the
// eighth block, with the DAG's flags; the state cache stays warm across
// iterations, as the baselines' does.
void BM_UpdateStateReplay(benchmark::State& st) {
  ReplayCase* c = replayCase();
  if (c == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto state = std::make_unique<bc::ForkedHashedBeaconState>(*c->start);
  bc::StateCache cache;
  if (!bc::updateState(*c->dag, *state, c->target, cache, c->dag->updateFlags) ||
      bc::getStateRoot(*state) != c->targetRoot) {
    st.SkipWithError("the replay did not reach the eighth block's state");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    *state = *c->start;
    st.ResumeTiming();
    benchmark::DoNotOptimize(bc::updateState(*c->dag, *state, c->target, cache, c->dag->updateFlags));
  }
}

// The same slots and blocks applied to the same state as the replay applies
// them (slots up to each block without the last root, then the block), with
// no chain DAG: no walk back, no block loads.
void BM_ApplyBlocksDirect(benchmark::State& st) {
  ReplayCase* c = replayCase();
  if (c == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  const bc::RuntimeConfig& cfg = c->dag->cfg;
  const bc::UpdateFlags flags = c->dag->updateFlags;
  auto state = std::make_unique<bc::ForkedHashedBeaconState>(*c->start);
  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  auto apply = [&] {
    bool ok = true;
    for (const auto& b : c->blocks) {
      ok = ok &&
           bc::process_slots(cfg, *state, b.message.slot, cache, info,
                             flags | bc::UpdateFlag::slotProcessed | bc::UpdateFlag::skipLastStateRootCalculation)
               .isOk() &&
           bc::state_transition_block<bc::ConsensusFork::electra>(cfg, *state, b, cache,
                                                                  flags | bc::UpdateFlag::slotProcessed, {})
               .isOk();
    }
    return ok;
  };
  if (!apply() || bc::getStateRoot(*state) != c->targetRoot) {
    st.SkipWithError("the blocks did not apply");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    *state = *c->start;
    st.ResumeTiming();
    benchmark::DoNotOptimize(apply());
  }
}

void BM_StateRootAfterBalanceChange(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  auto s = std::make_unique<bc::electra::BeaconState>(*pre);
  ssz::hashTreeRoot(*s);
  size_t i = 0;
  for (auto _ : st) {
    s->balances.mitem((i++ * 7919) % s->balances.size()) += 1;
    benchmark::DoNotOptimize(ssz::hashTreeRoot(*s));
  }
}

void BM_GetBeaconCommittee(benchmark::State& st) {
  const auto* pre = electraState();
  if (pre == nullptr) {
    st.SkipWithError("no electra case");
    return;
  }
  bc::StateCache cache;
  (void)bc::get_beacon_committee(*pre, pre->slot, 0, cache);
  uint64_t k = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bc::get_beacon_committee(*pre, pre->slot - (k & 31), k & 3, cache).data());
    ++k;
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_ShuffleList/1M", BM_ShuffleList)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SwapOrNotShuffleJs/1M", BM_SwapOrNotShuffleJs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessEpoch/electra/16k", BM_ProcessEpoch)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessEpochJs/electra/16k", BM_ProcessEpochJs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessSlotsNoEpoch/electra/16k", BM_ProcessSlotsNoEpoch)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_StateRootAfterBalanceChange/electra/16k", BM_StateRootAfterBalanceChange)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_GetBeaconCommittee", BM_GetBeaconCommittee)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("BM_ProcessBlock/electra/16k/128att", BM_ProcessBlock)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ProcessBlockJs/electra/16k/128att", BM_ProcessBlockJs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_ProcessBlockNoSig/electra/16k/128att", BM_ProcessBlockNoSig)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_UpdateStateReplay/32slots", BM_UpdateStateReplay)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ApplyBlocksDirect/32slots", BM_ApplyBlocksDirect)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
