/*
 * Converts transactions between their JSON-RPC form and the execution form that can be encoded,
 * hashed and checked. On the way in, toTransaction copies what the object claims and leaves the
 * proof to a later comparison: checkTxHash compares with one hash, while toTransactions prepares a
 * whole block's list for its root. On the way out, bindTransaction writes a fresh object from an
 * execution transaction, computing the hash, sender and price paid instead of copying them.
 * Failures come back as verification errors, or as false from checkTxHash. The functions keep no
 * state between calls.
 */
#include "verified_proxy/engine/transactions.hpp"

#include <cstring>

#include "eth/rlp/eth_rlp.hpp"
#include "execution_chain/transaction.hpp"
#include "results/try.hpp"

namespace verified_proxy {

using results::err;
using results::ok;

namespace {

constexpr uint64_t kDepositType = static_cast<uint64_t>(eth::TxType::TxDeposit);

// Only the fields a deposit's encoding holds; a deposit without its source
// hash is no deposit.
EngineResult<eth::Transaction> toDeposit(const web3::TransactionObject& tx) {
  if (!tx.sourceHash) return err(verificationError("a deposit transaction has no sourceHash"));
  eth::Transaction t;
  t.txType = eth::TxType::TxDeposit;
  t.sourceHash = *tx.sourceHash;
  t.sender = tx.from;
  t.to = tx.to;
  // An absent mint counts as zero, and an absent system flag below as false.
  t.mint = tx.mint ? *tx.mint : UInt256{};
  t.value = tx.value;
  t.gasLimit = web3::toU64(tx.gas);
  t.isSystemTx = tx.isSystemTx && tx.isSystemTx->set;
  t.payload = tx.input;
  return ok(std::move(t));
}

}  // namespace

// A field the object omits is not refused here: it goes in as zero or empty, and only a comparison
// with a known hash or root can show that it was needed.
EngineResult<eth::Transaction> toTransaction(const web3::TransactionObject& tx, Deposits deposits) {
  eth::Transaction t;
  const uint64_t type = tx.type ? web3::toU64(*tx.type) : 0;
  // Must come before the bound below, which refuses the deposit type; where deposits are not
  // accepted, the type falls through to that refusal.
  if (type == kDepositType && deposits == Deposits::Accepted) return toDeposit(tx);
  // Passing this bound does not mean the type can be encoded: callers that hash the result ask
  // eth::hasEncoding as well.
  if (type > 6) return err(verificationError("unknown transaction type " + std::to_string(type)));
  t.txType = static_cast<eth::TxType>(type);
  t.chainId = tx.chainId ? *tx.chainId : UInt256{};
  t.nonce = web3::toU64(tx.nonce);
  t.gasPrice = tx.gasPrice;
  t.maxPriorityFeePerGas = tx.maxPriorityFeePerGas ? *tx.maxPriorityFeePerGas : UInt256{};
  t.maxFeePerGas = tx.maxFeePerGas ? *tx.maxFeePerGas : UInt256{};
  t.gasLimit = web3::toU64(tx.gas);
  t.to = tx.to;
  t.value = tx.value;
  t.payload = tx.input;
  if (tx.accessList) t.accessList = *tx.accessList;
  t.maxFeePerBlobGas = tx.maxFeePerBlobGas ? *tx.maxFeePerBlobGas : UInt256{};
  if (tx.blobVersionedHashes) t.versionedHashes.assign(tx.blobVersionedHashes->begin(), tx.blobVersionedHashes->end());
  if (tx.authorizationList) t.authorizationList = *tx.authorizationList;
  // The signature's parity is taken from `v` for typed transactions too; the object's yParity is
  // not read.
  t.V = web3::toU64(tx.v);
  t.R = tx.r;
  t.S = tx.s;
  return ok(std::move(t));
}

// Keeps the block's order, because a transaction's index is its key in the transactions trie. An
// empty block gives an empty list.
EngineResult<std::vector<eth::Transaction>> toTransactions(std::span<const web3::TxOrHash> txs, Deposits deposits) {
  std::vector<eth::Transaction> out;
  out.reserve(txs.size());
  for (const auto& entry : txs) {
    if (entry.kind == web3::TxOrHashKind::tohHash)
      return err(verificationError("cannot construct a transaction trie using only txhashes"));
    if (!entry.tx) return err(verificationError("a transaction entry of the block is empty"));
    auto t = toTransaction(*entry.tx, deposits);
    SVP_TRY(t);
    if (!eth::hasEncoding(t->txType))
      return err(
          verificationError("transaction type " + std::to_string(static_cast<int>(t->txType)) + " has no encoding"));
    out.push_back(std::move(*t));
  }
  return ok(std::move(out));
}

bool checkTxHash(const web3::TransactionObject& txObj, const Hash32& txHash, Deposits deposits) {
  auto t = toTransaction(txObj, deposits);
  if (!t || !eth::hasEncoding(t->txType)) return false;
  auto h = eth::computeRlpHash(*t);
  return h && *h == txHash;
}

// Lays the signature out as 65 bytes, r, then s, then the recovery id, and recovers the address
// from it and the signing hash.
EngineResult<Address> recoverTxSender(const eth::Transaction& tx) {
  auto signing = eth::txSigningHash(tx);
  if (!signing) return err(verificationError("a transaction has no signing hash: " + results::textOf(signing.error())));
  uint64_t recid;
  if (tx.txType == eth::TxType::TxLegacy) {
    // From EIP-155 on, v is 35 + 2 * chain id + parity: 37 gives 0 and 38 gives 1. Before it, 27
    // gives 0 and 28 gives 1. A v below 27 wraps round to a huge number, and 29 to 34 give 2 to 7,
    // so the check below refuses them all.
    recid = tx.V >= 35 ? (tx.V - 35) % 2 : tx.V - 27;
  } else {
    recid = tx.V;
  }
  if (recid > 1) return err(verificationError("a transaction's signature has an invalid v"));
  std::array<uint8_t, 65> raw{};
  const auto r = uint256::toBytesBE(tx.R);
  const auto s = uint256::toBytesBE(tx.S);
  std::memcpy(raw.data(), r.data(), 32);
  std::memcpy(raw.data() + 32, s.data(), 32);
  raw[64] = static_cast<uint8_t>(recid);
  auto sig = secp256k1::SkRecoverableSignature::fromRaw(raw);
  if (sig.isErr()) return err(verificationError("a transaction's signature is malformed"));
  auto sender = execution_chain::transaction::recoverSenderCached(*signing, sig.value());
  if (!sender) return err(verificationError("the sender of a transaction does not recover"));
  return ok(*sender);
}

// With base fee 100 and tip 2, a fee cap of 110 gives 102 and a cap of 101 gives 101. Without a
// base fee the cap itself is the answer.
UInt256 effectiveGasPrice(const eth::Transaction& tx, const results::Opt<UInt256>& baseFee) {
  if (tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930) return tx.gasPrice;
  if (!baseFee) return tx.maxFeePerGas;
  const UInt256 tipped = *baseFee + tx.maxPriorityFeePerGas;
  // A sum smaller than the base fee has wrapped past 256 bits; the true sum is then above any cap,
  // so the cap applies.
  return tipped < *baseFee || tx.maxFeePerGas < tipped ? tx.maxFeePerGas : tipped;
}

// Everything is built in `out` and moved into `obj` last, so a failure leaves `obj` as it was.
EngineResult<void> bindTransaction(web3::TransactionObject& obj, const eth::Transaction& tx, const TxPlace& place) {
  auto hash = eth::computeRlpHash(tx);
  if (!hash) return err(verificationError("a transaction has no encoding: " + results::textOf(hash.error())));
  const bool deposit = tx.txType == eth::TxType::TxDeposit;
  auto sender = deposit ? EngineResult<Address>(ok(tx.sender)) : recoverTxSender(tx);
  SVP_TRY(sender);
  using web3::Quantity;
  const auto type = static_cast<uint8_t>(tx.txType);
  web3::TransactionObject out;
  out.hash = *hash;
  out.nonce = Quantity{tx.nonce};
  out.blockHash = ok(place.blockHash);
  out.blockNumber = ok(Quantity{place.blockNumber});
  out.blockTimestamp = ok(Quantity{place.blockTimestamp});
  out.transactionIndex = ok(Quantity{place.index});
  out.from = *sender;
  out.to = tx.to;
  out.value = tx.value;
  out.gasPrice = deposit ? UInt256{} : effectiveGasPrice(tx, place.baseFee);
  out.gas = Quantity{tx.gasLimit};
  out.input = tx.payload;
  out.v = Quantity{tx.V};
  out.r = tx.R;
  out.s = tx.S;
  out.type = ok(Quantity{type});
  // A deposit, and a legacy transaction with v below 35, get no chainId. A legacy v of 37 or 38
  // gives chain id 1, the division dropping the parity.
  if (deposit) {
    out.sourceHash = ok(tx.sourceHash);
    out.mint = ok(tx.mint);
    out.isSystemTx = ok(web3::DepositFlag{tx.isSystemTx});
    // Unsigned: OP-stack servers answer a zero signature with "yParity": "0x0".
    out.yParity = ok(Quantity{0});
  } else if (tx.txType == eth::TxType::TxLegacy) {
    // A legacy signature carries the chain id in v from EIP-155 on.
    if (tx.V >= 35) out.chainId = ok(UInt256((tx.V - 35) / 2));
  } else {
    out.chainId = ok(tx.chainId);
    // V is the bare parity here; recoverTxSender has already refused a value above 1.
    out.yParity = ok(Quantity{tx.V});
    out.accessList = ok(tx.accessList);
  }
  // The deposit type's number is above the fee-market types', so the comparison alone would let it
  // in.
  if (!deposit && type >= static_cast<uint8_t>(eth::TxType::TxEip1559)) {
    out.maxFeePerGas = ok(tx.maxFeePerGas);
    out.maxPriorityFeePerGas = ok(tx.maxPriorityFeePerGas);
  }
  if (tx.txType == eth::TxType::TxEip4844) {
    out.maxFeePerBlobGas = ok(tx.maxFeePerBlobGas);
    out.blobVersionedHashes = ok(web3::Hash32List(tx.versionedHashes.begin(), tx.versionedHashes.end()));
  }
  if (tx.txType == eth::TxType::TxEip7702) out.authorizationList = ok(tx.authorizationList);
  obj = std::move(out);
  return ok();
}

}  // namespace verified_proxy
