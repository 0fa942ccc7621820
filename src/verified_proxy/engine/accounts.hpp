#pragma once
// Account records, storage slots and code proved against the state root of
// a verified header: accounts and slots by Merkle-Patricia proofs from
// eth_getProof, code by its hash. Proved accounts and slots are cached by
// state root, code by its hash.

#include <chrono>
#include <cstdint>
#include <vector>

#include "verified_proxy/engine/engine.hpp"

namespace verified_proxy {

// An access list longer than this (accounts plus storage keys) is refused
// instead of being fetched.
inline constexpr size_t kMaxAccessListEntries = 4096;

std::vector<Bytes32> toStorageKeys(std::span<const UInt256> slots);

// The claimed account when the proof shows it under the address' key in
// `stateRoot`; the empty account when it proves the key absent.
EngineResult<Account> getAccountFromProof(const Hash32& stateRoot, const Address& address, const UInt256& balance,
                                          web3::Quantity nonce, const Hash32& codeHash, const Hash32& storageHash,
                                          std::span<const Bytes> accountProof, ProofNodes nodes = ProofNodes::Any);
// The value of `slot` proved by entry `storageProofIndex` of the answer;
// the checks of one answer's slots may share `hashes`.
EngineResult<UInt256> getStorageFromProof(const Account& account, const UInt256& slot, const ProofResponse& proof,
                                          size_t storageProofIndex, ProofNodes nodes = ProofNodes::Any,
                                          eth::NodeHashMemo* hashes = nullptr);

// The state of the verified block whose state root is `stateRoot`, asked of
// a server by `at` (its number, or its hash: see serverBlockId).
EngineFuture<Account> getAccount(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot);
EngineFuture<std::vector<UInt256>> getStorageAt(EngineRef engine, Address address, std::vector<UInt256> slots,
                                                RtBlockIdentifier at, Hash32 stateRoot);
EngineFuture<Bytes> getCode(EngineRef engine, Address address, RtBlockIdentifier at, Hash32 stateRoot);
EngineFuture<void> populateCachesForAccountAndSlots(EngineRef engine, Address address, std::vector<UInt256> slots,
                                                    RtBlockIdentifier at, Hash32 stateRoot);
// The eth_getProof answer for `keys` of `address` in the state whose root is
// `stateRoot`, asked of a server by `at`: the account proof and every
// storage proof checked against that root, each node list exactly the path
// of its key, and every field of the answer the proved one (an absent
// account answers the empty account; an account without storage answers
// each key's proof as the empty trie's root node). A proof that does not
// check fails the whole answer. The proved account and slots go into the
// caches.
EngineFuture<ProvedProofResponse> getProvedProof(EngineRef engine, Address address, std::vector<Bytes32> keys,
                                                 RtBlockIdentifier at, Hash32 stateRoot);
// The header of the block `hash`, which the engine does not hold yet
// (getTrustedHeader, stored with `trust`), asked together with the proof of
// `address` and `slots` at that block by its hash, and with its code when
// `withCode`: one round trip for a read at a block known by its hash alone.
// The proof is checked against the state root of the header once that has
// been checked against the hash; what checks goes into the caches, for the
// read to find. A proof or code that fails its check is paid for by its
// server and left out, for the read to ask again. Errors: the header's.
EngineFuture<Header> headerWithState(EngineRef engine, Hash32 hash, HeaderTrust trust, Address address,
                                     std::vector<UInt256> slots, bool withCode);
// Whether the caches hold `address`'s account at `stateRoot` and, when it
// has code, that code: a call to it needs no server's access list to start
// from, what its runs read beyond that is proved as they ask for it.
bool accountAndCodeCached(const RpcVerificationEngine& engine, const Address& address, const Hash32& stateRoot);

// The server runs a call to answer eth_createAccessList: as heavy as the
// client's call, which the proxy runs itself. So the access list is a
// prefetch the proxy chooses to make, and bounded as one: at most this many
// in flight per engine (beyond, a call goes without one), each given this
// long. One past its time is cancelled, not counted against the server: the
// call then fetches its state as it reads it.
inline constexpr int64_t kMaxAccessListPrefetches = 4;
inline constexpr std::chrono::milliseconds kAccessListPrefetchDeadline{1000};

// The backend's access list for `tx` within those bounds. Errors: a server's
// failure as the call step gives it; a list of more than
// kMaxAccessListEntries entries, named after the server that sent it; and,
// naming no server, "access list prefetch skipped: N in flight" and "access
// list prefetch cut after N ms".
EngineFuture<std::vector<eth::AccessPair>> getAccessListHint(EngineRef engine, RtBlockIdentifier at,
                                                             TransactionArgs tx);
// Proves every account and slot of that access list into the caches, all
// at once; individual failures are dropped.
EngineFuture<void> populateCachesUsingAccessList(EngineRef engine, RtBlockIdentifier at, Hash32 stateRoot,
                                                 TransactionArgs tx);

// The same, the server asked by the block's number.
inline EngineFuture<Account> getAccount(EngineRef engine, Address address, uint64_t blockNumber, Hash32 stateRoot) {
  return getAccount(std::move(engine), address, web3::blockId(blockNumber), stateRoot);
}
inline EngineFuture<std::vector<UInt256>> getStorageAt(EngineRef engine, Address address, std::vector<UInt256> slots,
                                                       uint64_t blockNumber, Hash32 stateRoot) {
  return getStorageAt(std::move(engine), address, std::move(slots), web3::blockId(blockNumber), stateRoot);
}
inline EngineFuture<Bytes> getCode(EngineRef engine, Address address, uint64_t blockNumber, Hash32 stateRoot) {
  return getCode(std::move(engine), address, web3::blockId(blockNumber), stateRoot);
}
inline EngineFuture<void> populateCachesUsingAccessList(EngineRef engine, uint64_t blockNumber, Hash32 stateRoot,
                                                        TransactionArgs tx) {
  return populateCachesUsingAccessList(std::move(engine), web3::blockId(blockNumber), stateRoot, std::move(tx));
}

}  // namespace verified_proxy
