#pragma once
// A frame's life around the execution of its code: its ledger save point,
// recording how it failed, committing or rolling back its state changes,
// releasing its stack and memory, and the state effects of SELFDESTRUCT.

#include <optional>
#include <string>

#include "execution_chain/evm/types/types.hpp"

namespace execution_chain {
struct BlockAccessListTracker;
}

namespace execution_chain::computation {

// Opens the frame's ledger save point (before its code or precompile runs).
// The VM state's block-access-list tracker when this frame reports to it, else nil.
BlockAccessListTracker* balTracker(const Computation& c) noexcept;

void beginSavePoint(Computation& c);

// Each form replaces any error the frame already had.
void setError(Computation& c, std::string msg, bool burnsGas);  // status Failure
void setError(Computation& c, StatusCode status, std::string msg, bool burnsGas);
void setError(Computation& c, StatusCode status, bool burnsGas);  // message = the status's name

inline bool isSuccess(const Computation& c) noexcept { return c.error == nullptr; }
inline bool shouldBurnGas(const Computation& c) noexcept { return c.error && c.error->burnsGas; }
// The error message; none on success and for a revert.
std::optional<std::string> errorOpt(const Computation& c);

// Keeps (commit) or undoes (rollback) the frame's state changes; its save
// point must be the ledger's current one.
void commit(Computation& c);
void rollback(Computation& c);
// Releases stack, memory and the borrowed input (keeping copies of stack and
// memory when asked to); a save point still open is disposed.
void dispose(Computation& c);

// The balance of the running account goes to `beneficiary`; the account is
// destroyed by the rules of the fork.
void execSelfDestruct(Computation& c, const Address& beneficiary);

}  // namespace execution_chain::computation
