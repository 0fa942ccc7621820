// Batch roots over whole beacon states of every light-client fork (random
// and default values of 10^4 validators made by @chainsafe/ssz and
// @lodestar/types, heze laid out in the generator): the light-client
// branches out of one pass equal the independent proofs and verify against
// the state root; random index sets (inner nodes, fields, nested records,
// list elements and their leaves) equal getNode or are refused alike; the
// branches of build_proof stay right after single changes. The block bodies
// are in batch_body_test.cpp, a source of its own so the two compile side
// by side.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "batch_interop_support.hpp"
#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/batch_indices.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using batchtest::batchOf;
using batchtest::hexOf;
using batchtest::joinRoots;
using batchtest::parseIndices;
using batchtest::split;
using ssz::Eth2Digest;
using ssz::GeneralizedIndex;

namespace {

// One generated state: fork, kind, bytes, root, the three leaves, their
// proofs, and "<indices>=<roots or refused>" sets.
struct StateLine {
  std::string fork, kind;
  std::vector<uint8_t> bytes;
  std::string root;
  std::vector<GeneralizedIndex> leaves;
  std::vector<std::string> proofs;
  std::vector<std::pair<std::string, std::string>> sets;
};

const std::vector<StateLine>& generated() {
  static const std::vector<StateLine> lines = [] {
    const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"11", "8", "statebatch", "10000"}, "", 600);
    EXPECT_EQ(res.exitCode, 0) << res.err;
    std::vector<StateLine> out;
    std::istringstream in(res.out);
    for (std::string text; std::getline(in, text);) {
      const auto cols = split(text, ' ');
      if (cols.size() < 6) {
        ADD_FAILURE() << text.substr(0, 80);
        continue;
      }
      StateLine l{cols[0], cols[1], svptest::fromHex(cols[2]), cols[3], parseIndices(cols[4]), split(cols[5], ';'), {}};
      for (size_t i = 6; i < cols.size(); ++i) {
        const auto eq = cols[i].find('=');
        l.sets.emplace_back(cols[i].substr(0, eq), cols[i].substr(eq + 1));
      }
      out.push_back(std::move(l));
    }
    return out;
  }();
  return lines;
}

// The branches of the three light-client leaves (finalized root, current
// and next committee) out of one pass over their union, each checked
// against the state root and the independent proof.
template <GeneralizedIndex F, GeneralizedIndex C, GeneralizedIndex N, class S>
void checkBranches(const S& s, const StateLine& l, const std::string& what) {
  static constexpr auto u = ssz::branchUnion<F, C, N>();
  Eth2Digest root;
  const auto roots = ssz::hashTreeRoot<u>(s, root);
  ASSERT_TRUE(roots.isOk()) << what;
  EXPECT_EQ(hexOf(root), l.root) << what;
  const auto rs = roots.get();
  const auto fb = ssz::proofs::extract_branch<F>(rs, u);
  const auto cb = ssz::proofs::extract_branch<C>(rs, u);
  const auto nb = ssz::proofs::extract_branch<N>(rs, u);
  ASSERT_TRUE(fb.isOk() && cb.isOk() && nb.isOk()) << what;
  ASSERT_EQ((std::vector<GeneralizedIndex>{F, C, N}), l.leaves) << what;
  EXPECT_EQ(joinRoots(fb.get()), l.proofs[0]) << what;
  EXPECT_EQ(joinRoots(cb.get()), l.proofs[1]) << what;
  EXPECT_EQ(joinRoots(nb.get()), l.proofs[2]) << what;
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(s.finalized_checkpoint.root, fb.get(), F, root)) << what;
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(s.current_sync_committee), cb.get(), C, root)) << what;
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(s.next_sync_committee), nb.get(), N, root)) << what;
  // build_proof gives the same branches, from a cold state and a warm one.
  const auto c1 = ssz::proofs::build_proof<C>(s);
  ASSERT_TRUE(c1.isOk()) << what;
  EXPECT_EQ(joinRoots(c1.get()), l.proofs[1]) << what;
}

// After each single change the branches of build_proof verify against the
// new root (warm caches) and equal those of a cold copy.
template <GeneralizedIndex C, GeneralizedIndex N, class S>
void checkChanges(S& s, const std::string& what) {
  auto cold = std::make_unique<S>();
  auto check = [&](const std::string& change) {
    const Eth2Digest root = ssz::hashTreeRoot(s);
    const auto c = ssz::proofs::build_proof<C>(s);
    const auto n = ssz::proofs::build_proof<N>(s);
    ASSERT_TRUE(c.isOk() && n.isOk());
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(s.current_sync_committee), c.get(), C, root))
        << what << " " << change;
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(s.next_sync_committee), n.get(), N, root))
        << what << " " << change;
    ssz::readSszValue(ssz::encode(s), *cold);
    EXPECT_EQ(ssz::proofs::build_proof<N>(*cold).get(), n.get()) << what << " " << change;
  };
  check("none");
  s.balances.mitem(s.balances.size() / 2) += 1;
  check("balance");
  s.validators.mitem(7).effective_balance += 1;
  check("validator");
  s.slot += 1;
  check("slot");
  s.next_sync_committee.aggregate_pubkey.data[3] ^= 1;
  check("next committee");
  s.block_roots.mitem(5).data[0] ^= 1;
  check("block root");
}

template <class S, GeneralizedIndex F, GeneralizedIndex C, GeneralizedIndex N>
void checkState(const StateLine& l) {
  const std::string what = l.fork + " " + l.kind;
  auto s = std::make_unique<S>();
  ssz::readSszValue(l.bytes, *s);
  checkBranches<F, C, N>(*s, l, what);
  int answered = 0, refused = 0;
  for (const auto& [gs, want] : l.sets) {
    const auto indices = parseIndices(gs);
    EXPECT_EQ(batchOf(*s, indices), want) << what << " " << gs;
    ++(want == "refused" ? refused : answered);
  }
  EXPECT_GT(answered, 0) << what;
  checkChanges<C, N>(*s, what);
}

TEST(BatchStateInterop, LightClientBranchesAndRandomIndexSetsOfEveryFork) {
  using Check = void (*)(const StateLine&);
  const std::map<std::string, Check> checks = {
      {"altair", checkState<bc::altair::BeaconState, 105, 54, 55>},
      {"bellatrix", checkState<bc::bellatrix::BeaconState, 105, 54, 55>},
      {"capella", checkState<bc::capella::BeaconState, 105, 54, 55>},
      {"deneb", checkState<bc::deneb::BeaconState, 105, 54, 55>},
      {"electra", checkState<bc::electra::BeaconState, 169, 86, 87>},
      {"fulu", checkState<bc::fulu::BeaconState, 169, 86, 87>},
      {"gloas", checkState<bc::gloas::BeaconState, 735, 2945, 2946>},
      {"heze", checkState<bc::heze::BeaconState, 735, 2945, 2946>},
  };
  std::map<std::string, int> seen;
  for (const auto& l : generated()) {
    const auto it = checks.find(l.fork);
    ASSERT_NE(it, checks.end()) << l.fork;
    it->second(l);
    ++seen[l.fork];
  }
  for (const auto& [fork, _] : checks) EXPECT_EQ(seen[fork], 2) << fork;
}

}  // namespace
