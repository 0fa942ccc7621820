#pragma once
// The verification engine record: the header store, the proof caches, the
// registry of untrusted backends with their scores, and the engine's limits;
// with the registry operations (registration, selection, penalties) and the
// backend-result step every backend answer passes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "strelko/log.hpp"
#include "utils/lru_cache.hpp"
#include "verified_proxy/engine/header_store.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/engine/proof_checks.hpp"
#include "verified_proxy/engine/types.hpp"

namespace execution_chain {
struct AsyncEvmObj;
}

namespace verified_proxy {

// ---- capabilities -------------------------------------------------------------

enum class BackendCapability : uint8_t {
  ChainId = 0,
  GetBlockByHash = 1,
  GetBlockByNumber = 2,
  GetProof = 3,
  CreateAccessList = 4,
  GetCode = 5,
  GetBlockReceipts = 6,
  GetTransactionReceipt = 7,
  GetTransactionByHash = 8,
  GetLogs = 9,
  FeeHistory = 10,
  SendRawTransaction = 11,
  BeaconBootstrap = 12,
  BeaconUpdates = 13,
  BeaconFinality = 14,
  BeaconOptimistic = 15,
};
inline constexpr size_t kCapabilityCount = 16;
const char* enumName(BackendCapability c) noexcept;

// A set of capabilities, bit n = the member of value n.
struct BackendCapabilities {
  uint16_t bits = 0;
  constexpr BackendCapabilities() = default;
  constexpr explicit BackendCapabilities(uint16_t b) : bits(b) {}
  constexpr BackendCapabilities(std::initializer_list<BackendCapability> caps) {
    for (auto c : caps) bits |= static_cast<uint16_t>(1u << static_cast<uint8_t>(c));
  }
  constexpr bool contains(BackendCapability c) const { return (bits >> static_cast<uint8_t>(c)) & 1u; }
  friend bool operator==(BackendCapabilities, BackendCapabilities) = default;
};
// "{GetProof, GetCode}"
std::string capabilitiesText(BackendCapabilities caps);

inline constexpr BackendCapabilities kAllExecutionCapabilities{4095};

// ---- scores -------------------------------------------------------------------

struct BackendScore {
  int64_t availability = 0;
  int64_t quality = 0;
  friend bool operator==(const BackendScore&, const BackendScore&) = default;
};

enum class ScoreDirection : int32_t { Penalty2 = -2, Penalty1 = -1, Reward = 1 };
using ScoreFunc = std::function<int64_t(int64_t prev, ScoreDirection step)>;

using ScoreClock = std::function<std::chrono::steady_clock::time_point()>;
// A lowered score heals by one step per interval, selected or not.
inline constexpr std::chrono::seconds kDefaultScoreHealInterval{1};

int64_t defaultAvailabilityScoreFunc(int64_t prev, ScoreDirection step);
int64_t defaultQualityScoreFunc(int64_t prev, ScoreDirection step);

// ---- caches -------------------------------------------------------------------

// The caches are keyed by state root, never by block number.
using AccountsCacheKey = std::pair<Hash32, Address>;
using CodeCacheKey = std::pair<Hash32, Address>;
struct StorageCacheKey {
  Hash32 stateRoot;
  Address address;
  UInt256 slot;
  friend bool operator==(const StorageCacheKey&, const StorageCacheKey&) = default;
};
uint64_t hashOf(const StorageCacheKey& k) noexcept;

using AccountsCache = utils::LruCache<AccountsCacheKey, Account>;
using CodeCache = utils::LruCache<CodeCacheKey, Bytes>;
using StorageCache = utils::LruCache<StorageCacheKey, UInt256>;

using ReceiptObjects = std::vector<ReceiptObjectRef>;
using ReceiptObjectsRef = std::shared_ptr<const ReceiptObjects>;

// Verified full blocks (every transaction bound to its place) and their
// bound receipts, by block hash, with where each of their transactions
// stands: what the receipt, transaction and log answers are taken from.
// Entries are checked against their block's roots, not against the chain:
// whether a block is canonical is the header store's to say.
struct TxLocation {
  Hash32 blockHash;
  uint64_t index = 0;
};
struct VerifiedBlocks {
  explicit VerifiedBlocks(int64_t capacity) : blocks(capacity), receipts(capacity) {}
  utils::LruCache<Hash32, BlockObjectRef> blocks;
  utils::LruCache<Hash32, ReceiptObjectsRef> receipts;
  std::unordered_map<Hash32, TxLocation, utils::KeyHash<Hash32>> txLocations;
};
inline constexpr int64_t kVerifiedBlocksLen = 16;

// ---- the engine ---------------------------------------------------------------

struct EngineState {
  bool archive = false;  // archive backends configured: prove old headers through EIP-2935
};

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
  uint64_t parallelBlockDownloads = 10;
  uint64_t maxLightClientUpdates = 128;
};

struct RpcVerificationEngine {
  explicit RpcVerificationEngine(const RpcVerificationEngineConf& conf);

  HeaderStoreRef headerStore;
  AccountsCache accountsCache;
  CodeCache codeCache;
  StorageCache storageCache;
  VerifiedBlocks verifiedBlocks{kVerifiedBlocksLen};
  int64_t numBackends = 0;
  std::unordered_map<int64_t, ExecutionApiBackendRef> executionBackends;
  std::unordered_map<int64_t, BackendScore> scores;
  std::array<std::vector<int64_t>, kCapabilityCount> capabilityIndex;
  ScoreFunc availabilityScoreFunc = defaultAvailabilityScoreFunc;
  ScoreFunc qualityScoreFunc = defaultQualityScoreFunc;
  // Healing with time: each whole interval since a backend's scores were
  // lowered (or last healed) raises each negative score by one, so that a
  // backend that failed is tried again after a back-off even when no
  // request comes meanwhile. A zero interval turns it off.
  ScoreClock now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration scoreHealInterval = kDefaultScoreHealInterval;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> scoreHealedAt;
  UInt256 chainId;
  std::string eth2Network;
  uint64_t maxBlockWalk;
  uint64_t maxWindowJumps;
  uint64_t parallelBlockDownloads;
  uint64_t maxLightClientUpdates;
  results::Opt<uint64_t> eip2935ForkTime;
  // The genesis block hash "earliest" resolves to; when unset, the hash of
  // a known network by chain id.
  results::Opt<Hash32> genesisHash;
  EngineState state;
  std::mt19937_64 rng;  // seeded from the operating system's random source
  // Runs calls over state proved through the engine; absent when the chain
  // id has no known fork schedule.
  std::shared_ptr<execution_chain::AsyncEvmObj> evm;
};

using EngineRef = std::shared_ptr<RpcVerificationEngine>;

EngineRef newEngine(const RpcVerificationEngineConf& conf);

// ---- registry -----------------------------------------------------------------

void registerBackend(RpcVerificationEngine& engine, ExecutionApiBackendRef backend, BackendCapabilities caps);
EngineResult<int64_t> selectBackend(RpcVerificationEngine& engine, BackendCapability cap);
EngineResult<std::pair<ExecutionApiBackendRef, int64_t>> executionBackendFor(RpcVerificationEngine& engine,
                                                                             BackendCapability cap);
// Lowers the scores of the backend an error names, by the error's kind:
// a failed fetch or an answer that does not decode lowers availability,
// data that failed verification lowers quality. An error object the server
// answered with (`rpcError`) is its answer to the request, not a fault:
// it changes nothing.
void applyPenalty(RpcVerificationEngine& engine, const ErrorTuple& error);

// ---- backend-result step ------------------------------------------------------

namespace detail {
template <class T>
concept HasEthJson = (std::same_as<T, BlockObjectRef> || std::same_as<T, ProofResponse> ||
                      std::same_as<T, Bytes> || std::same_as<T, ReceiptList> ||
                      std::same_as<T, std::vector<LogObject>> || std::same_as<T, AccessListResult> ||
                      std::same_as<T, UInt256> || std::same_as<T, Hash32> ||
                      std::same_as<T, ReceiptObjectRef> || std::same_as<T, TransactionObjectRef>);
void logBackendFailure(std::string_view topic, int64_t idx, const ErrorTuple& e);
void logBackendSuccess(std::string_view topic, int64_t idx, const std::string* response);
bool backendSuccessLogged(std::string_view topic);
}  // namespace detail

// Logs the answer of backend `idx` and makes an error that names no backend
// name it.
template <class T>
EngineResult<T> checkBackendResult(EngineResult<T> result, int64_t idx, std::string_view topic = "vp_engine") {
  if (result.isOk()) {
    if constexpr (!std::is_void_v<T> && detail::HasEthJson<T>) {
      if (detail::backendSuccessLogged(topic)) {
        const std::string text = safeEncode(result.value());
        detail::logBackendSuccess(topic, idx, &text);
      }
    } else {
      detail::logBackendSuccess(topic, idx, nullptr);
    }
    return result;
  }
  ErrorTuple e = std::move(result).error();
  detail::logBackendFailure(topic, idx, e);
  if (e.backendIdx < 0) e.backendIdx = idx;
  return results::err(std::move(e));
}

inline ErrorTuple verificationError(std::string message, int64_t idx = -1) {
  return ErrorTuple{EngineError::VerificationError, std::move(message), idx};
}

}  // namespace verified_proxy
