// Modular exponentiation on OpenSSL big numbers, priced per fork: the
// original rule before Berlin, the repriced rule from Berlin, and from Osaka
// the rule with 1,024-byte input limits.

#include <openssl/bn.h>

#include <algorithm>

#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/precompile/precompile_impls.hpp"
#include "results/errors.hpp"

namespace execution_chain::precompile {

namespace {

// Prices and computes base^exp mod modulus for byte strings. modExp reads three 32-byte lengths,
// derives the fee from them and the leading exponent bytes, charges it, and only then sizes the
// output and hands the operands to modExpInto. That function picks the arithmetic by the modulus:
// Montgomery exponentiation when it is odd, OpenSSL's general routine when it is even and the
// exponent has at most 8 bits, otherwise a split into an odd part and a power of two. Temporaries
// come from one OpenSSL context per thread, between BN_CTX_start and BN_CTX_end.
constexpr GasNatural maxSize = 0x7FFFFFFF;

// The per-thread context, created on first use and kept.
BN_CTX* threadContext() {
  struct Holder {
    BN_CTX* ctx = BN_CTX_new();
    ~Holder() { BN_CTX_free(ctx); }
  };
  thread_local Holder holder;
  SVP_ASSERT(holder.ctx != nullptr, "BN_CTX_new failed");
  return holder.ctx;
}

void check(int ok, const char* what) {
  if (ok != 1) results::raiseAssertionDefect(what);
}

// Fallback for modExpOdd that needs no Montgomery context. It works on a reduced copy of base, so
// base stays as given, and it needs m above 1, because a zero exponent yields 1 unreduced.
void modExpSquareAndMultiply(BIGNUM* res, const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  check(b != nullptr ? 1 : 0, "modexp: BN_CTX_get");
  check(BN_nnmod(b, base, m, ctx), "modexp: BN_nnmod");
  const int bits = BN_num_bits(exp);
  if (bits == 0) {
    check(BN_one(res), "modexp: BN_one");
  } else {
    check(BN_copy(res, b) != nullptr ? 1 : 0, "modexp: BN_copy");
    // res already holds b for the top set bit, so the loop starts one bit below it. For exp = 5
    // (101 in binary) it squares to b^2, then squares and multiplies to b^5.
    for (int i = bits - 2; i >= 0; --i) {
      check(BN_mod_sqr(res, res, m, ctx), "modexp: BN_mod_sqr");
      if (BN_is_bit_set(exp, i)) check(BN_mod_mul(res, res, b, m, ctx), "modexp: BN_mod_mul");
    }
  }
  BN_CTX_end(ctx);
}

// m must be odd, as Montgomery reduction requires, and base may be overwritten with its residue,
// so modExpEven passes a copy. If the Montgomery setup or exponentiation fails,
// square-and-multiply gives the same result.
void modExpOdd(BIGNUM* res, BIGNUM* base, const BIGNUM* exp, const BIGNUM* m, BN_CTX* ctx) {
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  if (mont == nullptr || BN_MONT_CTX_set(mont, m, ctx) != 1) {
    BN_MONT_CTX_free(mont);
    modExpSquareAndMultiply(res, base, exp, m, ctx);
    return;
  }
  if (BN_cmp(base, m) >= 0) check(BN_nnmod(base, base, m, ctx), "modexp: BN_nnmod");
  if (BN_mod_exp_mont(res, base, exp, m, ctx, mont) != 1) modExpSquareAndMultiply(res, base, exp, m, ctx);
  BN_MONT_CTX_free(mont);
}

// Even m = q * 2^k with q odd: the odd part by Montgomery exponentiation, the
// power of two by truncated arithmetic, joined by Chinese remaindering.
void modExpEven(BIGNUM* res, const BIGNUM* base, const BIGNUM* exp, const BIGNUM* m, BN_CTX* ctx) {
  BN_CTX_start(ctx);
  BIGNUM* q = BN_CTX_get(ctx);
  BIGNUM* x2 = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* y1 = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  BIGNUM* qinv = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  // Once BN_CTX_get fails, later calls return null too, so testing the last one covers all eight.
  check(t != nullptr ? 1 : 0, "modexp: BN_CTX_get");
  // Counts the trailing zero bits; m must be non-zero or the loop would not end. For m = 24 it
  // stops at k = 3, leaving q = 3.
  int k = 0;
  while (!BN_is_bit_set(m, k)) ++k;
  check(BN_rshift(q, m, k), "modexp: BN_rshift");

  // r = x^e by left-to-right square-and-multiply over the bits of e, every
  // product truncated to its low k bits.
  auto truncatedPow = [&](BIGNUM* r, const BIGNUM* x, const BIGNUM* pow) {
    check(BN_one(r), "modexp: BN_one");
    for (int i = BN_num_bits(pow) - 1; i >= 0; --i) {
      check(BN_sqr(r, r, ctx), "modexp: BN_sqr");
      if (BN_num_bits(r) > k) BN_mask_bits(r, k);
      if (BN_is_bit_set(pow, i)) {
        check(BN_mul(r, r, x, ctx), "modexp: BN_mul");
        if (BN_num_bits(r) > k) BN_mask_bits(r, k);
      }
    }
  };

  // y2 = base^exp mod 2^k
  check(BN_copy(x2, base) != nullptr ? 1 : 0, "modexp: BN_copy");
  BN_mask_bits(x2, k);  // 0 when x2 is already shorter: nothing to cut
  if (BN_is_zero(x2)) {
    BN_zero(y2);
  } else if (BN_is_odd(x2)) {
    check(BN_copy(e, exp) != nullptr ? 1 : 0, "modexp: BN_copy");
    // The order of an odd residue modulo 2^k divides 2^(k-2) for k > 2, so the low k - 2 exponent
    // bits suffice: 3^5 mod 8 equals 3^1. For k = 2 the order divides 2, and for k = 1 the only
    // odd residue is 1, which exponent 0 gives.
    if (k > 2) {
      if (BN_num_bits(e) > k - 2) BN_mask_bits(e, k - 2);
    } else if (k == 2) {
      if (BN_num_bits(e) > 1) BN_mask_bits(e, 1);
    } else {
      BN_zero(e);
    }
    truncatedPow(y2, x2, e);
  } else {
    // An even x2 to a power of at least k vanishes modulo 2^k.
    check(BN_set_word(t, static_cast<BN_ULONG>(k)), "modexp: BN_set_word");
    if (BN_cmp(exp, t) >= 0) {
      BN_zero(y2);
    } else {
      // By the bits of the exponent, not one product per unit of it: a
      // modulus of 2^8191 would otherwise take thousands of products.
      truncatedPow(y2, x2, exp);
    }
  }

  // y1 = base^exp mod q
  if (BN_is_one(q)) {
    BN_zero(y1);
  } else {
    check(BN_copy(b, base) != nullptr ? 1 : 0, "modexp: BN_copy");
    modExpOdd(y1, b, exp, q, ctx);
  }

  // q^-1 mod 2^k by Newton-Hensel: x <- x * (2 - q x), doubling the correct bits
  check(BN_one(qinv), "modexp: BN_one");
  // Any odd q has the inverse 1 modulo 2, so the start has one correct bit. For q = 3 and k = 3
  // the first pass gives 1 * (2 - 3) = 7 mod 8 and the second 7 * (2 - 5) = 3 mod 8; indeed 3 * 3
  // = 9 = 1 mod 8.
  for (int bitsOk = 1; bitsOk < k; bitsOk *= 2) {
    check(BN_mul(t, q, qinv, ctx), "modexp: BN_mul");
    if (BN_num_bits(t) > k) BN_mask_bits(t, k);
    // t = 2 - t mod 2^k
    BIGNUM* two = e;
    // The exponent in e is no longer needed, so two borrows it, first for 2 and then for 2^k.
    check(BN_set_word(two, 2), "modexp: BN_set_word");
    check(BN_sub(t, two, t), "modexp: BN_sub");
    check(BN_lshift(two, BN_value_one(), k), "modexp: BN_lshift");
    check(BN_nnmod(t, t, two, ctx), "modexp: BN_nnmod");
    check(BN_mul(qinv, qinv, t, ctx), "modexp: BN_mul");
    if (BN_num_bits(qinv) > k) BN_mask_bits(qinv, k);
  }

  // res = y1 + q * (((y2 - y1) mod 2^k) * qinv mod 2^k)
  check(BN_lshift(e, BN_value_one(), k), "modexp: BN_lshift");
  check(BN_sub(t, y2, y1), "modexp: BN_sub");
  check(BN_nnmod(t, t, e, ctx), "modexp: BN_nnmod");
  check(BN_mul(t, t, qinv, ctx), "modexp: BN_mul");
  if (BN_num_bits(t) > k) BN_mask_bits(t, k);
  check(BN_mul(t, t, q, ctx), "modexp: BN_mul");
  check(BN_add(res, y1, t), "modexp: BN_add");
  BN_CTX_end(ctx);
}

UInt256 readLen(std::span<const uint8_t> input, int64_t first) {
  return utils_numeric::rangeToPaddedU256(input, first, first + 31);
}

// Fee before Osaka, exact (no wrap-around): none when it exceeds 2^64 - 1.
results::Opt<GasInt> modExpFee(const UInt256& baseLen, const UInt256& expLen, const UInt256& modLen,
                               const UInt256& first32, EVMFork fork) {
  const UInt256 limit = UInt256{1} << 128;  // past this any non-zero factor overflows the fee
  const int headBits = isZero(first32) ? 0 : utils_numeric::log2(first32);
  UInt256 adjusted;
  if (expLen <= UInt256{32}) {
    adjusted = UInt256{static_cast<uint64_t>(headBits)};
  } else if (expLen >= (UInt256{1} << 124)) {
    adjusted = limit;
  } else {
    adjusted = UInt256{8} * (expLen - UInt256{32}) + UInt256{static_cast<uint64_t>(headBits)};
  }
  if (isZero(adjusted)) adjusted = UInt256{1};
  const UInt256 x = std::max(modLen, baseLen);
  UInt256 complexity;
  // Treating x from 2^64 on as over the limit keeps complexity below 2^128; with adjusted below it
  // too, the product further down cannot wrap 256 bits.
  if (x >= (UInt256{1} << 64)) {
    complexity = limit;
  } else if (fork < EVMFork::FkBerlin) {
    const UInt256 x2 = x * x;
    if (x <= UInt256{64}) {
      complexity = x2;
    } else if (x <= UInt256{1024}) {
      complexity = x2 / UInt256{4} + UInt256{96} * x - UInt256{3072};
    } else {
      complexity = x2 / UInt256{16} + UInt256{480} * x - UInt256{199680};
    }
  } else {
    const UInt256 words = (x + UInt256{7}) / UInt256{8};
    complexity = words * words;
  }
  // Must precede the limit test: with empty base and modulus, even a huge exponent length costs
  // only 200 gas, or nothing before Berlin.
  if (isZero(complexity)) return results::ok(fork >= EVMFork::FkBerlin ? GasInt{200} : GasInt{0});
  if (complexity >= limit || adjusted >= limit) return results::none();
  const UInt256 fee = complexity * adjusted / UInt256{fork < EVMFork::FkBerlin ? 20u : 3u};
  if (fee > UInt256{UINT64_MAX}) return results::none();
  GasInt g = fee.limbs[0];
  if (fork >= EVMFork::FkBerlin) g = std::max<GasInt>(g, 200);
  return results::ok(g);
}

// modExp has already held the lengths to 1,024 bytes, so 64-bit arithmetic suffices: complexity is
// at most 2 * 128 * 128 = 32768. Up to 32 bytes it is a flat 16, while 33 bytes make 5 words and
// 50.
GasInt modExpFeeOsaka(GasNatural baseL, GasNatural expL, GasNatural modL, const UInt256& first32) {
  const GasInt headBits = isZero(first32) ? 0 : static_cast<GasInt>(utils_numeric::log2(first32));
  GasInt iterations = expL <= 32 ? headBits : 16 * static_cast<GasInt>(expL - 32) + headBits;
  iterations = std::max<GasInt>(iterations, 1);
  const auto m = static_cast<GasInt>(std::max(modL, baseL));
  const GasInt words = (m + 7) / 8;
  const GasInt complexity = m <= 32 ? 16 : 2 * words * words;
  return std::max<GasInt>(500, complexity * iterations);
}

}  // namespace

void modExpInto(std::span<const uint8_t> base, std::span<const uint8_t> exp, std::span<const uint8_t> mod,
                std::span<uint8_t> output) {
  if (output.empty()) return;
  BN_CTX* ctx = threadContext();
  BN_CTX_start(ctx);
  BIGNUM* b = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  BIGNUM* m = BN_CTX_get(ctx);
  BIGNUM* res = BN_CTX_get(ctx);
  check(res != nullptr ? 1 : 0, "modexp: BN_CTX_get");
  BN_zero(b);
  BN_zero(e);
  BN_zero(m);
  BN_zero(res);
  if (!base.empty()) check(BN_bin2bn(base.data(), static_cast<int>(base.size()), b) ? 1 : 0, "modexp: BN_bin2bn");
  if (!exp.empty()) check(BN_bin2bn(exp.data(), static_cast<int>(exp.size()), e) ? 1 : 0, "modexp: BN_bin2bn");
  if (!mod.empty()) check(BN_bin2bn(mod.data(), static_cast<int>(mod.size()), m) ? 1 : 0, "modexp: BN_bin2bn");
  // Modulus 0 gives 0 by rule, not by arithmetic, and modulus 1 has no other residue. Settling
  // both here keeps them from the routines below, which need m above 1.
  if (BN_is_zero(m) || BN_is_one(m)) {
    // result 0
  } else if (BN_is_zero(e)) {
    check(BN_one(res), "modexp: BN_one");
  } else if (BN_is_odd(m)) {
    modExpOdd(res, b, e, m, ctx);
  } else if (BN_num_bits(e) <= 8) {
    check(BN_mod_exp(res, b, e, m, ctx), "modexp: BN_mod_exp");
  } else {
    modExpEven(res, b, e, m, ctx);
  }
  // Pads with leading zeros to the full output and fails if the result is wider. As res is below
  // m, an output as long as mod has room.
  check(BN_bn2binpad(res, output.data(), static_cast<int>(output.size())) >= 0 ? 1 : 0, "modexp: BN_bn2binpad");
  BN_CTX_end(ctx);
}

EvmResultVoid modExp(Computation& c, EVMFork fork) {
  const auto input = c.msg->data();
  const UInt256 baseLen = readLen(input, 0);
  const UInt256 expLen = readLen(input, 32);
  const UInt256 modLen = readLen(input, 64);
  const GasNatural baseL = utils_numeric::safeInt(baseLen);
  const GasNatural expL = utils_numeric::safeInt(expLen);
  const GasNatural modL = utils_numeric::safeInt(modLen);
  const bool osaka = fork >= EVMFork::FkOsaka;
  if (osaka && (baseL > 1024 || expL > 1024 || modL > 1024)) return EvmResultVoid::err(EvmErrorCode::PrcInvalidParam);

  const auto inputLen = static_cast<GasNatural>(input.size());
  bool readHead = baseL < inputLen;
  if (!osaka && (expLen > UInt256{static_cast<uint64_t>(maxSize)} || baseL + expL > maxSize - 1)) readHead = false;
  UInt256 first32{};
  if (readHead && expL > 0) {
    const GasNatural headLen = std::min<GasNatural>(expL, 32);
    first32 = utils_numeric::rangeToPadded(input, 96 + baseL, 96 + baseL + headLen - 1, headLen);
  }

  GasInt fee = 0;
  if (osaka) {
    fee = modExpFeeOsaka(baseL, expL, modL, first32);
  } else {
    auto f = modExpFee(baseLen, expLen, modLen, first32, fork);
    if (!f) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
    fee = f.value();
  }
  if (auto r = chargeGas(c, fee); r.isErr()) return r;

  // Precedes the length check, so before Osaka an oversized exponent length with empty base and
  // modulus still succeeds with empty output.
  if (baseL == 0 && modL == 0) {
    c.output.clear();
    return EvmResultVoid::ok();
  }
  const UInt256 maxLen{static_cast<uint64_t>(maxSize)};
  if (baseLen > maxLen || expLen > maxLen || modLen > maxLen) return EvmResultVoid::err(EvmErrorCode::PrcInvalidParam);

  c.output.assign(static_cast<size_t>(modL), 0);
  if (modL == 0) return EvmResultVoid::ok();
  // The operands lie back to back after the 96-byte header: lengths 1, 2 and 3 put them at offsets
  // 96, 97 and 99.
  const auto base = utils_numeric::rangeToPadded(input, 96, baseL);
  const auto exp = utils_numeric::rangeToPadded(input, 96 + baseL, expL);
  const auto mod = utils_numeric::rangeToPadded(input, 96 + baseL + expL, modL);
  modExpInto(base, exp, mod, c.output);
  return EvmResultVoid::ok();
}

}  // namespace execution_chain::precompile
