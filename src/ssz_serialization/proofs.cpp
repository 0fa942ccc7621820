/*
 * Folds a leaf up its Merkle branch to compare the result with a root, and picks branch nodes or a
 * single root out of roots already computed. Extraction is one forward merge over two index lists
 * in decreasing order, and the single-root form runs it on a one-element list. A failed extraction
 * returns a ProofError, while a failed verification is just false.
 */
#include "ssz_serialization/proofs.hpp"

#include <cstring>

#include "results/try.hpp"
#include "ssz_serialization/digest.hpp"

namespace ssz_serialization {

std::string_view errorText(ProofError e) noexcept {
  switch (e) {
    case ProofError::indexNotSupported: return "Generalized index not supported.";
    case ProofError::rootsLengthMismatch: return "Length mismatch for roots and indices";
    case ProofError::branchLengthMismatch: return "Length mismatch for branch and indices";
    case ProofError::indexNotCovered: return "Index not covered by union";
  }
  return "Unknown";
}

}  // namespace ssz_serialization

namespace ssz_serialization::proofs {

bool is_valid_merkle_branch(const Eth2Digest& leaf, std::span<const Eth2Digest> branch, int depth, uint64_t index,
                            const Eth2Digest& root) {
  // The bound of 64 keeps the shift of the 64-bit index defined. Index bits at or above depth are
  // not looked at.
  if (depth < 0 || depth >= 64 || branch.size() != static_cast<size_t>(depth)) return false;
  alignas(16) uint8_t buf[64];
  Eth2Digest value = leaf;
  for (int i = 0; i < depth; ++i) {
    // A set bit i means the running node is a right child, so its sibling goes first: index 23
    // (10111 in binary) at depth 5 is right, right, right, left, right from the leaf up.
    if ((index >> i) & 1) {
      std::memcpy(buf, branch[i].data.data(), 32);
      std::memcpy(buf + 32, value.data.data(), 32);
    } else {
      std::memcpy(buf, value.data.data(), 32);
      std::memcpy(buf + 32, branch[i].data.data(), 32);
    }
    sha256Pair(value.data.data(), buf);
  }
  return value == root;
}

results::Result<void, ProofError> extract_branch(std::span<const Eth2Digest> roots,
                                                 std::span<const GeneralizedIndex> indices,
                                                 std::span<const GeneralizedIndex> branchIndices,
                                                 std::span<Eth2Digest> branch) {
  if (roots.size() != indices.size()) return results::err(ProofError::rootsLengthMismatch);
  if (branch.size() != branchIndices.size()) return results::err(ProofError::branchLengthMismatch);
  size_t i = 0;
  for (size_t j = 0; j < branchIndices.size(); ++j) {
    const GeneralizedIndex t = branchIndices[j];
    while (i < indices.size() && indices[i] > t) ++i;
    // i never moves back, so a wanted index out of decreasing order ends here too, with the
    // entries before j already written.
    if (i == indices.size() || indices[i] != t) return results::err(ProofError::indexNotCovered);
    branch[j] = roots[i];
  }
  return results::ok();
}

results::Result<Eth2Digest, ProofError> extract_root(std::span<const Eth2Digest> roots,
                                                     std::span<const GeneralizedIndex> indices, GeneralizedIndex g) {
  const GeneralizedIndex one[1] = {g};
  Eth2Digest out[1];
  auto r = extract_branch(roots, indices, one, out);
  SVP_TRY(r);
  return results::ok(out[0]);
}

}  // namespace ssz_serialization::proofs
