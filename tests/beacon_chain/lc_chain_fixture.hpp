#pragma once
// A generated chain (tests/interop/state_transition/chain_gen.mjs,
// @lodestar/state-transition as the oracle; altair unless named) in a chain
// DAG that serves light-client data: the stored state of block L, then
// blocks B0 and B1, all finalized, in sync-committee period 1. The head
// state is L's; the state-replay tests clear it.

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"
#include "beacon_db_support.hpp"
#include "chain_cases.hpp"
#include "dag_support.hpp"
#include "metrics/runtime.hpp"

namespace beacon_chain::lcchain {

using namespace dbtest;
template <ConsensusFork Fork>
using StateOf = decltype(std::variant_alternative_t<size_t(Fork), ForkedStates>::data);
constexpr ConsensusFork F = ConsensusFork::altair;
using State = StateOf<F>;

// On the heap: a whole state is too large for a test body's stack.
template <ConsensusFork Fork = F>
std::unique_ptr<StateOf<Fork>> postState(size_t k) {
  auto s = std::make_unique<StateOf<Fork>>();
  ssz_serialization::readSszValue(
      chain_cases::readSnappy(chain_cases::root() / toString(Fork) / ("post_" + std::to_string(k) + ".ssz_snappy")),
      *s);
  return s;
}

template <ConsensusFork F>
struct LcChainOf {
  using State = StateOf<F>;
  TempDb db;
  std::unique_ptr<ChainDAGRef> dag = std::make_unique<ChainDAGRef>();
  std::unique_ptr<ForkedHashedBeaconState> pre = chain_cases::preState<F>();
  BlockOf<F> b0 = chain_cases::block<F>(0), b1 = chain_cases::block<F>(1);
  BlockId L, B0, B1;

  LcChainOf() {
    metrics::initMetrics();
    dag->db = db.db.get();
    dag->cfg = chain_cases::configUpTo(F);
    dag->updateFlags = UpdateFlag::skipBlsValidation;
    dag->lcDataStore.db = std::shared_ptr<LightClientDataDB>(initLightClientDataDB(db->db).expect("lc db"));
    dag->lcDataStore.serve = true;
    dag->lcDataStore.maxPeriods = 4;
    const auto& h = stateOf<State>(*pre);
    L = latest_block_id(*pre);
    B0 = BlockId{b0.message.slot, b0.root};
    B1 = BlockId{b1.message.slot, b1.root};
    putState(*db, h.root, h.data);
    putStateRoot(*db, L.root, h.data.slot, h.root);
    putFinalizedBlock(*db, L.slot, L.root);
    for (const auto* b : {&b0, &b1}) {
      putBlock<F>(*db, *b);
      putBeaconBlockSummary(*db, b->root, toBeaconBlockSummary(b->message));
      putFinalizedBlock(*db, b->message.slot, b->root);
    }
    auto l = dagtest::addBlockRef(*dag, L, nullptr);
    auto r1 = dagtest::addBlockRef(*dag, B1, dagtest::addBlockRef(*dag, B0, l));
    dag->tail = L;
    dag->head = r1;
    dag->finalizedHead = BlockSlot{r1, B1.slot};
    // Read in place: a whole state is too large to pass through the stack.
    auto& hs = dag->headState.states.emplace<size_t(F)>();
    ssz_serialization::readSszValue(chain_cases::readSnappy(chain_cases::root() / toString(F) / "pre.ssz_snappy"),
                                    hs.data);
    hs.root = h.root;
  }
  LightClientDataDB& lcdb() { return *dag->lcDataStore.db; }
};
using LcChain = LcChainOf<F>;

}  // namespace beacon_chain::lcchain
