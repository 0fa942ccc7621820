// A beacon REST JSON body (first byte: which answer it is read as): a
// bootstrap, finality or optimistic update, the list of updates, or the
// server's error message. The decoders never raise for any input; they give
// the value or one of their fixed error texts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"

namespace {

template <class T>
void run(std::span<const uint8_t> body) {
  auto r = beacon_chain::decodeBytes<T>(body, std::nullopt);
  if (r.isErr() && r.error() != "Serialization error") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_chain;
  if (size < 1) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: run<ForkedLightClientBootstrap>(body); break;
    case 1: run<ForkedLightClientFinalityUpdate>(body); break;
    case 2: run<ForkedLightClientOptimisticUpdate>(body); break;
    case 3: run<std::vector<ForkedLightClientUpdate>>(body); break;
    default: run<RestErrorMessage>(body); break;
  }
  return 0;
}
