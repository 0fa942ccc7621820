// The fee schedule, fee by fee and fork by fork, against the values the
// Yellow Paper and the EIPs publish: each fee's first value and the forks
// that reprice it, copied from those texts, not from the schedule.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "execution_chain/evm/gas_costs.hpp"

using namespace execution_chain;
using E = EVMFork;

namespace {

struct FeeHistory {
  const char* name;
  GasInt GasFeeRow::*field;
  GasInt frontier;
  std::initializer_list<std::pair<E, GasInt>> changes;  // from that fork on, in fork order
};

#define FEE(name) #name, &GasFeeRow::name

const FeeHistory feeHistories[] = {
    // Yellow Paper, appendix G, and the EIPs that changed it.
    {FEE(GasZero), 0, {}},
    {FEE(GasBase), 2, {}},
    {FEE(GasVeryLow), 3, {}},
    {FEE(GasLow), 5, {}},
    {FEE(GasMid), 8, {}},
    {FEE(GasHigh), 10, {}},
    // EIP-150, then EIP-2929 (the handlers charge the access).
    {FEE(GasExtCode), 20, {{E::FkTangerine, 700}, {E::FkBerlin, 0}}},
    // EIP-150, EIP-1884, EIP-2929.
    {FEE(GasBalance), 20, {{E::FkTangerine, 400}, {E::FkIstanbul, 700}, {E::FkBerlin, 0}}},
    {FEE(GasSload), 50, {{E::FkTangerine, 200}, {E::FkIstanbul, 800}, {E::FkBerlin, 0}}},
    {FEE(GasJumpDest), 1, {}},
    {FEE(GasSset), 20000, {}},
    {FEE(GasSreset), 5000, {}},
    // EIP-3529: SSTORE_RESET_GAS + ACCESS_LIST_STORAGE_KEY_COST = 2900 + 1900;
    // EIP-8038: STORAGE_CLEAR_REFUND.
    {FEE(RefundSclear), 15000, {{E::FkLondon, 4800}, {E::FkAmsterdam, 11616}}},
    {FEE(RefundSelfDestruct), 24000, {}},
    {FEE(GasSelfDestruct), 0, {{E::FkTangerine, 5000}}},
    // EIP-8038: CREATE_ACCESS = ACCOUNT_WRITE + COLD_ACCOUNT_ACCESS.
    {FEE(GasCreate), 32000, {{E::FkAmsterdam, 12000}}},
    {FEE(GasCodeDeposit), 200, {}},
    // EIP-150; EIP-2929 makes it the warm access of the target.
    {FEE(GasCall), 40, {{E::FkTangerine, 700}, {E::FkBerlin, 100}}},
    // EIP-8038: CALL_VALUE = ACCOUNT_WRITE + CALL_STIPEND.
    {FEE(GasCallValue), 9000, {{E::FkAmsterdam, 11300}}},
    {FEE(GasCallStipend), 2300, {}},
    {FEE(GasNewAccount), 25000, {}},
    {FEE(GasExp), 10, {}},
    {FEE(GasExpByte), 10, {{E::FkSpurious, 50}}},  // EIP-160
    {FEE(GasMemory), 3, {}},
    // EIP-2 (Homestead); EIP-8038 prices contract-creation transactions at CREATE_ACCESS.
    {FEE(GasTXCreate), 0, {{E::FkHomestead, 32000}, {E::FkAmsterdam, 12000}}},
    {FEE(GasTXDataZero), 4, {}},
    {FEE(GasTXDataNonZero), 68, {{E::FkIstanbul, 16}}},  // EIP-2028
    {FEE(GasLog), 375, {}},
    {FEE(GasLogData), 8, {}},
    {FEE(GasLogTopic), 375, {}},
    {FEE(GasSha3), 30, {}},
    {FEE(GasSha3Word), 6, {}},
    {FEE(GasCopy), 3, {}},
    {FEE(GasBlockhash), 20, {}},
    // EIP-1052 (400), EIP-1884, EIP-2929.
    {FEE(GasExtCodeHash), 400, {{E::FkIstanbul, 700}, {E::FkBerlin, 0}}},
    {FEE(GasInitcodeWord), 0, {{E::FkShanghai, 2}}},  // EIP-3860
    {FEE(GasWarmStorageRead), 100, {}},               // EIP-2929 WARM_STORAGE_READ_COST
    // EIP-2929 COLD_SLOAD_COST; EIP-8038 keeps it as COLD_STORAGE_ACCESS.
    {FEE(GasColdSload), 0, {{E::FkBerlin, 2100}}},
    // EIP-2929 COLD_ACCOUNT_ACCESS_COST; EIP-8038 COLD_ACCOUNT_ACCESS.
    {FEE(GasColdAccountAccess), 0, {{E::FkBerlin, 2600}, {E::FkAmsterdam, 3000}}},
    {FEE(GasAccountWrite), 0, {{E::FkAmsterdam, 9000}}},   // EIP-8038 ACCOUNT_WRITE
    {FEE(GasStorageWrite), 0, {{E::FkAmsterdam, 10000}}},  // EIP-8038 STORAGE_WRITE
    // EIP-8037: CPSB, and the state gas of a new account and a new slot.
    {FEE(StateGasPerByte), 0, {{E::FkAmsterdam, 1530}}},
    {FEE(StateGasNewAccount), 0, {{E::FkAmsterdam, 183600}}},
    {FEE(StateGasStorageSet), 0, {{E::FkAmsterdam, 97920}}},
};

#undef FEE

}  // namespace

TEST(GasFeeSchedule, EveryFeeInEveryForkIsThePublishedValue) {
  // Every field of the row has a history: the row is as large as the
  // histories together.
  ASSERT_EQ(sizeof(GasFeeRow), std::size(feeHistories) * sizeof(GasInt));
  for (const FeeHistory& h : feeHistories) {
    GasInt want = h.frontier;
    auto change = h.changes.begin();
    for (size_t f = 0; f < evmForkCount; ++f) {
      const auto fork = static_cast<E>(f);
      if (change != h.changes.end() && change->first == fork) want = (change++)->second;
      EXPECT_EQ(feesOf(fork).*h.field, want) << h.name << " in " << evmForkName(fork);
    }
    EXPECT_EQ(change, h.changes.end()) << h.name << ": a change out of fork order";
  }
}
