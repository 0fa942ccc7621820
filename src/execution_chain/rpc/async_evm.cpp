#include "execution_chain/rpc/async_evm.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/common/chain_config.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/loop/interpreter_loop.hpp"
#include "execution_chain/evm/run_watch.hpp"
#include "execution_chain/rpc/call_evm_rpc.hpp"
#include "execution_chain/utils/slot_hash.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "uint256/endians2.hpp"

namespace execution_chain {

namespace {

using CallRes = results::Result<CallResult, CallError>;

CallError stateUnavailable(const char* what) { return CallError{CallErrorKind::stateUnavailable, what, {}}; }

// Whether a run may be tried on the loop now: the window's share of loop
// time for trials is not spent.
bool trialAllowed(AsyncEvmObj& evm, int64_t now) {
  if (now - evm.trialWindowStart >= evm.loopTrialWindowNs) {
    evm.trialWindowStart = now;
    evm.trialSpentNs = 0;
  }
  return evm.trialSpentNs < evm.loopTrialShareNs;
}

struct SlotKey {
  Address address;
  UInt256 slot;
  friend bool operator==(const SlotKey&, const SlotKey&) = default;
};
struct SlotKeyHash {
  size_t operator()(const SlotKey& k) const noexcept {
    // Seeded: the slots are the contract's choice.
    return static_cast<size_t>(slot_hash::ofAccountSlot(slot_hash::ofSlot(k.slot), k.address));
  }
};

// One backend request of a fetching pass: the account, slots, code or
// block hash it asks for, and its answer once started.
struct Fetch {
  enum class Kind : uint8_t { account, storage, code, blockHash };
  Kind kind = Kind::account;
  Address address;
  std::vector<UInt256> slots;
  uint64_t number = 0;
  // Asked for on a hint only: a failure leaves it to the runs.
  bool hint = false;
  orvane::Future<Opt<Account>> accFut;
  orvane::Future<Opt<std::vector<UInt256>>> storageFut;
  orvane::Future<Opt<std::vector<uint8_t>>> codeFut;
  orvane::Future<Opt<Hash32>> blockHashFut;
};

Fetch fetchOf(Fetch::Kind kind, const Address& address, std::vector<UInt256> slots = {}, uint64_t number = 0) {
  Fetch q;
  q.kind = kind;
  q.address = address;
  q.slots = std::move(slots);
  q.number = number;
  return q;
}

// The frame and VM state of one request, disposed when the request ends
// however it ends (an answer, an error or a cancellation unwinding the
// coroutine).
struct RequestScope {
  CoreDbTxRef txFrame;
  BaseVMStateRef vmState;
  RequestScope(const AsyncEvm& evm, const eth::Header& header)
      : txFrame(txFrameBegin(baseTxFrame(evm->com->db))), vmState(setupVmState(evm->com, txFrame, header)) {}
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() {
    vmState->balTracker = nullptr;
    vmState->ledger = nullptr;
    vmState = nullptr;
    dispose(txFrame);
  }
};

std::string addressText(const Address& a) { return eth::to0xHex(a.span()); }

// Writes fetched code into the request's ledger, its hash and analysis
// taken from the memo when the same bytes came before. No code makes no
// account: one the state lacks must stay absent from the ledger.
void setFetchedCode(AsyncEvmObj& evm, Ledger& ledger, const Address& a, std::span<const uint8_t> code) {
  if (code.empty()) {
    if (ledger.isCached(a)) ledger.setCode(a, code);
    return;
  }
  CodeMemo::Entry e = evm.codeMemo.lookup(code);
  ledger.setCode(a, std::move(e.code), e.hash);
}

void checkPreconditions(const web3::TransactionArgs& tx) {
  SVP_ASSERT(!tx.gas || web3::toU64(tx.gas.value()) <= EVM_CALL_GAS_CAP, "tx.gas.get().uint64 <= EVM_CALL_GAS_CAP");
}

// What one request has written into its ledger so far. Every run whose
// result the request returns ran over this state alone: a run that touched
// anything beyond it is followed by fetching that and running again.
struct StateFetch {
  AsyncEvm evm;
  AsyncEvmStateBackend backend;  // the request's look-ups
  BaseVMStateRef vmState;
  eth::Header header;
  bool optimistic = true;
  std::unordered_set<Address, AddressHash> accounts;
  // Fetched and proved not in the state: the ledger holds no object for them.
  std::unordered_set<Address, AddressHash> absent;
  std::unordered_set<Address, AddressHash> code;
  std::unordered_set<SlotKey, SlotKeyHash> storage;
  BlockHashTable blockHashes;
  StateHints hints;  // until a fetch takes them
  // The hints' fetches, started as soon as the hints came in before a
  // fetch waited for them (see fetchHintsAhead), and applied by the first
  // fetch after a run; the hinted state the backend held then, written in
  // by that fetch.
  bool hintsTaken = false;
  bool awaitingHints = false;  // a fetch waits for them
  std::vector<Fetch> ahead;
  std::vector<Fetch> aheadHeld;
  // Accounts of hints started ahead whose code waits for the first run.
  std::vector<Address> codeLater;
  orvane::Future<void> hintsAhead;  // waits for the hints to start `ahead`
  // A look-up of an earlier fetch was not answered at once: the state
  // came from a server, not from what the caller holds proved.
  bool waitedForState = false;
  int64_t startedNs = 0;  // monotonic, when the request began fetching
  int64_t ranNs = 0;      // what its runs took, on the loop and on workers
  int runs = 0;           // EVM executions so far, the trials of a gas estimate included
  bool offLoop = false;   // a run outlasted its trial on the loop: the rest go to workers
  // The call whose reads the answering run leaves in the memo (none for a
  // creation); what the memo named for it, the request's guess; whether
  // the guess was all held at once; whether it was enough the last time,
  // so that the server's access list, left out, is asked only once a run
  // reads beyond it; and whether one did, needing a server for it.
  Opt<ReadsMemo::Call> readsOf = results::none();
  ReadsMemo::Keys guess;
  bool readsHeld = false;
  bool guessEnough = false;
  bool guessShort = false;
  bool hintsBeside = false;  // asked beside a fetch after runs, when the guess fell short

  StateFetch() = default;
  StateFetch(const StateFetch&) = delete;
  StateFetch& operator=(const StateFetch&) = delete;
  ~StateFetch();
};
using StateFetchRef = std::shared_ptr<StateFetch>;

orvane::Future<void> fetchHintsAhead(std::weak_ptr<StateFetch> weak, StateHints::List hints);

StateFetchRef newStateFetch(AsyncEvm evm, BaseVMStateRef vmState, const eth::Header& header, bool optimistic,
                            AsyncEvmStateBackend lookups, StateHints hints) {
  auto f = std::make_shared<StateFetch>();
  f->hints = std::move(hints);
  f->startedNs = monotonicNs();
  f->backend = lookups ? std::move(lookups) : evm->backend;
  f->evm = std::move(evm);
  f->vmState = std::move(vmState);
  f->header = header;
  f->optimistic = optimistic;
  f->blockHashes = std::make_shared<std::unordered_map<uint64_t, Hash32>>();
  f->vmState->ledger->txFrame()->blockHashFn = blockHashResolver(f->blockHashes);
  if (f->hints.started) f->hintsAhead = fetchHintsAhead(f, f->hints.started);
  return f;
}

// The run budget spent, by count or, with `seconds`, by time.
CallError runLimitReached(int runs, int64_t seconds = 0) {
  std::string msg = "state fetching incomplete after " + std::to_string(runs) + " EVM runs";
  if (seconds > 0) msg += " in " + std::to_string(seconds) + " s";
  return CallError{CallErrorKind::runLimit, std::move(msg), {}};
}

// The request may not run again: its runs or its time are spent.
Opt<CallError> budgetSpent(const StateFetch& f) {
  if (f.runs >= f.evm->runLimit) return results::some(runLimitReached(f.runs));
  const int64_t limit = f.evm->fetchTimeLimitNs;
  if (limit > 0 && monotonicNs() - f.startedNs >= limit)
    return results::some(runLimitReached(f.runs, std::max<int64_t>(limit / 1'000'000'000, 1)));
  return results::none();
}

// What the latest run touched that the request has not fetched, in the
// order it is applied: accounts, storage, code; block hashes apart. In the
// one-item mode only the first missing account, code or storage chunk is
// asked for (accounts and code first, in witness order); block hashes are
// always asked for together.
struct Missing {
  std::vector<Fetch> state;
  std::vector<Fetch> blockHashes;
};

// Fetches of `slots` of `adr`, maxSlotsPerRequest at a time, while `take()`.
template <class Take>
void addStorageFetches(std::vector<Fetch>& out, const Address& adr, const std::vector<UInt256>& slots, Take take) {
  for (size_t i = 0; i < slots.size(); i += maxSlotsPerRequest) {
    if (!take()) break;
    const size_t n = std::min(maxSlotsPerRequest, slots.size() - i);
    SVP_DEBUG("Fetching storage slots", topics = "async_evm", ("address", addressText(adr)), ("count", n));
    out.push_back(fetchOf(Fetch::Kind::storage, adr,
                          std::vector<UInt256>(slots.begin() + static_cast<ptrdiff_t>(i),
                                               slots.begin() + static_cast<ptrdiff_t>(i + n))));
  }
}

// `missing` with what `hints` name beyond it and beyond the request's
// state, in one pass: the accounts the runs asked for, then the hinted
// ones, then each account's slots together (those the runs asked for
// first, so that a storage request holds a must-have slot only in its
// first chunk), then the code the runs asked for and that of the hinted
// accounts `codeWanted` names.
Missing withHints(const StateFetch& f, Missing missing, const std::vector<eth::AccessPair>& hints,
                  const std::function<bool(const Address&)>& codeWanted) {
  std::vector<Fetch> accounts, code;
  std::vector<std::pair<Address, std::vector<UInt256>>> slots;  // in first-seen order
  std::unordered_map<Address, size_t, AddressHash> slotsIndex;
  std::unordered_map<Address, size_t, AddressHash> mustSlots;  // how many lead each list
  std::unordered_set<Address, AddressHash> named;              // an account or code fetch already
  std::unordered_set<SlotKey, SlotKeyHash> seen;
  auto slotList = [&](const Address& a) -> std::vector<UInt256>& {
    auto [it, added] = slotsIndex.try_emplace(a, slots.size());
    if (added) slots.emplace_back(a, std::vector<UInt256>{});
    return slots[it->second].second;
  };
  for (Fetch& q : missing.state) {
    switch (q.kind) {
      case Fetch::Kind::storage:
        for (const UInt256& slot : q.slots) {
          seen.insert(SlotKey{q.address, slot});
          slotList(q.address).push_back(slot);
          ++mustSlots[q.address];
        }
        break;
      case Fetch::Kind::code:
        named.insert(q.address);
        code.push_back(std::move(q));
        break;
      default:
        named.insert(q.address);
        accounts.push_back(std::move(q));
        break;
    }
  }
  for (const eth::AccessPair& p : hints) {
    if (!f.accounts.contains(p.address) && named.insert(p.address).second) {
      accounts.push_back(fetchOf(Fetch::Kind::account, p.address));
      accounts.back().hint = true;
      // Its code goes out beside its proof: a contract the runs reach only
      // through another one's code would otherwise cost a round trip per
      // level. The look-up checks it against the code hash the proof names
      // and need not ask a server when it holds the code of that hash.
      if (!f.code.contains(p.address) && codeWanted(p.address)) {
        code.push_back(fetchOf(Fetch::Kind::code, p.address));
        code.back().hint = true;
      }
    }
    for (const auto& k : p.storageKeys) {
      SlotKey key{p.address, uint256::fromBytesBE<256>(k.span())};
      if (!f.storage.contains(key) && seen.insert(key).second) slotList(p.address).push_back(key.slot);
    }
  }
  Missing out;
  out.state = std::move(accounts);
  for (auto& [adr, list] : slots) {
    const size_t must = mustSlots[adr];
    const size_t before = out.state.size();
    addStorageFetches(out.state, adr, list, [] { return true; });
    for (size_t i = before; i < out.state.size(); ++i) out.state[i].hint = (i - before) * maxSlotsPerRequest >= must;
  }
  for (auto& q : code) out.state.push_back(std::move(q));
  out.blockHashes = std::move(missing.blockHashes);
  return out;
}

Missing missingState(const StateFetch& f) {
  const Ledger& ledger = *f.vmState->ledger;
  std::vector<Fetch> accounts, code, storage;
  std::vector<std::pair<Address, std::vector<UInt256>>> storageKeys;
  std::unordered_map<Address, size_t, AddressHash> storageIndex;
  bool queued = false;
  auto take = [&] {
    if (f.optimistic) return true;
    if (queued) return false;
    queued = true;
    return true;
  };
  for (const auto& [key, codeRead] : ledger.witnessKeys().items()) {
    // The zero address too: it is the default sender, but also an account
    // with a balance of its own that a call may read.
    const Address& adr = key.address;
    if (key.slot) {
      if (f.storage.contains(SlotKey{adr, key.slot.value()})) continue;
      auto [it, added] = storageIndex.try_emplace(adr, storageKeys.size());
      if (added) storageKeys.emplace_back(adr, std::vector<UInt256>{});
      storageKeys[it->second].second.push_back(key.slot.value());
      continue;
    }
    if (!f.accounts.contains(adr) && take()) {
      SVP_DEBUG("Fetching account", topics = "async_evm", ("address", addressText(adr)));
      accounts.push_back(fetchOf(Fetch::Kind::account, adr));
    }
    if (codeRead && !f.code.contains(adr) && take()) {
      SVP_DEBUG("Fetching code", topics = "async_evm", ("address", addressText(adr)));
      code.push_back(fetchOf(Fetch::Kind::code, adr));
    }
  }
  for (auto& [adr, slots] : storageKeys) addStorageFetches(storage, adr, slots, take);
  Missing out;
  out.state = std::move(accounts);
  for (auto* list : {&storage, &code})
    for (auto& q : *list) out.state.push_back(std::move(q));
  for (uint64_t number : ledger.blockHashes().keys()) {
    if (f.blockHashes->contains(number)) continue;
    SVP_DEBUG("Fetching block hash", topics = "async_evm", ("blockNumber", number));
    out.blockHashes.push_back(fetchOf(Fetch::Kind::blockHash, Address{}, {}, number));
  }
  return out;
}

void startFetch(const StateFetch& f, Fetch& q) {
  const AsyncEvmStateBackendObj& backend = *f.backend;
  switch (q.kind) {
    case Fetch::Kind::account: q.accFut = backend.getAccount(f.header, q.address); break;
    case Fetch::Kind::storage: q.storageFut = backend.getStorage(f.header, q.address, q.slots); break;
    case Fetch::Kind::code: q.codeFut = backend.getCode(f.header, q.address); break;
    case Fetch::Kind::blockHash: q.blockHashFut = backend.getBlockHash(f.header, q.number); break;
  }
}

orvane::AnyFuture startedFuture(const Fetch& q) {
  switch (q.kind) {
    case Fetch::Kind::account: return q.accFut;
    case Fetch::Kind::storage: return q.storageFut;
    case Fetch::Kind::code: return q.codeFut;
    case Fetch::Kind::blockHash: return q.blockHashFut;
  }
  return {};
}

void cancelStarted(const std::vector<Fetch>& list, size_t from) {
  for (size_t k = from; k < list.size(); ++k) {
    orvane::AnyFuture fut = startedFuture(list[k]);
    if (fut && !fut.finished()) orvane::cancelSoon(fut);
  }
}

// The requests of a pass started ahead of the one awaited, those of `list`
// from `from` on. A pass that ends early, on a failed answer or unwinding
// from a cancellation, cancels them: nobody would read their answers, and
// they would hold backend requests and connections until answered or timed
// out.
struct StartedAhead {
  std::vector<Fetch>* list;
  size_t from = 0;
  explicit StartedAhead(std::vector<Fetch>* l) : list(l) {}
  StartedAhead(const StartedAhead&) = delete;
  StartedAhead& operator=(const StartedAhead&) = delete;
  ~StartedAhead() { cancelStarted(*list, from); }
};

StateFetch::~StateFetch() {
  // The body that waits for the hints ends with them.
  if (hints.started && !hints.started.finished()) orvane::cancelSoon(hints.started);
  cancelStarted(ahead, 0);
}

// Writes a proved account into the request's state; true when it has code
// the request has not fetched yet. The ledger reads code only behind a code
// hash, and a fetched account carries none: a contract that a run reached
// through a call would look empty forever, so its code comes with the
// account (a zero hash means the backend gave none).
bool applyFetchedAccount(StateFetch& f, const Address& address, const Account& acc) {
  f.accounts.insert(address);
  if (!acc.exists) {
    // Read as in a state without it: not existing, empty, no storage.
    f.absent.insert(address);
    return false;
  }
  f.vmState->ledger->setFetchedAccount(address, acc.nonce, acc.balance, acc.storageRoot);
  return acc.codeHash != eth::EMPTY_KECCAK256_DIGEST && acc.codeHash != Hash32{} && !f.code.contains(address);
}

// The take* functions write what the request's backend already holds
// into its state, as a fetch would; each is true when the state now has it.
bool takeHeldCode(StateFetch& f, const Address& a) {
  if (f.code.contains(a)) return true;
  if (!f.backend->heldCode) return false;
  auto code = f.backend->heldCode(f.header, a);
  if (!code) return false;
  setFetchedCode(*f.evm, *f.vmState->ledger, a, code.value());
  f.code.insert(a);
  return true;
}

// An account with code is taken only with its code: the ledger reads
// code behind a code hash alone, which only the code brings.
bool takeHeldAccount(StateFetch& f, const Address& a) {
  if (f.accounts.contains(a)) return true;
  if (!f.backend->heldAccount) return false;
  auto acc = f.backend->heldAccount(f.header, a);
  if (!acc) return false;
  const Account& v = acc.value();
  const bool hasCode = v.exists && v.codeHash != eth::EMPTY_KECCAK256_DIGEST && v.codeHash != Hash32{};
  if (hasCode && !f.code.contains(a)) {
    if (!f.backend->heldCode) return false;
    auto code = f.backend->heldCode(f.header, a);
    if (!code) return false;
    applyFetchedAccount(f, a, v);
    setFetchedCode(*f.evm, *f.vmState->ledger, a, code.value());
    f.code.insert(a);
    return true;
  }
  applyFetchedAccount(f, a, v);
  return true;
}

// A slot is taken only once its account is in the state.
bool takeHeldSlot(StateFetch& f, const Address& a, const UInt256& slot) {
  const SlotKey key{a, slot};
  if (f.storage.contains(key)) return true;
  if (!f.backend->heldSlot || !f.accounts.contains(a)) return false;
  auto value = f.backend->heldSlot(f.header, a, slot);
  if (!value) return false;
  if (!f.absent.contains(a)) f.vmState->ledger->setFetchedStorage(a, slot, value.value());
  f.storage.insert(key);
  return true;
}

// Takes what of `missing` the backend holds out of it (accounts come
// first in it, so their slots behind them find them in the state).
void takeHeld(StateFetch& f, Missing& missing) {
  if (!f.backend->heldAccount && !f.backend->heldSlot && !f.backend->heldCode) return;
  std::erase_if(missing.state, [&f](Fetch& q) {
    switch (q.kind) {
      case Fetch::Kind::account: return takeHeldAccount(f, q.address);
      case Fetch::Kind::code: return takeHeldCode(f, q.address);
      case Fetch::Kind::storage:
        std::erase_if(q.slots, [&](const UInt256& slot) { return takeHeldSlot(f, q.address, slot); });
        return q.slots.empty();
      case Fetch::Kind::blockHash: return false;
    }
    return false;
  });
}

// Before the first run: what the latest answered request of the same call
// read, as far as the backend holds it. True when the memo named every
// read and all of it was held.
bool takeHeldReads(StateFetch& f) {
  if (!f.backend->heldAccount || !f.guess) return false;
  const ReadsMemo::Keys& keys = f.guess;
  bool all = keys->size() < ReadsMemo::maxKeys;
  for (const auto& [key, codeRead] : *keys) {
    bool taken = key.slot ? takeHeldSlot(f, key.address, key.slot.value()) : takeHeldAccount(f, key.address);
    if (taken && !key.slot && codeRead) taken = takeHeldCode(f, key.address);
    all = all && taken;
  }
  return all;
}

// Whether the answering run read `keys`, as many as the memo keeps, in
// their order.
bool readAsGuessed(const ReadsMemo::Keys& keys, const ChunkedSeq<std::pair<WitnessKey, bool>>& items) {
  if (!keys || keys->size() != std::min(items.size(), ReadsMemo::maxKeys)) return false;
  size_t i = 0;
  for (const auto& item : items) {
    if (i == keys->size()) break;
    if (item != (*keys)[i++]) return false;
  }
  return true;
}

// What the answering run read, kept for the next request of the call; a
// request made without a guess counts as one whose guess was enough.
void recordReads(StateFetch& f) {
  if (!f.readsOf || (f.readsHeld && f.runs <= 1)) return;
  const auto& items = f.vmState->ledger->witnessKeys().items();
  ReadsMemo::Keys keys = f.guess;
  if (!readAsGuessed(keys, items)) {
    auto read = std::make_shared<std::vector<std::pair<WitnessKey, bool>>>();
    read->reserve(std::min(items.size(), ReadsMemo::maxKeys));
    for (const auto& [key, codeRead] : items) {
      if (read->size() >= ReadsMemo::maxKeys) break;
      read->emplace_back(key, codeRead);
    }
    keys = std::move(read);
  }
  f.evm->readsMemo.record(f.readsOf.value(), std::move(keys), !f.guessShort);
}

// Fetches `missing` and writes it into the ledger; ok(false) when nothing
// was missing. Every request of the pass is in flight at once (the
// transport bounds those to one server); one that fails ends the pass, and
// those still out are cancelled. A hinted entry instead is skipped when it
// fails, as are hinted slots and code of an account not fetched, leaving
// them to the runs.
// Raises: CancelledError.
orvane::Future<results::Result<bool, CallError>> fetchPass(StateFetchRef f, Missing missing) {
  if (missing.state.empty() && missing.blockHashes.empty()) co_return results::ok(false);
  Ledger& ledger = *f->vmState->ledger;
  std::unordered_set<Address, AddressHash> codeQueued;
  for (const Fetch& q : missing.state)
    if (q.kind == Fetch::Kind::code) codeQueued.insert(q.address);

  std::vector<Fetch>* lists[2] = {&missing.state, &missing.blockHashes};
  for (std::vector<Fetch>* list : lists) {
    size_t started = 0;
    StartedAhead ahead(list);
    for (size_t i = 0; i < list->size(); ++i) {
      // The hints' requests may be out already; code an account's proof
      // names is appended as it comes in.
      for (; started < list->size(); ++started)
        if (!startedFuture((*list)[started])) startFetch(*f, (*list)[started]);
      ahead.from = i + 1;
      const Address address = (*list)[i].address;
      if (!startedFuture((*list)[i]).finished()) f->waitedForState = true;
      const bool hinted = (*list)[i].hint;
      switch ((*list)[i].kind) {
        case Fetch::Kind::account: {
          auto fut = std::move((*list)[i].accFut);
          Opt<Account> acc = co_await fut;
          if (!acc && hinted) break;
          if (!acc) co_return results::err(stateUnavailable("Unable to get account"));
          if (applyFetchedAccount(*f, address, acc.value()) && codeQueued.insert(address).second) {
            SVP_DEBUG("Fetching code", topics = "async_evm", ("address", addressText(address)));
            list->push_back(fetchOf(Fetch::Kind::code, address));
            list->back().hint = hinted;
          }
          break;
        }
        case Fetch::Kind::storage: {
          auto fut = std::move((*list)[i].storageFut);
          Opt<std::vector<UInt256>> values = co_await fut;
          const std::vector<UInt256>& slots = (*list)[i].slots;
          const bool answered = values && values.value().size() == slots.size();
          if (hinted && (!answered || !f->accounts.contains(address))) break;
          if (!answered) co_return results::err(stateUnavailable("Unable to get slot"));
          const bool absent = f->absent.contains(address);  // every slot reads zero without an object
          for (size_t k = 0; k < slots.size(); ++k) {
            if (!absent) ledger.setFetchedStorage(address, slots[k], values.value()[k]);
            f->storage.insert(SlotKey{address, slots[k]});
          }
          break;
        }
        case Fetch::Kind::code: {
          auto fut = std::move((*list)[i].codeFut);
          Opt<std::vector<uint8_t>> code = co_await fut;
          if (hinted && !f->accounts.contains(address)) {
            // Its account is not in yet (it comes later in this pass, or
            // goes back to the runs): the code it brings is asked again
            // then, never taken as an account without code.
            codeQueued.erase(address);
            break;
          }
          if (!code && hinted) {
            // The ledger reads code only behind a code hash, which only the
            // code brings: an account left in without it would run as one
            // without code. It goes back to the runs, account and code.
            f->accounts.erase(address);
            break;
          }
          if (!code) co_return results::err(stateUnavailable("Unable to get code"));
          setFetchedCode(*f->evm, ledger, address, code.value());
          f->code.insert(address);
          break;
        }
        case Fetch::Kind::blockHash: {
          auto fut = std::move((*list)[i].blockHashFut);
          Opt<Hash32> hash = co_await fut;
          if (!hash) co_return results::err(stateUnavailable("Unable to get block hash"));
          (*f->blockHashes)[(*list)[i].number] = hash.value();
          break;
        }
      }
    }
  }
  co_return results::ok(true);
}

bool nothingMissing(const Missing& m) { return m.state.empty() && m.blockHashes.empty(); }

bool hintsDue(const StateFetch& f) {
  if (f.hints.started) return true;
  if (!f.hints.onDemand) return false;
  // A guess that was enough stands in for the hints: waiting for it says
  // nothing of what it lacks (see fetchMissing).
  return (f.waitedForState && !f.guessEnough) || f.runs >= heldRunsBeforeHints;
}

// Whether the backend holds what `q` asks for now; a storage fetch gives
// the slots it holds to `held`, keeping the rest.
bool heldNow(const StateFetch& f, Fetch& q, std::vector<Fetch>& held) {
  const AsyncEvmStateBackendObj& b = *f.backend;
  switch (q.kind) {
    case Fetch::Kind::account: {
      if (!b.heldAccount) return false;
      auto acc = b.heldAccount(f.header, q.address);
      if (!acc) return false;
      const Account& v = acc.value();
      const bool hasCode = v.exists && v.codeHash != eth::EMPTY_KECCAK256_DIGEST && v.codeHash != Hash32{};
      return !hasCode || f.code.contains(q.address) || (b.heldCode && b.heldCode(f.header, q.address).isSome());
    }
    case Fetch::Kind::code: return b.heldCode && b.heldCode(f.header, q.address).isSome();
    case Fetch::Kind::storage: {
      if (!b.heldSlot) return false;
      Fetch h = fetchOf(Fetch::Kind::storage, q.address);
      h.hint = q.hint;
      std::erase_if(q.slots, [&](const UInt256& slot) {
        if (!b.heldSlot(f.header, q.address, slot)) return false;
        h.slots.push_back(slot);
        return true;
      });
      if (!h.slots.empty()) held.push_back(std::move(h));
      return q.slots.empty();
    }
    case Fetch::Kind::blockHash: return false;
  }
  return false;
}

// What the fetches started ahead ask for.
struct AheadNames {
  std::unordered_set<Address, AddressHash> accounts, code;
  std::unordered_set<SlotKey, SlotKeyHash> slots;
  explicit AheadNames(const StateFetch& f) {
    for (const auto* from : {&f.ahead, &f.aheadHeld})
      for (const Fetch& q : *from) {
        if (q.kind == Fetch::Kind::account) accounts.insert(q.address);
        if (q.kind == Fetch::Kind::code) code.insert(q.address);
        if (q.kind == Fetch::Kind::storage)
          for (const UInt256& s : q.slots) slots.insert(SlotKey{q.address, s});
      }
  }
  bool hasSlot(const Address& a, const UInt256& s) const { return slots.contains(SlotKey{a, s}); }
  bool names(const Fetch& q) const {
    switch (q.kind) {
      case Fetch::Kind::account: return accounts.contains(q.address);
      case Fetch::Kind::code: return code.contains(q.address);
      case Fetch::Kind::storage:
        return std::ranges::all_of(q.slots, [&](const UInt256& s) { return hasSlot(q.address, s); });
      case Fetch::Kind::blockHash: return false;
    }
    return false;
  }
};

// Takes out of `list` what the fetches already started ahead ask for.
void dropAhead(const StateFetch& f, std::vector<Fetch>& list) {
  if (f.ahead.empty() && f.aheadHeld.empty()) return;
  const AheadNames ahead(f);
  std::erase_if(list, [&](Fetch& q) {
    if (q.kind == Fetch::Kind::storage)
      std::erase_if(q.slots, [&](const UInt256& s) { return ahead.hasSlot(q.address, s); });
    return ahead.names(q);
  });
}

// Whether a run found state to fetch that no fetch started ahead asks for
// (block hashes apart: no guess names them).
bool beyondAhead(const StateFetch& f, const Missing& missing) {
  if (missing.state.empty()) return false;
  if (f.ahead.empty() && f.aheadHeld.empty()) return true;
  const AheadNames ahead(f);
  return !std::ranges::all_of(missing.state, [&](const Fetch& q) { return ahead.names(q); });
}

// Turns hints that came in before any fetch waited for them into the
// request's fetches. Nothing is written into the state here (a run may be
// under way on a worker): what the backend holds waits for the fetch after
// a run, and the rest starts now.
void startAhead(StateFetch& f, const std::vector<eth::AccessPair>& list) {
  if (f.hintsTaken || f.awaitingHints) return;
  f.hintsTaken = true;
  if (list.empty()) return;
  // Their code waits for the first run (see codeAhead); once runs have
  // been made, what they reached is fetched already, and the rest has its
  // code asked beside its proof, as a fetch that takes hints asks it.
  const bool afterRuns = f.hintsBeside;
  Missing hinted = withHints(f, Missing{}, list, [&f, afterRuns](const Address& a) {
    if (afterRuns) return true;
    f.codeLater.push_back(a);
    return false;
  });
  dropAhead(f, hinted.state);
  for (Fetch& q : hinted.state) {
    if (heldNow(f, q, f.aheadHeld)) f.aheadHeld.push_back(std::move(q));
    else f.ahead.push_back(std::move(q));
  }
  // Those started already (the past reads') are not asked twice.
  for (Fetch& q : f.ahead)
    if (!startedFuture(q)) startFetch(f, q);
}

// Before the first run of a request whose guess is not all held: the rest
// of it, what the latest request of the same call read (most often at the
// head before), asked at once with the callee's code, so that a call like
// the one at the last head needs one round trip. Only a guess: each is
// proved like any answer, and what no run reads changes nothing.
void startPastReads(StateFetch& f) {
  if (!ReadsMemo::Reads{f.guess}.askable()) return;
  const ReadsMemo::Keys& keys = f.guess;
  std::vector<eth::AccessPair> list;
  std::unordered_map<Address, size_t, AddressHash> at;
  std::unordered_set<Address, AddressHash> codeRead;
  for (const auto& [key, read] : *keys) {
    if (!key.slot && read) codeRead.insert(key.address);
    auto [it, added] = at.try_emplace(key.address, list.size());
    if (added) list.push_back(eth::AccessPair{key.address, {}});
    if (key.slot) {
      eth::Bytes32 k;
      k.data = uint256::toBytesBE(key.slot.value());
      list[it->second].storageKeys.push_back(k);
    }
  }
  Missing hinted = withHints(f, Missing{}, list, [&codeRead](const Address& a) { return codeRead.contains(a); });
  for (Fetch& q : hinted.state) {
    if (heldNow(f, q, f.aheadHeld)) {
      f.aheadHeld.push_back(std::move(q));
    } else {
      startFetch(f, q);
      f.ahead.push_back(std::move(q));
    }
  }
}

// The hints' requests start as soon as the hints come in, while the
// request still fetches its callee's code or makes its first run: a chain
// of slots that only the next run would find is on its way by then. Hints
// that a fetch is already waiting for are that fetch's to take, together
// with what its run found missing.
// Raises: CancelledError.
orvane::Future<void> fetchHintsAhead(std::weak_ptr<StateFetch> weak, StateHints::List hints) {
  const std::vector<eth::AccessPair> list = co_await hints;
  if (auto f = weak.lock()) startAhead(*f, list);
}

// The code of the accounts hints started ahead that the first run did not
// reach, asked now, beside their proofs on their way: a contract reached
// only through another's code. One the run read without its code (a
// balance, most often of an account without any) has its code asked only
// when its proof names some.
void codeAhead(StateFetch& f) {
  if (f.codeLater.empty()) return;
  std::unordered_set<Address, AddressHash> reached;
  for (const auto& [key, codeRead] : f.vmState->ledger->witnessKeys().items()) {
    (void)codeRead;
    if (!key.slot) reached.insert(key.address);
  }
  for (const Address& a : std::exchange(f.codeLater, {})) {
    if (reached.contains(a) || f.code.contains(a)) continue;
    Fetch q = fetchOf(Fetch::Kind::code, a);
    q.hint = true;
    startFetch(f, q);
    f.ahead.push_back(std::move(q));
  }
}

// What a run found missing, behind the hints' fetches: those come first,
// their requests out already, then the held hints, written in now (what is
// no longer held is fetched), then what the run found that no hint covers.
// Each part has its accounts before their slots. A hint that covers what
// the run must have is no longer a hint: its failure ends the pass.
Missing behindAhead(StateFetch& f, Missing missing) {
  codeAhead(f);
  Missing held;
  held.state = std::move(f.aheadHeld);
  f.aheadHeld.clear();
  takeHeld(f, held);
  Missing out;
  out.state = std::move(f.ahead);
  f.ahead.clear();
  for (Fetch& q : held.state) out.state.push_back(std::move(q));
  std::unordered_map<Address, size_t, AddressHash> accountAt, codeAt;
  std::unordered_map<SlotKey, size_t, SlotKeyHash> slotAt;
  for (size_t i = 0; i < out.state.size(); ++i) {
    const Fetch& q = out.state[i];
    switch (q.kind) {
      case Fetch::Kind::account: accountAt.emplace(q.address, i); break;
      case Fetch::Kind::code: codeAt.emplace(q.address, i); break;
      case Fetch::Kind::storage:
        for (const UInt256& slot : q.slots) slotAt.emplace(SlotKey{q.address, slot}, i);
        break;
      case Fetch::Kind::blockHash: break;
    }
  }
  auto covered = [&out](const auto& at, const auto& key, const Fetch& q) {
    auto it = at.find(key);
    if (it == at.end()) return false;
    if (!q.hint) out.state[it->second].hint = false;
    return true;
  };
  std::vector<Fetch> rest;
  for (Fetch& q : missing.state) {
    switch (q.kind) {
      case Fetch::Kind::account:
        if (!covered(accountAt, q.address, q)) rest.push_back(std::move(q));
        break;
      case Fetch::Kind::code:
        if (!covered(codeAt, q.address, q)) rest.push_back(std::move(q));
        break;
      case Fetch::Kind::storage:
        std::erase_if(q.slots, [&](const UInt256& slot) { return covered(slotAt, SlotKey{q.address, slot}, q); });
        if (!q.slots.empty()) rest.push_back(std::move(q));
        break;
      case Fetch::Kind::blockHash: rest.push_back(std::move(q)); break;
    }
  }
  for (Fetch& q : rest) out.state.push_back(std::move(q));
  out.blockHashes = std::move(missing.blockHashes);
  return out;
}

// Fetches `missing`, what the latest run touched beyond the request's
// state and the backend does not hold, after the hints the first time
// they are due: at once when started, on demand once an earlier fetch
// waited for a server.
// Raises: CancelledError.
orvane::Future<results::Result<bool, CallError>> fetchMissing(StateFetchRef f, Missing missing) {
  bool listBeside = false;
  if (f->guess && !f->guessShort && beyondAhead(*f, missing)) {
    f->guessShort = true;
    listBeside = f->guessEnough && f->hints.onDemand && !hintsDue(*f);
  }
  if (listBeside) {
    // The guess that stood in for the hints falls short: they are asked
    // now, beside what the run found, and taken by a later fetch (so that
    // a chain of reads beyond the guess is not found one run at a time).
    f->hints = StateHints(f->hints.onDemand());
    f->hintsBeside = true;
    f->hintsAhead = fetchHintsAhead(f, f->hints.started);
  } else if (hintsDue(*f)) {
    StateHints::List hints = f->hints.started ? std::move(f->hints.started) : f->hints.onDemand();
    f->hints = StateHints{};
    f->awaitingHints = true;
    const std::vector<eth::AccessPair> list = co_await hints;
    f->awaitingHints = false;
    if (!f->hintsTaken) {
      f->hintsTaken = true;
      if (!list.empty()) {
        // A hinted account the run read without its code (a balance) is
        // in `missing` already, code and all: only those it never reached
        // have their code asked beside their proof.
        missing = withHints(*f, std::move(missing), list, [](const Address&) { return true; });
        takeHeld(*f, missing);
      }
    }
  }
  if (!f->ahead.empty() || !f->aheadHeld.empty()) missing = behindAhead(*f, std::move(missing));
  auto fetching = fetchPass(f, std::move(missing));
  auto fetched = co_await fetching;
  SVP_CO_TRY(fetched);
  co_return results::ok(true);
}

// Runs `run` (one EVM execution, or a search made of many) until a run
// touches nothing the request has not fetched, fetching what each run
// touched beyond it; the result of that last run is the answer, and
// `answered`, when set, is called once it is known to be.
// Raises: CancelledError.
template <class R, class Run>
orvane::Future<R> runOverFetchedState(StateFetchRef f, Run run, std::function<void()> answered = {}) {
  Ledger& ledger = *f->vmState->ledger;
  while (true) {
    if (auto spent = budgetSpent(*f)) co_return results::err(std::move(spent.value()));
    ledger.clearWitnessKeys();
    ledger.clearBlockHashesCache();
    std::optional<R> result;
    if (!f->evm->workers) {
      result.emplace(run(*f));
    } else if (const int64_t began = monotonicNs();
               !f->offLoop && f->evm->loopTrialNs > 0 && trialAllowed(*f->evm, began)) {
      // Most runs take microseconds, less than the hop to a worker and back
      // (and the ledger's trip between the cores): a run is tried here
      // first, for a moment. One that outlasts it is discarded, the ledger
      // rolled back as after any run, and this request's runs go to a
      // worker from then on.
      RunWatch trial(began + f->evm->loopTrialNs, nullptr, true);
      result.emplace(run(*f));
      const int64_t took = monotonicNs() - began;
      if (trial.expired() || took >= f->evm->loopTrialNs / 4) f->evm->trialSpentNs += took;
      f->ranNs += took;
      if (trial.expired()) {
        result.reset();
        f->offLoop = true;
        ledger.clearWitnessKeys();
        ledger.clearBlockHashesCache();
      }
    }
    if (!result) {
      // The run owns the request's state until its worker hands it back:
      // nothing here touches it meanwhile, nor does a cancellation end the
      // wait before then.
      StateFetch* s = f.get();
      Run* r = &run;
      std::optional<R>* out = &result;
      auto submitted = f->evm->workers->submit(
          [s, r, out] {
            const int64_t began = monotonicNs();
            out->emplace((*r)(*s));
            s->ranNs += monotonicNs() - began;
          },
          f->ranNs);
      if (!submitted) co_return results::err(CallError{CallErrorKind::busy, "too many EVM executions in flight", {}});
      auto running = std::move(submitted.value());
      const EvmWorkers::End end = co_await running;
      if (end == EvmWorkers::End::timedOut)
        co_return results::err(CallError{CallErrorKind::timedOut, "execution timed out", {}});
    }
    // What the run missed and the backend holds is written in at once;
    // only the rest is a fetching round.
    Missing missing = missingState(*f);
    if (nothingMissing(missing)) {
      recordReads(*f);
      if (answered) answered();
      co_return std::move(*result);
    }
    takeHeld(*f, missing);
    if (nothingMissing(missing) && !(f->hints.onDemand && hintsDue(*f))) continue;
    auto fetched = co_await fetchMissing(f, std::move(missing));
    SVP_CO_TRY(fetched);
  }
}

// A creation's new address comes from its sender's nonce: the sender is
// proved before the first run, so that no run derives an address from a
// nonce the state does not hold (and has the wrong address's account
// fetched for nothing).
// Raises: CancelledError.
orvane::Future<results::Result<void, CallError>> fetchSender(StateFetchRef f, Address sender) {
  auto accFut = f->backend->getAccount(f->header, sender);
  Opt<Account> acc = co_await accFut;
  if (!acc) co_return results::err(stateUnavailable("Unable to get account"));
  if (!applyFetchedAccount(*f, sender, acc.value())) co_return results::ok();
  auto codeFut = f->backend->getCode(f->header, sender);
  Opt<std::vector<uint8_t>> code = co_await codeFut;
  if (!code) co_return results::err(stateUnavailable("Unable to get code"));
  setFetchedCode(*f->evm, *f->vmState->ledger, sender, code.value());
  f->code.insert(sender);
  co_return results::ok();
}

// The fetch loop: the callee's code (or, for a creation, the sender's
// account), then runs of the call until one needs nothing new.
// Raises: CancelledError.
orvane::Future<CallRes> fetchingCall(StateFetchRef f, web3::TransactionArgs tx) {
  Ledger& ledger = *f->vmState->ledger;
  if (!tx.to) {
    const Address sender = tx.from ? tx.from.value() : Address{};
    SVP_DEBUG("Executing creation fetching state", topics = "async_evm", ("blockNumber", f->header.number),
              ("from", addressText(sender)));
    auto proving = fetchSender(f, sender);
    auto proved = co_await proving;
    SVP_CO_TRY(proved);
  } else {
    const Address to = tx.to.value();
    SVP_DEBUG("Executing call fetching state", topics = "async_evm", ("blockNumber", f->header.number),
              ("to", addressText(to)));
    // A call like the latest one of it, over state still held, needs no
    // run to find what it reads; at a new head its reads go out at once.
    f->readsOf = ReadsMemo::callOf(tx);
    const ReadsMemo::Reads past = f->evm->readsMemo.lookup(f->readsOf.value());
    f->guess = past.keys;
    f->guessEnough = past.enough;
    f->readsHeld = takeHeldReads(*f);
    if (!f->readsHeld) startPastReads(*f);
    // Every run reads the sender: its proof goes out with the callee's
    // code instead of after the first run.
    const Address sender = tx.from ? tx.from.value() : Address{};
    orvane::Future<Opt<Account>> senderFut;
    if (!takeHeldAccount(*f, sender)) senderFut = f->backend->getAccount(f->header, sender);
    if (!takeHeldCode(*f, to)) {
      auto codeFut = f->backend->getCode(f->header, to);
      if (!codeFut.finished()) f->waitedForState = true;
      Opt<std::vector<uint8_t>> code = co_await codeFut;
      if (!code) {
        if (senderFut && !senderFut.finished()) orvane::cancelSoon(senderFut);
        co_return results::err(stateUnavailable("Unable to get code"));
      }
      setFetchedCode(*f->evm, ledger, to, code.value());
      f->code.insert(to);
    }
    if (senderFut) {
      if (!senderFut.finished()) f->waitedForState = true;
      Opt<Account> acc = co_await senderFut;
      if (!acc) co_return results::err(stateUnavailable("Unable to get account"));
      // A sender with code (a delegation) has it asked now, as any account
      // the runs find with code.
      if (applyFetchedAccount(*f, sender, acc.value()) && !takeHeldCode(*f, sender)) {
        auto codeFut = f->backend->getCode(f->header, sender);
        Opt<std::vector<uint8_t>> code = co_await codeFut;
        if (!code) co_return results::err(stateUnavailable("Unable to get code"));
        setFetchedCode(*f->evm, ledger, sender, code.value());
        f->code.insert(sender);
      }
    }
  }
  auto runCall = [tx = std::move(tx)](StateFetch& s) -> CallRes {
    SVP_DEBUG("Starting AsyncEvm execution", topics = "async_evm", ("evmCallCount", s.runs));
    Ledger& l = *s.vmState->ledger;
    auto sp = l.beginSavePoint();
    CallRes r = rpcCallEvm(tx, s.header, s.vmState, EVM_CALL_GAS_CAP);
    ++s.runs;
    l.rollback(sp);
    return r;
  };
  auto running = runOverFetchedState<CallRes>(f, std::move(runCall));
  co_return co_await running;
}

}  // namespace

CodeMemo::Entry CodeMemo::lookup(std::span<const uint8_t> code) {
  const uint64_t key =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(code.data()), code.size()));
  if (auto hit = entries_.get(key); hit && std::ranges::equal(hit.value().code->bytes, code)) return hit.value();
  Entry e{newCodeBytesCopy(code, false), eth::keccak256(code)};
  // Built here, on the loop: the runs that share these bytes read them
  // from several worker threads at once.
  (void)e.code->jumpdestBitmap();
  (void)e.code->paddedCode();
  entries_.put(key, e);
  return e;
}

uint64_t hashOf(const ReadsMemo::Call& c) noexcept {
  return utils::mix64(eth::hashOfPair(c.calldataHash, c.to) ^ eth::hashOf(c.from));
}

Opt<ReadsMemo::Call> ReadsMemo::callOf(const web3::TransactionArgs& tx) {
  if (!tx.to) return results::none();
  // The payload the run executes: `input` over `data`, as the transaction
  // is built.
  static const eth::Bytes kNone;
  const eth::Bytes& calldata = tx.input ? tx.input.value() : tx.data ? tx.data.value() : kNone;
  return results::some(Call{tx.to.value(), tx.from ? tx.from.value() : Address{}, eth::keccak256(calldata)});
}

ReadsMemo::Reads ReadsMemo::readsOf(const Entry& e) { return Reads{e.keys, e.enough && Reads{e.keys}.askable()}; }

ReadsMemo::Reads ReadsMemo::lookup(const Call& call) {
  auto hit = entries_.get(call);
  return hit ? readsOf(hit.value()) : Reads{};
}

ReadsMemo::Reads ReadsMemo::peek(const Call& call) const {
  auto hit = entries_.peek(call);
  return hit ? readsOf(hit.value()) : Reads{};
}

void ReadsMemo::record(const Call& call, Keys keys, bool enough) {
  if (auto old = entries_.peek(call)) {
    keys_ -= old.value().keys->size();
    entries_.del(call);
  }
  if (keys_ + keys->size() > totalKeys)
    for (const Call& k : entries_.keys()) {
      if (auto e = entries_.peek(k)) keys_ -= e.value().keys->size();
      entries_.del(k);
      if (keys_ + keys->size() <= totalKeys) break;
    }
  keys_ += keys->size();
  entries_.put(call, Entry{std::move(keys), enough}, [this](const Call&, const Entry& e) { keys_ -= e.keys->size(); });
}

namespace async_evm {
results::Result<AsyncEvm, ChainSetupError> init(AsyncEvmStateBackend backend, const UInt256& chainId) {
  auto config = chainConfigForNetwork(chainId);
  SVP_TRY(config);
  auto com = newCommonRef(newCoreDbRef(), std::move(config.value()));
  SVP_TRY(com);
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

results::Result<web3::TransactionArgs, CallError> validateSetDefaults(const web3::TransactionArgs& tx) {
  if (tx.gas && web3::toU64(tx.gas.value()) > EVM_CALL_GAS_CAP)
    return results::err(CallError{CallErrorKind::invalidRequest, "gas larger than max allowed", {}});
  web3::TransactionArgs out = tx;
  if (!out.from) out.from = results::ok(Address{});
  if (!out.gas) out.gas = results::ok(web3::Quantity{EVM_CALL_GAS_CAP});
  return results::ok(std::move(out));
}

BlockHashFn blockHashResolver(BlockHashTable table) {
  return [table = std::move(table)](uint64_t number) -> Opt<Hash32> {
    auto it = table->find(number);
    if (it == table->end()) return results::none();
    return results::ok(it->second);
  };
}

orvane::Future<CallRes> callFetchingState(AsyncEvm evm, BaseVMStateRef vmState, eth::Header header,
                                          web3::TransactionArgs tx, bool optimisticStateFetch,
                                          AsyncEvmStateBackend lookups, StateHints hints) {
  checkPreconditions(tx);
  auto f = newStateFetch(std::move(evm), std::move(vmState), header, optimisticStateFetch, std::move(lookups),
                         std::move(hints));
  co_return co_await fetchingCall(f, std::move(tx));
}

CallRes call(const AsyncEvm&, const BaseVMStateRef& vmState, const eth::Header& header,
             const web3::TransactionArgs& tx) {
  checkPreconditions(tx);
  SVP_DEBUG("Executing call", topics = "async_evm", ("blockNumber", header.number),
            ("to", tx.to ? addressText(tx.to.value()) : std::string("(creation)")));
  Ledger& ledger = *vmState->ledger;
  ledger.clearWitnessKeys();
  auto sp = ledger.beginSavePoint();
  auto result = rpcCallEvm(tx, header, vmState, EVM_CALL_GAS_CAP);
  ledger.rollback(sp);
  return result;
}

orvane::Future<CallRes> call(AsyncEvm evm, eth::Header header, web3::TransactionArgs tx, bool optimisticStateFetch,
                             AsyncEvmStateBackend lookups, StateHints hints) {
  auto args = validateSetDefaults(tx);
  SVP_CO_TRY(args);
  RequestScope scope(evm, header);
  auto fut = callFetchingState(evm, scope.vmState, header, std::move(args.value()), optimisticStateFetch,
                               std::move(lookups), std::move(hints));
  co_return co_await fut;
}

orvane::Future<results::Result<GasInt, CallError>> estimateGas(AsyncEvm evm, eth::Header header,
                                                               web3::TransactionArgs tx, bool optimisticStateFetch,
                                                               AsyncEvmStateBackend lookups, StateHints hints) {
  using GasRes = results::Result<GasInt, CallError>;
  auto args = validateSetDefaults(tx);
  SVP_CO_TRY(args);
  RequestScope scope(evm, header);
  // A gas below a plain transfer's is no bound, as execution servers read
  // it: the call is estimated as one that names none.
  if (web3::toU64(args.value().gas.value()) < plainTransferGas(scope.vmState->fork))
    args.value().gas = results::ok(web3::Quantity{EVM_CALL_GAS_CAP});
  auto f = newStateFetch(evm, scope.vmState, header, optimisticStateFetch, std::move(lookups), std::move(hints));
  CallRes fetched = co_await fetchingCall(f, args.value());
  // A gas short of the intrinsic cost is the estimate's bound, too low.
  if (fetched.isErr() && fetched.error().kind == CallErrorKind::intrinsicGas)
    co_return results::err(gasAllowanceError(web3::toU64(args.value().gas.value())));
  // A failed fetch leaves the ledger incomplete: nothing may be estimated
  // over it. A run's own error (a revert) is not inspected here: the state
  // it touched is fetched all the same.
  SVP_CO_TRY(fetched);
  // The search's trials run at other gas limits than the fetch loop did,
  // and one whose sender cannot pay for all of it ran no further than the
  // sender: whatever a trial touched beyond the fetched state is fetched
  // and the search made again. Its warnings are those of the search that
  // answers, logged once.
  auto warnings = std::make_shared<GasSearchWarnings>();
  auto search = [args = std::move(args.value()), warnings](StateFetch& s) -> GasRes {
    int trials = 0;
    auto gas = rpcEstimateGas(args, s.header, s.vmState, EVM_CALL_GAS_CAP, &trials, warnings.get());
    s.runs += std::max(trials, 1);
    if (gas) return gas;
    CallError e = std::move(gas.error());
    // A revert, the sender's funds, the intrinsic cost and the gas allowed
    // keep the texts execution servers answer, which client libraries
    // classify.
    if (e.kind != CallErrorKind::reverted && e.kind != CallErrorKind::insufficientFunds &&
        e.kind != CallErrorKind::intrinsicGas && e.kind != CallErrorKind::gasAllowance)
      e.message = "EVM execution failed: " + e.message;
    return results::err(std::move(e));
  };
  std::function<void()> logWarnings = [warnings] { warnings->log(); };
  auto searching = runOverFetchedState<GasRes>(f, std::move(search), std::move(logWarnings));
  co_return co_await searching;
}

int compareStorageKeys(const eth::Bytes32& a, const eth::Bytes32& b) {
  const int c = std::memcmp(a.data.data(), b.data.data(), a.data.size());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

int compareAccessPairs(const eth::AccessPair& a, const eth::AccessPair& b) {
  const int c = std::memcmp(a.address.data.data(), b.address.data.data(), a.address.data.size());
  return c == 0 ? 0 : (c < 0 ? -1 : 1);
}

orvane::Future<results::Result<AccessListResult, CallError>> createAccessList(AsyncEvm evm, eth::Header header,
                                                                              web3::TransactionArgs tx,
                                                                              bool optimisticStateFetch,
                                                                              AsyncEvmStateBackend lookups,
                                                                              StateHints hints) {
  auto args = validateSetDefaults(tx);
  SVP_CO_TRY(args);
  RequestScope scope(evm, header);
  auto f = newStateFetch(evm, scope.vmState, header, optimisticStateFetch, std::move(lookups), std::move(hints));
  CallRes fetched = co_await fetchingCall(f, args.value());
  SVP_CO_TRY(fetched);

  const Address sender = args.value().from.value();
  AccessList al;
  for (const auto& [key, codeRead] : scope.vmState->ledger->witnessKeys().items()) {
    (void)codeRead;
    if (key.address == sender) continue;
    if (key.slot) al.add(key.address, key.slot.value());
    else al.add(key.address);
  }
  std::vector<eth::AccessPair> pairs = al.getAccessList();
  // A creation's new account is warm from the start: it is listed only for
  // the slots its init code touches, as execution servers list it.
  if (!args.value().to) {
    const Address created = fetched.value().contractAddress;
    std::erase_if(pairs,
                  [&created](const eth::AccessPair& p) { return p.address == created && p.storageKeys.empty(); });
  }

  web3::TransactionArgs withList = args.value();
  withList.accessList = results::ok(pairs);
  // The list warms what the call touches: at other costs the final run may
  // take another path, over state the fetch loop never saw. It runs again
  // once that is fetched.
  auto finalRun = [evm, withList = std::move(withList)](StateFetch& s) -> CallRes {
    ++s.runs;
    return call(evm, s.vmState, s.header, withList);
  };
  auto running = runOverFetchedState<CallRes>(f, std::move(finalRun));
  CallRes final = co_await running;
  SVP_CO_TRY(final);

  AccessListResult out;
  if (!final.value().error.empty()) out.error = results::ok(final.value().error);
  out.gasUsed = final.value().gasUsed;
  for (auto& p : pairs)
    std::sort(p.storageKeys.begin(), p.storageKeys.end(),
              [](const auto& x, const auto& y) { return compareStorageKeys(x, y) < 0; });
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) { return compareAccessPairs(x, y) < 0; });
  out.accessList = std::move(pairs);
  co_return results::ok(std::move(out));
}

}  // namespace execution_chain
