/*
 * Derives the heze bid, block body and state from the gloas pieces, changing only what differs.
 * Dropped fields are left out of the structs and field lists, and their bits in activeFields are
 * cleared, so later fields keep their hash positions. The structs must therefore be read with
 * their bits: the place of a field in the list is no longer its position. The new bid type passes
 * through the signed wrapper into the body, and directly into the state.
 */
#pragma once
// heze: the eth1 fields and deposits leave the state and the body; their
// positions stay, hashed as zero chunks with their bits cleared. The bid
// gains the inclusion-list bits.

#include "beacon_chain/spec/datatypes/gloas.hpp"

namespace beacon_chain {
namespace heze {

struct ExecutionPayloadBid {
  static constexpr std::string_view typeName = "ExecutionPayloadBid";
  // Thirteen bits: the twelve shared fields, then inclusion_list_bits at bit 12, which turns the
  // second byte from 0x0f into 0x1f. The new member must stay after the shared run to match.
  static constexpr std::array<uint8_t, 2> activeFields = {0xff, 0x1f};
  SVP_BID_MEMBERS
  BitArray<16> inclusion_list_bits;
  bool operator==(const ExecutionPayloadBid&) const = default;
};
SVP_RECORD(ExecutionPayloadBid, SVP_BID_FIELDS(ExecutionPayloadBid),
           field("inclusion_list_bits", &ExecutionPayloadBid::inclusion_list_bits));
using SignedExecutionPayloadBid = gloas::SignedExecutionPayloadBidOf<ExecutionPayloadBid>;

struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  // 0xbd is 10111101 in binary: bits 1 and 6 are clear, where gloas has eth1_data and deposits.
  // The 6 + 5 set bits match the eleven fields, and graffiti, second in the list, still hashes at
  // position 2.
  static constexpr std::array<uint8_t, 2> activeFields = {0xbd, 0x1f};
  TrustedSig randao_reveal;
  Eth2Digest graffiti;
  gloas::ProposerSlashings proposer_slashings;
  gloas::AttesterSlashings attester_slashings;
  gloas::Attestations attestations;
  gloas::VoluntaryExits voluntary_exits;
  TrustedSyncAggregate sync_aggregate;
  gloas::BlsToExecutionChanges bls_to_execution_changes;
  SignedExecutionPayloadBid signed_execution_payload_bid;
  gloas::PayloadAttestations payload_attestations;
  gloas::ExecutionRequests parent_execution_requests;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, field("randao_reveal", &TrustedBeaconBlockBody::randao_reveal),
           field("graffiti", &TrustedBeaconBlockBody::graffiti),
           field("proposer_slashings", &TrustedBeaconBlockBody::proposer_slashings),
           field("attester_slashings", &TrustedBeaconBlockBody::attester_slashings),
           field("attestations", &TrustedBeaconBlockBody::attestations),
           field("voluntary_exits", &TrustedBeaconBlockBody::voluntary_exits),
           field("sync_aggregate", &TrustedBeaconBlockBody::sync_aggregate),
           field("bls_to_execution_changes", &TrustedBeaconBlockBody::bls_to_execution_changes),
           field("signed_execution_payload_bid", &TrustedBeaconBlockBody::signed_execution_payload_bid),
           field("payload_attestations", &TrustedBeaconBlockBody::payload_attestations),
           field("parent_execution_requests", &TrustedBeaconBlockBody::parent_execution_requests));

// 0xf8 clears positions 8 to 10, the eth1 run, and 0xef clears bit 4 of the fourth byte, position
// 3 * 8 + 4 = 28, deposit_requests_start_index. That leaves 46 - 4 = 42 fields, as many as the
// three runs give, with validators still at position 11.
#define SVP_HEZE_STATE(Name, DisplayName, ValidatorList)                                         \
  struct Name {                                                                                  \
    static constexpr std::string_view typeName = DisplayName;                                    \
    static constexpr std::array<uint8_t, 6> activeFields = {0xff, 0xf8, 0xff, 0xef, 0xff, 0x3f}; \
    SVP_GSTATE_A_MEMBERS                                                                         \
    SVP_GSTATE_B_MEMBERS(ValidatorList)                                                          \
    SVP_GSTATE_C_MEMBERS(heze::ExecutionPayloadBid)                                              \
    bool operator==(const Name&) const = default;                                                \
  };                                                                                             \
  SVP_RECORD(Name, SVP_GSTATE_A_FIELDS(Name), SVP_GSTATE_B_FIELDS(Name), SVP_GSTATE_C_FIELDS(Name));

// The macro needs both the C++ name and the display name, as the two are set separately.
SVP_HEZE_STATE(BeaconState, "BeaconState", gloas::SeqValidators)
SVP_HEZE_STATE(HezeBeaconStateNoImmutableValidators, "HezeBeaconStateNoImmutableValidators",
               gloas::SeqValidatorStatuses)
#undef SVP_HEZE_STATE

}  // namespace heze
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::heze::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::heze::HezeBeaconStateNoImmutableValidators);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::heze::TrustedBeaconBlockBody);
