// A beacon REST JSON body (first byte: which answer it is read as): a
// finality or optimistic update, or the server's error message. The decoders never raise for any input; they give
// the value or the serialization error kind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "beacon_chain/spec/eth2_apis/eth2_rest_answers.hpp"

namespace {

template <class T>
void run(std::span<const uint8_t> body) {
  auto r = beacon_chain::decodeBytes(std::type_identity<T>{}, body, results::none());
  if (r.isErr() && r.error() != beacon_chain::JsonBodyError::Serialization) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_chain;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: run<ForkedLightClientFinalityUpdate>(body); break;
    case 1: run<ForkedLightClientOptimisticUpdate>(body); break;
    default: run<RestErrorMessage>(body); break;
  }
  return 0;
}
