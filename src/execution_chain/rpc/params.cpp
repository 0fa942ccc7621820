/*
 * Checks call arguments against the block's fork and base fee and turns them into a transaction.
 * toTransaction runs its checks in a fixed order and returns the first refusal, so a request with
 * several mistakes reports one of them; it then settles the gas limit and copies the fields over,
 * with zero for absent numbers. Apart from a log line when the gas is lowered, nothing outside the
 * returned value changes. appendText gives each refusal the wording clients see.
 */
#include "execution_chain/rpc/params.hpp"

#include "strelko/log.hpp"

namespace execution_chain {

namespace {

UInt256 orZero(const Opt<UInt256>& v) { return v ? v.value() : UInt256{}; }

bool emptyOrAbsent(const Opt<web3::Hash32List>& v) { return !v || v.value().empty(); }

// The order decides when several fields are present: arguments with both authorizationList and
// maxFeePerGas make a TxEip7702. Presence counts, not content, so an empty accessList still gives
// TxEip2930, while a lone gasPrice stays TxLegacy.
eth::TxType txTypeOf(const web3::TransactionArgs& a) {
  if (a.authorizationList) return eth::TxType::TxEip7702;
  if (a.blobVersionedHashes) return eth::TxType::TxEip4844;
  if (a.maxFeePerGas || a.maxPriorityFeePerGas) return eth::TxType::TxEip1559;
  if (a.accessList) return eth::TxType::TxEip2930;
  return eth::TxType::TxLegacy;
}

// The sense is inverted from most results here: a value is the reason for refusal, and none means
// these fields suit the fork.
Opt<CallArgsErrorKind> forkFieldError(EVMFork fork, const web3::TransactionArgs& a) {
  using K = CallArgsErrorKind;
  if (a.accessList && fork < EVMFork::FkBerlin) return results::ok(K::accessListBeforeBerlin);
  if ((a.maxFeePerGas || a.maxPriorityFeePerGas) && fork < EVMFork::FkLondon)
    return results::ok(K::feeFieldsBeforeLondon);
  if (a.blobVersionedHashes && fork < EVMFork::FkCancun) return results::ok(K::blobHashesBeforeCancun);
  if (a.authorizationList && fork < EVMFork::FkPrague) return results::ok(K::authorizationsBeforePrague);
  if ((a.frames || a.signatures) && fork < EVMFork::FkBogota) return results::ok(K::framesBeforeBogota);
  return results::none();
}

results::ErrValue<CallArgsError> refused(CallArgsErrorKind kind) { return results::err(CallArgsError{kind}); }

}  // namespace

void appendText(std::string& out, const CallArgsError& e) {
  using K = CallArgsErrorKind;
  switch (e.kind) {
    case K::accessListBeforeBerlin: out += "accessList field before Berlin"; return;
    case K::feeFieldsBeforeLondon: out += "maxFeePerGas or maxPriorityFeePerGas field before London"; return;
    case K::blobHashesBeforeCancun: out += "blobVersionedHashes field before Cancun"; return;
    case K::authorizationsBeforePrague: out += "authorizationList field before Prague"; return;
    case K::framesBeforeBogota: out += "frames or signatures field before Bogota"; return;
    case K::dataInputDiffer: out += "both \"data\" and \"input\" are set and not equal"; return;
    case K::mixedFeeStyles: out += "Invalid combinations of pre and post 1559 fee styles"; return;
    case K::blobFeeWithoutHashes: out += "maxFeePerBlobGas specified without blobVersionedHashes"; return;
    case K::missingBlobHashes: out += "blob transaction missing blob hashes"; return;
    case K::tipAboveFeeCap: out += "max priority fee per gas higher than max fee per gas"; return;
    case K::feeCapBelowBaseFee: out += "max fee per gas less than block base fee"; return;
    case K::gasCostPast256Bits: out += "insufficient funds for gas * price: required balance exceeds 256 bits"; return;
    case K::initcodeTooLarge: out += "max initcode size exceeded"; return;
    // As execution servers word them, which clients recognise.
    case K::intrinsicGas:
    case K::floorDataGas:
      // Both kinds share one format and differ in the opening words, for example "intrinsic gas
      // too low: have 20000, want 21000".
      out += e.kind == K::intrinsicGas ? "intrinsic gas too low: have "
                                       : "insufficient gas for floor data gas cost: have ";
      results::appendText(out, e.have);
      out += ", want ";
      results::appendText(out, e.want);
      return;
  }
}

results::Result<eth::Transaction, CallArgsError> toTransaction(const BaseVMState& vmState,
                                                               const web3::TransactionArgs& args, uint64_t cap) {
  using K = CallArgsErrorKind;
  if (auto e = forkFieldError(vmState.fork, args)) return refused(e.value());
  if (args.data && args.input && args.data.value() != args.input.value()) return refused(K::dataInputDiffer);
  if (args.gasPrice && (args.maxFeePerGas || args.maxPriorityFeePerGas)) return refused(K::mixedFeeStyles);
  if (args.maxFeePerBlobGas && emptyOrAbsent(args.blobVersionedHashes)) return refused(K::blobFeeWithoutHashes);
  // An empty list that came with a blob fee was refused one line up, so this catches an empty list
  // without the fee. An absent list passes.
  if (!args.maxFeePerBlobGas && args.blobVersionedHashes && args.blobVersionedHashes.value().empty())
    return refused(K::missingBlobHashes);

  // With a gas price both caps equal it, so the tip check below cannot fail for such a call and
  // only the base fee matters.
  const UInt256 feeCap = args.gasPrice ? args.gasPrice.value() : orZero(args.maxFeePerGas);
  const UInt256 tipCap = args.gasPrice ? args.gasPrice.value() : orZero(args.maxPriorityFeePerGas);
  // A call that names no fees, or only zero ones, skips both checks and is accepted whatever the
  // base fee is. A tip without a fee cap does enter: the cap counts as 0 and the call is refused
  // as tipAboveFeeCap.
  if (!isZero(feeCap) || !isZero(tipCap)) {
    if (feeCap < tipCap) return refused(K::tipAboveFeeCap);
    if (feeCap < UInt256{vmState.blockCtx.baseFeePerGas}) return refused(K::feeCapBelowBaseFee);
  }

  uint64_t gas = cap;
  if (args.gas) {
    gas = web3::toU64(args.gas.value());
    if (gas > cap) {
      SVP_WARN("Caller gas above allowance, capping", ("requested", gas), ("cap", cap));
      gas = cap;
    }
  }
  // Dividing the largest 256-bit value avoids computing a product that could wrap. With a fee cap
  // of 2^255 the quotient is 1, so gas 1 passes and gas 2 is refused. The zero test must stay
  // first, as it guards the division.
  if (!isZero(feeCap) && (UInt256{} - UInt256{1}) / feeCap < UInt256{gas}) return refused(K::gasCostPast256Bits);

  eth::Transaction tx;
  tx.txType = txTypeOf(args);
  tx.chainId = orZero(args.chainId);
  tx.nonce = args.nonce ? web3::toU64(args.nonce.value()) : 0;
  tx.gasPrice = orZero(args.gasPrice);
  // A named gas price is both caps of a typed call, as nodes read it.
  tx.maxPriorityFeePerGas = tipCap;
  tx.maxFeePerGas = feeCap;
  tx.value = orZero(args.value);
  tx.maxFeePerBlobGas = orZero(args.maxFeePerBlobGas);
  tx.gasLimit = gas;
  tx.to = args.to;
  // If both fields are set they are equal by now, so which one is read first does not matter.
  if (args.input) tx.payload = args.input.value();
  else if (args.data) tx.payload = args.data.value();
  if (args.accessList) tx.accessList = args.accessList.value();
  if (args.authorizationList) tx.authorizationList = args.authorizationList.value();
  if (args.blobVersionedHashes)
    tx.versionedHashes.assign(args.blobVersionedHashes.value().begin(), args.blobVersionedHashes.value().end());
  return results::ok(std::move(tx));
}

}  // namespace execution_chain
