#pragma once
// Who does what in an epoch: seeds, the shuffled active validators, beacon
// committees cut from that order and block proposers, for every fork.
//
// The whole active list of an epoch is shuffled at once (about n/256 + 2
// hashes a round instead of 2n) and kept in the StateCache, where it serves
// committee members, committee counts and active-validator counts alike.
// The proposers of all 32 slots of an epoch are computed and cached
// together; from fulu on they are read from the state's lookahead.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "beacon_chain/spec/helpers.hpp"
#include "beacon_chain/spec/state_cache.hpp"

namespace beacon_chain {

inline constexpr uint64_t MIN_SEED_LOOKAHEAD = 1;
inline constexpr uint64_t MAX_SEED_LOOKAHEAD = 4;
inline constexpr Gwei MAX_EFFECTIVE_BALANCE = 32'000'000'000;
inline constexpr Gwei MIN_ACTIVATION_BALANCE = 32'000'000'000;
inline constexpr Gwei MAX_EFFECTIVE_BALANCE_ELECTRA = 2'048'000'000'000;

// SHA-256 of a message of at most 55 bytes: one compression, no stream.
Eth2Digest sha256Short(std::span<const uint8_t> msg);

// SHA-256(domain || epoch LE64 || mix).
Eth2Digest get_seed(Epoch epoch, const DomainType& domainType, const Eth2Digest& mix);
// The mix is randao_mixes[(epoch - 2) mod EPOCHS_PER_HISTORICAL_VECTOR].
template <class S>
Eth2Digest get_seed(const S& state, Epoch epoch, const DomainType& domainType) {
  const size_t i = (epoch + EPOCHS_PER_HISTORICAL_VECTOR - MIN_SEED_LOOKAHEAD - 1) % EPOCHS_PER_HISTORICAL_VECTOR;
  return get_seed(epoch, domainType, state.randao_mixes.data[i]);
}

// The position index moves to after 90 rounds. index < index_count or a defect.
uint64_t compute_shuffled_index(uint64_t index, uint64_t index_count, const Eth2Digest& seed);
// Afterwards element i holds the old element compute_shuffled_index(i).
void shuffle_list(std::span<ValidatorIndex> input, const Eth2Digest& seed);

// The draw order of proposer and sync-committee selection:
// list[compute_shuffled_index(i mod n, n, seed)] for i = 0, 1, 2, ...
// The 90 round pivots are hashed once; the first indices are computed one
// by one (90 hashes each), and once about n/256 of them have been drawn,
// which costs as much as shuffling the whole list, the list is shuffled
// and read directly. A caller that expects that many draws anyway says so
// and the list is shuffled at the first draw. The order is the same.
class ShuffledDraw {
 public:
  ShuffledDraw(std::span<const ValidatorIndex> list, const Eth2Digest& seed, uint64_t expectedDraws = 0);
  ValidatorIndex operator[](uint64_t i);

 private:
  std::span<const ValidatorIndex> list_;
  Eth2Digest seed_;
  uint64_t wholeFrom_;
  std::array<uint64_t, SHUFFLE_ROUND_COUNT> pivots_;
  std::vector<ValidatorIndex> shuffled_;
};

// epoch of the state's slot less one, 0 at epoch 0.
template <class S>
Epoch get_previous_epoch(const S& state) {
  const Epoch e = get_current_epoch(state);
  return e == 0 ? 0 : e - 1;
}

// The cached shuffled active list of an epoch, computed and stored on a
// miss. The reference lives as long as the cache keeps the entry.
template <class S>
const std::vector<ValidatorIndex>& get_shuffled_active_validator_indices(StateCache& cache, const S& state,
                                                                         Epoch epoch) {
  if (auto it = cache.shuffled_active_validator_indices.find(epoch);
      it != cache.shuffled_active_validator_indices.end())
    return it->second;
  std::vector<ValidatorIndex> list = get_active_validator_indices(state, epoch);
  shuffle_list(list, get_seed(state, epoch, DOMAIN_BEACON_ATTESTER));
  return cache.shuffled_active_validator_indices.emplace(epoch, std::move(list)).first->second;
}

template <class S>
uint64_t count_active_validators(const S& state, Epoch epoch, StateCache& cache) {
  return get_shuffled_active_validator_indices(cache, state, epoch).size();
}

// clamp(n div 4096, 1, 64).
constexpr uint64_t committeeCountForActive(uint64_t n) {
  const uint64_t c = n / SLOTS_PER_EPOCH / TARGET_COMMITTEE_SIZE;
  return c < 1 ? 1 : c > MAX_COMMITTEES_PER_SLOT ? MAX_COMMITTEES_PER_SLOT : c;
}
template <class S>
uint64_t get_committee_count_per_slot(const S& state, Epoch epoch, StateCache& cache) {
  return committeeCountForActive(count_active_validators(state, epoch, cache));
}

// Inclusive bounds; the empty slice is (0, -1).
struct CommitteeSlice {
  int64_t start = 0;
  int64_t last = -1;
  bool operator==(const CommitteeSlice&) const = default;
};
CommitteeSlice compute_committee_slice(uint64_t active_validators, uint64_t index, uint64_t count);

// The committee's members in order, read from the cached shuffling (the
// span lives as long as the cache entry). The committee index is not
// checked against the slot's committee count.
template <class S>
std::span<const ValidatorIndex> get_beacon_committee(const S& state, Slot slot, uint64_t committee_index,
                                                     StateCache& cache) {
  const Epoch epoch = epochOf(slot);
  const auto& shuffled = get_shuffled_active_validator_indices(cache, state, epoch);
  const uint64_t perSlot = committeeCountForActive(shuffled.size());
  const auto s = compute_committee_slice(shuffled.size(), (slot % SLOTS_PER_EPOCH) * perSlot + committee_index,
                                         perSlot * SLOTS_PER_EPOCH);
  if (s.last < s.start) return {};
  return std::span<const ValidatorIndex>(shuffled).subspan(size_t(s.start), size_t(s.last - s.start + 1));
}
template <class S>
uint64_t get_beacon_committee_len(const S& state, Slot slot, uint64_t committee_index, StateCache& cache) {
  return get_beacon_committee(state, slot, committee_index, cache).size();
}

// The fork's proposer draw over `indices` (absent when empty): electra on
// a 16-bit random value against 2048 ETH, before it one byte against 32 ETH.
template <ConsensusFork F, class Balance>
std::optional<ValidatorIndex> computeProposerIndex(std::span<const ValidatorIndex> indices, const Eth2Digest& seed,
                                                   Balance&& effectiveBalance) {
  if (indices.empty()) return std::nullopt;
  std::array<uint8_t, 40> buf{};
  std::memcpy(buf.data(), seed.data.data(), 32);
  Eth2Digest block;
  ShuffledDraw draw(indices, seed);
  for (uint64_t i = 0;; ++i) {
    const ValidatorIndex candidate = draw[i];
    const Gwei eb = effectiveBalance(candidate);
    if constexpr (F >= ConsensusFork::electra) {
      if (i % 16 == 0) {
        const uint64_t b = i / 16;
        std::memcpy(buf.data() + 32, &b, 8);
        block = sha256Short(buf);
      }
      const uint64_t r = uint64_t(block.data[2 * (i % 16)]) | uint64_t(block.data[2 * (i % 16) + 1]) << 8;
      if (eb * 65535 >= MAX_EFFECTIVE_BALANCE_ELECTRA * r) return candidate;
    } else {
      if (i % 32 == 0) {
        const uint64_t b = i / 32;
        std::memcpy(buf.data() + 32, &b, 8);
        block = sha256Short(buf);
      }
      if (eb * 255 >= MAX_EFFECTIVE_BALANCE * uint64_t(block.data[i % 32])) return candidate;
    }
  }
}

template <class S>
std::optional<ValidatorIndex> compute_proposer_index(const S& state, std::span<const ValidatorIndex> indices,
                                                     const Eth2Digest& seed) {
  return computeProposerIndex<stateFork<S>>(indices, seed,
                                            [&](ValidatorIndex i) { return state.validators[i].effective_balance; });
}

// SHA-256(epoch seed || slot LE64): the seed of one slot's proposer draw.
Eth2Digest proposerSlotSeed(const Eth2Digest& epochSeed, Slot slot);

// The 32 proposers of an epoch, in slot order (electra on). Gloas and heze
// draw among the active validators that are not slashed and require one.
template <class S>
std::array<std::optional<ValidatorIndex>, SLOTS_PER_EPOCH> get_beacon_proposer_indices(const S& state, Epoch epoch) {
  constexpr ConsensusFork F = stateFork<S>;
  static_assert(F >= ConsensusFork::electra);
  std::vector<ValidatorIndex> candidates;
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const auto& v = state.validators[i];
    if (!is_active_validator(v, epoch)) continue;
    if constexpr (F >= ConsensusFork::gloas) {
      if (v.slashed) continue;
    }
    candidates.push_back(ValidatorIndex(i));
  }
  if constexpr (F >= ConsensusFork::gloas) SVP_ASSERT(!candidates.empty(), "0 < total");
  std::array<std::optional<ValidatorIndex>, SLOTS_PER_EPOCH> out{};
  const Eth2Digest epochSeed = get_seed(state, epoch, DOMAIN_BEACON_PROPOSER);
  const Slot first = startSlot(epoch);
  for (uint64_t k = 0; k < SLOTS_PER_EPOCH; ++k)
    out[k] = compute_proposer_index(state, candidates, proposerSlotSeed(epochSeed, first + k));
  return out;
}

// The proposer of state.slot: before fulu computed (one miss fills the 32
// slots of the epoch), from fulu on read from proposer_lookahead.
template <class S>
std::optional<ValidatorIndex> get_beacon_proposer_index(const S& state, StateCache& cache) {
  constexpr ConsensusFork F = stateFork<S>;
  const Slot slot = state.slot;
  if constexpr (F >= ConsensusFork::fulu) {
    const ValidatorIndex p = ValidatorIndex(state.proposer_lookahead.data[slot % SLOTS_PER_EPOCH]);
    cache.beacon_proposer_indices[slot] = p;
    return p;
  } else {
    if (auto it = cache.beacon_proposer_indices.find(slot); it != cache.beacon_proposer_indices.end())
      return it->second;
    const Epoch epoch = epochOf(slot);
    const Eth2Digest epochSeed = get_seed(state, epoch, DOMAIN_BEACON_PROPOSER);
    const std::vector<ValidatorIndex> indices = get_active_validator_indices(state, epoch);
    const Slot first = startSlot(epoch);
    std::optional<ValidatorIndex> res;
    for (uint64_t k = 0; k < SLOTS_PER_EPOCH; ++k) {
      const auto p = compute_proposer_index(state, indices, proposerSlotSeed(epochSeed, first + k));
      cache.beacon_proposer_indices[first + k] = p;
      if (first + k == slot) res = p;
    }
    return res;
  }
}

// The proposers of the state's current and next epoch, for the fulu
// upgrade of an electra state; absent proposers leave 0.
std::array<uint64_t, 2 * SLOTS_PER_EPOCH> initialize_proposer_lookahead(const electra::BeaconState& state,
                                                                        StateCache& cache);

}  // namespace beacon_chain
