/*
 * Prices a transaction before any of its code runs and gives the init code limit of each fork. The
 * transaction's fields feed three overflow-checked sums: execution gas, the floor and data tokens.
 * Tokens turn into gas only at the end, when the fork's rate per token adds them to the floor.
 */
#include "execution_chain/transaction/call_types.hpp"

#include "execution_chain/evm/gas_costs.hpp"
#include "results/errors.hpp"

namespace execution_chain {

namespace {

// Amounts are only added, never subtracted, so v stays non-negative and casting it back to
// uint64_t keeps its value.
struct Sum {
  int64_t v = 0;
  void add(uint64_t x) {
    SVP_ASSERT(x <= static_cast<uint64_t>(INT64_MAX) && !__builtin_add_overflow(v, static_cast<int64_t>(x), &v),
               "intrinsic gas overflow");
  }
  void addTimes(uint64_t n, uint64_t each) {
    uint64_t p;
    SVP_ASSERT(!__builtin_mul_overflow(n, each, &p), "intrinsic gas overflow");
    add(p);
  }
};

}  // namespace

uint64_t maxInitcodeSize(EVMFork fork) noexcept {
  if (fork >= EVMFork::FkAmsterdam) return 131072;
  return fork >= EVMFork::FkShanghai ? 49152 : 0;
}

IntrinsicGas intrinsicGas(const eth::Transaction& tx, HardFork hardFork, const eth::Address& sender) {
  const EVMFork fork = toEVMFork(hardFork);
  const bool amsterdam = hardFork >= HardFork::Amsterdam;
  // A TxEip8141 transaction without a recipient is no creation; from Amsterdam on it pays the call
  // charge below instead.
  const bool creation = tx.to.isErr() && tx.txType != eth::TxType::TxEip8141;
  const bool selfTransfer = tx.to.isOk() && tx.to.value() == sender;

  Sum gas, floor, tokens;
  const uint64_t base = amsterdam ? 12000 : 21000;
  gas.add(base);
  if (creation) {
    gas.add(feesOf(fork).GasTXCreate);
    if (amsterdam) floor.add(feesOf(fork).GasTXCreate);
    if (hardFork >= HardFork::Shanghai) {
      // Rounds up to whole 32-byte words: 33 bytes count as 2.
      const uint64_t words = (tx.payload.size() + 31) / 32;
      gas.addTimes(words, feesOf(fork).GasInitcodeWord);
    }
  } else if (amsterdam && !selfTransfer) {
    const uint64_t call = uint256::isZero(tx.value) ? 3000 : 9000;
    gas.add(call);
    floor.add(call);
  }

  uint64_t zeros = 0;
  for (uint8_t b : tx.payload) zeros += b == 0;
  const uint64_t nonZeros = tx.payload.size() - zeros;
  gas.addTimes(zeros, feesOf(fork).GasTXDataZero);
  gas.addTimes(nonZeros, feesOf(fork).GasTXDataNonZero);
  tokens.addTimes(zeros, amsterdam ? 4 : 1);
  tokens.addTimes(nonZeros, 4);

  if (hardFork >= HardFork::Berlin) {
    uint64_t keys = 0;
    for (const eth::AccessPair& p : tx.accessList) keys += p.storageKeys.size();
    const uint64_t addresses = tx.accessList.size();
    gas.addTimes(addresses, amsterdam ? 2900 : 2400);
    gas.addTimes(keys, amsterdam ? 2000 : 1900);
    if (amsterdam) {
      // One address with two keys is 20 + 64 = 84 bytes: 5376 gas here, and 336 tokens that add
      // the same 5376 to the floor.
      const uint64_t bytes = addresses * 20 + keys * 32;
      gas.addTimes(bytes, 64);
      tokens.addTimes(bytes, 4);
    }
  }

  if (hardFork >= HardFork::Prague) {
    // Charged by list length, so an authorization that later proves invalid is paid for too.
    gas.addTimes(tx.authorizationList.size(), amsterdam ? 7816 : 25000);
  }

  IntrinsicGas r;
  r.execution = static_cast<uint64_t>(gas.v);
  if (amsterdam) {
    floor.add(12000);
    floor.addTimes(static_cast<uint64_t>(tokens.v), 16);
  } else if (hardFork >= HardFork::Prague) {
    floor.add(21000);
    // Ten zero and five non-zero bytes give 30 tokens, a floor of 21300.
    floor.addTimes(static_cast<uint64_t>(tokens.v), 10);
  } else {
    floor.add(21000);
  }
  r.floorDataGas = static_cast<uint64_t>(floor.v);
  return r;
}

}  // namespace execution_chain
