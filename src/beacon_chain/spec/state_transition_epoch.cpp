/*
 * Carries a beacon state across an epoch boundary: tallies who attested, moves justification and
 * finality, applies rewards, penalties and slashings, updates the registry and the pending queues,
 * and rotates the per-epoch records. Each process_epoch first fills an EpochInfo through init,
 * then runs its steps in a fixed order, since later ones read what earlier ones wrote: the leak
 * tests read the new finality, and committee selection reads the new effective balances. The
 * phase0 path rebuilds participation from stored attestations, while the altair and later path
 * reads per-validator flags and selects steps by fork at compile time. Steps change the state in
 * place, so a step that returns an error leaves the earlier writes standing. Lists whose data is
 * assigned directly need their cached hashes marked as stale, which is what the helpers at the top
 * are for.
 */
#include "beacon_chain/spec/state_transition_epoch.hpp"

#include <cstdio>
#include <cstdlib>
#include <queue>

#include "beacon_chain/spec/signatures.hpp"
#include "beacon_chain/spec/validator_bucket_sort.hpp"
#include "metrics/collectors.hpp"
#include "results/try.hpp"

namespace beacon_chain {

namespace {

using U128 = unsigned __int128;

template <ConsensusFork F>
constexpr bool atLeast(ConsensusFork f) {
  return F >= f;
}

// Marks every cached node of a list not computed.
template <class T, uint64_t N, ssz::FixedString E, bool B>
void clearWholeCache(const ssz::HashList<T, N, E, B>& l) {
  l.clearCache();
}
template <class T, ssz::FixedString Name, bool B>
void clearWholeCache(const ssz::HashSeq<T, Name, B>& l) {
  // A sequence keeps its root apart from the vector of inner hashes, so both have to be marked; a
  // stale root alone would hide changed data.
  ssz::markNotComputed(l.cache.root);
  for (auto& h : l.cache.hashes) ssz::clearCache(h);
}

// Gives a cached list new contents and a cache of the new size, all of it
// to be recomputed.
template <class L, class V>
void replaceData(L& l, V&& v) {
  // The data goes in first because resizeCache takes no size and has to go by what the list holds
  // at that moment.
  l.data = std::forward<V>(v);
  l.resizeCache();
  clearWholeCache(l);
}

// Sets an element only when the value changes.
template <class L, class T>
void setIfChanged(L& l, size_t i, const T& v) {
  // The comparison reads l.data directly, so an equal value costs no rehashing. The index must
  // already exist: this replaces elements and does not append.
  if (!(l.data[i] == v)) l.set(i, v);
}

const std::shared_ptr<metrics::Counter>& internalErrors() {
  // The local static registers the counter on the first call; later calls share that one instance.
  static const auto c =
      metrics::newCounter("beacon_errors_internal_total", "Total occurrences of internal errors - check logs");
  return c;
}

// Names the two halves of the cached slot and balances pair, so that a mismatch warning can log
// them as a record.
struct CachedParticipation {
  Slot slot = 0;
  ParticipatingBalances balances;
};
SVP_RECORD(CachedParticipation, field("slot", &CachedParticipation::slot),
           field("balances", &CachedParticipation::balances));

}  // namespace

// ---------------------------------------------------------------------------
// Participation summaries.

template <class S>
ParticipatingBalances get_unslashed_participating_balances(const S& state) {
  // Gathers all five sums in one pass over the registry. Validators are weighed by effective
  // balance, not by actual balance.
  const Epoch e = get_current_epoch(state), p = get_previous_epoch(state);
  std::array<Gwei, 3> prev{};
  Gwei curTarget = 0, cur = 0;
  const auto& prevPart = state.previous_epoch_participation.data;
  const auto& curPart = state.current_epoch_participation.data;
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Validator& v = state.validators[i];
    const Gwei eb = v.effective_balance;
    const bool activeE = is_active_validator(v, e);
    // Added before the slashed check on purpose: slashed but still active validators count in the
    // total active balance, though not in the participating sums. With 32 ETH slashed and 64 ETH
    // unslashed active, cur is 96 ETH while the flag sums can reach at most 64 ETH.
    if (activeE) cur += eb;
    if (v.slashed) continue;
    if (is_active_validator(v, p)) {
      // The access is checked, so a participation list shorter than the registry throws instead of
      // reading past its end.
      const uint8_t f = prevPart.at(i);
      for (size_t k = 0; k < 3; ++k)
        if ((f >> k) & 1) prev[k] += eb;
    }
    if (activeE && ((curPart.at(i) >> TIMELY_TARGET_FLAG_INDEX) & 1)) curTarget += eb;
  }
  ParticipatingBalances out;
  // Sums are raised to at least one increment. Later steps divide by the total in whole
  // increments, which would be a division by zero for an empty active set.
  for (size_t k = 0; k < 3; ++k) out.previous_epoch[k] = std::max(prev[k], EFFECTIVE_BALANCE_INCREMENT);
  out.current_epoch_TIMELY_TARGET = std::max(curTarget, EFFECTIVE_BALANCE_INCREMENT);
  out.current_epoch = std::max(cur, EFFECTIVE_BALANCE_INCREMENT);
  return out;
}

void init(phase0::EpochInfo& info, const phase0::BeaconState& state) {
  using phase0::RewardFlags;
  // The sums are cleared because the loop adds to them; the entries need no clearing since the
  // loop overwrites each one, including its inclusion data and delta.
  info.balances = {};
  info.validators.resize(state.validators.size());
  const Epoch e = get_current_epoch(state), p = get_previous_epoch(state);
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Validator& v = state.validators[i];
    uint8_t flags = 0;
    if (v.slashed) flags |= bitOf(RewardFlags::isSlashed);
    if (e >= v.withdrawable_epoch) flags |= bitOf(RewardFlags::canWithdrawInCurrentEpoch);
    // These raw sums include slashed validators and have no lower bound yet; the steps that use
    // them apply the one-increment floor themselves.
    if (is_active_validator(v, e)) info.balances.current_epoch_raw += v.effective_balance;
    if (is_active_validator(v, p)) {
      flags |= bitOf(RewardFlags::isActiveInPreviousEpoch);
      info.balances.previous_epoch_raw += v.effective_balance;
    }
    info.validators[i] = phase0::RewardStatus{v.effective_balance, std::nullopt, {}, flags};
  }
}

void process_attestation(phase0::EpochInfo& info, const phase0::BeaconState& state, const PendingAttestation& a,
                         StateCache& cache) {
  using phase0::RewardFlags;
  // Turns one stored attestation into flags for its attesters. The target epoch decides which
  // flags can be set; an attestation for neither epoch leaves mark at zero and inclusion empty,
  // and so changes nothing.
  const Epoch e = get_current_epoch(state), p = get_previous_epoch(state);
  uint8_t mark = 0;
  std::optional<phase0::InclusionInfo> inclusion;
  if (a.data.target.epoch == e) {
    mark = bitOf(RewardFlags::isCurrentEpochAttester);
    if (a.data.target.root == get_block_root(state, e)) mark |= bitOf(RewardFlags::isCurrentEpochTargetAttester);
  } else if (a.data.target.epoch == p) {
    // Inclusion is recorded whether or not the target root matches, because attesting to the
    // previous epoch earns credit of its own.
    inclusion = phase0::InclusionInfo{a.inclusion_delay, a.proposer_index};
    if (a.data.target.root == get_block_root(state, p)) {
      mark = bitOf(RewardFlags::isPreviousEpochTargetAttester);
      // The head test is nested in the target test: a correct head vote with a wrong target gets
      // no head flag.
      if (a.data.beacon_block_root == get_block_root_at_slot(state, a.data.slot))
        mark |= bitOf(RewardFlags::isPreviousEpochHeadAttester);
    }
  }
  SVP_ASSERT(a.data.index < MAX_COMMITTEES_PER_SLOT, "valid index in state");
  const auto committee = get_beacon_committee(state, a.data.slot, a.data.index, cache);
  // A bit list whose length differs from the committee is skipped whole, which also keeps the byte
  // indexing below in range.
  if (ssz::bitseqs::bitsLen(a.aggregation_bits.bytes) != committee.size()) return;
  for (size_t k = 0; k < committee.size(); ++k) {
    // Bit k of the list sits in byte k / 8 at position k % 8, so committee member 10 is bit 2 of
    // byte 1.
    if (!((a.aggregation_bits.bytes[k / 8] >> (k % 8)) & 1)) continue;
    auto& st = info.validators.at(committee[k]);
    st.flags |= mark;
    // The smallest delay is kept, and on a tie the attestation seen first. That choice decides
    // both the attester's delay reward and which proposer gets paid for the inclusion.
    if (inclusion && (!st.is_previous_epoch_attester || inclusion->delay < st.is_previous_epoch_attester->delay))
      st.is_previous_epoch_attester = inclusion;
  }
}

void process_attestations(phase0::EpochInfo& info, const phase0::BeaconState& state, StateCache& cache) {
  using phase0::RewardFlags;
  // Flags from all attestations are merged before any balance is summed, so a validator that
  // appears in several aggregates is counted once.
  for (const auto& a : state.previous_epoch_attestations.data) process_attestation(info, state, a, cache);
  for (const auto& a : state.current_epoch_attestations.data) process_attestation(info, state, a, cache);
  auto& b = info.balances;
  for (size_t i = 0; i < info.validators.size(); ++i) {
    const auto& st = info.validators[i];
    // Slashed validators keep their flags but add nothing to the attesting sums.
    if (st.has(RewardFlags::isSlashed)) continue;
    const Gwei eb = state.validators[i].effective_balance;
    if (st.has(RewardFlags::isCurrentEpochAttester)) b.current_epoch_attesters_raw += eb;
    if (st.has(RewardFlags::isCurrentEpochTargetAttester)) b.current_epoch_target_attesters_raw += eb;
    if (st.is_previous_epoch_attester) b.previous_epoch_attesters_raw += eb;
    if (st.has(RewardFlags::isPreviousEpochTargetAttester)) b.previous_epoch_target_attesters_raw += eb;
    if (st.has(RewardFlags::isPreviousEpochHeadAttester)) b.previous_epoch_head_attesters_raw += eb;
  }
}

template <class S>
void init(altair::EpochInfo& info, const S& state, const StateCache& cache) {
  constexpr ConsensusFork F = stateFork<S>;
  info.balances = get_unslashed_participating_balances(state);
  // The cached balances are comparable only if they were taken at the latest block's slot and that
  // slot lies in the current epoch. On a mismatch the freshly computed sums stay in use; the cache
  // is merely reported and the error counter raised.
  if (cache.participating && cache.participating->first == state.latest_block_header.slot &&
      epochOf(cache.participating->first) == get_current_epoch(state) &&
      !(cache.participating->second == info.balances)) {
    const CachedParticipation cached{cache.participating->first, cache.participating->second};
    // Both branches log the same fields; just the topic differs by fork.
    if constexpr (F == ConsensusFork::electra || F == ConsensusFork::fulu) {
      SVP_WARN("Participating balances cache mismatch - report bug", topics = "consens", ("slot", state.slot),
               ("participating", cached), ("expected_balances", info.balances));
    } else {
      SVP_WARN("Participating balances cache mismatch - report bug", topics = "state_transition", ("slot", state.slot),
               ("participating", cached), ("expected_balances", info.balances));
    }
    internalErrors()->inc();
  }
  const Epoch p = get_previous_epoch(state);
  info.validators.resize(state.validators.size());
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Validator& v = state.validators[i];
    // Eligible means active in the previous epoch, or slashed and not yet withdrawable. With p =
    // 9, a slashed, inactive validator withdrawable at epoch 11 still takes part (10 < 11), while
    // one withdrawable at 10 does not.
    const bool eligible = is_active_validator(v, p) || (v.slashed && p + 1 < v.withdrawable_epoch);
    // Just the eligible bit is set here; the participation bits are merged in by
    // process_rewards_and_penalties. The delta starts at zero.
    info.validators[i] =
        altair::ParticipationInfo{eligible ? bitOf(altair::ParticipationFlag::eligible) : uint8_t(0), {}};
  }
}

// ---------------------------------------------------------------------------
// Justification and finality.

namespace {

// Ends the process with status 1. std::exit does not unwind the stack, so callers' locals are not
// destroyed and no error travels back to them.
[[noreturn]] void endProgram() {
  std::fflush(stdout);
  std::exit(1);
}

template <class S>
void strictFinalityCheck(const S& state, UpdateFlags flags) {
  constexpr ConsensusFork F = stateFork<S>;
  // Without the strict flag, lagging finality is accepted silently.
  if (!flags.contains(UpdateFlag::strictVerification)) return;
  const Epoch e = get_current_epoch(state);
  // At epoch 10 a justified epoch of 8 passes and 7 fails; a finalized epoch of 7 passes and 6
  // fails. The saturating additions keep a huge checkpoint epoch from wrapping round and looking
  // old.
  const bool justifiedBehind = e > 1 && saturatingAdd(state.current_justified_checkpoint.epoch, 2) < e;
  const bool finalizedBehind = e > 2 && saturatingAdd(state.finalized_checkpoint.epoch, 3) < e;
  if (!justifiedBehind && !finalizedBehind) return;
  if constexpr (F < ConsensusFork::capella) {
    // The printed text is the condition that should have held. If both checks fail, the
    // justification one is named.
    std::fprintf(stderr, "strict verification failed: %s\n",
                 justifiedBehind ? "current_justified_checkpoint.epoch + 2 >= epoch"
                                 : "finalized_checkpoint.epoch + 3 >= epoch");
  } else if constexpr (F == ConsensusFork::electra || F == ConsensusFork::fulu) {
    SVP_FATAL("The network did not finalize", topics = "consens", ("epoch", e),
              ("finalizedEpoch", state.finalized_checkpoint.epoch));
  } else {
    SVP_FATAL("The network did not finalize", topics = "state_transition", ("epoch", e),
              ("finalizedEpoch", state.finalized_checkpoint.epoch));
  }
  endProgram();
}

template <class S>
void writeCheckpoints(S& state, const FinalityCheckpoints& c) {
  // Takes a finished result, so the old checkpoints stay readable in the state until the new ones
  // are fully worked out.
  state.justification_bits = c.justification_bits;
  state.previous_justified_checkpoint = c.previous_justified_checkpoint;
  state.current_justified_checkpoint = c.current_justified_checkpoint;
  state.finalized_checkpoint = c.finalized_checkpoint;
}

}  // namespace

template <class S>
FinalityCheckpoints weigh_justification_and_finalization(const S& state, Gwei total_active_balance,
                                                         Gwei previous_epoch_target_balance,
                                                         Gwei current_epoch_target_balance, UpdateFlags flags) {
  // Works from a const state and returns the new checkpoints. The finality rules need the
  // justified checkpoints as they were before this transition, hence the copies oldPrev and
  // oldCur.
  constexpr ConsensusFork F = stateFork<S>;
  const Epoch e = get_current_epoch(state), p = get_previous_epoch(state);
  const Checkpoint oldPrev = state.previous_justified_checkpoint, oldCur = state.current_justified_checkpoint;
  FinalityCheckpoints r;
  // Bit 0 stands for the current epoch, bit 1 for the previous one, up to bit 3. The shift ages
  // the entries by one epoch and the mask drops the oldest: 0b1011 becomes 0b0110.
  r.justification_bits.bits = uint8_t((state.justification_bits.bits << 1) & 0x0f);
  r.previous_justified_checkpoint = oldCur;
  r.current_justified_checkpoint = oldCur;
  r.finalized_checkpoint = state.finalized_checkpoint;
  // Two thirds is tested by cross-multiplication in 128 bits, which neither rounds nor overflows.
  // Exactly two thirds is enough: 64 of 96 gives 192 >= 192.
  if (U128(previous_epoch_target_balance) * 3 >= U128(total_active_balance) * 2) {
    r.current_justified_checkpoint = Checkpoint{p, get_block_root(state, p)};
    r.justification_bits.bits |= 0b10;
  } else if (flags.contains(UpdateFlag::strictVerification)) {
    if constexpr (F == ConsensusFork::phase0 || F == ConsensusFork::electra || F == ConsensusFork::fulu) {
      SVP_FATAL("Low attestation participation in previous epoch", topics = "consens",
                ("total_active_balance", total_active_balance),
                ("previous_epoch_target_balance", previous_epoch_target_balance),
                ("current_epoch_target_balance", current_epoch_target_balance), ("epoch", e));
    } else {
      SVP_FATAL("Low attestation participation in previous epoch", topics = "state_transition",
                ("total_active_balance", total_active_balance),
                ("previous_epoch_target_balance", previous_epoch_target_balance),
                ("current_epoch_target_balance", current_epoch_target_balance), ("epoch", e));
    }
    // In strict mode a previous epoch short of two thirds ends the process. The current epoch has
    // no such check below, where falling short just leaves its bit clear.
    endProgram();
  }
  // Runs second so that a justified current epoch replaces the previous epoch's checkpoint set
  // above.
  if (U128(current_epoch_target_balance) * 3 >= U128(total_active_balance) * 2) {
    r.current_justified_checkpoint = Checkpoint{e, get_block_root(state, e)};
    r.justification_bits.bits |= 0b01;
  }
  const uint8_t bits = r.justification_bits.bits;
  // Finalizes an old justified checkpoint once the epochs from it onwards are justified in a row.
  // At epoch 10, bits 1 to 3 stand for epochs 9, 8 and 7, so with oldPrev at 7 that checkpoint
  // becomes final. The order matters: where several rules match, the later one wins, and the last
  // two use the more recent oldCur.
  if (((bits >> 1) & 0b111) == 0b111 && saturatingAdd(oldPrev.epoch, 3) == e) r.finalized_checkpoint = oldPrev;
  if (((bits >> 1) & 0b11) == 0b11 && saturatingAdd(oldPrev.epoch, 2) == e) r.finalized_checkpoint = oldPrev;
  if ((bits & 0b111) == 0b111 && saturatingAdd(oldCur.epoch, 2) == e) r.finalized_checkpoint = oldCur;
  // The quickest case: at epoch 10 with oldCur at 9 and bits 0 and 1 both set, epoch 9 becomes
  // final.
  if ((bits & 0b11) == 0b11 && saturatingAdd(oldCur.epoch, 1) == e) r.finalized_checkpoint = oldCur;
  return r;
}

template <class S>
void process_justification_and_finalization(S& state, const ParticipatingBalances& b, UpdateFlags flags) {
  // Epochs 0 and 1 leave bits and checkpoints untouched, even the shift of the bits.
  if (get_current_epoch(state) <= 1) return;
  writeCheckpoints(
      state, weigh_justification_and_finalization(state, b.current_epoch, b.previous_epoch[TIMELY_TARGET_FLAG_INDEX],
                                                  b.current_epoch_TIMELY_TARGET, flags));
}

void process_justification_and_finalization(phase0::BeaconState& state, const phase0::TotalBalances& b,
                                            UpdateFlags flags) {
  if (get_current_epoch(state) <= 1) return;
  // The phase0 sums arrive raw, so the floor is applied here. The altair overload gets sums that
  // init has already floored.
  const auto floor = [](Gwei g) { return std::max(g, EFFECTIVE_BALANCE_INCREMENT); };
  writeCheckpoints(state, weigh_justification_and_finalization(state, floor(b.current_epoch_raw),
                                                               floor(b.previous_epoch_target_attesters_raw),
                                                               floor(b.current_epoch_target_attesters_raw), flags));
}

// ---------------------------------------------------------------------------
// Rewards, penalties and inactivity.

namespace {

// The phase0 base reward is a quarter share: one each for source, target and head votes, and one
// for the inclusion delay.
inline constexpr uint64_t BASE_REWARDS_PER_EPOCH = 4;
inline constexpr uint64_t PROPOSER_REWARD_QUOTIENT = 8;
// Three times the divisor used from bellatrix on, so the same score and balance cost a third as
// much in altair.
inline constexpr uint64_t INACTIVITY_PENALTY_QUOTIENT_ALTAIR = 3 * (uint64_t{1} << 24);
inline constexpr uint64_t INACTIVITY_PENALTY_QUOTIENT_BELLATRIX = uint64_t{1} << 24;
// Indexed by participation flag: source, target, head. They sum to 54 of the 64 parts of a base
// reward; this file does not pay out the other 10.
inline constexpr std::array<uint64_t, 3> PARTICIPATION_FLAG_WEIGHTS = {14, 26, 14};
inline constexpr uint64_t WEIGHT_DENOMINATOR = 64;

// One invalidation of the balances' cache, then every delta: rewards
// first, penalties floored at zero.
template <class S, class Info>
void applyDeltas(S& state, const Info& info) {
  clearWholeCache(state.balances);
  auto& balances = state.balances.data;
  for (size_t i = 0; i < info.validators.size(); ++i) {
    const RewardDelta& d = info.validators[i].delta;
    // The elements are written straight into the data, past the list's own setters, which is why
    // the whole cache is marked first. A balance of 5 with rewards 3 and penalties 10 ends at 0,
    // not below.
    Gwei b = saturatingAdd(balances[i], d.rewards);
    balances[i] = d.penalties > b ? 0 : b - d.penalties;
  }
}

}  // namespace

void get_attestation_deltas(const phase0::BeaconState& state, phase0::EpochInfo& info) {
  using phase0::RewardFlags;
  // The floor keeps both divisors taken from this total, its square root and its count of
  // increments, above zero.
  const Gwei total = std::max(info.balances.current_epoch_raw, EFFECTIVE_BALANCE_INCREMENT);
  const uint64_t sqrtTotal = integer_squareroot(total);
  const auto floor = [](Gwei g) { return std::max(g, EFFECTIVE_BALANCE_INCREMENT); };
  const std::array<Gwei, 3> componentTotals = {floor(info.balances.previous_epoch_attesters_raw),
                                               floor(info.balances.previous_epoch_target_attesters_raw),
                                               floor(info.balances.previous_epoch_head_attesters_raw)};
  const bool leak = is_in_inactivity_leak(state);
  const uint64_t finalityDelay = get_finality_delay(state);
  for (size_t i = 0; i < info.validators.size(); ++i) {
    auto& st = info.validators[i];
    const bool slashed = st.has(RewardFlags::isSlashed);
    // A slashed validator stays subject to penalties after leaving the active set, until it
    // becomes withdrawable.
    const bool eligible =
        st.has(RewardFlags::isActiveInPreviousEpoch) || (slashed && !st.has(RewardFlags::canWithdrawInCurrentEpoch));
    if (!eligible) continue;
    const Gwei baseReward =
        state.validators[i].effective_balance * BASE_REWARD_FACTOR / sqrtTotal / BASE_REWARDS_PER_EPOCH;
    Gwei rewards = 0, penalties = 0;
    const std::array<bool, 3> participated = {st.is_previous_epoch_attester.has_value(),
                                              st.has(RewardFlags::isPreviousEpochTargetAttester),
                                              st.has(RewardFlags::isPreviousEpochHeadAttester)};
    for (size_t k = 0; k < 3; ++k) {
      if (participated[k] && !slashed) {
        // In a leak each matching vote pays a full base reward, which the leak penalty further
        // down takes back. With a base reward of 800 and a proposer share of 100, perfect
        // attesting at delay 1 earns 3 * 800 + 700 = 3100 and is charged 4 * 800 - 100 = 3100, a
        // net of zero.
        if (leak) rewards += baseReward;
        else
          rewards += Gwei(U128(baseReward) * (componentTotals[k] / EFFECTIVE_BALANCE_INCREMENT) /
                          (total / EFFECTIVE_BALANCE_INCREMENT));
      } else {
        // Slashed validators land here for all three votes, whatever they attested.
        penalties += baseReward;
      }
    }
    const Gwei proposerReward = baseReward / PROPOSER_REWARD_QUOTIENT;
    if (st.is_previous_epoch_attester && !slashed) {
      const auto& inc = *st.is_previous_epoch_attester;
      // Faster inclusion pays more: with 700 left after the proposer's share, delay 1 pays 700 and
      // delay 2 pays 350. The delay is a divisor, so it must be at least 1.
      rewards += (baseReward - proposerReward) / inc.delay;
      // This credits another validator's delta, possibly one the loop has passed or has yet to
      // reach. For that reason deltas are added to throughout and not assigned. A proposer index
      // outside the registry earns nothing.
      if (inc.proposer_index < info.validators.size())
        info.validators[inc.proposer_index].delta.rewards += proposerReward;
    }
    if (leak) {
      penalties += BASE_REWARDS_PER_EPOCH * baseReward - proposerReward;
      // This part grows with the epochs since finality and spares unslashed validators whose
      // previous-epoch target vote was right.
      if (slashed || !st.has(RewardFlags::isPreviousEpochTargetAttester))
        penalties += Gwei(U128(st.current_epoch_effective_balance) * finalityDelay / INACTIVITY_PENALTY_QUOTIENT);
    }
    st.delta.rewards += rewards;
    st.delta.penalties += penalties;
  }
}

void process_rewards_and_penalties(phase0::BeaconState& state, phase0::EpochInfo& info) {
  // In the genesis epoch there is no earlier epoch to pay for.
  if (get_current_epoch(state) == GENESIS_EPOCH) return;
  SVP_ASSERT(info.validators.size() == state.validators.size(), "info.validators.len == state.validators.len");
  // Deltas are completed for the whole registry before any balance moves, since proposer credits
  // can reach any index.
  get_attestation_deltas(state, info);
  applyDeltas(state, info);
}

template <class S>
void process_rewards_and_penalties(const RuntimeConfig& cfg, S& state, altair::EpochInfo& info) {
  using altair::ParticipationFlag;
  constexpr ConsensusFork F = stateFork<S>;
  if (get_current_epoch(state) == GENESIS_EPOCH) return;
  SVP_ASSERT(info.validators.size() == state.validators.size(), "info.validators.len == state.validators.len");
  // Already at least one increment, as init floors it, so activeIncrements can serve as a divisor.
  const Gwei total = info.balances.current_epoch;
  const Gwei perIncrement = get_base_reward_per_increment(total);
  const uint64_t activeIncrements = total / EFFECTIVE_BALANCE_INCREMENT;
  const bool leak = is_in_inactivity_leak(state);
  const uint64_t quotient =
      F == ConsensusFork::altair ? INACTIVITY_PENALTY_QUOTIENT_ALTAIR : INACTIVITY_PENALTY_QUOTIENT_BELLATRIX;
  const Epoch p = get_previous_epoch(state);
  const auto& prevPart = state.previous_epoch_participation.data;
  for (size_t i = 0; i < info.validators.size(); ++i) {
    auto& st = info.validators[i];
    if (!st.has(ParticipationFlag::eligible)) continue;
    const Validator& v = state.validators[i];
    // Whole increments times the reward per increment: 32 increments at 500 Gwei give a base
    // reward of 16000.
    const Gwei baseReward = (v.effective_balance / EFFECTIVE_BALANCE_INCREMENT) * perIncrement;
    // The low three bits of st.flags follow the order of the state's participation flags, so they
    // can be merged directly. Slashed or previously inactive validators get none, and so count as
    // having missed every vote.
    if (is_active_validator(v, p) && !v.slashed) st.flags |= uint8_t(prevPart.at(i) & 0b111);
    Gwei rewards = 0, penalties = 0;
    for (size_t k = 0; k < 3; ++k) {
      const uint64_t w = PARTICIPATION_FLAG_WEIGHTS[k];
      if ((st.flags >> k) & 1) {
        // A leak withholds these rewards but keeps the penalties below.
        if (!leak) {
          const uint64_t participating = info.balances.previous_epoch[k] / EFFECTIVE_BALANCE_INCREMENT;
          // With a base reward of 16000, weight 26 and 80 of 100 active increments participating,
          // this pays 16000 * 26 * 80 / (100 * 64) = 5200. Multiplying first, in 128 bits, keeps
          // the precision.
          rewards += Gwei(U128(baseReward) * w * participating / (U128(activeIncrements) * WEIGHT_DENOMINATOR));
        }
      } else if (k != TIMELY_HEAD_FLAG_INDEX) {
        // A missed source or target vote costs its full weight, so weight 14 on 16000 costs 3500.
        // A missed head vote costs nothing.
        penalties += Gwei(U128(baseReward) * w / WEIGHT_DENOMINATOR);
      }
    }
    // Charged in and out of a leak: a score left over from an earlier leak goes on costing until
    // it has decayed. The scores are those process_inactivity_updates has just written, which is
    // why that step runs first.
    if (!st.has(ParticipationFlag::timelyTargetAttester))
      penalties +=
          Gwei(U128(v.effective_balance) * state.inactivity_scores[i] / (U128(cfg.INACTIVITY_SCORE_BIAS) * quotient));
    st.delta.rewards += rewards;
    st.delta.penalties += penalties;
  }
  applyDeltas(state, info);
}

template <class S>
void process_inactivity_updates(const RuntimeConfig& cfg, S& state, const altair::EpochInfo& info) {
  if (get_current_epoch(state) == GENESIS_EPOCH) return;
  SVP_ASSERT(info.validators.size() == state.validators.size(), "info.validators.len == state.validators.len");
  const bool leak = is_in_inactivity_leak(state);
  // Scores react to the previous epoch, whose participation is complete by now.
  const Epoch p = get_previous_epoch(state);
  const auto& prevPart = state.previous_epoch_participation.data;
  for (size_t i = 0; i < info.validators.size(); ++i) {
    if (!info.validators[i].has(altair::ParticipationFlag::eligible)) continue;
    const uint64_t old = state.inactivity_scores[i];
    uint64_t score = old;
    const Validator& v = state.validators[i];
    if (is_active_validator(v, p) && !v.slashed && ((prevPart.at(i) >> TIMELY_TARGET_FLAG_INDEX) & 1))
      score -= std::min<uint64_t>(1, score);
    else score = saturatingAdd(score, cfg.INACTIVITY_SCORE_BIAS);
    // Outside a leak a second reduction follows, stopping at zero. With a bias of 4 and a recovery
    // rate of 16, a missed target takes a score of 20 to 24 and then to 8; during a leak it stays
    // at 24.
    if (!leak) score -= std::min(cfg.INACTIVITY_SCORE_RECOVERY_RATE, score);
    // Unchanged scores are left alone so that their cached hashes are not disturbed.
    if (score != old) state.inactivity_scores.mitem(i) = score;
  }
}

// ---------------------------------------------------------------------------
// Registry, slashings, balances, resets, accumulators and rotations.

template <class S>
StResult<void> process_registry_updates(const RuntimeConfig& cfg, S& state, StateCache& cache) {
  // Marks validators eligible for activation, ejects those whose effective balance is too low, and
  // activates those whose eligibility is final. It relies on the finalized checkpoint already
  // being updated for this transition.
  constexpr ConsensusFork F = stateFork<S>;
  const Epoch e = get_current_epoch(state), next = e + 1;
  const Epoch finalized = state.finalized_checkpoint.epoch;
  const Epoch activation = compute_activation_exit_epoch(e);
  // From electra on, activations are not capped by count here, so each eligible validator gets the
  // same activation epoch. New stake is metered by process_pending_deposits instead.
  if constexpr (F >= ConsensusFork::electra) {
    for (size_t i = 0; i < state.validators.size(); ++i) {
      const Validator& v = state.validators[i];
      if (v.activation_eligibility_epoch == FAR_FUTURE_EPOCH && v.effective_balance >= MIN_ACTIVATION_BALANCE)
        state.validators.mitem(i).activation_eligibility_epoch = next;
      // The element is read again because the step above may have changed it. The exit_epoch test
      // leaves out validators that are already leaving.
      const Validator& w = state.validators[i];
      if (is_active_validator(w, e) && w.effective_balance <= cfg.EJECTION_BALANCE &&
          w.exit_epoch == FAR_FUTURE_EPOCH) {
        auto r = initiate_validator_exit(cfg, state, i, ExitQueueInfo{}, cache);
        SVP_TRY(r);
      }
    }
    for (size_t i = 0; i < state.validators.size(); ++i) {
      const Validator& v = state.validators[i];
      // Eligibility set in the loop above equals e + 1, which lies beyond any finalized epoch, so
      // nobody is marked and activated in the same transition. One marked for epoch 11 waits until
      // epoch 11 is finalized.
      if (v.activation_eligibility_epoch <= finalized && v.activation_epoch == FAR_FUTURE_EPOCH)
        state.validators.mitem(i).activation_epoch = activation;
    }
  } else {
    // With a quotient of 65536 and a minimum of 4, 500000 active validators allow 7 activations,
    // and 100000 allow the minimum of 4.
    uint64_t churn =
        std::max(cfg.MIN_PER_EPOCH_CHURN_LIMIT, count_active_validators(state, e, cache) / cfg.CHURN_LIMIT_QUOTIENT);
    // Deneb caps activations alone; the exits started in the loop below do not use this value.
    if constexpr (F == ConsensusFork::deneb) churn = std::min(cfg.MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT, churn);
    // The worst kept candidate on top: complements of (epoch, index).
    using Entry = std::pair<uint64_t, uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    // Filled at the first ejection and then carried from one exit to the next, so most epochs skip
    // that work and each exit sees the queue as the previous one left it.
    std::optional<ExitQueueInfo> exitQueue;
    for (size_t i = 0; i < state.validators.size(); ++i) {
      if (state.validators[i].activation_eligibility_epoch == FAR_FUTURE_EPOCH &&
          state.validators[i].effective_balance == MAX_EFFECTIVE_BALANCE)
        state.validators.mitem(i).activation_eligibility_epoch = next;
      const Validator& v = state.validators[i];
      if (is_active_validator(v, e) && v.effective_balance <= cfg.EJECTION_BALANCE) {
        if (!exitQueue) exitQueue = get_state_exit_queue_info(state);
        auto r = initiate_validator_exit(cfg, state, i, *exitQueue, cache);
        SVP_TRY(r);
        exitQueue = *r;
      }
      const Validator& w = state.validators[i];
      if (w.activation_eligibility_epoch <= finalized && w.activation_epoch == FAR_FUTURE_EPOCH) {
        SVP_ASSERT(i <= 0xffffffffULL, "validator index fits 32 bits");
        // Complementing turns the earliest (epoch, index) into the largest entry. With churn 2 and
        // candidates (5, 10), (5, 3) and (4, 20), the heap fills with the first two, (5, 10) on
        // top; (4, 20) then beats it and replaces it, leaving the two earliest.
        const Entry entry{~w.activation_eligibility_epoch, ~uint32_t(i)};
        if (queue.size() < churn) queue.push(entry);
        else if (!queue.empty() && entry > queue.top()) {
          queue.pop();
          queue.push(entry);
        }
      }
    }
    SVP_ASSERT(queue.size() <= churn, "activation_queue.len.uint64 <= churn_limit");
    // A second complement recovers the index. The pop order does not matter because all of them
    // get the same activation epoch.
    for (; !queue.empty(); queue.pop()) state.validators.mitem(~queue.top().second).activation_epoch = activation;
  }
  return results::ok();
}

template <class S>
void process_slashings(S& state, Gwei total_balance) {
  // Penalizes validators slashed earlier, in proportion to all the stake slashed within the window
  // that state.slashings covers.
  constexpr ConsensusFork F = stateFork<S>;
  constexpr uint64_t multiplier = F == ConsensusFork::phase0   ? PROPORTIONAL_SLASHING_MULTIPLIER
                                  : F == ConsensusFork::altair ? 2
                                                               : 3;
  const Epoch e = get_current_epoch(state);
  Gwei total = 0;
  for (Gwei s : state.slashings.data) total = saturatingAdd(total, s);
  // Capping at the total balance keeps a penalty from exceeding the validator's effective balance.
  const Gwei adjusted = std::min(saturatingMul(total, multiplier), total_balance);
  // Picks validators at the midpoint between slashing and withdrawal. With a window of 8192
  // epochs, epoch 1000 charges those withdrawable at 5096, so a given withdrawable epoch matches
  // once.
  const Epoch target = saturatingAdd(e, EPOCHS_PER_SLASHINGS_VECTOR / 2);
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Validator& v = state.validators[i];
    if (!v.slashed || v.withdrawable_epoch != target) continue;
    const uint64_t increments = v.effective_balance / EFFECTIVE_BALANCE_INCREMENT;
    // Rounding differs by fork. With 1 ETH increments, 50 ETH adjusted, 1000 ETH in total and 32
    // increments, the older form truncates 1.6 to a penalty of 1 ETH, whereas electra takes 0.05
    // ETH per increment and charges 1.6 ETH. Both need a total of at least one increment, which
    // the callers ensure.
    Gwei penalty;
    if constexpr (F >= ConsensusFork::electra)
      penalty = adjusted / (total_balance / EFFECTIVE_BALANCE_INCREMENT) * increments;
    else penalty = Gwei(U128(increments) * adjusted / total_balance * EFFECTIVE_BALANCE_INCREMENT);
    decrease_balance(state, i, penalty);
  }
}

template <class S>
void process_eth1_data_reset(S& state) {
  // Acts in the last epoch of a voting period: with 64 epochs per period, at epochs 63, 127 and so
  // on. An empty list is left as it is, cache included.
  if ((get_current_epoch(state) + 1) % EPOCHS_PER_ETH1_VOTING_PERIOD == 0 && !state.eth1_data_votes.data.empty())
    replaceData(state.eth1_data_votes, decltype(state.eth1_data_votes.data){});
}

template <class S>
void process_effective_balance_updates(S& state) {
  constexpr ConsensusFork F = stateFork<S>;
  // The band keeps small balance changes from rewriting the registry. With 1 ETH increments, an
  // effective balance of 32 moves only when the balance is below 31.75 or above 33.25.
  constexpr Gwei down = EFFECTIVE_BALANCE_INCREMENT / 4, up = EFFECTIVE_BALANCE_INCREMENT / 4 * 5;
  for (size_t i = 0; i < state.validators.size(); ++i) {
    const Gwei b = state.balances[i];
    const Validator& v = state.validators[i];
    const Gwei e = v.effective_balance;
    if (!(saturatingAdd(b, down) < e || saturatingAdd(e, up) < b)) continue;
    Gwei maxBalance = MAX_EFFECTIVE_BALANCE;
    if constexpr (F >= ConsensusFork::electra)
      if (has_compounding_withdrawal_credential(v)) maxBalance = MAX_EFFECTIVE_BALANCE_ELECTRA;
    // Rounds down to whole increments, then caps: a balance of 31.7 ETH gives 31.
    const Gwei nb = std::min(b - b % EFFECTIVE_BALANCE_INCREMENT, maxBalance);
    // A validator held at its cap passes the band test on every run, for example 40 ETH against a
    // cap of 32, yet nothing changes, so the write is skipped.
    if (nb != e) state.validators.mitem(i).effective_balance = nb;
  }
}

template <class S>
void process_slashings_reset(S& state) {
  // Clears the entry the next epoch will use, which still holds the sum from one full window ago.
  setIfChanged(state.slashings, (get_current_epoch(state) + 1) % EPOCHS_PER_SLASHINGS_VECTOR, Gwei{0});
}

template <class S>
void process_randao_mixes_reset(S& state) {
  const Epoch e = get_current_epoch(state);
  // Copied by value because the source and the target are elements of the same list. The next
  // epoch starts from the current mix and blocks then build on it.
  const Eth2Digest mix = state.randao_mixes.data[e % EPOCHS_PER_HISTORICAL_VECTOR];
  setIfChanged(state.randao_mixes, (e + 1) % EPOCHS_PER_HISTORICAL_VECTOR, mix);
}

namespace {
constexpr uint64_t EPOCHS_PER_HISTORICAL_BATCH = SLOTS_PER_HISTORICAL_ROOT / SLOTS_PER_EPOCH;
}

template <class S>
void process_historical_roots_update(S& state) {
  // Runs once per full turn of the block and state root vectors, before their entries are
  // overwritten.
  if ((get_current_epoch(state) + 1) % EPOCHS_PER_HISTORICAL_BATCH != 0) return;
  Eth2Digest batch;
  // Hashing the two vector roots as a pair gives the root of a two-field container holding them,
  // without building that container.
  ssz::hashPair(batch, ssz::hashTreeRoot(state.block_roots), ssz::hashTreeRoot(state.state_roots));
  SVP_ASSERT(state.historical_roots.add(batch), "no more room for historical roots, so long and thanks for the fish!");
}

template <class S>
StResult<void> process_historical_summaries_update(S& state) {
  // Same rhythm as the historical roots, but both roots are stored separately, and a full list is
  // returned as an error instead of failing an assertion.
  if ((get_current_epoch(state) + 1) % EPOCHS_PER_HISTORICAL_BATCH != 0) return results::ok();
  if (!state.historical_summaries.add(
          capella::HistoricalSummary{ssz::hashTreeRoot(state.block_roots), ssz::hashTreeRoot(state.state_roots)}))
    return results::err("process_historical_summaries_update: state.historical_summaries full");
  return results::ok();
}

void process_participation_record_updates(phase0::BeaconState& state) {
  // The old list is emptied first and then swapped, so the current attestations move over together
  // with their cache and the empty list becomes the current one. No attestation is copied.
  replaceData(state.previous_epoch_attestations, decltype(state.previous_epoch_attestations.data){});
  std::swap(state.previous_epoch_attestations, state.current_epoch_attestations);
}

template <class S>
void process_participation_flag_updates(S& state) {
  // The finished epoch's flags become the previous ones, and the current list is zeroed in place
  // for the epoch about to start.
  state.previous_epoch_participation.data = state.current_epoch_participation.data;
  auto& cur = state.current_epoch_participation.data;
  std::fill(cur.begin(), cur.end(), uint8_t{0});
  // The length is checked before it grows. resize appends zeros, so validators added earlier in
  // this transition start without flags.
  SVP_ASSERT(state.validators.size() <= VALIDATOR_REGISTRY_LIMIT,
             "state.current_epoch_participation.asList.setLen(state.validators.len)");
  cur.resize(state.validators.size());
}

template <class S>
StResult<void> process_sync_committee_updates(S& state) {
  if ((get_current_epoch(state) + 1) % EPOCHS_PER_SYNC_COMMITTEE_PERIOD != 0) return results::ok();
  // Computed before either committee is replaced, so an error leaves both as they were. It runs
  // after the effective balance updates, and the selection therefore weighs the new balances.
  auto next = get_next_sync_committee(state);
  SVP_TRY(next);
  state.current_sync_committee = state.next_sync_committee;
  state.next_sync_committee = std::move(*next);
  return results::ok();
}

template <class S>
void process_proposer_lookahead(S& state, StateCache&) {
  auto& la = state.proposer_lookahead;
  // The second half, the coming epoch's proposers, moves to the front. At the next epoch's start
  // the front half thus describes that epoch.
  for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i) setIfChanged(la, i, la.data[i + SLOTS_PER_EPOCH]);
  // With a seed lookahead of 1, the transition out of epoch 10 computes the proposers of epoch 12,
  // the furthest whose seed is already fixed.
  const auto proposers = get_beacon_proposer_indices(state, get_current_epoch(state) + MIN_SEED_LOOKAHEAD + 1);
  // A slot for which no proposer was found keeps the entry it had.
  for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i)
    if (proposers[i]) setIfChanged(la, SLOTS_PER_EPOCH + i, uint64_t(*proposers[i]));
}

// ---------------------------------------------------------------------------
// Pending deposits, consolidations and builder payments.

namespace {

inline constexpr uint64_t MAX_PENDING_DEPOSITS_PER_EPOCH = 16;

template <class S>
Gwei depositChurn(const RuntimeConfig& cfg, const S& state, StateCache& cache) {
  // The balance churn limit, capped by a per-fork maximum. It bounds how much new stake one epoch
  // can take in.
  const Gwei c = get_balance_churn_limit(cfg, state, cache);
  if constexpr (stateFork<S> >= ConsensusFork::gloas)
    return std::min(cfg.MAX_PER_EPOCH_ACTIVATION_CHURN_LIMIT_GLOAS, c);
  else return std::min(cfg.MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT, c);
}

}  // namespace

template <class S>
StResult<void> apply_pending_deposit(const RuntimeConfig& cfg, S& state, const electra::PendingDeposit& d,
                                     std::optional<ValidatorIndex> index) {
  // A top-up for a known key needs no signature check, as the key's owner was proven when the
  // validator was added.
  if (index) {
    increase_balance(state, *index, d.amount);
    return results::ok();
  }
  // In heze a new key with credentials starting in 0x00 creates no validator, and the deposit is
  // consumed without an error.
  if constexpr (stateFork<S> == ConsensusFork::heze) {
    if (d.withdrawal_credentials.data[0] == 0x00) return results::ok();
  }
  // A bad signature also counts as success: the deposit is dropped and the queue moves on. The
  // genesis fork version is used so that a deposit signed once stays valid across forks.
  if (!verify_deposit_signature(cfg.GENESIS_FORK_VERSION,
                                DepositData{d.pubkey, d.withdrawal_credentials, d.amount, d.signature}))
    return results::ok();
  return add_validator_to_registry(state, d.pubkey, d.withdrawal_credentials, d.amount);
}

template <class S>
void process_pending_deposits(const RuntimeConfig& cfg, S& state, StateCache& cache) {
  constexpr ConsensusFork F = stateFork<S>;
  const Epoch next = get_current_epoch(state) + 1;
  // Churn left over from the last epoch is added, so a deposit larger than one epoch's churn gets
  // through in the end.
  const Gwei available = saturatingAdd(state.deposit_balance_to_consume, depositChurn(cfg, state, cache));
  const Slot finalizedSlot = startSlot(state.finalized_checkpoint.epoch);
  Gwei processed = 0;
  size_t count = 0;
  bool churnReached = false;
  std::vector<electra::PendingDeposit> postponed;
  std::optional<BucketSortedValidators> index;
  const auto& queue = state.pending_deposits.data;
  for (; count < queue.size(); ++count) {
    // Copied, while queue stays a reference into the state; the list itself is replaced after the
    // loop, so the reference remains valid throughout.
    const electra::PendingDeposit d = queue[count];
    if constexpr (F == ConsensusFork::electra) {
      // Deposits that came as execution-layer requests carry a slot above zero. They wait until
      // the older eth1 deposits are all in, which preserves the order between the two routes.
      if (d.slot > 0 && state.eth1_deposit_index < state.deposit_requests_start_index) break;
    }
    // The queue is taken in order, so the first deposit beyond finality stops it. The cap counts
    // every entry passed, postponed ones included.
    if (d.slot > finalizedSlot || count == MAX_PENDING_DEPOSITS_PER_EPOCH) break;
    // Built on first need, so an epoch without a processable deposit skips the sort.
    if (!index) index = sortValidatorBuckets(state.validators);
    const auto found = findValidatorIndex(state.validators, *index, d.pubkey);
    // The validator will be withdrawable by the next epoch, so this stake cannot become active
    // again and uses no churn.
    if (found && state.validators[*found].withdrawable_epoch < next) {
      (void)apply_pending_deposit(cfg, state, d, found);
    } else if (found && state.validators[*found].exit_epoch != FAR_FUTURE_EPOCH) {
      // An exiting validator's top-up goes to the back of the queue until the exit is over. It
      // uses no churn either.
      postponed.push_back(d);
    } else {
      // With 100 available and deposits of 60 and 50, the first is taken; the second would make
      // 110, so the loop stops there and 40 is carried over. The deposit that does not fit stays
      // at the head of the queue.
      if (saturatingAdd(processed, d.amount) > available) {
        churnReached = true;
        break;
      }
      processed += d.amount;
      const size_t before = state.validators.size();
      // A deposit the registry cannot take is dropped; the queue goes on.
      (void)apply_pending_deposit(cfg, state, d, found);
      // Makes the new validator findable, so a second deposit for the same key in this epoch tops
      // it up instead of adding the key twice.
      if (!found && state.validators.size() > before) add(*index, ValidatorIndex(state.validators.size() - 1));
    }
  }
  if (count > 0 || !postponed.empty()) {
    // The remainder is copied out before the list it comes from is replaced. Postponed deposits
    // follow the untouched ones.
    std::vector<electra::PendingDeposit> rest(queue.begin() + ptrdiff_t(count), queue.end());
    rest.insert(rest.end(), postponed.begin(), postponed.end());
    replaceData(state.pending_deposits, std::move(rest));
  }
  // Churn is saved only if it was what stopped the loop; otherwise idle epochs would pile up an
  // allowance for a later burst.
  state.deposit_balance_to_consume = churnReached ? available - processed : 0;
}

template <class S>
StResult<void> process_pending_consolidations(const RuntimeConfig&, S& state) {
  // Moves the balances of exited source validators to their targets, in queue order.
  const Epoch next = get_current_epoch(state) + 1;
  size_t n = 0;
  const auto& queue = state.pending_consolidations.data;
  for (; n < queue.size(); ++n) {
    const electra::PendingConsolidation c = queue[n];
    const Validator& source = state.validators.data.at(c.source_index);
    // A slashed source loses its consolidation: the entry is used up and no balance moves.
    if (source.slashed) continue;
    // Stops at the first source not yet withdrawable, even if later entries are ready, so the
    // order is kept.
    if (source.withdrawable_epoch > next) break;
    if (c.source_index > 2147483646) return results::err("process_pending_consolidations: source index out of range");
    if (c.target_index > 2147483646) return results::err("process_pending_consolidations: target index out of range");
    // The excess over the effective balance stays with the source: at a balance of 33 ETH and an
    // effective balance of 32, 32 moves and 1 stays.
    const Gwei amount = std::min(state.balances.data.at(c.source_index), source.effective_balance);
    // Checked before the first of the two writes, so a missing target cannot leave the amount
    // deducted but not credited.
    SVP_ASSERT(c.target_index < state.balances.size(), "consolidation target in the registry");
    decrease_balance(state, c.source_index, amount);
    increase_balance(state, c.target_index, amount);
  }
  // The used head is cut off once, after the loop. The new vector is built from the old one's
  // iterators before it replaces it.
  if (n > 0)
    replaceData(state.pending_consolidations,
                decltype(state.pending_consolidations.data)(queue.begin() + ptrdiff_t(n), queue.end()));
  return results::ok();
}

template <class S>
void process_builder_pending_payments(const RuntimeConfig&, S& state, StateCache& cache) {
  // Sixty percent of one slot's share of the active balance. With 3200 ETH active and 32 slots, a
  // slot's share is 100 ETH and the quorum 60 ETH.
  const Gwei quorum = get_total_active_balance(state, cache) / SLOTS_PER_EPOCH * 6 / 10;
  auto& payments = state.builder_pending_payments;
  // The first half holds payments that have already waited one epoch, so attestations for them had
  // time to add weight.
  for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i)
    if (payments.data[i].weight >= quorum) state.builder_pending_withdrawals.add(payments.data[i].withdrawal);
  // Moves the newer half forward and blanks its place. A payment that missed the quorum is
  // overwritten here and so lapses.
  for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i) {
    setIfChanged(payments, i, payments.data[i + SLOTS_PER_EPOCH]);
    setIfChanged(payments, i + SLOTS_PER_EPOCH, gloas::BuilderPendingPayment{});
  }
}

template <class S>
void process_ptc_window(S& state, StateCache& cache) {
  // The window holds three epochs of rows. Shifting must run upwards: row r reads r +
  // SLOTS_PER_EPOCH, which is itself overwritten later in the same loop.
  auto& window = state.ptc_window;
  // A row moves with its own cached nodes, which stay valid for its data.
  for (size_t r = 0; r < 2 * SLOTS_PER_EPOCH; ++r) window.mitem(r) = window.data[r + SLOTS_PER_EPOCH];
  // The freed last third is filled for the furthest epoch; with a seed lookahead of 1, leaving
  // epoch 10 fills in epoch 12.
  const Slot first = startSlot(get_current_epoch(state) + MIN_SEED_LOOKAHEAD + 1);
  for (size_t i = 0; i < SLOTS_PER_EPOCH; ++i) {
    auto& row = window.mitem(2 * SLOTS_PER_EPOCH + i);
    row.data = compute_ptc(state, saturatingAdd(first, i), cache);
    // Assigning row.data bypasses the row's cache, which still describes the members that were
    // there before.
    row.clearCache();
  }
}

// ---------------------------------------------------------------------------
// The epoch sequence.

StResult<void> process_epoch(const RuntimeConfig& cfg, phase0::BeaconState& state, UpdateFlags flags, StateCache& cache,
                             phase0::EpochInfo& info) {
  init(info, state);
  process_attestations(info, state, cache);
  // Comes before rewards and registry updates: the leak test and the activation of validators both
  // depend on the finality set here.
  process_justification_and_finalization(state, info.balances, flags);
  strictFinalityCheck(state, flags);
  process_rewards_and_penalties(state, info);
  if (auto r = process_registry_updates(cfg, state, cache); !r) return r;
  // The sum taken in init still holds, because exits and activations made by the registry step
  // take effect in later epochs. The floor keeps the divisor above zero.
  process_slashings(state, std::max(info.balances.current_epoch_raw, EFFECTIVE_BALANCE_INCREMENT));
  process_eth1_data_reset(state);
  // Follows rewards and slashings so that it sees the final balances, while those steps still used
  // the old effective ones.
  process_effective_balance_updates(state);
  process_slashings_reset(state);
  process_randao_mixes_reset(state);
  process_historical_roots_update(state);
  // Last, because the steps above read the attestation lists through info and the next epoch needs
  // an empty current list.
  process_participation_record_updates(state);
  return results::ok();
}

template <class S>
StResult<void> process_epoch(const RuntimeConfig& cfg, S& state, UpdateFlags flags, StateCache& cache,
                             altair::EpochInfo& info) {
  constexpr ConsensusFork F = stateFork<S>;
  init(info, state, cache);
  // init summed the current epoch's active balance; the churn limits of the
  // later steps read it from the cache instead of shuffling the epoch for it.
  cache.total_active_balance.emplace(get_current_epoch(state), info.balances.current_epoch);
  process_justification_and_finalization(state, info.balances, flags);
  strictFinalityCheck(state, flags);
  // Has to precede the rewards step, which charges penalties from the updated scores.
  process_inactivity_updates(cfg, state, info);
  process_rewards_and_penalties(cfg, state, info);
  if (auto r = process_registry_updates(cfg, state, cache); !r) return r;
  process_slashings(state, info.balances.current_epoch);
  // Heze has no eth1 vote reset in its sequence.
  if constexpr (F != ConsensusFork::heze) process_eth1_data_reset(state);
  if constexpr (F >= ConsensusFork::electra) {
    // Deposits and consolidations run before the effective balance updates, so stake that arrives
    // now counts from the next epoch on.
    process_pending_deposits(cfg, state, cache);
    if (auto r = process_pending_consolidations(cfg, state); !r) return r;
  }
  // The quorum is taken from the same active balance that was cached at the start of the sequence.
  if constexpr (F >= ConsensusFork::gloas) process_builder_pending_payments(cfg, state, cache);
  process_effective_balance_updates(state);
  process_slashings_reset(state);
  process_randao_mixes_reset(state);
  // Capella replaced the growing list of historical roots with summaries, so a state runs one of
  // the two steps.
  if constexpr (F >= ConsensusFork::capella) {
    if (auto r = process_historical_summaries_update(state); !r) return r;
  } else {
    process_historical_roots_update(state);
  }
  process_participation_flag_updates(state);
  // This step, the proposer lookahead and the PTC window select by effective balance, so they come
  // after the balance update.
  if (auto r = process_sync_committee_updates(state); !r) return r;
  if constexpr (F >= ConsensusFork::fulu) process_proposer_lookahead(state, cache);
  if constexpr (F >= ConsensusFork::gloas) process_ptc_window(state, cache);
  return results::ok();
}

// ---------------------------------------------------------------------------
// Instances.

#define SVP_EPOCH_COMMON(S)                                                                                   \
  template FinalityCheckpoints weigh_justification_and_finalization(const S&, Gwei, Gwei, Gwei, UpdateFlags); \
  template StResult<void> process_registry_updates(const RuntimeConfig&, S&, StateCache&);                    \
  template void process_slashings(S&, Gwei);                                                                  \
  template void process_effective_balance_updates(S&);                                                        \
  template void process_slashings_reset(S&);                                                                  \
  template void process_randao_mixes_reset(S&);
// Covers the steps shared by altair and later states. The phase0 counterparts are plain overloads
// and need no instantiation.
#define SVP_EPOCH_ALTAIR(S)                                                                            \
  SVP_EPOCH_COMMON(S)                                                                                  \
  template ParticipatingBalances get_unslashed_participating_balances(const S&);                       \
  template void init(altair::EpochInfo&, const S&, const StateCache&);                                 \
  template void process_justification_and_finalization(S&, const ParticipatingBalances&, UpdateFlags); \
  template void process_rewards_and_penalties(const RuntimeConfig&, S&, altair::EpochInfo&);           \
  template void process_inactivity_updates(const RuntimeConfig&, S&, const altair::EpochInfo&);        \
  template void process_participation_flag_updates(S&);                                                \
  template StResult<void> process_sync_committee_updates(S&);                                          \
  template StResult<void> process_epoch(const RuntimeConfig&, S&, UpdateFlags, StateCache&, altair::EpochInfo&);
// Kept apart from the shared set because heze does not run this step.
#define SVP_EPOCH_ETH1(S) template void process_eth1_data_reset(S&);
#define SVP_EPOCH_ROOTS(S) template void process_historical_roots_update(S&);
#define SVP_EPOCH_SUMMARIES(S) template StResult<void> process_historical_summaries_update(S&);
#define SVP_EPOCH_ELECTRA(S)                                                                              \
  template void process_pending_deposits(const RuntimeConfig&, S&, StateCache&);                          \
  template StResult<void> apply_pending_deposit(const RuntimeConfig&, S&, const electra::PendingDeposit&, \
                                                std::optional<ValidatorIndex>);                           \
  template StResult<void> process_pending_consolidations(const RuntimeConfig&, S&);
#define SVP_EPOCH_FULU(S) template void process_proposer_lookahead(S&, StateCache&);
#define SVP_EPOCH_GLOAS(S)                                                               \
  template void process_builder_pending_payments(const RuntimeConfig&, S&, StateCache&); \
  template void process_ptc_window(S&, StateCache&);

// The templates are defined in this source file, so other translation units can link only to what
// is instantiated here. Each state type lists the groups its process_epoch calls; a new fork needs
// its own block.
SVP_EPOCH_COMMON(phase0::BeaconState)
SVP_EPOCH_ETH1(phase0::BeaconState)
SVP_EPOCH_ROOTS(phase0::BeaconState)
SVP_EPOCH_ALTAIR(altair::BeaconState)
SVP_EPOCH_ETH1(altair::BeaconState)
SVP_EPOCH_ROOTS(altair::BeaconState)
SVP_EPOCH_ALTAIR(bellatrix::BeaconState)
SVP_EPOCH_ETH1(bellatrix::BeaconState)
SVP_EPOCH_ROOTS(bellatrix::BeaconState)
SVP_EPOCH_ALTAIR(capella::BeaconState)
SVP_EPOCH_ETH1(capella::BeaconState)
SVP_EPOCH_SUMMARIES(capella::BeaconState)
SVP_EPOCH_ALTAIR(deneb::BeaconState)
SVP_EPOCH_ETH1(deneb::BeaconState)
SVP_EPOCH_SUMMARIES(deneb::BeaconState)
SVP_EPOCH_ALTAIR(electra::BeaconState)
SVP_EPOCH_ETH1(electra::BeaconState)
SVP_EPOCH_SUMMARIES(electra::BeaconState)
SVP_EPOCH_ELECTRA(electra::BeaconState)
SVP_EPOCH_ALTAIR(fulu::BeaconState)
SVP_EPOCH_ETH1(fulu::BeaconState)
SVP_EPOCH_SUMMARIES(fulu::BeaconState)
SVP_EPOCH_ELECTRA(fulu::BeaconState)
SVP_EPOCH_FULU(fulu::BeaconState)
SVP_EPOCH_ALTAIR(gloas::BeaconState)
SVP_EPOCH_ETH1(gloas::BeaconState)
SVP_EPOCH_SUMMARIES(gloas::BeaconState)
SVP_EPOCH_ELECTRA(gloas::BeaconState)
SVP_EPOCH_FULU(gloas::BeaconState)
SVP_EPOCH_GLOAS(gloas::BeaconState)
SVP_EPOCH_ALTAIR(heze::BeaconState)
SVP_EPOCH_SUMMARIES(heze::BeaconState)
SVP_EPOCH_ELECTRA(heze::BeaconState)
SVP_EPOCH_FULU(heze::BeaconState)
SVP_EPOCH_GLOAS(heze::BeaconState)

}  // namespace beacon_chain
