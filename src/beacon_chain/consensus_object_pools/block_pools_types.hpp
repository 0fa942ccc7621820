#pragma once
// The chain DAG's small per-epoch caches: fixed arrays scanned linearly,
// each entry keyed by the block its data depends on, from which a state
// transition's StateCache is seeded.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "beacon_chain/spec/block_id.hpp"
#include "beacon_chain/spec/state_cache.hpp"
#include "beacon_chain/spec/state_transition_epoch.hpp"

namespace beacon_chain {

// A fixed-capacity cache without an index; a use mark of 0 is an empty entry.
template <size_t N, class T>
struct LRUCache {
  struct Entry {
    T value{};
    uint32_t lastUsed = 0;
  };
  std::array<Entry, N> entries{};
  uint32_t timestamp = 0;

  template <class Pred>
  Entry* find(Pred&& pred) {
    for (auto& e : entries)
      if (e.lastUsed != 0 && pred(e.value)) return &e;
    return nullptr;
  }
  void touch(Entry& e) {
    if (timestamp == UINT32_MAX) {
      for (auto& x : entries)
        if (x.lastUsed != 0) x.lastUsed = 1;
      timestamp = 1;
    }
    e.lastUsed = ++timestamp;
  }
  void put(T value) {
    Entry* slot = nullptr;
    for (auto& e : entries)
      if (e.lastUsed == 0) {
        slot = &e;
        break;
      }
    if (!slot) {
      slot = &entries[0];
      for (auto& e : entries)
        if (e.lastUsed < slot->lastUsed) slot = &e;
    }
    slot->value = std::move(value);
    touch(*slot);
  }
};

struct ShufflingRefObj {
  Epoch epoch = 0;
  Eth2Digest attester_dependent_root;
  std::vector<ValidatorIndex> shuffled_active_validator_indices;
};
using ShufflingRef = std::shared_ptr<ShufflingRefObj>;

struct EpochKey {
  Epoch epoch = 0;
  BlockId bid;
  bool operator==(const EpochKey&) const = default;
};

struct EpochRefObj {
  EpochKey key;
  FinalityCheckpoints checkpoints;
  std::array<std::optional<ValidatorIndex>, SLOTS_PER_EPOCH> beacon_proposers{};
  std::vector<std::array<ValidatorIndex, PTC_SIZE>> ptc;  // one per slot of the epoch, when known
  Eth2Digest proposer_dependent_root;
  ShufflingRef shufflingRef;
  Gwei total_active_balance = 0;
  std::vector<uint8_t> fork_choice_balances_bytes;
};
using EpochRef = std::shared_ptr<EpochRefObj>;

struct CachedParticipatingBalances {
  BlockId bid;
  ParticipatingBalances balances;
};

}  // namespace beacon_chain
