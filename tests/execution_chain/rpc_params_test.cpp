// Conversion of call arguments into a transaction: the refusals in their
// order, the fee checks against the block's base fee and the defaults.

#include <gtest/gtest.h>

#include "execution_chain/rpc/params.hpp"

namespace execution_chain {
namespace {

using uint256::UInt256;
using Args = web3::TransactionArgs;

// Sets just the fork and the base fee; the rest of the state, the ledger included, stays at its
// defaults.
BaseVMState stateAt(EVMFork fork, uint64_t baseFee) {
  BaseVMState vm;
  vm.fork = fork;
  vm.blockCtx.baseFeePerGas = baseFee;
  return vm;
}

// A present value, so u(0) is a field given as zero and differs from an absent field.
Opt<UInt256> u(uint64_t v) { return results::ok(UInt256{v}); }

// Each row breaks one rule and expects both the error kind and its exact text. Where arguments
// break more than one rule, the expected kind also fixes which check comes first.
TEST(ToTransaction, Refusals) {
  struct Case {
    const char* name;
    EVMFork fork;
    Args args;
    CallArgsErrorKind kind;
    const char* error;
  };
  using K = CallArgsErrorKind;
  // A present but empty list counts as given, so it is refused before Berlin just as a filled one
  // would be.
  Args emptyList;
  emptyList.accessList = results::ok(std::vector<eth::AccessPair>{});
  Args london;
  london.maxFeePerGas = u(1);
  // Used in two rows: under Shanghai the field itself is refused, under Cancun the field is
  // allowed but its empty list is not.
  Args blobs;
  blobs.blobVersionedHashes = results::ok(web3::Hash32List{});
  Args both;
  both.gasPrice = u(1);
  both.maxFeePerGas = u(1);
  Args blobFeeOnly;
  blobFeeOnly.maxFeePerBlobGas = u(1);
  // A tip of 2 with no fee cap must be reported as a tip above the cap, not as a cap below the
  // block's base fee of 7.
  Args tipOnly;
  tipOnly.maxPriorityFeePerGas = u(2);
  // One below the base fee of 7 that the loop gives to blocks from London on.
  Args belowBase;
  belowBase.gasPrice = u(6);
  Args huge;
  // Zero minus one wraps to 2^256 - 1, so multiplying by a gas limit of 2 or more no longer fits
  // 256 bits.
  huge.gasPrice = results::ok(UInt256{} - UInt256{1});
  Args auths;
  auths.authorizationList = results::ok(std::vector<eth::Authorization>{});
  Args frames;
  frames.frames = results::ok(std::vector<eth::TransactionFrame>{});
  Args twoInputs;
  twoInputs.data = results::ok(Bytes{1});
  twoInputs.input = results::ok(Bytes{2});
  const Case cases[] = {
      {"empty access list before Berlin", EVMFork::FkIstanbul, emptyList, K::accessListBeforeBerlin,
       "accessList field before Berlin"},
      {"1559 fee before London", EVMFork::FkBerlin, london, K::feeFieldsBeforeLondon,
       "maxFeePerGas or maxPriorityFeePerGas field before London"},
      {"blob hashes before Cancun", EVMFork::FkShanghai, blobs, K::blobHashesBeforeCancun,
       "blobVersionedHashes field before Cancun"},
      {"both fee styles", EVMFork::FkCancun, both, K::mixedFeeStyles,
       "Invalid combinations of pre and post 1559 fee styles"},
      {"blob fee without hashes", EVMFork::FkCancun, blobFeeOnly, K::blobFeeWithoutHashes,
       "maxFeePerBlobGas specified without blobVersionedHashes"},
      {"empty blob hashes", EVMFork::FkCancun, blobs, K::missingBlobHashes, "blob transaction missing blob hashes"},
      {"tip without fee cap", EVMFork::FkCancun, tipOnly, K::tipAboveFeeCap,
       "max priority fee per gas higher than max fee per gas"},
      {"price below base fee", EVMFork::FkCancun, belowBase, K::feeCapBelowBaseFee,
       "max fee per gas less than block base fee"},
      {"price times gas past 256 bits", EVMFork::FkIstanbul, huge, K::gasCostPast256Bits,
       "insufficient funds for gas * price: required balance exceeds 256 bits"},
      {"authorizations before Prague", EVMFork::FkCancun, auths, K::authorizationsBeforePrague,
       "authorizationList field before Prague"},
      {"frames before Bogota", EVMFork::FkAmsterdam, frames, K::framesBeforeBogota,
       "frames or signatures field before Bogota"},
      {"data and input differ", EVMFork::FkCancun, twoInputs, K::dataInputDiffer,
       "both \"data\" and \"input\" are set and not equal"},
  };
  for (const auto& c : cases) {
    // Base fees begin with London, so earlier forks get 0. The comparison relies on the fork
    // enumerators being in chronological order.
    auto r = toTransaction(stateAt(c.fork, c.fork >= EVMFork::FkLondon ? 7 : 0), c.args, EVM_CALL_GAS_CAP);
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(results::textOf(r.error()), c.error) << c.name;
  }
}

// The accepted counterparts of the refusals: which defaults fill absent fields, and which
// transaction type the given fields select.
TEST(ToTransaction, DefaultsAndTypes) {
  // No fee fields on a block with a base fee: no fee check, price 0.
  Args plain;
  plain.gas = results::ok(web3::Quantity{60'000'000});
  plain.data = results::ok(Bytes{2});
  plain.input = results::ok(Bytes{2});
  auto r = toTransaction(stateAt(EVMFork::FkCancun, 7), plain, EVM_CALL_GAS_CAP);
  ASSERT_TRUE(r.isOk()) << results::textOf(r.error());
  EXPECT_EQ(r.value().txType, eth::TxType::TxLegacy);
  EXPECT_EQ(r.value().gasLimit, EVM_CALL_GAS_CAP);  // capped
  EXPECT_EQ(r.value().payload, Bytes{2});           // data and input may agree
  // With one of the two fields absent, the payload comes from the other, whichever it is.
  plain.data = results::none();
  plain.input = results::ok(Bytes{3});
  EXPECT_EQ(toTransaction(stateAt(EVMFork::FkCancun, 7), plain, EVM_CALL_GAS_CAP).value().payload, Bytes{3});
  plain.input = results::none();
  plain.data = results::ok(Bytes{4});
  EXPECT_EQ(toTransaction(stateAt(EVMFork::FkCancun, 7), plain, EVM_CALL_GAS_CAP).value().payload, Bytes{4});
  // r still holds the first conversion; the calls in between did not assign to it. No recipient
  // was given, so none appears.
  EXPECT_FALSE(r.value().to.isSome());

  // Zero 1559 fees skip both fee checks.
  Args zeroFees;
  // A cap of 0 is below the base fee of 7 and would be refused if it were checked. The fields
  // still count as present and make the type 1559.
  zeroFees.maxFeePerGas = u(0);
  zeroFees.maxPriorityFeePerGas = u(0);
  r = toTransaction(stateAt(EVMFork::FkCancun, 7), zeroFees, EVM_CALL_GAS_CAP);
  ASSERT_TRUE(r.isOk()) << results::textOf(r.error());
  EXPECT_EQ(r.value().txType, eth::TxType::TxEip1559);

  Args withList;
  // The empty list refused under Istanbul above is accepted from Berlin and alone selects the
  // access list type.
  withList.accessList = results::ok(std::vector<eth::AccessPair>{});
  r = toTransaction(stateAt(EVMFork::FkBerlin, 0), withList, EVM_CALL_GAS_CAP);
  ASSERT_TRUE(r.isOk()) << results::textOf(r.error());
  EXPECT_EQ(r.value().txType, eth::TxType::TxEip2930);
}

}  // namespace
}  // namespace execution_chain
