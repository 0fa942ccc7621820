#include "execution_chain/evm/interpreter/op_handlers/oph_arithmetic.hpp"

#include "execution_chain/evm/interpreter/gas_costs.hpp"
#include "execution_chain/evm/interpreter/op_handlers/oph_helpers.hpp"
#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/state.hpp"
#include "uint256/uint_div.hpp"
#include "uint256/uint_mul.hpp"

namespace execution_chain::oph_arithmetic {

namespace {

const UInt256 one{1};

bool isNegative(const UInt256& x) noexcept { return (x.limbs[3] >> 63) != 0; }

// Runs f(a, b) -> result into b's place.
template <class F>
EvmResultVoid binary(Computation& c, F f) {
  EvmStack& s = *c.stack;
  if (s.len() < 2) return EvmResultVoid::err(EvmErrorCode::StackInsufficient);
  const UInt256 a = s.peek(0);
  UInt256& b = s.peek(1);
  b = f(a, b);
  (void)s.pop();
  return EvmResultVoid::ok();
}

template <class F>
EvmResultVoid unary(Computation& c, F f) {
  EvmStack& s = *c.stack;
  if (s.len() < 1) return EvmResultVoid::err(EvmErrorCode::StackInsufficient);
  UInt256& a = s.peek(0);
  a = f(a);
  return EvmResultVoid::ok();
}

UInt256 boolWord(bool v) noexcept { return v ? one : UInt256{}; }

// Signed a < b.
bool slt(const UInt256& a, const UInt256& b) noexcept {
  const bool na = isNegative(a), nb = isNegative(b);
  if (na != nb) return na;
  return a < b;
}

}  // namespace

EvmResultVoid mulOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return a * b; });
}

EvmResultVoid divideOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return isZero(b) ? UInt256{} : a / b; });
}

EvmResultVoid sdivOp(Computation& c) {
  return binary(c, [](UInt256 a, UInt256 b) {
    if (isZero(b)) return UInt256{};
    bool sa = false, sb = false;
    utils_numeric::extractSign(a, sa);
    utils_numeric::extractSign(b, sb);
    UInt256 q = a / b;
    if (sa != sb) utils_numeric::flipSign(q);
    return q;
  });
}

EvmResultVoid expOp(Computation& c) {
  EvmStack& s = *c.stack;
  if (s.len() < 2) return EvmResultVoid::err(EvmErrorCode::StackInsufficient);
  const UInt256 base = s.peek(0);
  const UInt256 exponent = s.peek(1);
  const GasInt gas = c.vmState->gasCosts[Op::Exp].d_handler()(exponent);
  if (auto r = oph_helpers::consumeGas(c, gas); r.isErr()) return r;
  UInt256 result = one;
  if (isZero(base)) {
    result = isZero(exponent) ? one : UInt256{};
  } else if (!isZero(exponent)) {
    UInt256 b = base, e = exponent;
    while (!isZero(e)) {
      if ((e.limbs[0] & 1) != 0) result = result * b;
      e >>= 1;
      if (!isZero(e)) b = b * b;
    }
  }
  s.peek(1) = result;
  (void)s.pop();
  return EvmResultVoid::ok();
}

EvmResultVoid signExtendOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) {
    if ((a.limbs[1] | a.limbs[2] | a.limbs[3]) != 0 || a.limbs[0] >= 31) return b;
    const unsigned bit = static_cast<unsigned>(a.limbs[0]) * 8 + 7;
    const UInt256 mask = (one << (bit + 1)) - one;  // the bits up to and including the sign bit
    const bool set = !isZero(b & (one << bit));
    return set ? (b | ~mask) : (b & mask);
  });
}

EvmResultVoid ltOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return boolWord(a < b); });
}
EvmResultVoid sltOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return boolWord(slt(a, b)); });
}
EvmResultVoid sgtOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return boolWord(slt(b, a)); });
}
EvmResultVoid eqOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) { return boolWord(a == b); });
}
EvmResultVoid isZeroOp(Computation& c) {
  return unary(c, [](const UInt256& a) { return boolWord(isZero(a)); });
}

EvmResultVoid byteOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) {
    if ((a.limbs[1] | a.limbs[2] | a.limbs[3]) != 0 || a.limbs[0] >= 32) return UInt256{};
    const unsigned shift = (31 - static_cast<unsigned>(a.limbs[0])) * 8;
    return UInt256{(b >> shift).limbs[0] & 0xFF};
  });
}

EvmResultVoid shlOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) {
    const auto n = utils_numeric::safeInt(a);
    return n >= 256 ? UInt256{} : b << static_cast<uint64_t>(n);
  });
}

EvmResultVoid shrOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) {
    const auto n = utils_numeric::safeInt(a);
    return n >= 256 ? UInt256{} : b >> static_cast<uint64_t>(n);
  });
}

EvmResultVoid sarOp(Computation& c) {
  return binary(c, [](const UInt256& a, const UInt256& b) {
    const auto n = utils_numeric::safeInt(a);
    const bool negative = isNegative(b);
    if (n >= 256) return negative ? ~UInt256{} : UInt256{};
    if (!negative) return b >> static_cast<uint64_t>(n);
    return ~(~b >> static_cast<uint64_t>(n));
  });
}

EvmResultVoid clzOp(Computation& c) {
  return unary(c, [](const UInt256& a) { return UInt256{static_cast<uint64_t>(uint256::countLeadingZeros(a))}; });
}

}  // namespace execution_chain::oph_arithmetic
