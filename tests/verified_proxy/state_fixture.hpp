#pragma once
// An in-process execution backend over a small world state of its own: a
// Merkle-Patricia state trie built here from accounts, storage and code,
// so that eth_getProof answers are real proofs against its state root.
// Hooks alter an answer before it leaves; every request is counted.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "unserved_backend.hpp"
#include "verified_proxy/engine/engine.hpp"

namespace state_test {

using namespace verified_proxy;

struct FakeAccount {
  uint64_t nonce = 0;
  UInt256 balance;
  Bytes code;
  std::map<UInt256, UInt256> storage;  // zero values are not stored
};

struct FakeState {
  std::map<Address, FakeAccount> accounts;
  // Answers of eth_createAccessList, in turn; none answers an error, a
  // failed fetch or, with `accessListRefusal`, the server's error object.
  results::Opt<AccessListResult> accessList = results::some(AccessListResult{});
  results::Opt<RpcErrorObject> accessListRefusal;

  std::function<void(ProofResponse&)> onProof;
  std::function<void(Bytes&)> onCode;

  std::map<std::string, int> calls;
  std::vector<size_t> proofSlotCounts;  // slots asked in each eth_getProof

  Hash32 stateRoot() const;
  Hash32 storageRoot(const Address& a) const;
  ProofResponse proof(const Address& a, const std::vector<Bytes32>& slots) const;
  int totalCalls() const;
};
using FakeStateRef = std::shared_ptr<FakeState>;

// The backend over `state`: it serves eth_getProof, eth_getCode and
// eth_createAccessList and counts each call in `state->calls`.
class StateBackend : public verified_proxy::doubles::UnservedBackend {
 public:
  explicit StateBackend(FakeStateRef state) : state(std::move(state)) {}
  EngineFuture<ProofResponse> eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier id) override;
  EngineFuture<Bytes> eth_getCode(Address a, RtBlockIdentifier id) override;
  EngineFuture<AccessListResult> eth_createAccessList(TransactionArgs args, RtBlockIdentifier id) override;

 protected:
  FakeStateRef state;
};

ExecutionApiBackendRef makeStateBackend(FakeStateRef state);

// A Prague-era mainnet header over the state's root.
eth::Header pragueHeader(const FakeState& state);

Address addressOf(uint8_t b);

}  // namespace state_test
