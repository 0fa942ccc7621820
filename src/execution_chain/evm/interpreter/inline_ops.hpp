#pragma once
// The bodies the interpreter loop compiles into its entries: arithmetic,
// comparison, bitwise and shift operations, the stack operations, jumps,
// memory loads and stores and the frequent context reads. The loop has
// charged the fixed cost and checked the stack bounds (the opcode's row in
// op_dispatcher.hpp) before a body runs, so a body fails only for a bad
// jump destination or for the gas of EXP or of memory. The out-of-line handlers of the same opcodes run the
// same bodies on the frame's own state (runAsHandler).
//
// A run keeps its hot state in locals: the code pointer, the stack pointer
// and the gas left. The frame's own fields (code.pc, the stack's
// length, the gas meter) are brought up to date only where something
// outside the loop looks at them: an out-of-line handler, a tracer hook,
// the end of the run.
//
// Each body is one template specialised on its opcode byte; families
// (PUSHn, DUPn, SWAPn) carry their n as a constant.

#include <cstdint>
#include <cstring>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/message.hpp"
#include "execution_chain/evm/run_watch.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "uint256/endians2.hpp"
#include "uint256/modular_arithmetic.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"

namespace execution_chain::inline_ops {

#define SVP_EVM_INLINE [[gnu::always_inline]] inline

// A run's state lives in the loop's locals, handed to these functions by
// reference (plain scalars, so that they stay in registers once inlined):
//   ip    the next code byte          code    the first code byte
//   sp    one past the top item       end     one past the last code byte
//   gas   execution gas left          bottom  stack item 0
//   jumpdests  the code's jump-destination bitmap, nil until a jump needs it
// The code is read through CodeBytes::paddedCode(): zero bytes (STOP) follow
// its end, so that fetches and PUSH data need no test for the end, and a
// PUSH cut by the end leaves ip past it, where the next fetch stops.

// The run's state into the frame. Between two of these the loop only
// charges gas, so what it took is what the frame has used.
SVP_EVM_INLINE void store(Computation& c, const uint8_t* ip, const UInt256* sp, uint64_t gas, const uint8_t* code,
                          const uint8_t* end, const UInt256* bottom) noexcept {
  c.code.pc = (ip < end ? ip : end) - code;
  c.stack->setLen(sp - bottom);
  GasMeter& g = c.gasMeter;
  g.executionGasUsed += g.executionGasLeft - gas;
  g.executionGasLeft = gas;
}

// The frame's state into the run, after something outside the loop had it.
SVP_EVM_INLINE void load(const Computation& c, const uint8_t*& ip, UInt256*& sp, uint64_t& gas, const uint8_t* code,
                         UInt256* bottom) noexcept {
  ip = code + c.code.pc;
  sp = bottom + c.stack->len();
  gas = c.gasMeter.executionGasLeft;
}

// The code a run reads: the padded bytes of c.code.code, or STOP alone.
inline const uint8_t* runCode(Computation& c) noexcept {
  static constexpr uint8_t noCode[CodeBytes::padding] = {};
  return c.code.code ? c.code.code->paddedCode() : noCode;
}

inline bool isNegative(const UInt256& x) noexcept { return (x.limbs[3] >> 63) != 0; }

// Signed a < b.
inline bool signedLess(const UInt256& a, const UInt256& b) noexcept {
  const bool na = isNegative(a), nb = isNegative(b);
  if (na != nb) return na;
  return a < b;
}

// w = (l0, l1, l2, l3) as two 16-byte stores. DUPn and SWAPn copy words 16
// bytes at a time, and a load that spans two narrower stores is not
// forwarded from them: it waits until both reach the cache. Results that
// are built limb by limb are therefore stored in halves.
SVP_EVM_INLINE void storeLimbs(UInt256& w, uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3) noexcept {
#if defined(__x86_64__)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&w.limbs[0]),
                   _mm_set_epi64x(static_cast<long long>(l1), static_cast<long long>(l0)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&w.limbs[2]),
                   _mm_set_epi64x(static_cast<long long>(l3), static_cast<long long>(l2)));
#else
  w.limbs = {l0, l1, l2, l3};
#endif
}

// w = v, a limb at a time: a word built in a temporary and copied would go
// through memory in the loop, where locals of aggregate type are not split
// into registers. Limb stores, not halves: what reads such a word next is
// mostly a JUMPI or a body that reads it a limb at a time.
SVP_EVM_INLINE void setWord(UInt256& w, uint64_t v) noexcept {
  w.limbs[0] = v;
  w.limbs[1] = 0;
  w.limbs[2] = 0;
  w.limbs[3] = 0;
}

// b = a & b, a | b or a ^ b (AND, OR, XOR) a half at a time.
template <uint8_t OP>
SVP_EVM_INLINE void bitwiseInto(UInt256& b, const UInt256& a) noexcept {
#if defined(__x86_64__)
  auto* pb = reinterpret_cast<__m128i*>(b.limbs.data());
  const auto* pa = reinterpret_cast<const __m128i*>(a.limbs.data());
  const __m128i b0 = _mm_loadu_si128(pb), b1 = _mm_loadu_si128(pb + 1);
  const __m128i a0 = _mm_loadu_si128(pa), a1 = _mm_loadu_si128(pa + 1);
  if constexpr (OP == 0x16) {
    _mm_storeu_si128(pb, _mm_and_si128(a0, b0));
    _mm_storeu_si128(pb + 1, _mm_and_si128(a1, b1));
  } else if constexpr (OP == 0x17) {
    _mm_storeu_si128(pb, _mm_or_si128(a0, b0));
    _mm_storeu_si128(pb + 1, _mm_or_si128(a1, b1));
  } else {
    static_assert(OP == 0x18);
    _mm_storeu_si128(pb, _mm_xor_si128(a0, b0));
    _mm_storeu_si128(pb + 1, _mm_xor_si128(a1, b1));
  }
#else
  if constexpr (OP == 0x16) b = a & b;
  else if constexpr (OP == 0x17) b = a | b;
  else b = a ^ b;
#endif
}

// a / d and a mod d for a below 2^128 and d below 2^64, d nonzero: a power
// of two by a shift and a mask, anything else by one or two of the
// processor's divides. Fixed-point code divides such words all the time
// (a product of two scaled numbers by the scale), where the long division's
// set-up (normalising, a reciprocal) costs more than the division itself.
using uint256::uint128;

struct SmallDivRem {
  uint64_t q0, q1, r;  // the quotient's two limbs, the remainder
};

SVP_EVM_INLINE bool fitsSmallDivision(const UInt256& a, const UInt256& b) noexcept {
  return (a.limbs[2] | a.limbs[3] | b.limbs[1] | b.limbs[2] | b.limbs[3]) == 0 && b.limbs[0] != 0;
}

SVP_EVM_INLINE SmallDivRem smallDivRem(uint64_t a1, uint64_t a0, uint64_t d) noexcept {
  if ((d & (d - 1)) == 0) {
    const int k = __builtin_ctzll(d);
    const uint128 x = ((uint128{a1} << 64) | a0) >> k;
    return {static_cast<uint64_t>(x), static_cast<uint64_t>(x >> 64), a0 & (d - 1)};
  }
  if (a1 == 0) return {a0 / d, 0, a0 % d};
  const uint64_t q1 = a1 / d;
  uint64_t hi = a1 % d, q0;
#if defined(__x86_64__)
  // hi < d: the quotient of hi:a0 fits one word.
  asm("divq %[d]" : "=a"(q0), "=d"(hi) : "a"(a0), "d"(hi), [d] "rm"(d) : "cc");
#else
  const uint128 x = (uint128{hi} << 64) | a0;
  q0 = static_cast<uint64_t>(x / d);
  hi = static_cast<uint64_t>(x % d);
#endif
  return {q0, q1, hi};
}

// w = q (two limbs) or, when `negative`, -q.
SVP_EVM_INLINE void setSignedWord(UInt256& w, uint64_t q0, uint64_t q1, bool negative) noexcept {
  if (!negative) return storeLimbs(w, q0, q1, 0, 0);
  // -q = ~q + 1 over four limbs, the top two all ones unless q is 0.
  const uint64_t n0 = ~q0 + 1;
  const uint64_t n1 = ~q1 + (q0 == 0 ? 1 : 0);
  const uint64_t high = (q0 | q1) == 0 ? 0 : ~uint64_t{0};
  storeLimbs(w, n0, n1, high, high);
}

// DIV, SDIV, MOD and SMOD of a (the top word) by b, the result over b; a
// zero divisor is its own result. Out of line: the divides and their fixed
// registers would otherwise crowd the loop's own state out of registers.
template <uint8_t OP>
[[gnu::noinline]] void divide(UInt256& a, UInt256& b) noexcept {
  using uint256::isZero;
  if constexpr (OP == 0x04 || OP == 0x06) {
    if (fitsSmallDivision(a, b)) [[likely]] {
      const SmallDivRem qr = smallDivRem(a.limbs[1], a.limbs[0], b.limbs[0]);
      if constexpr (OP == 0x04) storeLimbs(b, qr.q0, qr.q1, 0, 0);
      else storeLimbs(b, qr.r, 0, 0, 0);
    } else if (!isZero(b)) {
      if constexpr (OP == 0x04) b = a / b;
      else b = uint256::divRem(a, b).rem;
    }
  } else if constexpr (OP == 0x05) {  // the magnitudes divided, negated when the signs differ
    if (isZero(b)) return;
    UInt256 m = a;
    bool sa = false, sb = false;
    utils_numeric::extractSign(m, sa);
    utils_numeric::extractSign(b, sb);
    if (fitsSmallDivision(m, b)) [[likely]] {
      const SmallDivRem qr = smallDivRem(m.limbs[1], m.limbs[0], b.limbs[0]);
      setSignedWord(b, qr.q0, qr.q1, sa != sb);
    } else {
      b = m / b;
      if (sa != sb) utils_numeric::flipSign(b);
    }
  } else {  // SMOD: the sign of the dividend, the magnitude |a| mod |b|
    static_assert(OP == 0x07);
    if (isZero(b)) return;
    bool sign = false;
    utils_numeric::extractSign(b, sign);
    utils_numeric::extractSign(a, sign);
    if (fitsSmallDivision(a, b)) [[likely]] {
      setSignedWord(b, smallDivRem(a.limbs[1], a.limbs[0], b.limbs[0]).r, 0, sign);
    } else {
      b = uint256::divRem(a, b).rem;
      if (sign) utils_numeric::flipSign(b);
    }
  }
}

// MUL: b = a * b mod 2^256, the ten partial products that reach the low
// 256 bits, a row per limb of b: each row's high halves carried into the
// next limb up, the top limb only the low halves (imul). In assembly: the
// compiler's 128-bit arithmetic kept the carries in the frame. Out of line:
// its seven registers would push the loop's own state out of registers in
// every entry, not only in this one.
[[gnu::noinline]] inline void mulInto(UInt256& b, const UInt256& a) noexcept {
#if defined(__x86_64__)
  uint64_t r0, r1, r2, r3, t, lo, hi;
  asm("movq %[a0], %%rax\n\tmulq %[b0]\n\tmovq %%rax, %[r0]\n\tmovq %%rdx, %[r1]\n\t"
      "movq %[a1], %%rax\n\tmulq %[b0]\n\taddq %%rax, %[r1]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[r2]\n\t"
      "movq %[a2], %%rax\n\tmulq %[b0]\n\taddq %%rax, %[r2]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[r3]\n\t"
      "movq %[a3], %%rax\n\timulq %[b0], %%rax\n\taddq %%rax, %[r3]\n\t"
      // b1: a0 b1 at limb 1, a1 b1 (with that carry) at limb 2, low a2 b1 at limb 3
      "movq %[a0], %%rax\n\tmulq %[b1]\n\taddq %%rax, %[r1]\n\tadcq $0, %%rdx\n\tmovq %%rdx, %[t]\n\t"
      "movq %[a1], %%rax\n\tmulq %[b1]\n\taddq %[t], %%rax\n\tadcq $0, %%rdx\n\t"
      "addq %%rax, %[r2]\n\tadcq %%rdx, %[r3]\n\t"
      "movq %[a2], %%rax\n\timulq %[b1], %%rax\n\taddq %%rax, %[r3]\n\t"
      // b2: a0 b2 at limb 2, low a1 b2 at limb 3; b3: low a0 b3 at limb 3
      "movq %[a0], %%rax\n\tmulq %[b2]\n\taddq %%rax, %[r2]\n\tadcq %%rdx, %[r3]\n\t"
      "movq %[a1], %%rax\n\timulq %[b2], %%rax\n\taddq %%rax, %[r3]\n\t"
      "movq %[a0], %%rax\n\timulq %[b3], %%rax\n\taddq %%rax, %[r3]"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [t] "=&r"(t), "=&a"(lo), "=&d"(hi)
      : [a0] "m"(a.limbs[0]), [a1] "m"(a.limbs[1]), [a2] "m"(a.limbs[2]), [a3] "m"(a.limbs[3]), [b0] "m"(b.limbs[0]),
        [b1] "m"(b.limbs[1]), [b2] "m"(b.limbs[2]), [b3] "m"(b.limbs[3])
      : "cc");
  storeLimbs(b, r0, r1, r2, r3);
#else
  b = a * b;
#endif
}

// The carry chains of ADD, SUB and the comparisons, written over the stack
// words in place. Through the word library's add-with-carry each limb also
// went through a stack temporary (the intrinsic's out-parameter), which
// the loop could not keep in a register.
//
// b = a + b.
SVP_EVM_INLINE void addInto(UInt256& b, const UInt256& a) noexcept {
#if defined(__x86_64__)
  uint64_t r0 = a.limbs[0], r1 = a.limbs[1], r2 = a.limbs[2], r3 = a.limbs[3];
  asm("addq %[b0], %[r0]\n\tadcq %[b1], %[r1]\n\tadcq %[b2], %[r2]\n\tadcq %[b3], %[r3]"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3)
      : [b0] "m"(b.limbs[0]), [b1] "m"(b.limbs[1]), [b2] "m"(b.limbs[2]), [b3] "m"(b.limbs[3])
      : "cc");
  storeLimbs(b, r0, r1, r2, r3);
#else
  b = a + b;
#endif
}

// b = a - b.
SVP_EVM_INLINE void subInto(UInt256& b, const UInt256& a) noexcept {
#if defined(__x86_64__)
  uint64_t r0 = a.limbs[0], r1 = a.limbs[1], r2 = a.limbs[2], r3 = a.limbs[3];
  asm("subq %[b0], %[r0]\n\tsbbq %[b1], %[r1]\n\tsbbq %[b2], %[r2]\n\tsbbq %[b3], %[r3]"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3)
      : [b0] "m"(b.limbs[0]), [b1] "m"(b.limbs[1]), [b2] "m"(b.limbs[2]), [b3] "m"(b.limbs[3])
      : "cc");
  storeLimbs(b, r0, r1, r2, r3);
#else
  b = a - b;
#endif
}

// x < y, unsigned (Signed: as two's-complement numbers): the borrow, or the
// sign against the overflow, of x - y, with one register.
template <bool Signed>
SVP_EVM_INLINE bool lessThan(const UInt256& x, const UInt256& y) noexcept {
#if defined(__x86_64__)
  bool less;
  uint64_t t;
  if constexpr (Signed) {
    asm("movq %[x0], %[t]\n\tcmpq %[y0], %[t]\n\tmovq %[x1], %[t]\n\tsbbq %[y1], %[t]\n\t"
        "movq %[x2], %[t]\n\tsbbq %[y2], %[t]\n\tmovq %[x3], %[t]\n\tsbbq %[y3], %[t]"
        : [t] "=&r"(t), "=@ccl"(less)
        : [x0] "m"(x.limbs[0]), [x1] "m"(x.limbs[1]), [x2] "m"(x.limbs[2]), [x3] "m"(x.limbs[3]), [y0] "m"(y.limbs[0]),
          [y1] "m"(y.limbs[1]), [y2] "m"(y.limbs[2]), [y3] "m"(y.limbs[3]));
  } else {
    asm("movq %[x0], %[t]\n\tcmpq %[y0], %[t]\n\tmovq %[x1], %[t]\n\tsbbq %[y1], %[t]\n\t"
        "movq %[x2], %[t]\n\tsbbq %[y2], %[t]\n\tmovq %[x3], %[t]\n\tsbbq %[y3], %[t]"
        : [t] "=&r"(t), "=@ccb"(less)
        : [x0] "m"(x.limbs[0]), [x1] "m"(x.limbs[1]), [x2] "m"(x.limbs[2]), [x3] "m"(x.limbs[3]), [y0] "m"(y.limbs[0]),
          [y1] "m"(y.limbs[1]), [y2] "m"(y.limbs[2]), [y3] "m"(y.limbs[3]));
  }
  return less;
#else
  if constexpr (Signed) return signedLess(x, y);
  else return x < y;
#endif
}

// The low limb of (hi:lo) >> s and the high limb of (hi:lo) << s, s < 64:
// one double shift of the processor. Written out: the compiler's 128-bit
// shift does not know s < 64 and tests and selects for larger counts, and
// keeps the halves in the frame.
SVP_EVM_INLINE uint64_t shiftPairRight(uint64_t lo, uint64_t hi, unsigned s) noexcept {
#if defined(__x86_64__)
  asm("shrdq %%cl, %[hi], %[lo]" : [lo] "+r"(lo) : [hi] "r"(hi), "c"(s) : "cc");
  return lo;
#else
  return static_cast<uint64_t>(((uint128{hi} << 64) | lo) >> s);
#endif
}

SVP_EVM_INLINE uint64_t shiftPairLeft(uint64_t hi, uint64_t lo, unsigned s) noexcept {
#if defined(__x86_64__)
  asm("shldq %%cl, %[lo], %[hi]" : [hi] "+r"(hi) : [lo] "r"(lo), "c"(s) : "cc");
  return hi;
#else
  return static_cast<uint64_t>((((uint128{hi} << 64) | lo) << s) >> 64);
#endif
}

// x >> n (shifting in `fill`, 0 or all ones, from the top) and x << n for
// n < 256: x's limbs beside fill limbs in a small array, each result limb
// the pair of two reads of it at the word offset shifted by the bit offset
// (a double shift, with one count for all four); no branch on the count.
SVP_EVM_INLINE void shiftRightInto(UInt256& x, uint64_t n, uint64_t fill) noexcept {
  uint64_t t[8] = {x.limbs[0], x.limbs[1], x.limbs[2], x.limbs[3], fill, fill, fill, fill};
  const uint64_t* w = t + (n >> 6);
  const auto s = static_cast<unsigned>(n & 63);
  storeLimbs(x, shiftPairRight(w[0], w[1], s), shiftPairRight(w[1], w[2], s), shiftPairRight(w[2], w[3], s),
             shiftPairRight(w[3], w[4], s));
}

SVP_EVM_INLINE void shiftLeftInto(UInt256& x, uint64_t n) noexcept {
  uint64_t t[8] = {0, 0, 0, 0, x.limbs[0], x.limbs[1], x.limbs[2], x.limbs[3]};
  const uint64_t* w = t + 4 - (n >> 6);
  const auto s = static_cast<unsigned>(n & 63);
  storeLimbs(x, shiftPairLeft(w[0], w[-1], s), shiftPairLeft(w[1], w[0], s), shiftPairLeft(w[2], w[1], s),
             shiftPairLeft(w[3], w[2], s));
}

// A shift count: the low limb when the word is below 256, else 256.
SVP_EVM_INLINE uint64_t shiftCount(const UInt256& n) noexcept {
  return (n.limbs[1] | n.limbs[2] | n.limbs[3]) != 0 || n.limbs[0] > 255 ? 256 : n.limbs[0];
}

// EXP: e = base^e mod 2^256, by the 64-bit form when the exponent fits one
// limb (nearly always). The result is written into e here, in a small
// function: copied out of a returned word the loop would read it with wider
// loads than the stores that made it.
[[gnu::noinline]] inline void raise(UInt256& e, const UInt256& base) noexcept {
  if ((e.limbs[1] | e.limbs[2] | e.limbs[3]) == 0) e = uint256::pow(base, e.limbs[0]);
  else e = uint256::pow(base, e);
}

// An address as a word: its 20 bytes right-aligned.
SVP_EVM_INLINE UInt256 addressWord(const Address& a) noexcept {
  return uint256::fromBytesBE<256>(std::span<const uint8_t>(a.data));
}

// Takes `cost` from `gas`: one subtraction and its borrow; false (gas
// unchanged) when it is short.
SVP_EVM_INLINE bool charge(uint64_t& gas, uint64_t cost) noexcept {
  if (__builtin_sub_overflow(gas, cost, &gas)) [[unlikely]] {
    gas += cost;
    return false;
  }
  return true;
}

// The `len` bytes of MLOAD, MSTORE or MSTORE8 at the offset word `offWord`
// (cleanMemRef), charged `base` and, when they reach past the memory's
// end, its growth, after which memory covers them; false when the gas is
// short. One compare when memory does not grow. Growth inside the block
// only moves the length (the bytes past it are zero); the offset and len
// are below 2^30, so rounding up cannot overflow.
//
// What the caller needs after the charge comes from the result and from
// the stack words, which stay where they lie: a value of the entry that
// lived across the call that moves a growing memory would be kept in the
// frame on every run of the entry, not only on that rare path.
template <GasNatural len>
SVP_EVM_INLINE bool memoryAt(Computation& c, uint64_t& gas, const UInt256& offWord, GasInt base,
                             uint8_t*& at) noexcept {
  const GasNatural off = utils_numeric::cleanMemRef(offWord);
  EvmMemory& m = c.memory;
  if (off + len <= m.length) [[likely]] {
    at = m.data + off;
    return charge(gas, base);
  }
  const GasInt growth = memoryExpansionGas(m.length, off, len);
  if (!charge(gas, growth > ~GasInt{0} - base ? ~GasInt{0} : base + growth)) return false;
  const GasNatural newLen = (off + len + 31) & ~GasNatural{31};
  if (newLen > m.capacity) [[unlikely]] {
    memory::reserve(m, newLen);
    m.length = newLen;
    at = m.data + utils_numeric::cleanMemRef(offWord);
    return true;
  }
  m.length = newLen;
  at = m.data + off;
  return true;
}

// MLOAD, MSTORE and MSTORE8 cost the same in every fork, so their handler
// form (runAsHandler, no fork) charges what the loop of any fork does.
static_assert(sameInEveryFork(&GasFeeRow::GasVeryLow));

// The jump of JUMP and JUMPI to `dest` (already popped): a position inside
// the code whose bit is set in the bitmap. With `landCost` nonzero the
// JUMPDEST found there runs here too: its cost is charged and the code
// pointer moves past it, as its own entry would do next (the plain loop
// spares the dispatch; a tracing run sees every instruction).
template <uint16_t landCost = 0>
SVP_EVM_INLINE EvmResultVoid jumpTo(Computation& c, const uint8_t*& ip, uint64_t& gas, const uint8_t* code,
                                    const uint8_t* end, const uint8_t*& jumpdests, const UInt256& dest) noexcept {
  const uint64_t d = dest.limbs[0];
  if ((dest.limbs[1] | dest.limbs[2] | dest.limbs[3]) != 0 || d >= static_cast<uint64_t>(end - code)) [[unlikely]]
    return EvmResultVoid::err(EvmErrorCode::InvalidJumpDest);
  if (jumpdests == nullptr) [[unlikely]]
    jumpdests = c.code.code->jumpdestBitmap();
  if (((jumpdests[d >> 3] >> (d & 7)) & 1) == 0) [[unlikely]]
    return EvmResultVoid::err(EvmErrorCode::InvalidJumpDest);
  // A run past its wall-clock bound ends here, in every frame it reaches.
  if (RunWatch::tick()) [[unlikely]]
    return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  if constexpr (landCost != 0) {
    ip = code + d + 1;
    if (!charge(gas, landCost)) [[unlikely]]
      return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  } else {
    ip = code + d;
  }
  return EvmResultVoid::ok();
}

// PUSHn: the n bytes after the opcode, big-endian (zeros past the end of
// the code come from the padding). Whole words are one load each; the
// leading bytes of a length that is not a multiple of 8 are the top of an
// 8-byte load.
template <int N>
SVP_EVM_INLINE void push(const uint8_t*& ip, UInt256& out) noexcept {
  constexpr int whole = N / 8, rest = N % 8;
  const uint8_t* p = ip;
  uint64_t l[4] = {0, 0, 0, 0};
  for (int i = 0; i < whole; ++i) l[i] = uint256::detail::loadBE64(p + N - 8 * (i + 1), 8);
  if constexpr (rest != 0) l[whole] = uint256::detail::loadBE64(p, 8) >> (64 - 8 * rest);
  // One limb: limb stores (a JUMP or JUMPI reads it next, a limb at a
  // time). More: halves, built in registers; through a word temporary
  // the loop would store and reload it in pieces.
  if constexpr (N <= 8) setWord(out, l[0]);
  else storeLimbs(out, l[0], l[1], l[2], l[3]);
  ip = p + N;
}

// Runs the body of OP under the rules of F on the stack below sp (bounds
// checked by the caller) and moves sp. Only EXP's gas depends on the fork.
//
// `LandCost`, for JUMP and JUMPI: the cost of the JUMPDEST at the
// destination, charged and stepped over in the jump (jumpTo); 0 leaves the
// JUMPDEST to its own entry.
template <uint8_t OP, EVMFork F = EVMFork::FkFrontier, uint16_t LandCost = 0>
SVP_EVM_INLINE EvmResultVoid body(Computation& c, const uint8_t*& ip, UInt256*& sp, uint64_t& gas, const uint8_t* code,
                                  const uint8_t* end, const uint8_t*& jumpdests) noexcept {
  auto top = [&](int64_t i) -> UInt256& { return sp[-1 - i]; };
  using uint256::isZero;
  if constexpr (OP == 0x01) {  // ADD
    addInto(top(1), top(0));
    --sp;
  } else if constexpr (OP == 0x02) {  // MUL
    mulInto(top(1), top(0));
    --sp;
  } else if constexpr (OP == 0x03) {  // SUB
    subInto(top(1), top(0));
    --sp;
  } else if constexpr (OP >= 0x04 && OP <= 0x07) {  // DIV, SDIV, MOD, SMOD
    divide<OP>(top(0), top(1));
    --sp;
  } else if constexpr (OP == 0x08 || OP == 0x09) {  // ADDMOD, MULMOD over the exact sum / product
    // The operands are read where they lie and the result takes the
    // modulus's place; a zero modulus is its own result.
    UInt256& n = top(2);
    if (!uint256::isZero(n)) {
      if constexpr (OP == 0x08) n = uint256::addmod(top(0), top(1), n);
      else n = uint256::mulmod(top(0), top(1), n);
    }
    sp -= 2;
  } else if constexpr (OP == 0x0A) {  // EXP, charged by the exponent's length
    UInt256& e = top(1);
    if (!charge(gas, gasExp<gasFamilyOf(F)>(e))) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
    raise(e, top(0));
    --sp;
  } else if constexpr (OP == 0x0B) {  // SIGNEXTEND: the bits above bit 8k + 7 set to that bit
    const UInt256& k = top(0);
    UInt256& b = top(1);
    if ((k.limbs[1] | k.limbs[2] | k.limbs[3]) == 0 && k.limbs[0] < 31) {
      // The limb holding the sign byte, shifted up until that byte is its
      // top and arithmetically back down; the limbs above take its sign.
      // The limbs are selected, not branched on: k varies from one use to
      // the next.
      const auto limb = static_cast<size_t>(k.limbs[0] / 8);
      const auto up = 56 - static_cast<unsigned>(k.limbs[0] % 8) * 8;
      const auto extended = static_cast<int64_t>(b.limbs[limb] << up) >> up;
      b.limbs[limb] = static_cast<uint64_t>(extended);
      const auto fill = static_cast<uint64_t>(extended >> 63);
      b.limbs[1] = limb < 1 ? fill : b.limbs[1];
      b.limbs[2] = limb < 2 ? fill : b.limbs[2];
      b.limbs[3] = limb < 3 ? fill : b.limbs[3];
    }
    --sp;
  } else if constexpr (OP == 0x10) {  // LT
    setWord(top(1), lessThan<false>(top(0), top(1)));
    --sp;
  } else if constexpr (OP == 0x11) {  // GT
    setWord(top(1), lessThan<false>(top(1), top(0)));
    --sp;
  } else if constexpr (OP == 0x12) {  // SLT
    setWord(top(1), lessThan<true>(top(0), top(1)));
    --sp;
  } else if constexpr (OP == 0x13) {  // SGT
    setWord(top(1), lessThan<true>(top(1), top(0)));
    --sp;
  } else if constexpr (OP == 0x14) {  // EQ
    setWord(top(1), top(0) == top(1));
    --sp;
  } else if constexpr (OP == 0x15) {  // ISZERO
    setWord(top(0), isZero(top(0)));
  } else if constexpr (OP >= 0x16 && OP <= 0x18) {  // AND, OR, XOR
    bitwiseInto<OP>(top(1), top(0));
    --sp;
  } else if constexpr (OP == 0x19) {
    top(0) = ~top(0);
  } else if constexpr (OP == 0x1A) {  // BYTE: byte i of the word, 0 the most significant
    const UInt256& i = top(0);
    UInt256& x = top(1);
    if ((i.limbs[1] | i.limbs[2] | i.limbs[3]) != 0 || i.limbs[0] >= 32) {
      setWord(x, 0);
    } else {
      const auto n = static_cast<unsigned>(i.limbs[0]);
      setWord(x, (x.limbs[3 - n / 8] >> (56 - 8 * (n % 8))) & 0xFF);
    }
    --sp;
  } else if constexpr (OP == 0x1B) {  // SHL
    const uint64_t n = shiftCount(top(0));
    if (n >= 256) setWord(top(1), 0);
    else shiftLeftInto(top(1), n);
    --sp;
  } else if constexpr (OP == 0x1C) {  // SHR
    const uint64_t n = shiftCount(top(0));
    if (n >= 256) setWord(top(1), 0);
    else shiftRightInto(top(1), n, 0);
    --sp;
  } else if constexpr (OP == 0x1D) {  // SAR: SHR shifting in the sign
    const uint64_t n = shiftCount(top(0));
    UInt256& x = top(1);
    const uint64_t fill = uint64_t{0} - (x.limbs[3] >> 63);
    if (n >= 256) {
      storeLimbs(x, fill, fill, fill, fill);
    } else {
      shiftRightInto(x, n, fill);
    }
    --sp;
  } else if constexpr (OP == 0x1E) {  // CLZ
    setWord(top(0), uint256::countLeadingZeros(top(0)));
  } else if constexpr (OP == 0x30) {  // ADDRESS
    *sp++ = addressWord(c.msg->currentTarget);
  } else if constexpr (OP == 0x33) {  // CALLER
    *sp++ = addressWord(c.msg->sender);
  } else if constexpr (OP == 0x34) {  // CALLVALUE
    *sp++ = c.msg->value;
  } else if constexpr (OP == 0x35) {  // CALLDATALOAD: 32 bytes of input, zeros past its end
    UInt256& w = top(0);
    const GasNatural off = utils_numeric::cleanMemRef(w);
    const int64_t len = c.msg->dataLen;
    if (off >= len) {
      setWord(w, 0);
    } else if (len - off >= 32) {
      uint256::loadBytesBE(w, c.msg->dataPtr + off);
    } else {
      uint8_t buf[32] = {};
      std::memcpy(buf, c.msg->dataPtr + off, static_cast<size_t>(len - off));
      uint256::loadBytesBE(w, buf);
    }
  } else if constexpr (OP == 0x36) {  // CALLDATASIZE
    setWord(*sp++, static_cast<uint64_t>(c.msg->dataLen));
  } else if constexpr (OP == 0x38) {  // CODESIZE
    setWord(*sp++, static_cast<uint64_t>(end - code));
  } else if constexpr (OP == 0x3D) {  // RETURNDATASIZE
    setWord(*sp++, c.returnData.size());
  } else if constexpr (OP == 0x50) {  // POP
    --sp;
  } else if constexpr (OP == 0x51) {  // MLOAD
    UInt256& w = top(0);
    uint8_t* at;
    if (!memoryAt<32>(c, gas, w, feesOf(F).GasVeryLow, at)) [[unlikely]]
      return EvmResultVoid::err(EvmErrorCode::OutOfGas);
    uint256::loadBytesBE(w, at);
  } else if constexpr (OP == 0x52 || OP == 0x53) {  // MSTORE, MSTORE8: both words go, also when the charge fails
    // The stack pointer moves once the words were read: the words are
    // addressed from it throughout, and only one stack pointer is live.
    constexpr GasNatural len = OP == 0x52 ? 32 : 1;
    uint8_t* at;
    if (!memoryAt<len>(c, gas, top(0), feesOf(F).GasVeryLow, at)) [[unlikely]] {
      sp -= 2;
      return EvmResultVoid::err(EvmErrorCode::OutOfGas);
    }
    if constexpr (OP == 0x52) uint256::storeBytesBE(at, top(1));
    else *at = static_cast<uint8_t>(top(1).limbs[0]);
    sp -= 2;
  } else if constexpr (OP == 0x56) {  // JUMP (the destination is read where it lies)
    const UInt256& dest = top(0);
    --sp;
    return jumpTo<LandCost>(c, ip, gas, code, end, jumpdests, dest);
  } else if constexpr (OP == 0x57) {  // JUMPI: both words go before anything is tested
    const UInt256& dest = top(0);
    const bool taken = !uint256::isZero(top(1));
    sp -= 2;
    if (taken) return jumpTo<LandCost>(c, ip, gas, code, end, jumpdests, dest);
  } else if constexpr (OP == 0x58) {  // PC: the offset of this instruction
    setWord(*sp++, static_cast<uint64_t>(ip - code - 1));
  } else if constexpr (OP == 0x59) {  // MSIZE
    setWord(*sp++, static_cast<uint64_t>(c.memory.length));
  } else if constexpr (OP == 0x5A) {  // GAS, after this instruction's own charge
    setWord(*sp++, gas);
  } else if constexpr (OP == 0x5B) {  // JUMPDEST
  } else if constexpr (OP == 0x5F) {  // PUSH0
    setWord(*sp++, 0);
  } else if constexpr (OP >= 0x60 && OP <= 0x7F) {
    push<OP - 0x5F>(ip, *sp);
    ++sp;
  } else if constexpr (OP >= 0x80 && OP <= 0x8F) {  // DUPn
    *sp = sp[-(OP - 0x7F)];
    ++sp;
  } else if constexpr (OP >= 0x90 && OP <= 0x9F) {  // SWAPn
    UInt256 tmp = top(0);
    top(0) = top(OP - 0x8F);
    top(OP - 0x8F) = tmp;
  } else {
    static_assert(OP != OP, "no inline body for this opcode");
  }
  return EvmResultVoid::ok();
}

// OP's body as an out-of-line handler: on the frame's own state, whose
// stack the loop has checked as for the body.
template <uint8_t OP>
EvmResultVoid runAsHandler(Computation& c) noexcept {
  static_assert(OP != 0x0A && OP != 0x56 && OP != 0x57 && !(OP >= 0x60 && OP <= 0x7F),
                "EXP, the jumps and PUSHn have no handler form");
  EvmStack& s = *c.stack;
  const uint8_t* code = runCode(c);
  const uint8_t* end = code + c.code.len();
  UInt256* bottom = &s.mutableValues()[0].data;
  const uint8_t* ip;
  UInt256* sp;
  uint64_t gas;
  const uint8_t* jumpdests = nullptr;
  load(c, ip, sp, gas, code, bottom);
  EvmResultVoid r = body<OP>(c, ip, sp, gas, code, end, jumpdests);
  store(c, ip, sp, gas, code, end, bottom);
  return r;
}

}  // namespace execution_chain::inline_ops
