// Reads arbitrary bytes as a beacon REST body of a light-client object (the
// first byte picks the kind): every input decodes or gives an error text; a
// decoded object re-encodes to SSZ that decodes back to it, and goes through
// a processor without a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "beacon_chain/gossip_processing/light_client_processor.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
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
    check(!r.error().empty());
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
  LightClientProcessorSettings s;
  s.cfg = cfg;
  s.getBeaconTime = [] { return BeaconTime{int64_t{1} << 50}; };
  Eth2Digest root;
  if constexpr (std::is_same_v<Forked, ForkedLightClientBootstrap>)
    root = obj.visit([](auto, const auto& b) { return ssz_serialization::hashTreeRoot(b.header.beacon); },
                     [] { return Eth2Digest{}; });
  s.getTrustedBlockRoot = [root] { return std::optional<Eth2Digest>(root); };
  auto p = LightClientProcessor::init(std::move(s));
  (void)p->processObject(obj, BeaconTime{int64_t{1} << 50});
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
      if (!r) check(!r.error().empty());
    }
  }
  return 0;
}
