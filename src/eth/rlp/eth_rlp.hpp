#pragma once
// The RLP encodings of the execution records (the overrides of the codec
// derived from their descriptions) and the operations built on them.
//
// Encoding a type-5 transaction or receipt, or one of an unknown type, has no
// result: the public operations below check the type first and return an
// error; the writer templates treat such a record as a broken caller.

#include <span>
#include <string>
#include <string_view>

#include "eth/common/eth_types.hpp"
#include "eth/rlp/deposit_tx.hpp"
#include "eth/rlp/hash_writer.hpp"
#include "eth/rlp/record_codec.hpp"

namespace eth {

// Why a record has no encoding, hash or signing hash. The causes are the
// caller's record, not bytes from outside: a header whose optional tail has a
// gap, or a type this system does not encode.
enum class RlpEncodeErrorKind : uint8_t {
  optionalFieldGap,        // a header's optional field is present after an absent one; `field` names the absent one
  unsupportedTxType,       // a transaction type with no encoding (5, or unknown); `type` is its byte
  unsupportedReceiptType,  // likewise for a receipt
  invalidLegacyV,          // a legacy signature's V is none of 27, 28 or 35 and above
  unsignedDeposit,         // a deposit transaction, which carries no signature to hash
};
std::string_view enumName(RlpEncodeErrorKind k) noexcept;

struct RlpEncodeError {
  RlpEncodeErrorKind kind;
  std::string_view field{};  // optionalFieldGap: the first absent field (a name with static storage)
  uint8_t type = 0;          // unsupportedTxType, unsupportedReceiptType: the type byte
  bool operator==(const RlpEncodeError&) const = default;
};
// The text logs and errors show ("`missing == nil` blobGasUsed expected",
// "appendTxPayload: Unsupported tx type 5", ...).
void appendText(std::string& out, const RlpEncodeError& e);

// ---- header ---------------------------------------------------------------------

// The optional tail must be an unbroken run from baseFeePerGas; on a break
// the error names the first absent field.
results::Result<void, RlpEncodeError> validateOptionalFields(const Header& h);
// 15 plus the number of present optional fields.
size_t countFieldsRuntime(const Header& h);

template <class W>
void appendRlpCustom(W& w, const Header& h) {
  rlpAppendFields<true>(w, h);
}
inline void readRlpCustom(Rlp& r, Header& h) { rlpReadFields<true>(r, h); }

// The block hash: one length pass with a two-slot tracker, one hash pass.
results::Result<Hash32, RlpEncodeError> computeRlpHash(const Header& h);
results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Header& h);
// A header from its RLP; a malformed or non-canonical one is an error.
results::Result<Header, RlpDecodeError> decodeHeader(std::span<const uint8_t> bytes);

// ---- transactions -----------------------------------------------------------------

// Whether records of this type have an encoding.
results::Result<void, RlpEncodeError> checkTxType(TxType t);
results::Result<void, RlpEncodeError> checkReceiptType(TxType t);

// The types of L1 transactions and receipts that have an encoding.
inline bool isEncodableType(TxType t) noexcept { return static_cast<uint8_t>(t) <= 6 && t != TxType::TxType5; }
// Those and the L2's deposits.
inline bool hasEncoding(TxType t) noexcept { return isEncodableType(t) || t == TxType::TxDeposit; }

namespace tx_rlp {
template <class W>
void appendFees1559(W& w, const Transaction& tx) {
  w.append(tx.maxPriorityFeePerGas);
  w.append(tx.maxFeePerGas);
}

// With `withSignature` false, the list the sender signs (no V, R, S).
template <class W>
void appendTxPayload(W& w, const Transaction& tx, bool withSignature = true) {
  const size_t sig = withSignature ? 0 : 3;
  switch (tx.txType) {
    case TxType::TxEip2930:
      w.startList(11 - sig);
      w.append(tx.chainId);
      w.writeInt(tx.nonce);
      w.append(tx.gasPrice);
      w.writeInt(tx.gasLimit);
      rlpAppend(w, tx.to);
      w.append(tx.value);
      w.writeBlob(tx.payload);
      rlpAppend(w, tx.accessList);
      break;
    case TxType::TxEip1559:
    case TxType::TxEip4844:
    case TxType::TxEip7702:
      w.startList((tx.txType == TxType::TxEip1559 ? 12 : tx.txType == TxType::TxEip4844 ? 14 : 13) - sig);
      w.append(tx.chainId);
      w.writeInt(tx.nonce);
      appendFees1559(w, tx);
      w.writeInt(tx.gasLimit);
      rlpAppend(w, tx.to);
      w.append(tx.value);
      w.writeBlob(tx.payload);
      rlpAppend(w, tx.accessList);
      if (tx.txType == TxType::TxEip4844) {
        w.append(tx.maxFeePerBlobGas);
        rlpAppend(w, tx.versionedHashes);
      } else if (tx.txType == TxType::TxEip7702) {
        rlpAppend(w, tx.authorizationList);
      }
      break;
    case TxType::TxEip8141:
      w.startList(8);
      w.append(tx.chainId);
      rlpAppend(w, tx.nonceKeys);
      w.writeInt(tx.nonce);
      w.writeBlob(tx.sender.span());
      w.startList(tx.frames.size());
      for (const TransactionFrame& f : tx.frames) {
        w.startList(6);
        w.writeInt(f.mode);
        w.writeInt(f.flags);
        rlpAppend(w, f.target);
        w.startList(2);
        w.writeInt(f.gasLimit);
        w.writeInt(f.stateGasLimit);
        w.append(f.value);
        w.writeBlob(f.data);
      }
      rlpAppend(w, tx.signatures);
      w.startList(3);
      appendFees1559(w, tx);
      w.append(tx.maxFeePerBlobGas);
      rlpAppend(w, tx.versionedHashes);
      return;
    default: SVP_ASSERT(false, "appendTxPayload: Unsupported tx type 5");
  }
  if (!withSignature) return;
  w.writeInt(tx.V);
  w.append(tx.R);
  w.append(tx.S);
}

template <class W>
void appendTxLegacy(W& w, const Transaction& tx) {
  w.startList(9);
  w.writeInt(tx.nonce);
  w.append(tx.gasPrice);
  w.writeInt(tx.gasLimit);
  rlpAppend(w, tx.to);
  w.append(tx.value);
  w.writeBlob(tx.payload);
  w.writeInt(tx.V);
  w.append(tx.R);
  w.append(tx.S);
}
}  // namespace tx_rlp

// The envelope: a bare list for legacy, else the type byte and the list.
template <class W>
void appendRlpCustom(W& w, const Transaction& tx) {
  if (tx.txType == TxType::TxLegacy) return tx_rlp::appendTxLegacy(w, tx);
  w.appendDetached(static_cast<uint8_t>(tx.txType));
  if (tx.txType == TxType::TxDeposit) return tx_rlp::appendDepositTx(w, tx);
  tx_rlp::appendTxPayload(w, tx);
}

results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Transaction& tx);
// The transaction hash: Keccak-256 of the envelope.
results::Result<Hash32, RlpEncodeError> computeRlpHash(const Transaction& tx);
// The hash the sender signed (legacy: with the chain id when V carries one).
results::Result<Hash32, RlpEncodeError> txSigningHash(const Transaction& tx);
// A transaction from its envelope (legacy list, or type byte and list);
// types 1 to 4 and 6. Anything else is an error.
results::Result<Transaction, RlpDecodeError> decodeTransaction(std::span<const uint8_t> bytes);
// A transaction as a client submits it: its envelope, or a blob transaction
// in its network form (type 3, then [transaction, ... the blobs, their
// commitments and proofs]); with the envelope alone, which the hash covers.
struct SubmittedTransaction {
  Transaction tx;
  std::vector<uint8_t> envelope;
};
results::Result<SubmittedTransaction, RlpDecodeError> decodeSubmittedTransaction(std::span<const uint8_t> bytes);

// ---- authorizations ---------------------------------------------------------------

// Keccak-256 of 0x05 and [chainId, address, nonce].
Hash32 rlpHashForSigning(const Authorization& a);

// ---- receipts ---------------------------------------------------------------------

template <class W>
void appendRlpCustom(W& w, const Receipt& rec) {
  SVP_ASSERT(hasEncoding(rec.receiptType), "append: Unsupported receipt type 5");
  if (rec.receiptType != TxType::TxLegacy) w.appendDetached(static_cast<uint8_t>(rec.receiptType));
  if (rec.receiptType == TxType::TxEip8141) {
    w.startList(3);
    w.writeInt(rec.cumulativeGasUsed);
    w.writeBlob(rec.payer.span());
    w.startList(rec.frameReceipts.size());
    for (const FrameReceipt& f : rec.frameReceipts) {
      w.startList(3);
      w.writeInt(f.status);
      w.startList(2);
      w.writeInt(f.gasUsed);
      w.writeInt(f.stateGasUsed);
      rlpAppend(w, f.logs);
    }
    return;
  }
  const bool depositTail = tx_rlp::depositReceiptTail(rec);
  w.startList(depositTail ? 6 : 4);
  if (rec.isHash) w.writeBlob(rec.hash.span());
  else w.writeInt(rec.status ? 1 : 0);
  w.writeInt(rec.cumulativeGasUsed);
  w.writeBlob(rec.logsBloom.span());
  rlpAppend(w, rec.logs);
  if (depositTail) tx_rlp::appendDepositReceiptTail(w, rec);
}

results::Result<std::vector<uint8_t>, RlpEncodeError> encode(const Receipt& r);

// ---- withdrawals ------------------------------------------------------------------

std::vector<uint8_t> encode(const Withdrawal& w);

}  // namespace eth
