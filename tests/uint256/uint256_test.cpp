// Edge cases of the 256-bit integers that a random differential test is
// unlikely to reach, and the behaviours GMP has no counterpart for (parse
// errors, defects, hashing, the signed view).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>
#include <vector>

#include "results/errors.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace uint256 {
// Readable failures.
template <size_t N>
void PrintTo(const StUint<N>& a, std::ostream* os) {
  *os << "0x" << toHex(a);
}
}  // namespace uint256

namespace {

using namespace uint256;

// All 256 bits are set. Read modulo 2^256 this is -1, which gives several expected values below,
// such as kMax * kMax == 1.
const UInt256 kMax = UInt256::max();
// The smallest value that needs a second 64-bit word. Its neighbour kTwo64 - 1 is a low word of
// all ones, so going from one to the other carries or borrows across the word boundary.
const UInt256 kTwo64 = UInt256{1} << 64;

UInt256 hex(std::string_view s) { return parse(s, 16); }

TEST(UInt256Compare, OrderAndEquality) {
  EXPECT_EQ(cmp(hex("1234"), hex("1234")), 0);
  // The low word of kTwo64 is 0 and that of kTwo64 - 1 is all ones, so a comparison that started
  // at the low word would give the wrong sign.
  EXPECT_EQ(cmp(kTwo64, kTwo64 - 1), 1);
  EXPECT_EQ(cmp(UInt256{0}, kMax), -1);
  EXPECT_TRUE(kTwo64 - 1 < kTwo64);
  EXPECT_FALSE(kTwo64 < kTwo64);
  EXPECT_TRUE(kTwo64 <= kTwo64);
  // Lower limbs never decide against a higher one.
  EXPECT_TRUE(hex("1" + std::string(48, '0')) > hex(std::string(48, 'f')));
  EXPECT_TRUE(isZero(UInt256{}));
  // Only the top bit is set, so a zero test that skipped the highest word would fail here.
  EXPECT_FALSE(isZero(UInt256{1} << 255));
  EXPECT_TRUE(isOdd(kMax));
  EXPECT_FALSE(isOdd(kTwo64));
}

TEST(UInt256Arith, WrapsModulo2To256) {
  EXPECT_EQ(kMax + 1, UInt256{0});
  EXPECT_EQ(UInt256{0} - 1, kMax);
  EXPECT_EQ(kMax * kMax, UInt256{1});
  // 2^128 * 2^128 is 2^256, the first power of two that falls wholly outside the width.
  EXPECT_EQ((UInt256{1} << 128) * (UInt256{1} << 128), UInt256{0});
  EXPECT_EQ(-UInt256{1}, kMax);
}

TEST(UInt256Shift, PastWidthGivesZero) {
  // Built-in shifts are undefined once the count reaches the width. These types define the result
  // as zero, for a count of exactly 256 and for far larger ones.
  EXPECT_EQ(kMax << 256, UInt256{0});
  EXPECT_EQ(kMax >> 256, UInt256{0});
  EXPECT_EQ(kMax >> 1000000, UInt256{0});
  EXPECT_EQ(kMax << 255, UInt256{1} << 255);
  EXPECT_EQ(kMax >> 255, UInt256{1});
  // A shift by exactly one word leaves an in-word shift of 0. The usual carry term, a right shift
  // by 64 - 0, would be undefined on a 64-bit word, so this count needs its own check.
  EXPECT_EQ(shl(UInt256{1}, 64), kTwo64);
  EXPECT_EQ(shr(kTwo64, 64), UInt256{1});
}

TEST(UInt256Bits, UsedBitsAndWords) {
  // Zero uses no bits and no words, so a caller that indexes the top used word must handle it
  // first.
  EXPECT_EQ(usedBitsAndWords(UInt256{}), (BitsAndWords{0, 0}));
  EXPECT_EQ(usedBitsAndWords(UInt256{1}), (BitsAndWords{1, 1}));
  // 2^64 has bit 64 set, so it uses 65 bits and spills into word 2. That leaves 256 - 65 = 191
  // leading zeros, as checked below.
  EXPECT_EQ(usedBitsAndWords(kTwo64), (BitsAndWords{65, 2}));
  EXPECT_EQ(usedBitsAndWords(kMax), (BitsAndWords{256, 4}));
  EXPECT_EQ(countLeadingZeros(UInt256{}), 256u);
  EXPECT_EQ(countLeadingZeros(kTwo64), 191u);
}

// Division stays usable in constant expressions on every path (one to four
// divisor words, and the many-digit path of the 512-bit width).
template <size_t N>
constexpr bool divides(const StUint<N>& a, const StUint<N>& b) {
  const auto qr = divRem(a, b);
  // Both halves are needed: quot = 0 with rem = a would satisfy the first equation alone, and rem
  // < b rules that out whenever a >= b.
  return qr.quot * b + qr.rem == a && qr.rem < b;
}
// As static_assert evaluates these at compile time, a division path with undefined behaviour or a
// non-constexpr call stops the build instead of failing a test.
static_assert(divides(UInt256::max(), UInt256{7}));
static_assert(divides(UInt256::max(), (UInt256{1} << 64) + 3));
static_assert(divides(UInt256::max(), (UInt256{1} << 128) + 3));
static_assert(divides(UInt256::max(), (UInt256{1} << 192) + 5));
// Bit 160 lies in the third word, so this divides an eight-word value by a three-word one.
static_assert(divides(StUint<512>::max(), (StUint<512>{1} << 160) + 9));

TEST(UInt256Div, IdentitiesAndEdges) {
  const UInt256 a = hex("deadbeefcafebabe0123456789abcdef00112233445566778899aabbccddeeff");
  EXPECT_EQ(divRem(UInt256{0}, a), (QuotRem<256>{0, 0}));
  EXPECT_EQ(divRem(a, a), (QuotRem<256>{1, 0}));
  // A dividend just below the divisor must come back whole as the remainder, with quotient 0.
  EXPECT_EQ(divRem(a, a + 1), (QuotRem<256>{0, a}));
  // 2 is -1 modulo 3, so the even power 2^128 leaves 1.
  EXPECT_EQ(divRem(UInt256{1} << 128, UInt256{3}).rem, UInt256{1});
  // 2^256 - 1 factors as (2^64 - 1) * (2^192 + 2^128 + 2^64 + 1). The quotient therefore has a 1
  // at the bottom of each of the four words and the remainder is 0.
  EXPECT_EQ(div(kMax, kTwo64 - 1), hex("1000000000000000100000000000000010000000000000001"));
  EXPECT_EQ(mod(kMax, kTwo64 - 1), UInt256{0});
  EXPECT_EQ(kMax / UInt256{1}, kMax);
  EXPECT_EQ(kMax % UInt256{1}, UInt256{0});
  // a = q*b + r with r < b, including divisors with the top bit set.
  const std::vector<UInt256> divisors = {(UInt256{1} << 192) + 5,
                                         kTwo64 - 1,
                                         UInt256{3},
                                         UInt256{1} << 255,
                                         kMax,
                                         kMax >> 64,
                                         hex("8000000000000000ffffffffffffffff"),
                                         hex("ffffffffffffffff0000000000000000"),
                                         UInt256{1} << 63};
  for (const auto& b : divisors) {
    // The dividends include values smaller than some divisors (a against kMax), so quotient 0 is
    // covered as well as long quotients.
    for (const auto& x : {kMax, a, kMax - 1, UInt256{1} << 255}) {
      const auto [q, r] = divRem(x, b);
      EXPECT_TRUE(r < b);
      EXPECT_EQ(q * b + r, x);
    }
  }
}

TEST(UInt256Div, NarrowingDiv) {
  // The dividend is the 128-bit value hi:lo. Its quotient has to fit one word, which holds exactly
  // when hi < divisor.
  EXPECT_EQ(narrowingDiv(0, 12345, 7), (WordDivRem{12345 / 7, 12345 % 7}));
  // The largest high word allowed for this divisor: 2^127 - 1 divided by 2^63 gives 2^64 - 1, a
  // full quotient word, and leaves 2^63 - 1.
  EXPECT_EQ(narrowingDiv(0x7fffffffffffffffULL, ~0ULL, 1ULL << 63), (WordDivRem{~0ULL, 0x7fffffffffffffffULL}));
  // A fixed seed makes the same inputs come up on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The random shift spreads the divisor over short and long bit lengths. Without it nearly all
    // divisors would have their top bits in use. A result of 0 is replaced because dividing by
    // zero aborts.
    uint64_t v = rng() >> (rng() % 64);
    if (v == 0) v = 1;
    // Reducing hi modulo v keeps hi < v, so u / v is below 2^64 and the casts in the expected
    // value lose nothing.
    const uint64_t hi = rng() % v;
    const uint64_t lo = rng();
    const uint128 u = (uint128{hi} << 64) | lo;
    ASSERT_EQ(narrowingDiv(hi, lo, v), (WordDivRem{static_cast<uint64_t>(u / v), static_cast<uint64_t>(u % v)}))
        << hi << " " << lo << " " << v;
  }
}

TEST(UInt256Div, ReciprocalMatchesDefinition) {
  std::mt19937_64 rng(11);
  // The divisors here all have the top bit set, as do those added by the loops below. For such d
  // the full quotient (2^128 - 1) / d lies from 2^64 up to below 2^65.
  std::vector<uint64_t> ds = {1ULL << 63, ~0ULL, (1ULL << 63) + 1, 0xfffffffffffffffeULL};
  for (int i = 0; i < 20000; ++i) ds.push_back(rng() | (1ULL << 63));
  // The top nine bits run through 256 to 511, first with the low 55 bits clear and then with them
  // set. This tests both ends of each range of divisors that share their top nine bits.
  for (int i = 0; i < 512; ++i)
    ds.push_back((static_cast<uint64_t>(256 + (i % 256)) << 55) | (i < 256 ? 0 : ~0ULL >> 9));
  for (uint64_t d : ds) {
    const uint128 all = ~uint128{0};
    // The cast drops the quotient's leading 2^64. For d = 2^64 - 1 the quotient is 2^64 + 1, so
    // the reciprocal is 1.
    ASSERT_EQ(reciprocal2by1(d), static_cast<uint64_t>(all / d)) << d;
  }
}

TEST(UInt256DivDeathTest, ZeroDivisorIsADefect) {
  const UInt256 a{5};
  // A death test runs the statement in a child process and matches its error output against the
  // pattern, so the abort does not end the test run.
  EXPECT_DEATH((void)divRem(a, UInt256{0}), "You attempted to divide by zero");
  EXPECT_DEATH((void)mulmod(a, a, UInt256{0}), "You attempted to divide by zero");
  EXPECT_DEATH((void)addmod(a, a, UInt256{0}), "You attempted to divide by zero");
  // This sum exceeds 256 bits, so a zero modulus must also be caught when the addition carries.
  // The pattern matches the defect's name here instead of its text.
  EXPECT_DEATH((void)addmod(kMax, kMax, UInt256{0}), "DivByZeroDefect");
  EXPECT_DEATH((void)narrowingDiv(0, 1, 0), "You attempted to divide by zero");
}

TEST(UInt256Mod, AddModAndMulMod) {
  // 2^256 is 2 modulo 7, so kMax is 1 and the two together give 2.
  EXPECT_EQ(addmod(kMax, kMax, UInt256{7}), UInt256{2});
  // The true sum is 2^256, which is 1 modulo 3. Losing the carry would turn the sum into 0 and
  // give 0.
  EXPECT_EQ(addmod(kMax, UInt256{1}, UInt256{3}), UInt256{1});
  EXPECT_EQ(addmod(UInt256{5}, UInt256{7}, UInt256{13}), UInt256{12});
  // kMax is 2 modulo kMax - 2, so the result is 2 + 5 = 7.
  EXPECT_EQ(addmod(kMax, UInt256{5}, kMax - 2), UInt256{7});
  EXPECT_EQ(addmod(kMax, kMax, kMax), UInt256{0});
  EXPECT_EQ(mulmod(kMax, kMax, kMax), UInt256{0});
  EXPECT_EQ(mulmod(kMax, kMax, UInt256{1}), UInt256{0});
  EXPECT_EQ(mulmod(UInt256{3}, UInt256{4}, UInt256{100}), UInt256{12});
  // (2^256 - 1)^2 mod (2^256 - 2) = 1.
  EXPECT_EQ(mulmod(kMax, kMax, kMax - 1), UInt256{1});
}

TEST(UInt256Pow, SmallCases) {
  // 0 to the power 0 is taken as 1, the empty product.
  EXPECT_EQ(pow(UInt256{0}, UInt256{0}), UInt256{1});
  EXPECT_EQ(pow(UInt256{2}, UInt256{256}), UInt256{0});
  EXPECT_EQ(pow(UInt256{2}, UInt256{255}), UInt256{1} << 255);
  EXPECT_EQ(pow(UInt256{3}, UInt256{2}), UInt256{9});
  EXPECT_EQ(pow(kMax, kMax), kMax);  // odd power of -1
}

TEST(UInt256Text, ToString) {
  EXPECT_EQ(toString(UInt256{0}, 16), "0");
  EXPECT_EQ(toString(UInt256{0}, 10), "0");
  EXPECT_EQ(toString(UInt256{255}, 16), "ff");
  EXPECT_EQ(toHex(kMax), std::string(64, 'f'));
  EXPECT_EQ(toString(kMax), "115792089237316195423570985008687907853269984665640564039457584007913129639935");
  // 10^19 is the largest power of ten that fits a 64-bit word. A printer that splits off 19 digits
  // at a time must pad the lower group with zeros here, while the value one below fits a single
  // group.
  EXPECT_EQ(toString(UInt256{10'000'000'000'000'000'000ULL}), "10000000000000000000");
  EXPECT_EQ(toString(UInt256{9'999'999'999'999'999'999ULL}), "9999999999999999999");
  EXPECT_EQ(toString(kTwo64), "18446744073709551616");
  EXPECT_EQ(results::textOf(UInt256{42}), "42");
}

TEST(UInt256Text, ParseAccepts) {
  struct Case {
    std::string_view text;
    unsigned radix;
    UInt256 want;
  };
  // Spaces and underscores are skipped once a digit has been read, even repeated or at the end.
  // Empty text and a bare 0x read as 0. In radix 16 the text 0b1 is three hex digits, 0xb1, and
  // not a binary prefix.
  const Case cases[] = {
      {"0x1F", 16, UInt256{31}},
      {"0X1f", 16, UInt256{31}},
      {"ff_ff", 16, UInt256{65535}},
      {"ff ff", 16, UInt256{65535}},
      {"1_000", 10, UInt256{1000}},
      {"1 __ 0 ", 10, UInt256{10}},
      {"", 10, UInt256{0}},
      {"", 16, UInt256{0}},
      {"0x", 16, UInt256{0}},
      {"0b1", 16, UInt256{0xb1}},
      {"0", 10, UInt256{0}},
      {"007", 10, UInt256{7}},
      // Past the width the value wraps: 2^256 reads as 0, 2^256 + 5 as 5.
      {"115792089237316195423570985008687907853269984665640564039457584007913129639936", 10, UInt256{0}},
      {"10000000000000000000000000000000000000000000000000000000000000005", 16, UInt256{5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, c.radix), c.want) << c.text;
  }
}

TEST(UInt256Text, ParseRejects) {
  struct Case {
    std::string_view text;
    unsigned radix;
    std::string_view message;
  };
  // A separator may not come before the first digit, not even after 0x. A prefix of another radix
  // is reported as a whole, with its letter case kept. The message names the offending text, so
  // these strings are part of the contract.
  const Case cases[] = {
      {"12a", 10, "[a] is not a decimal character"},      {"fg", 16, "[g] is not a hexadecimal character"},
      {"_1", 10, "[_] is not a decimal character"},       {" 1", 16, "[ ] is not a hexadecimal character"},
      {"0x_1", 16, "[_] is not a hexadecimal character"}, {"-1", 10, "[-] is not a decimal character"},
      {"0x10", 10, "[0x] is not a decimal prefix"},       {"0X10", 10, "[0X] is not a decimal prefix"},
      {"0b10", 10, "[0b] is not a decimal prefix"},       {"0o17", 10, "[0o] is not a decimal prefix"},
      {"0O17", 16, "[0O] is not a hexadecimal prefix"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse(c.text, c.radix);
      // Reached only when parse returns normally. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const results::ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
      EXPECT_STREQ(e.name(), "ValueError");
    }
  }
}

TEST(UInt256Bytes, FromBytesBE) {
  const std::vector<uint8_t> empty;
  EXPECT_EQ(fromBytesBE(empty), UInt256{0});
  EXPECT_EQ(fromBytesBE(std::vector<uint8_t>{1}), UInt256{1});
  EXPECT_EQ(fromBytesBE(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}), hex("010203040506070809"));
  // One byte more than the type holds, with values 1 to 33. The check below requires that the
  // first 32 are read and the extra one at the end is ignored, so the lowest byte of v is 32 and
  // not 33.
  std::vector<uint8_t> b33(33);
  for (size_t i = 0; i < b33.size(); ++i) b33[i] = static_cast<uint8_t>(i + 1);
  const UInt256 v = fromBytesBE(b33);
  EXPECT_EQ(v, fromBytesBE(std::span<const uint8_t>(b33).first(32)));
  const auto be = toBytesBE(v);
  EXPECT_TRUE(std::equal(be.begin(), be.end(), b33.begin()));
  const auto le = toBytesLE(v);
  EXPECT_TRUE(std::equal(le.begin(), le.end(), be.rbegin()));
  EXPECT_EQ(fromBytesLE(le), v);
}

TEST(UInt256Hash, EqualValuesHashEqually) {
  const UInt256 a = hex("1234567890abcdef");
  EXPECT_EQ(hashOf(a), hashOf(parse("1311768467294899695", 10)));
  EXPECT_EQ(std::hash<UInt256>{}(a), hashOf(a));
  // Values differing in one limb only, or by limb order, land apart.
  std::unordered_set<uint64_t> hashes;
  // The set bit visits the same position in each of the four words (1, 2^64, 2^128, 2^192), so a
  // hash that merely added or xored the words would collide here.
  for (uint64_t i = 0; i < 256; ++i) hashes.insert(hashOf(UInt256{1} << i));
  EXPECT_EQ(hashes.size(), 256u);
  // The repeated a collapses, which needs std::hash and equality to agree.
  std::unordered_set<UInt256> set = {a, a, UInt256{}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Int256, SignedView) {
  const Int256 minusOne{kMax};
  EXPECT_TRUE(isNegative(minusOne));
  EXPECT_EQ(-minusOne, Int256{UInt256{1}});
  // A signed shift past the width fills with the sign bit: a negative value ends at -1, and a
  // non-negative one at 0, as checked below.
  EXPECT_EQ(sar(minusOne, 300), minusOne);
  EXPECT_EQ(sar(Int256{UInt256{1} << 255}, 255), minusOne);
  // kMax >> 1 is the largest positive value, with bit 254 on top, so a shift by 254 leaves just
  // that bit.
  EXPECT_EQ(sar(Int256{kMax >> 1}, 254), Int256{UInt256{1}});
  EXPECT_EQ(sar(Int256{kMax >> 1}, 256), Int256{UInt256{0}});
  EXPECT_EQ(sar(Int256{-UInt256{16}}, 2), Int256{-UInt256{4}});
}

}  // namespace
