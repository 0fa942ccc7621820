#pragma once
// The bodies the interpreter loop compiles into its entries: arithmetic,
// comparison and bitwise operations, the stack operations, jumps and a few
// context reads. The loop has charged the fixed cost and checked the stack
// bounds of the instruction table before a body runs, so a body cannot fail
// except for a jump to a bad destination.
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

// The jump of JUMP and JUMPI to `dest` (already popped).
SVP_EVM_INLINE EvmResultVoid jumpTo(Computation& c, const UInt256& dest) noexcept {
  CodeBytes* code = c.code.code.get();
  if (code == nullptr || code->bytes.empty() || !code->isValidJumpdest(dest)) [[unlikely]]
    return EvmResultVoid::err(EvmErrorCode::InvalidJumpDest);
  c.code.pc = static_cast<int64_t>(dest.limbs[0]);
  return EvmResultVoid::ok();
}

// PUSHn: the n bytes after the opcode, big-endian, missing bytes past the
// end of the code read as zero bytes after it.
template <int N>
SVP_EVM_INLINE void push(Computation& c, const uint8_t* code, int64_t codeLen, UInt256& out) noexcept {
  const int64_t p = c.code.pc;
  const int64_t avail = codeLen - p < N ? codeLen - p : N;
  if constexpr (N <= 8) {
    uint64_t acc = 0;
    if (avail == N) [[likely]] {
      for (int i = 0; i < N; ++i) acc = (acc << 8) | code[p + i];
    } else {
      for (int i = 0; i < N; ++i) acc = (acc << 8) | (i < avail ? code[p + i] : 0);
    }
    out = UInt256{acc};
  } else {
    if (avail == N) [[likely]] {
      out = uint256::fromBytesBE<256>(std::span<const uint8_t>(code + p, N));
    } else {
      uint8_t buf[N] = {};
      if (avail > 0) std::memcpy(buf, code + p, static_cast<size_t>(avail));
      out = uint256::fromBytesBE<256>(std::span<const uint8_t>(buf, N));
    }
  }
  c.code.pc = p + avail;
}

// Runs the body of OP on the stack `v` of `len` items (bounds checked by the
// loop) and returns the new length through `len`. Only the jumps can fail.
template <uint8_t OP>
SVP_EVM_INLINE EvmResultVoid body(Computation& c, EvmStackElement* v, int64_t& len, const uint8_t* code,
                                  int64_t codeLen) noexcept {
  UInt256* s = &v[0].data;
  auto top = [&](int64_t i) -> UInt256& { return s[len - 1 - i]; };
  if constexpr (OP == 0x01) {  // ADD
    top(1) = top(0) + top(1);
    --len;
  } else if constexpr (OP == 0x03) {  // SUB
    top(1) = top(0) - top(1);
    --len;
  } else if constexpr (OP == 0x06) {  // MOD
    UInt256& b = top(1);
    if (!uint256::isZero(b)) b = uint256::divRem(top(0), b).rem;
    --len;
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
    --len;
  } else if constexpr (OP == 0x08 || OP == 0x09) {  // ADDMOD, MULMOD over the exact sum / product
    const UInt256 a = top(0), b = top(1), n = top(2);
    UInt256 r{};
    if (!uint256::isZero(n)) {
      if constexpr (OP == 0x08) r = uint256::addmod(a, b, n);
      else r = uint256::mulmod(a, b, n);
    }
    top(2) = r;
    len -= 2;
  } else if constexpr (OP == 0x11) {  // GT
    top(1) = UInt256{top(1) < top(0) ? 1u : 0u};
    --len;
  } else if constexpr (OP == 0x16) {
    top(1) = top(0) & top(1);
    --len;
  } else if constexpr (OP == 0x17) {
    top(1) = top(0) | top(1);
    --len;
  } else if constexpr (OP == 0x18) {
    top(1) = top(0) ^ top(1);
    --len;
  } else if constexpr (OP == 0x19) {
    top(0) = ~top(0);
  } else if constexpr (OP == 0x33) {  // CALLER
    s[len++] = uint256::fromBytesBE<256>(std::span<const uint8_t>(c.msg->sender.data));
  } else if constexpr (OP == 0x34) {  // CALLVALUE
    s[len++] = c.msg->value;
  } else if constexpr (OP == 0x36) {  // CALLDATASIZE
    s[len++] = UInt256{static_cast<uint64_t>(c.msg->dataLen)};
  } else if constexpr (OP == 0x50) {  // POP
    --len;
  } else if constexpr (OP == 0x56) {  // JUMP
    const UInt256 dest = s[--len];
    return jumpTo(c, dest);
  } else if constexpr (OP == 0x57) {  // JUMPI: both words go before anything is tested
    const UInt256 dest = s[len - 1];
    const bool taken = !uint256::isZero(s[len - 2]);
    len -= 2;
    if (taken) return jumpTo(c, dest);
  } else if constexpr (OP == 0x58) {  // PC: the offset of this instruction
    s[len++] = UInt256{static_cast<uint64_t>(c.code.pc - 1)};
  } else if constexpr (OP == 0x5A) {  // GAS, after this instruction's own charge
    s[len++] = UInt256{c.gasMeter.executionGasLeft};
  } else if constexpr (OP == 0x5B) {  // JUMPDEST
  } else if constexpr (OP == 0x5F) {  // PUSH0
    s[len++] = UInt256{};
  } else if constexpr (OP >= 0x60 && OP <= 0x7F) {
    push<OP - 0x5F>(c, code, codeLen, s[len]);
    ++len;
  } else if constexpr (OP >= 0x80 && OP <= 0x8F) {  // DUPn
    v[len] = v[len - (OP - 0x7F)];
    ++len;
  } else if constexpr (OP >= 0x90 && OP <= 0x9F) {  // SWAPn
    const EvmStackElement tmp = v[len - 1];
    v[len - 1] = v[len - 1 - (OP - 0x8F)];
    v[len - 1 - (OP - 0x8F)] = tmp;
  } else {
    static_assert(OP != OP, "no inline body for this opcode");
  }
  return EvmResultVoid::ok();
}

}  // namespace execution_chain::inline_ops
