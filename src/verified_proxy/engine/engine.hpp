#pragma once
// The verification engine record: the header store, the proof caches, the
// registry of untrusted execution backends with their scores, and the
// engine's limits; with the registry operations the callers name
// (registration, selection, penalties).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "execution_chain/rpc/evm_workers.hpp"
#include "strelko/log.hpp"
#include "utils/lru_cache.hpp"
#include "verified_proxy/engine/backend_registry.hpp"
#include "verified_proxy/engine/block_cache.hpp"
#include "verified_proxy/engine/header_store.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/proof_checks.hpp"
#include "verified_proxy/engine/types.hpp"

namespace execution_chain {
struct AsyncEvmObj;
}

namespace verified_proxy {

// ---- caches -------------------------------------------------------------------

// Account and code look-ups on their way from a server (accounts.cpp).
struct LookupsInFlight;
// Header downloads on their way from a server (headers.cpp).
struct HeadersInFlight;

// Accounts and slots are keyed by state root, never by block number; code
// by its hash, which every account proof names: a contract's code proved
// once is not asked for again at the next head.
using AccountsCacheKey = std::pair<Hash32, Address>;
using CodeCacheKey = Hash32;
struct StorageCacheKey {
  Hash32 stateRoot;
  Address address;
  UInt256 slot;
  friend bool operator==(const StorageCacheKey&, const StorageCacheKey&) = default;
};
uint64_t hashOf(const StorageCacheKey& k) noexcept;

using AccountsCache = utils::LruCache<AccountsCacheKey, Account>;
using CodeCache = utils::LruCache<CodeCacheKey, Bytes>;
// The code hash last proved for each address, at any state root: whether to
// ask an account's code beside its proof, before the proof names the hash.
// Only a guess: what is answered is always checked against the proof.
inline constexpr int64_t kCodeHashesLen = 4096;
using CodeHashes = utils::LruCache<Address, Hash32>;
using StorageCache = utils::LruCache<StorageCacheKey, UInt256>;

// The effective priority fee per gas and the gas used of each transaction
// of a verified block, sorted by fee: what a fee history reads its rewards
// from. Kept by block hash for as many blocks as one fee history covers; a
// block's transactions never change under its hash.
struct TipAndGas {
  UInt256 tip;
  uint64_t gasUsed = 0;
};
using BlockTips = std::shared_ptr<const std::vector<TipAndGas>>;
inline constexpr int64_t kBlockTipsLen = 1024;

// ---- the engine ---------------------------------------------------------------

struct EngineState {
  bool archive = false;  // archive backends configured: prove old headers through EIP-2935
};

// The storage keys one served eth_getProof may ask for (0: no bound), as
// execution servers bound theirs.
inline constexpr uint64_t kDefaultMaxProofKeys = 256;

// The settings the engine is built from, with the proxy's defaults.
struct RpcVerificationEngineConf {
  UInt256 chainId;
  results::Opt<std::string> eth2Network;  // absent: mainnet
  uint64_t maxBlockWalk = 1000;
  uint64_t maxWindowJumps = 500;
  int64_t headerStoreLen = 256;
  int64_t accountCacheLen = 128;
  int64_t codeCacheLen = 64;
  int64_t storageCacheLen = 256;
  // The bytes the verified blocks, their receipts and logs may hold.
  uint64_t blockCacheBytes = kDefaultBlockCacheBytes;
  uint64_t parallelBlockDownloads = 10;
  uint64_t maxLightClientUpdates = 128;
  uint64_t maxProofKeys = kDefaultMaxProofKeys;
  // Where the engine's EVM runs calls: none, on the event loop itself.
  results::Opt<execution_chain::EvmWorkerSettings> evmWorkers;
  // The most one backend call may take (0: no bound).
  uint64_t backendTimeoutMs = 0;
};

// What sets the blocks of an OP-stack L2 chain apart from L1's; an engine
// without these rules refuses deposit transactions.
struct L2BlockRules {
  // From this L2 block timestamp on, a header's withdrawalsRoot is the
  // storage root of the L2-to-L1 message passer, not a root of withdrawals.
  results::Opt<uint64_t> isthmusTime;
  Address messagePasser;
  // EIP-1559 on the chain: the denominator before Canyon and from it, the
  // elasticity; since Holocene those a header's extra data names.
  uint64_t baseFeeDenominatorBeforeCanyon = 50;
  uint64_t baseFeeDenominator = 250;
  uint64_t baseFeeElasticity = 6;
  // The chain's upgrade times (L2 block timestamps) that change its fee
  // rules; none: not scheduled.
  results::Opt<uint64_t> regolithTime{}, canyonTime{}, ecotoneTime{}, fjordTime{}, holoceneTime{}, jovianTime{};
};

// Whether a block's transactions and receipts may hold deposits.
enum class Deposits : uint8_t { Refused, Accepted };

// How an execution server lags the light client's head: it lacks the head
// block but has its parent (behind by a block, as a provider's node behind
// its load balancer may be), or lacks both (still syncing, or further
// behind).
enum class HeadLag : uint8_t { Behind, Syncing };
// A lag as last logged: Behind's blocks are how far the block answered
// at is below the head.
struct HeadLagSeen {
  HeadLag lag = HeadLag::Behind;
  uint64_t blocks = 0;
  bool operator==(const HeadLagSeen&) const = default;
};

// The engine is the registry of its execution backends.
struct RpcVerificationEngine : BackendRegistry<ExecutionApiBackend> {
  explicit RpcVerificationEngine(const RpcVerificationEngineConf& conf);

  HeaderStoreRef headerStore;
  AccountsCache accountsCache;
  CodeCache codeCache;
  CodeHashes codeHashes{kCodeHashesLen};
  StorageCache storageCache;
  // Verified headers, blocks and receipts by block hash, of blocks proved
  // on the light client's chain (see cacheBlock).
  VerifiedBlockCache verifiedBlocks;
  utils::LruCache<Hash32, BlockTips> blockTips{kBlockTipsLen};
  UInt256 chainId;
  std::string eth2Network;
  uint64_t maxBlockWalk;
  uint64_t maxWindowJumps;
  uint64_t parallelBlockDownloads;
  uint64_t maxLightClientUpdates;
  uint64_t maxProofKeys;
  results::Opt<uint64_t> eip2935ForkTime;
  // The genesis block hash "earliest" resolves to; when unset, the hash of
  // a known network by chain id.
  results::Opt<Hash32> genesisHash;
  EngineState state;
  // Runs calls over state proved through the engine; absent when the chain
  // id has no known fork schedule.
  std::shared_ptr<execution_chain::AsyncEvmObj> evm;
  // Set on the engine of an OP-stack L2 chain only.
  results::Opt<L2BlockRules> l2Rules;
  // Access-list prefetches in flight (getAccessListHint).
  int64_t accessListPrefetches = 0;
  // Shared by the callers that ask for the same account or code while a
  // server is still answering it; made at the first look-up.
  std::shared_ptr<LookupsInFlight> lookupsInFlight;
  // Shared by the reads that want the same header while a server is still
  // answering it (the reads that meet a new head together); made at the
  // first download.
  std::shared_ptr<HeadersInFlight> headersInFlight;
  // How each execution server was last logged to lag the head, by backend
  // index, so that the log says it once while it lasts; emptied when a
  // head is answered.
  std::unordered_map<int64_t, HeadLagSeen> headLag;
  // The last head a server answered a read at (the head itself, not its
  // parent): one some server has, which "latest" may name without asking.
  results::Opt<Hash32> headServed;
  // The head no server had at the last read of "latest", and the older
  // verified block that read was answered at: what "latest" names for that
  // head (eth_blockNumber too) until a server answers at the head itself.
  results::Opt<std::pair<Hash32, Hash32>> headStandIn;
};

using EngineRef = std::shared_ptr<RpcVerificationEngine>;

inline Deposits depositsOf(const RpcVerificationEngine& engine) {
  return engine.l2Rules ? Deposits::Accepted : Deposits::Refused;
}

EngineRef newEngine(const RpcVerificationEngineConf& conf);

// ---- registry -----------------------------------------------------------------

// The backend's index, the next of the engine's.
int64_t registerBackend(RpcVerificationEngine& engine, ExecutionApiBackendRef backend, BackendCapabilities caps);
EngineResult<int64_t> selectBackend(RpcVerificationEngine& engine, BackendCapability cap);
EngineResult<std::pair<ExecutionApiBackendRef, int64_t>> executionBackendFor(RpcVerificationEngine& engine,
                                                                             BackendCapability cap);
// The registry's penalty for an error that goes no further (see
// BackendScores::penalize): one already paid for changes nothing, and the
// caller's copy is left unmarked; an error handed on goes to `penalized`.
void applyPenalty(RpcVerificationEngine& engine, const ErrorTuple& error);

// Whether a read of `cap` whose answer failed a check made after its call
// step (one that needs other answers: the verified logs, the code hash, the
// chain a block is on, the block a server names, the headers of a block's
// uncles) is made once more: only the first time (`round` 0), only for a
// wrong answer (a VerificationError naming the server, not paid for yet),
// and only while another server is eligible for `cap`. That server then
// pays for it here, so that the read's next call step asks another; a lone
// server's wrong answer is the read's, its owner's to pay for as any.
bool readAgain(RpcVerificationEngine& engine, BackendCapability cap, const ErrorTuple& failure, int round);

inline ErrorTuple verificationError(std::string message, int64_t idx = -1) {
  return ErrorTuple{EngineError::VerificationError, std::move(message), idx};
}

}  // namespace verified_proxy
