#pragma once
// A signed transaction sent to one execution server, once. Its answer may
// be lost after the server has it (the connection ends before the answer,
// the deadline passes): it is never sent again, but asked for by its hash
// on the server it went to, which knows it if it took it.

#include "verified_proxy/engine/backend_registry.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// Whether a transaction that failed with `e` may have reached its server
// all the same: its server failed to answer (unreached) after some of the
// request may have been written (not `unsent`), and did not refuse it with
// an HTTP 4xx status.
bool answerMayBeLost(const ErrorTuple& e) noexcept;

// `tx`, whose hash is `hash`, sent through the call step. When its answer
// was lost (answerMayBeLost, or the deadline cut it), the server it went to
// is asked eth_getTransactionByHash(`hash`) through callAt: one that knows
// it answers `hash`, attributed to it; else the error is the call step's,
// its text led by "the answer to transaction <hash> was lost and <server>
// does not know it: " (or "... could not be asked for it (<why>): "),
// already paid for. Raises: CancelledError.
EngineFuture<Attributed<Hash32>> sendTransaction(EngineRef engine, Bytes tx, Hash32 hash);

}  // namespace verified_proxy
