#pragma once
// OP-stack deposit transactions (type 0x7e) and their receipts. A deposit
// is made by the L2 chain's derivation from L1 (the L1 attributes deposit
// that opens every block, and the deposits users send through the portal):
// it carries its sender and no signature, and a nonce only in its receipt.
//
// The L1 decoder (decodeTransaction) refuses type 0x7e; decodeL2Transaction
// is the one that reads it, so a deposit can only enter through the L2 side.

#include <span>

#include "eth/common/eth_types.hpp"
#include "eth/rlp/record_codec.hpp"

namespace eth {

namespace tx_rlp {

// [sourceHash, from, to, mint, value, gas, isSystemTx, data]; the type byte
// is the caller's.
template <class W>
void appendDepositTx(W& w, const Transaction& tx) {
  w.startList(8);
  w.writeBlob(tx.sourceHash.span());
  w.writeBlob(tx.sender.span());
  rlpAppend(w, tx.to);
  w.append(tx.mint);
  w.append(tx.value);
  w.writeInt(tx.gasLimit);
  w.writeInt(tx.isSystemTx ? 1 : 0);
  w.writeBlob(tx.payload);
}

// The fields a deposit receipt adds after the logs. Its hash covers the
// nonce and the version together, and only where the version is present:
// receipts of the forks before it hash as the plain four fields.
inline bool depositReceiptTail(const Receipt& rec) {
  return rec.receiptType == TxType::TxDeposit && rec.depositReceiptVersion.isSome();
}

template <class W>
void appendDepositReceiptTail(W& w, const Receipt& rec) {
  w.writeInt(rec.depositNonce.isSome() ? rec.depositNonce.value() : 0);
  w.writeInt(rec.depositReceiptVersion.value());
}

}  // namespace tx_rlp

// A transaction from its envelope as an L2 block holds it: every type the L1
// decoder reads, and deposits. A deposit with a bad field is an error.
results::Result<Transaction, RlpDecodeError> decodeL2Transaction(std::span<const uint8_t> bytes);

}  // namespace eth
