#include "web3/eth_api_results.hpp"

#include "json_serialization/json.hpp"

namespace web3 {
namespace {

// The receipts of a block, read by the call's own rule: a null entry is a
// receipt the server does not have, kept as an empty reference.
struct ReceiptListAnswer {
  ReceiptListOpt receipts;
};

}  // namespace
}  // namespace web3

namespace json_serialization {
template <>
struct JsonCodec<web3::EthJson, web3::ReceiptListAnswer> {
  static void read(web3::EthReader& r, web3::ReceiptListAnswer& v) {
    v.receipts = results::none();
    if (r.tokKind() == JsonValueKind::Null) {
      r.parseNull();
      return;
    }
    std::vector<web3::ReceiptObjectRef> list;
    r.parseArray([&] {
      r.chargeDecoded(sizeof(web3::ReceiptObjectRef));
      list.emplace_back();
      if (r.tokKind() == JsonValueKind::Null) {
        r.parseNull();
      } else {
        web3::detail::readRecordRef(r, list.back());
      }
    });
    v.receipts = results::ok(std::move(list));
  }
};
}  // namespace json_serialization

namespace web3 {

template <>
ReceiptListOpt decodeResult<ReceiptListOpt>(JsonString raw) {
  return decodeResult<ReceiptListAnswer>(std::move(raw)).receipts;
}

}  // namespace web3
