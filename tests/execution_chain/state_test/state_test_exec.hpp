#pragma once
// Executing one transaction of a test over a world state, as a block would:
// the fork's validity checks, the transaction itself, the coinbase payment,
// and the end-of-transaction rules that fold the ledger's changes back into
// the world state. `runCase` does all of it for one (data, gas, value) case
// of a GeneralStateTests test; block-level drivers call the steps directly
// with a world state and block values of their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/state.hpp"
#include "execution_chain/transaction/call_common.hpp"
#include "state_test_json.hpp"

namespace state_test {

namespace ec = execution_chain;

// The block a transaction runs in.
struct BlockEnv {
  eth::Address coinbase;
  uint64_t number = 0;
  uint64_t timestamp = 0;
  uint64_t gasLimit = 0;
  uint256::UInt256 difficulty;
  eth::Hash32 prevRandao;
  uint64_t baseFee = 0;  // read from London on
  uint64_t excessBlobGas = 0;
  eth::Hash32 parentHash;
  // BLOCKHASH answers for the 256 blocks before `number`; unset: the test
  // suites' convention, keccak256 of the number's decimal text.
  ec::BlockHashFn blockHashes;
};

// The block values a GeneralStateTests file gives.
BlockEnv blockEnvOf(const Env& env);

// The hard fork of a file's fork key ("EIP150", "ConstantinopleFix",
// "Merge", ...); none for a key our EVM has no rules for.
std::optional<ec::HardFork> forkOfKey(std::string_view key);

// The chain holder the tests run under: chain id 1, past the merge from
// Paris on, the blob schedules of the mainnet configuration. One per fork,
// made on first use (from one thread: the cache takes no lock).
ec::CommonRef testCommon(ec::HardFork fork);

// A VM state for `fork` in block `env` over a fresh ledger that holds
// `world` as its committed state.
ec::BaseVMStateRef makeVmState(const WorldState& world, const BlockEnv& env, ec::HardFork fork);

// The address of a secp256k1 secret key; none for an invalid key.
std::optional<eth::Address> addressOfSecret(const eth::Hash32& secret);

// Why the transaction is invalid in `vm`'s block and state (the test
// suites' TransactionException name), or empty when it is valid.
std::string validateTransaction(ec::BaseVMState& vm, const eth::Transaction& tx, const eth::Address& sender);

struct TxOutcome {
  std::string invalid;  // the validity error; nothing ran and nothing changed
  ec::CallResult call;  // gasUsed is what the sender paid for
  std::vector<eth::Log> logs;
  uint64_t blobGasUsed = 0;
};

// Checks the transaction's validity, then runs it and pays the coinbase:
// the whole gas price per gas before London, the priority fee from London
// on. Every change stays in `vm`'s ledger until `applyChanges`.
TxOutcome executeTransaction(const ec::BaseVMStateRef& vm, const eth::Transaction& tx, const eth::Address& sender);

// Whether `a` goes at the end of the running transaction because it
// self-destructed: before Amsterdam it is in the save point's self-destruct
// set, from Amsterdam on its account carries a flag instead.
bool destroyedInTransaction(const ec::Ledger& ledger, const eth::Address& a);

// Folds the ledger's changes into `world` with the end-of-transaction
// rules of `fork`: self-destructed accounts go, and from Spurious Dragon on
// so do touched accounts left empty.
void applyChanges(ec::Ledger& ledger, ec::EVMFork fork, WorldState& world);

// keccak256 of the RLP list of logs.
eth::Hash32 logsHash(const std::vector<eth::Log>& logs);

// The transaction of one case; the validity error instead when a quantity
// cannot be carried (past 256 bits, a gas limit or nonce past 64 bits).
struct BuiltTx {
  eth::Transaction tx;
  std::string invalid;
};
BuiltTx buildTransaction(const StateTest& t, const PostCase& c);

// Optional instruments of a run.
struct Hooks {
  ec::TracerRef tracer;  // attached: the tracing loop instances run
  std::function<void(ec::BaseVMState&)> beforeExecution;
  std::function<void(ec::BaseVMState&, const TxOutcome&)> afterExecution;
};

struct CaseResult {
  std::string invalid;  // the validity error, as for TxOutcome
  eth::Hash32 stateRoot;
  eth::Hash32 logsHash;
  TxOutcome outcome;
};

// Runs case `c` of `t` under `fork` (which need not be c.fork: a caller may
// re-run a case under other rules).
CaseResult runCase(const StateTest& t, const PostCase& c, ec::HardFork fork, const Hooks& hooks = {});

}  // namespace state_test
