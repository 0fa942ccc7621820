#pragma once
// Verification of Merkle-Patricia proofs as untrusted servers return them
// for eth_getProof: does the proof show that `key` holds `value` under
// `rootHash`, that `key` is absent, or nothing? A pure function that never
// throws: every malformed input is an InvalidProof with a message.

#include <cstdint>
#include <span>
#include <string>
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

// `branch`: the proof's node encodings, in any order. `key`: the trie key
// (bytes past the 32nd are not used). `value`: the expected value.
MptProofVerificationResult verifyMptProof(std::span<const std::vector<uint8_t>> branch, const Hash32& rootHash,
                                          std::span<const uint8_t> key, std::span<const uint8_t> value) noexcept;

}  // namespace eth
