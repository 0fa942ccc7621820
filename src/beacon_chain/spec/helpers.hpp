#pragma once
// Signing domains and signing roots: what a consensus BLS signature signs.

#include <string_view>

#include "beacon_chain/spec/forks.hpp"
#include "serialization/record.hpp"
#include "ssz_serialization/light_client.hpp"

namespace beacon_chain {

using ssz_serialization::BeaconBlockHeader;

constexpr DomainType domainType(uint8_t first) { return DomainType{{first, 0, 0, 0}}; }
inline constexpr DomainType DOMAIN_BEACON_PROPOSER = domainType(0x00);
inline constexpr DomainType DOMAIN_BEACON_ATTESTER = domainType(0x01);
inline constexpr DomainType DOMAIN_RANDAO = domainType(0x02);
inline constexpr DomainType DOMAIN_DEPOSIT = domainType(0x03);
inline constexpr DomainType DOMAIN_VOLUNTARY_EXIT = domainType(0x04);
inline constexpr DomainType DOMAIN_SELECTION_PROOF = domainType(0x05);
inline constexpr DomainType DOMAIN_AGGREGATE_AND_PROOF = domainType(0x06);
inline constexpr DomainType DOMAIN_SYNC_COMMITTEE = domainType(0x07);
inline constexpr DomainType DOMAIN_SYNC_COMMITTEE_SELECTION_PROOF = domainType(0x08);
inline constexpr DomainType DOMAIN_CONTRIBUTION_AND_PROOF = domainType(0x09);
inline constexpr DomainType DOMAIN_BLS_TO_EXECUTION_CHANGE = domainType(0x0a);
inline constexpr DomainType DOMAIN_BEACON_BUILDER = domainType(0x0b);
inline constexpr DomainType DOMAIN_PTC_ATTESTER = domainType(0x0c);
inline constexpr DomainType DOMAIN_BUILDER_DEPOSIT = domainType(0x0e);

// The gloas payload attestation's signed data (datatypes/gloas.hpp).
struct PayloadAttestationData;

// The domain type followed by the first 28 bytes of the fork data root.
Eth2Domain compute_domain(const DomainType& domainType, const Version& forkVersion,
                          const Eth2Digest& genesisValidatorsRoot);

// hash_tree_root(SigningData{hash_tree_root(object), domain}).
Eth2Digest compute_signing_root(const Eth2Digest& objectRoot, const Eth2Domain& domain);
Eth2Digest compute_signing_root(const BeaconBlockHeader& header, const Eth2Domain& domain);
Eth2Digest compute_signing_root(const PayloadAttestationData& data, const Eth2Domain& domain);

// The message a sync committee signs for an attested header: the fork version
// is the one in force at the epoch of (signatureSlot - 1).
Eth2Digest syncCommitteeSigningRoot(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot,
                                    const BeaconBlockHeader& attestedHeader, Slot signatureSlot);

}  // namespace beacon_chain
