#pragma once
// Verification of Merkle-Patricia proofs as untrusted servers return them
// for eth_getProof: does the proof show that `key` holds `value` under
// `rootHash`, that `key` is absent, or nothing? A pure function that never
// throws: every malformed input is an InvalidProof with a message.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eth/common/base_types.hpp"

namespace eth {

enum class MptProofVerificationKind : uint8_t { ValidProof = 0, InvalidProof = 1, MissingKey = 2 };

struct MptProofVerificationResult {
  MptProofVerificationKind kind = MptProofVerificationKind::InvalidProof;
  std::vector<uint8_t> value;  // ValidProof: the value found
  std::string errorMsg;        // InvalidProof
  // ValidProof, MissingKey: the branch is exactly the nodes the walk from
  // the root read, in the order it read them (what servers send); false
  // when nodes are out of order, repeated or off the key's path.
  bool exactPath = false;
};

MptProofVerificationResult validProof(std::vector<uint8_t> value);
MptProofVerificationResult invalidProof(std::string msg);
MptProofVerificationResult missingKey();

// The hashes of proof nodes by their bytes, for the proofs of one answer:
// the nodes near a trie's root are in every proof of a batch, and each is
// hashed once. A node is found only by its whole bytes, so a proof whose
// node differs in any byte has it hashed anew. It holds views of the
// nodes it saw: it must not outlive them.
class NodeHashMemo {
 public:
  Hash32 of(std::span<const uint8_t> node);

 private:
  std::unordered_map<std::string_view, Hash32> hashes_;
};

// `branch`: the proof's node encodings, in any order. `key`: the trie key
// (bytes past the 32nd are not used). `value`: the expected value.
// `hashes`, when given, hashes the nodes of the answer `branch` is from.
MptProofVerificationResult verifyMptProof(std::span<const std::vector<uint8_t>> branch, const Hash32& rootHash,
                                          std::span<const uint8_t> key, std::span<const uint8_t> value,
                                          NodeHashMemo* hashes = nullptr) noexcept;

}  // namespace eth
