// Reads arbitrary bytes with each EthJson record reader (the first byte
// picks the reader) and with the ABI decoder. Every input either reads or
// raises a reader error; what reads is written, and the written text reads
// back and writes again to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serialization/errors.hpp"
#include "web3/conversions.hpp"
#include "web3/decoding.hpp"

namespace {

using namespace web3;

template <class T>
void check(std::string_view text) {
  std::string first;
  try {
    first = encodeEth(decodeEth<T>(text));
  } catch (const serialization::SerializationError&) {
    return;
  }
  std::string second = encodeEth(decodeEth<T>(first));  // must not raise
  if (first != second) {
    std::fprintf(stderr, "written text does not read back:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
}

void checkAbi(std::string_view bytes) {
  auto d = initAbiDecoder(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 4);
  try {
    decodeTuple<uint32_t, uint64_t, eth::Address>(d);
    decodeTuple<eth::Bytes32, uint256::UInt256>(d);
  } catch (const serialization::SerializationError&) {
  }
  if (d.pos < 0 || static_cast<size_t>(d.pos) > d.data.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 15) {
    case 0: check<BlockObjectRef>(text); break;
    case 1: check<TransactionObjectRef>(text); break;
    case 2: check<ReceiptObjectRef>(text); break;
    case 3: check<std::vector<ReceiptObjectRef>>(text); break;
    case 4: check<std::vector<LogObject>>(text); break;
    case 5: check<ProofResponse>(text); break;
    case 6: check<FeeHistoryResult>(text); break;
    case 7: check<AccessListResult>(text); break;
    case 8: check<TransactionArgs>(text); break;
    case 9: check<FilterOptions>(text); break;
    case 10: check<RtBlockIdentifier>(text); break;
    case 11: check<std::vector<double>>(text); break;
    case 13: check<StateOverrideSet>(text); break;
    case 14: check<std::vector<StorageKey>>(text); break;
    default: checkAbi(text); break;
  }
  return 0;
}
