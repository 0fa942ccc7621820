// The light-client headers of capella to fulu blocks; those of gloas and
// heze are in lc_block_headers_gloas.cpp.
#include "beacon_chain/spec/lc_block_headers.hpp"

namespace beacon_chain {

ssz::capella::LightClientHeader toCapellaLightClientHeader(const lc_blocks::CapellaBlock& blck) {
  return lc_blocks_detail::withExecution<ssz::capella::LightClientHeader, lc_blocks_detail::capellaBodyIndices>(blck);
}
ssz::deneb::LightClientHeader toDenebLightClientHeader(const lc_blocks::DenebBlock& blck) {
  return lc_blocks_detail::withExecution<ssz::deneb::LightClientHeader, lc_blocks_detail::denebBodyIndices>(blck);
}
ssz::electra::LightClientHeader toElectraLightClientHeader(const electra::TrustedSignedBeaconBlock& blck) {
  return lc_blocks_detail::withExecution<ssz::electra::LightClientHeader, lc_blocks_detail::denebBodyIndices>(blck);
}

}  // namespace beacon_chain
