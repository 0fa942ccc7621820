/*
 * Declares the records that the shortLog overloads fill and the tables that tie each member to its
 * logged name. Roots, hashes and graffiti are turned into text when a record is built, so printing
 * it needs no further formatting of them. The signed record nests the block's record and adds the
 * signature text.
 */
#pragma once
// The log forms of deneb and electra blocks: a small record of named
// fields, printed by the logger as one property.

#include <string>

#include "beacon_chain/spec/datatypes/electra.hpp"

namespace beacon_chain {

// The graffiti as text without trailing NUL and blanks when what is left
// is printable ASCII, else "0x" and the hex of all 32 bytes.
std::string graffitiText(const Eth2Digest& graffiti);

// A new member needs three matching edits: here, in the SVP_RECORD list below, and at the same
// position in the initialiser in shortLog.
struct BeaconBlockShortLog {
  uint64_t slot = 0;
  uint64_t proposer_index = 0;
  // The two roots are cut to their first 4 bytes, 8 hex digits without "0x".
  std::string parent_root;
  std::string state_root;
  Eth1Data eth1data;
  std::string graffiti;
  // The _len members hold element counts, not byte sizes; an empty list gives 0.
  int64_t proposer_slashings_len = 0;
  int64_t attester_slashings_len = 0;
  int64_t attestations_len = 0;
  int64_t deposits_len = 0;
  int64_t voluntary_exits_len = 0;
  // Number of set bits in the block's sync aggregate, not the size of the committee.
  int64_t sync_committee_participants = 0;
  uint64_t block_number = 0;
  // Unlike the roots above, the execution hashes and the fee recipient are kept at full length,
  // with "0x" in front.
  std::string block_hash;
  std::string parent_hash;
  std::string fee_recipient;
  int64_t bls_to_execution_changes_len = 0;
  int64_t blob_kzg_commitments_len = 0;
};
// The logged names are string literals, so renaming a member does not change its name in the log.
SVP_RECORD(BeaconBlockShortLog, field("slot", &BeaconBlockShortLog::slot),
           field("proposer_index", &BeaconBlockShortLog::proposer_index),
           field("parent_root", &BeaconBlockShortLog::parent_root),
           field("state_root", &BeaconBlockShortLog::state_root), field("eth1data", &BeaconBlockShortLog::eth1data),
           field("graffiti", &BeaconBlockShortLog::graffiti),
           field("proposer_slashings_len", &BeaconBlockShortLog::proposer_slashings_len),
           field("attester_slashings_len", &BeaconBlockShortLog::attester_slashings_len),
           field("attestations_len", &BeaconBlockShortLog::attestations_len),
           field("deposits_len", &BeaconBlockShortLog::deposits_len),
           field("voluntary_exits_len", &BeaconBlockShortLog::voluntary_exits_len),
           field("sync_committee_participants", &BeaconBlockShortLog::sync_committee_participants),
           field("block_number", &BeaconBlockShortLog::block_number),
           field("block_hash", &BeaconBlockShortLog::block_hash),
           field("parent_hash", &BeaconBlockShortLog::parent_hash),
           field("fee_recipient", &BeaconBlockShortLog::fee_recipient),
           field("bls_to_execution_changes_len", &BeaconBlockShortLog::bls_to_execution_changes_len),
           field("blob_kzg_commitments_len", &BeaconBlockShortLog::blob_kzg_commitments_len));

struct SignedBeaconBlockShortLog {
  BeaconBlockShortLog blck;
  // The first 4 signature bytes as 8 hex digits, without "0x".
  std::string signature;
};
SVP_RECORD(SignedBeaconBlockShortLog, field("blck", &SignedBeaconBlockShortLog::blck),
           field("signature", &SignedBeaconBlockShortLog::signature));

BeaconBlockShortLog shortLog(const electra::TrustedBeaconBlock& b);
SignedBeaconBlockShortLog shortLog(const electra::TrustedSignedBeaconBlock& b);

}  // namespace beacon_chain
