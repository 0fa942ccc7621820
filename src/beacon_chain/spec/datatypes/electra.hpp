/*
 * Defines the electra block and state types, and the fulu state that extends them. Requests from
 * the execution layer arrive in the block body as ExecutionRequests, while the state has its own
 * entry types for work still pending, kept in three lists beside the balance and epoch counters
 * that go with them. Attestations are redefined so that one can span several committees of a slot.
 * fulu takes over the electra block types by using-declarations and adds a single field to the
 * state, so both forks share block code but not state code.
 */
#pragma once
// electra (fulu has the same blocks): execution requests, attestations
// across committees, and the pending deposit, withdrawal and consolidation
// queues of the state.

#include "beacon_chain/spec/datatypes/deneb.hpp"

namespace beacon_chain {

// The limit fixes the depth of the list's hash tree even when the list is almost empty: 27 levels
// for 134217728, 6 for 64. A state hashed under one preset therefore has a different root under
// the other.
inline constexpr uint64_t PENDING_PARTIAL_WITHDRAWALS_LIMIT = presetValue(134217728, 64);
// Here the tree has 18 levels for 262144 and 6 for 64, plus the level that SSZ adds to every list
// for its length.
inline constexpr uint64_t PENDING_CONSOLIDATIONS_LIMIT = presetValue(262144, 64);

namespace electra {

// Carries the key, credentials and signature in full, so an entry doesn't depend on the key having
// a validator index. It takes 48 + 32 + 8 + 96 + 8 = 192 bytes.
struct PendingDeposit {
  static constexpr std::string_view typeName = "PendingDeposit";
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  Gwei amount = 0;
  ValidatorSig signature;
  Slot slot = 0;
  bool operator==(const PendingDeposit&) const = default;
};
SVP_RECORD(PendingDeposit, field("pubkey", &PendingDeposit::pubkey),
           field("withdrawal_credentials", &PendingDeposit::withdrawal_credentials),
           field("amount", &PendingDeposit::amount), field("signature", &PendingDeposit::signature),
           field("slot", &PendingDeposit::slot));

// Refers to its validator by index, unlike WithdrawalRequest, which names it by public key. An
// entry takes 24 bytes.
struct PendingPartialWithdrawal {
  static constexpr std::string_view typeName = "PendingPartialWithdrawal";
  uint64_t validator_index = 0;
  Gwei amount = 0;
  Epoch withdrawable_epoch = 0;
  bool operator==(const PendingPartialWithdrawal&) const = default;
};
SVP_RECORD(PendingPartialWithdrawal, field("validator_index", &PendingPartialWithdrawal::validator_index),
           field("amount", &PendingPartialWithdrawal::amount),
           field("withdrawable_epoch", &PendingPartialWithdrawal::withdrawable_epoch));

// Both sides are indices, while a ConsolidationRequest gives two public keys; turning one into the
// other needs a lookup in the validator list. An entry takes 16 bytes.
struct PendingConsolidation {
  static constexpr std::string_view typeName = "PendingConsolidation";
  uint64_t source_index = 0;
  uint64_t target_index = 0;
  bool operator==(const PendingConsolidation&) const = default;
};
SVP_RECORD(PendingConsolidation, field("source_index", &PendingConsolidation::source_index),
           field("target_index", &PendingConsolidation::target_index));

// Has the same 192-byte layout as PendingDeposit, but the last 8 bytes are an index here and a
// slot there. Bytes of one type decode as the other without a size mismatch, so the caller has to
// know which it holds.
struct DepositRequest {
  static constexpr std::string_view typeName = "DepositRequest";
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  Gwei amount = 0;
  ValidatorSig signature;
  uint64_t index = 0;
  bool operator==(const DepositRequest&) const = default;
};
SVP_RECORD(DepositRequest, field("pubkey", &DepositRequest::pubkey),
           field("withdrawal_credentials", &DepositRequest::withdrawal_credentials),
           field("amount", &DepositRequest::amount), field("signature", &DepositRequest::signature),
           field("index", &DepositRequest::index));

// 20 + 48 + 8 = 76 bytes. The source address comes first and is part of the request, so it stays
// available for comparison with the validator's credentials.
struct WithdrawalRequest {
  static constexpr std::string_view typeName = "WithdrawalRequest";
  Address source_address;
  ValidatorPubKey validator_pubkey;
  Gwei amount = 0;
  bool operator==(const WithdrawalRequest&) const = default;
};
SVP_RECORD(WithdrawalRequest, field("source_address", &WithdrawalRequest::source_address),
           field("validator_pubkey", &WithdrawalRequest::validator_pubkey),
           field("amount", &WithdrawalRequest::amount));

// source_pubkey and target_pubkey have the same type, so swapping them is not caught by the
// compiler and would reverse the direction of the request. An entry takes 20 + 48 + 48 = 116
// bytes.
struct ConsolidationRequest {
  static constexpr std::string_view typeName = "ConsolidationRequest";
  Address source_address;
  ValidatorPubKey source_pubkey;
  ValidatorPubKey target_pubkey;
  bool operator==(const ConsolidationRequest&) const = default;
};
SVP_RECORD(ConsolidationRequest, field("source_address", &ConsolidationRequest::source_address),
           field("source_pubkey", &ConsolidationRequest::source_pubkey),
           field("target_pubkey", &ConsolidationRequest::target_pubkey));

// The three lists are of variable size, so the form opens with three 4-byte offsets, and a block
// without requests still spends 12 bytes here. With one deposit and nothing else the offsets are
// 12, 204 and 204.
struct ExecutionRequests {
  static constexpr std::string_view typeName = "ExecutionRequests";
  List<DepositRequest, 8192, "List[electra.DepositRequest, 8192'i64]"> deposits;
  List<WithdrawalRequest, 16, "List[electra.WithdrawalRequest, 16'i64]"> withdrawals;
  List<ConsolidationRequest, 2, "List[electra.ConsolidationRequest, 2'i64]"> consolidations;
  bool operator==(const ExecutionRequests&) const = default;
};
SVP_RECORD(ExecutionRequests, field("deposits", &ExecutionRequests::deposits),
           field("withdrawals", &ExecutionRequests::withdrawals),
           field("consolidations", &ExecutionRequests::consolidations));

// committee_bits comes after the signature, not beside aggregation_bits, and this order is the SSZ
// order. With 64 committees the fixed part is 4 + 128 + 96 + 8 = 236 bytes, and the aggregation
// bits start there.
struct TrustedAttestation {
  static constexpr std::string_view typeName = "TrustedAttestation";
  // Sized for every validator of a slot: 2048 per committee times 64 committees is 131072, the
  // number also written in the display name of the indexed attestation's list below.
  BitList<MAX_VALIDATORS_PER_COMMITTEE * MAX_COMMITTEES_PER_SLOT> aggregation_bits;
  AttestationData data;
  TrustedSig signature;
  // Tells which committees the aggregation bits cover. With two bits set, for committees of 128
  // and 130 members, aggregation_bits holds 258 bits, the lower committee index first.
  BitArray<MAX_COMMITTEES_PER_SLOT> committee_bits;
  bool operator==(const TrustedAttestation&) const = default;
};
SVP_RECORD(TrustedAttestation, field("aggregation_bits", &TrustedAttestation::aggregation_bits),
           field("data", &TrustedAttestation::data), field("signature", &TrustedAttestation::signature),
           field("committee_bits", &TrustedAttestation::committee_bits));

using TrustedIndexedAttestation = TrustedIndexedAttestationOf<
    List<uint64_t, MAX_VALIDATORS_PER_COMMITTEE * MAX_COMMITTEES_PER_SLOT, "List[system.uint64, 131072'i64]">>;
using TrustedAttesterSlashing = TrustedAttesterSlashingOf<TrustedIndexedAttestation>;
using AttesterSlashings = List<TrustedAttesterSlashing, 1, "List[electra.TrustedAttesterSlashing, 1'i64]">;
using Attestations = List<TrustedAttestation, 8, "List[electra.TrustedAttestation, 8'i64]">;

// The argument names now resolve to the electra lists, with at most 1 slashing and 8 attestations
// in place of 2 and 128. This changes the depth of those lists' trees, 3 instead of 7 for
// attestations, but not the position of any body field. execution_requests is the 13th field, so
// the body's tree keeps 16 leaves.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_BODY_HEAD_MEMBERS(AttesterSlashings, Attestations)
  deneb::ExecutionPayload execution_payload;
  capella::SignedBLSToExecutionChangeList bls_to_execution_changes;
  deneb::KzgCommitments blob_kzg_commitments;
  ExecutionRequests execution_requests;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_BODY_HEAD_FIELDS(TrustedBeaconBlockBody),
           field("execution_payload", &TrustedBeaconBlockBody::execution_payload),
           field("bls_to_execution_changes", &TrustedBeaconBlockBody::bls_to_execution_changes),
           field("blob_kzg_commitments", &TrustedBeaconBlockBody::blob_kzg_commitments),
           field("execution_requests", &TrustedBeaconBlockBody::execution_requests));

// Has the same fields in the same order as the block template the other forks use, but is a struct
// of its own. A template overload for those blocks does not match it.
struct TrustedBeaconBlock {
  static constexpr std::string_view typeName = "TrustedBeaconBlock";
  Slot slot = 0;
  uint64_t proposer_index = 0;
  Eth2Digest parent_root;
  Eth2Digest state_root;
  TrustedBeaconBlockBody body;
  bool operator==(const TrustedBeaconBlock&) const = default;
};
SVP_RECORD(TrustedBeaconBlock, field("slot", &TrustedBeaconBlock::slot),
           field("proposer_index", &TrustedBeaconBlock::proposer_index),
           field("parent_root", &TrustedBeaconBlock::parent_root), field("state_root", &TrustedBeaconBlock::state_root),
           field("body", &TrustedBeaconBlock::body));

// `root` is the block's root, kept with it; it is not part of the SSZ form
// and decoding leaves it as it was.
struct TrustedSignedBeaconBlock {
  static constexpr std::string_view typeName = "TrustedSignedBeaconBlock";
  TrustedBeaconBlock message;
  TrustedSig signature;
  // Whoever decodes a block must set this afterwards; in a reused object it would otherwise still
  // hold the previous block's root.
  Eth2Digest root;
};
SVP_RECORD(TrustedSignedBeaconBlock, field("message", &TrustedSignedBeaconBlock::message),
           field("signature", &TrustedSignedBeaconBlock::signature));

using PendingDeposits = HashList<PendingDeposit, 134217728, "electra.PendingDeposit">;
using PendingPartialWithdrawals =
    HashList<PendingPartialWithdrawal, PENDING_PARTIAL_WITHDRAWALS_LIMIT, "electra.PendingPartialWithdrawal">;
using PendingConsolidations =
    HashList<PendingConsolidation, PENDING_CONSOLIDATIONS_LIMIT, "electra.PendingConsolidation">;

// The three list types are parameters because the macro is expanded outside this namespace too:
// fulu passes them with an electra:: prefix. Substitution works on whole tokens, so the parameter
// Deposits leaves the name pending_deposits alone.
#define SVP_STATE_ELECTRA_MEMBERS(Deposits, Partials, Consolidations) \
  uint64_t deposit_requests_start_index = 0;                          \
  Gwei deposit_balance_to_consume = 0;                                \
  Gwei exit_balance_to_consume = 0;                                   \
  Epoch earliest_exit_epoch = 0;                                      \
  Gwei consolidation_balance_to_consume = 0;                          \
  Epoch earliest_consolidation_epoch = 0;                             \
  Deposits pending_deposits;                                          \
  Partials pending_partial_withdrawals;                               \
  Consolidations pending_consolidations;
// Nine fields, to be kept in step with the members macro. Six of them are 8-byte integers, so an
// exchange of two, such as the exit and consolidation balances, would show up only as wrong values
// and roots.
#define SVP_STATE_ELECTRA_FIELDS(T)                                                    \
  field("deposit_requests_start_index", &T::deposit_requests_start_index),             \
      field("deposit_balance_to_consume", &T::deposit_balance_to_consume),             \
      field("exit_balance_to_consume", &T::exit_balance_to_consume),                   \
      field("earliest_exit_epoch", &T::earliest_exit_epoch),                           \
      field("consolidation_balance_to_consume", &T::consolidation_balance_to_consume), \
      field("earliest_consolidation_epoch", &T::earliest_consolidation_epoch),         \
      field("pending_deposits", &T::pending_deposits),                                 \
      field("pending_partial_withdrawals", &T::pending_partial_withdrawals),           \
      field("pending_consolidations", &T::pending_consolidations)

// Groups are appended in fork order: the header, then the capella fields, then the electra ones.
// The header type is still deneb's, as is the payload in the body, so those two need no conversion
// between the forks.
struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(CmpBlockRoots, CmpRandaoMixes, CmpSlashings)
  SVP_STATE_ALTAIR_MEMBERS
  SVP_STATE_CHECKPOINT_MEMBERS
  SVP_STATE_SYNC_MEMBERS
  deneb::ExecutionPayloadHeader latest_execution_payload_header;
  SVP_STATE_CAPELLA_MEMBERS
  SVP_STATE_ELECTRA_MEMBERS(PendingDeposits, PendingPartialWithdrawals, PendingConsolidations)
  bool operator==(const BeaconState&) const = default;
};
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState), SVP_STATE_ALTAIR_FIELDS(BeaconState),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState), SVP_STATE_SYNC_FIELDS(BeaconState),
           field("latest_execution_payload_header", &BeaconState::latest_execution_payload_header),
           SVP_STATE_CAPELLA_FIELDS(BeaconState), SVP_STATE_ELECTRA_FIELDS(BeaconState));

}  // namespace electra

namespace fulu {

using electra::TrustedBeaconBlockBody;
using electra::TrustedSignedBeaconBlock;
// The epochs from the current one to the seed lookahead.
using ProposerLookahead = HashArray<2 * SLOTS_PER_EPOCH, uint64_t, true>;

// Repeats the electra members and adds the lookahead at the end, so the older fields keep their
// order. It is not derived from the electra state, and a function taking one does not accept the
// other.
struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(CmpBlockRoots, CmpRandaoMixes, CmpSlashings)
  SVP_STATE_ALTAIR_MEMBERS
  SVP_STATE_CHECKPOINT_MEMBERS
  SVP_STATE_SYNC_MEMBERS
  deneb::ExecutionPayloadHeader latest_execution_payload_header;
  SVP_STATE_CAPELLA_MEMBERS
  SVP_STATE_ELECTRA_MEMBERS(electra::PendingDeposits, electra::PendingPartialWithdrawals,
                            electra::PendingConsolidations)
  ProposerLookahead proposer_lookahead;
  // Compares the lookahead too, so two states that agree in every electra field can still be
  // unequal.
  bool operator==(const BeaconState&) const = default;
};
// proposer_lookahead has to stay last. It is an array of fixed length, 2 * 32 = 64 indices of 8
// bytes with 32 slots per epoch, so it is stored in place as 512 bytes, without an offset.
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState), SVP_STATE_ALTAIR_FIELDS(BeaconState),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState), SVP_STATE_SYNC_FIELDS(BeaconState),
           field("latest_execution_payload_header", &BeaconState::latest_execution_payload_header),
           SVP_STATE_CAPELLA_FIELDS(BeaconState), SVP_STATE_ELECTRA_FIELDS(BeaconState),
           field("proposer_lookahead", &BeaconState::proposer_lookahead));

}  // namespace fulu
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::electra::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::electra::TrustedBeaconBlockBody);
// The fulu state is a distinct type and needs its own entry, while the fulu body is electra's and
// is covered by the line above.
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::fulu::BeaconState);
