/*
 * Serves an L2 engine through the ordinary verified API, with the blob base fee and sync status
 * queries replaced. Both replacements also take the L1 light client's engine, since an L2 answer
 * depends on L1 being followed. The constructor registers them as lambdas that hold both engine
 * references, and each query starts a coroutine with its own copies.
 */
#include "verified_proxy/op/op_frontend.hpp"

#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/op/op_chain_params.hpp"

namespace verified_proxy {

namespace {

EngineFuture<UInt256> opBlobBaseFee(LightClientEngineRef l1Engine, EngineRef opEngine) {
  if (auto ready = requireSynced(*l1Engine); !ready) co_return results::err(std::move(ready).error());
  SVP_TRACE("Received query", topics = "vp_op", ("meth", std::string("eth_blobBaseFee")));
  auto db = execution_chain::newCoreDbRef();
  // The engine knows only its L2 chain id, so the preset leads back to the L1 network: 8453 gives
  // L1 chain 1, whose configuration is loaded next.
  auto preset = opChainParamsByChainId(opEngine->chainId);
  if (!preset)
    co_return results::err(
        engineError(EngineError::InvalidDataError, "unknown op chainId: " + toString(preset.error())));
  auto config = execution_chain::chainConfigForNetwork(preset.value().l1ChainId);
  if (!config) co_return results::err(engineError(EngineError::InvalidDataError, results::textOf(config.error())));
  auto com = execution_chain::newCommonRef(std::move(db), std::move(config.value()));
  if (!com) co_return results::err(engineError(EngineError::InvalidDataError, results::textOf(com.error())));

  auto fetching = getVerifiedHeader(opEngine, web3::blockId("latest"), results::none());
  auto header = penalized(*opEngine, co_await fetching);
  SVP_CO_TRY(header);
  const Header& h = header.value();
  // A header without the field is an error; counting it as zero would report a price the chain
  // never stated.
  if (!h.excessBlobGas)
    co_return results::err(engineError(EngineError::UnavailableDataError, "excessBlobGas missing from latest header"));
  // The L2 header's number and time are placed in the L1 network's own schedule, because com was
  // built from that configuration and not from opL2ChainConfig's.
  const auto fork = com.value()->toHardFork({h.number, results::some(h.timestamp), results::none()});
  co_return results::ok(execution_chain::getBlobBaseFee(h.excessBlobGas.value(), *com.value(), fork));
}

// The L2 side follows once the L1 light client does and an anchoring round
// has given the L2 engine a head; until then it is syncing, from and at
// that head (0 before one) towards the L2 server's head (its word, never
// below the verified one), as the L1 side answers.
EngineFuture<SyncingStatus> opSyncing(LightClientEngineRef l1Engine, EngineRef opEngine) {
  SVP_TRACE("Received query", topics = "vp_op", ("meth", std::string("eth_syncing")));
  const HeaderStore& store = *opEngine->headerStore;
  if (store.latestHash && !syncingStatus(*l1Engine).syncing) co_return results::ok(SyncingStatus{});
  SyncingStatus st;
  st.syncing = true;
  // Without a head, or when the store no longer returns its header, currentBlock keeps its
  // default.
  if (store.latestHash)
    if (auto head = store.get(store.latestHash.value(), HeaderTrust::Safe)) st.currentBlock = Quantity{head->number};
  st.startingBlock = st.currentBlock;
  st.highestBlock = st.currentBlock;
  auto asking = callBackend(opEngine, BackendCapability::GetBlockByNumber, [](ExecutionApiBackend& b) {
    return b.eth_getBlockByNumber(web3::blockId("latest"), false);
  });
  auto head = co_await asking;
  // A failed or empty answer leaves the verified head as the highest block. With a verified head
  // of 120, a server reporting 118 gives 120 and one reporting 125 gives 125.
  if (head && head->value) st.highestBlock = std::max(st.highestBlock, head->value->number);
  co_return results::ok(st);
}

}  // namespace

// The base class takes the L2 engine first and the L1 engine second, the reverse of this
// constructor. Both are passed on as copies, because the lambdas below still need them.
OpVerifiedApi::OpVerifiedApi(LightClientEngineRef l1Engine, EngineRef opEngine) : VerifiedApi(opEngine, l1Engine) {
  replaceQuery<UInt256>("eth_blobBaseFee", [l1Engine, opEngine] { return opBlobBaseFee(l1Engine, opEngine); });
  replaceQuery<SyncingStatus>("eth_syncing", [l1Engine, opEngine] { return opSyncing(l1Engine, opEngine); });
}

ExecutionApiFrontendRef getOpExecutionApiFrontend(LightClientEngineRef l1Engine, EngineRef opEngine) {
  return std::make_shared<OpVerifiedApi>(std::move(l1Engine), std::move(opEngine));
}

}  // namespace verified_proxy
