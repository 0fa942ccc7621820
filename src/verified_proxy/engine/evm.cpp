/*
 * Turns the engine's proved look-ups into the callbacks an EVM run reads its state through. A
 * callback locks the weak engine, starts a look-up against the state root of the header it was
 * given, and answers the value, or none on any error. The callbacks of one backend share the
 * caller's failure record, and those for accounts, slots and code also share one block id memo.
 * Three further callbacks answer at once from the engine's caches, without awaiting anything.
 */
#include "verified_proxy/engine/evm.hpp"

#include "verified_proxy/engine/accounts.hpp"
#include "verified_proxy/engine/headers.hpp"
#include "verified_proxy/engine/proof_checks.hpp"

namespace verified_proxy {

namespace {

using EngineWeak = std::weak_ptr<RpcVerificationEngine>;
template <class T>
using OptFuture = orvane::Future<results::Opt<T>>;

// The hash of the header the look-ups run on, worked out once: servers are
// asked for the block by it or by its number, and a call makes a look-up
// per account and slot. Keyed by number and state root: the answers are
// proved against the root itself, so a server asked for another block of
// the same root answers the same state. Whether the block is on the head
// chain is asked anew each time.
struct BlockIdMemo {
  uint64_t number = 0;
  Hash32 stateRoot;
  results::Opt<Hash32> hash;
  RtBlockIdentifier of(const RpcVerificationEngine& e, const eth::Header& h) {
    // One entry is kept, so look-ups that alternate between two headers work the hash out each
    // time, while repeated ones for the same header do so once.
    if (!hash || number != h.number || stateRoot != h.stateRoot) {
      hash = headerHash(h);
      // With no hash the memo stays empty, so the next call tries again, and this one lets the
      // header alone decide the id.
      if (!hash) return serverBlockId(e, h);
      number = h.number;
      stateRoot = h.stateRoot;
    }
    return serverBlockId(e, h.number, hash.value());
  }
};
using BlockIdMemoRef = std::shared_ptr<BlockIdMemo>;

// Awaits the engine look-up that `start(engine)` begins; its error, noted
// in `failures` when given, like a gone engine, becomes none.
template <class T, class Start, class Convert>
OptFuture<T> provedOrNone(EngineWeak weak, EvmLookupFailuresRef failures, Start start, Convert convert) {
  // The parameters are taken by value because they must live in the coroutine's frame across the
  // await; references to a caller's temporaries would dangle.
  co_await orvane::raises<orvane::CancelledError>();
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  auto fetching = start(engine);
  // Drops this frame's strong reference before suspending, so that waiting here does not by itself
  // keep the engine alive.
  engine.reset();
  auto r = co_await fetching;
  if (!r) {
    // Only an error of the look-up is noted. A gone engine answers none above without a note, so
    // the record can be empty although a callback answered none.
    if (failures) failures->note(r.error());
    co_return results::none();
  }
  co_return results::some(convert(std::move(r.value())));
}

// For look-ups whose result already has the type the EVM takes.
const auto kSame = [](auto v) { return v; };

OptFuture<execution_chain::Account> evmAccount(EngineWeak weak, EvmLookupFailuresRef failures, BlockIdMemoRef ids,
                                               eth::Header header, Address address) {
  return provedOrNone<execution_chain::Account>(
      std::move(weak), std::move(failures),
      [ids, header, address](const EngineRef& e) {
        return getAccount(e, address, ids->of(*e, header), header.stateRoot);
      },
      [](const Account& a) {
        return execution_chain::Account{a.nonce, a.balance, a.storageRoot, a.codeHash, a.exists};
      });
}

OptFuture<std::vector<UInt256>> evmStorage(EngineWeak weak, EvmLookupFailuresRef failures, BlockIdMemoRef ids,
                                           eth::Header header, Address address, std::vector<UInt256> slotKeys) {
  co_await orvane::raises<orvane::CancelledError>();
  // Asking for no slots succeeds with no values, even when the engine is gone.
  if (slotKeys.empty()) co_return results::some(std::vector<UInt256>{});
  auto engine = weak.lock();
  if (!engine) co_return results::none();
  // Taken before the keys are moved into the look-up, as the log line below still needs it.
  const size_t count = slotKeys.size();
  auto fetching = getStorageAt(engine, address, std::move(slotKeys), ids->of(*engine, header), header.stateRoot);
  engine.reset();
  auto values = co_await fetching;
  if (!values) {
    SVP_DEBUG("Storage slots fetch failed", topics = "vp_evm", ("address", eth::to0xHex(address.span())),
              ("count", count), ("errType", std::string(enumName(values.error().errType))),
              ("errMsg", values.error().errMsg));
    if (failures) failures->note(values.error());
    co_return results::none();
  }
  co_return results::some(std::move(values.value()));
}

OptFuture<std::vector<uint8_t>> evmCode(EngineWeak weak, EvmLookupFailuresRef failures, BlockIdMemoRef ids,
                                        eth::Header header, Address address) {
  return provedOrNone<std::vector<uint8_t>>(
      std::move(weak), std::move(failures),
      [ids, header, address](const EngineRef& e) { return getCode(e, address, ids->of(*e, header), header.stateRoot); },
      kSame);
}

OptFuture<Hash32> evmBlockHash(EngineWeak weak, EvmLookupFailuresRef failures, eth::Header header, uint64_t number) {
  return provedOrNone<Hash32>(
      std::move(weak), std::move(failures),
      [header, number](const EngineRef& e) { return getBlockHash(e, header, number); }, kSame);
}

}  // namespace

// Sorts an error into one of two kinds. The switch names the enumerators without a default, and a
// value outside them falls through to the last line and counts as not a server's failure.
void EvmLookupFailures::note(const ErrorTuple& e) {
  switch (e.errType) {
    case EngineError::BackendEncodingError:
    case EngineError::BackendFetchError:
    case EngineError::BackendDecodingError:
    case EngineError::BackendError:
      // Later server failures are dropped: after a fetch error and then a decoding error, the
      // fetch error is the one kept.
      if (!serverFailure) serverFailure = results::some(e);
      return;
    case EngineError::FrontendError:
    case EngineError::UnavailableDataError:
    case EngineError::InvalidDataError:
    case EngineError::VerificationError: other = true; return;
  }
  other = true;
}

// The pointer leads into this object, so it must not outlive it. A fetch error alone gives that
// error; a fetch error and a verification error, in either order, give null.
const ErrorTuple* EvmLookupFailures::serversOnly() const noexcept {
  return serverFailure && !other ? &serverFailure.value() : nullptr;
}

execution_chain::AsyncEvmStateBackend toAsyncEvmStateBackend(const EngineRef& engine, EvmLookupFailuresRef failures) {
  EngineWeak weak = engine;
  // Made once per backend and captured by shared pointer, so the memo lives as long as a callback
  // or a running look-up holds it.
  auto ids = std::make_shared<BlockIdMemo>();
  auto backend = execution_chain::async_evm_backend::init(
      [weak, failures, ids](const eth::Header& h, const Address& a) { return evmAccount(weak, failures, ids, h, a); },
      [weak, failures, ids](const eth::Header& h, const Address& a, const std::vector<UInt256>& slots) {
        return evmStorage(weak, failures, ids, h, a, slots);
      },
      [weak, failures, ids](const eth::Header& h, const Address& a) { return evmCode(weak, failures, ids, h, a); },
      [weak, failures](const eth::Header& h, uint64_t n) { return evmBlockHash(weak, failures, h, n); });
  // What the caches hold was proved against the same state root the
  // look-ups above prove against: a call over it needs no look-up round.
  backend->heldAccount = [weak](const eth::Header& h, const Address& a) -> results::Opt<execution_chain::Account> {
    auto engine = weak.lock();
    if (!engine) return results::none();
    auto acc = engine->accountsCache.get(AccountsCacheKey{h.stateRoot, a});
    // None here means only that the account is not held; an account proved absent is held, with
    // its `exists` flag carried over.
    if (!acc) return results::none();
    const Account& v = acc.value();
    return results::some(execution_chain::Account{v.nonce, v.balance, v.storageRoot, v.codeHash, v.exists});
  };
  backend->heldSlot = [weak](const eth::Header& h, const Address& a, const UInt256& slot) -> results::Opt<UInt256> {
    auto engine = weak.lock();
    if (!engine) return results::none();
    return engine->storageCache.get(StorageCacheKey{h.stateRoot, a, slot});
  };
  backend->heldCode = [weak](const eth::Header& h, const Address& a) -> results::Opt<std::vector<uint8_t>> {
    auto engine = weak.lock();
    if (!engine) return results::none();
    // Code is cached by its hash, not by address, so the account must be held first to learn which
    // code it has at this state root.
    auto acc = engine->accountsCache.peek(AccountsCacheKey{h.stateRoot, a});
    if (!acc) return results::none();
    // An account without code is answered from its hash alone: the result is empty bytes, not
    // none, which would read as not held.
    if (acc.value().codeHash == kEmptyCodeHash) return results::some(std::vector<uint8_t>{});
    auto code = engine->codeCache.get(acc.value().codeHash);
    if (!code) return results::none();
    return results::some(std::move(code.value()));
  };
  return backend;
}

}  // namespace verified_proxy
