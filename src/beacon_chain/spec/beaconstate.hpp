#pragma once
// State accessors and the registry helpers of every fork: block roots by
// slot, the latest block, the cached total active balance, base rewards,
// the exit queue, balance changes, exits, slashing, registry additions,
// builder payments, sync-committee selection with its per-period cache and
// the payload timeliness committee.
//
// Failures a block or an epoch can cause are error values with static
// texts; writes made before a failure stay (the caller rolls back).
// Conditions that earlier checks guarantee are assertions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <unordered_map>

#include "beacon_chain/spec/block_id.hpp"
#include "beacon_chain/spec/crypto.hpp"
#include "beacon_chain/spec/presets.hpp"
#include "beacon_chain/spec/state_cache.hpp"
#include "beacon_chain/spec/validator.hpp"
#include "results/try.hpp"
#include "strelko/log.hpp"
#include "utils/key_hash.hpp"

namespace beacon_chain {

template <class T>
using StResult = results::Result<T, const char*>;

inline constexpr uint64_t BASE_REWARD_FACTOR = 64;
inline constexpr uint8_t COMPOUNDING_WITHDRAWAL_PREFIX = 0x02;
inline constexpr uint8_t BUILDER_WITHDRAWAL_PREFIX = 0xb0;

// Floor of the square root (Newton's iteration); 2^64 - 1 gives 2^32 - 1.
uint64_t integer_squareroot(uint64_t n);

// epoch + 1 + MAX_SEED_LOOKAHEAD. The far-future epoch wraps, as the
// exit-queue summary of a far-future state expects.
constexpr Epoch compute_activation_exit_epoch(Epoch epoch) { return epoch + 1 + MAX_SEED_LOOKAHEAD; }

inline bool has_compounding_withdrawal_credential(const Validator& v) {
  return v.withdrawal_credentials.data[0] == COMPOUNDING_WITHDRAWAL_PREFIX;
}

template <class S>
Eth2Digest get_block_root_at_slot(const S& state, Slot slot) {
  SVP_ASSERT(slot <= FAR_FUTURE_SLOT - SLOTS_PER_HISTORICAL_ROOT, "slot < slot + SLOTS_PER_HISTORICAL_ROOT");
  SVP_ASSERT(state.slot <= slot + SLOTS_PER_HISTORICAL_ROOT, "state.slot <= slot + SLOTS_PER_HISTORICAL_ROOT");
  SVP_ASSERT(slot < state.slot, "slot < state.slot");
  return state.block_roots.data[slot % SLOTS_PER_HISTORICAL_ROOT];
}

template <class S>
Eth2Digest get_block_root(const S& state, Epoch epoch) {
  return get_block_root_at_slot(state, startSlot(epoch));
}

// The root of the last block applied to the state; `state_root` is the
// state's own root. Usually one read of block_roots, no hashing.
template <class S>
Eth2Digest latest_block_root(const S& state, const Eth2Digest& state_root) {
  const BeaconBlockHeader& h = state.latest_block_header;
  if (state.slot == h.slot) {
    if (isZero(h.state_root)) {
      BeaconBlockHeader c = h;
      c.state_root = state_root;
      return ssz::hashTreeRoot(c);
    }
    return ssz::hashTreeRoot(h);
  }
  if (h.slot > state.slot || state.slot - h.slot <= SLOTS_PER_HISTORICAL_ROOT)
    return get_block_root_at_slot(state, h.slot);
  return ssz::hashTreeRoot(h);
}
template <class S>
Eth2Digest latest_block_root(const HashedBeaconState<S>& s) {
  return latest_block_root(s.data, s.root);
}
template <class S>
BlockId latest_block_id(const HashedBeaconState<S>& s) {
  return BlockId{s.data.latest_block_header.slot, latest_block_root(s)};
}
BlockId latest_block_id(const ForkedHashedBeaconState& s);
// state.slot == slot and the latest block is block_root (the slot first).
bool matches_block_slot(const ForkedHashedBeaconState& s, const Eth2Digest& block_root, Slot slot);
// target_slot >= state.slot and the latest block is block_root.
bool can_advance_slots(const ForkedHashedBeaconState& s, const Eth2Digest& block_root, Slot target_slot);

// The effective balance of the current epoch's active validators, at least
// one increment; cached per epoch, never recomputed while cached.
template <class S>
Gwei get_total_active_balance(const S& state, StateCache& cache) {
  const Epoch key = get_current_epoch(state);
  if (auto it = cache.total_active_balance.find(key); it != cache.total_active_balance.end()) return it->second;
  Gwei sum = 0;
  for (ValidatorIndex i : get_shuffled_active_validator_indices(cache, state, key))
    sum += state.validators[i].effective_balance;
  sum = std::max(sum, EFFECTIVE_BALANCE_INCREMENT);
  cache.total_active_balance.emplace(key, sum);
  return sum;
}

constexpr Gwei get_base_reward_per_increment_sqrt(uint64_t sqrtTotal) {
  return EFFECTIVE_BALANCE_INCREMENT * BASE_REWARD_FACTOR / sqrtTotal;
}
inline Gwei get_base_reward_per_increment(Gwei totalActiveBalance) {
  return get_base_reward_per_increment_sqrt(integer_squareroot(totalActiveBalance));
}

template <class S>
Gwei get_pending_balance_to_withdraw(const S& state, uint64_t validator_index) {
  Gwei sum = 0;
  for (const auto& w : state.pending_partial_withdrawals.data)
    if (w.validator_index == validator_index) sum += w.amount;
  return sum;
}

// The exit queue before electra: the largest exit epoch in use (at least
// the activation-exit epoch of the current one) and how many exit then.
// Computed once per block or epoch step and threaded through its exits.
struct ExitQueueInfo {
  Epoch exit_queue_epoch = 0;
  uint64_t exit_queue_churn = 0;
  bool operator==(const ExitQueueInfo&) const = default;
};

template <class S>
ExitQueueInfo get_state_exit_queue_info(const S& state) {
  ExitQueueInfo q{compute_activation_exit_epoch(get_current_epoch(state)), 0};
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Epoch e = state.validators[i].exit_epoch;
    if (e != FAR_FUTURE_EPOCH && e > q.exit_queue_epoch) {
      q = {e, 1};
    } else if (e == q.exit_queue_epoch) {
      ++q.exit_queue_churn;
    }
  }
  return q;
}

// ---------------------------------------------------------------------------
// Balances. A zero delta writes nothing, so the cached hash stays.

template <class S>
void increase_balance(S& state, uint64_t index, Gwei delta) {
  if (delta != 0) state.balances.mitem(index) += delta;
}
template <class S>
void decrease_balance(S& state, uint64_t index, Gwei delta) {
  if (delta == 0) return;
  Gwei& b = state.balances.mitem(index);
  b = delta > b ? 0 : b - delta;
}

inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}
inline uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// Churn limits by validator count (before electra) and by balance.
template <class S>
uint64_t get_validator_churn_limit(const RuntimeConfig& cfg, const S& state, StateCache& cache) {
  return std::max(cfg.MIN_PER_EPOCH_CHURN_LIMIT,
                  count_active_validators(state, get_current_epoch(state), cache) / cfg.CHURN_LIMIT_QUOTIENT);
}
template <class S>
Gwei get_balance_churn_limit(const RuntimeConfig& cfg, const S& state, StateCache& cache) {
  const uint64_t q = stateFork<S> >= ConsensusFork::gloas ? cfg.CHURN_LIMIT_QUOTIENT_GLOAS : cfg.CHURN_LIMIT_QUOTIENT;
  const Gwei churn = std::max(cfg.MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA, get_total_active_balance(state, cache) / q);
  return churn - churn % EFFECTIVE_BALANCE_INCREMENT;
}
// The exit churn: capped in electra and fulu, not from gloas on.
template <class S>
Gwei get_activation_exit_churn_limit(const RuntimeConfig& cfg, const S& state, StateCache& cache) {
  const Gwei c = get_balance_churn_limit(cfg, state, cache);
  if constexpr (stateFork<S> >= ConsensusFork::gloas) return c;
  else return std::min(cfg.MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT, c);
}

// The earliest exit epoch with room for `exit_balance`, and the churn it
// uses; saturates rather than wraps.
template <class S>
Epoch compute_exit_epoch_and_update_churn(const RuntimeConfig& cfg, S& state, Gwei exit_balance, StateCache& cache) {
  const Gwei perEpoch = get_activation_exit_churn_limit(cfg, state, cache);
  Epoch earliest = std::max(state.earliest_exit_epoch, compute_activation_exit_epoch(get_current_epoch(state)));
  Gwei toConsume = state.earliest_exit_epoch < earliest ? perEpoch : state.exit_balance_to_consume;
  if (exit_balance > toConsume) {
    const uint64_t k = (exit_balance - toConsume - 1) / perEpoch + 1;
    earliest = saturatingAdd(earliest, k);
    toConsume = saturatingAdd(toConsume, saturatingMul(k, perEpoch));
  }
  state.exit_balance_to_consume = toConsume - exit_balance;
  state.earliest_exit_epoch = earliest;
  return earliest;
}

// Before electra the exit takes its epoch from `info` and returns the
// updated summary; from electra on the queue lives in the state and the
// all-zero summary comes back.
template <class S>
StResult<ExitQueueInfo> initiate_validator_exit(const RuntimeConfig& cfg, S& state, uint64_t index, ExitQueueInfo info,
                                                StateCache& cache) {
  if (state.validators[index].exit_epoch != FAR_FUTURE_EPOCH) {
    if constexpr (stateFork<S> >= ConsensusFork::electra) return results::ok(ExitQueueInfo{});
    else return results::ok(info);
  }
  if constexpr (stateFork<S> >= ConsensusFork::electra) {
    const Epoch exitEpoch =
        compute_exit_epoch_and_update_churn(cfg, state, state.validators[index].effective_balance, cache);
    Epoch withdrawable;
    if (__builtin_add_overflow(exitEpoch, cfg.MIN_VALIDATOR_WITHDRAWABILITY_DELAY, &withdrawable))
      return results::err("Invalid large withdrawable epoch");
    Validator& v = state.validators.mitem(index);
    v.exit_epoch = exitEpoch;
    v.withdrawable_epoch = withdrawable;
    return results::ok(ExitQueueInfo{});
  } else {
    const uint64_t churn = get_validator_churn_limit(cfg, state, cache);
    const Epoch exitEpoch =
        info.exit_queue_churn >= churn ? saturatingAdd(info.exit_queue_epoch, 1) : info.exit_queue_epoch;
    Validator& v = state.validators.mitem(index);
    v.exit_epoch = exitEpoch;
    Epoch withdrawable;
    if (__builtin_add_overflow(exitEpoch, cfg.MIN_VALIDATOR_WITHDRAWABILITY_DELAY, &withdrawable))
      return results::err("initiate_validator_exit: exit_epoch overflowed");
    v.withdrawable_epoch = withdrawable;
    return results::ok(ExitQueueInfo{exitEpoch, info.exit_queue_churn < churn ? info.exit_queue_churn + 1 : 1});
  }
}

template <ConsensusFork F>
constexpr uint64_t minSlashingPenaltyQuotient() {
  if constexpr (F == ConsensusFork::phase0) return MIN_SLASHING_PENALTY_QUOTIENT;
  else if constexpr (F == ConsensusFork::altair) return 64;
  else if constexpr (F < ConsensusFork::electra) return 32;
  else return 4096;
}
template <ConsensusFork F>
constexpr uint64_t whistleblowerRewardQuotient() {
  return F >= ConsensusFork::electra ? 4096 : 512;
}

struct SlashingResult {
  Gwei proposer_reward = 0;
  ExitQueueInfo exit_queue_info;
};

// The whistleblower is always the block proposer.
template <class S>
StResult<SlashingResult> slash_validator(const RuntimeConfig& cfg, S& state, uint64_t slashed_index,
                                         ExitQueueInfo pre_exit_queue_info, StateCache& cache) {
  constexpr ConsensusFork F = stateFork<S>;
  const Epoch epoch = get_current_epoch(state);
  auto exited = initiate_validator_exit(cfg, state, slashed_index, pre_exit_queue_info, cache);
  SVP_TRY(exited);
  Gwei effective;
  {
    Validator& v = state.validators.mitem(slashed_index);
    v.slashed = true;
    v.withdrawable_epoch = std::max(v.withdrawable_epoch, saturatingAdd(epoch, EPOCHS_PER_SLASHINGS_VECTOR));
    effective = v.effective_balance;
  }
  state.slashings.mitem(epoch % EPOCHS_PER_SLASHINGS_VECTOR) += effective;
  decrease_balance(state, slashed_index, effective / minSlashingPenaltyQuotient<F>());

  const auto proposer = get_beacon_proposer_index(state, cache);
  if (!proposer) {
    SVP_DEBUG("No beacon proposer index and probably no active validators", topics = "chaindag");
    return results::ok(SlashingResult{0, *exited});
  }
  const Gwei whistleblower = effective / whistleblowerRewardQuotient<F>();
  const Gwei proposerReward = whistleblower / 8;
  increase_balance(state, *proposer, proposerReward);
  SVP_ASSERT(proposerReward <= whistleblower, "Spec bug: underflow in slash_validator");
  increase_balance(state, *proposer, whistleblower - proposerReward);
  return results::ok(SlashingResult{proposerReward, *exited});
}

// A new registry entry for a deposit: effective balance rounded down to an
// increment and capped (2048 ETH for compounding credentials from electra).
template <ConsensusFork F>
Validator get_validator_from_deposit(const ValidatorPubKey& pubkey, const Eth2Digest& withdrawal_credentials,
                                     Gwei amount) {
  Validator v;
  v.pubkeyData = HashedValidatorPubKey::init(pubkey);
  v.withdrawal_credentials = withdrawal_credentials;
  Gwei maxBalance = MAX_EFFECTIVE_BALANCE;
  if constexpr (F >= ConsensusFork::electra)
    if (withdrawal_credentials.data[0] == COMPOUNDING_WITHDRAWAL_PREFIX) maxBalance = MAX_EFFECTIVE_BALANCE_ELECTRA;
  v.effective_balance = std::min(amount - amount % EFFECTIVE_BALANCE_INCREMENT, maxBalance);
  return v;
}

template <class S>
StResult<void> add_validator_to_registry(S& state, const ValidatorPubKey& pubkey,
                                         const Eth2Digest& withdrawal_credentials, Gwei amount) {
  constexpr ConsensusFork F = stateFork<S>;
  if (!state.validators.add(get_validator_from_deposit<F>(pubkey, withdrawal_credentials, amount)))
    return results::err("apply_deposit: too many validators");
  SVP_ASSERT(state.balances.add(amount), "adding validator succeeded, so should balances");
  if constexpr (F >= ConsensusFork::altair) {
    auto append = [](auto& list) {
      if constexpr (F < ConsensusFork::gloas) {
        if (list.data.size() >= VALIDATOR_REGISTRY_LIMIT) return false;
      }
      list.data.push_back(0);
      return true;
    };
    if (!append(state.previous_epoch_participation))
      return results::err("apply_deposit: too many validators (previous_epoch_participation)");
    if (!append(state.current_epoch_participation))
      return results::err("apply_deposit: too many validators (current_epoch_participation)");
    if (!state.inactivity_scores.add(0)) return results::err("apply_deposit: too many validators (inactivity_scores)");
  }
  return results::ok();
}
template <class S>
StResult<void> add_validator_to_registry(S& state, const DepositData& deposit, Gwei amount) {
  return add_validator_to_registry(state, deposit.pubkey, deposit.withdrawal_credentials, amount);
}

// Moves a builder payment with an amount to the pending withdrawals and
// resets its slot (gloas, heze).
template <class S>
StResult<void> settle_builder_payment(S& state, size_t payment_index) {
  static_assert(stateFork<S> >= ConsensusFork::gloas);
  const gloas::BuilderPendingPayment payment = state.builder_pending_payments.data[payment_index];
  if (payment.withdrawal.amount > 0 && !state.builder_pending_withdrawals.add(payment.withdrawal))
    return results::err("settle_builder_payment: couldn't add to builder_pending_withdrawals");
  state.builder_pending_payments.set(payment_index, gloas::BuilderPendingPayment{});
  return results::ok();
}

// ---------------------------------------------------------------------------
// Sync committees (altair on).

using SyncCommitteeKeys = std::array<ValidatorPubKey, SYNC_COMMITTEE_SIZE>;

// The balance-weighted draw of the next period's 512 members; a validator
// may be taken more than once. Without any active validator in the next
// epoch there is no candidate: the error, and nothing changes.
template <class S>
StResult<SyncCommitteeKeys> get_next_sync_committee_keys(const S& state) {
  constexpr bool wide = stateFork<S> >= ConsensusFork::electra;
  const Epoch epoch = get_current_epoch(state) + 1;  // a far-future state wraps to 0
  const std::vector<ValidatorIndex> active = get_active_validator_indices(state, epoch);
  if (active.empty()) return results::err("sync committee selection: no active validator");
  const Eth2Digest seed = get_seed(state, epoch, DOMAIN_SYNC_COMMITTEE);
  std::array<uint8_t, 40> buf{};
  std::memcpy(buf.data(), seed.data.data(), 32);
  SyncCommitteeKeys keys;
  size_t taken = 0;
  Eth2Digest block;
  uint64_t blockNo = ~uint64_t{0};
  // A draw takes its candidate with a chance of about eb / max, so the
  // committee takes some 512 * max / mean(eb) draws.
  using U128 = unsigned __int128;
  U128 activeBalance = 0;
  for (ValidatorIndex a : active) activeBalance += state.validators[a].effective_balance;
  const Gwei maxBalance = wide ? MAX_EFFECTIVE_BALANCE_ELECTRA : MAX_EFFECTIVE_BALANCE;
  const U128 expected =
      activeBalance == 0 ? ~uint64_t{0} : U128(SYNC_COMMITTEE_SIZE) * maxBalance * active.size() / activeBalance;
  ShuffledDraw draw(active, seed, uint64_t(std::min<U128>(expected, ~uint64_t{0})));
  for (uint64_t i = 0; taken < SYNC_COMMITTEE_SIZE; ++i) {
    const ValidatorIndex candidate = draw[i];
    const uint64_t perBlock = wide ? 16 : 32;
    if (i / perBlock != blockNo) {
      blockNo = i / perBlock;
      std::memcpy(buf.data() + 32, &blockNo, 8);
      block = sha256Short(buf);
    }
    const Validator& v = state.validators[candidate];
    bool accept;
    if constexpr (wide) {
      const uint64_t r = uint64_t(block.data[2 * (i % 16)]) | uint64_t(block.data[2 * (i % 16) + 1]) << 8;
      accept = v.effective_balance * 65535 >= MAX_EFFECTIVE_BALANCE_ELECTRA * r;
    } else {
      accept = v.effective_balance * 255 >= MAX_EFFECTIVE_BALANCE * uint64_t(block.data[i % 32]);
    }
    if (accept) keys[taken++] = v.pubkeyData.pubkey();
  }
  return results::ok(keys);
}

// The sum of the keys, compressed; a key that does not load is a defect
// (registry keys come from deposits whose possession proofs were checked).
// Keys load through the per-thread key cache, which the light client's
// checks of the same committee later hit.
ValidatorPubKey aggregateSyncCommitteeKeys(const SyncCommitteeKeys& keys);

template <class S>
StResult<SyncCommittee> get_next_sync_committee(const S& state) {
  auto keys = get_next_sync_committee_keys(state);
  SVP_TRY(keys);
  SyncCommittee out;
  out.pubkeys.data = *keys;
  out.pubkeys.clearCache();
  out.aggregate_pubkey = aggregateSyncCommitteeKeys(*keys);
  return results::ok(std::move(out));
}

struct PubKeyHash {
  size_t operator()(const ValidatorPubKey& k) const noexcept { return size_t(utils::hashOf(k.data)); }
};

// The committee positions' validator indices, built once per period by one
// registry pass; of two validators with one key the later index wins.
template <class S>
SyncCommitteeCache get_sync_committee_cache(const S& state, StateCache& cache) {
  const SyncCommitteePeriod period = syncCommitteePeriod(state.slot);
  if (auto it = cache.sync_committees.find(period); it != cache.sync_committees.end()) return it->second;
  const auto& current = state.current_sync_committee.pubkeys.data;
  const auto& next = state.next_sync_committee.pubkeys.data;
  std::unordered_map<ValidatorPubKey, ValidatorIndex, PubKeyHash> table;
  table.reserve(2 * SYNC_COMMITTEE_SIZE);
  for (const auto& k : current) table.emplace(k, 0);
  for (const auto& k : next) table.emplace(k, 0);
  std::unordered_map<ValidatorPubKey, ValidatorIndex, PubKeyHash> found;
  found.reserve(2 * SYNC_COMMITTEE_SIZE);
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const ValidatorPubKey& k = state.validators[i].pubkeyData.pubkey();
    if (table.contains(k)) found[k] = ValidatorIndex(i);
  }
  SyncCommitteeCache res;
  for (size_t i = 0; i < SYNC_COMMITTEE_SIZE; ++i) {
    auto c = found.find(current[i]);
    SVP_ASSERT(c != found.end(), "table constructed just above");
    res.current_sync_committee[i] = c->second;
    auto n = found.find(next[i]);
    SVP_ASSERT(n != found.end(), "table constructed just above");
    res.next_sync_committee[i] = n->second;
  }
  cache.sync_committees.emplace(period, res);
  return res;
}

// ---------------------------------------------------------------------------
// Payload timeliness committees (gloas on).

using PtcMembers = std::array<uint64_t, PTC_SIZE>;

// The 512 members of a slot's committee in selection order; requires an
// active validator in the slot's epoch ("0 < total").
template <class S>
PtcMembers compute_ptc(const S& state, Slot slot, StateCache& cache) {
  const Epoch epoch = epochOf(slot);
  std::array<uint8_t, 40> buf{};
  const Eth2Digest epochSeed = get_seed(state, epoch, DOMAIN_PTC_ATTESTER);
  std::memcpy(buf.data(), epochSeed.data.data(), 32);
  std::memcpy(buf.data() + 32, &slot, 8);
  const Eth2Digest seed = sha256Short(buf);
  std::memcpy(buf.data(), seed.data.data(), 32);

  std::vector<ValidatorIndex> indices;
  indices.reserve(PTC_SIZE);
  const uint64_t count = get_committee_count_per_slot(state, epoch, cache);
  for (uint64_t c = 0; c < count; ++c) {
    const auto members = get_beacon_committee(state, slot, c, cache);
    indices.insert(indices.end(), members.begin(), members.end());
  }
  const uint64_t total = indices.size();
  SVP_ASSERT(0 < total, "0 < total");
  PtcMembers out{};
  size_t selected = 0;
  Eth2Digest block;
  for (uint64_t i = 0; selected < PTC_SIZE; ++i) {
    if (i % 16 == 0) {
      const uint64_t b = i / 16;
      std::memcpy(buf.data() + 32, &b, 8);
      block = sha256Short(buf);
    }
    const uint64_t r = uint64_t(block.data[2 * (i % 16)]) | uint64_t(block.data[2 * (i % 16) + 1]) << 8;
    const ValidatorIndex candidate = indices[i % total];
    if (state.validators[candidate].effective_balance * 65535 >= MAX_EFFECTIVE_BALANCE_ELECTRA * r)
      out[selected++] = candidate;
  }
  return out;
}

// The stored committee of a slot of the previous, current or next epoch;
// empty for any other slot, a slot before the gloas fork, or a state at
// the far-future slot.
template <class S>
std::span<const uint64_t> get_ptc(const RuntimeConfig& cfg, const S& state, Slot slot) {
  if (state.slot == FAR_FUTURE_SLOT) return {};
  const Epoch current = get_current_epoch(state);
  const Epoch e = epochOf(slot);
  if (e < cfg.GLOAS_FORK_EPOCH || e + 1 < current || e > current + 1) return {};
  const size_t row = size_t((e + 1 - current) * SLOTS_PER_EPOCH + slot % SLOTS_PER_EPOCH);
  return state.ptc_window.data[row].data;
}

}  // namespace beacon_chain
