#include "verified_proxy/engine/accounts.hpp"

#include <algorithm>

#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "orvane/combinators.hpp"
#include "uint256/endians2.hpp"
#include "verified_proxy/engine/asked_ahead.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/in_flight.hpp"

namespace verified_proxy {

using results::err;
using results::ok;

namespace {

Bytes32 slotKey(const UInt256& slot) {
  Bytes32 k;
  k.data = uint256::toBytesBE(slot);
  return k;
}

}  // namespace

std::vector<Bytes32> toStorageKeys(std::span<const UInt256> slots) {
  std::vector<Bytes32> keys;
  keys.reserve(slots.size());
  for (const auto& s : slots) keys.push_back(slotKey(s));
  return keys;
}

EngineResult<Account> getAccountFromProof(const Hash32& stateRoot, const Address& address, const UInt256& balance,
                                          web3::Quantity nonce, const Hash32& codeHash, const Hash32& storageHash,
                                          std::span<const Bytes> accountProof, ProofNodes nodes) {
  auto r = checkAccountProof(stateRoot, address, balance, nonce, codeHash, storageHash, accountProof, nodes);
  if (!r) return err(verificationError(std::move(r).error().message));
  return ok(*r);
}

EngineResult<UInt256> getStorageFromProof(const Account& account, const UInt256& slot, const ProofResponse& proof,
                                          size_t storageProofIndex, ProofNodes nodes, eth::NodeHashMemo* hashes) {
  auto r = checkStorageProof(account, slot, proof, storageProofIndex, nodes, hashes);
  if (!r) return err(verificationError(std::move(r).error().message));
  return ok(*r);
}

namespace {

// The account an eth_getProof answer proves against `stateRoot`.
EngineResult<Account> provedAccount(const Hash32& stateRoot, const Address& address,
                                    const Attributed<ProofResponse>& proof) {
  const ProofResponse& p = proof.value;
  return checkBackendResult(
      getAccountFromProof(stateRoot, address, p.balance, p.nonce, p.codeHash, p.storageHash, p.accountProof),
      proof.backendIdx);
}

// A proved account into the cache, its code hash remembered for the
// address beyond this state root.
void cacheAccount(RpcVerificationEngine& engine, const Hash32& stateRoot, const Address& address,
                  const Account& account) {
  engine.accountsCache.put(AccountsCacheKey{stateRoot, address}, account);
  engine.codeHashes.put(address, account.codeHash);
}

// Whether to ask for `address`'s code beside its proof, before the proof
// names its hash: not when the hash the address had at the last root it
// was proved at has no code or has its code held, as it most often still
// does (a guess the proof then checks: code that changed is asked after).
bool codeAskedWithProof(RpcVerificationEngine& engine, const Address& address) {
  auto last = engine.codeHashes.peek(address);
  if (!last) return true;
  return *last != kEmptyCodeHash && !engine.codeCache.contains(*last);
}

}  // namespace

// The look-ups a server is answering, by state root and address: a caller
// that asks for one already on its way waits for that answer instead of
// asking again (a call's warm-up and its EVM ask for the callee's account
// and code at once, as do concurrent calls to one contract), as
// in_flight.hpp shares them.
struct LookupsInFlight {
  InFlight<AccountsCacheKey, Account> accounts;
  InFlight<AccountsCacheKey, Bytes> code;
  // Slots of one account asked together, proved into the storage cache.
  struct Slots {
    AccountsCacheKey key;
    std::vector<UInt256> slots;
    EngineFuture<void> answer;
  };
  std::vector<Slots> slots;
};

namespace {

// The look-up of `key` in `list`, shared; `fetch()` asks it.
template <class T, class Fetch>
EngineFuture<T> sharedLookup(EngineRef engine, InFlight<AccountsCacheKey, T> LookupsInFlight::*list,
                             AccountsCacheKey key, Fetch fetch) {
  if (!engine->lookupsInFlight) engine->lookupsInFlight = std::make_shared<LookupsInFlight>();
  auto ask = ((*engine->lookupsInFlight).*list).join(key, fetch);
  return sharedAnswer(std::move(engine), std::move(ask), std::move(fetch));
}

EngineFuture<Account> fetchAccount(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  auto calling = callVerified(
      engine, BackendCapability::GetProof, [=](ExecutionApiBackend& b) { return b.eth_getProof(address, {}, at); },
      [=](const Attributed<ProofResponse>& proof) { return provedAccount(stateRoot, address, proof); });
  auto account = co_await calling;
  SVP_CO_TRY(account);
  cacheAccount(*engine, stateRoot, address, account->value);
  co_return ok(account->value);
}

// The check of code in its call step once the account's code hash is
// known.
struct CodeOf {
  Hash32 codeHash;
  EngineResult<Bytes> operator()(Attributed<Bytes>& code) const {
    if (eth::keccak256(code.value) != codeHash)
      return err(verificationError("received code doesn't match the account code hash"));
    return ok(std::move(code.value));
  }
};

// The account and its code: an account not proved yet is asked for beside
// its code (a look-up of code is most often of an account that has some),
// which is checked against the proved code hash once both are in, unless
// the address is known to have no code or code held; code asked once the
// hash is known is checked in its call step.
EngineFuture<Bytes> fetchCode(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  const auto call = [=](ExecutionApiBackend& b) { return b.eth_getCode(address, at); };
  auto accounting = getAccount(engine, address, at, stateRoot);
  Ahead<Attributed<Bytes>> coding;
  if (!accounting.finished() && codeAskedWithProof(*engine, address))
    coding = askAhead(engine, BackendCapability::GetCode, call);
  auto account = co_await accounting;
  SVP_CO_TRY(account);
  if (account->codeHash == kEmptyCodeHash) co_return ok(Bytes{});
  const CodeCacheKey cacheKey = account->codeHash;
  if (auto cached = engine->codeCache.get(cacheKey)) co_return ok(*cached);
  const CodeOf check{account->codeHash};
  auto taking = take(engine, std::move(coding), check, askedPlain(engine, BackendCapability::GetCode, call, check));
  auto code = co_await taking;
  SVP_CO_TRY(code);
  engine->codeCache.put(cacheKey, *code);
  co_return code;
}

}  // namespace

EngineFuture<Account> getAccount(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  const AccountsCacheKey cacheKey{stateRoot, address};
  if (auto cached = engine->accountsCache.get(cacheKey)) co_return ok(*cached);
  auto sharing = sharedLookup<Account>(engine, &LookupsInFlight::accounts, cacheKey,
                                       [=] { return fetchAccount(engine, address, at, stateRoot); });
  co_return co_await sharing;
}

namespace {

// An account and the values of some of its slots, proved.
struct ProvedSlots {
  Account account;
  std::vector<UInt256> values;  // by slot
};

// What an eth_getProof answer for `slots` of `address` proves against
// `stateRoot`.
EngineResult<ProvedSlots> provedSlots(const Hash32& stateRoot, const Address& address, std::span<const UInt256> slots,
                                      const Attributed<ProofResponse>& proof) {
  auto account = provedAccount(stateRoot, address, proof);
  SVP_TRY(account);
  ProvedSlots out{*account, {}};
  out.values.reserve(slots.size());
  eth::NodeHashMemo hashes;  // the slots' proofs share the nodes near the storage root
  for (size_t j = 0; j < slots.size(); ++j) {
    auto value = checkBackendResult(getStorageFromProof(*account, slots[j], proof.value, j, ProofNodes::Any, &hashes),
                                    proof.backendIdx);
    SVP_TRY(value);
    out.values.push_back(*value);
  }
  return ok(std::move(out));
}

// One eth_getProof for `slots` of `address`: the account and each slot are
// proved and cached; `onSlot(j, value)` sees each proved value.
template <class F>
EngineFuture<void> proveAccountAndSlots(EngineRef engine, Address address, std::vector<UInt256> slots,
                                        RtBlockIdentifier at, Hash32 stateRoot, F onSlot) {
  co_await orvane::raises<orvane::CancelledError>();
  auto calling = callVerified(
      engine, BackendCapability::GetProof,
      [=](ExecutionApiBackend& b) { return b.eth_getProof(address, toStorageKeys(slots), at); },
      [=](const Attributed<ProofResponse>& proof) { return provedSlots(stateRoot, address, slots, proof); });
  auto proved = co_await calling;
  SVP_CO_TRY(proved);
  cacheAccount(*engine, stateRoot, address, proved->value.account);
  for (size_t j = 0; j < slots.size(); ++j) {
    engine->storageCache.put(StorageCacheKey{stateRoot, address, slots[j]}, proved->value.values[j]);
    onSlot(j, proved->value.values[j]);
  }
  co_return ok();
}

// The empty trie's root node: the whole proof of any key under the empty
// root, as servers send it.
const web3::MptProof& emptyTrieProof() {
  static const web3::MptProof proof = [] {
    web3::MptProof p;
    p.push_back(Bytes{0x80});
    return p;
  }();
  return proof;
}

}  // namespace

namespace {

// The served eth_getProof answer of `address` and `keys` that `proof`
// proves against `stateRoot` (each node on the exact path of its key), with
// the account it proves; the proof's nodes are moved into the answer.
struct ProvedAnswer {
  Account account;
  ProvedProofResponse answer;
};
EngineResult<ProvedAnswer> provedProof(const Hash32& stateRoot, const Address& address, std::span<const Bytes32> keys,
                                       Attributed<ProofResponse>& proof) {
  ProofResponse& p = proof.value;
  auto checked = checkBackendResult(getAccountFromProof(stateRoot, address, p.balance, p.nonce, p.codeHash,
                                                        p.storageHash, p.accountProof, ProofNodes::ExactPath),
                                    proof.backendIdx);
  SVP_TRY(checked);
  const Account& account = *checked;
  ProvedProofResponse out;
  out.address = address;
  out.balance = account.balance;
  out.codeHash = account.codeHash;
  out.nonce = Quantity{account.nonce};
  out.storageHash = account.storageRoot;
  out.storageProof.reserve(keys.size());
  eth::NodeHashMemo hashes;
  for (size_t j = 0; j < keys.size(); ++j) {
    const UInt256 slot = uint256::fromBytesBE<256>(keys[j].span());
    auto value =
        checkBackendResult(getStorageFromProof(account, slot, p, j, ProofNodes::ExactPath, &hashes), proof.backendIdx);
    SVP_TRY(value);
    const bool noStorage = account.storageRoot == eth::emptyRoot;
    out.storageProof.push_back(
        ProvedStorageProof{keys[j], *value, noStorage ? emptyTrieProof() : std::move(p.storageProof[j].proof)});
  }
  out.accountProof = std::move(p.accountProof);
  return ok(ProvedAnswer{account, std::move(out)});
}

}  // namespace

EngineFuture<ProvedProofResponse> getProvedProof(EngineRef engine, Address address, std::vector<Bytes32> keys,
                                                 RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  auto calling = callVerified(
      engine, BackendCapability::GetProof, [=](ExecutionApiBackend& b) { return b.eth_getProof(address, keys, at); },
      [=](Attributed<ProofResponse>& proof) { return provedProof(stateRoot, address, keys, proof); });
  auto proved = co_await calling;
  SVP_CO_TRY(proved);
  ProvedProofResponse& out = proved->value.answer;
  cacheAccount(*engine, stateRoot, address, proved->value.account);
  for (size_t j = 0; j < keys.size(); ++j)
    engine->storageCache.put(StorageCacheKey{stateRoot, address, uint256::fromBytesBE<256>(keys[j].span())},
                             out.storageProof[j].value);
  co_return ok(std::move(out));
}

namespace {

// The look-ups in flight that together prove every one of `slots` of
// `key`'s account, or none when some slot is in none of them.
std::vector<EngineFuture<void>> slotsInFlight(LookupsInFlight& lookups, const AccountsCacheKey& key,
                                              const std::vector<UInt256>& slots) {
  std::erase_if(lookups.slots, [](const LookupsInFlight::Slots& e) { return e.answer.finished(); });
  std::vector<EngineFuture<void>> out;
  for (const UInt256& slot : slots) {
    bool found = false;
    for (const auto& e : lookups.slots) {
      if (e.key != key || std::find(e.slots.begin(), e.slots.end(), slot) == e.slots.end()) continue;
      found = true;
      if (std::find(out.begin(), out.end(), e.answer) == out.end()) out.push_back(e.answer);
      break;
    }
    if (!found) return {};
  }
  return out;
}

}  // namespace

EngineFuture<std::vector<UInt256>> getStorageAt(EngineRef engine, Address address, std::vector<UInt256> slots,
                                                RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  auto slotValues = std::make_shared<std::vector<UInt256>>(slots.size());
  std::vector<UInt256> slotsToFetch;
  std::vector<size_t> slotsToFetchIdx;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (auto cached = engine->storageCache.get(StorageCacheKey{stateRoot, address, slots[i]})) {
      (*slotValues)[i] = *cached;
    } else {
      slotsToFetch.push_back(slots[i]);
      slotsToFetchIdx.push_back(i);
    }
  }
  if (slotsToFetch.empty()) co_return ok(std::move(*slotValues));
  const AccountsCacheKey key{stateRoot, address};
  if (!engine->lookupsInFlight) engine->lookupsInFlight = std::make_shared<LookupsInFlight>();
  // Slots a look-up in flight is proving already (a call's first trip asks
  // what the call read at the head before, which its run asks again) are
  // waited for instead of asked twice; only when all of them are, so that
  // waiting never costs a trip.
  if (auto waitFor = slotsInFlight(*engine->lookupsInFlight, key, slotsToFetch); !waitFor.empty()) {
    for (auto& answer : waitFor) {
      auto joined = orvane::join(answer);
      co_await joined;
    }
    std::vector<UInt256> still;
    std::vector<size_t> stillIdx;
    for (size_t j = 0; j < slotsToFetch.size(); ++j) {
      if (auto cached = engine->storageCache.get(StorageCacheKey{stateRoot, address, slotsToFetch[j]})) {
        (*slotValues)[slotsToFetchIdx[j]] = *cached;
      } else {
        still.push_back(slotsToFetch[j]);
        stillIdx.push_back(slotsToFetchIdx[j]);
      }
    }
    // Not proved there (it failed, or the cache let them go): asked here.
    if (still.empty()) co_return ok(std::move(*slotValues));
    slotsToFetch = std::move(still);
    slotsToFetchIdx = std::move(stillIdx);
  }
  const std::vector<UInt256> asked = slotsToFetch;
  auto proving = proveAccountAndSlots(
      engine, address, std::move(slotsToFetch), at, stateRoot,
      [slotValues, slotsToFetchIdx](size_t j, const UInt256& v) { (*slotValues)[slotsToFetchIdx[j]] = v; });
  if (!proving.finished()) {
    auto& inFlight = engine->lookupsInFlight->slots;
    std::erase_if(inFlight, [](const LookupsInFlight::Slots& e) { return e.answer.finished(); });
    inFlight.push_back(LookupsInFlight::Slots{key, asked, proving});
  }
  auto proved = co_await proving;
  SVP_CO_TRY(proved);
  co_return ok(std::move(*slotValues));
}

EngineFuture<Bytes> getCode(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  const AccountsCacheKey accountKey{stateRoot, address};
  if (auto account = engine->accountsCache.get(accountKey)) {
    if (account->codeHash == kEmptyCodeHash) co_return ok(Bytes{});
    if (auto cached = engine->codeCache.get(account->codeHash)) co_return ok(*cached);
  }
  auto sharing = sharedLookup<Bytes>(engine, &LookupsInFlight::code, accountKey,
                                     [=] { return fetchCode(engine, address, at, stateRoot); });
  co_return co_await sharing;
}

bool accountAndCodeCached(const RpcVerificationEngine& engine, const Address& address, const Hash32& stateRoot) {
  const auto account = engine.accountsCache.peek(AccountsCacheKey{stateRoot, address});
  if (!account) return false;
  return account->codeHash == kEmptyCodeHash || engine.codeCache.contains(account->codeHash);
}

EngineFuture<void> populateCachesForAccountAndSlots(EngineRef engine, Address address, std::vector<UInt256> slots,
                                                    RtBlockIdentifier at, Hash32 stateRoot) {
  co_await orvane::raises<orvane::CancelledError>();
  std::vector<UInt256> slotsToFetch;
  for (const auto& s : slots)
    if (!engine->storageCache.get(StorageCacheKey{stateRoot, address, s})) slotsToFetch.push_back(s);
  if (slotsToFetch.empty() && engine->accountsCache.get(AccountsCacheKey{stateRoot, address})) co_return ok();
  auto proving =
      proveAccountAndSlots(engine, address, std::move(slotsToFetch), at, stateRoot, [](size_t, const UInt256&) {});
  co_return co_await proving;
}

namespace {

// Holds one of the engine's prefetch places while it lives.
struct PrefetchPlace {
  EngineRef engine;
  explicit PrefetchPlace(EngineRef e) : engine(std::move(e)) { ++engine->accessListPrefetches; }
  PrefetchPlace(const PrefetchPlace&) = delete;
  PrefetchPlace& operator=(const PrefetchPlace&) = delete;
  ~PrefetchPlace() { --engine->accessListPrefetches; }
};

}  // namespace

EngineFuture<std::vector<eth::AccessPair>> getAccessListHint(EngineRef engine, RtBlockIdentifier at,
                                                             TransactionArgs tx) {
  co_await orvane::raises<orvane::CancelledError>();
  if (engine->accessListPrefetches >= kMaxAccessListPrefetches)
    co_return err(
        engineError(EngineError::BackendFetchError,
                    "access list prefetch skipped: " + std::to_string(engine->accessListPrefetches) + " in flight"));
  PrefetchPlace place(engine);
  auto calling = callBackend(engine, BackendCapability::CreateAccessList,
                             [=](ExecutionApiBackend& b) { return b.eth_createAccessList(tx, at); });
  const auto deadline = kAccessListPrefetchDeadline;
  auto bounded = orvane::withTimeout(
      calling, orvane::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count()));
  const bool inTime = co_await bounded;
  if (!inTime)
    co_return err(engineError(EngineError::BackendFetchError,
                              "access list prefetch cut after " + std::to_string(deadline.count()) + " ms"));
  auto accessListRes = calling.read();
  SVP_CO_TRY(accessListRes);
  size_t entries = 0;
  for (const auto& pair : accessListRes->value.accessList) entries += 1 + pair.storageKeys.size();
  // Named after the server that sent it, so that a list that would have
  // the proxy prove thousands of accounts costs that server its score.
  if (entries > kMaxAccessListEntries)
    co_return err(ErrorTuple{EngineError::BackendFetchError,
                             "the access list has " + std::to_string(entries) + " entries, more than the " +
                                 std::to_string(kMaxAccessListEntries) + " this proxy prefetches",
                             accessListRes->backendIdx});
  co_return ok(std::move(accessListRes->value.accessList));
}

EngineFuture<void> populateCachesUsingAccessList(EngineRef engine, RtBlockIdentifier at, Hash32 stateRoot,
                                                 TransactionArgs tx) {
  co_await orvane::raises<orvane::CancelledError>();
  auto listing = getAccessListHint(engine, at, std::move(tx));
  auto listed = co_await listing;
  SVP_CO_TRY(listed);
  // All at once: the transport bounds the requests in flight to a server.
  std::vector<EngineFuture<void>> proving;
  for (const auto& pair : listed.value()) {
    std::vector<UInt256> slots;
    slots.reserve(pair.storageKeys.size());
    for (const auto& k : pair.storageKeys) slots.push_back(uint256::fromBytesBE<256>(k.span()));
    proving.push_back(populateCachesForAccountAndSlots(engine, pair.address, std::move(slots), at, stateRoot));
  }
  co_await orvane::allFutures(proving);
  co_return ok();
}

}  // namespace verified_proxy

namespace verified_proxy {

EngineFuture<Header> headerWithState(EngineRef engine, Hash32 hash, HeaderTrust trust, Address address,
                                     std::vector<UInt256> slots, bool withCode) {
  co_await orvane::raises<orvane::CancelledError>();
  RtBlockIdentifier at;
  at.kind = web3::BlockIdentifierKind::bidHash;
  at.hash = hash;
  auto heading = getTrustedHeader(engine, hash, trust);
  auto proving = askAhead(
      engine, BackendCapability::GetProof,
      [address, keys = toStorageKeys(slots), at](ExecutionApiBackend& b) { return b.eth_getProof(address, keys, at); });
  Ahead<Attributed<Bytes>> coding;
  if (withCode)
    coding = askAhead(engine, BackendCapability::GetCode,
                      [address, at](ExecutionApiBackend& b) { return b.eth_getCode(address, at); });
  auto header = co_await heading;
  if (!header) co_return header;
  // Taken against the root of a header that hashes to the anchor: what
  // passes goes into the caches the read then finds; what does not is left
  // to the read to ask again.
  const Hash32 stateRoot = header->stateRoot;
  const auto slotsProved = [stateRoot, address, slots](const Attributed<ProofResponse>& proof) {
    return provedSlots(stateRoot, address, slots, proof);
  };
  auto taking = take(engine, std::move(proving), slotsProved, leftToTheRead<ProvedSlots>());
  auto proved = co_await taking;
  if (!proved) co_return header;
  cacheAccount(*engine, stateRoot, address, proved->account);
  for (size_t j = 0; j < slots.size(); ++j)
    engine->storageCache.put(StorageCacheKey{stateRoot, address, slots[j]}, proved->values[j]);
  const Hash32 codeHash = proved->account.codeHash;
  if (!coding.asked() || codeHash == kEmptyCodeHash || engine->codeCache.contains(codeHash)) co_return header;
  auto coded = take(engine, std::move(coding), CodeOf{codeHash}, leftToTheRead<Bytes>());
  auto code = co_await coded;
  if (code) engine->codeCache.put(codeHash, std::move(*code));
  co_return header;
}

}  // namespace verified_proxy
