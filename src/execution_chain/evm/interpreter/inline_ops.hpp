#pragma once
// The bodies the interpreter loop compiles into its entries: arithmetic,
// comparison and bitwise operations, the stack operations, jumps and a few
// context reads. The loop has charged the fixed cost and checked the stack
// bounds of the instruction table before a body runs, so a body cannot fail
// except for a jump to a bad destination.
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

#include "execution_chain/evm/interpreter/utils/utils_numeric.hpp"
#include "execution_chain/evm/types.hpp"
#include "uint256/endians2.hpp"
#include "uint256/modular_arithmetic.hpp"
#include "uint256/uint_div.hpp"

namespace execution_chain::inline_ops {

#define SVP_EVM_INLINE [[gnu::always_inline]] inline

// A run's state lives in the loop's locals, handed to these functions by
// reference (plain scalars, so that they stay in registers once inlined):
//   ip    the next code byte          code  the first code byte
//   sp    one past the top item       end   one past the last code byte
//   gas   execution gas left          bottom  stack item 0

// The run's state into the frame. Between two of these the loop only
// charges gas, so what it took is what the frame has used.
SVP_EVM_INLINE void store(Computation& c, const uint8_t* ip, const UInt256* sp, uint64_t gas, const uint8_t* code,
                          const UInt256* bottom) noexcept {
  c.code.pc = ip - code;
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

// The jump of JUMP and JUMPI to `dest` (already popped).
SVP_EVM_INLINE EvmResultVoid jumpTo(Computation& c, const uint8_t*& ip, const uint8_t* code, const UInt256& dest) noexcept {
  CodeBytes* bytes = c.code.code.get();
  if (bytes == nullptr || bytes->bytes.empty() || !bytes->isValidJumpdest(dest)) [[unlikely]]
    return EvmResultVoid::err(EvmErrorCode::InvalidJumpDest);
  ip = code + dest.limbs[0];
  return EvmResultVoid::ok();
}

// PUSHn: the n bytes after the opcode, big-endian, missing bytes past the
// end of the code read as zero bytes after it.
template <int N>
SVP_EVM_INLINE void push(const uint8_t*& ip, const uint8_t* end, UInt256& out) noexcept {
  const uint8_t* p = ip;
  const int64_t avail = end - p < N ? end - p : N;
  if constexpr (N <= 8) {
    uint64_t acc = 0;
    if (avail == N) [[likely]] {
      for (int i = 0; i < N; ++i) acc = (acc << 8) | p[i];
    } else {
      for (int i = 0; i < N; ++i) acc = (acc << 8) | (i < avail ? p[i] : 0);
    }
    out = UInt256{acc};
  } else {
    if (avail == N) [[likely]] {
      out = uint256::fromBytesBE<256>(std::span<const uint8_t>(p, N));
    } else {
      uint8_t buf[N] = {};
      if (avail > 0) std::memcpy(buf, p, static_cast<size_t>(avail));
      out = uint256::fromBytesBE<256>(std::span<const uint8_t>(buf, N));
    }
  }
  ip = p + avail;
}

// Runs the body of OP on the stack below sp (bounds checked by the loop)
// and moves sp. Only the jumps can fail.
template <uint8_t OP>
SVP_EVM_INLINE EvmResultVoid body(Computation& c, const uint8_t*& ip, UInt256*& sp, uint64_t& gas, const uint8_t* code,
                                  const uint8_t* end) noexcept {
  auto top = [&](int64_t i) -> UInt256& { return sp[-1 - i]; };
  if constexpr (OP == 0x01) {  // ADD
    top(1) = top(0) + top(1);
    --sp;
  } else if constexpr (OP == 0x03) {  // SUB
    top(1) = top(0) - top(1);
    --sp;
  } else if constexpr (OP == 0x06) {  // MOD
    UInt256& b = top(1);
    if (!uint256::isZero(b)) b = uint256::divRem(top(0), b).rem;
    --sp;
  } else if constexpr (OP == 0x07) {  // SMOD: the sign of the dividend, the magnitude |a| mod |b|
    UInt256& b = top(1);
    if (!uint256::isZero(b)) {
      UInt256& a = top(0);
      bool sign = false;
      utils_numeric::extractSign(b, sign);
      utils_numeric::extractSign(a, sign);
      b = uint256::divRem(a, b).rem;
      if (sign) utils_numeric::flipSign(b);
    }
    --sp;
  } else if constexpr (OP == 0x08 || OP == 0x09) {  // ADDMOD, MULMOD over the exact sum / product
    const UInt256 a = top(0), b = top(1), n = top(2);
    UInt256 res{};
    if (!uint256::isZero(n)) {
      if constexpr (OP == 0x08) res = uint256::addmod(a, b, n);
      else res = uint256::mulmod(a, b, n);
    }
    top(2) = res;
    sp -= 2;
  } else if constexpr (OP == 0x11) {  // GT
    top(1) = UInt256{top(1) < top(0) ? 1u : 0u};
    --sp;
  } else if constexpr (OP == 0x16) {
    top(1) = top(0) & top(1);
    --sp;
  } else if constexpr (OP == 0x17) {
    top(1) = top(0) | top(1);
    --sp;
  } else if constexpr (OP == 0x18) {
    top(1) = top(0) ^ top(1);
    --sp;
  } else if constexpr (OP == 0x19) {
    top(0) = ~top(0);
  } else if constexpr (OP == 0x33) {  // CALLER
    *sp++ = uint256::fromBytesBE<256>(std::span<const uint8_t>(c.msg->sender.data));
  } else if constexpr (OP == 0x34) {  // CALLVALUE
    *sp++ = c.msg->value;
  } else if constexpr (OP == 0x36) {  // CALLDATASIZE
    *sp++ = UInt256{static_cast<uint64_t>(c.msg->dataLen)};
  } else if constexpr (OP == 0x50) {  // POP
    --sp;
  } else if constexpr (OP == 0x56) {  // JUMP
    const UInt256 dest = *--sp;
    return jumpTo(c, ip, code, dest);
  } else if constexpr (OP == 0x57) {  // JUMPI: both words go before anything is tested
    const UInt256 dest = top(0);
    const bool taken = !uint256::isZero(top(1));
    sp -= 2;
    if (taken) return jumpTo(c, ip, code, dest);
  } else if constexpr (OP == 0x58) {  // PC: the offset of this instruction
    *sp++ = UInt256{static_cast<uint64_t>(ip - code - 1)};
  } else if constexpr (OP == 0x5A) {  // GAS, after this instruction's own charge
    *sp++ = UInt256{gas};
  } else if constexpr (OP == 0x5B) {  // JUMPDEST
  } else if constexpr (OP == 0x5F) {  // PUSH0
    *sp++ = UInt256{};
  } else if constexpr (OP >= 0x60 && OP <= 0x7F) {
    push<OP - 0x5F>(ip, end, *sp);
    ++sp;
  } else if constexpr (OP >= 0x80 && OP <= 0x8F) {  // DUPn
    *sp = sp[-(OP - 0x7F)];
    ++sp;
  } else if constexpr (OP >= 0x90 && OP <= 0x9F) {  // SWAPn
    const UInt256 tmp = top(0);
    top(0) = top(OP - 0x8F);
    top(OP - 0x8F) = tmp;
  } else {
    static_assert(OP != OP, "no inline body for this opcode");
  }
  return EvmResultVoid::ok();
}

}  // namespace execution_chain::inline_ops
