#include "execution_chain/rpc/params.hpp"

#include "strelko/log.hpp"

namespace execution_chain {

namespace {

UInt256 orZero(const Opt<UInt256>& v) { return v ? v.value() : UInt256{}; }

bool emptyOrAbsent(const Opt<web3::Hash32List>& v) { return !v || v.value().empty(); }

eth::TxType txTypeOf(const web3::TransactionArgs& a) {
  if (a.authorizationList) return eth::TxType::TxEip7702;
  if (a.blobVersionedHashes) return eth::TxType::TxEip4844;
  if (a.maxFeePerGas || a.maxPriorityFeePerGas) return eth::TxType::TxEip1559;
  if (a.accessList) return eth::TxType::TxEip2930;
  return eth::TxType::TxLegacy;
}

Opt<std::string> forkFieldError(EVMFork fork, const web3::TransactionArgs& a) {
  if (a.accessList && fork < EVMFork::FkBerlin) return results::ok(std::string("accessList field before Berlin"));
  if ((a.maxFeePerGas || a.maxPriorityFeePerGas) && fork < EVMFork::FkLondon)
    return results::ok(std::string("maxFeePerGas or maxPriorityFeePerGas field before London"));
  if (a.blobVersionedHashes && fork < EVMFork::FkCancun)
    return results::ok(std::string("blobVersionedHashes field before Cancun"));
  if (a.authorizationList && fork < EVMFork::FkPrague)
    return results::ok(std::string("authorizationList field before Prague"));
  if ((a.frames || a.signatures) && fork < EVMFork::FkBogota)
    return results::ok(std::string("frames or signatures field before Bogota"));
  return results::none();
}

}  // namespace

results::Result<eth::Transaction, std::string> toTransaction(const BaseVMState& vmState,
                                                             const web3::TransactionArgs& args, uint64_t cap) {
  if (auto e = forkFieldError(vmState.fork, args)) return results::err(e.value());
  if (args.data && args.input && args.data.value() != args.input.value())
    return results::err("both \"data\" and \"input\" are set and not equal");
  if (args.gasPrice && (args.maxFeePerGas || args.maxPriorityFeePerGas))
    return results::err("Invalid combinations of pre and post 1559 fee styles");
  if (args.maxFeePerBlobGas && emptyOrAbsent(args.blobVersionedHashes))
    return results::err("maxFeePerBlobGas specified without blobVersionedHashes");
  if (!args.maxFeePerBlobGas && args.blobVersionedHashes && args.blobVersionedHashes.value().empty())
    return results::err("blob transaction missing blob hashes");

  const UInt256 feeCap = args.gasPrice ? args.gasPrice.value() : orZero(args.maxFeePerGas);
  const UInt256 tipCap = args.gasPrice ? args.gasPrice.value() : orZero(args.maxPriorityFeePerGas);
  if (!isZero(feeCap) || !isZero(tipCap)) {
    if (feeCap < tipCap) return results::err("max priority fee per gas higher than max fee per gas");
    if (feeCap < UInt256{vmState.blockCtx.baseFeePerGas}) return results::err("max fee per gas less than block base fee");
  }

  uint64_t gas = cap;
  if (args.gas) {
    gas = web3::toU64(args.gas.value());
    if (gas > cap) {
      SVP_WARN("Caller gas above allowance, capping", ("requested", gas), ("cap", cap));
      gas = cap;
    }
  }
  if (!isZero(feeCap) && (UInt256{} - UInt256{1}) / feeCap < UInt256{gas})
    return results::err("insufficient funds for gas * price: required balance exceeds 256 bits");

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
  if (args.input) tx.payload = args.input.value();
  else if (args.data) tx.payload = args.data.value();
  if (args.accessList) tx.accessList = args.accessList.value();
  if (args.authorizationList) tx.authorizationList = args.authorizationList.value();
  if (args.blobVersionedHashes)
    tx.versionedHashes.assign(args.blobVersionedHashes.value().begin(), args.blobVersionedHashes.value().end());
  return results::ok(std::move(tx));
}

}  // namespace execution_chain
