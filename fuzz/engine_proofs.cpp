// Arbitrary trie nodes offered to the engine's account and storage checks.
// Input: nodes separated by the byte pair 0xff 0x00; the first half of the
// nodes form the account proof, the rest the storage proof, and each trie's
// root is the hash of its first node, so the walk goes past the root.
// Claimed fields come from the input's first bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "verified_proxy/engine/proof_checks.hpp"

using namespace verified_proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Bytes> nodes(1);
  for (size_t i = 0; i < size; ++i) {
    if (i + 1 < size && data[i] == 0xff && data[i + 1] == 0x00) {
      nodes.emplace_back();
      ++i;
      continue;
    }
    nodes.back().push_back(data[i]);
  }
  const size_t half = (nodes.size() + 1) / 2;
  web3::ProofResponse proof;
  proof.accountProof.assign(nodes.begin(), nodes.begin() + static_cast<ptrdiff_t>(half));
  Address address;
  for (size_t i = 0; i < address.data.size() && i < size; ++i) address.data[i] = data[i];
  const Hash32 stateRoot = eth::keccak256(proof.accountProof[0]);
  const Hash32 storageRoot = half < nodes.size() ? eth::keccak256(nodes[half]) : eth::keccak256(proof.accountProof[0]);
  proof.storageHash = storageRoot;
  proof.codeHash = kEmptyCodeHash;
  proof.balance = UInt256(size);
  proof.nonce = web3::Quantity{size > 0 ? data[0] : 0u};
  web3::StorageProof sp;
  sp.key = UInt256(size > 1 ? data[1] : 0u);
  sp.value = UInt256(size > 2 ? data[2] : 1u);
  sp.proof.assign(nodes.begin() + static_cast<ptrdiff_t>(half), nodes.end());
  proof.storageProof.push_back(sp);

  // Both forms: a proof only read, and one passed on whole to a client.
  for (ProofNodes form : {ProofNodes::Any, ProofNodes::ExactPath}) {
    auto account = checkAccountProof(stateRoot, address, proof.balance, proof.nonce, proof.codeHash, proof.storageHash,
                                     proof.accountProof, form);
    Account forStorage{0, UInt256(0), storageRoot, kEmptyCodeHash};
    if (account) forStorage.storageRoot = account->storageRoot == eth::emptyRoot ? storageRoot : account->storageRoot;
    auto slot = checkStorageProof(forStorage, sp.key, proof, 0, form);
    (void)slot;
  }
  return 0;
}
