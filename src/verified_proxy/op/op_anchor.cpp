/*
 * Moves the safe and finalized heads of an L2 header store to blocks that reproduce an output root
 * posted on L1. A round in opSyncOnce reads the newest dispute game and the registry's anchor root
 * through verified L1 headers, and hands each root with its block number to verifyOutputRoot,
 * which refetches the block and recomputes the root. Heads are kept as hashes in the store and as
 * numbers in OpStackEngine, and the two must change together under the round's lock.
 */
#include "verified_proxy/op/op_anchor.hpp"

#include <array>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "strelko/log.hpp"
#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/op/op_chain_params.hpp"

namespace verified_proxy {

Hash32 computeOutputRoot(const Hash32& stateRoot, const Hash32& messagePasserStorageRoot, const Hash32& blockHash) {
  // The zero-fill matters: bytes 0 to 31 are not written again and stand as the version word. The
  // three hashes follow at 32, 64 and 96, so the last one ends exactly at 128.
  std::array<uint8_t, 128> buf{};
  std::copy(stateRoot.data.begin(), stateRoot.data.end(), buf.begin() + 32);
  std::copy(messagePasserStorageRoot.data.begin(), messagePasserStorageRoot.data.end(), buf.begin() + 64);
  std::copy(blockHash.data.begin(), blockHash.data.end(), buf.begin() + 96);
  return eth::keccak256(std::span<const uint8_t>(buf));
}

namespace {

ErrorTuple penalize(RpcVerificationEngine& engine, std::string msg, int64_t idx) {
  ErrorTuple e{EngineError::VerificationError, std::move(msg), idx};
  engine.penalize(e);
  return e;
}

// Releases the round's lock on every way out, cancellation included.
struct LockRelease {
  orvane::Ref<orvane::AsyncLock> lock;
  ~LockRelease() {
    // An exception leaving a destructor would end the process, so a refused release is swallowed.
    try {
      lock->release();
    } catch (const orvane::AsyncLockError&) {
    }
  }
};

std::string hashText(const Hash32& h) { return eth::to0xHex(h.span()); }

}  // namespace

EngineFuture<std::pair<Header, Hash32>> verifyOutputRoot(EngineRef opEngine, Hash32 proposedOutputRoot,
                                                         uint64_t blkNum) {
  // The block's own number and hash are checked in the call step, so that a
  // wrong answer is asked of another server; the output root takes the
  // message passer's proof, an answer of its own, after it.
  auto fetching = callVerified(
      opEngine, BackendCapability::GetBlockByNumber,
      [=](ExecutionApiBackend& backend) { return backend.eth_getBlockByNumber(web3::blockId(blkNum), false); },
      [blkNum](Attributed<BlockObjectRef>& got) -> EngineResult<BlockObjectRef> {
        const int64_t idx = got.backendIdx;
        if (!got.value)
          return results::err(ErrorTuple{EngineError::BackendFetchError, "op-stack block not found", idx});
        const Header header = convHeader(*got.value);
        // Needed beside the hash check: a genuine block of another height has a matching hash, so
        // a server asked for 100 and answering with 99 would pass that one.
        if (header.number != blkNum)
          return results::err(ErrorTuple{EngineError::VerificationError, "op-stack block number mismatch", idx});
        // The hash is recomputed from the converted header, which ties the state root used below
        // to it; a header that yields no hash counts as a mismatch.
        const results::Opt<Hash32> hash = headerHash(header);
        if (!hash || hash.value() != got.value->hash)
          return results::err(ErrorTuple{EngineError::VerificationError, "op-stack header hash mismatch", idx});
        return results::ok(std::move(got.value));
      },
      "vp_op");
  auto blk = co_await fetching;
  if (!blk) {
    // A block that failed its check is paid for by its server; one it has
    // not is no fault of its own.
    ErrorTuple e = std::move(blk).error();
    if (e.errType == EngineError::VerificationError) opEngine->penalize(e);
    co_return results::err(std::move(e));
  }
  const int64_t idx = blk->backendIdx;
  const web3::BlockObject& b = *blk->value;
  const Header header = convHeader(b);

  auto passer = co_await getAccount(opEngine, L2L1_MESSAGE_PASSER_CONTRACT, header.number, header.stateRoot);
  SVP_CO_TRY(passer);

  // All three inputs are bound to one block by now, so a mismatch means it is not the block L1
  // commits to. The charge goes to idx, the server that sent the block.
  if (computeOutputRoot(header.stateRoot, passer.value().storageRoot, b.hash) != proposedOutputRoot)
    co_return results::err(
        penalize(*opEngine, "recomputed op-stack output root does not match the root posted on L1", idx));
  co_return results::ok(std::make_pair(header, b.hash));
}

namespace {

// The safe head follows the finalized one when that is newer, and "latest"
// is the safe head.
void settleHeads(OpStackEngine& op, HeaderStore& store) {
  // With finalized at 120, a safe head at 100 or none at all moves to 120, while one at 150 stays.
  // Hash and number move as a pair, since the next round compares the number alone.
  if (op.finalizedNumber && (!op.safeNumber || op.safeNumber.value() < op.finalizedNumber.value())) {
    store.safeHash = store.finalizedHash;
    op.safeNumber = op.finalizedNumber;
  }
  store.latestHash = store.safeHash;
}

// Whether `number` is above the head at `head`, if there is one.
bool above(uint64_t number, const results::Opt<uint64_t>& head) { return !head || number > head.value(); }

// Puts the safe header a round verified, if any, into the store and moves the heads.
void publishSafe(OpStackEngine& op, HeaderStore& store, const results::Opt<std::pair<Header, Hash32>>& safe) {
  if (!safe) return;
  const Header& header = safe.value().first;
  const Hash32& hash = safe.value().second;
  // The header goes in before safeHash names it, so the head does not point at a hash the store
  // was not given.
  store.put(header, hash, HeaderTrust::Safe);
  store.safeHash = results::some(hash);
  op.safeNumber = results::some(header.number);
  settleHeads(op, store);
  SVP_INFO("op-stack safe header added", topics = "vp_op", ("number", header.number), ("hash", hashText(hash)));
}

}  // namespace

EngineFuture<void> opSyncOnce(OpStackEngineRef op, EngineRef l1Engine) {
  co_await op->syncLock->acquire();
  // Made after the acquire has succeeded: a wait that is cancelled must not release a lock another
  // round holds.
  LockRelease release{op->syncLock};
  RpcVerificationEngine& opEngine = *op->engine;
  HeaderStore& store = *opEngine.headerStore;

  // One snapshot serves both header lookups, so latest and finalized are checked against the same
  // L1 anchors.
  auto snapshot = snapshotAnchors(*l1Engine);
  SVP_CO_TRY(snapshot);
  auto latestFetch = getVerifiedHeader(l1Engine, web3::blockId("latest"), results::some(snapshot.value()));
  auto latest = co_await latestFetch;
  SVP_CO_TRY(latest);
  auto finalizedFetch = getVerifiedHeader(l1Engine, web3::blockId("finalized"), results::some(snapshot.value()));
  auto finalized = co_await finalizedFetch;
  SVP_CO_TRY(finalized);

  auto preset = opChainParamsByChainId(opEngine.chainId);
  if (!preset)
    co_return results::err(
        engineError(EngineError::InvalidDataError, "no system config for chainId: " + toString(preset.error())));

  auto contracts = co_await resolveContracts(l1Engine, preset.value().systemConfig, latest.value());
  SVP_CO_TRY(contracts);

  auto game = co_await readLatestGame(l1Engine, contracts.value().disputeGameFactory,
                                      contracts.value().anchorStateRegistry, latest.value());
  SVP_CO_TRY(game);
  // The heads a round moves are published together once both of its steps
  // have run, so that a client that sees the round's latest head also sees
  // its finalized one.
  results::Opt<std::pair<Header, Hash32>> newSafe;
  // With the safe head at 500, a claim for 500 is passed over and one for 501 is verified. Testing
  // first spares the fetch and proof of a block that would not move the head.
  if (game.value().proposal && !above(game.value().proposal.value().l2BlockNumber, op->safeNumber)) {
    SVP_DEBUG("Latest dispute game's block is not above the safe head, safe header unchanged", topics = "vp_op",
              ("game", eth::to0xHex(game.value().game.span())), ("number", game.value().proposal.value().l2BlockNumber),
              ("safe", op->safeNumber.value()));
  } else if (game.value().proposal) {
    const L1OutputProposal proposal = game.value().proposal.value();
    auto verified = co_await verifyOutputRoot(op->engine, proposal.outputRoot, proposal.l2BlockNumber);
    SVP_CO_TRY(verified);
    newSafe = results::some(verified.value());
  } else if (game.value().status != static_cast<uint8_t>(GameStatus::DefenderWins)) {
    SVP_INFO("Latest dispute game not resolved for the defender, safe header unchanged", topics = "vp_op",
             ("game", eth::to0xHex(game.value().game.span())), ("status", uint64_t{game.value().status}));
  } else if (!game.value().claimRevert.empty()) {
    SVP_INFO("Latest dispute game's claim is not valid, safe header unchanged", topics = "vp_op",
             ("game", eth::to0xHex(game.value().game.span())), ("err", game.value().claimRevert));
  } else {
    SVP_INFO("Latest dispute game's claim is not valid, safe header unchanged", topics = "vp_op",
             ("game", eth::to0xHex(game.value().game.span())));
  }

  // Read at the finalized L1 header, where the game was read at the latest one, so that the
  // finalized L2 head rests on an anchor from finalized L1 state.
  auto anchor = co_await readAnchorRoot(l1Engine, contracts.value().anchorStateRegistry, finalized.value());
  // An unreadable anchor counts as none yet: the round still succeeds, and the safe header it
  // verified is published.
  if (!anchor) {
    SVP_DEBUG("no finalized OP anchor yet", topics = "vp_op", ("err", anchor.error().errMsg));
    publishSafe(*op, store, newSafe);
    co_return results::ok();
  }
  if (!above(anchor.value().l2BlockNumber, op->finalizedNumber)) {
    SVP_DEBUG("OP anchor is not above the finalized head, finalized header unchanged", topics = "vp_op",
              ("number", anchor.value().l2BlockNumber), ("finalized", op->finalizedNumber.value()));
    publishSafe(*op, store, newSafe);
    co_return results::ok();
  }
  auto verified = co_await verifyOutputRoot(op->engine, anchor.value().outputRoot, anchor.value().l2BlockNumber);
  // The safe header was proved on its own, so it is kept although the round fails.
  if (!verified) {
    publishSafe(*op, store, newSafe);
    co_return results::err(std::move(verified).error());
  }
  const Header& header = verified.value().first;
  const Hash32& hash = verified.value().second;
  store.put(header, hash, HeaderTrust::Finalized);
  store.setFinalized(hash);
  // Set before publishSafe, whose settleHeads compares against it: with a new safe block at 110
  // and a finalized one at 120, the safe head ends at 120.
  op->finalizedNumber = results::some(header.number);
  publishSafe(*op, store, newSafe);
  // publishSafe returns early without a new safe header, and then this call is what lifts the safe
  // and latest heads to the finalized one.
  settleHeads(*op, store);
  SVP_INFO("op-stack finalized anchor added to header store", topics = "vp_op", ("number", header.number),
           ("hash", hashText(hash)));
  co_return results::ok();
}

}  // namespace verified_proxy
