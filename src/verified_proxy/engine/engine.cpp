/*
 * Builds the verification engine and gives its registry operations free-function names. newEngine
 * constructs the record first, then attaches an EVM that reads its state through that same engine,
 * so the engine must already be held by a shared pointer. Selection hands failures back as
 * results, while readAgain joins the eligibility query and the penalty to decide on a second read.
 */
#include "verified_proxy/engine/engine.hpp"

#include <algorithm>

#include "execution_chain/rpc/async_evm.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/key_hash.hpp"
#include "verified_proxy/engine/evm.hpp"

namespace verified_proxy {

uint64_t hashOf(const StorageCacheKey& k) noexcept {
  return utils::mix64(eth::hashOfPair(k.stateRoot, k.address) ^ uint256::hashOf(k.slot));
}

// Negative cache lengths are raised to 0, so -5 gives 0; the other limits are taken as they come.
// The deadline and the EVM are set by newEngine, not here.
RpcVerificationEngine::RpcVerificationEngine(const RpcVerificationEngineConf& conf)
    : BackendRegistry<ExecutionApiBackend>(BackendKind::Execution),
      headerStore(std::make_shared<HeaderStore>(conf.headerStoreLen)),
      accountsCache(std::max<int64_t>(conf.accountCacheLen, 0)),
      codeCache(std::max<int64_t>(conf.codeCacheLen, 0)),
      storageCache(std::max<int64_t>(conf.storageCacheLen, 0)),
      verifiedBlocks(conf.blockCacheBytes),
      chainId(conf.chainId),
      eth2Network(conf.eth2Network ? *conf.eth2Network : std::string("mainnet")),
      maxBlockWalk(conf.maxBlockWalk),
      maxWindowJumps(conf.maxWindowJumps),
      parallelBlockDownloads(conf.parallelBlockDownloads),
      maxLightClientUpdates(conf.maxLightClientUpdates),
      maxProofKeys(conf.maxProofKeys) {}

EngineRef newEngine(const RpcVerificationEngineConf& conf) {
  auto engine = std::make_shared<RpcVerificationEngine>(conf);
  // Capped while still unsigned, so a huge setting cannot turn negative as milliseconds:
  // 3000000000 becomes 2147483647, and 0 stays 0.
  engine->callDeadline = std::chrono::milliseconds(std::min<uint64_t>(conf.backendTimeoutMs, INT32_MAX));
  auto evm = execution_chain::async_evm::init(toAsyncEvmStateBackend(engine), conf.chainId);
  if (evm) {
    if (conf.evmWorkers) {
      auto workers = execution_chain::EvmWorkers::start(conf.evmWorkers.value());
      // Failing to start workers is not fatal: the EVM is kept without them.
      if (workers) evm.value()->workers = std::move(workers.value());
      else
        SVP_WARN("EVM calls run on the event loop", topics = "vp_engine", ("error", results::textOf(workers.error())));
    }
    engine->evm = std::move(evm.value());
  }
  return engine;
}

int64_t registerBackend(RpcVerificationEngine& engine, ExecutionApiBackendRef backend, BackendCapabilities caps) {
  return engine.add(std::move(backend), caps);
}

EngineResult<int64_t> selectBackend(RpcVerificationEngine& engine, BackendCapability cap) { return engine.select(cap); }

EngineResult<std::pair<ExecutionApiBackendRef, int64_t>> executionBackendFor(RpcVerificationEngine& engine,
                                                                             BackendCapability cap) {
  auto idx = engine.select(cap);
  // A failed selection returns here, so the index below is read only on success.
  SVP_TRY(idx);
  return results::ok(std::make_pair(engine.backends[static_cast<size_t>(*idx)], *idx));
}

void applyPenalty(RpcVerificationEngine& engine, const ErrorTuple& error) {
  ErrorTuple e = error;
  engine.penalize(e);
}

bool readAgain(RpcVerificationEngine& engine, BackendCapability cap, const ErrorTuple& failure, int round) {
  const int64_t idx = failure.backendIdx;
  if (round > 0 || failure.errType != EngineError::VerificationError || idx < 0 || failure.penalized) return false;
  // Leaves the failing server out of this query alone, without touching its score: with servers 0
  // and 1 and a failure from 0, only 1 can count.
  const BackendScores::SetAsideQuery others = [&](int64_t i) -> std::string {
    if (i == idx) return "answered wrong";
    return {};
  };
  // Asked before the penalty, because a false return leaves the unpaid error to the caller.
  if (!engine.BackendScores::anyEligible(cap, &others)) return false;
  SVP_DEBUG("An answer failed a check after its call, asked again", topics = "vp_engine", ("backendIdx", idx),
            ("cap", std::string(enumName(cap))), ("err", failure.errMsg));
  applyPenalty(engine, failure);
  return true;
}

}  // namespace verified_proxy
