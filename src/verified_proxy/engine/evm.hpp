#pragma once
// The state callbacks of the engine's EVM: every account, storage slot,
// code and old block hash a call reads is proved against the verified
// header of the block it runs on before the EVM sees it. A failed proof is
// "could not be proved now" to the EVM: the run ends with an error, no
// backend score changes.

#include "execution_chain/rpc/async_evm_backend.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// What the look-ups of one request failed with. A request ended by a look-up
// that answered none is the servers' fault alone when every failure was a
// server's failure to answer (a time-out, a transport error, an answer that
// did not decode: the Backend* kinds); then `serverFailure` is the first of
// them. Any other failure (a proof that did not verify, data not available)
// sets `other`, and the request stays a failed verification.
struct EvmLookupFailures {
  results::Opt<ErrorTuple> serverFailure;
  bool other = false;
  void note(const ErrorTuple& e);
  // The first server failure, when no other failure came with it.
  const ErrorTuple* serversOnly() const noexcept;
};
using EvmLookupFailuresRef = std::shared_ptr<EvmLookupFailures>;

// The callbacks hold the engine weakly, so the engine may own the EVM that
// holds them; once the engine is gone every callback answers none. With
// `failures`, each failed look-up is noted there: the look-ups of one
// request, for execution_chain's `lookups`.
execution_chain::AsyncEvmStateBackend toAsyncEvmStateBackend(const EngineRef& engine,
                                                             EvmLookupFailuresRef failures = nullptr);

}  // namespace verified_proxy
