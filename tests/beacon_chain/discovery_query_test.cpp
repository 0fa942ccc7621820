// The discovery query over in-process discovery services on loopback: one
// random lookup, the found nodes checked by their record fields, best first.

#include <gtest/gtest.h>

#include "beacon_chain/networking/eth2_discovery.hpp"
#include "eth/discv5_fixture.hpp"

using namespace discv5test;
using beacon_chain::CandidateFilter;

namespace {

using Fields = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// Datagrams to loopback only, balanced trackers, no descriptor left.
class DiscoveryQuery : public Discv5Test {};

TEST_F(DiscoveryQuery, KeepsNodesOfTheForkBestFirst) {
  const std::vector<uint8_t> eth2 = {0xaa, 0xbb, 0xcc, 0xdd, 0x06, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> otherFork = eth2;
  otherFork[3] = 0xde;
  MemNet net;
  auto a = makeService(net, 1, 30101, kFast);
  ASSERT_TRUE(updateRecord(*a, {{"nfd", {1, 2, 3, 4}}}).isOk());
  struct Peer {
    uint32_t seed;
    Fields fields;
  };
  const Peer peers[] = {
      {2, {{"eth2", eth2}, {"nfd", {1, 2, 3, 4}}}},                          // the bonus only: 1
      {3, {{"eth2", eth2}, {"attnets", {0x60, 0, 0, 0, 0, 0, 0, 0}}}},       // two wanted subnets: 2
      {4, {{"eth2", otherFork}, {"attnets", {0x60, 0, 0, 0, 0, 0, 0, 0}}}},  // another fork
      {5, {{"attnets", {0xff, 0, 0, 0, 0, 0, 0, 0}}}},                       // no eth2 field
      {6, {{"eth2", eth2}, {"attnets", {0x10}}}},                            // a field that does not decode
  };
  std::vector<ProtocolRef> services;
  for (const Peer& p : peers) {
    auto s = makeService(net, p.seed, static_cast<uint16_t>(30101 + p.seed), kFast);
    ASSERT_TRUE(updateRecord(*s, p.fields).isOk());
    ASSERT_TRUE(addNode(*a, toNode(*s->localNode)));
    services.push_back(s);
  }
  CandidateFilter f;
  f.forkDigest = {0xaa, 0xbb, 0xcc, 0xdd};
  f.nextForkVersion = {0x06, 0, 0, 0};
  f.nextForkEpoch = 10000;
  f.wantedAttnets.bytes[0] = 0x60;
  auto found = await(beacon_chain::queryRandom(a, f), 30000);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0]->id == services[1]->localNode->id);  // score 2
  EXPECT_TRUE(found[1]->id == services[0]->localNode->id);  // score 1
}

TEST(DiscoveryCandidates, EqualScoresComeInRandomOrderHigherFirst) {
  auto rng = orvane::newHmacDrbg();
  std::vector<std::shared_ptr<DiscoveryNode>> nodes;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(std::make_shared<DiscoveryNode>());
    nodes.back()->id = NodeId(static_cast<uint64_t>(i));
  }
  std::set<std::vector<uint64_t>> orders;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::pair<int64_t, DiscoveryNodeRef>> c;
    for (int i = 0; i < 6; ++i) c.emplace_back(i == 4 ? 5 : 1, nodes[static_cast<size_t>(i)]);
    auto ranked = beacon_chain::rankCandidates(std::move(c), rng);
    ASSERT_EQ(ranked.size(), 6u);
    EXPECT_TRUE(ranked[0]->id == NodeId(4));  // the one higher score
    std::vector<uint64_t> order;
    for (const auto& n : ranked) order.push_back(n->id.limbs[0]);
    orders.insert(order);
  }
  // Five ties give 120 orders; 40 draws landing on one is beyond chance.
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
