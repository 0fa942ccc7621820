// Batch roots over whole beacon states of every light-client fork (random
// and default values of 10^4 validators made by @chainsafe/ssz and
// @lodestar/types, heze laid out in the generator): the light-client
// branches out of one pass equal the independent proofs and verify against
// the state root; random index sets (inner nodes, fields, nested records,
// list elements and their leaves) equal getNode or are refused alike; the
// branches of build_proof stay right after single changes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "beacon_chain/spec/datatypes/heze.hpp"
#include "ssz_serialization/batch_indices.hpp"
#include "ssz_serialization/batch_roots.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using ssz::Eth2Digest;
using ssz::GeneralizedIndex;

namespace {

std::string hexOf(const Eth2Digest& d) { return svptest::toHex(std::vector<uint8_t>(d.data.begin(), d.data.end())); }
template <class R>
std::string joinRoots(const R& roots) {
  std::string s;
  for (const auto& r : roots) s += (s.empty() ? "" : ",") + hexOf(r);
  return s;
}
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string t; std::getline(in, t, sep);) out.push_back(t);
  return out;
}
std::vector<GeneralizedIndex> parseIndices(const std::string& s) {
  std::vector<GeneralizedIndex> out;
  for (const auto& t : split(s, ',')) out.push_back(std::stoull(t));
  return out;
}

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

template <class T>
std::string batchOf(const T& x, std::span<const GeneralizedIndex> gs) {
  const auto order = ssz::loopOrderOf(gs);
  std::vector<Eth2Digest> roots(gs.size());
  if (!ssz::hashTreeRootInto(x, gs, order, roots)) return "refused";
  return joinRoots(roots);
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

// Block bodies of bellatrix to heze: the light-client list of the body's
// layout and random index sets equal getNode; the lists give verified
// branches (the payload at 25 and its two list roots, the bid's
// parent_block_hash at 2856 of the progressive bodies).
struct BodyLine {
  std::string fork;
  std::vector<uint8_t> bytes;
  std::string root;
  std::vector<std::pair<std::string, std::string>> sets;
};

template <class B>
void checkBody(const BodyLine& l) {
  const std::string what = l.fork + " body";
  B body;
  ssz::readSszValue(l.bytes, body);
  const Eth2Digest root = ssz::hashTreeRoot(body);
  EXPECT_EQ(hexOf(root), l.root) << what;
  for (const auto& [gs, want] : l.sets) EXPECT_EQ(batchOf(body, parseIndices(gs)), want) << what << " " << gs;
  if constexpr (ssz::ProgressiveRecord<B>) {
    static constexpr std::array<GeneralizedIndex, 11> list{2857, 1429, 715, 356, 179, 88, 45, 23, 10, 4, 3};
    Eth2Digest own;
    const auto roots = ssz::hashTreeRoot<list>(body, own);
    ASSERT_TRUE(roots.isOk()) << what;
    EXPECT_EQ(own, root) << what;
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(body.signed_execution_payload_bid.message.parent_block_hash, roots.get(),
                                             2856, root))
        << what;
  } else if constexpr (std::is_same_v<B, bc::bellatrix::TrustedBeaconBlockBody>) {
    // The payload and its branch.
    static constexpr std::array<GeneralizedIndex, 5> list{25, 24, 13, 7, 2};
    const auto roots = ssz::hashTreeRoot<list>(body);
    ASSERT_TRUE(roots.isOk()) << what;
    EXPECT_EQ(roots.get()[0], ssz::hashTreeRoot(body.execution_payload)) << what;
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(roots.get()[0], std::span<const Eth2Digest>(roots.get()).subspan(1), 25,
                                             root))
        << what;
  } else {
    static constexpr bool capella = std::is_same_v<B, bc::capella::TrustedBeaconBlockBody>;
    static constexpr std::array<GeneralizedIndex, 6> list =
        capella ? std::array<GeneralizedIndex, 6>{414, 413, 24, 13, 7, 2}
                : std::array<GeneralizedIndex, 6>{814, 813, 24, 13, 7, 2};
    Eth2Digest own;
    const auto roots = ssz::hashTreeRoot<list>(body, own);
    ASSERT_TRUE(roots.isOk()) << what;
    EXPECT_EQ(own, root) << what;
    const auto& r = roots.get();
    EXPECT_EQ(r[0], ssz::hashTreeRoot(body.execution_payload.withdrawals)) << what;
    EXPECT_EQ(r[1], ssz::hashTreeRoot(body.execution_payload.transactions)) << what;
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(body.execution_payload),
                                             std::span<const Eth2Digest>(r).subspan(2), 25, root))
        << what;
  }
}

TEST(BatchBodyInterop, LightClientListsAndRandomIndexSetsOfEveryBodyLayout) {
  using Check = void (*)(const BodyLine&);
  const std::map<std::string, Check> checks = {
      {"bellatrix", checkBody<bc::bellatrix::TrustedBeaconBlockBody>},
      {"capella", checkBody<bc::capella::TrustedBeaconBlockBody>},
      {"deneb", checkBody<bc::deneb::TrustedBeaconBlockBody>},
      {"electra", checkBody<bc::electra::TrustedBeaconBlockBody>},
      {"fulu", checkBody<bc::fulu::TrustedBeaconBlockBody>},
      {"gloas", checkBody<bc::gloas::TrustedBeaconBlockBody>},
      {"heze", checkBody<bc::heze::TrustedBeaconBlockBody>},
  };
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"13", "30", "bodybatch"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::map<std::string, int> seen;
  int refused = 0;
  for (std::string text; std::getline(in, text);) {
    const auto cols = split(text, ' ');
    ASSERT_GE(cols.size(), 5u) << text.substr(0, 80);
    BodyLine l{cols[0], svptest::fromHex(cols[2]), cols[3], {}};
    for (size_t i = 4; i < cols.size(); ++i) {
      const auto eq = cols[i].find('=');
      l.sets.emplace_back(cols[i].substr(0, eq), cols[i].substr(eq + 1));
      refused += l.sets.back().second == "refused";
    }
    const auto it = checks.find(l.fork);
    ASSERT_NE(it, checks.end()) << l.fork;
    it->second(l);
    ++seen[l.fork];
  }
  for (const auto& [fork, _] : checks) EXPECT_EQ(seen[fork], 3) << fork;
  EXPECT_GT(refused, 0);
}

}  // namespace
