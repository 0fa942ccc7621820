// Keccak-256, its shared result cache, and the text forms of byte values.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eth/common/base_types.hpp"
#include "eth/keccak/keccak.hpp"
#include "support/support.hpp"
#include "utils/key_hash.hpp"
#include "utils/lru_cache.hpp"

using namespace eth;
using svptest::fromHex;

namespace {
// Equal seeds give inputs where the shorter is a prefix of the longer, and different seeds differ
// at every position. Seed 9 starts 9, 40, 71, 102, 133, 164, and values wrap at 256.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}
}  // namespace

TEST(Keccak, KnownDigestsAndCacheBoundary) {
  EXPECT_EQ(toString(keccak256(std::span<const uint8_t>())),
            "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(toString(keccak256("abc")), "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // 87 bytes go through the cache, 88 do not; both equal the uncached sponge.
  for (size_t n : {1u, 86u, 87u, 88u, 135u, 136u, 137u}) {
    // Lengths 135 to 137 lie around the 136-byte block: at 135 the padding fits into the single
    // free byte, and at 136 it needs a block of its own.
    const auto in = pattern(n, static_cast<uint8_t>(n));
    EXPECT_EQ(keccak256(in), keccak256Xkcp(in)) << n;
    EXPECT_EQ(keccak256(in), keccak256Xkcp(in)) << n << " (second call: a cache hit when cached)";
    // Asked only after the lookups, since it is they that store the result.
    EXPECT_EQ(keccak_cache::holds(in), n <= 87) << n;
  }
}

// The three inputs are a 6-byte one, its first 5 bytes, and those 5 with the last changed from 133
// to 132. A cache that ignored the length, or compared only part of the bytes, could confuse them.
// The first is looked up again once the others have been stored.
TEST(Keccak, KeysOfEqualPrefixOrLengthNeverMatch) {
  const auto a = pattern(6, 9);
  const std::vector<uint8_t> prefix(a.begin(), a.begin() + 5);
  std::vector<uint8_t> other = prefix;
  other[4] ^= 1;
  EXPECT_EQ(keccak256(a), keccak256Xkcp(a));
  EXPECT_EQ(keccak256(prefix), keccak256Xkcp(prefix));
  EXPECT_EQ(keccak256(other), keccak256Xkcp(other));
  EXPECT_EQ(keccak256(a), keccak256Xkcp(a));
}

TEST(Keccak, BusyBucketIsNeitherReadNorWritten) {
  const auto in = pattern(40, 77);
  const size_t slot = keccak_cache::slotOf(in);
  const uint64_t before = keccak_cache::sequenceOf(slot);
  // An even sequence number means no writer is in the bucket. The test needs this, because adding
  // 1 must produce an odd, busy value.
  ASSERT_EQ(before % 2, 0u);
  keccak_cache::setSequenceForTesting(slot, before + 1);  // a writer is "inside"
  // With the bucket marked busy, the lookup must neither wait nor fail, but compute the digest
  // itself.
  EXPECT_EQ(keccak256(in), keccak256Xkcp(in));
  EXPECT_EQ(keccak_cache::sequenceOf(slot), before + 1);  // not written
  // Put back before the next lookup, as a bucket left odd would stay out of use for the rest of
  // the process.
  keccak_cache::setSequenceForTesting(slot, before);
  EXPECT_EQ(keccak256(in), keccak256Xkcp(in));
  EXPECT_TRUE(keccak_cache::holds(in));
  // Holds because this lookup stores its result. No other test in this file uses length 40 with
  // seed 77, so none of them has cached the input beforehand.
  EXPECT_GE(keccak_cache::sequenceOf(slot), before + 2);  // a store advances by 2
}

TEST(Keccak, CollidingInputsAlternate) {
  // Find two inputs of the same slot; each lookup still gives its own digest.
  const auto a = pattern(20, 1);
  // Only the slot has to match. The search below overwrites just the first four bytes of b with a
  // counter, so b still differs from a in the rest: byte 4 is 126 against 125. The loop has no
  // limit and ends at the first match.
  const size_t slot = keccak_cache::slotOf(a);
  std::vector<uint8_t> b;
  for (uint32_t i = 0;; ++i) {
    b = pattern(20, 2);
    std::memcpy(b.data(), &i, 4);
    if (keccak_cache::slotOf(b) == slot) break;
  }
  // From the second round on, each lookup meets a slot last used by the other input, so a match on
  // the slot alone would return the wrong digest.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(keccak256(a), keccak256Xkcp(a));
    EXPECT_EQ(keccak256(b), keccak256Xkcp(b));
  }
}

// 16 threads hammer a small set of inputs that share few buckets; every
// answer must be right. Run also under ThreadSanitizer.
TEST(KeccakThreads, SharedCacheUnderContention) {
  // Index i gives length i + 1, so the lengths run from 1 to 64 and all stay within the 87 bytes
  // the cache accepts. Inputs and expected digests are complete before the first thread starts and
  // are only read afterwards, so they need no lock.
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<Hash32> want;
  for (size_t i = 0; i < 64; ++i) {
    inputs.push_back(pattern(1 + i % 87, static_cast<uint8_t>(i)));
    want.push_back(keccak256Xkcp(inputs.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 4000; ++k) {
        // The step 7 shares no factor with 64, so each thread visits all the inputs, over 60 times
        // each. The offset t starts the threads at different places in the same cycle.
        const size_t i = static_cast<size_t>(k * 7 + t) % inputs.size();
        if (keccak256(inputs[i]) != want[i]) wrong.fetch_add(1);
      }
    });
  }
  // All threads must have ended before the count is read and before the vectors they refer to go
  // out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ByteValues, TextFormsAndConversions) {
  EXPECT_EQ(to0xHex({}), "0x");
  EXPECT_EQ(toHex({}), "");
  EXPECT_EQ(to0xHex(fromHex("ab01")), "0xab01");
  EXPECT_EQ(toString(Hash32{}), "0x" + std::string(64, '0'));
  EXPECT_EQ(toString(Address{}), "0x" + std::string(40, '0'));
  std::string s;
  // An absent value is written as "none", and a present one as 64 bare hex digits, without a 0x
  // prefix or quote marks.
  addQuoted(s, results::Opt<Hash32>());
  EXPECT_EQ(s, "none");
  s.clear();
  Hash32 h;
  h.data.fill(0xab);
  addQuoted(s, results::Opt<Hash32>(results::ok(h)));
  std::string abs;
  for (int i = 0; i < 32; ++i) abs += "ab";
  EXPECT_EQ(s, abs);
  Hash32 k;
  // Only bytes 12 to 31 are set, so the comparison shows that the address is taken from the last
  // 20 bytes of the hash.
  std::fill(k.data.begin() + 12, k.data.end(), 0x11);
  Address a11;
  a11.data.fill(0x11);
  EXPECT_EQ(toAddress(k), a11);
  // Short input is padded with zeros at the end: 20 bytes are followed by 12 zero bytes, or 24
  // digits. Longer input, in the next check, is cut to its first 32 bytes.
  EXPECT_EQ(toHex(copyFrom(std::vector<uint8_t>(20, 1)).span()),
            toHex(std::vector<uint8_t>(20, 1)) + std::string(24, '0'));
  EXPECT_EQ(copyFrom(pattern(40, 3)), *fixedFromBytes<32>(std::span<const uint8_t>(pattern(40, 3).data(), 32)));
  EXPECT_EQ(copyFrom({}), Bytes32{});
}

TEST(ByteValues, TableHashes) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = static_cast<uint8_t>(i);
  Hash32 swapped;  // the same four words in another order
  // Moves words 1, 2 and 3 to the front and word 0 to the end, giving a different value made of
  // the same words.
  std::memcpy(swapped.data.data(), h.data.data() + 8, 24);
  std::memcpy(swapped.data.data() + 24, h.data.data(), 8);
  // The table hash does not see this reordering, so the two values collide on purpose. The cache
  // lookup of swapped further down relies on that: it must find nothing although h has the same
  // hash.
  EXPECT_EQ(hashOf(h), hashOf(swapped));
  Address a;
  a.data.fill(3);
  // The direct pair hash and the generic one must agree, so that either can be used for the same
  // table.
  EXPECT_EQ(hashOfPair(h, a), utils::hashOf(std::pair<Hash32, Address>(h, a)));
  EXPECT_EQ(hashOf(a), rapidhashNano(a.span(), fixedBytesHashSeed()));
  // The byte values key the shared LRU cache directly.
  utils::LruCache<Hash32, int> byHash(4);
  utils::LruCache<Address, int> byAddress(4);
  utils::LruCache<std::pair<Hash32, Address>, int> byPair(4);
  byHash.put(h, 1);
  byAddress.put(a, 2);
  byPair.put({h, a}, 3);
  EXPECT_EQ(byHash.get(h).value(), 1);
  EXPECT_EQ(byAddress.get(a).value(), 2);
  EXPECT_EQ(byPair.get({h, a}).value(), 3);
  EXPECT_TRUE(byHash.get(swapped).isNone());
  // Other sizes hash every byte: blooms one bit apart, at either end, land apart.
  Bloom first, last;
  first.data[0] = 0x01;
  last.data[255] = 0x80;
  EXPECT_NE(hashOf(first), hashOf(Bloom{}));
  EXPECT_NE(hashOf(last), hashOf(Bloom{}));
}

// Values computed with an independent rapidhash v3 implementation
// (rapidhash-js 3.0.0), seed 0x0123456789abcdef, input byte i = i*37+n.
TEST(Rapidhash, MicroAndNanoAgreeWithReferenceValues) {
  // In the rows below, both variants agree up to 48 bytes and differ from 49 on, so the lengths on
  // either side of that point matter most.
  struct V {
    size_t n;
    uint64_t micro, nano;
  };
  const V vs[] = {
      {0, 0x565ef32cd8efb3ddULL, 0x565ef32cd8efb3ddULL},   {1, 0xcfd03fdbf7ac4502ULL, 0xcfd03fdbf7ac4502ULL},
      {3, 0x6369da997e73f759ULL, 0x6369da997e73f759ULL},   {4, 0x68cc6189c0ab99fdULL, 0x68cc6189c0ab99fdULL},
      {8, 0xd46f1debaf260576ULL, 0xd46f1debaf260576ULL},   {16, 0x4192b5994e50d456ULL, 0x4192b5994e50d456ULL},
      {17, 0xd04865bd75aca4bdULL, 0xd04865bd75aca4bdULL},  {33, 0x92b5ea3c1fd194ccULL, 0x92b5ea3c1fd194ccULL},
      {48, 0x62aabf0e5715bc20ULL, 0x62aabf0e5715bc20ULL},  {49, 0xe29071b017e96652ULL, 0x3a1a774fe312e7a9ULL},
      {65, 0x595e7639b0d71f4fULL, 0x6c8b31a3a3221c7cULL},  {80, 0x6e293fabfd041474ULL, 0x9734339cff3183b6ULL},
      {81, 0x3d1cffa490258b39ULL, 0x6da7d9605c5a92e3ULL},  {87, 0xe4d9512881d6afe6ULL, 0x54e075c2ac1a0ff3ULL},
      {100, 0xff3beb78f6a5db42ULL, 0xddefbd926e9c62a1ULL}, {200, 0x940e3d588393a9b2ULL, 0x24979813c2b23b3eULL},
  };
  for (const V& v : vs) {
    std::vector<uint8_t> in(v.n);
    // The contents depend on the length as well: n = 3 gives 3, 40, 77. The reference values hold
    // only for this formula and the seed passed below.
    for (size_t i = 0; i < v.n; ++i) in[i] = static_cast<uint8_t>(i * 37 + v.n);
    EXPECT_EQ(rapidhashMicro(in, 0x0123456789abcdefULL), v.micro) << v.n;
    EXPECT_EQ(rapidhashNano(in, 0x0123456789abcdefULL), v.nano) << v.n;
  }
}
