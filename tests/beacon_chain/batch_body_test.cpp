// Batch roots over the block bodies of every layout from bellatrix to heze,
// made by @chainsafe/ssz and @lodestar/types (batch_state_test.cpp has the
// whole states).

#include <gtest/gtest.h>

#include <map>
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

// Block bodies of bellatrix to heze: the light-client list of the body's
// layout and random index sets equal getNode; the lists give verified
// branches (the payload at 25 and its two list roots, the bid's
// parent_block_hash at 2856 of the progressive bodies).
struct BodyLine {
  // The generator's name for the layout, which picks the checkBody instance.
  std::string fork;
  std::vector<uint8_t> bytes;
  std::string root;
  // Index lists as text, each with the expected answer: comma-joined roots, or "refused".
  std::vector<std::pair<std::string, std::string>> sets;
};

// Three kinds of layout need three lists: progressive bodies, bellatrix, and capella to fulu. The
// root and the generator's sets are checked alike for all of them before the branch.
template <class B>
void checkBody(const BodyLine& l) {
  const std::string what = l.fork + " body";
  B body;
  ssz::readSszValue(l.bytes, body);
  const Eth2Digest root = ssz::hashTreeRoot(body);
  EXPECT_EQ(hexOf(root), l.root) << what;
  for (const auto& [gs, want] : l.sets) EXPECT_EQ(batchOf(body, parseIndices(gs)), want) << what << " " << gs;
  if constexpr (ssz::ProgressiveRecord<B>) {
    // The sibling at each level on the way from 2856 to the root: 2856 pairs with 2857, its parent
    // 1428 with 1429, then 714 with 715, 357 with 356, and so on up to 2 with 3.
    static constexpr std::array<GeneralizedIndex, 11> list{2857, 1429, 715, 356, 179, 88, 45, 23, 10, 4, 3};
    // Filled by the same call that computes the list, so the batch must also arrive at the root of
    // the whole body.
    Eth2Digest own;
    const auto roots = ssz::hashTreeRoot<list>(body, own);
    ASSERT_TRUE(roots.isOk()) << what;
    EXPECT_EQ(own, root) << what;
    // The leaf is a plain field value, so the list holds the branch alone and is passed whole.
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(body.signed_execution_payload_bid.message.parent_block_hash, roots.get(),
                                             2856, root))
        << what;
  } else if constexpr (std::is_same_v<B, bc::bellatrix::TrustedBeaconBlockBody>) {
    // The payload and its branch.
    static constexpr std::array<GeneralizedIndex, 5> list{25, 24, 13, 7, 2};
    const auto roots = ssz::hashTreeRoot<list>(body);
    ASSERT_TRUE(roots.isOk()) << what;
    EXPECT_EQ(roots.get()[0], ssz::hashTreeRoot(body.execution_payload)) << what;
    EXPECT_TRUE(
        ssz::proofs::isValidBranchAt(roots.get()[0], std::span<const Eth2Digest>(roots.get()).subspan(1), 25, root))
        << what;
  } else {
    // A capella payload has at most 16 fields, so its leaves start at 25 * 16 = 400, with
    // transactions at 413 and withdrawals at 414. Later payloads have more than 16 fields and
    // start at 25 * 32 = 800, which gives 813 and 814.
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
    // Index 25 is not in this list, so the payload root is hashed separately and proved with the
    // four entries after the two list roots.
    EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(body.execution_payload),
                                             std::span<const Eth2Digest>(r).subspan(2), 25, root))
        << what;
  }
}

TEST(BatchBodyInterop, LightClientListsAndRandomIndexSetsOfEveryBodyLayout) {
  using Check = void (*)(const BodyLine&);
  // Maps the layout name in each output line to the check for its type; a name outside the map
  // fails the test below.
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
    // Column 0 is the layout, 2 the encoded body, 3 its root, and from 4 on each column is one
    // index set, so a line without a set is refused.
    ASSERT_GE(cols.size(), 5u) << text.substr(0, 80);
    BodyLine l{cols[0], svptest::fromHex(cols[2]), cols[3], {}};
    for (size_t i = 4; i < cols.size(); ++i) {
      // A column reads like 4,5=root,root: the text before the sign goes to parseIndices and the
      // rest is compared as it stands.
      const auto eq = cols[i].find('=');
      l.sets.emplace_back(cols[i].substr(0, eq), cols[i].substr(eq + 1));
      refused += l.sets.back().second == "refused";
    }
    const auto it = checks.find(l.fork);
    ASSERT_NE(it, checks.end()) << l.fork;
    it->second(l);
    ++seen[l.fork];
  }
  // Indexing with a missing layout inserts 0, so a layout the generator left out fails here and
  // does not go unnoticed. Three bodies are expected of each.
  for (const auto& [fork, _] : checks) EXPECT_EQ(seen[fork], 3) << fork;
  // At least one set must have been refused, or the refusal path would not have been tested.
  EXPECT_GT(refused, 0);
}

}  // namespace
