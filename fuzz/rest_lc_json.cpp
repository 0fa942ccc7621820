// Reads arbitrary bytes as a beacon REST body of a light-client object (the
// first byte picks the kind): every input decodes or gives an error text; a
// decoded object re-encodes to SSZ that decodes back to it, and a decoded
// bootstrap goes through the store's initialisation under its own root.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace {

using namespace beacon_chain;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Forked>
void run(std::string_view text) {
  auto r = decodeVersionedLcObject<Forked>(text);
  if (!r) {
    check(!r.error().message.empty());
    return;
  }
  const Forked& obj = r.value();
  obj.visit(
      [](auto, const auto& v) {
        using T = std::remove_cvref_t<decltype(v)>;
        check(ssz_serialization::decode<T>(ssz_serialization::encode(v)) == v);
      },
      [] { check(false); });
  static const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  if constexpr (std::is_same_v<Forked, ForkedLightClientBootstrap>) {
    obj.visit(
        [](auto k, const auto& b) {
          const Eth2Digest root = ssz_serialization::hashTreeRoot(b.header.beacon);
          (void)initialize_light_client_store<decltype(k)::value>(root, b, cfg);
        },
        [] {});
  } else {
    obj.visit([](auto, const auto& u) { (void)is_valid_light_client_header(u.attested_header, cfg); }, [] {});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: run<ForkedLightClientBootstrap>(text); break;
    case 1: run<ForkedLightClientUpdate>(text); break;
    case 2: run<ForkedLightClientFinalityUpdate>(text); break;
    case 3: run<ForkedLightClientOptimisticUpdate>(text); break;
    default: {
      auto r = decodeVersionedLcUpdates(text);
      if (!r) check(!r.error().message.empty());
    }
  }
  return 0;
}
