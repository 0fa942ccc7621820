// Key and signature text forms, and the memoised key loading.

#include <gtest/gtest.h>

#include <random>

#include "beacon_chain/spec/crypto.hpp"
#include "curves/bls12_381.hpp"

using namespace beacon_chain;

namespace {

TEST(ValidatorKeys, FromHex) {
  const std::string sig96(192, 'a');
  struct Case {
    std::string text;
    std::optional<BlsHexError> error;  // none: accepted
  } sigCases[] = {
      {"0x" + sig96, std::nullopt},
      {sig96, std::nullopt},
      {"0X" + std::string(192, 'F'), std::nullopt},
      {std::string(191, 'a'), BlsHexError::NotHex},
      {std::string(190, 'a'), BlsHexError::WrongLength},
      {"", BlsHexError::WrongLength},
      {"0x", BlsHexError::WrongLength},
      {std::string(190, 'a') + "zz", BlsHexError::NotHex},
      {std::string(194, 'a'), BlsHexError::WrongLength},
  };
  for (const auto& c : sigCases) {
    auto r = sigFromHex(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.isOk()) << c.text;
      EXPECT_EQ(r->data[0], c.text.back() == 'F' ? 0xff : 0xaa);
    } else {
      ASSERT_TRUE(r.isErr()) << c.text;
      EXPECT_EQ(enumName(r.error()), std::string(enumName(*c.error))) << c.text;
    }
  }
  EXPECT_TRUE(pubKeyFromHex(std::string(96, '0')).isOk());
  EXPECT_EQ(pubKeyFromHex(sig96).error(), BlsHexError::WrongLength);
}

TEST(ValidatorKeys, LoadingIsMemoisedOnlyOnSuccess) {
  ValidatorPubKey good;
  good.data = curves::bls12_381::compressG1(curves::bls12_381::g1Generator());
  ValidatorPubKey infinity;
  infinity.data[0] = 0xc0;
  ValidatorPubKey garbage;
  garbage.data.fill(0xff);
  size_t before = loadedKeyCount();
  EXPECT_FALSE(loadWithCache(infinity).isOk());
  EXPECT_FALSE(loadWithCache(garbage).isOk());
  EXPECT_EQ(loadedKeyCount(), before);
  ASSERT_TRUE(loadWithCache(good).isOk());
  ASSERT_TRUE(loadWithCache(good).isOk());
  EXPECT_EQ(loadedKeyCount(), before + 1);
  EXPECT_EQ(*loadWithCache(good), curves::bls12_381::g1Generator());
  // the digest helper is plain SHA-256
  std::array<uint8_t, 3> abc{'a', 'b', 'c'};
  EXPECT_EQ(bls_sha256_digest(abc)[0], 0xba);
  EXPECT_EQ(bls_sha256_digest(abc)[31], 0xad);
}

// Sync committees of 512 keys each, every one of them loaded by two checks
// (members 0-255, then 256-511, each signing alone): the cache keeps the
// keys used last and never grows past its bound, however many committees
// follow one another.
TEST(ValidatorKeys, CacheKeepsTheLastCommitteesWithinItsBound) {
  using namespace curves;
  using namespace curves::bls12_381;
  std::mt19937_64 rng(7);
  struct Committee {
    std::array<ValidatorPubKey, SYNC_COMMITTEE_SIZE> keys;
    ValidatorPubKey aggregate;
    std::vector<Limbs<4>> sks;
  };
  auto makeCommittee = [&] {
    Committee c;
    G1 total = G1::infinity();
    for (auto& k : c.keys) {
      const Limbs<4> sk{rng(), rng() & 0xffff, 0, 0};  // small, so sums stay below 2^256
      const G1Affine pk = G1::from(g1Generator()).mul(sk).toAffine();
      k.data = compressG1(pk);
      c.sks.push_back(sk);
      total = total.addAffine(pk);
    }
    c.aggregate.data = compressG1(total.toAffine());
    return c;
  };
  const std::array<uint8_t, 32> msg{9};
  const auto dst = std::span(reinterpret_cast<const uint8_t*>(bls::DST_POP.data()), bls::DST_POP.size());
  const G2 h = G2::from(hashToG2(msg, dst));
  // The half of the committee from `first` signs.
  auto verifiesHalf = [&](const Committee& c, size_t first) {
    SyncCommitteeBits bits{};
    Limbs<4> sum{};
    for (size_t i = first; i < first + SYNC_COMMITTEE_SIZE / 2; ++i) {
      bits[i / 8] |= uint8_t(1u << (i % 8));
      big::addTo(sum, c.sks[i]);
    }
    ValidatorSig sig;
    sig.data = compressG2(h.mul(sum).toAffine());
    return blsFastAggregateVerify(c.keys, c.aggregate, bits, msg, sig);
  };
  auto verifies = [&](const Committee& c) { return verifiesHalf(c, 0) && verifiesHalf(c, SYNC_COMMITTEE_SIZE / 2); };

  clearKeyCache();
  std::vector<Committee> committees;
  for (int n = 0; n < 7; ++n) {
    committees.push_back(makeCommittee());
    EXPECT_TRUE(verifies(committees.back())) << n;
    EXPECT_LE(loadedKeyCount(), maxLoadedKeys) << n;
    EXPECT_GE(loadedKeyCount(), std::min<size_t>((n + 1) * SYNC_COMMITTEE_SIZE, keysKeptLoaded)) << n;
  }
  // The last two committees are checked again from the cache alone.
  const size_t loaded = loadedKeyCount();
  EXPECT_TRUE(verifies(committees[5]));
  EXPECT_TRUE(verifies(committees[6]));
  EXPECT_EQ(loadedKeyCount(), loaded);
  // The first one's keys were let go; it still verifies, loading them again.
  EXPECT_TRUE(verifies(committees[0]));
  EXPECT_LE(loadedKeyCount(), maxLoadedKeys);
}

}  // namespace
