/*
 * Decodes transactions as L2 blocks hold them: a leading deposit type byte selects the deposit
 * reader, and all other input, empty input included, goes to decodeTransaction. The reader throws
 * on a bad field, and decodeL2Transaction turns an RlpError into an error result.
 */
#include "eth/rlp/deposit_tx.hpp"

#include "eth/rlp/eth_rlp.hpp"

namespace eth {

namespace {

Transaction readDeposit(Rlp& top) {
  Transaction tx;
  tx.txType = TxType::TxDeposit;
  Rlp it = top.readListPayload();
  // Runs before each field, so a short list fails with this message.
  auto need = [&]() -> Rlp& {
    if (!it.hasData()) throw RlpTrailingItems("a deposit has fewer than its eight fields");
    return it;
  };
  tx.sourceHash = need().readFixed<32>();
  tx.sender = need().readFixed<20>();
  rlpRead(need(), tx.to);
  tx.mint = need().readUInt256();
  tx.value = need().readUInt256();
  tx.gasLimit = need().readUint64();
  const uint8_t system = need().readUint8();
  if (system > 1) throw RlpTypeMismatch("a deposit's system flag is neither 0 nor 1");
  tx.isSystemTx = system == 1;
  tx.payload = need().readBytes();
  if (it.hasData()) throw RlpTrailingItems("a deposit has more than its eight fields");
  return tx;
}

}  // namespace

results::Result<Transaction, RlpDecodeError> decodeL2Transaction(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] != static_cast<uint8_t>(TxType::TxDeposit)) return decodeTransaction(bytes);
  // The type byte stands outside the RLP, so the list starts at index 1.
  Rlp r(bytes.subspan(1));
  try {
    if (!r.isList()) throw RlpTypeMismatch("expected list");
    Transaction tx = readDeposit(r);
    if (r.hasData())
      return results::err(RlpDecodeError{RlpDecodeErrorKind::trailingBytes, "trailing bytes after the RLP item"});
    return results::ok(std::move(tx));
  } catch (const RlpError& e) {
    return results::err(rlpDecodeError(e));
  }
}

}  // namespace eth
