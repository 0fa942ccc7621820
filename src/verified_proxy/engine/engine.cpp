#include "verified_proxy/engine/engine.hpp"

#include <algorithm>
#include <fstream>

#include "execution_chain/evm/async_evm.hpp"
#include "utils/key_hash.hpp"
#include "verified_proxy/engine/evm.hpp"

namespace verified_proxy {

const char* enumName(BackendCapability c) noexcept {
  static constexpr const char* kNames[kCapabilityCount] = {
      "ChainId",           "GetBlockByHash",        "GetBlockByNumber",     "GetProof",
      "CreateAccessList",  "GetCode",               "GetBlockReceipts",     "GetTransactionReceipt",
      "GetTransactionByHash", "GetLogs",            "FeeHistory",           "SendRawTransaction",
      "BeaconBootstrap",   "BeaconUpdates",         "BeaconFinality",       "BeaconOptimistic"};
  const auto i = static_cast<size_t>(c);
  return i < kCapabilityCount ? kNames[i] : "?";
}

std::string capabilitiesText(BackendCapabilities caps) {
  std::string out = "{";
  for (size_t i = 0; i < kCapabilityCount; ++i) {
    if (!caps.contains(static_cast<BackendCapability>(i))) continue;
    if (out.size() > 1) out += ", ";
    out += enumName(static_cast<BackendCapability>(i));
  }
  out += "}";
  return out;
}

int64_t defaultAvailabilityScoreFunc(int64_t prev, ScoreDirection step) {
  const int64_t s = prev + static_cast<int64_t>(step);
  return s < 0 ? -5 : std::min<int64_t>(s, 5);
}

int64_t defaultQualityScoreFunc(int64_t prev, ScoreDirection step) {
  const int64_t s = prev + static_cast<int64_t>(step);
  return s < 0 ? -10 : std::min<int64_t>(s, 1);
}

uint64_t hashOf(const StorageCacheKey& k) noexcept {
  return utils::mix64(eth::hashOfPair(k.stateRoot, k.address) ^ uint256::hashOf(k.slot));
}

namespace {
uint64_t osRandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}
}  // namespace

RpcVerificationEngine::RpcVerificationEngine(const RpcVerificationEngineConf& conf)
    : headerStore(std::make_shared<HeaderStore>(conf.headerStoreLen)),
      accountsCache(std::max<int64_t>(conf.accountCacheLen, 0)),
      codeCache(std::max<int64_t>(conf.codeCacheLen, 0)),
      storageCache(std::max<int64_t>(conf.storageCacheLen, 0)),
      chainId(conf.chainId),
      eth2Network(conf.eth2Network ? *conf.eth2Network : std::string("mainnet")),
      maxBlockWalk(conf.maxBlockWalk),
      maxWindowJumps(conf.maxWindowJumps),
      parallelBlockDownloads(conf.parallelBlockDownloads),
      maxLightClientUpdates(conf.maxLightClientUpdates),
      rng(osRandomSeed()) {}

EngineRef newEngine(const RpcVerificationEngineConf& conf) {
  auto engine = std::make_shared<RpcVerificationEngine>(conf);
  auto evm = execution_chain::async_evm::init(toAsyncEvmStateBackend(engine), conf.chainId);
  if (evm) engine->evm = std::move(evm.value());
  return engine;
}

void registerBackend(RpcVerificationEngine& engine, ExecutionApiBackendRef backend, BackendCapabilities caps) {
  const int64_t index = engine.numBackends++;
  engine.executionBackends[index] = std::move(backend);
  engine.scores[index] = BackendScore{};
  for (size_t i = 0; i < kCapabilityCount; ++i)
    if (caps.contains(static_cast<BackendCapability>(i))) engine.capabilityIndex[i].push_back(index);
  SVP_DEBUG("Registered execution backend", topics = "vp_engine", ("backendIdx", index),
            ("capabilities", capabilitiesText(caps)));
}

namespace {

// Heals every lowered score by one step for this selection, and by one more
// for each whole heal interval since it was lowered or last healed.
void recoverScores(RpcVerificationEngine& engine) {
  const auto now = engine.now();
  const auto interval = engine.scoreHealInterval;
  for (auto& [idx, score] : engine.scores) {
    if (score.availability >= 0 && score.quality >= 0) continue;
    // A floor is at most a few steps deep: more steps than that heal fully.
    constexpr int64_t kFullHeal = int64_t{1} << 32;
    int64_t steps = 1;
    if (interval.count() > 0) {
      auto& since = engine.scoreHealedAt.try_emplace(idx, now).first->second;
      if (now > since) {
        const int64_t elapsed = std::min<int64_t>((now - since) / interval, kFullHeal);
        since += elapsed * interval;
        steps += elapsed;
      }
    }
    if (score.availability < 0) score.availability = std::min<int64_t>(score.availability + steps, 0);
    if (score.quality < 0) score.quality = std::min<int64_t>(score.quality + steps, 0);
  }
}

}  // namespace

EngineResult<int64_t> selectBackend(RpcVerificationEngine& engine, BackendCapability cap) {
  recoverScores(engine);
  std::vector<int64_t> eligible;
  for (int64_t idx : engine.capabilityIndex[static_cast<size_t>(cap)]) {
    auto it = engine.scores.find(idx);
    if (it == engine.scores.end())
      return results::err(
          engineError(EngineError::BackendError, "Backend registered for capability not found in scores"));
    if (it->second.availability >= 0 && it->second.quality >= 0) eligible.push_back(idx);
  }
  if (eligible.empty()) {
    const std::string capName = enumName(cap);
    SVP_WARN("No eligible backend for capability", topics = "vp_engine", ("cap", capName));
    return results::err(engineError(EngineError::BackendError, "No eligible backend for capability: " + capName));
  }
  std::uniform_int_distribution<size_t> pick(0, eligible.size() - 1);
  const int64_t chosen = eligible[pick(engine.rng)];
  auto it = engine.scores.find(chosen);
  if (it == engine.scores.end())
    return results::err(engineError(EngineError::BackendError, "Scores not found for the chosen backend"));
  it->second.availability = engine.availabilityScoreFunc(it->second.availability, ScoreDirection::Reward);
  it->second.quality = engine.qualityScoreFunc(it->second.quality, ScoreDirection::Reward);
  const BackendScore score = it->second;
  SVP_TRACE("Selected backend", topics = "vp_engine", ("cap", std::string(enumName(cap))), ("backendIdx", chosen),
            ("availability", score.availability), ("quality", score.quality));
  return results::ok(chosen);
}

EngineResult<std::pair<ExecutionApiBackendRef, int64_t>> executionBackendFor(RpcVerificationEngine& engine,
                                                                             BackendCapability cap) {
  auto idx = selectBackend(engine, cap);
  if (!idx) return results::err(idx.error());
  auto it = engine.executionBackends.find(*idx);
  if (it == engine.executionBackends.end())
    return results::err(engineError(EngineError::BackendError, "Chosen backend not found"));
  return results::ok(std::make_pair(it->second, *idx));
}

void applyPenalty(RpcVerificationEngine& engine, const ErrorTuple& error) {
  const int64_t idx = error.backendIdx;
  if (idx < 0 || error.rpcError) return;
  const bool fetch =
      error.errType == EngineError::BackendFetchError || error.errType == EngineError::BackendDecodingError;
  const bool verification = error.errType == EngineError::VerificationError;
  if (!fetch && !verification) return;
  if (fetch) {
    SVP_DEBUG("Penalizing backend", topics = "vp_engine", ("backendIdx", idx),
              ("errType", std::string(enumName(error.errType))), ("err", error.errMsg));
  } else {
    SVP_WARN("Backend served data that failed verification", topics = "vp_engine", ("backendIdx", idx),
             ("err", error.errMsg));
  }
  auto it = engine.scores.find(idx);
  if (it == engine.scores.end()) {
    SVP_DEBUG("Penalty skipped, unknown backend", topics = "vp_engine", ("backendIdx", idx));
    return;
  }
  if (fetch) {
    it->second.availability = engine.availabilityScoreFunc(it->second.availability, ScoreDirection::Penalty2);
    it->second.quality = engine.qualityScoreFunc(it->second.quality, ScoreDirection::Penalty1);
  } else {
    it->second.quality = engine.qualityScoreFunc(it->second.quality, ScoreDirection::Penalty2);
  }
  engine.scoreHealedAt[idx] = engine.now();
}

namespace detail {

bool backendSuccessLogged(std::string_view topic) {
  static constexpr strelko::TopicList kEngine = strelko::parseTopicList("vp_engine");
  static constexpr strelko::TopicList kFrontend = strelko::parseTopicList("vp_frontend");
  return strelko::topicsMatch(strelko::LogLevel::TRACE, topic == "vp_frontend" ? kFrontend : kEngine);
}

void logBackendSuccess(std::string_view topic, int64_t idx, const std::string* response) {
  if (topic == "vp_frontend") {
    if (response != nullptr)
      SVP_TRACE("Backend query completed", topics = "vp_frontend", ("backendIdx", idx), ("response", *response));
    else
      SVP_TRACE("Backend query completed", topics = "vp_frontend", ("backendIdx", idx));
  } else {
    if (response != nullptr)
      SVP_TRACE("Backend query completed", topics = "vp_engine", ("backendIdx", idx), ("response", *response));
    else
      SVP_TRACE("Backend query completed", topics = "vp_engine", ("backendIdx", idx));
  }
}

void logBackendFailure(std::string_view topic, int64_t idx, const ErrorTuple& e) {
  const std::string errType = enumName(e.errType);
  if (topic == "vp_frontend")
    SVP_DEBUG("Backend query failed", topics = "vp_frontend", ("backendIdx", idx), ("errType", errType),
              ("err", e.errMsg));
  else
    SVP_DEBUG("Backend query failed", topics = "vp_engine", ("backendIdx", idx), ("errType", errType),
              ("err", e.errMsg));
}

}  // namespace detail

}  // namespace verified_proxy
