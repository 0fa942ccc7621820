// The consensus router set-up: message ids against an independent oracle
// (tests/interop/gossip_msgid_oracle.mjs: snappyjs and @noble/hashes) and
// hand-derived digests, the refusals, the parameter set and the
// subscription check.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "beacon_chain/networking/gossip_setup.hpp"
#include "support/support.hpp"
#include "utils/byteutils.hpp"

using namespace beacon_chain;
using zeze2r::pubsub::Message;
using zeze2r::pubsub::ValidationResult;

namespace {

const ForkDigest kPhase0{{0xb5, 0x30, 0x3f, 0x2a}};
const std::string kPrefix = gossipPhase0Prefix(kPhase0);

Message gossip(std::string topic, std::vector<uint8_t> data) {
  Message m;
  m.topic = std::move(topic);
  m.data = std::move(data);
  return m;
}

std::vector<uint8_t> pseudoRandom(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

std::string hexField(std::span<const uint8_t> b) { return "x" + utils::toHex(b); }
std::string hexField(std::string_view s) {
  return hexField(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(MessageId, HandDerivedDigestsOfEmptyData) {
  EXPECT_EQ(kPrefix, "/eth2/b5303f2a");
  const std::vector<uint8_t> empty{0x00};  // a snappy block of no bytes
  auto phase0 = gossipMsgId(gossip(kPrefix + "/beacon_block/ssz_snappy", empty), kPrefix);
  ASSERT_TRUE(phase0);
  EXPECT_EQ(utils::toHex(phase0.value()), "67abdd721024f0ff4e0b3f4c2fc13bc5bad42d0b");
  auto later = msgIdProvider(kPrefix)(gossip("/eth2/4a26c58b/beacon_block/ssz_snappy", empty));
  ASSERT_TRUE(later);
  EXPECT_EQ(utils::toHex(later.value()), "cc1e1a48e96230d29e4a07463013987e26558743");
}

TEST(MessageId, EqualsTheIndependentOracle) {
  const std::vector<std::string> topics = {
      kPrefix + "/beacon_block/ssz_snappy",         // phase0: no topic in the hash
      "/eth2/4a26c58b/beacon_block/ssz_snappy",     // a later fork
      "/eth2/B5303F2A/beacon_block/ssz_snappy",     // upper-case digest: a later fork
      "/x" + kPrefix + "/beacon_block/ssz_snappy",  // the prefix further in: a later fork
      kPrefix,                                      // the prefix alone
      "",
  };
  const std::vector<std::vector<uint8_t>> payloads = {
      {}, pseudoRandom(1, 1), pseudoRandom(1024, 2), std::vector<uint8_t>(70'000, 7), pseudoRandom(100'000, 3)};
  std::vector<std::vector<uint8_t>> blocks;
  for (const auto& p : payloads) blocks.push_back(snappy::encode(p));
  blocks.push_back({0xff, 0xff});              // not a snappy block
  blocks.push_back({0x81, 0x80, 0x80, 0x05});  // declares 10,485,761 bytes
  blocks.push_back({});                        // no length at all

  std::ostringstream input;
  std::vector<std::string> ours;
  for (const auto& topic : topics) {
    for (const auto& block : blocks) {
      input << hexField(kPrefix) << ' ' << hexField(topic) << ' ' << hexField(block) << '\n';
      auto id = gossipMsgId(gossip(topic, block), kPrefix);
      ours.push_back(id ? utils::toHex(id.value()) : (id.error() == ValidationResult::Reject ? "reject" : "?"));
    }
  }
  auto r = svptest::runNode("gossip_msgid_oracle.mjs", {}, input.str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> theirs;
  for (std::string line; std::getline(lines, line);) theirs.push_back(line);
  ASSERT_EQ(theirs.size(), ours.size());
  size_t rejects = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
    rejects += theirs[i] == "reject";
  }
  EXPECT_EQ(rejects, 3 * topics.size());  // the oracle produced real ids for the rest
  // Phase0 and a later fork differ for the same data.
  EXPECT_NE(ours[0], ours[blocks.size()]);
}

TEST(MessageId, RefusesWhatTheOracleCannotTell) {
  // A body that decodes to fewer bytes than it declares.
  auto block = snappy::encode(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(block[0], 5);
  block[0] = 6;
  auto id = gossipMsgId(gossip(kPrefix, block), kPrefix);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ValidationResult::Reject);
  // The largest payload passes.
  auto largest = snappy::encode(std::vector<uint8_t>(kGossipMaxSize, 0));
  EXPECT_TRUE(gossipMsgId(gossip("t", largest), kPrefix));
}

// Ids are decoded into a buffer kept from earlier messages when it has room:
// a malformed body is refused and a valid one gets the same id whether or
// not a larger payload came before (a fresh thread has no buffer).
TEST(MessageId, SameVerdictWithOrWithoutAKeptBuffer) {
  auto shortBody = snappy::encode(std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  shortBody[0] = 6;  // declares one byte more than it holds
  auto cutLiteral = snappy::encode(pseudoRandom(600, 4));
  cutLiteral.resize(100);                                       // a literal cut short
  const std::vector<uint8_t> dense = {0xc8, 0x01, 0x00, 0x61};  // 200 bytes declared, 3 given
  const std::vector<std::vector<uint8_t>> bodies = {shortBody, cutLiteral, dense, snappy::encode(pseudoRandom(700, 5))};
  const std::string topic = "/eth2/4a26c58b/beacon_block/ssz_snappy";
  auto verdicts = [&] {
    std::vector<std::string> out;
    for (const auto& b : bodies) {
      auto id = gossipMsgId(gossip(topic, b), kPrefix);
      out.push_back(id ? utils::toHex(id.value()) : "reject");
    }
    return out;
  };
  std::vector<std::string> fresh;
  std::thread([&] { fresh = verdicts(); }).join();
  ASSERT_TRUE(gossipMsgId(gossip(topic, snappy::encode(pseudoRandom(1024, 6))), kPrefix));
  const std::vector<std::string> kept = verdicts();
  EXPECT_EQ(fresh, kept);
  EXPECT_EQ(fresh, (std::vector<std::string>{"reject", "reject", "reject", fresh.back()}));
  EXPECT_NE(fresh.back(), "reject");
}

TEST(GossipSetup, ConsensusParametersAndSettings) {
  RuntimeConfig cfg;
  auto p = eth2GossipParams(cfg, {}, std::nullopt);
  EXPECT_EQ(p.seenTTL, orvane::seconds(768));
  EXPECT_EQ(p.heartbeatInterval, orvane::milliseconds(700));
  EXPECT_EQ(p.bandwidthEstimatebps, 100'000'000);
  EXPECT_EQ((std::array<int64_t, 6>{p.d, p.dLow, p.dHigh, p.dScore, p.dOut, p.dLazy}),
            (std::array<int64_t, 6>{8, 6, 12, 6, 3, 6}));
  EXPECT_EQ(p.retainScore, orvane::seconds(385));
  EXPECT_EQ(p.ipColocationFactorWeight, -53.75);
  EXPECT_EQ(p.behaviourPenaltyWeight, -15.9);
  EXPECT_TRUE(p.disconnectBadPeers);
  EXPECT_FALSE(p.overheadRateLimit.has_value());
  EXPECT_FALSE(p.preambleExtensionConfig || p.partialMessageExtensionConfig || p.pingpongExtensionConfig ||
               p.testExtensionConfig);
  EXPECT_TRUE(zeze2r::pubsub::validateParameters(p));
  EXPECT_EQ(kGossipMaxMessageSize, 12'234'442u);
  EXPECT_EQ(eth2GossipParams(cfg, {}, 5'000'000).bandwidthEstimatebps, 5'000'000);

  cfg.timeParams.SLOT_DURATION = orvane::seconds(6);
  EXPECT_EQ(eth2GossipParams(cfg, {}, std::nullopt).seenTTL, orvane::seconds(384));
  cfg.timeParams.SLOT_DURATION = orvane::Duration(INT64_MAX / 63);
  EXPECT_DEATH(eth2GossipParams(cfg, {}, std::nullopt), "");
}

TEST(GossipSetup, SubscriptionsOnlyToTopicsWeServe) {
  std::unordered_set<std::string> validTopics;
  auto accepts = gossipSubscriptionValidator(&validTopics);
  EXPECT_FALSE(accepts(kPrefix + "/beacon_block/ssz_snappy"));
  EXPECT_FALSE(accepts(""));
  validTopics.insert("t");
  EXPECT_TRUE(accepts("t"));
}

}  // namespace
