#pragma once
// The verified API of an OP-stack L2 chain: the ordinary API over the L2
// engine, ready when the L1 light client is, with eth_blobBaseFee worked out
// under the blob parameters of the L1 network that carries the chain.

#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/lightclient/lc_sync.hpp"

namespace verified_proxy {

class OpVerifiedApi final : public VerifiedApi {
 public:
  OpVerifiedApi(LightClientEngineRef l1Engine, EngineRef opEngine);
};

ExecutionApiFrontendRef getOpExecutionApiFrontend(LightClientEngineRef l1Engine, EngineRef opEngine);

}  // namespace verified_proxy
