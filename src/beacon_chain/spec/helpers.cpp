/*
 * Binds an object root to a purpose, a fork version and a chain, so a signature made for one does
 * not verify for another. The compute_signing_root overloads for containers hash their object and
 * end in the one that takes a root.
 */
#include "beacon_chain/spec/helpers.hpp"

#include <cstring>

#include "beacon_chain/spec/datatypes/gloas.hpp"
#include "ssz_serialization/digest.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {

Eth2Domain compute_domain(const DomainType& domainType, const Version& forkVersion,
                          const Eth2Digest& genesisValidatorsRoot) {
  Eth2Digest forkDataRoot = computeForkDataRoot(forkVersion, genesisValidatorsRoot);
  Eth2Domain out;
  // 4 bytes of type and 28 of the root fill the 32-byte domain exactly; the root's last 4 bytes
  // are dropped.
  std::memcpy(out.data.data(), domainType.data.data(), 4);
  std::memcpy(out.data.data() + 4, forkDataRoot.data.data(), 28);
  return out;
}

Eth2Digest compute_signing_root(const Eth2Digest& objectRoot, const Eth2Domain& domain) {
  return ssz_serialization::digest(objectRoot.data, domain.data);
}

Eth2Digest compute_signing_root(const BeaconBlockHeader& header, const Eth2Domain& domain) {
  return compute_signing_root(ssz_serialization::hashTreeRoot(header), domain);
}

Eth2Digest compute_signing_root(const PayloadAttestationData& data, const Eth2Domain& domain) {
  return compute_signing_root(ssz_serialization::hashTreeRoot(data), domain);
}

Eth2Digest syncCommitteeSigningRoot(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot,
                                    const BeaconBlockHeader& attestedHeader, Slot signatureSlot) {
  // Slot 0 has no slot before it and stays at epoch 0. With 32 slots per epoch, signature slot 64
  // gives slot 63 and so epoch 1, not 2.
  Epoch epoch = epochOf(signatureSlot == 0 ? 0 : signatureSlot - 1);
  auto domain = compute_domain(DOMAIN_SYNC_COMMITTEE, forkVersionAtEpoch(cfg, epoch), genesisValidatorsRoot);
  return compute_signing_root(attestedHeader, domain);
}

}  // namespace beacon_chain
