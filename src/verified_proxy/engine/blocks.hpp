#pragma once
// Blocks the engine can vouch for: a block identifier resolved as
// headers.hpp resolves it, then the block whose header is the verified one
// and whose transactions, withdrawals and uncles reproduce that header's
// roots; with full transactions, every field of the answer set from
// verified data.

#include <cstdint>
#include <span>
#include <vector>

#include "verified_proxy/engine/headers.hpp"

namespace verified_proxy {

// Transactions root (full transactions only) and withdrawals root, under
// the engine's rules (deposits and the Isthmus withdrawals root on L2).
EngineResult<void> verifyBlock(const RpcVerificationEngine& engine, const web3::BlockObject& blk,
                               bool fullTransactions);
// The hashes of the full transactions `txs` of a downloaded block, once
// they rebuild `transactionsRoot` (a verified header's): each computed from
// the transaction's fields. No sender is recovered, and nothing else of the
// block is read or bound: what the logs of a block need of its body.
EngineResult<std::vector<Hash32>> rootedTxHashes(const RpcVerificationEngine& engine,
                                                 std::span<const web3::TxOrHash> txs, const Hash32& transactionsRoot);
// On an OP-stack L2 since Isthmus: the header's withdrawalsRoot is the
// storage root the message passer's account proof shows against the
// header's state root. Elsewhere nothing to check.
// Raises: CancelledError.
EngineFuture<void> verifyMessagePasserRoot(EngineRef engine, Header header);
// The block of a trusted hash (a hash the light client or the header store
// vouches for, or one the client names): its header hashes to `hash`, its
// body and its uncles (their headers asked of its server) to the header's
// roots; its header is then stored with `trust`. What the block alone
// shows is checked in the call step, so that a wrong answer is asked of
// another server.
EngineFuture<BlockObjectRef> getTrustedBlock(EngineRef engine, Hash32 hash, HeaderTrust trust, bool fullTransactions);
// As getTrustedBlock, of a full block `blk` that server `idx` gave before
// `hash` was known to be the one asked for (asked by number beside the walk
// that proved the hash): checked as that download is, after its step; its
// errors name `idx`.
EngineFuture<BlockObjectRef> checkTrustedBlock(EngineRef engine, BlockObjectRef blk, Hash32 hash, HeaderTrust trust,
                                               int64_t idx);
EngineFuture<BlockObjectRef> getBlock(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash,
                                      bool fullTransactions);
EngineFuture<BlockObjectRef> getBlock(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag,
                                      bool fullTransactions);
// The verified block of an identifier. The block's hash field must be its
// verified hash, and its uncle hashes those of the uncle headers its server
// gives (eth_getUncleByBlockHashAndIndex), which must hash to the header's
// uncle hash; with full transactions every field of the answer is set from
// verified data (see bindTransaction), its size computed and its total
// difficulty left out.
EngineFuture<BlockObjectRef> getVerifiedBlock(EngineRef engine, RtBlockIdentifier blockTag, bool fullTransactions,
                                              results::Opt<AnchorHashes> snapshot = results::none());
// As getVerifiedBlock for a block the client names, but a hash the server
// has no block of is none, not an error, and so is a number above the
// verified head; a block of a tag, or of a number at or below the verified
// head (which the light client proved to exist), missing at the server is
// still an error.
EngineFuture<BlockObjectRef> findVerifiedBlock(EngineRef engine, RtBlockIdentifier blockTag, bool fullTransactions,
                                               results::Opt<AnchorHashes> snapshot = results::none());

// The verified full block of a hash, from the engine's verified blocks or
// downloaded and checked (its header stored with `trust`), then kept there.
EngineFuture<BlockObjectRef> getCachedBlock(EngineRef engine, Hash32 blockHash, HeaderTrust trust = HeaderTrust::None);
// Keeps a verified full block while the header store holds its header with
// at least Optimistic trust (on the light client's chain); whether it was
// kept. A block that only its hash proves is answered but never kept, so
// that blocks a server made up cannot fill the engine's memory.
bool cacheBlock(RpcVerificationEngine& engine, const BlockObjectRef& blk);
// Where a transaction of a kept block stands, while that block is known to
// be canonical.
results::Opt<TxLocation> canonicalTxLocation(RpcVerificationEngine& engine, const Hash32& txHash);

// What proves a full block asked by number ahead of its proof (askAhead,
// asked_ahead.hpp): asked for number `asked`, the block proved is `hash`,
// of number `number`, its header stored with `trust` once taken.
// `listing`: taken only when it lists that transaction (its body checked
// only then).
struct BlockLink {
  uint64_t asked = 0;
  Hash32 hash;
  uint64_t number = 0;
  HeaderTrust trust = HeaderTrust::None;
  results::Opt<Hash32> listing;
};
// The take's rule of such a block: the block `link` proves, once the answer
// is that block (its number the one asked, its hash the proved one, its
// header and body those of that hash: checkTrustedBlock). A block of
// another number than the one asked, of the proved number with another
// hash (off the chain), or whose header or body does not hold, is its
// server's wrong answer; one asked by a number other than the proved
// block's (a number a server named wrong) is not judged.
struct AskedBlock {
  EngineRef engine;
  BlockLink link;
  EngineFuture<BlockObjectRef> operator()(Attributed<BlockObjectRef> blk) const;
};

}  // namespace verified_proxy
