#pragma once
// The small value types of the consensus side: time units, fork versions and
// digests, validator and committee indices, and the log forms of peer bytes.

#include <cstdint>
#include <span>
#include <string>

#include "results/results.hpp"
#include "ssz_serialization/preset.hpp"
#include "ssz_serialization/types.hpp"

namespace beacon_chain {

using ssz_serialization::Eth2Digest;
using ssz_serialization::presetValue;
using ssz_serialization::SYNC_COMMITTEE_SIZE;
using ssz_serialization::ValidatorPubKey;
using ssz_serialization::ValidatorSig;

using Slot = uint64_t;
using Epoch = uint64_t;
using SyncCommitteePeriod = uint64_t;
using Gwei = uint64_t;

inline constexpr uint64_t SLOTS_PER_EPOCH = presetValue(32, 8);
inline constexpr uint64_t EPOCHS_PER_SYNC_COMMITTEE_PERIOD = presetValue(256, 8);
inline constexpr Epoch GENESIS_EPOCH = 0;
inline constexpr Epoch FAR_FUTURE_EPOCH = ~uint64_t{0};
inline constexpr Slot FAR_FUTURE_SLOT = ~uint64_t{0};

using Version = ssz_serialization::FixedBytes<4>;
using ForkDigest = ssz_serialization::FixedBytes<4>;
using DomainType = ssz_serialization::FixedBytes<4>;
using Eth2Domain = ssz_serialization::FixedBytes<32>;
using Address = ssz_serialization::ExecutionAddress;

constexpr Version versionOf(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) { return Version{{b0, b1, b2, b3}}; }

// The epoch of a slot; the far-future slot stays the far-future epoch.
constexpr Epoch epochOf(Slot s) { return s == FAR_FUTURE_SLOT ? FAR_FUTURE_EPOCH : s / SLOTS_PER_EPOCH; }
// The first slot of an epoch; epochs whose first slot does not fit give the far-future slot.
constexpr Slot startSlot(Epoch e) {
  return e < FAR_FUTURE_SLOT / SLOTS_PER_EPOCH ? e * SLOTS_PER_EPOCH : FAR_FUTURE_SLOT;
}
// 8192 slots a period; the far-future slot stays the far-future period.
constexpr SyncCommitteePeriod syncCommitteePeriod(Slot s) {
  return s == FAR_FUTURE_SLOT ? ~uint64_t{0} : s / (SLOTS_PER_EPOCH * EPOCHS_PER_SYNC_COMMITTEE_PERIOD);
}

// Valid validator indices are 0 .. 2^31 - 2.
using ValidatorIndex = uint32_t;
// Valid committee indices are 0 .. 63.
using CommitteeIndex = uint8_t;

// Why a number is not an index of its kind.
enum class IndexRangeError : uint8_t {
  ValidatorIndexOutOfRange,  // above 2^31 - 2
  CommitteeIndexOutOfRange,  // above 63
};
const char* enumName(IndexRangeError e) noexcept;
// "ValidatorIndex out of range", "CommitteeIndex out of range".
const char* errorText(IndexRangeError e) noexcept;

results::Result<ValidatorIndex, IndexRangeError> initValidatorIndex(uint64_t v);
results::Result<CommitteeIndex, IndexRangeError> initCommitteeIndex(uint64_t v);

// Appends the 4 bytes as 8 lower-case hex digits, no prefix or quotes.
void addQuoted(std::string& s, const ssz_serialization::FixedBytes<4>& v);

// A readable form of bytes that are usually text (a peer's error message):
// the text without trailing NUL, \t..\r and blanks when what is left is
// printable ASCII, else "0x" and the hex of every input byte.
std::string toPrettyString(std::span<const uint8_t> bytes);

}  // namespace beacon_chain
