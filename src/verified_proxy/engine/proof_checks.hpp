#pragma once
// The synchronous checks of an eth_getProof answer: the account under the
// address' key in a state root, and a storage slot under the slot's key in
// the account's storage root. Failures are the verifier's texts.

#include <cstddef>
#include <span>
#include <string>

#include "results/results.hpp"
#include "web3/eth_api_types.hpp"

namespace verified_proxy {

using web3::Address;
using web3::Bytes;
using web3::Hash32;
using uint256::UInt256;

// The account record proved against a state root.
struct Account {
  uint64_t nonce = 0;
  UInt256 balance;
  Hash32 storageRoot;
  Hash32 codeHash;
  friend bool operator==(const Account&, const Account&) = default;
};

extern const Hash32 kEmptyCodeHash;
extern const Account kEmptyAccount;

// The claimed account when the proof shows it under the address' key in
// `stateRoot`; the empty account when it proves the key absent.
results::Result<Account, std::string> checkAccountProof(const Hash32& stateRoot, const Address& address,
                                                        const UInt256& balance, web3::Quantity nonce,
                                                        const Hash32& codeHash, const Hash32& storageHash,
                                                        std::span<const Bytes> accountProof);
// The value of `slot` proved by entry `storageProofIndex` of the answer;
// zero for an account without storage or a slot proved absent.
results::Result<UInt256, std::string> checkStorageProof(const Account& account, const UInt256& slot,
                                                        const web3::ProofResponse& proof, size_t storageProofIndex);

}  // namespace verified_proxy
