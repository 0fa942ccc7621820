/*
 * Layers a caller's account overrides over an EVM state backend, so that execution reads the
 * changed state while the inner backend still answers for the rest. Account, storage and code
 * lookups each search the shared override set first and go straight to the inner backend when
 * nothing there applies; block hashes always do. The coroutines below dereference what that search
 * found without checking it again, so they must only be started after it succeeded.
 */
#include "verified_proxy/engine/state_overrides.hpp"

#include <algorithm>

#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"

namespace verified_proxy {

namespace {

namespace ec = execution_chain;
using web3::AccountOverride;
using web3::Address;
using web3::Bytes32;
using web3::UInt256;
template <class T>
using OptFuture = orvane::Future<results::Opt<T>>;

// Stands for the storage root of an account whose storage the caller set:
// no trie was built, and the EVM asks of the root only whether the account
// has storage (this says it has).
constexpr eth::Hash32 kOverriddenStorage{{0x01}};

// A slot overridden to zero counts as absent: {1: 0} gives no storage, {1: 0, 2: 5} does.
bool anyNonZero(const std::map<Bytes32, Bytes32>& slots) {
  return std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.second != Bytes32{}; });
}

UInt256 slotValue(const Bytes32& v) { return uint256::fromBytesBE(std::span<const uint8_t>(v.data)); }

const AccountOverride* find(const web3::StateOverrideSet& set, const Address& a) {
  auto it = set.accounts.find(a);
  return it == set.accounts.end() ? nullptr : &it->second;
}

ec::Account overridden(ec::Account acc, const AccountOverride& o) {
  acc.exists = true;
  if (o.nonce) acc.nonce = web3::toU64(*o.nonce);
  if (o.balance) acc.balance = *o.balance;
  if (o.code) acc.codeHash = o.code->empty() ? eth::EMPTY_KECCAK256_DIGEST : eth::keccak256(*o.code);
  // `state` replaces the whole storage, so it alone decides the root and wins over `stateDiff`. A
  // diff can only turn an empty account into one with storage; where there is storage already, the
  // proved root stays.
  if (o.state) {
    acc.storageRoot = anyNonZero(*o.state) ? kOverriddenStorage : eth::emptyRoot;
  } else if (o.stateDiff && anyNonZero(*o.stateDiff) &&
             (acc.storageRoot == eth::emptyRoot || acc.storageRoot == eth::Hash32{})) {
    acc.storageRoot = kOverriddenStorage;
  }
  return acc;
}

// Header, address and set are taken by value because the coroutine outlives the references its
// caller was given; `o` points into the set across the await.
OptFuture<ec::Account> account(ec::AsyncEvmStateBackend inner, StateOverridesRef set, eth::Header header,
                               Address address) {
  co_await orvane::raises<orvane::CancelledError>();
  const AccountOverride* o = find(*set, address);
  // Every field given: nothing of the chain's account is read.
  if (o->balance && o->nonce && o->code && o->state) {
    // `stateDiff` does not qualify for this shortcut, as it still needs the chain's storage root.
    ec::Account none;
    none.exists = false;
    co_return results::some(overridden(none, *o));
  }
  auto fetching = inner->getAccount(header, address);
  auto proved = co_await fetching;
  if (!proved) co_return proved;
  co_return results::some(overridden(std::move(proved.value()), *o));
}

OptFuture<std::vector<UInt256>> storage(ec::AsyncEvmStateBackend inner, StateOverridesRef set, eth::Header header,
                                        Address address, std::vector<UInt256> slots) {
  co_await orvane::raises<orvane::CancelledError>();
  const AccountOverride* o = find(*set, address);
  // With `state` given, a slot missing from it keeps its initial zero; with only `stateDiff`, it
  // is read from the chain.
  const std::map<Bytes32, Bytes32>& given = o->state ? *o->state : *o->stateDiff;
  std::vector<UInt256> values(slots.size());
  std::vector<UInt256> unset;
  // Remembers where each fetched value belongs: for slots {5, 7, 9} and a diff holding 7, `unset`
  // is {5, 9} and `unsetAt` {0, 2}, so the second fetched value lands in values[2].
  std::vector<size_t> unsetAt;
  for (size_t i = 0; i < slots.size(); ++i) {
    Bytes32 key;
    key.data = uint256::toBytesBE(slots[i]);
    if (auto it = given.find(key); it != given.end()) {
      values[i] = slotValue(it->second);
    } else if (!o->state) {
      unset.push_back(slots[i]);
      unsetAt.push_back(i);
    }
  }
  if (!unset.empty()) {
    auto fetching = inner->getStorage(header, address, unset);
    auto proved = co_await fetching;
    // A short answer would be indexed past its end below, so a wrong count fails the whole read.
    if (!proved || proved.value().size() != unset.size()) co_return results::none();
    for (size_t k = 0; k < unset.size(); ++k) values[unsetAt[k]] = proved.value()[k];
  }
  co_return results::some(std::move(values));
}

OptFuture<std::vector<uint8_t>> readyCode(std::vector<uint8_t> code) { co_return results::some(std::move(code)); }

}  // namespace

ec::AsyncEvmStateBackend withStateOverrides(ec::AsyncEvmStateBackend inner, StateOverridesRef overrides) {
  if (!overrides || overrides->empty()) return inner;
  return ec::async_evm_backend::init(
      [inner, overrides](const eth::Header& h, const Address& a) -> OptFuture<ec::Account> {
        if (!find(*overrides, a)) return inner->getAccount(h, a);
        return account(inner, overrides, h, a);
      },
      [inner, overrides](const eth::Header& h, const Address& a,
                         const std::vector<UInt256>& slots) -> OptFuture<std::vector<UInt256>> {
        const AccountOverride* o = find(*overrides, a);
        // An override of balance, nonce or code alone leaves storage to the inner backend.
        if (!o || (!o->state && !o->stateDiff)) return inner->getStorage(h, a, slots);
        return storage(inner, overrides, h, a, slots);
      },
      [inner, overrides](const eth::Header& h, const Address& a) -> OptFuture<std::vector<uint8_t>> {
        const AccountOverride* o = find(*overrides, a);
        if (!o || !o->code) return inner->getCode(h, a);
        return readyCode(*o->code);
      },
      [inner](const eth::Header& h, uint64_t n) { return inner->getBlockHash(h, n); });
}

}  // namespace verified_proxy
