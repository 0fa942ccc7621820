/*
 * Checks an account or a storage slot that a server claims against a Merkle Patricia root. Both
 * functions encode the claimed value as the trie would store it, look it up under the Keccak hash
 * of the address or slot, and sort the verdict three ways: a proven claim is returned, a proven
 * absence gives the empty value whatever was claimed, and the rest is a failure. Control runs from
 * account to storage: checkStorageProof relies on the account's storage root, so that account must
 * have come through checkAccountProof first.
 */
#include "verified_proxy/engine/proof_checks.hpp"

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/writer.hpp"
#include "eth/trie/mpt_proof.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "uint256/endians2.hpp"

namespace verified_proxy {

using results::err;
using results::ok;

const Hash32 kEmptyCodeHash{{0xc5, 0xd2, 0x46, 0x01, 0x86, 0xf7, 0x23, 0x3c, 0x92, 0x7e, 0x7d,
                             0xb2, 0xdc, 0xc7, 0x03, 0xc0, 0xe5, 0x00, 0xb6, 0x53, 0xca, 0x82,
                             0x27, 0x3b, 0x7b, 0xfa, 0xd8, 0x04, 0x5d, 0x85, 0xa4, 0x70}};
// Stands for an address the trie does not hold. Its empty storage root makes checkStorageProof
// answer zero for each slot without a proof.
const Account kEmptyAccount{0, UInt256{}, eth::emptyRoot, kEmptyCodeHash, false};

const char* enumName(ProofCheckError e) noexcept {
  switch (e) {
    case ProofCheckError::InvalidProof: return "InvalidProof";
    case ProofCheckError::MissingStorageProof: return "MissingStorageProof";
    case ProofCheckError::EmptyStorageProof: return "EmptyStorageProof";
    case ProofCheckError::WrongSlot: return "WrongSlot";
  }
  return "?";
}

namespace {

ProofFailure failure(ProofCheckError kind, std::string message) { return ProofFailure{kind, std::move(message)}; }

// Stray or disordered nodes count against a proof only when the caller asks for ExactPath.
bool offPath(const eth::MptProofVerificationResult& r, ProofNodes nodes) {
  return nodes == ProofNodes::ExactPath && !r.exactPath;
}

constexpr std::string_view kOffPath = "the proof holds nodes off the key's path or out of order";

}  // namespace

results::Result<Account, ProofFailure> checkAccountProof(const Hash32& stateRoot, const Address& address,
                                                         const UInt256& balance, web3::Quantity nonce,
                                                         const Hash32& codeHash, const Hash32& storageHash,
                                                         std::span<const Bytes> accountProof, ProofNodes nodes) {
  const Account claimed{web3::toU64(nonce), balance, storageHash, codeHash};
  const Hash32 key = eth::keccak256(address.span());
  // Nonce, balance, storage root and code hash, in this order, are the account's leaf in
  // Ethereum's state trie. Another order or item count would make proofs of existing accounts
  // fail.
  const Bytes value = eth::rlpEncodeWith([&](auto& w) {
    w.startList(4);
    w.writeInt(claimed.nonce);
    w.append(claimed.balance);
    w.writeBlob(claimed.storageRoot.span());
    w.writeBlob(claimed.codeHash.span());
  });
  auto r = eth::verifyMptProof(accountProof, stateRoot, key.span(), value);
  // Holds for proofs of absence as well. An invalid proof is left to the switch, which keeps the
  // verifier's own message.
  if (r.kind != eth::MptProofVerificationKind::InvalidProof && offPath(r, nodes))
    return err(failure(ProofCheckError::InvalidProof, std::string(kOffPath)));
  switch (r.kind) {
    case eth::MptProofVerificationKind::InvalidProof:
      return err(failure(ProofCheckError::InvalidProof, std::move(r.errorMsg)));
    // The claim is discarded: a server that claims a balance of 5 for an absent address yields a
    // balance of 0, not an error.
    case eth::MptProofVerificationKind::MissingKey: return ok(kEmptyAccount);
    case eth::MptProofVerificationKind::ValidProof: return ok(claimed);
  }
  return err(failure(ProofCheckError::InvalidProof, "unknown proof verdict"));
}

results::Result<UInt256, ProofFailure> checkStorageProof(const Account& account, const UInt256& slot,
                                                         const web3::ProofResponse& proof, size_t storageProofIndex,
                                                         ProofNodes nodes, eth::NodeHashMemo* hashes) {
  // An empty trie holds no slot, so zero is certain and the server's proof is not looked at, even
  // when it is missing.
  if (account.storageRoot == eth::emptyRoot) return ok(UInt256{});
  if (storageProofIndex >= proof.storageProof.size())
    return err(failure(ProofCheckError::MissingStorageProof, "no storage proof for requested slot"));
  const web3::StorageProof& entry = proof.storageProof[storageProofIndex];
  if (entry.proof.empty())
    return err(failure(ProofCheckError::EmptyStorageProof, "empty mpt proof for account with not empty storage"));
  // The entry was picked by position alone, so its key must be compared before its value can count
  // for this slot.
  if (entry.key != slot) return err(failure(ProofCheckError::WrongSlot, "received proof for invalid slot"));
  // The trie key is the hash of all 32 bytes: slot 1 is hashed as 31 zero bytes and a one, and a
  // shorter form would lead to another path.
  const auto slotBytes = uint256::toBytesBE(slot);
  const Hash32 key = eth::keccak256(std::span<const uint8_t>(slotBytes));
  const Bytes value = eth::rlpEncodeWith([&](auto& w) { w.append(entry.value); });
  auto r = eth::verifyMptProof(entry.proof, account.storageRoot, key.span(), value, hashes);
  if (r.kind != eth::MptProofVerificationKind::InvalidProof && offPath(r, nodes))
    return err(failure(ProofCheckError::InvalidProof, std::string(kOffPath)));
  switch (r.kind) {
    case eth::MptProofVerificationKind::InvalidProof:
      return err(failure(ProofCheckError::InvalidProof, std::move(r.errorMsg)));
    // Ethereum keeps no leaf for a slot that is zero, so absence proves zero, whatever entry.value
    // says.
    case eth::MptProofVerificationKind::MissingKey: return ok(UInt256{});
    case eth::MptProofVerificationKind::ValidProof: return ok(entry.value);
  }
  return err(failure(ProofCheckError::InvalidProof, "unknown proof verdict"));
}

}  // namespace verified_proxy
