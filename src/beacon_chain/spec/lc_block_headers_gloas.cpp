// The light-client headers of gloas and heze blocks.
#include "beacon_chain/spec/lc_block_headers.hpp"

namespace beacon_chain {

namespace {

// One template serves both block types, as it needs just the fields their bodies share.
template <class B>
ssz::gloas::LightClientHeader gloasHeader(const B& blck) {
  Eth2Digest bodyRoot;
  // Must run before beaconHeader, since it also fills bodyRoot.
  const auto roots = lc_blocks_detail::bodyRoots<lc_blocks_detail::gloasBodyIndices>(blck.message.body, bodyRoot);
  ssz::gloas::LightClientHeader h{};
  h.beacon = lc_blocks_detail::beaconHeader(blck, bodyRoot);
  h.execution_block_hash = blck.message.body.signed_execution_payload_bid.message.parent_block_hash;
  // The requested indices are exactly the siblings of leaf 2856, nearest first, so the roots
  // already form the branch.
  h.execution_branch = roots;
  return h;
}

}  // namespace

ssz::gloas::LightClientHeader toGloasLightClientHeader(const lc_blocks::GloasBlock& blck) { return gloasHeader(blck); }
ssz::gloas::LightClientHeader toGloasLightClientHeader(const lc_blocks::HezeBlock& blck) { return gloasHeader(blck); }

}  // namespace beacon_chain
