#pragma once
// The verified API over a fake chain as clients reach it: a ready light
// client whose engine asks the chain for everything, its head the chain's
// block `tip` and its finalized block `finalizedDepth` below it, served by
// `router` as the listeners serve it.

#include "engine_fixture.hpp"
#include "json_rpc/router.hpp"
#include "ready_light_client.hpp"
#include "verified_proxy/api/verified_api.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"

namespace engine_test {

inline LightClientEngineRef serveChain(const FakeChainRef& chain, uint64_t tip, uint64_t finalizedDepth,
                                       json_rpc::RpcRouter& router) {
  auto lc = doubles::readyLightClient();
  registerBackend(*lc->engine, makeBackend(chain), kAllExecutionCapabilities);
  lc->engine->headerStore->latestHash = results::ok(chain->block(tip).hash);
  lc->engine->headerStore->setFinalized(chain->block(tip - finalizedDepth).hash);
  router = json_rpc::RpcRouter{};
  injectEngineFrontend(router, getExecutionApiFrontend(lc->engine, lc));
  return lc;
}

}  // namespace engine_test
