#pragma once
// Which addresses are precompiled contracts, and from which fork on each is
// active: 0x01..0x04 from Frontier, up to 0x08 from Byzantium, 0x09 from
// Istanbul, 0x0A from Cancun, up to 0x11 from Prague and 0x100 from Osaka.

#include <array>
#include <cstdint>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "results/results.hpp"

namespace execution_chain {

// Key 0 .. 256 -> precompile number (ordinal + 1), 0 for none.
inline constexpr std::array<uint8_t, 257> precompileForKey = [] {
  std::array<uint8_t, 257> t{};
  for (uint8_t k = 1; k <= 17; ++k) t[k] = k;
  t[256] = 18;
  return t;
}();

// The highest active ordinal of each EVM fork.
constexpr uint8_t getMaxPrecompile(EVMFork fork) noexcept {
  if (fork >= EVMFork::FkOsaka) return static_cast<uint8_t>(Precompiles::P256Verify);
  if (fork >= EVMFork::FkPrague) return static_cast<uint8_t>(Precompiles::BlsMapG2);
  if (fork >= EVMFork::FkCancun) return static_cast<uint8_t>(Precompiles::PointEvaluation);
  if (fork >= EVMFork::FkIstanbul) return static_cast<uint8_t>(Precompiles::Blake2bf);
  if (fork >= EVMFork::FkByzantium) return static_cast<uint8_t>(Precompiles::Bn256EcPairing);
  return static_cast<uint8_t>(Precompiles::Identity);
}

// The precompile at `address` when it is active in `fork`.
results::Opt<Precompiles> getPrecompile(EVMFork fork, const Address& address) noexcept;

// The address of a precompile (0x01 .. 0x11, 0x100).
Address precompileAddress(Precompiles p) noexcept;

// Runs precompile `p` on its frame under the rules of `fork` (the frame's
// VM state's fork): checks the input shape, charges the gas, writes the
// frame's output. A failure from MODEXP on (from Byzantium) or running out
// of gas fails the frame and burns its gas; a refused ECRECOVER input ends
// successfully with empty output.
void execPrecompile(Computation& c, Precompiles p, EVMFork fork);
// The same for a frame carrying the Precompile flag: the precompile at its
// code address under its VM state's fork.
void execPrecompile(Computation& c);

}  // namespace execution_chain
