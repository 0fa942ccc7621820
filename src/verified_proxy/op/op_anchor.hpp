#pragma once
// Anchoring of an OP-stack L2 engine through L1. Each round reads the output
// roots the chain posted on L1 (in the proxy's own EVM over proved L1
// state), fetches the L2 block each root commits to, proves that the block
// reproduces the root, and stores the block's header in the L2 engine's
// header store as safe or finalized. The L2 engine has no light client:
// these headers are the only ground its answers stand on.
//
// The safe head moves only to the block claimed by the newest dispute game,
// and only when that game was resolved in the defender's favour and the
// anchor state registry holds its claim valid (respected type, neither
// blacklisted nor retired, past the finality delay); otherwise the previous
// safe head stays. The L2 "latest" is the safe head. A finalized block is
// safe too: the safe head never stays behind the finalized one. Neither head
// moves back: a claim or anchor at or below its head's block number is
// passed over.

#include <cstdint>
#include <utility>

#include "orvane/sync.hpp"
#include "verified_proxy/engine/engine.hpp"
#include "verified_proxy/op/op_anchor_utils.hpp"

namespace verified_proxy {

// The L2 engine with the lock that keeps two of its rounds apart.
struct OpStackEngine {
  EngineRef engine;
  orvane::Ref<orvane::AsyncLock> syncLock = orvane::newAsyncLock();
  // The block numbers of the header store's safe and finalized heads, kept
  // here since the store may evict their headers.
  results::Opt<uint64_t> safeNumber;
  results::Opt<uint64_t> finalizedNumber;
};
using OpStackEngineRef = std::shared_ptr<OpStackEngine>;

// Output root version 0: keccak256(32 zero bytes ++ stateRoot ++
// message-passer storage root ++ block hash).
Hash32 computeOutputRoot(const Hash32& stateRoot, const Hash32& messagePasserStorageRoot, const Hash32& blockHash);

// Fetches L2 block `blkNum` from an L2 backend and proves it against the
// root posted on L1; the header and its hash. A block that fails a check
// lowers its backend's score.
// Raises: CancelledError.
EngineFuture<std::pair<Header, Hash32>> verifyOutputRoot(EngineRef opEngine, Hash32 proposedOutputRoot,
                                                         uint64_t blkNum);

// One anchoring round against the L1 engine's verified headers.
// Raises: CancelledError.
EngineFuture<void> opSyncOnce(OpStackEngineRef op, EngineRef l1Engine);

}  // namespace verified_proxy
