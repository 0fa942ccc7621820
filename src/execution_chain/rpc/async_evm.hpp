#pragma once
// Local execution of eth_call, eth_estimateGas and eth_createAccessList.
// The proxy holds no chain state: each request starts from an empty state
// database, runs the call, reads from the ledger which accounts, slots,
// code and block hashes the run touched, asks the backend for what is
// missing, writes the answers into the request's ledger, undoes the run and
// runs again until a run needs nothing new. Nothing fetched outlives the
// request.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "execution_chain/db/ledger.hpp"
#include "execution_chain/rpc/async_evm_backend.hpp"
#include "execution_chain/rpc/call_evm_rpc.hpp"
#include "execution_chain/rpc/evm_workers.hpp"
#include "execution_chain/rpc/params.hpp"
#include "execution_chain/transaction/call_common.hpp"
#include "orvane/futures.hpp"
#include "utils/lru_cache.hpp"
#include "web3/eth_api_types.hpp"

namespace execution_chain {

// The most EVM runs one request may make while fetching its state, and
// the most time its fetch loop may take: a call whose reads depend on
// each other (a chain of slots) finds one more missing slot per run, and
// would otherwise hold a server for thousands of round trips.
inline constexpr int evmCallLimit = 1000;
inline constexpr int64_t evmFetchTimeLimitNs = 20'000'000'000;
// The most slots asked of the backend in one storage request.
inline constexpr size_t maxSlotsPerRequest = 1024;
// Runs over held state after which a request's on-demand hints are asked for.
inline constexpr int heldRunsBeforeHints = 16;

// Contract code that backends answered in earlier requests, with its hash
// and jump-destination map, so that a request given the same bytes again
// neither hashes nor analyses them anew. A hit is taken only when the bytes
// are equal: what a request runs is always what its own backend answered.
// Used from the event-loop thread only.
class CodeMemo {
 public:
  static constexpr int64_t capacity = 64;
  struct Entry {
    CodeBytesRef code;
    Hash32 hash;
  };
  // REQUIRES: code non-empty.
  Entry lookup(std::span<const uint8_t> code);

 private:
  utils::LruCache<uint64_t, Entry> entries_{capacity};
};

// What the latest answered request of each call read (its last run's
// reads, in read order; an account's flag: its code was read), kept by the
// call: its callee, sender and calldata. The same call most often reads
// the same state again, at the same root and at the next head alike: a
// request of it takes what of it the backend holds before its first run,
// and asks the rest at once, beside the callee's code, so that a call over
// held state runs once and one at a new head needs one round trip. A call
// never seen is given nothing: another call's reads would be requests that
// no run reads. Only names are kept: every value still comes from the
// request's backend. Used from the event-loop thread only.
class ReadsMemo {
 public:
  // The call as the memo keys it. The sender is part of it: a contract
  // reads its mappings at msg.sender (a token's balances and allowances),
  // so the same calldata from another sender reads other slots. Value and
  // gas are not: they decide how far a run goes, not which slots it names.
  // Nor is the block: the point is the next one.
  struct Call {
    Address to;
    Address from;         // the zero address when none is named
    Hash32 calldataHash;  // keccak256 of `input`, else of `data`
    friend bool operator==(const Call&, const Call&) = default;
    friend uint64_t hashOf(const Call& c) noexcept;
  };
  // None for a creation: its address, and so all it reads, is new.
  static Opt<Call> callOf(const web3::TransactionArgs& tx);

  static constexpr int64_t capacity = 256;
  // Reads beyond these are left to the runs to find; the entries together
  // name at most totalKeys, the least recently used going first.
  static constexpr size_t maxKeys = 4096;
  static constexpr size_t totalKeys = 65536;
  // The most past reads asked of a server ahead of a run (more are only
  // taken where held).
  static constexpr size_t askedKeys = 1024;
  using Keys = std::shared_ptr<const std::vector<std::pair<WitnessKey, bool>>>;
  struct Reads {
    Keys keys;  // null: the call was not seen
    // Asked ahead, they were all the call needed from a server the last
    // time they were its guess (or they have not been one yet): its
    // server's access list may be left out.
    bool enough = false;
    // Few enough to ask of a server ahead of a run.
    bool askable() const noexcept { return keys && !keys->empty() && keys->size() <= askedKeys; }
  };
  Reads lookup(const Call& call);
  // As lookup, recency unchanged.
  Reads peek(const Call& call) const;
  void record(const Call& call, Keys keys, bool enough);
  int64_t len() const noexcept { return entries_.len(); }
  size_t keysHeld() const noexcept { return keys_; }

 private:
  struct Entry {
    Keys keys;
    bool enough = false;
  };
  static Reads readsOf(const Entry& e);
  utils::LruCache<Call, Entry> entries_{capacity};
  size_t keys_ = 0;
};

struct AsyncEvmObj {
  CommonRef com;
  AsyncEvmStateBackend backend;
  // Runs allowed per request, and the time its fetch loop may take (0: no
  // bound); a request that still misses state when either is reached fails
  // instead of answering over incomplete state.
  int runLimit = evmCallLimit;
  int64_t fetchTimeLimitNs = evmFetchTimeLimitNs;
  CodeMemo codeMemo;
  ReadsMemo readsMemo;
  // Where the runs execute, off the event loop; none: on the calling
  // thread, unbounded in time.
  EvmWorkersRef workers;
  // With workers: how long a request's run may take on the calling thread
  // before it and the request's later runs move to a worker (0: every run
  // on a worker).
  int64_t loopTrialNs = 200'000;
  // The loop's time that trials may take together within each window of
  // loopTrialWindowNs: a burst of heavy calls would otherwise hold the
  // loop for a trial each. Past it, runs go to a worker at once. Only runs
  // that outlast their trial or take at least a quarter of it count: a run
  // of microseconds costs the loop less than its hop to a worker would.
  int64_t loopTrialShareNs = 1'000'000;
  static constexpr int64_t kLoopTrialWindowNs = 10'000'000;
  int64_t loopTrialWindowNs = kLoopTrialWindowNs;
  int64_t trialWindowStart = 0;  // monotonic ns
  int64_t trialSpentNs = 0;      // within the current window
};
using AsyncEvm = std::shared_ptr<AsyncEvmObj>;

using BlockHashTable = std::shared_ptr<std::unordered_map<uint64_t, Hash32>>;

namespace async_evm {
results::Result<AsyncEvm, ChainSetupError> init(AsyncEvmStateBackend backend, const UInt256& chainId);
}  // namespace async_evm

// Errors: `invalidRequest` ("gas larger than max allowed"). Arguments
// without `to` are a contract creation: their `data` or `input` is the init
// code, run at the address the sender's proved nonce gives.
results::Result<web3::TransactionArgs, CallError> validateSetDefaults(const web3::TransactionArgs& tx);

BlockHashFn blockHashResolver(BlockHashTable table);

// The error side of every entry point below is a CallError: the caller's
// arguments (`invalidRequest`), a state answer the backend could not give
// (`stateUnavailable`: "Unable to get account", "... slot", "... code",
// "... block hash"), the run budget spent (`runLimit`: "state fetching
// incomplete after N EVM runs", or "... N EVM runs in S s" when its time
// ran out), the workers' queue full (`busy`: "too many EVM executions in
// flight") or runs past the workers' wall-clock bound, which the runs of
// one request share (`timedOut`: "execution timed out"). An execution that ran and failed is a
// CallResult with its `error` set, except in gas estimation.
//
// `lookups`, when given, are the request's own look-ups in place of the
// EVM's `backend` (a caller that wants to know why one answered none).
//
// `hints`, when given, ends with the state the call is expected to read (a
// server's access list for it, empty when there is none): the first run
// does not wait for it, but the first fetch after a run does, and fetches
// it all together with what that run found missing, in one storage request
// per account (up to maxSlotsPerRequest slots, the run's own slots first),
// so that reads that depend on each other need not be found one run at a
// time. A hint is only a guess: each entry is
// looked up like any other, one that fails is left to the runs to ask for,
// and one no run reads changes nothing the call answers. A request that
// ends before it is used cancels it. It must not fail.
//
// Hints asked for only `onDemand` are started at a fetch after one that
// had to wait for its state (a look-up not answered at once), or once a
// request has made heldRunsBeforeHints runs that each found more to read
// (a chain of held slots, found one per run): a call over a little state
// its caller already holds proved asks nobody for them. A call whose past
// reads were enough the last time (ReadsMemo::Reads::enough) has those as
// its guess instead: waiting for them is no reason, and the hints are
// started once a run reads state the guess does not name, beside the fetch
// of it, to be taken by a later fetch.
struct StateHints {
  using List = orvane::Future<std::vector<eth::AccessPair>>;
  List started;
  std::function<List()> onDemand;
  StateHints() = default;
  StateHints(List list) : started(std::move(list)) {}  // implicit: a started list is the common form
  static StateHints deferred(std::function<List()> start) {
    StateHints h;
    h.onDemand = std::move(start);
    return h;
  }
  explicit operator bool() const noexcept { return started || onDemand; }
};

// Raises: CancelledError.
orvane::Future<results::Result<CallResult, CallError>> call(AsyncEvm evm, eth::Header header, web3::TransactionArgs tx,
                                                            bool optimisticStateFetch,
                                                            AsyncEvmStateBackend lookups = nullptr,
                                                            StateHints hints = {});

// REQUIRES: tx.gas, when set, at most EVM_CALL_GAS_CAP.
// Raises: CancelledError.
orvane::Future<results::Result<CallResult, CallError>> callFetchingState(AsyncEvm evm, BaseVMStateRef vmState,
                                                                         eth::Header header, web3::TransactionArgs tx,
                                                                         bool optimisticStateFetch,
                                                                         AsyncEvmStateBackend lookups = nullptr,
                                                                         StateHints hints = {});

// One run over whatever the ledger already holds; same requirements.
results::Result<CallResult, CallError> call(const AsyncEvm& evm, const BaseVMStateRef& vmState,
                                            const eth::Header& header, const web3::TransactionArgs& tx);

// Besides the kinds above, an estimation that cannot find a gas limit fails
// with `gasAllowance` ("gas required exceeds allowance (N)": out of gas, or
// short of the intrinsic cost, at the highest limit allowed, N: the `gas`
// given, or the cap where it is absent or below a plain transfer's); with
// `executionFailed`, the message "EVM execution failed: " and the reason;
// with `insufficientFunds`
// ("insufficient funds for transfer: ..." or "insufficient funds for gas *
// price + value"); or with `reverted`, keeping the EVM's own text
// ("execution reverted: ...") and its data in `output`.
// Raises: CancelledError.
orvane::Future<results::Result<GasInt, CallError>> estimateGas(AsyncEvm evm, eth::Header header,
                                                               web3::TransactionArgs tx, bool optimisticStateFetch,
                                                               AsyncEvmStateBackend lookups = nullptr,
                                                               StateHints hints = {});

struct AccessListResult {
  std::vector<eth::AccessPair> accessList;
  Opt<std::string> error;  // of the final run, none when it had none
  GasInt gasUsed = 0;
};

// Raises: CancelledError.
orvane::Future<results::Result<AccessListResult, CallError>> createAccessList(AsyncEvm evm, eth::Header header,
                                                                              web3::TransactionArgs tx,
                                                                              bool optimisticStateFetch,
                                                                              AsyncEvmStateBackend lookups = nullptr,
                                                                              StateHints hints = {});

// Byte-wise comparisons: 0 equal, -1 when the first differing byte of `a`
// is smaller, else 1.
int compareStorageKeys(const eth::Bytes32& a, const eth::Bytes32& b);
int compareAccessPairs(const eth::AccessPair& a, const eth::AccessPair& b);

}  // namespace execution_chain
