/*
 * Adds two blob gas counters to the payload and a list of KZG commitments to the block body. The
 * capella lists for withdrawals and credential changes are reused as they are. The state has the
 * same members as in capella and differs in the type of its payload header.
 */
#pragma once
// deneb: blob gas in the payload and blob commitments in the body.

#include "beacon_chain/spec/datatypes/capella.hpp"

namespace beacon_chain {
namespace deneb {

using KzgCommitments = List<KzgBytes48, 4096, "KzgCommitments">;
using ExecutionPayloadHeader = ssz::deneb::ExecutionPayloadHeader;

// The two counters bring the fixed part to 512 + 16 = 528 bytes. They are also the 16th and 17th
// fields, which takes the hash tree from 16 leaves to 32: each field lies one level deeper than in
// capella, so proof paths into a payload can't be shared between the forks.
struct ExecutionPayload {
  static constexpr std::string_view typeName = "ExecutionPayload";
  SVP_PAYLOAD_HEAD_MEMBERS
  Transactions transactions;
  capella::Withdrawals withdrawals;
  uint64_t blob_gas_used = 0;
  uint64_t excess_blob_gas = 0;
  bool operator==(const ExecutionPayload&) const = default;
};
SVP_RECORD(ExecutionPayload, SVP_PAYLOAD_HEAD_FIELDS(ExecutionPayload),
           field("transactions", &ExecutionPayload::transactions), field("withdrawals", &ExecutionPayload::withdrawals),
           field("blob_gas_used", &ExecutionPayload::blob_gas_used),
           field("excess_blob_gas", &ExecutionPayload::excess_blob_gas));

using AttesterSlashings = bellatrix::AttesterSlashings;
using Attestations = bellatrix::Attestations;

// The commitments are field index 11 of 12, so the tree stays at 16 leaves. Each commitment is 48
// bytes, and two take 96 bytes with no offsets between them.
struct TrustedBeaconBlockBody {
  static constexpr std::string_view typeName = "TrustedBeaconBlockBody";
  SVP_BODY_HEAD_MEMBERS(AttesterSlashings, Attestations)
  ExecutionPayload execution_payload;
  capella::SignedBLSToExecutionChangeList bls_to_execution_changes;
  KzgCommitments blob_kzg_commitments;
  bool operator==(const TrustedBeaconBlockBody&) const = default;
};
SVP_RECORD(TrustedBeaconBlockBody, SVP_BODY_HEAD_FIELDS(TrustedBeaconBlockBody),
           field("execution_payload", &TrustedBeaconBlockBody::execution_payload),
           field("bls_to_execution_changes", &TrustedBeaconBlockBody::bls_to_execution_changes),
           field("blob_kzg_commitments", &TrustedBeaconBlockBody::blob_kzg_commitments));

// A separate struct even though the member names match capella's, since ExecutionPayloadHeader
// here resolves to the deneb header.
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

}  // namespace deneb
}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::deneb::BeaconState);
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::deneb::TrustedBeaconBlockBody);
