// Transactions from untrusted backends, deposits of an L2 block included: a
// decoded transaction must re-encode to exactly its input and hash to the
// Keccak of it; everything else (unknown or refused types, bad RLP) is an
// error value. The L1 decoder reads no deposit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "eth/rlp/eth_rlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto tx = eth::decodeL2Transaction(in);
  if (tx.isErr()) return 0;
  if (tx.value().txType == eth::TxType::TxDeposit && eth::decodeTransaction(in).isOk()) std::abort();
  auto enc = eth::encode(tx.value());
  if (enc.isErr()) std::abort();
  if (enc.value().size() != size || !std::equal(enc.value().begin(), enc.value().end(), data)) std::abort();
  if (eth::computeRlpHash(tx.value()).value() != eth::keccak256(in)) std::abort();
  (void)eth::txSigningHash(tx.value());
  return 0;
}
