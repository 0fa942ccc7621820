#pragma once
// Headers and blocks the engine can vouch for: a block identifier resolved
// to a verified header (an anchor of the header store, or a header proved to
// be an anchor's canonical ancestor by a parent-hash walk or through the
// EIP-2935 history contract), and blocks whose transactions and withdrawals
// reproduce their header's roots.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// One snapshot of the header store's anchors, shared by the lookups of one
// request.
struct AnchorHashes {
  results::Opt<Hash32> latest;
  results::Opt<Hash32> safe;
  results::Opt<Hash32> finalized;
  results::Opt<Hash32> earliest;
};

// The EIP-2935 history contract and its ring length.
extern const Address kHistoryStorageAddress;
inline constexpr uint64_t kHistoryServeWindow = 8191;
// The blocks before the current one whose hashes BLOCKHASH gives.
inline constexpr uint64_t kBlockHashWindow = 256;

// The identifier's record text: (kind: bidAlias, alias: "pending").
std::string blockIdText(const RtBlockIdentifier& id);

// The genesis block hash of a known network (mainnet, sepolia, hoodi).
results::Opt<Hash32> knownGenesisHash(const UInt256& chainId);
// The hash block 0 ("earliest") is served by: the engine's own, else that of
// the known network the engine follows, by name and chain id; none for any
// other network, whose block 0 is proved as every other block is.
results::Opt<Hash32> genesisHashOf(const RpcVerificationEngine& engine);

// Whether `id` is the block tag `tag` (given in lower case), in any case.
bool isBlockTag(const RtBlockIdentifier& id, std::string_view tag);
// Whether `id` is given, as a block number.
bool isBlockNumber(const results::Opt<RtBlockIdentifier>& id);

// The header fields of a downloaded block; the block's own hash field is
// not part of it.
Header convHeader(const web3::BlockObject& blk);
// The block hash of a header; none when the header has no encoding (a
// broken run of optional fields).
results::Opt<Hash32> headerHash(const Header& h);

// How a server is asked for the state or the receipts of the verified block
// `hash` of number `number`: by number while the header store holds it as
// canonical (stored with trust, or on the head's chain), else by its hash.
// A server's number index reaches only the chain it follows: a block named
// by hash off that chain, or one a reorg has left behind, is found by hash
// alone.
RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, uint64_t number, const Hash32& hash);
RtBlockIdentifier serverBlockId(const RpcVerificationEngine& engine, const Header& header);

EngineResult<AnchorHashes> snapshotAnchors(RpcVerificationEngine& engine);

// The header with a trusted hash: from the store, or downloaded and
// accepted when it hashes to `hash`; stored with `trust`. A block a server
// does not have is asked of each other server in turn; when none has it the
// answer is UnavailableDataError "the backend has no such block", here and
// wherever a header or block is downloaded.
EngineFuture<Header> getTrustedHeader(EngineRef engine, Hash32 hash, HeaderTrust trust);

// The verified header of an identifier. "pending" is "latest" (no
// transaction pool is seen, and a server's pending block cannot be
// verified); "earliest" is block 0. A number above the newest verified
// block is an UnavailableDataError.
EngineFuture<Header> getVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag,
                                       results::Opt<AnchorHashes> snapshot);
// As getVerifiedHeader, but a number above the newest verified block is
// none (not known yet), as execution servers answer a block they have not
// seen, and so is a hash no server has (as findVerifiedBlock answers it).
EngineFuture<results::Opt<Header>> findVerifiedHeader(EngineRef engine, RtBlockIdentifier blockTag,
                                                      results::Opt<AnchorHashes> snapshot);
// The number of the block an identifier names, as getVerifiedHeader
// resolves it, without proving a block below an anchor: only the anchors'
// headers are read (a hash is proved as getVerifiedHeader proves it). A
// number above the newest verified block is none (not known yet).
EngineFuture<results::Opt<uint64_t>> findVerifiedNumber(EngineRef engine, RtBlockIdentifier blockTag,
                                                        results::Opt<AnchorHashes> snapshot);
// The header block `number` is proved from: the lowest verified anchor at
// or above it (the block's own header when it is one), with the trust it
// lends the headers below it; none when `number` is above the newest
// verified block.
struct VerifiedAnchor {
  Header header;
  HeaderTrust trust = HeaderTrust::None;
};
EngineFuture<results::Opt<VerifiedAnchor>> anchorAt(EngineRef engine, uint64_t number);
EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, Hash32 hash);
EngineFuture<Header> getHeader(EngineRef engine, Header anchor, HeaderTrust trust, RtBlockIdentifier blockTag);
// Proves that `header` has `hash` and lies on the chain ending in `anchor`;
// stores it with `trust`.
EngineFuture<void> verifyHeader(EngineRef engine, Header anchor, HeaderTrust trust, Header header, Hash32 hash);
// The hash of block `number`, an ancestor of the verified `header` (or the
// header itself). Within BLOCKHASH's window a block that no cheaper source
// gives is reached by a walk down from the header.
EngineFuture<Hash32> getBlockHash(EngineRef engine, Header header, uint64_t number);

// The hash of block `targetNum` on the chain whose block `sourceNum` - 1 has
// `sourceHash`; every header passed is stored with `trust`.
EngineFuture<Hash32> walkBlocks(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                HeaderTrust trust);
// The same walk, handing back the headers it passed (blocks `sourceNum` - 1
// down to `targetNum` + 1, in that order) besides the hash of `targetNum`,
// for callers that need more headers than the store may keep.
// `startReached`: the walk ended at the chain's first block (see
// ChainStart), the last of `headers` or the source's own block; its
// `targetHash` is then the zero hash. `historyStart`: the walk ended at the
// first block the servers hold, the last of `headers` or the source's own
// block; its `targetHash` is then that of the block below, which no server
// has.
struct WalkedChain {
  Hash32 targetHash;
  std::vector<Header> headers;
  bool startReached = false;
  bool historyStart = false;
};
// What a walk that runs down past the chain's first block, or past the
// first block the servers hold, does: it fails there, or ends there. The
// chain's first block is the one whose verified header names the zero hash
// as its parent, which no block has: block 0, or the block a development
// chain was started at (anvil's `--number`). A block the chain links to
// that the batch's server lacks is asked by its verified hash of every
// server (a server's history may begin later, after history expiry or at
// a snapshot): the walk goes on with the one that has it, and only a block
// that none has is the servers' first. That no server holds the blocks
// below is their word alone: nothing below is answered as verified.
enum class ChainStart : uint8_t { Fails, EndsWalk };
// Told, after each download of a walk, of the headers it has proved since
// the last one (down from the source), with their hashes, and whether the
// walk is on the light client's chain: so that work on them can start
// while the walk goes on.
using WalkRound = std::function<void(std::span<const Header> headers, std::span<const Hash32> hashes, bool onChain)>;
EngineFuture<WalkedChain> walkChain(EngineRef engine, uint64_t sourceNum, uint64_t targetNum, Hash32 sourceHash,
                                    HeaderTrust trust, WalkRound onRound = {}, ChainStart start = ChainStart::Fails);
EngineFuture<Hash32> getEIP2935Hash(EngineRef engine, Header anchor, uint64_t number);
EngineFuture<void> verifyEIP2935Membership(EngineRef engine, Header anchor, HeaderTrust trust, Header header,
                                           Hash32 hash);

// Transactions root (full transactions only) and withdrawals root, under
// the engine's rules (deposits and the Isthmus withdrawals root on L2).
EngineResult<void> verifyBlock(const RpcVerificationEngine& engine, const web3::BlockObject& blk,
                               bool fullTransactions);
// The hashes of the transactions of the downloaded full block `blk`, once
// they rebuild `transactionsRoot` (a verified header's): each computed from
// the transaction's fields. No sender is recovered, and nothing else of
// `blk` is read or bound: what the logs of a block need of its body.
EngineResult<std::vector<Hash32>> rootedTxHashes(const RpcVerificationEngine& engine, const web3::BlockObject& blk,
                                                 const Hash32& transactionsRoot);
// On an OP-stack L2 since Isthmus: the header's withdrawalsRoot is the
// storage root the message passer's account proof shows against the
// header's state root. Elsewhere nothing to check.
// Raises: CancelledError.
EngineFuture<void> verifyMessagePasserRoot(EngineRef engine, Header header);
EngineFuture<BlockObjectRef> getTrustedBlock(EngineRef engine, Hash32 hash, HeaderTrust trust, bool fullTransactions);
// The checks getTrustedBlock makes of the block `blk` backend `idx` gave
// for `hash` (non-null): its header hashes to `hash`, its body and its
// uncles (their headers asked of that backend) to the header's roots; then
// its header is stored with `trust`.
EngineFuture<BlockObjectRef> checkTrustedBlock(EngineRef engine, Hash32 hash, HeaderTrust trust, bool fullTransactions,
                                               BlockObjectRef blk, int64_t idx);
// The blocks asked of a backend in one exchange (a walk's step, the blocks
// of a log range judged together): as many as the downloads in parallel
// would ask for one each, times kBlocksPerDownload, which a backend that
// takes batches sends in few messages.
inline constexpr size_t kBlocksPerDownload = 20;
size_t blocksPerExchange(const RpcVerificationEngine& engine);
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

// ---- blocks a backend names ----
//
// A hash the client names may be resolved by hash alone; a block that a
// backend names (the block of a transaction) must be proved canonical.

// The header of the block `blockHash` once proved to be an anchor's
// canonical ancestor; none while it lies above the newest verified block
// (not known yet); an error when it is not canonical.
EngineFuture<results::Opt<Header>> getCanonicalHeader(EngineRef engine, Hash32 blockHash);

// The verified full block of a hash, from the engine's verified blocks or
// downloaded and checked, then kept there.
EngineFuture<BlockObjectRef> getCachedBlock(EngineRef engine, Hash32 blockHash);
// Keeps a verified full block while the header store holds its header with
// at least Optimistic trust (on the light client's chain); whether it was
// kept. A block that only its hash proves is answered but never kept, so
// that blocks a server made up cannot fill the engine's memory.
bool cacheBlock(RpcVerificationEngine& engine, const BlockObjectRef& blk);
// Where a transaction of a kept block stands, while that block is known to
// be canonical.
results::Opt<TxLocation> canonicalTxLocation(RpcVerificationEngine& engine, const Hash32& txHash);

// The transaction object of `claimed` (a backend's answer whose fields hash
// to its own hash) taken from the verified canonical block that holds it;
// none while that block is not verified yet or the backend names none
// (pending). `idx` is the backend that answered.
EngineFuture<TransactionObjectRef> getVerifiedTransaction(EngineRef engine, TransactionObjectRef claimed, int64_t idx);

}  // namespace verified_proxy
