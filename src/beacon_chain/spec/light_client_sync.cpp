/*
 * Checks the execution part of light-client headers and ranks competing updates. A header check
 * takes the epoch of the beacon slot, not the header's own format, to decide which leaf and
 * generalized index to prove against the body root. Before Capella there is nothing to prove, so
 * the execution fields must be empty instead. The ranking works on update metadata alone and
 * verifies nothing.
 */
#include "beacon_chain/spec/light_client_sync.hpp"

#include "beacon_chain/spec/digest.hpp"

namespace beacon_chain {

using ssz_serialization::gindexDepth;
using ssz_serialization::gindexPosition;
using ssz_serialization::proofs::is_valid_merkle_branch;

std::string_view toString(LightClientVerifierError e) {
  switch (e) {
    case LightClientVerifierError::Invalid: return "Invalid";
    case LightClientVerifierError::MissingParent: return "MissingParent";
    case LightClientVerifierError::UnviableFork: return "UnviableFork";
    case LightClientVerifierError::Duplicate: return "Duplicate";
  }
  // Reached only by a value outside the enumerators.
  return "Invalid";
}

bool is_valid_normalized_merkle_branch(const Eth2Digest& leaf, std::span<const Eth2Digest> branch,
                                       GeneralizedIndex gindex, const Eth2Digest& root) {
  const auto depth = static_cast<size_t>(gindexDepth(gindex));
  // Also keeps the subtraction below from wrapping around.
  if (depth > branch.size()) return false;
  const size_t extra = branch.size() - depth;
  // Padding must be zero, or one proof could be written in many ways. In a Gloas header's
  // 11-digest branch, index 2856 has depth 11 and no padding, 812 has depth 9 and two zero
  // digests, and 412 has depth 8 and three.
  for (size_t i = 0; i < extra; ++i)
    if (!isZero(branch[i])) return false;
  return is_valid_merkle_branch(leaf, branch.subspan(extra), static_cast<int>(depth), gindexPosition(gindex), root);
}

namespace {

constexpr GeneralizedIndex BODY_BLOCK_HASH_GLOAS = 2856;
// The payload sits at index 25 of the body and the block hash is its field 12. With 32 leaves that
// gives 25 * 32 + 12 = 812; the smaller Capella payload has 16 leaves, giving 25 * 16 + 12 = 412.
constexpr GeneralizedIndex BODY_BLOCK_HASH_DENEB = 812;
constexpr GeneralizedIndex BODY_BLOCK_HASH_CAPELLA = 412;

template <size_t N>
bool verifyExecution(const Eth2Digest& leaf, const std::array<Eth2Digest, N>& branch, GeneralizedIndex g,
                     const Eth2Digest& bodyRoot) {
  return is_valid_normalized_merkle_branch(leaf, branch, g, bodyRoot);
}

}  // namespace

// An Altair header has no execution part, so there is nothing to check.
bool is_valid_light_client_header(const LcHeader<LCF::Altair>&, const RuntimeConfig&) { return true; }

bool is_valid_light_client_header(const LcHeader<LCF::Capella>& h, const RuntimeConfig& cfg) {
  const Epoch epoch = epochOf(h.beacon.slot);
  // An upgraded header of an older block carries default execution data, and anything else is
  // refused.
  if (epoch < cfg.CAPELLA_FORK_EPOCH)
    return h.execution == ssz_serialization::capella::ExecutionPayloadHeader{} && isZeroBranch(h.execution_branch);
  return verifyExecution(ssz_serialization::hashTreeRoot(h.execution), h.execution_branch,
                         ssz_serialization::EXECUTION_PAYLOAD_GINDEX, h.beacon.body_root);
}

Eth2Digest get_lc_execution_root(const LcHeader<LCF::Deneb>& h, const RuntimeConfig& cfg) {
  const Epoch epoch = epochOf(h.beacon.slot);
  if (epoch >= cfg.DENEB_FORK_EPOCH) return ssz_serialization::hashTreeRoot(h.execution);
  // A Capella block's body commits to the 15-field layout, so hashing the wider Deneb header would
  // give a root its branch cannot prove.
  if (epoch >= cfg.CAPELLA_FORK_EPOCH) return ssz_serialization::hashTreeRoot(capellaLayoutOf(h.execution));
  return Eth2Digest{};
}

bool is_valid_light_client_header(const LcHeader<LCF::Deneb>& h, const RuntimeConfig& cfg) {
  const Epoch epoch = epochOf(h.beacon.slot);
  // Needed because the Capella layout leaves out the blob fields: without this check, nonzero
  // values in them would pass unnoticed.
  if (epoch < cfg.DENEB_FORK_EPOCH && (h.execution.blob_gas_used != 0 || h.execution.excess_blob_gas != 0))
    return false;
  if (epoch < cfg.CAPELLA_FORK_EPOCH)
    return h.execution == ssz_serialization::deneb::ExecutionPayloadHeader{} && isZeroBranch(h.execution_branch);
  return verifyExecution(get_lc_execution_root(h, cfg), h.execution_branch, ssz_serialization::EXECUTION_PAYLOAD_GINDEX,
                         h.beacon.body_root);
}

bool is_valid_light_client_header(const LcHeader<LCF::Gloas>& h, const RuntimeConfig& cfg) {
  const Epoch epoch = epochOf(h.beacon.slot);
  // Tested from the newest fork down, so the first match wins. The leaf is the block hash itself,
  // not the root of an execution header, and Electra blocks take the Deneb index.
  if (epoch >= cfg.GLOAS_FORK_EPOCH)
    return verifyExecution(h.execution_block_hash, h.execution_branch, BODY_BLOCK_HASH_GLOAS, h.beacon.body_root);
  if (epoch >= cfg.DENEB_FORK_EPOCH)
    return verifyExecution(h.execution_block_hash, h.execution_branch, BODY_BLOCK_HASH_DENEB, h.beacon.body_root);
  if (epoch >= cfg.CAPELLA_FORK_EPOCH)
    return verifyExecution(h.execution_block_hash, h.execution_branch, BODY_BLOCK_HASH_CAPELLA, h.beacon.body_root);
  return isZero(h.execution_block_hash) && isZeroBranch(h.execution_branch);
}

results::Opt<LcStateGindices> lcStateGindicesAtSlot(const RuntimeConfig& cfg, Slot slot) {
  using namespace ssz_serialization;
  // The indices follow the fork active at the slot, whatever data fork the object holding the
  // proof has been upgraded to. Slots before Altair give none.
  switch (lcDataForkAtConsensusFork(consensusForkAtEpoch(cfg, epochOf(slot)))) {
    case LCF::None: return results::none();
    case LCF::Altair:
    case LCF::Capella:
    case LCF::Deneb:
      return results::some(
          LcStateGindices{CURRENT_SYNC_COMMITTEE_GINDEX, NEXT_SYNC_COMMITTEE_GINDEX, FINALIZED_ROOT_GINDEX});
    case LCF::Electra:
      return results::some(LcStateGindices{CURRENT_SYNC_COMMITTEE_GINDEX_ELECTRA, NEXT_SYNC_COMMITTEE_GINDEX_ELECTRA,
                                           FINALIZED_ROOT_GINDEX_ELECTRA});
    case LCF::Gloas:
      return results::some(LcStateGindices{CURRENT_SYNC_COMMITTEE_GINDEX_GLOAS, NEXT_SYNC_COMMITTEE_GINDEX_GLOAS,
                                           FINALIZED_ROOT_GINDEX_GLOAS});
  }
  return results::none();
}

// A strict ordering: the first criterion that differs decides, and equal metadata gives false, so
// an equal newcomer does not replace the old update.
bool is_better_data(const LightClientUpdateMetadata& n, const LightClientUpdateMetadata& o) {
  const bool newSuper = hasSupermajority(n.num_active_participants);
  const bool oldSuper = hasSupermajority(o.num_active_participants);
  if (newSuper != oldSuper) return newSuper;
  // Participation outranks the other criteria only while neither side has a supermajority. If both
  // have one, 400 participants with finality can beat 500 without it; the count then returns below
  // as a late tie-break.
  if (!newSuper && n.num_active_participants != o.num_active_participants)
    return n.num_active_participants > o.num_active_participants;
  auto relevantCommittee = [](const LightClientUpdateMetadata& m) {
    // A sync committee counts here only if the attested and signature slots lie in the same
    // period.
    return m.has_sync_committee && syncCommitteePeriod(m.attested_slot) == syncCommitteePeriod(m.signature_slot);
  };
  if (relevantCommittee(n) != relevantCommittee(o)) return relevantCommittee(n);
  if (n.has_finality != o.has_finality) return n.has_finality;
  // Both sides agree on has_finality at this point, so testing n covers o, and finalized_slot is
  // compared only when both have it.
  if (n.has_finality) {
    auto committeeFinality = [](const LightClientUpdateMetadata& m) {
      return syncCommitteePeriod(m.finalized_slot) == syncCommitteePeriod(m.attested_slot);
    };
    if (committeeFinality(n) != committeeFinality(o)) return committeeFinality(n);
  }
  if (n.num_active_participants != o.num_active_participants)
    return n.num_active_participants > o.num_active_participants;
  // On a tie the older attested slot wins, then the older signature slot.
  if (n.attested_slot != o.attested_slot) return n.attested_slot < o.attested_slot;
  return n.signature_slot < o.signature_slot;
}

}  // namespace beacon_chain
