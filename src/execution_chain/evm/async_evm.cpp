/*
 * Runs EVM calls over state that is fetched on demand from an asynchronous backend. A request gets
 * its own frame and ledger, and the call is run repeatedly: a run records what it read, the
 * missing items are fetched into the ledger, and the next run sees them. Once a run needs nothing
 * new its result stands. Gas estimation and access lists first use this loop to fill the ledger,
 * then do further runs on the same ledger without fetching. Call effects are rolled back after
 * each run in the loop, while fetched state stays.
 */
#include "execution_chain/evm/async_evm.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "eth/common/eth_rlp.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/interpreter_loop.hpp"
#include "execution_chain/transaction/call_evm_rpc.hpp"
#include "strelko/log.hpp"

namespace execution_chain {

namespace {

using CallRes = results::Result<CallResult, CallError>;

CallError stateUnavailable(const char* what) { return CallError{CallErrorKind::stateUnavailable, what, {}}; }

// Identifies one storage slot across accounts, so equal slot numbers of two contracts are tracked
// apart.
struct SlotKey {
  Address address;
  UInt256 slot;
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};
struct SlotKeyHash {
  size_t operator()(const SlotKey& k) const noexcept { return AddressHash{}(k.address) ^ UInt256Hash{}(k.slot); }
};

// Pairs a pending answer with the address it must be stored under. The query types here are filled
// while the witness is scanned and awaited only after the scan.
struct AccountQuery {
  Address address;
  orvane::Future<Opt<Account>> accFut;
};
struct StorageQuery {
  Address address;
  std::vector<UInt256> slotKeys;
  orvane::Future<Opt<std::vector<UInt256>>> storageFut;
};
struct CodeQuery {
  Address address;
  orvane::Future<Opt<std::vector<uint8_t>>> codeFut;
};
struct BlockHashQuery {
  uint64_t number = 0;
  orvane::Future<Opt<Hash32>> blockHashFut;
};

// The frame and VM state of one request, disposed when the request ends
// however it ends (an answer, an error or a cancellation unwinding the
// coroutine).
struct RequestScope {
  // The frame must stay declared before the VM state: members are initialized in declaration
  // order, and setupVmState takes the frame.
  CoreDbTxRef txFrame;
  BaseVMStateRef vmState;
  RequestScope(const AsyncEvm& evm, const eth::Header& header)
      : txFrame(txFrameBegin(baseTxFrame(evm->com->db))),
        vmState(setupVmState(evm->com, txFrame, header)) {}
  // A copy would dispose the same frame a second time.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() {
    // The VM state lets go of its tracker and ledger before the frame is disposed, because the
    // ledger works on that frame.
    vmState->balTracker = nullptr;
    vmState->ledger = nullptr;
    vmState = nullptr;
    dispose(txFrame);
  }
};

std::string addressText(const Address& a) { return eth::to0xHex(a.span()); }

// A copy is needed since the ledger's own list is cleared before the next run. The order of the
// entries is kept, and the comparison between runs depends on it.
std::vector<std::pair<WitnessKey, bool>> copyWitness(const Ledger& ledger) {
  std::vector<std::pair<WitnessKey, bool>> out;
  out.reserve(ledger.witnessKeys().len());
  for (const auto& e : ledger.witnessKeys().items()) out.push_back(e);
  return out;
}

// Writes fetched code into the request's ledger, its hash and analysis
// taken from the memo when the same bytes came before.
void setFetchedCode(AsyncEvmObj& evm, Ledger& ledger, const Address& a, std::span<const uint8_t> code) {
  // Empty code has nothing worth hashing or analysing, so it bypasses the memo.
  if (code.empty()) {
    ledger.setCode(a, code);
    return;
  }
  CodeMemo::Entry e = evm.codeMemo.lookup(code);
  ledger.setCode(a, std::move(e.code), e.hash);
}

// These hold for arguments that went through validateSetDefaults; a caller that enters below it
// must ensure them itself.
void checkPreconditions(const web3::TransactionArgs& tx) {
  SVP_ASSERT(tx.to.isSome(), "tx.to.isSome()");
  SVP_ASSERT(!tx.gas || web3::toU64(tx.gas.value()) <= EVM_CALL_GAS_CAP, "tx.gas.get().uint64 <= EVM_CALL_GAS_CAP");
}


}  // namespace

// The table key is only a 64-bit hash, so a hit counts only if the bytes are equal too. On a
// collision the newer code replaces the older entry, which costs a recomputation but never returns
// the wrong code.
CodeMemo::Entry CodeMemo::lookup(std::span<const uint8_t> code) {
  const uint64_t key =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
  if (auto hit = entries_.get(key); hit && std::ranges::equal(hit.value().code->bytes, code)) return hit.value();
  // The entry owns a copy of the bytes, so it does not depend on the caller's buffer. Sharing the
  // object also shares its jumpdest bitmap, which is built at the first jump check.
  Entry e{newCodeBytesCopy(code, false), eth::keccak256(code)};
  entries_.put(key, e);
  return e;
}

namespace async_evm {
// Fails with a text when the chain ID has no configuration or the common object cannot be made;
// the backend is taken over only after both succeed.
results::Result<AsyncEvm, std::string> init(AsyncEvmStateBackend backend, const UInt256& chainId) {
  auto config = chainConfigForNetwork(chainId);
  if (!config) return results::err(config.error());
  auto com = newCommonRef(newCoreDbRef(), std::move(config.value()));
  if (!com) return results::err(com.error());
  // The engine makes its AsyncEvm at start-up: the frame driver gets its
  // interpreter loops then, once per process.
  static const bool loopsInstalled = (registerLoopInstances(), true);
  (void)loopsInstalled;
  auto evm = std::make_shared<AsyncEvmObj>();
  evm->com = std::move(com.value());
  evm->backend = std::move(backend);
  return results::ok(std::move(evm));
}
}  // namespace async_evm

// Rejects a call without a target or with gas above the cap; gas equal to the cap passes. The
// result has sender and gas filled in, and createAccessList reads the sender without checking
// because of that. The input is left unchanged.
results::Result<web3::TransactionArgs, CallError> validateSetDefaults(const web3::TransactionArgs& tx) {
  if (!tx.to) return results::err(CallError{CallErrorKind::invalidRequest, "to address is required", {}});
  if (tx.gas && web3::toU64(tx.gas.value()) > EVM_CALL_GAS_CAP)
    return results::err(CallError{CallErrorKind::invalidRequest, "gas larger than max allowed", {}});
  web3::TransactionArgs out = tx;
  if (!out.from) out.from = results::ok(Address{});
  if (!out.gas) out.gas = results::ok(web3::Quantity{EVM_CALL_GAS_CAP});
  return results::ok(std::move(out));
}

// The closure shares the table instead of copying it, so hashes added after it is installed are
// seen by the next run. An unknown number gives none.
BlockHashFn blockHashResolver(BlockHashTable table) {
  return [table = std::move(table)](uint64_t number) -> Opt<Hash32> {
    auto it = table->find(number);
    if (it == table->end()) return results::none();
    return results::ok(it->second);
  };
}

// Takes its arguments by value because the coroutine suspends: references to a caller's
// temporaries could dangle by the time it resumes. The ledger of `vmState` is filled as a side
// effect, and callers go on using it after the result arrives.
orvane::Future<CallRes> callFetchingState(AsyncEvm evm, BaseVMStateRef vmState, eth::Header header,
                                          web3::TransactionArgs tx, bool optimisticStateFetch) {
  checkPreconditions(tx);
  const Address to = tx.to.value();
  SVP_DEBUG("Executing call fetching state", topics = "async_evm", ("blockNumber", header.number),
            ("to", addressText(to)));
  Ledger& ledger = *vmState->ledger;
  const AsyncEvmStateBackendObj& backend = *evm->backend;

  // These sets keep items already stored in the ledger from being requested again in later rounds,
  // even though each run reads them anew.
  std::unordered_set<Address, AddressHash> fetchedAccounts;
  std::unordered_set<Address, AddressHash> fetchedCode;
  std::unordered_set<SlotKey, SlotKeyHash> fetchedStorage;
  auto fetchedBlockHashes = std::make_shared<std::unordered_map<uint64_t, Hash32>>();
  ledger.txFrame()->blockHashFn = blockHashResolver(fetchedBlockHashes);

  {
    // The target's code comes before the first run, as without it that run would have nothing to
    // execute and would reveal no reads.
    auto codeFut = backend.getCode(header, to);
    Opt<std::vector<uint8_t>> code = co_await codeFut;
    if (!code) co_return results::err(stateUnavailable("Unable to get code"));
    setFetchedCode(*evm, ledger, to, code.value());
    fetchedCode.insert(to);
    SVP_DEBUG("Code to be executed", topics = "async_evm", ("code", eth::to0xHex(code.value())));
  }

  std::vector<std::pair<WitnessKey, bool>> lastWitnessKeys;
  // Gives the first run something to be compared with.
  std::vector<std::pair<WitnessKey, bool>> witnessKeys = copyWitness(ledger);
  CallRes evmResult = results::err(CallError{});
  int evmCallCount = 0;

  while (true) {
    // Checked before a run, so a limit of 3 allows three runs and fails on entering a fourth
    // round. This bounds calls whose reads keep changing as state arrives.
    if (evmCallCount >= evm->runLimit)
      co_return results::err(CallError{CallErrorKind::runLimit,
                                       "state fetching incomplete after " + std::to_string(evmCallCount) + " EVM runs",
                                       {}});

    SVP_DEBUG("Starting AsyncEvm execution", topics = "async_evm", ("evmCallCount", evmCallCount));
    // Clearing both records makes them show what this run read, not what earlier runs did.
    ledger.clearWitnessKeys();
    ledger.clearBlockHashesCache();
    {
      // The rollback removes the call's own writes, so the next run starts from fetched state
      // only. The fetched values are written outside the save point and therefore survive.
      auto sp = ledger.beginSavePoint();
      evmResult = rpcCallEvm(tx, header, vmState, EVM_CALL_GAS_CAP);
      ++evmCallCount;
      ledger.rollback(sp);
    }
    // The previous list has to be moved away before the new one is taken, or the two runs could
    // not be compared.
    lastWitnessKeys = std::move(witnessKeys);
    witnessKeys = copyWitness(ledger);

    std::vector<AccountQuery> accountQueries;
    std::vector<StorageQuery> storageQueries;
    std::vector<CodeQuery> codeQueries;
    std::vector<BlockHashQuery> blockHashQueries;
    std::vector<std::pair<Address, std::vector<UInt256>>> storageKeys;
    std::unordered_map<Address, size_t, AddressHash> storageIndex;
    // In the non-optimistic mode this is set once a query is queued, so a round adds at most one
    // account, slot or code query from the scan. Optimistic mode leaves it false and queues
    // everything missing. Block hashes are not limited by it.
    bool stateFetchDone = false;

    for (const auto& [key, codeRead] : witnessKeys) {
      // The zero address too: it is the default sender, but also an
      // account with a balance of its own that a call may read.
      const Address& adr = key.address;
      if (key.slot) {
        if (fetchedStorage.contains(SlotKey{adr, key.slot.value()})) continue;
        // Groups slots by account in order of first appearance. Reads of A:1, B:7, A:2 become A
        // with 1 and 2, then B with 7; the index map holds each account's position in the vector.
        auto [it, added] = storageIndex.try_emplace(adr, storageKeys.size());
        if (added) storageKeys.emplace_back(adr, std::vector<UInt256>{});
        storageKeys[it->second].second.push_back(key.slot.value());
        continue;
      }
      if (!fetchedAccounts.contains(adr)) {
        SVP_DEBUG("Fetching account", topics = "async_evm", ("address", addressText(adr)));
        auto fut = backend.getAccount(header, adr);
        if (!stateFetchDone) {
          accountQueries.push_back(AccountQuery{adr, std::move(fut)});
          if (!optimisticStateFetch) stateFetchDone = true;
        }
      }
      // Independent of the account check above: an account fetched in an earlier round may have
      // its code read for the first time now.
      if (codeRead && !fetchedCode.contains(adr)) {
        SVP_DEBUG("Fetching code", topics = "async_evm", ("address", addressText(adr)));
        auto fut = backend.getCode(header, adr);
        if (!stateFetchDone) {
          codeQueries.push_back(CodeQuery{adr, std::move(fut)});
          if (!optimisticStateFetch) stateFetchDone = true;
        }
      }
    }

    for (auto& [adr, slots] : storageKeys) {
      // Splits long slot lists into requests of limited size. If the limit were 100, 250 slots
      // would go out as 100, 100 and 50.
      for (size_t i = 0; i < slots.size(); i += maxSlotsPerRequest) {
        const size_t n = std::min(maxSlotsPerRequest, slots.size() - i);
        std::vector<UInt256> chunk(slots.begin() + static_cast<ptrdiff_t>(i),
                                   slots.begin() + static_cast<ptrdiff_t>(i + n));
        SVP_DEBUG("Fetching storage slots", topics = "async_evm", ("address", addressText(adr)), ("count", n));
        auto fut = backend.getStorage(header, adr, chunk);
        if (!stateFetchDone) {
          storageQueries.push_back(StorageQuery{adr, std::move(chunk), std::move(fut)});
          if (!optimisticStateFetch) stateFetchDone = true;
        }
      }
    }

    for (uint64_t number : ledger.blockHashes().keys()) {
      if (fetchedBlockHashes->contains(number)) continue;
      SVP_DEBUG("Fetching block hash", topics = "async_evm", ("blockNumber", number));
      blockHashQueries.push_back(BlockHashQuery{number, backend.getBlockHash(header, number)});
    }

    if (blockHashQueries.empty()) {
      // Optimistic mode stops when two runs in a row read the same keys in the same order: the
      // later run then had all of them fetched. For example, run 1 reads A, run 2 reads A and B,
      // run 3 reads A and B again, and run 3's result is returned. The other mode stops when the
      // scan queued nothing. Pending block hashes force another round either way, and a run's
      // error is returned like any other result.
      if (optimisticStateFetch ? lastWitnessKeys == witnessKeys : !stateFetchDone) co_return evmResult;
    }

    // Accounts are handled before code because this loop may append to codeQueries, which is
    // drained further down.
    for (auto& q : accountQueries) {
      Opt<Account> acc = co_await q.accFut;
      if (!acc) co_return results::err(stateUnavailable("Unable to get account"));
      ledger.setFetchedAccount(q.address, acc.value().nonce, acc.value().balance);
      fetchedAccounts.insert(q.address);
      // The ledger reads code only behind a code hash, and a fetched account
      // carries none: a contract that the run reached through a call would
      // look empty forever. Its code comes with the account (a zero hash
      // means the backend gave none).
      const Hash32& codeHash = acc.value().codeHash;
      if (codeHash != eth::EMPTY_KECCAK256_DIGEST && codeHash != Hash32{} && !fetchedCode.contains(q.address)) {
        SVP_DEBUG("Fetching code", topics = "async_evm", ("address", addressText(q.address)));
        codeQueries.push_back(CodeQuery{q.address, backend.getCode(header, q.address)});
      }
    }
    for (auto& q : storageQueries) {
      Opt<std::vector<UInt256>> values = co_await q.storageFut;
      // Values are matched to slots by position, so an answer of a different length cannot be
      // assigned and fails the request.
      if (!values || values.value().size() != q.slotKeys.size())
        co_return results::err(stateUnavailable("Unable to get slot"));
      for (size_t i = 0; i < q.slotKeys.size(); ++i) {
        ledger.setFetchedStorage(q.address, q.slotKeys[i], values.value()[i]);
        fetchedStorage.insert(SlotKey{q.address, q.slotKeys[i]});
      }
    }
    for (auto& q : codeQueries) {
      Opt<std::vector<uint8_t>> code = co_await q.codeFut;
      if (!code) co_return results::err(stateUnavailable("Unable to get code"));
      setFetchedCode(*evm, ledger, q.address, code.value());
      fetchedCode.insert(q.address);
    }
    for (auto& q : blockHashQueries) {
      // The hash goes into the table shared with the resolver, which makes it available to the
      // next run.
      Opt<Hash32> hash = co_await q.blockHashFut;
      if (!hash) co_return results::err(stateUnavailable("Unable to get block hash"));
      (*fetchedBlockHashes)[q.number] = hash.value();
    }
  }
}

// Runs once on whatever the ledger holds and fetches nothing, so the state must have been loaded
// before. The witness is reset first, which discards what an earlier run recorded.
CallRes call(const AsyncEvm&, const BaseVMStateRef& vmState, const eth::Header& header,
             const web3::TransactionArgs& tx) {
  checkPreconditions(tx);
  SVP_DEBUG("Executing call", topics = "async_evm", ("blockNumber", header.number),
            ("to", addressText(tx.to.value())));
  Ledger& ledger = *vmState->ledger;
  ledger.clearWitnessKeys();
  auto sp = ledger.beginSavePoint();
  auto result = rpcCallEvm(tx, header, vmState, EVM_CALL_GAS_CAP);
  ledger.rollback(sp);
  return result;
}

orvane::Future<CallRes> call(AsyncEvm evm, eth::Header header, web3::TransactionArgs tx, bool optimisticStateFetch) {
  // Validation precedes the scope, so a bad request opens no frame.
  auto args = validateSetDefaults(tx);
  if (!args) co_return results::err(args.error());
  RequestScope scope(evm, header);
  auto fut = callFetchingState(evm, scope.vmState, header, std::move(args.value()), optimisticStateFetch);
  // Awaiting here, instead of handing the future on, keeps the scope alive until the loop has
  // finished with its VM state.
  co_return co_await fut;
}

orvane::Future<results::Result<GasInt, CallError>> estimateGas(AsyncEvm evm, eth::Header header,
                                                               web3::TransactionArgs tx, bool optimisticStateFetch) {
  auto args = validateSetDefaults(tx);
  if (!args) co_return results::err(std::move(args).error());
  RequestScope scope(evm, header);
  auto fut = callFetchingState(evm, scope.vmState, header, args.value(), optimisticStateFetch);
  CallRes fetched = co_await fut;
  // A failed fetch leaves the ledger incomplete: nothing may be estimated
  // over it. A run's own error (a revert) is not inspected here: the state
  // it touched is fetched all the same.
  if (!fetched) co_return results::err(std::move(fetched).error());
  auto gas = rpcEstimateGas(args.value(), header, scope.vmState, EVM_CALL_GAS_CAP);
  if (!gas) {
    CallError e = std::move(gas.error());
    // A revert keeps its message unchanged; other failures get a prefix that marks them as
    // execution errors.
    if (e.kind != CallErrorKind::reverted) e.message = "EVM execution failed: " + e.message;
    co_return results::err(std::move(e));
  }
  co_return results::ok(gas.value());
}

// Compares as unsigned bytes from the first on and reduces the result to -1, 0 or 1, since memcmp
// promises only the sign.
int compareStorageKeys(const eth::Bytes32& a, const eth::Bytes32& b) {
  const int c = std::memcmp(a.data.data(), b.data.data(), a.data.size());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// Orders by address alone; the storage keys play no part.
int compareAccessPairs(const eth::AccessPair& a, const eth::AccessPair& b) {
  const int c = std::memcmp(a.address.data.data(), b.address.data.data(), a.address.data.size());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

// Derives the list from the reads of the last fetching run, then runs the call again with that
// list attached to learn its gas use. Both runs share one scope, so the second finds the state
// already loaded.
orvane::Future<results::Result<AccessListResult, CallError>> createAccessList(AsyncEvm evm, eth::Header header,
                                                                                web3::TransactionArgs tx,
                                                                                bool optimisticStateFetch) {
  auto args = validateSetDefaults(tx);
  if (!args) co_return results::err(args.error());
  RequestScope scope(evm, header);
  auto fut = callFetchingState(evm, scope.vmState, header, args.value(), optimisticStateFetch);
  CallRes fetched = co_await fut;
  if (!fetched) co_return results::err(fetched.error());

  const Address sender = args.value().from.value();
  AccessList al;
  // This must happen before the call below, which clears the witness.
  for (const auto& [key, codeRead] : scope.vmState->ledger->witnessKeys().items()) {
    (void)codeRead;
    // The sender is left out together with any of its slots.
    if (key.address == sender) continue;
    if (key.slot) al.add(key.address, key.slot.value());
    else al.add(key.address);
  }
  std::vector<eth::AccessPair> pairs = al.getAccessList();

  web3::TransactionArgs withList = args.value();
  withList.accessList = results::ok(pairs);
  // The gas reported comes from this run, as the list itself affects the cost.
  auto final = call(evm, scope.vmState, header, withList);
  if (!final) co_return results::err(final.error());

  AccessListResult out;
  // An execution error goes into the result beside the list and gas; only a failed call ends the
  // request with an error.
  if (!final.value().error.empty()) out.error = results::ok(final.value().error);
  out.gasUsed = final.value().gasUsed;
  // Sorting makes the output order independent of the order of reads. The run above used its own
  // copy of the pairs, so it is not affected.
  for (auto& p : pairs)
    std::sort(p.storageKeys.begin(), p.storageKeys.end(),
              [](const auto& x, const auto& y) { return compareStorageKeys(x, y) < 0; });
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return compareAccessPairs(x, y) < 0; });
  out.accessList = std::move(pairs);
  co_return results::ok(std::move(out));
}

}  // namespace execution_chain
