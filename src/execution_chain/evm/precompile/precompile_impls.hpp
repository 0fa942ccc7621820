#pragma once
// The procedures behind the precompiled contracts. Each works on a
// precompile frame: input = the message's data, gas = the frame's execution
// gas, result = the frame's output.

#include <array>
#include <cstdint>
#include <span>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::precompile {

// OutOfGas (nothing taken) when the frame has less than `gas` left.
inline EvmResultVoid chargeGas(Computation& c, GasInt gas) noexcept {
  if (c.gasMeter.executionGasLeft < gas) return EvmResultVoid::err(EvmErrorCode::OutOfGas);
  c.gasMeter.executionGasLeft -= gas;
  c.gasMeter.executionGasUsed += gas;
  return EvmResultVoid::ok();
}

EvmResultVoid ecRecover(Computation& c);

// The BLAKE2b compression F with EIP-152's input layout (rounds, h, m, t0,
// t1, f); false when the final-block flag is neither 0 nor 1.
bool blake2b_F(std::span<const uint8_t, 213> input, std::span<uint8_t, 64> output) noexcept;

// Modular exponentiation: reads its lengths, prices the work by the fork,
// charges it and computes base^exp mod modulus into modLen output bytes.
EvmResultVoid modExp(Computation& c, EVMFork fork);
void modExpInto(std::span<const uint8_t> base, std::span<const uint8_t> exp, std::span<const uint8_t> mod,
                std::span<uint8_t> output);

EvmResultVoid bn256ecAddImpl(Computation& c);
EvmResultVoid bn256ecMulImpl(Computation& c);
EvmResultVoid bn256ecPairingImpl(Computation& c);
EvmResultVoid blsG1AddImpl(Computation& c);
EvmResultVoid blsG1MultiExp(Computation& c);  // checks and charges itself
EvmResultVoid blsG2AddImpl(Computation& c);
EvmResultVoid blsG2MultiExpImpl(Computation& c);
EvmResultVoid blsPairingImpl(Computation& c);
EvmResultVoid blsMapG1Impl(Computation& c);
EvmResultVoid blsMapG2Impl(Computation& c);

// The MSM gas of EIP-2537: k pairs of `pairLen` bytes, each costing
// `mulCost` less the discount for k.
GasInt calcBlsMultiExpGas(int64_t inputLen, int64_t pairLen, GasInt mulCost, std::span<const uint16_t> discounts,
                          GasInt maxDiscount) noexcept;
extern const std::array<uint16_t, 128> MSMG1DiscountTable;
extern const std::array<uint16_t, 128> MSMG2DiscountTable;

}  // namespace execution_chain::precompile

namespace execution_chain::secp256r1verify {

// ECDSA verification on P-256: signature r || s, 32-byte hash, public key x || y.
bool verifyRaw(std::span<const uint8_t, 64> sig, std::span<const uint8_t, 32> hash,
               std::span<const uint8_t, 64> pubkey) noexcept;

}  // namespace execution_chain::secp256r1verify
