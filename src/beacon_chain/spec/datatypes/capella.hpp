/*
 * Extends the bellatrix types with withdrawals and with changes of withdrawal credentials from a
 * BLS key to an execution address. The payload, body and state are declared afresh from the shared
 * macros, with the new fields appended after the old ones so that the earlier fields keep their
 * SSZ positions. The state takes its payload header type from ssz::capella. deneb and electra
 * reuse the lists defined here and the macro pair for the new state fields.
 */
#pragma once
// capella: withdrawals in the payload, BLS-to-execution changes in the body,
// historical summaries in the state.

#include "beacon_chain/spec/datatypes/bellatrix.hpp"

namespace beacon_chain {

// presetValue picks between the two numbers. The choice alters roots as well as the allowed
// length: a limit of 16 gives a list tree of depth 4, a limit of 4 one of depth 2.
inline constexpr uint64_t MAX_WITHDRAWALS_PER_PAYLOAD = presetValue(16, 4);

namespace capella {

// Every field has a fixed size, so a withdrawal takes 8 + 8 + 20 + 8 = 44 bytes and a list of them
// needs no offsets: three take 132 bytes.
struct Withdrawal {
  static constexpr std::string_view typeName = "Withdrawal";
  uint64_t index = 0;
  uint64_t validator_index = 0;
  Address address;
  Gwei amount = 0;
  bool operator==(const Withdrawal&) const = default;
};
SVP_RECORD(Withdrawal, field("index", &Withdrawal::index), field("validator_index", &Withdrawal::validator_index),
           field("address", &Withdrawal::address), field("amount", &Withdrawal::amount));

// Holds two roots in place of the data they stand for, so an entry takes 64 bytes whatever it
// summarizes.
struct HistoricalSummary {
  static constexpr std::string_view typeName = "HistoricalSummary";
  Eth2Digest block_summary_root;
  Eth2Digest state_summary_root;
  bool operator==(const HistoricalSummary&) const = default;
};
SVP_RECORD(HistoricalSummary, field("block_summary_root", &HistoricalSummary::block_summary_root),
           field("state_summary_root", &HistoricalSummary::state_summary_root));

// The message that gets signed, kept as its own type so that its root can be taken without the
// signature. It takes 8 + 48 + 20 = 76 bytes.
struct BLSToExecutionChange {
  static constexpr std::string_view typeName = "BLSToExecutionChange";
  uint64_t validator_index = 0;
  ValidatorPubKey from_bls_pubkey;
  Address to_execution_address;
  bool operator==(const BLSToExecutionChange&) const = default;
};
SVP_RECORD(BLSToExecutionChange, field("validator_index", &BLSToExecutionChange::validator_index),
           field("from_bls_pubkey", &BLSToExecutionChange::from_bls_pubkey),
           field("to_execution_address", &BLSToExecutionChange::to_execution_address));

// The signature is a ValidatorSig, whereas the body's randao_reveal is a TrustedSig. The form is
// of fixed size, 76 + 96 = 172 bytes.
struct SignedBLSToExecutionChange {
  static constexpr std::string_view typeName = "SignedBLSToExecutionChange";
  BLSToExecutionChange message;
  ValidatorSig signature;
  bool operator==(const SignedBLSToExecutionChange&) const = default;
};
SVP_RECORD(SignedBLSToExecutionChange, field("message", &SignedBLSToExecutionChange::message),
           field("signature", &SignedBLSToExecutionChange::signature));

using Withdrawals = List<Withdrawal, MAX_WITHDRAWALS_PER_PAYLOAD, "List[capella.Withdrawal, 16]">;
using SignedBLSToExecutionChangeList = List<SignedBLSToExecutionChange, 16, "SignedBLSToExecutionChangeList">;
using HistoricalSummaries = HashList<HistoricalSummary, HISTORICAL_ROOTS_LIMIT, "capella.HistoricalSummary">;

using ExecutionPayloadHeader = ssz::capella::ExecutionPayloadHeader;

// The offset of withdrawals takes the fixed part from 508 bytes in bellatrix to 512. With 15
// fields the hash tree still has 16 leaves, so the 14 older fields keep their places in it.
struct ExecutionPayload {
  static constexpr std::string_view typeName = "ExecutionPayload";
  SVP_PAYLOAD_HEAD_MEMBERS
  Transactions transactions;
  Withdrawals withdrawals;
  bool operator==(const ExecutionPayload&) const = default;
};
SVP_RECORD(ExecutionPayload, SVP_PAYLOAD_HEAD_FIELDS(ExecutionPayload),
           field("transactions", &ExecutionPayload::transactions),
           field("withdrawals", &ExecutionPayload::withdrawals));

using AttesterSlashings = bellatrix::AttesterSlashings;
using Attestations = bellatrix::Attestations;

// bls_to_execution_changes is field index 10, after the nine head fields and the payload; the
// depth of the body's tree stays 4.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_BODY_HEAD_MEMBERS(AttesterSlashings, Attestations)
  ExecutionPayload execution_payload;
  SignedBLSToExecutionChangeList bls_to_execution_changes;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_BODY_HEAD_FIELDS(TrustedBeaconBlockBody),
           field("execution_payload", &TrustedBeaconBlockBody::execution_payload),
           field("bls_to_execution_changes", &TrustedBeaconBlockBody::bls_to_execution_changes));

// The list type is qualified with capella:: because the macro is also expanded in the deneb,
// electra and fulu namespaces.
#define SVP_STATE_CAPELLA_MEMBERS               \
  uint64_t next_withdrawal_index = 0;           \
  uint64_t next_withdrawal_validator_index = 0; \
  capella::HistoricalSummaries historical_summaries;
// Has to follow the payload header in a state's record, as it does in the struct. Placing it
// earlier would compile but shift the header's position in the SSZ form.
#define SVP_STATE_CAPELLA_FIELDS(T)                                                  \
  field("next_withdrawal_index", &T::next_withdrawal_index),                         \
      field("next_withdrawal_validator_index", &T::next_withdrawal_validator_index), \
      field("historical_summaries", &T::historical_summaries)

// The head, altair, checkpoint and sync groups come in the same order as in bellatrix. The header
// keeps its place but has a different type, so a bellatrix state can't be assigned to this one as
// a whole.
struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(CmpBlockRoots, CmpRandaoMixes, CmpSlashings)
  SVP_STATE_ALTAIR_MEMBERS
  SVP_STATE_CHECKPOINT_MEMBERS
  SVP_STATE_SYNC_MEMBERS
  ExecutionPayloadHeader latest_execution_payload_header;
  SVP_STATE_CAPELLA_MEMBERS
  bool operator==(const BeaconState&) const = default;
};
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState), SVP_STATE_ALTAIR_FIELDS(BeaconState),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState), SVP_STATE_SYNC_FIELDS(BeaconState),
           field("latest_execution_payload_header", &BeaconState::latest_execution_payload_header),
           SVP_STATE_CAPELLA_FIELDS(BeaconState));

}  // namespace capella
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::capella::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::capella::TrustedBeaconBlockBody);
