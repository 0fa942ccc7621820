/*
 * Declares the gloas beacon state, block body, payload bid and the records they hold, as plain
 * structs followed by field lists that name the members and point at them. Encoding order and hash
 * positions follow the field list, so struct and list must change together. Progressive containers
 * also carry activeFields, read from the lowest bit of the first byte upwards, with one set bit
 * for each listed field. What heze shares is kept in macros and templates, which it expands with
 * its own bid type and its own bits; a change to them alters both forks.
 */
#pragma once
// gloas: builders and payload bids; the main containers are progressive
// (their fields keep their positions across forks, hashed with a vector of
// active fields) and their lists progressive lists without limits.

#include "beacon_chain/spec/datatypes/electra.hpp"

namespace beacon_chain {

// The size of a slot's payload timeliness committee.
inline constexpr size_t PTC_SIZE = presetValue(512, 16);

// The data a payload attestation signs; its signing root is in helpers.hpp.
struct PayloadAttestationData {
  static constexpr std::string_view typeName = "PayloadAttestationData";
  Eth2Digest beacon_block_root;
  uint64_t slot = 0;
  // Two separate votes: a payload can be seen while its blob data is not, so neither flag may be
  // read as the other. Each takes one byte in SSZ, where only 0 and 1 are valid.
  bool payload_present = false;
  bool blob_data_available = false;
  bool operator==(const PayloadAttestationData&) const = default;
};
// The order fixes the encoding and the signing root alike: 32 bytes for the root, 8 for the slot
// and 1 for each flag, 42 in all. Swapping two entries would change the message that existing
// signatures cover.
SVP_RECORD(PayloadAttestationData, field("beacon_block_root", &PayloadAttestationData::beacon_block_root),
           field("slot", &PayloadAttestationData::slot),
           field("payload_present", &PayloadAttestationData::payload_present),
           field("blob_data_available", &PayloadAttestationData::blob_data_available));

namespace gloas {

// A validator without its public key: the database form keeps keys apart.
struct ValidatorStatusCapella {
  static constexpr std::string_view typeName = "ValidatorStatusCapella";
  Eth2Digest withdrawal_credentials;
  Gwei effective_balance = 0;
  bool slashed = false;
  // Zero is simply epoch 0, not a mark for "not scheduled"; the consensus rules use 2^64 - 1 for
  // that. A default-built record reads as already exited, so code that adds a validator has to set
  // these four epochs itself.
  Epoch activation_eligibility_epoch = 0;
  Epoch activation_epoch = 0;
  Epoch exit_epoch = 0;
  Epoch withdrawable_epoch = 0;
  bool operator==(const ValidatorStatusCapella&) const = default;
};
// The order is that of the consensus Validator without the key that leads it: 32 + 8 + 1 + 4 * 8 =
// 73 bytes instead of 121. Putting the key back in front gives the full validator's bytes only
// while this order holds.
SVP_RECORD(ValidatorStatusCapella, field("withdrawal_credentials", &ValidatorStatusCapella::withdrawal_credentials),
           field("effective_balance", &ValidatorStatusCapella::effective_balance),
           field("slashed", &ValidatorStatusCapella::slashed),
           field("activation_eligibility_epoch", &ValidatorStatusCapella::activation_eligibility_epoch),
           field("activation_epoch", &ValidatorStatusCapella::activation_epoch),
           field("exit_epoch", &ValidatorStatusCapella::exit_epoch),
           field("withdrawable_epoch", &ValidatorStatusCapella::withdrawable_epoch));

// Builders live in a state list of their own, apart from the validators, and other records point
// at them by builder_index. Moving entries within that list would make those indexes name a
// different builder.
struct Builder {
  static constexpr std::string_view typeName = "Builder";
  ValidatorPubKey pubkey;
  uint8_t version = 0;
  Address execution_address;
  Gwei balance = 0;
  Epoch deposit_epoch = 0;
  // A builder still in service has 2^64 - 1 here under the consensus rules. The default 0 is a
  // real epoch and reads as an exit long past, so it must be overwritten when a builder is added.
  Epoch withdrawable_epoch = 0;
  bool operator==(const Builder&) const = default;
};
SVP_RECORD(Builder, field("pubkey", &Builder::pubkey), field("version", &Builder::version),
           field("execution_address", &Builder::execution_address), field("balance", &Builder::balance),
           field("deposit_epoch", &Builder::deposit_epoch), field("withdrawable_epoch", &Builder::withdrawable_epoch));

// Used in two places: by itself in builder_pending_withdrawals, and nested in
// BuilderPendingPayment. A change to its fields alters both parts of the state. It encodes to 20 +
// 8 + 8 = 36 bytes.
struct BuilderPendingWithdrawal {
  static constexpr std::string_view typeName = "BuilderPendingWithdrawal";
  Address fee_recipient;
  Gwei amount = 0;
  uint64_t builder_index = 0;
  bool operator==(const BuilderPendingWithdrawal&) const = default;
};
SVP_RECORD(BuilderPendingWithdrawal, field("fee_recipient", &BuilderPendingWithdrawal::fee_recipient),
           field("amount", &BuilderPendingWithdrawal::amount),
           field("builder_index", &BuilderPendingWithdrawal::builder_index));

// Joins a withdrawal to the weight gathered for it, in 8 + 36 + 8 = 52 bytes. The state keeps
// payments in a vector of fixed length, so an entry is cleared by overwriting it with a
// default-built record, not by removing it.
struct BuilderPendingPayment {
  static constexpr std::string_view typeName = "BuilderPendingPayment";
  // A sum in Gwei, so it measures attesting stake and not a number of votes.
  Gwei weight = 0;
  BuilderPendingWithdrawal withdrawal;
  uint64_t proposer_index = 0;
  bool operator==(const BuilderPendingPayment&) const = default;
};
SVP_RECORD(BuilderPendingPayment, field("weight", &BuilderPendingPayment::weight),
           field("withdrawal", &BuilderPendingPayment::withdrawal),
           field("proposer_index", &BuilderPendingPayment::proposer_index));

using KzgCommitments = PList<KzgBytes48, "KzgCommitments">;

// The bid fields of both forks; heze appends inclusion_list_bits.
#define SVP_BID_MEMBERS                       \
  Eth2Digest parent_block_hash;               \
  Eth2Digest parent_block_root;               \
  Eth2Digest block_hash;                      \
  Eth2Digest prev_randao;                     \
  Address fee_recipient;                      \
  uint64_t gas_limit = 0;                     \
  uint64_t builder_index = 0;                 \
  Slot slot = 0;                              \
  Gwei value = 0;                             \
  Gwei execution_payment = 0;                 \
  gloas::KzgCommitments blob_kzg_commitments; \
  Eth2Digest execution_requests_root;
// Repeats the order of SVP_BID_MEMBERS and ends without a comma, so the user can close the list or
// add a comma and more fields; the members macro brings its own last semicolon. A member missing
// here would exist in memory but take no part in the record.
#define SVP_BID_FIELDS(T)                                                                                         \
  field("parent_block_hash", &T::parent_block_hash), field("parent_block_root", &T::parent_block_root),           \
      field("block_hash", &T::block_hash), field("prev_randao", &T::prev_randao),                                 \
      field("fee_recipient", &T::fee_recipient), field("gas_limit", &T::gas_limit),                               \
      field("builder_index", &T::builder_index), field("slot", &T::slot), field("value", &T::value),              \
      field("execution_payment", &T::execution_payment), field("blob_kzg_commitments", &T::blob_kzg_commitments), \
      field("execution_requests_root", &T::execution_requests_root)

// Variable in size, because the bid holds the blob commitments themselves, 48 bytes apiece. For
// the execution requests it holds only a root.
struct ExecutionPayloadBid {
  static constexpr std::string_view typeName = "ExecutionPayloadBid";
  // Twelve fields take bits 0 to 11: the whole first byte, then the low four bits of the second,
  // 0x0f.
  static constexpr std::array<uint8_t, 2> activeFields = {0xff, 0x0f};
  // The macro spells KzgCommitments with its gloas:: prefix because the same text is expanded
  // inside namespace heze, where the bare name would not be found.
  SVP_BID_MEMBERS
  bool operator==(const ExecutionPayloadBid&) const = default;
};
SVP_RECORD(ExecutionPayloadBid, SVP_BID_FIELDS(ExecutionPayloadBid));

// A template over the bid type, so both forks share the wrapper and its type name. It has no
// activeFields of its own: only the message inside is a progressive container, and the wrapper
// stays a pair of message and signature.
template <class Bid>
struct SignedExecutionPayloadBidOf {
  static constexpr std::string_view typeName = "SignedExecutionPayloadBid";
  Bid message;
  ValidatorSig signature;
  bool operator==(const SignedExecutionPayloadBidOf&) const = default;
};
// Written as a function template because the record is itself a template. The pointer parameter
// has no name: it only selects the overload by type and is not read.
template <class B>
constexpr auto recordFields(const SignedExecutionPayloadBidOf<B>*) {
  using T = SignedExecutionPayloadBidOf<B>;
  using serialization::field;
  return std::make_tuple(field("message", &T::message), field("signature", &T::signature));
}
using SignedExecutionPayloadBid = SignedExecutionPayloadBidOf<ExecutionPayloadBid>;

using beacon_chain::PayloadAttestationData;

// Votes of one slot's payload timeliness committee on the same data, merged under one signature.
// The size is fixed by the preset: 64 + 42 + 96 = 202 bytes with 512 members, 2 + 42 + 96 = 140
// with 16, so the encodings of the two presets do not mix.
struct PayloadAttestation {
  static constexpr std::string_view typeName = "PayloadAttestation";
  static constexpr std::array<uint8_t, 1> activeFields = {0x07};
  // A bit stands for a position in the committee, not for a validator index; the slot's row in
  // ptc_window turns one into the other. Position 5 means the sixth entry of that row.
  BitArray<PTC_SIZE> aggregation_bits;
  PayloadAttestationData data;
  ValidatorSig signature;
  bool operator==(const PayloadAttestation&) const = default;
};
SVP_RECORD(PayloadAttestation, field("aggregation_bits", &PayloadAttestation::aggregation_bits),
           field("data", &PayloadAttestation::data), field("signature", &PayloadAttestation::signature));

// Names the builder by key and brings credentials and a signature, since the key may not be in the
// builders list yet and so may have no index. The size is fixed at 48 + 32 + 8 + 96 = 184 bytes.
struct BuilderDepositRequest {
  static constexpr std::string_view typeName = "BuilderDepositRequest";
  ValidatorPubKey pubkey;
  Eth2Digest withdrawal_credentials;
  Gwei amount = 0;
  ValidatorSig signature;
  bool operator==(const BuilderDepositRequest&) const = default;
};
SVP_RECORD(BuilderDepositRequest, field("pubkey", &BuilderDepositRequest::pubkey),
           field("withdrawal_credentials", &BuilderDepositRequest::withdrawal_credentials),
           field("amount", &BuilderDepositRequest::amount), field("signature", &BuilderDepositRequest::signature));

// Unlike the deposit request it carries no signature. The right to exit therefore rests on
// comparing source_address with the execution_address stored for the builder that has this key.
struct BuilderExitRequest {
  static constexpr std::string_view typeName = "BuilderExitRequest";
  Address source_address;
  ValidatorPubKey pubkey;
  bool operator==(const BuilderExitRequest&) const = default;
};
SVP_RECORD(BuilderExitRequest, field("source_address", &BuilderExitRequest::source_address),
           field("pubkey", &BuilderExitRequest::pubkey));

// Groups the requests by kind, in one list for each. Order inside a list is part of the hash, so
// the same requests in another order give another root and no longer match a root taken before.
struct ExecutionRequests {
  static constexpr std::string_view typeName = "ExecutionRequests";
  // The three electra lists hold bits 0 to 2 and the two builder lists follow at 3 and 4: 0x07 +
  // 0x18 = 0x1f.
  static constexpr std::array<uint8_t, 1> activeFields = {0x1f};
  PList<electra::DepositRequest, "DepositRequests"> deposits;
  PList<electra::WithdrawalRequest, "WithdrawalRequests"> withdrawals;
  PList<electra::ConsolidationRequest, "ConsolidationRequests"> consolidations;
  PList<BuilderDepositRequest, "BuilderDepositRequests"> builder_deposits;
  PList<BuilderExitRequest, "BuilderExitRequests"> builder_exits;
  bool operator==(const ExecutionRequests&) const = default;
};
SVP_RECORD(ExecutionRequests, field("deposits", &ExecutionRequests::deposits),
           field("withdrawals", &ExecutionRequests::withdrawals),
           field("consolidations", &ExecutionRequests::consolidations),
           field("builder_deposits", &ExecutionRequests::builder_deposits),
           field("builder_exits", &ExecutionRequests::builder_exits));

// One attestation can span several committees of a slot: committee_bits says which, and
// aggregation_bits joins their members' bits in rising committee order. Neither can be read
// without the other.
struct TrustedAttestation {
  static constexpr std::string_view typeName = "TrustedAttestation";
  static constexpr std::array<uint8_t, 1> activeFields = {0x0f};
  // The length is the sum of the chosen committees' sizes. With committees 0 and 2 chosen, of 100
  // and 120 members, there are 220 bits, and the first member of committee 2 is bit 100.
  BitSeq aggregation_bits;
  AttestationData data;
  TrustedSig signature;
  BitArray<MAX_COMMITTEES_PER_SLOT> committee_bits;
  bool operator==(const TrustedAttestation&) const = default;
};
SVP_RECORD(TrustedAttestation, field("aggregation_bits", &TrustedAttestation::aggregation_bits),
           field("data", &TrustedAttestation::data), field("signature", &TrustedAttestation::signature),
           field("committee_bits", &TrustedAttestation::committee_bits));

// Spelled out instead of made from TrustedIndexedAttestationOf, because that template has no
// activeFields. The slashing template asks only for the type of its two attestations, so it is
// reused below.
struct TrustedIndexedAttestation {
  static constexpr std::string_view typeName = "TrustedIndexedAttestation";
  static constexpr std::array<uint8_t, 1> activeFields = {0x07};
  // The consensus rules want these indices non-empty, rising and without duplicates: 3, 7, 9 is
  // accepted, while 7, 3, 9 and 3, 3, 9 are not. Code that builds the list has to sort it first.
  PList<uint64_t, "AttestingIndices"> attesting_indices;
  AttestationData data;
  TrustedSig signature;
  bool operator==(const TrustedIndexedAttestation&) const = default;
};
SVP_RECORD(TrustedIndexedAttestation, field("attesting_indices", &TrustedIndexedAttestation::attesting_indices),
           field("data", &TrustedIndexedAttestation::data), field("signature", &TrustedIndexedAttestation::signature));

using TrustedAttesterSlashing = TrustedAttesterSlashingOf<TrustedIndexedAttestation>;
using AttesterSlashings = PList<TrustedAttesterSlashing, "seq[TrustedAttesterSlashing]">;

// The body lists of gloas and heze.
using ProposerSlashings = PList<TrustedProposerSlashing, "seq[TrustedProposerSlashing]">;
using Attestations = PList<TrustedAttestation, "seq[TrustedAttestation]">;
using Deposits = PList<Deposit, "seq[Deposit]">;
using VoluntaryExits = PList<TrustedSignedVoluntaryExit, "seq[TrustedSignedVoluntaryExit]">;
using BlsToExecutionChanges = PList<capella::SignedBLSToExecutionChange, "SignedBLSToExecutionChangeList">;
using PayloadAttestations = PList<PayloadAttestation, "seq[PayloadAttestation]">;

// The body holds a signed bid and not an execution payload, so a block can be handled before its
// payload is there. The requests it does carry in full are those of the parent.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  // Thirteen fields: bits 0 to 7 fill the first byte and bits 8 to 12 give 0x1f. eth1_data is bit
  // 1 and deposits bit 6, the two positions that heze clears.
  static constexpr std::array<uint8_t, 2> activeFields = {0xff, 0x1f};
  TrustedSig randao_reveal;
  Eth1Data eth1_data;
  Eth2Digest graffiti;
  ProposerSlashings proposer_slashings;
  AttesterSlashings attester_slashings;
  Attestations attestations;
  Deposits deposits;
  VoluntaryExits voluntary_exits;
  TrustedSyncAggregate sync_aggregate;
  BlsToExecutionChanges bls_to_execution_changes;
  SignedExecutionPayloadBid signed_execution_payload_bid;
  PayloadAttestations payload_attestations;
  ExecutionRequests parent_execution_requests;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, field("randao_reveal", &TrustedBeaconBlockBody::randao_reveal),
           field("eth1_data", &TrustedBeaconBlockBody::eth1_data), field("graffiti", &TrustedBeaconBlockBody::graffiti),
           field("proposer_slashings", &TrustedBeaconBlockBody::proposer_slashings),
           field("attester_slashings", &TrustedBeaconBlockBody::attester_slashings),
           field("attestations", &TrustedBeaconBlockBody::attestations),
           field("deposits", &TrustedBeaconBlockBody::deposits),
           field("voluntary_exits", &TrustedBeaconBlockBody::voluntary_exits),
           field("sync_aggregate", &TrustedBeaconBlockBody::sync_aggregate),
           field("bls_to_execution_changes", &TrustedBeaconBlockBody::bls_to_execution_changes),
           field("signed_execution_payload_bid", &TrustedBeaconBlockBody::signed_execution_payload_bid),
           field("payload_attestations", &TrustedBeaconBlockBody::payload_attestations),
           field("parent_execution_requests", &TrustedBeaconBlockBody::parent_execution_requests));

// State fields, by the progressive cached types of gloas and heze.
using SeqBalances = HashSeq<Gwei, "HashSeq[base.Gwei]">;
using SeqInactivityScores = HashSeq<uint64_t, "InactivityScores", true>;
using SeqParticipation = PList<uint8_t, "seq[ParticipationFlags]">;
using SeqPendingDeposits = HashSeq<electra::PendingDeposit, "HashSeq[electra.PendingDeposit]">;
using SeqPendingPartialWithdrawals =
    HashSeq<electra::PendingPartialWithdrawal, "HashSeq[electra.PendingPartialWithdrawal]">;
using SeqPendingConsolidations = HashSeq<electra::PendingConsolidation, "HashSeq[electra.PendingConsolidation]">;
using Builders = HashSeq<Builder, "HashSeq[gloas.Builder]">;
using BuilderPendingWithdrawals = HashSeq<BuilderPendingWithdrawal, "HashSeq[gloas.BuilderPendingWithdrawal]">;
using PayloadExpectedWithdrawals = HashSeq<capella::Withdrawal, "HashSeq[capella.Withdrawal]">;
// Two epochs of payments; the committees of the previous, current and
// lookahead epochs.
using BuilderPendingPayments = HashArray<2 * SLOTS_PER_EPOCH, BuilderPendingPayment>;
using PtcWindow = HashArray<3 * SLOTS_PER_EPOCH, HashArray<PTC_SIZE, uint64_t>>;
using SeqValidators = HashSeq<Validator, "HashSeq[base.Validator]">;
using SeqValidatorStatuses = HashSeq<ValidatorStatusCapella, "HashSeq[base.ValidatorStatusCapella]">;

// The state in four runs, so that heze can leave out the eth1 fields and
// deposit_requests_start_index.
#define SVP_GSTATE_A_MEMBERS             \
  uint64_t genesis_time = 0;             \
  Eth2Digest genesis_validators_root;    \
  Slot slot = 0;                         \
  Fork fork;                             \
  BeaconBlockHeader latest_block_header; \
  BlockRoots block_roots;                \
  BlockRoots state_roots;                \
  HistoricalRoots historical_roots;
// Positions 0 to 7, exactly the first byte of the state's activeFields. Like the other field runs
// it ends without a comma, and the macro that joins the runs puts the commas between them.
#define SVP_GSTATE_A_FIELDS(T)                                                                                 \
  field("genesis_time", &T::genesis_time), field("genesis_validators_root", &T::genesis_validators_root),      \
      field("slot", &T::slot), field("fork", &T::fork), field("latest_block_header", &T::latest_block_header), \
      field("block_roots", &T::block_roots), field("state_roots", &T::state_roots),                            \
      field("historical_roots", &T::historical_roots)
// Positions 8 to 10. Where this run is left out, the later fields keep their numbers only because
// the bit vector shows a gap at these three places, so the run and those bits must go together.
#define SVP_GSTATE_ETH1_MEMBERS  \
  Eth1Data eth1_data;            \
  Eth1DataVotes eth1_data_votes; \
  uint64_t eth1_deposit_index = 0;
#define SVP_GSTATE_ETH1_FIELDS(T)                                                   \
  field("eth1_data", &T::eth1_data), field("eth1_data_votes", &T::eth1_data_votes), \
      field("eth1_deposit_index", &T::eth1_deposit_index)
// Positions 11 to 27. The validator list is a parameter, so the full state and the keyless one
// share the rest of the run. The checkpoint macro stands without a semicolon because it ends in
// one itself.
#define SVP_GSTATE_B_MEMBERS(ValidatorList)             \
  ValidatorList validators;                             \
  gloas::SeqBalances balances;                          \
  RandaoMixes randao_mixes;                             \
  Slashings slashings;                                  \
  gloas::SeqParticipation previous_epoch_participation; \
  gloas::SeqParticipation current_epoch_participation;  \
  SVP_STATE_CHECKPOINT_MEMBERS                          \
  gloas::SeqInactivityScores inactivity_scores;         \
  SyncCommittee current_sync_committee;                 \
  SyncCommittee next_sync_committee;                    \
  Eth2Digest latest_block_hash;                         \
  uint64_t next_withdrawal_index = 0;                   \
  uint64_t next_withdrawal_validator_index = 0;         \
  capella::HistoricalSummaries historical_summaries;
// Has to give the seventeen members in the order they are declared. The nested macros bring
// several fields each, so count positions from the members: latest_block_hash is 24 and
// historical_summaries 27.
#define SVP_GSTATE_B_FIELDS(T)                                                                                   \
  field("validators", &T::validators), field("balances", &T::balances), field("randao_mixes", &T::randao_mixes), \
      field("slashings", &T::slashings), SVP_STATE_ALTAIR_FIELDS(T), SVP_STATE_CHECKPOINT_FIELDS(T),             \
      SVP_STATE_SYNC_FIELDS(T), field("latest_block_hash", &T::latest_block_hash),                               \
      field("next_withdrawal_index", &T::next_withdrawal_index),                                                 \
      field("next_withdrawal_validator_index", &T::next_withdrawal_validator_index),                             \
      field("historical_summaries", &T::historical_summaries)
// Positions 29 to 45; 28 is deposit_requests_start_index, which stands outside the runs. The bid
// type is a parameter because the forks' bids differ. With 32 slots to an epoch,
// proposer_lookahead has 64 entries and ptc_window 96 rows. The availability bits are as many as
// the block roots: 8192 bits, or 1024 bytes, in the larger preset.
#define SVP_GSTATE_C_MEMBERS(Bid)                                     \
  Gwei deposit_balance_to_consume = 0;                                \
  Gwei exit_balance_to_consume = 0;                                   \
  Epoch earliest_exit_epoch = 0;                                      \
  Gwei consolidation_balance_to_consume = 0;                          \
  Epoch earliest_consolidation_epoch = 0;                             \
  gloas::SeqPendingDeposits pending_deposits;                         \
  gloas::SeqPendingPartialWithdrawals pending_partial_withdrawals;    \
  gloas::SeqPendingConsolidations pending_consolidations;             \
  HashArray<2 * SLOTS_PER_EPOCH, uint64_t> proposer_lookahead;        \
  gloas::Builders builders;                                           \
  uint64_t next_withdrawal_builder_index = 0;                         \
  BitArray<SLOTS_PER_HISTORICAL_ROOT> execution_payload_availability; \
  gloas::BuilderPendingPayments builder_pending_payments;             \
  gloas::BuilderPendingWithdrawals builder_pending_withdrawals;       \
  Bid latest_execution_payload_bid;                                   \
  gloas::PayloadExpectedWithdrawals payload_expected_withdrawals;     \
  gloas::PtcWindow ptc_window;
// ptc_window is last, at position 45. A field added after it would take bit 46, turning the last
// byte of activeFields from 0x3f into 0x7f, in both forks' states since they share this run.
#define SVP_GSTATE_C_FIELDS(T)                                                              \
  field("deposit_balance_to_consume", &T::deposit_balance_to_consume),                      \
      field("exit_balance_to_consume", &T::exit_balance_to_consume),                        \
      field("earliest_exit_epoch", &T::earliest_exit_epoch),                                \
      field("consolidation_balance_to_consume", &T::consolidation_balance_to_consume),      \
      field("earliest_consolidation_epoch", &T::earliest_consolidation_epoch),              \
      field("pending_deposits", &T::pending_deposits),                                      \
      field("pending_partial_withdrawals", &T::pending_partial_withdrawals),                \
      field("pending_consolidations", &T::pending_consolidations),                          \
      field("proposer_lookahead", &T::proposer_lookahead), field("builders", &T::builders), \
      field("next_withdrawal_builder_index", &T::next_withdrawal_builder_index),            \
      field("execution_payload_availability", &T::execution_payload_availability),          \
      field("builder_pending_payments", &T::builder_pending_payments),                      \
      field("builder_pending_withdrawals", &T::builder_pending_withdrawals),                \
      field("latest_execution_payload_bid", &T::latest_execution_payload_bid),              \
      field("payload_expected_withdrawals", &T::payload_expected_withdrawals), field("ptc_window", &T::ptc_window)

// Builds a state and its record together, with the runs in the same order in both halves. The
// counts are 8 + 3 + 17 + 1 + 17 = 46 fields: five full bytes cover 40, and the low six bits of
// 0x3f the rest.
#define SVP_GLOAS_STATE(Name, DisplayName, ValidatorList)                                              \
  struct Name {                                                                                        \
    static constexpr std::string_view typeName = DisplayName;                                          \
    static constexpr std::array<uint8_t, 6> activeFields = {0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};       \
    SVP_GSTATE_A_MEMBERS                                                                               \
    SVP_GSTATE_ETH1_MEMBERS                                                                            \
    SVP_GSTATE_B_MEMBERS(ValidatorList)                                                                \
    uint64_t deposit_requests_start_index = 0;                                                         \
    SVP_GSTATE_C_MEMBERS(gloas::ExecutionPayloadBid)                                                   \
    bool operator==(const Name&) const = default;                                                      \
  };                                                                                                   \
  SVP_RECORD(Name, SVP_GSTATE_A_FIELDS(Name), SVP_GSTATE_ETH1_FIELDS(Name), SVP_GSTATE_B_FIELDS(Name), \
             field("deposit_requests_start_index", &Name::deposit_requests_start_index), SVP_GSTATE_C_FIELDS(Name));

// The two states differ only in their validators. The second drops the 48-byte key of each one,
// 48,000,000 bytes for a million validators; its own hash is not the beacon state's root, as the
// keys are missing from the leaves.
SVP_GLOAS_STATE(BeaconState, "BeaconState", SeqValidators)
SVP_GLOAS_STATE(GloasBeaconStateNoImmutableValidators, "GloasBeaconStateNoImmutableValidators", SeqValidatorStatuses)
#undef SVP_GLOAS_STATE

}  // namespace gloas
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::gloas::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::gloas::GloasBeaconStateNoImmutableValidators);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::gloas::TrustedBeaconBlockBody);
