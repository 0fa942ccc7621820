#pragma once
// The types every step of the state transition shares: the update switches,
// a state paired with its root, the fork-tagged state, the per-epoch
// participation summaries and the memoisation record StateCache.
//
// A StateCache is keyed by epoch, slot and period only, so one cache serves
// the states of one chain history; a caller that moves to another history
// starts with an empty cache.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "beacon_chain/spec/datatypes/heze.hpp"
#include "beacon_chain/spec/forks.hpp"

namespace beacon_chain {

enum class UpdateFlag : uint8_t {
  skipBlsValidation,
  skipStateRootValidation,
  strictVerification,
  slotProcessed,
  skipLastStateRootCalculation,
  skipApplyParentExecutionPayload,
};

// A set of switches in one byte, bit n standing for the member of ordinal n.
struct UpdateFlags {
  uint8_t bits = 0;
  constexpr UpdateFlags() = default;
  constexpr UpdateFlags(UpdateFlag f) : bits(uint8_t(1u << uint8_t(f))) {}
  constexpr bool contains(UpdateFlag f) const { return (bits >> uint8_t(f)) & 1; }
  constexpr UpdateFlags operator|(UpdateFlags o) const {
    UpdateFlags r;
    r.bits = uint8_t(bits | o.bits);
    return r;
  }
  constexpr bool operator==(const UpdateFlags&) const = default;
};
constexpr UpdateFlags operator|(UpdateFlag a, UpdateFlag b) { return UpdateFlags(a) | UpdateFlags(b); }

// The fork of each state type.
template <class S>
struct StateFork;
#define SVP_STATE_FORK(ns)                                    \
  template <>                                                 \
  struct StateFork<ns::BeaconState> {                         \
    static constexpr ConsensusFork value = ConsensusFork::ns; \
  };
SVP_STATE_FORK(phase0)
SVP_STATE_FORK(altair)
SVP_STATE_FORK(bellatrix)
SVP_STATE_FORK(capella)
SVP_STATE_FORK(deneb)
SVP_STATE_FORK(electra)
SVP_STATE_FORK(fulu)
SVP_STATE_FORK(gloas)
SVP_STATE_FORK(heze)
#undef SVP_STATE_FORK
template <class S>
inline constexpr ConsensusFork stateFork = StateFork<S>::value;

// `root` is hash_tree_root(data) whenever an operation hands the state back
// successfully, except right after process_slots with
// skipLastStateRootCalculation.
template <class S>
struct HashedBeaconState {
  S data;
  Eth2Digest root;
};

// One alternative per fork, in fork order, so that the variant's index is
// the fork's ordinal. Several megabytes: hold it on the heap.
using ForkedStates = std::variant<HashedBeaconState<phase0::BeaconState>, HashedBeaconState<altair::BeaconState>,
                                  HashedBeaconState<bellatrix::BeaconState>, HashedBeaconState<capella::BeaconState>,
                                  HashedBeaconState<deneb::BeaconState>, HashedBeaconState<electra::BeaconState>,
                                  HashedBeaconState<fulu::BeaconState>, HashedBeaconState<gloas::BeaconState>,
                                  HashedBeaconState<heze::BeaconState>>;

struct ForkedHashedBeaconState {
  ForkedStates states;
  ConsensusFork kind() const { return ConsensusFork(states.index()); }
};

// Copies `src` into `dst` in place. A plain assignment between two forks
// goes through a temporary variant of several megabytes on the stack,
// which overflows a thread's stack under the sanitizers.
inline void assignState(ForkedHashedBeaconState& dst, const ForkedHashedBeaconState& src) {
  if (&dst == &src) return;
  if (dst.states.index() == src.states.index()) {
    dst.states = src.states;  // the same alternative: assigned member by member
    return;
  }
  std::visit([&](const auto& h) { dst.states.template emplace<std::decay_t<decltype(h)>>(h); }, src.states);
}

// Runs f on the member named by the fork tag.
template <class F>
decltype(auto) withState(ForkedHashedBeaconState& s, F&& f) {
  return std::visit(std::forward<F>(f), s.states);
}
template <class F>
decltype(auto) withState(const ForkedHashedBeaconState& s, F&& f) {
  return std::visit(std::forward<F>(f), s.states);
}
// The member of one fork; any other fork is a defect.
template <class S>
HashedBeaconState<S>& stateOf(ForkedHashedBeaconState& s) {
  auto* p = std::get_if<HashedBeaconState<S>>(&s.states);
  SVP_ASSERT(p != nullptr, "forked state accessed as another fork");
  return *p;
}

inline Slot getStateSlot(const ForkedHashedBeaconState& s) {
  return withState(s, [](const auto& h) { return h.data.slot; });
}
inline const Eth2Digest& getStateRoot(const ForkedHashedBeaconState& s) {
  return withState(s, [](const auto& h) -> const Eth2Digest& { return h.root; });
}

// ---------------------------------------------------------------------------
// Epoch participation summaries, rebuilt at the start of each epoch step.

inline constexpr Gwei EFFECTIVE_BALANCE_INCREMENT = 1'000'000'000;

struct RewardDelta {
  Gwei rewards = 0;
  Gwei penalties = 0;
  bool operator==(const RewardDelta&) const = default;
};

namespace phase0 {

struct InclusionInfo {
  uint64_t delay = 0;
  uint64_t proposer_index = 0;
  bool operator==(const InclusionInfo&) const = default;
};

enum class RewardFlags : uint8_t {
  isSlashed,
  canWithdrawInCurrentEpoch,
  isActiveInPreviousEpoch,
  isCurrentEpochAttester,
  isCurrentEpochTargetAttester,
  isPreviousEpochTargetAttester,
  isPreviousEpochHeadAttester,
};
constexpr uint8_t bitOf(RewardFlags f) { return uint8_t(1u << uint8_t(f)); }

struct RewardStatus {
  Gwei current_epoch_effective_balance = 0;
  std::optional<InclusionInfo> is_previous_epoch_attester;
  RewardDelta delta;
  uint8_t flags = 0;  // RewardFlags bits
  bool has(RewardFlags f) const { return flags & bitOf(f); }
};

// Raw sums; readers floor them at EFFECTIVE_BALANCE_INCREMENT.
struct TotalBalances {
  Gwei current_epoch_raw = 0;
  Gwei previous_epoch_raw = 0;
  Gwei current_epoch_attesters_raw = 0;
  Gwei current_epoch_target_attesters_raw = 0;
  Gwei previous_epoch_attesters_raw = 0;
  Gwei previous_epoch_target_attesters_raw = 0;
  Gwei previous_epoch_head_attesters_raw = 0;
  bool operator==(const TotalBalances&) const = default;
};

struct EpochInfo {
  std::vector<RewardStatus> validators;
  TotalBalances balances;
};

}  // namespace phase0

inline constexpr size_t TIMELY_SOURCE_FLAG_INDEX = 0;
inline constexpr size_t TIMELY_TARGET_FLAG_INDEX = 1;
inline constexpr size_t TIMELY_HEAD_FLAG_INDEX = 2;

// Each total already floored at EFFECTIVE_BALANCE_INCREMENT.
struct ParticipatingBalances {
  std::array<Gwei, 3> previous_epoch{};
  Gwei current_epoch_TIMELY_TARGET = 0;
  Gwei current_epoch = 0;
  bool operator==(const ParticipatingBalances&) const = default;
};
SVP_RECORD(ParticipatingBalances, field("previous_epoch", &ParticipatingBalances::previous_epoch),
           field("current_epoch_TIMELY_TARGET", &ParticipatingBalances::current_epoch_TIMELY_TARGET),
           field("current_epoch", &ParticipatingBalances::current_epoch));

namespace altair {

enum class ParticipationFlag : uint8_t { timelySourceAttester, timelyTargetAttester, timelyHeadAttester, eligible };
constexpr uint8_t bitOf(ParticipationFlag f) { return uint8_t(1u << uint8_t(f)); }

struct ParticipationInfo {
  uint8_t flags = 0;  // ParticipationFlag bits
  RewardDelta delta;
  bool has(ParticipationFlag f) const { return flags & bitOf(f); }
};

struct EpochInfo {
  std::vector<ParticipationInfo> validators;
  ParticipatingBalances balances;
};

// Empties the summary, keeping the storage of its sequence.
inline void clear(EpochInfo& info) {
  info.validators.clear();
  info.balances = {};
}

}  // namespace altair

enum class EpochInfoFork : uint8_t { Phase0, Altair };

// The phase0 form for phase0 states, the altair form for every later fork.
struct ForkedEpochInfo {
  std::variant<phase0::EpochInfo, altair::EpochInfo> info{altair::EpochInfo{}};
  EpochInfoFork kind() const { return EpochInfoFork(info.index()); }
};

// ---------------------------------------------------------------------------

// Committee position i -> the validator whose key stands at position i.
struct SyncCommitteeCache {
  std::array<ValidatorIndex, SYNC_COMMITTEE_SIZE> current_sync_committee{};
  std::array<ValidatorIndex, SYNC_COMMITTEE_SIZE> next_sync_committee{};
  bool operator==(const SyncCommitteeCache&) const = default;
};

struct StateCache {
  std::unordered_map<Epoch, Gwei> total_active_balance;
  std::unordered_map<Epoch, std::vector<ValidatorIndex>> shuffled_active_validator_indices;
  std::unordered_map<Slot, std::optional<ValidatorIndex>> beacon_proposer_indices;
  std::unordered_map<SyncCommitteePeriod, SyncCommitteeCache> sync_committees;
  // Set by the chain DAG when it rebuilds a cache: the participating
  // balances of the block at that slot, compared with a fresh computation.
  std::optional<std::pair<Slot, ParticipatingBalances>> participating;
};

}  // namespace beacon_chain
