// Reads arbitrary bytes as the "result" text of each answer an execution
// backend can send (the first byte chooses the call). Every input either
// decodes or fails with ResultDecodeError holding the raw text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_rpc/errors.hpp"
#include "web3/eth_api_results.hpp"

namespace {

template <class T>
void decodeOne(const json_rpc::JsonString& raw) {
  try {
    T value = web3::decodeResult<T>(raw);
    (void)value;
  } catch (const json_rpc::ResultDecodeError& e) {
    if (e.result.text != raw.text || e.message().rfind("result(", 0) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  json_rpc::JsonString raw{std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  switch (data[0] % 11) {
    case 0: decodeOne<web3::UInt256>(raw); break;
    case 1: decodeOne<web3::BlockObjectRef>(raw); break;
    case 2: decodeOne<web3::ProofResponse>(raw); break;
    case 3: decodeOne<web3::AccessListResult>(raw); break;
    case 4: decodeOne<web3::Bytes>(raw); break;
    case 5:
      decodeOne<web3::ReceiptListOpt>(raw);
      decodeOne<web3::ReceiptContentsOpt>(raw);
      break;
    case 6: decodeOne<web3::ReceiptObjectRef>(raw); break;
    case 7: decodeOne<web3::TransactionObjectRef>(raw); break;
    case 8: decodeOne<std::vector<web3::LogObject>>(raw); break;
    case 9: decodeOne<web3::FeeHistoryResult>(raw); break;
    default: decodeOne<web3::Hash32>(raw); break;
  }
  return 0;
}
