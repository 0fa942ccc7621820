/*
 * Defines the base layer of the consensus types: constants for two presets, the small records that
 * blocks and states are built from, and the phase0 state. Records are structs followed by a field
 * list in encoding order. Where forks differ only in a list type the struct is a template; where
 * states share a run of fields, one macro gives the members and another the matching field list.
 * The state's vectors and lists take their lengths and limits from the constants, so changing one
 * of those changes the state's encoding, its hash tree or both.
 */
#pragma once
// The SSZ containers of phase0 that later forks keep (fork, checkpoints,
// eth1 data, attestation data, block headers, slashings, deposits, exits)
// and the phase0 beacon state. The block forms are the trusted ones:
// signatures and keys are raw bytes, never checked while decoding.

#include <array>
#include <string_view>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "beacon_chain/spec/datatypes/validator.hpp"
#include "serialization/record.hpp"
#include "ssz_serialization/codec.hpp"
#include "ssz_serialization/entries.hpp"
#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"

namespace beacon_chain {

namespace ssz = ssz_serialization;
using ssz::BeaconBlockHeader;
using ssz::BitArray;
using ssz::BitList;
using ssz::BitSeq;
using ssz::HashArray;
using ssz::HashList;
using ssz::HashSeq;
using ssz::List;
using ssz::PList;
using TrustedSig = ssz::ValidatorSig;
using KzgBytes48 = ssz::FixedBytes<48>;

// This is 2^40. In SSZ a list's limit sets the depth of its hash tree, not its memory: validators
// take one leaf each, so 40 levels, while balances pack four to a chunk, so 38. A new limit would
// change the root of an unchanged list.
inline constexpr uint64_t VALIDATOR_REGISTRY_LIMIT = 1099511627776;
// This is 2^24, so the tree over the roots has 24 levels beneath the mixed-in length.
inline constexpr uint64_t HISTORICAL_ROOTS_LIMIT = 16777216;
// The state's vector lengths, the committee and attestation bounds.
inline constexpr uint64_t SLOTS_PER_HISTORICAL_ROOT = presetValue(8192, 64);
// The randao mixes form a ring indexed by epoch modulo this length. Epoch 70000 lands at 70000 %
// 65536 = 4464 in the larger preset and at 70000 % 64 = 48 in the smaller; older mixes are
// overwritten.
inline constexpr uint64_t EPOCHS_PER_HISTORICAL_VECTOR = presetValue(65536, 64);
// Also a ring by epoch. An entry comes round again after 8192 epochs, or 64, so it has to be reset
// to zero before the new epoch adds to it.
inline constexpr uint64_t EPOCHS_PER_SLASHINGS_VECTOR = presetValue(8192, 64);
// Multiplied by the slots of an epoch it bounds the eth1 votes: 64 * 32 = 2048 when an epoch has
// 32 slots.
inline constexpr uint64_t EPOCHS_PER_ETH1_VOTING_PERIOD = presetValue(64, 4);
// A cap: committees grow in number with the active validators until it is reached, then in size.
// With 32 slots and a target size of 128, that happens at 64 * 32 * 128 = 262144 validators.
inline constexpr uint64_t MAX_COMMITTEES_PER_SLOT = presetValue(64, 4);
// The number is also spelled out in the type name given to the phase0 list of attesting indices,
// so a change here needs one there.
inline constexpr uint64_t MAX_VALIDATORS_PER_COMMITTEE = 2048;
inline constexpr uint64_t MAX_ATTESTATIONS = 128;
// Shuffling, and the phase0 penalties.
inline constexpr uint64_t TARGET_COMMITTEE_SIZE = presetValue(128, 4);
// The count is part of the result: 90 rounds and 10 rounds put the same validators into different
// committees.
inline constexpr uint64_t SHUFFLE_ROUND_COUNT = presetValue(90, 10);
// A divisor, so the smaller value punishes harder: 2^25 gives twice the penalty of 2^26. The ones
// are uint64_t so that the shifts are done in 64 bits.
inline constexpr uint64_t INACTIVITY_PENALTY_QUOTIENT = presetValue(uint64_t{1} << 26, uint64_t{1} << 25);
// The effective balance is divided by this at the moment of slashing: 32,000,000,000 Gwei / 128 =
// 250,000,000 Gwei, or double that with 64.
inline constexpr uint64_t MIN_SLASHING_PENALTY_QUOTIENT = presetValue(128, 64);
// Scales the sum of recent slashings before it is compared with the total stake, which caps it.
// With a third of the stake slashed, 1 takes a third of the balance and 2 takes two thirds.
inline constexpr uint64_t PROPORTIONAL_SLASHING_MULTIPLIER = presetValue(1, 2);

// Epochs before `epoch` sign under previous_version, later ones and `epoch` itself under
// current_version. Both are kept so that a message from just before a fork can still be verified
// after it.
struct Fork {
  static constexpr std::string_view typeName = "Fork";
  Version previous_version;
  Version current_version;
  Epoch epoch = 0;
  bool operator==(const Fork&) const = default;
};
SVP_RECORD(Fork, field("previous_version", &Fork::previous_version), field("current_version", &Fork::current_version),
           field("epoch", &Fork::epoch));

struct Checkpoint {
  static constexpr std::string_view typeName = "Checkpoint";
  Epoch epoch = 0;
  Eth2Digest root;
  bool operator==(const Checkpoint&) const = default;
};
SVP_RECORD(Checkpoint, field("epoch", &Checkpoint::epoch), field("root", &Checkpoint::root));

// Votes are counted by whole-record equality, so two votes with the same block hash but another
// deposit_count are different votes.
struct Eth1Data {
  static constexpr std::string_view typeName = "Eth1Data";
  Eth2Digest deposit_root;
  uint64_t deposit_count = 0;
  Eth2Digest block_hash;
  bool operator==(const Eth1Data&) const = default;
};
SVP_RECORD(Eth1Data, field("deposit_root", &Eth1Data::deposit_root), field("deposit_count", &Eth1Data::deposit_count),
           field("block_hash", &Eth1Data::block_hash));

// Fixed at 8 + 8 + 32 + 40 + 40 = 128 bytes. Attestations can be merged only when this whole
// record is equal, as it is what their signatures cover.
struct AttestationData {
  static constexpr std::string_view typeName = "AttestationData";
  Slot slot = 0;
  uint64_t index = 0;
  Eth2Digest beacon_block_root;
  Checkpoint source;
  Checkpoint target;
  bool operator==(const AttestationData&) const = default;
};
SVP_RECORD(AttestationData, field("slot", &AttestationData::slot), field("index", &AttestationData::index),
           field("beacon_block_root", &AttestationData::beacon_block_root), field("source", &AttestationData::source),
           field("target", &AttestationData::target));

// The phase0 state stores attestations in this form and works out rewards from them at the end of
// an epoch. The signature is not kept, so it cannot be verified again from the state.
struct PendingAttestation {
  static constexpr std::string_view typeName = "PendingAttestation";
  BitList<MAX_VALIDATORS_PER_COMMITTEE> aggregation_bits;
  AttestationData data;
  // Slots from the attested slot to the including block: slot 100 included at 103 gives 3. The
  // phase0 rules demand at least 1, and rewards are divided by it, so the default 0 must be
  // replaced.
  uint64_t inclusion_delay = 0;
  uint64_t proposer_index = 0;
  bool operator==(const PendingAttestation&) const = default;
};
SVP_RECORD(PendingAttestation, field("aggregation_bits", &PendingAttestation::aggregation_bits),
           field("data", &PendingAttestation::data), field("inclusion_delay", &PendingAttestation::inclusion_delay),
           field("proposer_index", &PendingAttestation::proposer_index));

struct TrustedSignedBeaconBlockHeader {
  static constexpr std::string_view typeName = "TrustedSignedBeaconBlockHeader";
  BeaconBlockHeader message;
  TrustedSig signature;
  bool operator==(const TrustedSignedBeaconBlockHeader&) const = default;
};
SVP_RECORD(TrustedSignedBeaconBlockHeader, field("message", &TrustedSignedBeaconBlockHeader::message),
           field("signature", &TrustedSignedBeaconBlockHeader::signature));

// Holds the pair and no more: that both headers share a slot and proposer and yet differ is for
// the consensus rules to test. The size is 2 * (112 + 96) = 416 bytes.
struct TrustedProposerSlashing {
  static constexpr std::string_view typeName = "TrustedProposerSlashing";
  TrustedSignedBeaconBlockHeader signed_header_1;
  TrustedSignedBeaconBlockHeader signed_header_2;
  bool operator==(const TrustedProposerSlashing&) const = default;
};
SVP_RECORD(TrustedProposerSlashing, field("signed_header_1", &TrustedProposerSlashing::signed_header_1),
           field("signed_header_2", &TrustedProposerSlashing::signed_header_2));

struct Deposit {
  static constexpr std::string_view typeName = "Deposit";
  // The deposit tree has 32 levels, and one more hash mixes in the number of deposits, hence 33.
  // The braces zero the array in a default-built deposit.
  std::array<Eth2Digest, 33> proof{};
  DepositData data;
  bool operator==(const Deposit&) const = default;
};
SVP_RECORD(Deposit, field("proof", &Deposit::proof), field("data", &Deposit::data));

struct VoluntaryExit {
  static constexpr std::string_view typeName = "VoluntaryExit";
  // The earliest epoch at which the exit may be processed, not the one in which the validator
  // leaves; that one is worked out later from the exit queue.
  Epoch epoch = 0;
  uint64_t validator_index = 0;
  bool operator==(const VoluntaryExit&) const = default;
};
SVP_RECORD(VoluntaryExit, field("epoch", &VoluntaryExit::epoch),
           field("validator_index", &VoluntaryExit::validator_index));

struct TrustedSignedVoluntaryExit {
  static constexpr std::string_view typeName = "TrustedSignedVoluntaryExit";
  VoluntaryExit message;
  TrustedSig signature;
  bool operator==(const TrustedSignedVoluntaryExit&) const = default;
};
SVP_RECORD(TrustedSignedVoluntaryExit, field("message", &TrustedSignedVoluntaryExit::message),
           field("signature", &TrustedSignedVoluntaryExit::signature));

// Indexed attestations, attestations and attester slashings differ per
// fork only in their list types.
template <class Indices>
struct TrustedIndexedAttestationOf {
  // The same name for whatever list type is filled in, so it does not tell the forks' versions
  // apart.
  static constexpr std::string_view typeName = "TrustedIndexedAttestation";
  Indices attesting_indices;
  AttestationData data;
  TrustedSig signature;
  bool operator==(const TrustedIndexedAttestationOf&) const = default;
};
// A function template, as the record is one too. The pointer argument only carries the type and is
// never read.
template <class I>
constexpr auto recordFields(const TrustedIndexedAttestationOf<I>*) {
  using T = TrustedIndexedAttestationOf<I>;
  using serialization::field;
  return std::make_tuple(field("attesting_indices", &T::attesting_indices), field("data", &T::data),
                         field("signature", &T::signature));
}

// Takes any indexed attestation type, so gloas can use it with its progressive one and phase0 with
// its bounded list.
template <class Indexed>
struct TrustedAttesterSlashingOf {
  static constexpr std::string_view typeName = "TrustedAttesterSlashing";
  Indexed attestation_1;
  Indexed attestation_2;
  bool operator==(const TrustedAttesterSlashingOf&) const = default;
};
template <class I>
constexpr auto recordFields(const TrustedAttesterSlashingOf<I>*) {
  using T = TrustedAttesterSlashingOf<I>;
  using serialization::field;
  return std::make_tuple(field("attestation_1", &T::attestation_1), field("attestation_2", &T::attestation_2));
}

namespace phase0 {

// Covers a single committee, the one given by data.index, so one bit list suffices. The bit list
// is bounded by the largest committee, and its SSZ form adds one end bit: 128 members take 17
// bytes.
struct TrustedAttestation {
  static constexpr std::string_view typeName = "TrustedAttestation";
  BitList<MAX_VALIDATORS_PER_COMMITTEE> aggregation_bits;
  AttestationData data;
  TrustedSig signature;
  bool operator==(const TrustedAttestation&) const = default;
};
SVP_RECORD(TrustedAttestation, field("aggregation_bits", &TrustedAttestation::aggregation_bits),
           field("data", &TrustedAttestation::data), field("signature", &TrustedAttestation::signature));

using TrustedIndexedAttestation =
    TrustedIndexedAttestationOf<List<uint64_t, MAX_VALIDATORS_PER_COMMITTEE, "List[system.uint64, 2048'i64]">>;
using TrustedAttesterSlashing = TrustedAttesterSlashingOf<TrustedIndexedAttestation>;

}  // namespace phase0

// The state fields every fork shares, by their cached types.
using BlockRoots = HashArray<SLOTS_PER_HISTORICAL_ROOT, Eth2Digest>;
using HistoricalRoots = HashList<Eth2Digest, HISTORICAL_ROOTS_LIMIT, "digest.Eth2Digest", true>;
using Eth1DataVotes = HashList<Eth1Data, EPOCHS_PER_ETH1_VOTING_PERIOD * SLOTS_PER_EPOCH, "base.Eth1Data">;
using RandaoMixes = HashArray<EPOCHS_PER_HISTORICAL_VECTOR, Eth2Digest>;
using Slashings = HashArray<EPOCHS_PER_SLASHINGS_VECTOR, Gwei>;
using Validators = HashList<Validator, VALIDATOR_REGISTRY_LIMIT, "base.Validator">;
using Balances = HashList<Gwei, VALIDATOR_REGISTRY_LIMIT, "base.Gwei">;

// The fields 1 to 15 of every state up to fulu (with `Roots` the type of
// block_roots, state_roots and randao_mixes).
#define SVP_STATE_HEAD_FIELDS(T)                                                                                     \
  field("genesis_time", &T::genesis_time), field("genesis_validators_root", &T::genesis_validators_root),            \
      field("slot", &T::slot), field("fork", &T::fork), field("latest_block_header", &T::latest_block_header),       \
      field("block_roots", &T::block_roots), field("state_roots", &T::state_roots),                                  \
      field("historical_roots", &T::historical_roots), field("eth1_data", &T::eth1_data),                            \
      field("eth1_data_votes", &T::eth1_data_votes), field("eth1_deposit_index", &T::eth1_deposit_index),            \
      field("validators", &T::validators), field("balances", &T::balances), field("randao_mixes", &T::randao_mixes), \
      field("slashings", &T::slashings)
// Gives the members in the order of the field macro above. The root, mix and slashing vectors are
// parameters, so a state can choose other types for them; both root vectors share one type.
#define SVP_STATE_HEAD_MEMBERS(Roots, Mixes, Slash) \
  uint64_t genesis_time = 0;                        \
  Eth2Digest genesis_validators_root;               \
  Slot slot = 0;                                    \
  Fork fork;                                        \
  BeaconBlockHeader latest_block_header;            \
  Roots block_roots;                                \
  Roots state_roots;                                \
  HistoricalRoots historical_roots;                 \
  Eth1Data eth1_data;                               \
  Eth1DataVotes eth1_data_votes;                    \
  uint64_t eth1_deposit_index = 0;                  \
  Validators validators;                            \
  Balances balances;                                \
  Mixes randao_mixes;                               \
  Slash slashings;
// Four fields that states place after their own participation records. It ends without a comma, so
// it can stand last in a record or be followed by more fields.
#define SVP_STATE_CHECKPOINT_FIELDS(T)                                           \
  field("justification_bits", &T::justification_bits),                           \
      field("previous_justified_checkpoint", &T::previous_justified_checkpoint), \
      field("current_justified_checkpoint", &T::current_justified_checkpoint),   \
      field("finalized_checkpoint", &T::finalized_checkpoint)
#define SVP_STATE_CHECKPOINT_MEMBERS        \
  JustificationBits justification_bits;     \
  Checkpoint previous_justified_checkpoint; \
  Checkpoint current_justified_checkpoint;  \
  Checkpoint finalized_checkpoint;

namespace phase0 {

using PendingAttestations = HashList<PendingAttestation, MAX_ATTESTATIONS * SLOTS_PER_EPOCH, "base.PendingAttestation">;

// Twenty-one fields: 15 from the head, the two attestation lists, then the four of the
// checkpoints. The lists sit at positions 15 and 16, counted from 0, so the record must name them
// between the two macros.
struct BeaconState {
  static constexpr std::string_view typeName = "BeaconState";
  SVP_STATE_HEAD_MEMBERS(BlockRoots, RandaoMixes, Slashings)
  PendingAttestations previous_epoch_attestations;
  PendingAttestations current_epoch_attestations;
  SVP_STATE_CHECKPOINT_MEMBERS
  bool operator==(const BeaconState&) const = default;
};
SVP_RECORD(BeaconState, SVP_STATE_HEAD_FIELDS(BeaconState),
           field("previous_epoch_attestations", &BeaconState::previous_epoch_attestations),
           field("current_epoch_attestations", &BeaconState::current_epoch_attestations),
           SVP_STATE_CHECKPOINT_FIELDS(BeaconState));

}  // namespace phase0

}  // namespace beacon_chain

// Decoded, encoded and hashed through one copy each (datatypes/ssz_entries_*.cpp).
SVP_SSZ_EXTERN_ENTRIES(beacon_chain::phase0::BeaconState);
