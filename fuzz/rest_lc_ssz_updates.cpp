// A beacon REST SSZ body of the chunked light-client updates list, read
// with the mainnet fork digests. Every input gives a list of checked updates
// or the decoding error's text; each update encodes back into a chunk, and
// the chunks together decode to the same list.
#include <cstdint>
#include <cstdlib>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_bodies.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace beacon_chain;
  static const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  static const auto digests = ForkDigests::init(cfg, builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot);
  auto decoded = rest_bodies::sszUpdates(std::span<const uint8_t>(data, size), cfg, *digests);
  if (!decoded) return 0;
  const auto& list = decoded.value();
  std::vector<uint8_t> again;
  for (const auto& u : list) {
    u.visit(
        [&](auto, const auto& payload) {
          const auto bytes = ssz_serialization::encode(payload);
          const uint64_t len = bytes.size() + 4;
          for (int i = 0; i < 8; ++i) again.push_back(static_cast<uint8_t>(len >> (8 * i)));
          const auto fork = consensusForkAtEpoch(cfg, epochOf(payload.attested_header.beacon.slot));
          const auto d = atConsensusFork(*digests, fork);
          again.insert(again.end(), d.data.begin(), d.data.end());
          again.insert(again.end(), bytes.begin(), bytes.end());
        },
        [] { std::abort(); });
  }
  auto back = rest_bodies::sszUpdates(again, cfg, *digests);
  if (!back || !(back.value() == list)) std::abort();
  return 0;
}
