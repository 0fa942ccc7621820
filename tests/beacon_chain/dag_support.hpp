#pragma once
// In-memory blocks of a test chain DAG.

#include "beacon_chain/consensus_object_pools/blockchain_dag.hpp"

namespace beacon_chain::dagtest {

inline BlockRefPtr addBlockRef(ChainDAGRef& dag, const BlockId& bid, BlockRefPtr parent) {
  auto r = std::make_shared<BlockRef>();
  r->bid = bid;
  r->parent = std::move(parent);
  dag.forkBlocks.insert(KeyedBlockRef{r});
  return r;
}

}  // namespace beacon_chain::dagtest
