#pragma once
// The synchronous checks of an eth_getProof answer: the account under the
// address' key in a state root, and a storage slot under the slot's key in
// the account's storage root. Failures are a ProofCheckError with the text
// the engine reports.

#include <cstddef>
#include <span>
#include <string>

#include "eth/trie/mpt_proof.hpp"
#include "results/results.hpp"
#include "web3/eth_api_types.hpp"

namespace verified_proxy {

using uint256::UInt256;
using web3::Address;
using web3::Bytes;
using web3::Hash32;

// The account record proved against a state root.
struct Account {
  uint64_t nonce = 0;
  UInt256 balance;
  Hash32 storageRoot;
  Hash32 codeHash;
  bool exists = true;  // false: the proof shows the address' key absent
  friend bool operator==(const Account&, const Account&) = default;
};

extern const Hash32 kEmptyCodeHash;
extern const Account kEmptyAccount;

// Why a proof check failed.
enum class ProofCheckError : uint8_t {
  InvalidProof = 0,         // the nodes do not lead from the root to the claimed value (the verifier's text)
  MissingStorageProof = 1,  // "no storage proof for requested slot"
  EmptyStorageProof = 2,    // "empty mpt proof for account with not empty storage"
  WrongSlot = 3,            // "received proof for invalid slot"
};
// The kind's name exactly as declared ("InvalidProof").
const char* enumName(ProofCheckError e) noexcept;

// A failed check: its kind and the text the engine reports it with.
struct ProofFailure {
  ProofCheckError kind = ProofCheckError::InvalidProof;
  std::string message;
  friend bool operator==(const ProofFailure&, const ProofFailure&) = default;
};

// What a proof's node list may hold besides the key's path. A proof only
// read for its value may carry its nodes in any order, and more; one that
// is passed on to a client must be exactly the path from the root, in
// order, as servers send it, so that nothing in it is the server's word.
enum class ProofNodes : uint8_t { Any = 0, ExactPath = 1 };

// The claimed account when the proof shows it under the address' key in
// `stateRoot`; the empty account, not existing, when it proves the key absent. Error:
// InvalidProof.
results::Result<Account, ProofFailure> checkAccountProof(const Hash32& stateRoot, const Address& address,
                                                         const UInt256& balance, web3::Quantity nonce,
                                                         const Hash32& codeHash, const Hash32& storageHash,
                                                         std::span<const Bytes> accountProof,
                                                         ProofNodes nodes = ProofNodes::Any);
// The value of `slot` proved by entry `storageProofIndex` of the answer;
// zero for an account without storage (whose entry is not looked at) or a
// slot proved absent. Errors: every kind. `hashes`, when given, is shared
// by the checks of one answer's slots.
results::Result<UInt256, ProofFailure> checkStorageProof(const Account& account, const UInt256& slot,
                                                         const web3::ProofResponse& proof, size_t storageProofIndex,
                                                         ProofNodes nodes = ProofNodes::Any,
                                                         eth::NodeHashMemo* hashes = nullptr);

}  // namespace verified_proxy
