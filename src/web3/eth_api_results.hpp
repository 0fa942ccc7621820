#pragma once
// How the typed Ethereum client calls read an answer's "result" text and
// write their parameters. Results are read leniently (unknown and null
// members skipped, nothing required, trailing commas, comments, leading
// fractions and "+" signs accepted); a result that does not decode fails
// with ResultDecodeError, whose message is the reader's text for an input
// named "result".

#include <string>
#include <vector>

#include "json_rpc/errors.hpp"
#include "serialization/errors.hpp"
#include "web3/conversions.hpp"
#include "web3/eth_api_types.hpp"

namespace web3 {

using json_rpc::JsonString;

// Receipts of a block: absent for null; a null entry holds no receipt.
using ReceiptListOpt = Opt<std::vector<ReceiptObjectRef>>;
// The same read for what the receipts root covers; a null entry is none.
using ReceiptContentsOpt = Opt<std::vector<Opt<ReceiptContent>>>;

// The EthJson text of one parameter.
template <class T>
JsonString paramText(const T& value) {
  return JsonString{encodeEth(value)};
}

// Decodes a raw result into T. Raises: ResultDecodeError, which takes the
// text over rather than copying what may be a very large answer.
template <class T>
T decodeResult(JsonString raw) {
  try {
    return decodeEth<T>(raw.text);
  } catch (const serialization::SerializationError& e) {
    throw json_rpc::ResultDecodeError(e.formatMsg("result"), std::move(raw), std::current_exception());
  }
}
// A null entry is a receipt the server lacks, kept as an empty reference.
template <>
ReceiptListOpt decodeResult<ReceiptListOpt>(JsonString raw);
template <>
ReceiptContentsOpt decodeResult<ReceiptContentsOpt>(JsonString raw);

}  // namespace web3
