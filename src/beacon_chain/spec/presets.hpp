/*
 * Holds the settings of a beacon chain network in one plain record whose member initializers are
 * the mainnet defaults, so an instance built without a file already has usable values.
 * readRuntimeConfig turns file text into such a record plus the keys it did not recognise, and
 * reports failure by raising an error instead of returning one. RuntimeConfig and TimeParams are
 * each described twice, by the struct (type and default) and by an SVP_RECORD list (key and
 * member), so the two must change together. Slot timing sits in the nested TimeParams, and blob
 * limits in a schedule ordered by cmpBlobParameters.
 */
#pragma once
// The network's runtime configuration: the record, its mainnet defaults, the
// slot timing and blob schedule, and the reader of "config.yaml" files.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "orvane/time.hpp"
#include "results/errors.hpp"
#include "serialization/record.hpp"
#include "uint256/uintops.hpp"

namespace beacon_chain {

using UInt256 = uint256::StUint<256>;
using orvane::Duration;

// A configuration file that cannot be read, contradicts the built-in
// preset, or holds values out of range.
SVP_DECLARE_ERROR(PresetFileError, results::ValueError);
// A configuration made for a preset other than the built-in one: "The
// preset of this configuration is not supported by this build: <preset>".
class PresetIncompatibleError : public results::CatchableError {
 public:
  explicit PresetIncompatibleError(std::string presetBase);
  const char* name() const noexcept override { return "PresetIncompatibleError"; }
  // The configuration's PRESET_BASE.
  const std::string& presetBase() const noexcept { return presetBase_; }

 private:
  // The exception owns this string, so the reference handed out by presetBase() must not outlive
  // the exception object.
  std::string presetBase_;
};
std::string presetIncompatibleText(std::string_view presetBase);

// One step of the blob schedule: from EPOCH onwards a block may carry up to MAX_BLOBS_PER_BLOCK
// blobs, until an entry with a later epoch takes over. With the greatest epoch first, a lookup can
// stop at the first entry whose EPOCH is not above the wanted one: given {500, 21} and {400, 15},
// epoch 450 passes over the first and gets 15.
struct BlobParameters {
  uint64_t EPOCH = 0;
  uint64_t MAX_BLOBS_PER_BLOCK = 0;
  // Compares both members, unlike cmpBlobParameters: {5, 6} and {5, 9} compare as 0 there but are
  // unequal here, so a 0 from the comparison does not prove that two entries are the same.
  bool operator==(const BlobParameters&) const = default;
};

// By EPOCH alone: 0 when equal, -1 when x's epoch is greater, +1 otherwise,
// so an ascending sort puts the greatest epoch first.
int cmpBlobParameters(const BlobParameters& x, const BlobParameters& y);

// Points within a slot are in basis points of the slot duration.
struct TimeParams {
  // Counted in nanoseconds, so the default is 12 s and one basis point of it is 1.2 ms. The points
  // below are fractions, so they move with this value when the slot gets shorter or longer.
  Duration SLOT_DURATION = Duration(12'000'000'000);
  uint16_t PROPOSER_REORG_CUTOFF_BPS = 1667;
  // Thirds of a slot have no exact basis-point value: 3333 gives 3.9996 s of a 12 s slot and 6667
  // gives 8.0004 s, so code that expects exactly 4 s or 8 s will be slightly off.
  uint16_t ATTESTATION_DUE_BPS = 3333;
  uint16_t AGGREGATE_DUE_BPS = 6667;
  uint16_t SYNC_MESSAGE_DUE_BPS = 3333;
  uint16_t CONTRIBUTION_DUE_BPS = 6667;
  // From gloas on, the same four duties have their own, earlier points: 2500 is 3 s into a 12 s
  // slot and 5000 is 6 s. Code that picks a deadline must therefore know the fork of the slot.
  uint16_t ATTESTATION_DUE_BPS_GLOAS = 2500;
  uint16_t AGGREGATE_DUE_BPS_GLOAS = 5000;
  uint16_t SYNC_MESSAGE_DUE_BPS_GLOAS = 2500;
  uint16_t CONTRIBUTION_DUE_BPS_GLOAS = 5000;
  uint16_t PAYLOAD_DUE_BPS = 5000;
  // 7500 is 9 s into a 12 s slot, after the 6 s of PAYLOAD_DUE_BPS. A whole slot is 10000, and
  // uint16_t can hold up to 65535, so the type alone does not keep a point inside its slot.
  uint16_t PAYLOAD_ATTESTATION_DUE_BPS = 7500;
  uint16_t INCLUSION_LIST_DUE_BPS = 6667;
  bool operator==(const TimeParams&) const = default;
};

// A new setting needs a member with a default here and an entry in the SVP_RECORD list below; the
// defaulted comparison picks it up without further work.
struct RuntimeConfig {
  // Starts as the preset compiled into the serialization library, so a default record agrees with
  // the build it runs in.
  std::string PRESET_BASE = ssz_serialization::presetName;
  std::string CONFIG_NAME;
  // All bits set less 1023, which is 2^256 - 1024: a total difficulty no real chain reaches, so
  // the merge is not triggered by difficulty until a network sets its own value.
  UInt256 TERMINAL_TOTAL_DIFFICULTY = ~UInt256(0) - UInt256(1023);
  Eth2Digest TERMINAL_BLOCK_HASH;
  uint64_t TERMINAL_BLOCK_HASH_ACTIVATION_EPOCH = 0;
  uint64_t MIN_GENESIS_ACTIVE_VALIDATOR_COUNT = 16384;
  // Unix time in seconds, a lower bound for genesis and not the genesis time itself.
  uint64_t MIN_GENESIS_TIME = 1606824000;
  // Fork versions are mixed into signing domains, so two forks sharing a version would no longer
  // be told apart by their signatures. Deposits keep using this genesis version, as
  // cacheBuilderDepositSigs does, whatever fork is active.
  Version GENESIS_FORK_VERSION = versionOf(0, 0, 0, 0);
  // In seconds: 604800 is 7 days.
  uint64_t GENESIS_DELAY = 604800;
  Version ALTAIR_FORK_VERSION = versionOf(1, 0, 0, 0);
  // FAR_FUTURE_EPOCH is the marker for a fork without a date. It is the largest epoch value, so an
  // ordinary "epoch >= fork epoch" test stays false and adding to it would wrap around.
  Epoch ALTAIR_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version BELLATRIX_FORK_VERSION = versionOf(2, 0, 0, 0);
  Epoch BELLATRIX_FORK_EPOCH = FAR_FUTURE_EPOCH;
  // Stays in use after capella: voluntary_exit_signature_fork builds the signing fork of deneb and
  // later exits from the capella version.
  Version CAPELLA_FORK_VERSION = versionOf(3, 0, 0, 0);
  Epoch CAPELLA_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version DENEB_FORK_VERSION = versionOf(4, 0, 0, 0);
  Epoch DENEB_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version ELECTRA_FORK_VERSION = versionOf(5, 0, 0, 0);
  Epoch ELECTRA_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version FULU_FORK_VERSION = versionOf(6, 0, 0, 0);
  Epoch FULU_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version GLOAS_FORK_VERSION = versionOf(7, 0, 0, 0);
  Epoch GLOAS_FORK_EPOCH = FAR_FUTURE_EPOCH;
  Version HEZE_FORK_VERSION = versionOf(8, 0, 0, 0);
  Epoch HEZE_FORK_EPOCH = FAR_FUTURE_EPOCH;
  TimeParams timeParams;
  uint64_t SECONDS_PER_ETH1_BLOCK = 14;
  // Delays of this kind count epochs. At 32 slots of 12 s, 256 epochs are 98304 s, a little over
  // 27 hours.
  uint64_t MIN_VALIDATOR_WITHDRAWABILITY_DELAY = 256;
  uint64_t MIN_BUILDER_WITHDRAWABILITY_DELAY = 64;
  uint64_t SHARD_COMMITTEE_PERIOD = 256;
  // Counted in execution blocks, not slots: 2048 blocks at SECONDS_PER_ETH1_BLOCK = 14 make 28672
  // s, about 8 hours.
  uint64_t ETH1_FOLLOW_DISTANCE = 2048;
  uint64_t INACTIVITY_SCORE_BIAS = 4;
  uint64_t INACTIVITY_SCORE_RECOVERY_RATE = 16;
  // Balances are in Gwei, so this is 16 ETH.
  uint64_t EJECTION_BALANCE = 16000000000;
  // The validator churn per epoch is the larger of this floor and active validators /
  // CHURN_LIMIT_QUOTIENT. With 327680 active validators the division gives 5, which beats the
  // floor of 4; below 327680 the floor decides. The quotient is a divisor and must not be zero.
  uint64_t MIN_PER_EPOCH_CHURN_LIMIT = 4;
  uint64_t CHURN_LIMIT_QUOTIENT = 65536;
  uint64_t MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT = 8;
  uint64_t REORG_HEAD_WEIGHT_THRESHOLD = 20;
  uint64_t REORG_MAX_EPOCHS_SINCE_FINALIZATION = 2;
  uint64_t DEPOSIT_CHAIN_ID = 1;
  uint64_t DEPOSIT_NETWORK_ID = 1;
  Address DEPOSIT_CONTRACT_ADDRESS;
  uint64_t MAX_REQUEST_BLOCKS = 1024;
  uint64_t EPOCHS_PER_SUBNET_SUBSCRIPTION = 256;
  // Equals MIN_VALIDATOR_WITHDRAWABILITY_DELAY + CHURN_LIMIT_QUOTIENT / 2, that is 256 + 32768. It
  // is stored as a plain number, so changing either of those does not update it.
  uint64_t MIN_EPOCHS_FOR_BLOCK_REQUESTS = 33024;
  uint64_t ATTESTATION_PROPAGATION_SLOT_RANGE = 32;
  // In milliseconds, unlike the settings nearby that count epochs or slots.
  uint64_t MAXIMUM_GOSSIP_CLOCK_DISPARITY = 500;
  uint64_t SUBNETS_PER_NODE = 2;
  uint64_t MIN_EPOCHS_FOR_BLOB_SIDECARS_REQUESTS = 4096;
  uint64_t BLOB_SIDECAR_SUBNET_COUNT = 6;
  uint64_t MAX_BLOBS_PER_BLOCK = 6;
  uint64_t MAX_REQUEST_BLOB_SIDECARS = 768;
  // From electra on churn is measured in Gwei of stake and no longer in validators: the floor is
  // 128 ETH and the cap below it 256 ETH. These must not be mixed with the earlier limits of 4 and
  // 8.
  uint64_t MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA = 128000000000;
  uint64_t MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT = 256000000000;
  uint64_t BLOB_SIDECAR_SUBNET_COUNT_ELECTRA = 9;
  uint64_t MAX_BLOBS_PER_BLOCK_ELECTRA = 9;
  uint64_t MAX_REQUEST_BLOB_SIDECARS_ELECTRA = 1152;
  uint64_t NUMBER_OF_CUSTODY_GROUPS = 128;
  uint64_t DATA_COLUMN_SIDECAR_SUBNET_COUNT = 128;
  uint64_t MAX_REQUEST_DATA_COLUMN_SIDECARS = 16384;
  uint64_t SAMPLES_PER_SLOT = 8;
  uint64_t CUSTODY_REQUIREMENT = 4;
  // A node's validators raise its custody by one group for each
  // BALANCE_PER_ADDITIONAL_CUSTODY_GROUP (32 ETH) they hold, bounded by this minimum and
  // NUMBER_OF_CUSTODY_GROUPS: 64 ETH gives 2, lifted to 8, while 320 ETH gives 10.
  uint64_t VALIDATOR_CUSTODY_REQUIREMENT = 8;
  uint64_t BALANCE_PER_ADDITIONAL_CUSTODY_GROUP = 32000000000;
  uint64_t MIN_EPOCHS_FOR_DATA_COLUMN_SIDECARS_REQUESTS = 4096;
  std::vector<BlobParameters> BLOB_SCHEDULE;  // greatest EPOCH first
  uint64_t CHURN_LIMIT_QUOTIENT_GLOAS = 32768;
  uint64_t CONSOLIDATION_CHURN_LIMIT_QUOTIENT = 65536;
  uint64_t MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT_GLOAS = 256000000000;
  uint64_t MIN_TRANSACTION_GAS = 4096;
  uint64_t MAX_REQUEST_INCLUSION_LIST = 16;  // a file may lower its own value, never this field
  uint64_t MAX_TRANSACTIONS_BYTES_PER_INCLUSION_LIST = 8192;
  uint64_t CONFIRMATION_BYZANTINE_THRESHOLD = 25;
  // Covers the nested timeParams and the schedule in sequence, so two records with the same blob
  // entries in a different order are unequal.
  bool operator==(const RuntimeConfig&) const = default;
};

// The file keys of the fields, in record order; the time keys set timeParams.
SVP_RECORD(
    RuntimeConfig, field("PRESET_BASE", &RuntimeConfig::PRESET_BASE), field("CONFIG_NAME", &RuntimeConfig::CONFIG_NAME),
    field("TERMINAL_TOTAL_DIFFICULTY", &RuntimeConfig::TERMINAL_TOTAL_DIFFICULTY),
    field("TERMINAL_BLOCK_HASH", &RuntimeConfig::TERMINAL_BLOCK_HASH),
    field("TERMINAL_BLOCK_HASH_ACTIVATION_EPOCH", &RuntimeConfig::TERMINAL_BLOCK_HASH_ACTIVATION_EPOCH),
    field("MIN_GENESIS_ACTIVE_VALIDATOR_COUNT", &RuntimeConfig::MIN_GENESIS_ACTIVE_VALIDATOR_COUNT),
    field("MIN_GENESIS_TIME", &RuntimeConfig::MIN_GENESIS_TIME),
    field("GENESIS_FORK_VERSION", &RuntimeConfig::GENESIS_FORK_VERSION),
    field("GENESIS_DELAY", &RuntimeConfig::GENESIS_DELAY),
    field("ALTAIR_FORK_VERSION", &RuntimeConfig::ALTAIR_FORK_VERSION),
    field("ALTAIR_FORK_EPOCH", &RuntimeConfig::ALTAIR_FORK_EPOCH),
    field("BELLATRIX_FORK_VERSION", &RuntimeConfig::BELLATRIX_FORK_VERSION),
    field("BELLATRIX_FORK_EPOCH", &RuntimeConfig::BELLATRIX_FORK_EPOCH),
    field("CAPELLA_FORK_VERSION", &RuntimeConfig::CAPELLA_FORK_VERSION),
    field("CAPELLA_FORK_EPOCH", &RuntimeConfig::CAPELLA_FORK_EPOCH),
    field("DENEB_FORK_VERSION", &RuntimeConfig::DENEB_FORK_VERSION),
    field("DENEB_FORK_EPOCH", &RuntimeConfig::DENEB_FORK_EPOCH),
    field("ELECTRA_FORK_VERSION", &RuntimeConfig::ELECTRA_FORK_VERSION),
    field("ELECTRA_FORK_EPOCH", &RuntimeConfig::ELECTRA_FORK_EPOCH),
    field("FULU_FORK_VERSION", &RuntimeConfig::FULU_FORK_VERSION),
    field("FULU_FORK_EPOCH", &RuntimeConfig::FULU_FORK_EPOCH),
    field("GLOAS_FORK_VERSION", &RuntimeConfig::GLOAS_FORK_VERSION),
    field("GLOAS_FORK_EPOCH", &RuntimeConfig::GLOAS_FORK_EPOCH),
    field("HEZE_FORK_VERSION", &RuntimeConfig::HEZE_FORK_VERSION),
    field("HEZE_FORK_EPOCH", &RuntimeConfig::HEZE_FORK_EPOCH), field("timeParams", &RuntimeConfig::timeParams),
    field("SECONDS_PER_ETH1_BLOCK", &RuntimeConfig::SECONDS_PER_ETH1_BLOCK),
    field("MIN_VALIDATOR_WITHDRAWABILITY_DELAY", &RuntimeConfig::MIN_VALIDATOR_WITHDRAWABILITY_DELAY),
    field("MIN_BUILDER_WITHDRAWABILITY_DELAY", &RuntimeConfig::MIN_BUILDER_WITHDRAWABILITY_DELAY),
    field("SHARD_COMMITTEE_PERIOD", &RuntimeConfig::SHARD_COMMITTEE_PERIOD),
    field("ETH1_FOLLOW_DISTANCE", &RuntimeConfig::ETH1_FOLLOW_DISTANCE),
    field("INACTIVITY_SCORE_BIAS", &RuntimeConfig::INACTIVITY_SCORE_BIAS),
    field("INACTIVITY_SCORE_RECOVERY_RATE", &RuntimeConfig::INACTIVITY_SCORE_RECOVERY_RATE),
    field("EJECTION_BALANCE", &RuntimeConfig::EJECTION_BALANCE),
    field("MIN_PER_EPOCH_CHURN_LIMIT", &RuntimeConfig::MIN_PER_EPOCH_CHURN_LIMIT),
    field("CHURN_LIMIT_QUOTIENT", &RuntimeConfig::CHURN_LIMIT_QUOTIENT),
    field("MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT", &RuntimeConfig::MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT),
    field("REORG_HEAD_WEIGHT_THRESHOLD", &RuntimeConfig::REORG_HEAD_WEIGHT_THRESHOLD),
    field("REORG_MAX_EPOCHS_SINCE_FINALIZATION", &RuntimeConfig::REORG_MAX_EPOCHS_SINCE_FINALIZATION),
    field("DEPOSIT_CHAIN_ID", &RuntimeConfig::DEPOSIT_CHAIN_ID),
    field("DEPOSIT_NETWORK_ID", &RuntimeConfig::DEPOSIT_NETWORK_ID),
    field("DEPOSIT_CONTRACT_ADDRESS", &RuntimeConfig::DEPOSIT_CONTRACT_ADDRESS),
    field("MAX_REQUEST_BLOCKS", &RuntimeConfig::MAX_REQUEST_BLOCKS),
    field("EPOCHS_PER_SUBNET_SUBSCRIPTION", &RuntimeConfig::EPOCHS_PER_SUBNET_SUBSCRIPTION),
    field("MIN_EPOCHS_FOR_BLOCK_REQUESTS", &RuntimeConfig::MIN_EPOCHS_FOR_BLOCK_REQUESTS),
    field("ATTESTATION_PROPAGATION_SLOT_RANGE", &RuntimeConfig::ATTESTATION_PROPAGATION_SLOT_RANGE),
    field("MAXIMUM_GOSSIP_CLOCK_DISPARITY", &RuntimeConfig::MAXIMUM_GOSSIP_CLOCK_DISPARITY),
    field("SUBNETS_PER_NODE", &RuntimeConfig::SUBNETS_PER_NODE),
    field("MIN_EPOCHS_FOR_BLOB_SIDECARS_REQUESTS", &RuntimeConfig::MIN_EPOCHS_FOR_BLOB_SIDECARS_REQUESTS),
    field("BLOB_SIDECAR_SUBNET_COUNT", &RuntimeConfig::BLOB_SIDECAR_SUBNET_COUNT),
    field("MAX_BLOBS_PER_BLOCK", &RuntimeConfig::MAX_BLOBS_PER_BLOCK),
    field("MAX_REQUEST_BLOB_SIDECARS", &RuntimeConfig::MAX_REQUEST_BLOB_SIDECARS),
    field("MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA", &RuntimeConfig::MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA),
    field("MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT", &RuntimeConfig::MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT),
    field("BLOB_SIDECAR_SUBNET_COUNT_ELECTRA", &RuntimeConfig::BLOB_SIDECAR_SUBNET_COUNT_ELECTRA),
    field("MAX_BLOBS_PER_BLOCK_ELECTRA", &RuntimeConfig::MAX_BLOBS_PER_BLOCK_ELECTRA),
    field("MAX_REQUEST_BLOB_SIDECARS_ELECTRA", &RuntimeConfig::MAX_REQUEST_BLOB_SIDECARS_ELECTRA),
    field("NUMBER_OF_CUSTODY_GROUPS", &RuntimeConfig::NUMBER_OF_CUSTODY_GROUPS),
    field("DATA_COLUMN_SIDECAR_SUBNET_COUNT", &RuntimeConfig::DATA_COLUMN_SIDECAR_SUBNET_COUNT),
    field("MAX_REQUEST_DATA_COLUMN_SIDECARS", &RuntimeConfig::MAX_REQUEST_DATA_COLUMN_SIDECARS),
    field("SAMPLES_PER_SLOT", &RuntimeConfig::SAMPLES_PER_SLOT),
    field("CUSTODY_REQUIREMENT", &RuntimeConfig::CUSTODY_REQUIREMENT),
    field("VALIDATOR_CUSTODY_REQUIREMENT", &RuntimeConfig::VALIDATOR_CUSTODY_REQUIREMENT),
    field("BALANCE_PER_ADDITIONAL_CUSTODY_GROUP", &RuntimeConfig::BALANCE_PER_ADDITIONAL_CUSTODY_GROUP),
    field("MIN_EPOCHS_FOR_DATA_COLUMN_SIDECARS_REQUESTS", &RuntimeConfig::MIN_EPOCHS_FOR_DATA_COLUMN_SIDECARS_REQUESTS),
    field("BLOB_SCHEDULE", &RuntimeConfig::BLOB_SCHEDULE),
    field("CHURN_LIMIT_QUOTIENT_GLOAS", &RuntimeConfig::CHURN_LIMIT_QUOTIENT_GLOAS),
    field("CONSOLIDATION_CHURN_LIMIT_QUOTIENT", &RuntimeConfig::CONSOLIDATION_CHURN_LIMIT_QUOTIENT),
    field("MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT_GLOAS", &RuntimeConfig::MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT_GLOAS),
    field("MIN_TRANSACTION_GAS", &RuntimeConfig::MIN_TRANSACTION_GAS),
    field("MAX_REQUEST_INCLUSION_LIST", &RuntimeConfig::MAX_REQUEST_INCLUSION_LIST),
    field("MAX_TRANSACTIONS_BYTES_PER_INCLUSION_LIST", &RuntimeConfig::MAX_TRANSACTIONS_BYTES_PER_INCLUSION_LIST),
    field("CONFIRMATION_BYZANTINE_THRESHOLD", &RuntimeConfig::CONFIRMATION_BYZANTINE_THRESHOLD));

// SLOT_DURATION has no entry here, so code that walks the record's fields does not meet it,
// although operator== does compare it.
SVP_RECORD(TimeParams, field("PROPOSER_REORG_CUTOFF_BPS", &TimeParams::PROPOSER_REORG_CUTOFF_BPS),
           field("ATTESTATION_DUE_BPS", &TimeParams::ATTESTATION_DUE_BPS),
           field("AGGREGATE_DUE_BPS", &TimeParams::AGGREGATE_DUE_BPS),
           field("SYNC_MESSAGE_DUE_BPS", &TimeParams::SYNC_MESSAGE_DUE_BPS),
           field("CONTRIBUTION_DUE_BPS", &TimeParams::CONTRIBUTION_DUE_BPS),
           field("ATTESTATION_DUE_BPS_GLOAS", &TimeParams::ATTESTATION_DUE_BPS_GLOAS),
           field("AGGREGATE_DUE_BPS_GLOAS", &TimeParams::AGGREGATE_DUE_BPS_GLOAS),
           field("SYNC_MESSAGE_DUE_BPS_GLOAS", &TimeParams::SYNC_MESSAGE_DUE_BPS_GLOAS),
           field("CONTRIBUTION_DUE_BPS_GLOAS", &TimeParams::CONTRIBUTION_DUE_BPS_GLOAS),
           field("PAYLOAD_DUE_BPS", &TimeParams::PAYLOAD_DUE_BPS),
           field("PAYLOAD_ATTESTATION_DUE_BPS", &TimeParams::PAYLOAD_ATTESTATION_DUE_BPS),
           field("INCLUSION_LIST_DUE_BPS", &TimeParams::INCLUSION_LIST_DUE_BPS));

// Compile-time constants with no key in either record list, so setting a RuntimeConfig field
// leaves them as they are. With the default of 128 custody groups, each group holds exactly one
// column.
inline constexpr uint64_t NUMBER_OF_COLUMNS = 128;
inline constexpr uint64_t MAX_BLOBS_PER_BLOCK_LIMIT = 4096;

// The read-only default record: mainnet preset values, later forks unscheduled.
extern const RuntimeConfig defaultRuntimeConfig;

// The unrecognised keys of a file, each once.
using UnknownKeys = std::vector<std::string>;

// Reads the text of a network configuration file; `path` is used only in
// messages. Raises PresetFileError or PresetIncompatibleError.
std::pair<RuntimeConfig, UnknownKeys> readRuntimeConfig(std::string_view fileContent, std::string_view path);

}  // namespace beacon_chain
