// Light-client headers from signed blocks: the mainnet capella blocks of
// the shared test data and random blocks of bellatrix to heze made by
// @lodestar/types give headers whose body root and payload header root
// are those of the independent implementation and whose execution branch
// proves the payload (or the bid's parent block hash) against the body
// root; execution payload headers with and without given list roots; and
// the fatal paths of the batch roots as death tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "beacon_chain/spec/lc_block_headers.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
using ssz::Eth2Digest;

namespace {

std::string hexOf(const Eth2Digest& d) { return svptest::toHex(std::vector<uint8_t>(d.data.begin(), d.data.end())); }

struct BlockLine {
  std::string fork;
  std::vector<uint8_t> bytes;
  std::string bodyRoot, headerRoot;
};

template <class H, class B>
void checkExecutionHeader(const H& h, const B& blck, const BlockLine& l) {
  EXPECT_EQ(hexOf(h.beacon.body_root), l.bodyRoot) << l.fork;
  EXPECT_EQ(hexOf(ssz::hashTreeRoot(h.execution)), l.headerRoot) << l.fork;
  EXPECT_TRUE(ssz::proofs::isValidBranchAt(ssz::hashTreeRoot(h.execution), h.execution_branch,
                                           ssz::EXECUTION_PAYLOAD_GINDEX, h.beacon.body_root))
      << l.fork;
  EXPECT_EQ(h.beacon.slot, blck.message.slot);
  EXPECT_EQ(h.beacon.state_root, blck.message.state_root);
  // Computed roots give the same header as the roots out of the batch.
  EXPECT_EQ(bc::toExecutionPayloadHeader(blck.message.body.execution_payload), h.execution) << l.fork;
}

template <class B>
std::unique_ptr<B> decoded(const BlockLine& l) {
  auto b = std::make_unique<B>();
  ssz::readSszValue(l.bytes, *b);
  return b;
}

TEST(LightClientHeadersFromBlocks, MainnetCapellaAndGeneratedBlocksOfEveryFork) {
  SVP_SKIP_WITHOUT_TESTDATA(svptest::testdataDir() / "lightclient-mainnet-capella" / "blocks");
  std::string files;
  const auto dir = svptest::testdataDir() / "lightclient-mainnet-capella" / "blocks";
  for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.path().string() + "\n";
  const auto res = svptest::runNode("ssz_lightclient_gen.mjs", {"21", "3", "lcblocks"}, files);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::map<std::string, int> seen;
  for (std::string text; std::getline(in, text);) {
    std::istringstream ls(text);
    BlockLine l;
    std::string hex;
    ls >> l.fork >> hex >> l.bodyRoot >> l.headerRoot;
    l.bytes = svptest::fromHex(hex);
    ++seen[l.fork];
    if (l.fork == "capella") {
      const auto b = decoded<bc::lc_blocks::CapellaBlock>(l);
      checkExecutionHeader(bc::toCapellaLightClientHeader(*b), *b, l);
    } else if (l.fork == "deneb") {
      const auto b = decoded<bc::lc_blocks::DenebBlock>(l);
      checkExecutionHeader(bc::toDenebLightClientHeader(*b), *b, l);
    } else if (l.fork == "electra" || l.fork == "fulu") {
      const auto b = decoded<bc::electra::TrustedSignedBeaconBlock>(l);
      checkExecutionHeader(bc::toElectraLightClientHeader(*b), *b, l);
    } else if (l.fork == "gloas" || l.fork == "heze") {
      auto check = [&](const auto& b) {
        const auto h = bc::toGloasLightClientHeader(b);
        EXPECT_EQ(hexOf(h.beacon.body_root), l.bodyRoot) << l.fork;
        EXPECT_EQ(h.execution_block_hash, b.message.body.signed_execution_payload_bid.message.parent_block_hash);
        EXPECT_TRUE(ssz::proofs::isValidBranchAt(h.execution_block_hash, h.execution_branch, 2856, h.beacon.body_root))
            << l.fork;
      };
      if (l.fork == "gloas") check(*decoded<bc::lc_blocks::GloasBlock>(l));
      else check(*decoded<bc::lc_blocks::HezeBlock>(l));
    } else if (l.fork == "bellatrix") {
      // Before capella: the beacon header alone; in the deneb and electra
      // format the execution part stays default and the branch zero.
      const auto b = decoded<bc::lc_blocks::BellatrixBlock>(l);
      const auto a = bc::toLightClientHeaderWithoutExecution<ssz::altair::LightClientHeader>(*b);
      const auto e = bc::toLightClientHeaderWithoutExecution<ssz::electra::LightClientHeader>(*b);
      EXPECT_EQ(hexOf(a.beacon.body_root), l.bodyRoot);
      EXPECT_EQ(e.beacon, a.beacon);
      EXPECT_EQ(e.execution, ssz::deneb::ExecutionPayloadHeader{});
      EXPECT_EQ(e.execution_branch, (ssz::Branch<4>{}));
    } else {
      ADD_FAILURE() << "unknown fork " << l.fork;
    }
  }
  const std::map<std::string, int> want = {{"bellatrix", 3}, {"capella", 3}, {"deneb", 3}, {"electra", 3},
                                           {"fulu", 3},      {"gloas", 3},   {"heze", 3}};
  EXPECT_EQ(seen, want);
}

TEST(LightClientHeadersFromBlocks, PayloadHeaderTakesGivenRootsAsTheyAre) {
  bc::deneb::ExecutionPayload p;
  p.block_number = 9;
  p.blob_gas_used = 5;
  // Empty lists: the roots of empty lists of limits 2^20 and 16.
  const auto h = bc::toExecutionPayloadHeader(p);
  EXPECT_EQ(h.transactions_root, ssz::mixInLength(ssz::zeroHashes[20], 0));
  EXPECT_EQ(h.withdrawals_root, ssz::mixInLength(ssz::zeroHashes[4], 0));
  EXPECT_EQ(h.block_number, 9u);
  EXPECT_EQ(h.blob_gas_used, 5u);
  Eth2Digest a, b;
  a.data[0] = 1;
  b.data[31] = 2;
  const auto g = bc::toExecutionPayloadHeader(p, a, b);
  EXPECT_EQ(g.transactions_root, a);
  EXPECT_EQ(g.withdrawals_root, b);
  bc::capella::ExecutionPayload c;
  EXPECT_EQ(bc::toExecutionPayloadHeader(c, std::nullopt, b).withdrawals_root, b);
  EXPECT_EQ(bc::toExecutionPayloadHeader(c, std::nullopt, b).transactions_root, h.transactions_root);
}

// The invariants of the batch roots end the process.
TEST(BatchRootsDeathTest, BrokenInvariantsAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bc::Checkpoint cp{};
  Eth2Digest out;
  EXPECT_DEATH(ssz::SszMulti<bc::Checkpoint>::topRoot(cp, 2, out), "Chunk not supported: 2");
  EXPECT_DEATH(ssz::SszMulti<bc::Checkpoint>::topRoot(cp, -1, out), "Chunk not supported: -1");
  const auto s = std::make_unique<bc::gloas::BeaconState>();
  EXPECT_DEATH(ssz::SszMulti<bc::gloas::BeaconState>::subtreeRoot(*s, 4, out), "Unexpected depth");
  EXPECT_DEATH(ssz::SszMulti<bc::gloas::BeaconState>::dataRoot(*s, 0, -1, out), "Unexpected depth");
  const bc::gloas::ExecutionRequests r{};
  EXPECT_DEATH(ssz::SszMulti<bc::gloas::ExecutionRequests>::dataRoot(r, 0, 2, out), "Unexpected depth");
  // A fixed index list the body cannot answer, read as a value.
  const bc::deneb::TrustedBeaconBlockBody body{};
  static constexpr std::array<ssz::GeneralizedIndex, 1> belowGraffiti{2 * 18};
  EXPECT_DEATH(bc::lc_blocks_detail::bodyRoots<belowGraffiti>(body, out),
               "Trying to access value with err Result: Generalized index not supported.");
  // A plan the pass cannot consume whole: the root's entries after a child's.
  const std::array<ssz::GeneralizedIndex, 2> gs{2, 1};
  using ssz::batch_detail::loopEntry;
  const std::array<int64_t, 4> order{loopEntry(0, 2, true), loopEntry(0, 2, false), loopEntry(1, 1, true),
                                     loopEntry(1, 1, false)};
  std::array<Eth2Digest, 2> roots;
  EXPECT_DEATH(ssz::hashTreeRootInto(body, gs, order, roots), "w.get == loopOrder.len");
}

// The edges of the progressive state: the altair state's zero leaf and the
// index below it, the active-fields chunk, an inactive position of heze,
// the zero terminator of the stem.
TEST(BatchStateEdges, ZeroLeavesInactivePositionsAndTheStemEnd) {
  auto alt = std::make_unique<bc::altair::BeaconState>();
  auto one = [](const auto& x, ssz::GeneralizedIndex g) -> std::optional<Eth2Digest> {
    const std::array<ssz::GeneralizedIndex, 1> gs{g};
    std::array<Eth2Digest, 1> r;
    if (!ssz::hashTreeRootInto(x, gs, ssz::loopOrderOf(gs), r)) return std::nullopt;
    return r[0];
  };
  EXPECT_EQ(one(*alt, 56), ssz::zeroDigest);  // leaf 24 of 32: past the 24 fields
  EXPECT_EQ(one(*alt, 112), std::nullopt);    // below it
  auto hz = std::make_unique<bc::heze::BeaconState>();
  Eth2Digest active{};
  const std::array<uint8_t, 6> bits{0xff, 0xf8, 0xff, 0xef, 0xff, 0x3f};
  std::copy(bits.begin(), bits.end(), active.data.begin());
  EXPECT_EQ(one(*hz, 3), active);
  EXPECT_EQ(one(*hz, 6), std::nullopt);  // below the active-fields chunk
  // Position 8 (chunk 3 of level 2, index 22 * 16 + 3) is inactive in heze.
  EXPECT_EQ(one(*hz, 355), ssz::zeroDigest);
  EXPECT_EQ(one(*hz, 710), std::nullopt);
  auto gl = std::make_unique<bc::gloas::BeaconState>();
  EXPECT_EQ(one(*gl, 710), one(*gl, 710));  // position 8 is eth1_data there
  EXPECT_NE(one(*gl, 710), std::nullopt);
  // Four levels for 46 positions: stem 4 (index 47) is the zero terminator,
  // with nothing below it.
  EXPECT_EQ(one(*hz, 47), ssz::zeroDigest);
  EXPECT_EQ(one(*hz, 94), std::nullopt);
  EXPECT_EQ(one(*hz, 95), std::nullopt);
  // Level 3 holds positions 21..45; its chunk 25 (index 46 * 64 + 25) has
  // no position.
  EXPECT_EQ(one(*hz, 46 * 64 + 25), ssz::zeroDigest);
  EXPECT_EQ(one(*hz, 2 * (46 * 64 + 25)), std::nullopt);
}

}  // namespace
