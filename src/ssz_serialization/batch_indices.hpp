#pragma once
// The constant index lists of the light-client batches: each is the union
// of the Merkle branches one pass serves, with its loop order built at
// compile time. Heze keeps every generalized index of gloas, so its lists
// are the gloas ones.

#include <array>

#include "ssz_serialization/batch_request.hpp"
#include "ssz_serialization/proofs.hpp"

namespace ssz_serialization {

// The execution block hash inside an execution payload header: field 12 of
// the 17-field deneb header (generalized index 44) and of the 15-field
// capella header (28).
inline constexpr GeneralizedIndex EXECUTION_BLOCK_HASH_GINDEX_DENEB = 44;
inline constexpr GeneralizedIndex EXECUTION_BLOCK_HASH_GINDEX_CAPELLA = 28;
inline constexpr auto executionBlockHashIndicesDeneb = branchUnion<EXECUTION_BLOCK_HASH_GINDEX_DENEB>();
inline constexpr auto executionBlockHashIndicesCapella = branchUnion<EXECUTION_BLOCK_HASH_GINDEX_CAPELLA>();

// Beacon states: the finalized checkpoint root and the next sync committee
// of a light-client update; each committee alone for updates and bootstraps.
inline constexpr auto lcUpdateIndicesAltair = branchUnion<FINALIZED_ROOT_GINDEX, NEXT_SYNC_COMMITTEE_GINDEX>();
inline constexpr auto lcUpdateIndicesElectra =
    branchUnion<FINALIZED_ROOT_GINDEX_ELECTRA, NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA>();
inline constexpr auto lcNextSyncCommitteeIndicesElectra = branchUnion<NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA>();
inline constexpr auto lcCurrentSyncCommitteeIndicesElectra = branchUnion<CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA>();
inline constexpr auto lcUpdateIndicesGloas =
    branchUnion<FINALIZED_ROOT_GINDEX_GLOAS, NEXT_SYNC_COMMITTEE_GINDEX_GLOAS>();
inline constexpr auto lcNextSyncCommitteeIndicesGloas = branchUnion<NEXT_SYNC_COMMITTEE_GINDEX_GLOAS>();
inline constexpr auto lcCurrentSyncCommitteeIndicesGloas = branchUnion<CURRENT_SYNC_COMMITTEE_GINDEX_GLOAS>();
inline constexpr auto lcUpdateIndicesHeze = lcUpdateIndicesGloas;
inline constexpr auto lcNextSyncCommitteeIndicesHeze = lcNextSyncCommitteeIndicesGloas;
inline constexpr auto lcCurrentSyncCommitteeIndicesHeze = lcCurrentSyncCommitteeIndicesGloas;

// A capella block body: the execution payload's branch (index 25) and, below
// the payload, its transactions and withdrawals roots (fields 13 and 14).
inline constexpr std::array<GeneralizedIndex, 6> lcExecutionIndicesCapellaBody{414, 413, 24, 13, 7, 2};

}  // namespace ssz_serialization
