#pragma once
// Memory, storage and transient-storage handlers, and the jump-target check.
// SLOAD and SSTORE have one handler each, which read how the running fork
// charges them from its row of storage costs.

#include <array>

#include "execution_chain/common/hardforks.hpp"
#include "execution_chain/evm/gas_costs.hpp"
#include "execution_chain/evm/types/types.hpp"

namespace execution_chain::oph_memory {

// What SLOAD and SSTORE charge and check in one fork beyond the loop's fixed
// charge and the metering procedure of the fork's gas table.
struct StorageCosts {
  // Warm and cold slots (from Berlin): the first access of a slot in a
  // transaction adds it to the access list.
  bool accessList = false;
  GasInt sloadCold = 0, sloadWarm = 0;    // SLOAD's charge here (the loop charges none from Berlin on)
  GasInt sstoreCold = 0, sstoreWarm = 0;  // SSTORE's access charge on top of its metering
  // Net metering: the price depends on the slot's value at the start of the
  // transaction too, which is read for it.
  bool readsOriginal = false;
  // A write needs more gas left than a call's stipend.
  bool stipendSentry = false;
  // Writes are recorded in the block's access list.
  bool tracksWrites = false;

  friend constexpr bool operator==(const StorageCosts&, const StorageCosts&) = default;
};

namespace detail {

constexpr StorageCosts makeStorageCosts(EVMFork fork) noexcept {
  using E = EVMFork;
  const GasFeeRow& f = feesOf(fork);
  StorageCosts k;
  k.readsOriginal = fork == E::FkConstantinople || fork >= E::FkIstanbul;
  k.stipendSentry = fork >= E::FkIstanbul;
  if (fork >= E::FkBerlin) {
    k.accessList = true;
    k.sloadCold = f.GasColdSload;
    k.sloadWarm = f.GasWarmStorageRead;
    k.sstoreCold = f.GasColdSload;
    // The metering prices of Berlin to Osaka hold the warm read; Amsterdam's
    // leave every access out.
    k.sstoreWarm = fork >= E::FkAmsterdam ? f.GasWarmStorageRead : 0;
  }
  k.tracksWrites = fork >= E::FkAmsterdam;
  return k;
}

consteval std::array<StorageCosts, evmForkCount> makeStorageCostTable() {
  std::array<StorageCosts, evmForkCount> t{};
  for (size_t i = 0; i < evmForkCount; ++i) t[i] = makeStorageCosts(static_cast<EVMFork>(i));
  return t;
}

}  // namespace detail

inline constexpr std::array<StorageCosts, evmForkCount> storageCostTable = detail::makeStorageCostTable();

constexpr const StorageCosts& storageCostsOf(EVMFork fork) noexcept {
  return storageCostTable[static_cast<size_t>(fork)];
}

EvmResultVoid mloadOp(Computation& c);
EvmResultVoid mstoreOp(Computation& c);
EvmResultVoid mstore8Op(Computation& c);
EvmResultVoid msizeOp(Computation& c);
EvmResultVoid mCopyOp(Computation& c);
EvmResultVoid sloadOp(Computation& c);
EvmResultVoid sstoreOp(Computation& c);
EvmResultVoid tloadOp(Computation& c);
EvmResultVoid tstoreOp(Computation& c);

// Sets pc to `target` when it is a JUMPDEST of the running code.
EvmResultVoid jumpImpl(Computation& c, const UInt256& target);

}  // namespace execution_chain::oph_memory
