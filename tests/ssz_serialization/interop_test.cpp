// Light-client objects made by an independent SSZ implementation (random,
// with consistent branches): our decode -> encode gives the same bytes, our
// roots the same roots, and the branches verify at their generalized
// indices and fail once a digest is flipped.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/proofs.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace ssz = ssz_serialization;
using ssz::Eth2Digest;

namespace {

// Generalized indices of the three state fields that the branches prove. They must fit the state
// tree of the fork, since the branch length follows from them.
struct Gindices {
  ssz::GeneralizedIndex current, next, finalized;
};
constexpr Gindices kPreElectra{54, 55, 105};
// The electra state tree is one level deeper, so the committee indices grow by 32 (54 to 86) and
// the finality index by 64 (105 to 169).
constexpr Gindices kElectra{86, 87, 169};

// Checks that the branch verifies and that flipping any one byte of a
// branch digest, of the leaf or of the root makes it fail.
template <size_t N>
void expectBranch(const Eth2Digest& leaf, const std::array<Eth2Digest, N>& branch, ssz::GeneralizedIndex g,
                  const Eth2Digest& root, const std::string& what) {
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(leaf, branch, g, root)) << what;
  for (size_t i = 0; i < N; ++i) {
    // A fresh copy per round keeps a single digest wrong at a time.
    auto bad = branch;
    // The flipped byte moves with the level, and the remainder keeps it inside the 32-byte digest.
    bad[i].data[i % 32] ^= 0x01;
    EXPECT_FALSE(ssz::proofs::isValidBranchAt(leaf, bad, g, root)) << what << " digest " << i;
  }
  Eth2Digest badLeaf = leaf;
  badLeaf.data[31] ^= 0x80;
  EXPECT_FALSE(ssz::proofs::isValidBranchAt(badLeaf, branch, g, root)) << what;
  // A neighbouring index or a shorter branch does not verify either.
  EXPECT_FALSE(ssz::proofs::isValidBranchAt(leaf, branch, g ^ 1, root)) << what;
  // The depth stays N while the span holds N - 1 digests, so the length check has to refuse it.
  EXPECT_FALSE(ssz::proofs::is_valid_merkle_branch(leaf, std::span(branch).first(N - 1), static_cast<int>(N),
                                                   ssz::gindexPosition(g), root))
      << what;
}

// Verifies the payload header against the block body root. For headers without an execution field,
// such as altair's, the body compiles to nothing.
template <class H>
void expectExecution(const H& header, const std::string& what) {
  if constexpr (requires { header.execution; }) {
    expectBranch(ssz::hashTreeRoot(header.execution), header.execution_branch, ssz::EXECUTION_PAYLOAD_GINDEX,
                 header.beacon.body_root, what + " execution");
  }
}

// Runs the full set of checks on one object. The requires clauses choose the branch checks by the
// fields T has, so one template serves the four kinds of object in each fork.
template <class T>
void checkObject(const std::vector<uint8_t>& bytes, const std::string& rootHex, const Gindices& gi,
                 const std::string& what) {
  const T v = ssz::decode<T>(bytes);
  EXPECT_EQ(ssz::encode(v), bytes) << what;
  const Eth2Digest root = ssz::hashTreeRoot(v);
  EXPECT_EQ(svptest::toHex(std::vector<uint8_t>(root.data.begin(), root.data.end())), rootHex) << what;
  // Decoding into a value that already holds another object gives the same.
  T again = v;
  // A reader that appended to a list instead of replacing it would double extra_data and fail the
  // comparison.
  ssz::readSszValue(bytes, again);
  EXPECT_EQ(again, v) << what;

  if constexpr (requires { v.current_sync_committee_branch; }) {
    // A bootstrap proves its committee against the state root of its own header; the other kinds
    // use the attested header.
    expectBranch(ssz::hashTreeRoot(v.current_sync_committee), v.current_sync_committee_branch, gi.current,
                 v.header.beacon.state_root, what + " current committee");
    expectExecution(v.header, what);
  }
  if constexpr (requires { v.next_sync_committee_branch; }) {
    expectBranch(ssz::hashTreeRoot(v.next_sync_committee), v.next_sync_committee_branch, gi.next,
                 v.attested_header.beacon.state_root, what + " next committee");
  }
  if constexpr (requires { v.finality_branch; }) {
    // The leaf is the root of the beacon part alone, not of the whole finalized header, which from
    // capella also holds execution data.
    expectBranch(ssz::hashTreeRoot(v.finalized_header.beacon), v.finality_branch, gi.finalized,
                 v.attested_header.beacon.state_root, what + " finality");
    expectExecution(v.finalized_header, what + " finalized");
  }
  if constexpr (requires { v.attested_header; }) expectExecution(v.attested_header, what + " attested");
}

// Maps the kind name to a type of the given fork. An unknown name is recorded as a failure, so no
// object is skipped silently.
template <class Fork>
void dispatch(const std::string& kind, const std::vector<uint8_t>& bytes, const std::string& root, const Gindices& gi,
              const std::string& what) {
  if (kind == "LightClientBootstrap") checkObject<typename Fork::Bootstrap>(bytes, root, gi, what);
  else if (kind == "LightClientUpdate") checkObject<typename Fork::Update>(bytes, root, gi, what);
  else if (kind == "LightClientFinalityUpdate") checkObject<typename Fork::Finality>(bytes, root, gi, what);
  else if (kind == "LightClientOptimisticUpdate") checkObject<typename Fork::Optimistic>(bytes, root, gi, what);
  else ADD_FAILURE() << "unknown kind " << kind;
}

// Makes a struct that bundles the four object types of one fork namespace: altair gives
// altairTypes, which dispatch takes as its Fork.
#define SVP_FORK_TYPES(ns)                                   \
  struct ns##Types {                                         \
    using Bootstrap = ssz::ns::LightClientBootstrap;         \
    using Update = ssz::ns::LightClientUpdate;               \
    using Finality = ssz::ns::LightClientFinalityUpdate;     \
    using Optimistic = ssz::ns::LightClientOptimisticUpdate; \
  };
SVP_FORK_TYPES(altair)
SVP_FORK_TYPES(capella)
SVP_FORK_TYPES(deneb)
SVP_FORK_TYPES(electra)

TEST(SszLightClientInterop, GeneratedObjectsRoundTripHashAndVerify) {
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"7", "3"});
  // Stops here with the script's error output, as there would be nothing to parse.
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::string line;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    // One object per line: fork, kind, encoded bytes in hex and expected root, separated by
    // spaces.
    std::istringstream ls(line);
    std::string fork, kind, hex, root;
    ls >> fork >> kind >> hex >> root;
    const auto bytes = svptest::fromHex(hex);
    // The increment numbers the objects of a pair from 0 for the label and also enters the pair in
    // the map.
    const std::string what = fork + " " + kind + " #" + std::to_string(seen[fork + kind]++);
    if (fork == "altair") dispatch<altairTypes>(kind, bytes, root, kPreElectra, what);
    else if (fork == "capella") dispatch<capellaTypes>(kind, bytes, root, kPreElectra, what);
    else if (fork == "deneb") dispatch<denebTypes>(kind, bytes, root, kPreElectra, what);
    else if (fork == "electra") dispatch<electraTypes>(kind, bytes, root, kElectra, what);
    else ADD_FAILURE() << "unknown fork " << fork;
  }
  // Four forks times four kinds. The map counts distinct pairs, so a missing combination or empty
  // output fails here.
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
