// A beacon REST SSZ body of one light-client object under an announced fork
// (first byte: the fork, second: the object kind). Every input decodes to an
// object that passes the fork check or gives the decoding error's text; a
// decoded object encodes back to bytes that decode to the same object.
#include <cstdint>
#include <cstdlib>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace {

using namespace beacon_chain;

template <class T>
void run(std::span<const uint8_t> body, ConsensusFork fork, const RuntimeConfig& cfg) {
  auto obj = rest_bodies::sszObject<T>(body, fork, cfg);
  if (!obj) return;
  obj.value().visit(
      [&](auto, const auto& payload) {
        auto again = rest_bodies::sszObject<T>(ssz_serialization::encode(payload), fork, cfg);
        if (!again || !(again.value() == obj.value())) std::abort();
      },
      [] { std::abort(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  if (size < 2) return 0;
  const auto fork = static_cast<ConsensusFork>(data[0] % (static_cast<uint8_t>(lastConsensusFork) + 1));
  const std::span<const uint8_t> body(data + 2, size - 2);
  switch (data[1] % 3) {
    case 0: run<ForkedLightClientBootstrap>(body, fork, cfg); break;
    case 1: run<ForkedLightClientFinalityUpdate>(body, fork, cfg); break;
    default: run<ForkedLightClientOptimisticUpdate>(body, fork, cfg); break;
  }
  return 0;
}
