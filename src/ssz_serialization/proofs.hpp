#pragma once
// Merkle branches addressed by generalized indices: verification, and
// extraction of branches and single roots from the roots of a union of
// indices computed in one batch.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "results/results.hpp"
#include "results/try.hpp"
#include "ssz_serialization/types.hpp"

namespace ssz_serialization {

// A node number: 1 is the root; the children of g are 2g and 2g + 1.
using GeneralizedIndex = uint64_t;

constexpr int gindexDepth(GeneralizedIndex g) noexcept { return g == 0 ? 0 : std::bit_width(g) - 1; }
constexpr uint64_t gindexPosition(GeneralizedIndex g) noexcept { return g - (uint64_t{1} << gindexDepth(g)); }

// The sibling indices on the path from `g` to the root, leaf level first.
template <GeneralizedIndex g>
constexpr auto branchIndices() {
  std::array<GeneralizedIndex, gindexDepth(g)> out{};
  GeneralizedIndex x = g;
  for (auto& e : out) {
    e = x ^ 1;
    x >>= 1;
  }
  return out;
}

// Light-client generalized indices.
inline constexpr GeneralizedIndex CURRENT_SYNC_COMMITTEE_GINDEX = 54;
inline constexpr GeneralizedIndex NEXT_SYNC_COMMITTEE_GINDEX = 55;
inline constexpr GeneralizedIndex FINALIZED_ROOT_GINDEX = 105;
inline constexpr GeneralizedIndex CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA = 86;
inline constexpr GeneralizedIndex NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA = 87;
inline constexpr GeneralizedIndex FINALIZED_ROOT_GINDEX_ELECTRA = 169;
inline constexpr GeneralizedIndex CURRENT_SYNC_COMMITTEE_GINDEX_GLOAS = 2945;
inline constexpr GeneralizedIndex NEXT_SYNC_COMMITTEE_GINDEX_GLOAS = 2946;
inline constexpr GeneralizedIndex FINALIZED_ROOT_GINDEX_GLOAS = 735;
inline constexpr GeneralizedIndex EXECUTION_PAYLOAD_GINDEX = 25;

// Why roots or a branch could not be taken from a value or a union of roots.
// The indices are this system's own constants, so each of these is a caller's
// fault; the text names it for the defect message.
enum class ProofError : uint8_t {
  indexNotSupported,     // an index the value has no node at
  rootsLengthMismatch,   // the union's roots and indices differ in length
  branchLengthMismatch,  // the branch and its indices differ in length
  indexNotCovered,       // a wanted index is not in the union
};
// "Generalized index not supported.", "Length mismatch for roots and indices", ...
std::string_view errorText(ProofError e) noexcept;
inline void appendText(std::string& out, ProofError e) { out += errorText(e); }

namespace proofs {

// Whether `leaf`, hashed up `branch` (leaf level first) at the position
// `index` of level `depth`, gives `root`. A branch whose length is not
// `depth` is false without hashing.
bool is_valid_merkle_branch(const Eth2Digest& leaf, std::span<const Eth2Digest> branch, int depth, uint64_t index,
                            const Eth2Digest& root);

// The same for a leaf at generalized index g.
inline bool isValidBranchAt(const Eth2Digest& leaf, std::span<const Eth2Digest> branch, GeneralizedIndex g,
                            const Eth2Digest& root) {
  return is_valid_merkle_branch(leaf, branch, gindexDepth(g), gindexPosition(g), root);
}

// Copies the roots of `branchIndices` out of the union (`roots` at
// `indices`, both strictly decreasing).
results::Result<void, ProofError> extract_branch(std::span<const Eth2Digest> roots,
                                                 std::span<const GeneralizedIndex> indices,
                                                 std::span<const GeneralizedIndex> branchIndices,
                                                 std::span<Eth2Digest> branch);

template <GeneralizedIndex g>
results::Result<std::array<Eth2Digest, gindexDepth(g)>, ProofError> extract_branch(
    std::span<const Eth2Digest> roots, std::span<const GeneralizedIndex> indices) {
  static constexpr auto bi = branchIndices<g>();
  std::array<Eth2Digest, gindexDepth(g)> out{};
  auto r = extract_branch(roots, indices, bi, out);
  SVP_TRY(r);
  return results::ok(out);
}

results::Result<Eth2Digest, ProofError> extract_root(std::span<const Eth2Digest> roots,
                                                     std::span<const GeneralizedIndex> indices, GeneralizedIndex g);

}  // namespace proofs
}  // namespace ssz_serialization
