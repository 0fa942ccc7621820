// The sync-committee check against @chainsafe/blst on a random committee of
// 512 keys, at participations on both sides of the half-way switch, and with
// broken keys, aggregates and signatures placed where they matter or not.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "beacon_chain/spec/crypto.hpp"
#include "curves/bls12_381.hpp"
#include "support/support.hpp"

using namespace beacon_chain;
using nlohmann::json;

namespace {

template <class T>
T bytesAs(const json& j) {
  auto v = svptest::fromHex(j.get<std::string>());
  T out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

struct Committee {
  std::array<ValidatorPubKey, 512> keys;
  ValidatorPubKey aggregate;
};

const json& oracle() {
  static const json doc = [] {
    auto r = svptest::runNode("sync_committee_oracle.mjs", {"20261218"}, "", 180);
    if (r.exitCode != 0) ADD_FAILURE() << "oracle failed: " << r.err;
    return json::parse(r.out);
  }();
  return doc;
}

Committee committee() {
  Committee c;
  const auto& pks = oracle()["pks"];
  EXPECT_EQ(pks.size(), 512u);
  for (size_t i = 0; i < 512; ++i) c.keys[i].data = bytesAs<std::array<uint8_t, 48>>(pks[i]);
  c.aggregate.data = bytesAs<std::array<uint8_t, 48>>(oracle()["aggregate"]);
  return c;
}

struct Case {
  int count;
  SyncCommitteeBits bits;
  std::array<uint8_t, 32> msg;
  ValidatorSig sig;
  bool valid;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const auto& j : oracle()["cases"]) {
    Case c{j["count"].get<int>(),
           bytesAs<SyncCommitteeBits>(j["bits"]),
           bytesAs<std::array<uint8_t, 32>>(j["msg"]),
           {},
           j["valid"].get<bool>()};
    c.sig.data = bytesAs<std::array<uint8_t, 96>>(j["sig"]);
    out.push_back(c);
  }
  return out;
}

bool verify(const Committee& com, const Case& c) {
  return blsFastAggregateVerify(com.keys, com.aggregate, c.bits, c.msg, c.sig);
}

bool isSet(const SyncCommitteeBits& bits, size_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

TEST(SyncCommitteeInterop, AgreesWithTheOracle) {
  auto com = committee();
  auto all = cases();
  std::set<int> counts;
  size_t valid = 0;
  for (const auto& c : all) {
    counts.insert(c.count);
    valid += c.valid;
    EXPECT_EQ(verify(com, c), c.valid) << c.count;
  }
  EXPECT_EQ(counts, (std::set<int>{0, 1, 255, 256, 257, 511, 512}));
  EXPECT_EQ(valid, 6u);  // every signed case but the empty one, each also with a wrong message
  // the warm cache gives the same verdicts
  for (const auto& c : all) EXPECT_EQ(verify(com, c), c.valid) << c.count;
}

TEST(SyncCommitteeInterop, BrokenInputsWhereTheyMatter) {
  auto com = committee();
  auto all = cases();
  auto find = [&](int count) {
    for (const auto& c : all)
      if (c.count == count && c.valid) return c;
    ADD_FAILURE() << count;
    return all.front();
  };
  const Case c256 = find(256), c257 = find(257), c1 = find(1);
  ValidatorPubKey junk;
  junk.data.fill(0xff);  // x above the field modulus

  // a wrong committee aggregate matters only above half participation
  Committee wrongAgg = com;
  wrongAgg.aggregate = com.keys[0];
  EXPECT_TRUE(verify(wrongAgg, c256));
  EXPECT_FALSE(verify(wrongAgg, c257));
  Committee badAgg = com;
  badAgg.aggregate = junk;
  EXPECT_TRUE(verify(badAgg, c256));
  EXPECT_FALSE(verify(badAgg, c257));

  // an undecodable key among the absent members is read only above half participation
  auto firstWith = [](const Case& c, bool set) {
    for (size_t i = 0; i < 512; ++i)
      if (isSet(c.bits, i) == set) return i;
    return size_t(0);
  };
  Committee absentJunk = com;
  absentJunk.keys[firstWith(c256, false)] = junk;
  EXPECT_TRUE(verify(absentJunk, c256));
  absentJunk = com;
  absentJunk.keys[firstWith(c257, false)] = junk;
  EXPECT_FALSE(verify(absentJunk, c257));
  // an invalid participant key: false
  Committee participantJunk = com;
  participantJunk.keys[firstWith(c1, true)] = junk;
  EXPECT_FALSE(verify(participantJunk, c1));
  ValidatorPubKey infinity;
  infinity.data[0] = 0xc0;
  participantJunk.keys[firstWith(c1, true)] = infinity;
  EXPECT_FALSE(verify(participantJunk, c1));

  // a signature on the curve but off the subgroup, and one that does not decode
  Case offGroup = c1;
  offGroup.sig.data = curves::bls12_381::compressG2(curves::bls12_381::mapToCurveG2(curves::bls12_381::Fp2::one()));
  EXPECT_FALSE(verify(com, offGroup));
  Case undecodable = c257;
  undecodable.sig.data.fill(0xff);
  EXPECT_FALSE(verify(com, undecodable));
}

}  // namespace
