#include "web3/eth_api_results.hpp"

#include "json_serialization/json.hpp"

namespace web3 {
namespace {

// The receipts of a block, read by the call's own rule: a null entry is a
// receipt the server does not have, kept as an empty reference (or none).
template <class List>
struct ReceiptListAnswer {
  List receipts;
};

}  // namespace
}  // namespace web3

namespace json_serialization {
template <class List>
struct JsonCodec<web3::EthJson, web3::ReceiptListAnswer<List>> {
  static void read(web3::EthReader& r, web3::ReceiptListAnswer<List>& v) {
    v.receipts = results::none();
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    typename List::ValueType list;
    r.parseArray([&] {
      r.chargeDecoded(sizeof(list.front()));
      list.emplace_back();
      if (r.tokKind() == JsonValueKind::Null) {
        r.parseNull();
      } else if constexpr (std::is_same_v<List, web3::ReceiptListOpt>) {
        web3::detail::readRecordRef(r, list.back());
      } else {
        if (r.tokKind() != JsonValueKind::Object) r.raiseUnexpectedValue("'{' expected");
        list.back() = results::ok(web3::ReceiptContent{});
        web3::detail::readRecord(r, list.back().value());
      }
    });
    v.receipts = results::ok(std::move(list));
  }
};
}  // namespace json_serialization

namespace web3 {

template <>
ReceiptListOpt decodeResult<ReceiptListOpt>(JsonString raw) {
  return decodeResult<ReceiptListAnswer<ReceiptListOpt>>(std::move(raw)).receipts;
}

template <>
ReceiptContentsOpt decodeResult<ReceiptContentsOpt>(JsonString raw) {
  return decodeResult<ReceiptListAnswer<ReceiptContentsOpt>>(std::move(raw)).receipts;
}

}  // namespace web3
