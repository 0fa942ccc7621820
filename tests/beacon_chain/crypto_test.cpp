// Key and signature text forms, and the memoised key loading.

#include <gtest/gtest.h>

#include "beacon_chain/spec/crypto.hpp"
#include "curves/bls12_381.hpp"

using namespace beacon_chain;

namespace {

TEST(ValidatorKeys, FromHex) {
  const std::string sig96(192, 'a');
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } sigCases[] = {
      {"0x" + sig96, ""},
      {sig96, ""},
      {"0X" + std::string(192, 'F'), ""},
      {std::string(191, 'a'), "bls: cannot parse value"},
      {std::string(190, 'a'), "bls: invalid bls length"},
      {"", "bls: invalid bls length"},
      {"0x", "bls: invalid bls length"},
      {std::string(190, 'a') + "zz", "bls: cannot parse value"},
      {std::string(194, 'a'), "bls: invalid bls length"},
  };
  for (const auto& c : sigCases) {
    auto r = sigFromHex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.isOk()) << c.text;
      EXPECT_EQ(r->data[0], c.text.back() == 'F' ? 0xff : 0xaa);
    } else {
      ASSERT_TRUE(r.isErr()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_TRUE(pubKeyFromHex(std::string(96, '0')).isOk());
  EXPECT_EQ(pubKeyFromHex(sig96).error(), "bls: invalid bls length");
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

}  // namespace
