/*
 * Applies one signed block to a state that already stands at the block's slot. The fork, known at
 * compile time, selects one of two sequences: before gloas the block's own payload is processed at
 * once, from gloas on the block applies its parent's payload and records a bid. Steps read what
 * earlier ones wrote, so their order carries meaning. A failing step returns its error text and
 * leaves earlier writes in place, which is why the entry point offers a rollback. The cache and
 * the exit queue summary are handed along to avoid recomputing them.
 */
#include "beacon_chain/spec/state_transition_block.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "beacon_chain/spec/lc_block_headers.hpp"
#include "beacon_chain/spec/signatures.hpp"
#include "results/try.hpp"
#include "ssz_serialization/digest.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain {

namespace {

using F_ = ConsensusFork;

inline constexpr uint64_t MAX_DEPOSITS = 16;

template <class S>
constexpr ConsensusFork forkOf = stateFork<S>;

// Bits count from the least significant end of each byte, so k = 10 reads bit 2 of byte 1. Nothing
// here bounds k, so callers must compare lengths first.
bool bitAt(std::span<const uint8_t> bytes, size_t k) { return (bytes[k / 8] >> (k % 8)) & 1; }

template <class T, uint64_t N, ssz::FixedString E, bool B>
void clearWholeCache(const ssz::HashList<T, N, E, B>& l) {
  l.clearCache();
}
template <class T, ssz::FixedString Name, bool B>
void clearWholeCache(const ssz::HashSeq<T, Name, B>& l) {
  ssz::markNotComputed(l.cache.root);
  for (auto& h : l.cache.hashes) ssz::clearCache(h);
}

// For a wholesale change of contents, where entries move and cached hashes no longer belong to
// their positions. The cache is resized after the data is assigned, because its shape follows the
// new length, and is then cleared.
template <class L, class V>
void replaceData(L& l, V&& v) {
  l.data = std::forward<V>(v);
  l.resizeCache();
  clearWholeCache(l);
}

// Drops the first `n` entries of a cached list.
template <class L>
void dropPrefix(L& l, size_t n) {
  // An empty prefix leaves the cached hashes usable. Otherwise the tail is copied into a new
  // container first, and n must not exceed the length: dropping 2 of 5 entries keeps the last 3.
  if (n == 0) return;
  replaceData(l, std::remove_cvref_t<decltype(l.data)>(l.data.begin() + ptrdiff_t(n), l.data.end()));
}

void setBit(std::span<uint8_t> bytes, size_t k) { bytes[k / 8] |= uint8_t(1u << (k % 8)); }

// The signing fork version of an epoch.
Version forkVersionAt(const Fork& fork, Epoch epoch) {
  return epoch < fork.epoch ? fork.previous_version : fork.current_version;
}

Address executionAddress(const Eth2Digest& credentials) {
  Address a;
  std::copy(credentials.data.begin() + 12, credentials.data.end(), a.data.begin());
  return a;
}

// ---------------------------------------------------------------------------
// Block header, RANDAO, eth1 data.

template <class S, class Block>
StResult<void> process_block_header(S& state, const Block& block, StateCache& cache) {
  if (block.slot != state.slot) return results::err("process_block_header: slot mismatch");
  if (!(block.slot > state.latest_block_header.slot))
    return results::err("process_block_header: block not newer than latest block header");
  const auto proposer = get_beacon_proposer_index(state, cache);
  if (!proposer) return results::err("process_block_header: proposer missing");
  if (block.proposer_index != *proposer) return results::err("process_block_header: proposer index incorrect");
  // The latest header was stored with a zero state root, which process_slot fills in when the
  // state leaves the header's slot. Its hash can match the parent root only after that step.
  if (block.parent_root != ssz::hashTreeRoot(state.latest_block_header))
    return results::err("process_block_header: previous block root mismatch");
  if (state.validators[*proposer].slashed) return results::err("process_block_header: proposer slashed");
  // The state root stays zero because the state it would describe is still being changed;
  // process_slot completes it later.
  state.latest_block_header = BeaconBlockHeader{block.slot, block.proposer_index, block.parent_root, Eth2Digest{},
                                                ssz::hashTreeRoot(block.body)};
  return results::ok();
}

// XORs the digest of the reveal into the current epoch's mix, so the contributions of an epoch's
// blocks accumulate: a mix byte of 0x0f and a digest byte of 0xff give 0xf0. The proposer lookup
// is a presence test, and its value is not used.
template <class S, class Body>
StResult<void> process_randao_body(S& state, const Body& body, StateCache& cache) {
  if (!get_beacon_proposer_index(state, cache))
    return results::err("process_randao: proposer index missing, probably along with any active validators");
  const size_t i = get_current_epoch(state) % EPOCHS_PER_HISTORICAL_VECTOR;
  const Eth2Digest digest = ssz::digest(body.randao_reveal.data);
  Eth2Digest mix = state.randao_mixes.data[i];
  for (size_t k = 0; k < 32; ++k) mix.data[k] ^= digest.data[k];
  state.randao_mixes.set(i, mix);
  return results::ok();
}

// ---------------------------------------------------------------------------
// Execution payload and withdrawals.

template <class S, class Payload>
bool is_execution_enabled(const S& state, const Payload& payload) {
  // A default header together with a default payload means that the chain has not merged yet. One
  // of them differing is enough, so the first real payload is processed while the state's header
  // is still default.
  return !(state.latest_execution_payload_header == decltype(state.latest_execution_payload_header){}) ||
         !(payload == Payload{});
}

template <class S, class Body>
StResult<void> process_execution_payload(const RuntimeConfig& cfg, S& state, const Body& body) {
  constexpr ConsensusFork F = forkOf<S>;
  const auto& payload = body.execution_payload;
  const auto& header = state.latest_execution_payload_header;
  const bool mergeComplete = !(header == std::remove_cvref_t<decltype(header)>{});
  // The first bellatrix payload has no predecessor to match, hence the exemption while the header
  // is still default. From capella on the comparison holds for every payload.
  if ((F >= F_::capella || mergeComplete) && payload.parent_hash != header.block_hash)
    return results::err("process_execution_payload: payload and state parent hash mismatch");
  // The mix compared is the one before this block's own reveal, so this step must run ahead of
  // process_randao_body.
  if (payload.prev_randao != state.randao_mixes.data[get_current_epoch(state) % EPOCHS_PER_HISTORICAL_VECTOR])
    return results::err("process_execution_payload: payload and state randomness mismatch");
  // The division turns nanoseconds into whole seconds: 12,000,000,000 becomes 12, so with
  // genesis_time 1000 a payload at slot 5 must carry timestamp 1060.
  const uint64_t secondsPerSlot = uint64_t(cfg.timeParams.SLOT_DURATION.value / 1'000'000'000);
  if (payload.timestamp != state.genesis_time + state.slot * secondsPerSlot)
    return results::err("process_execution_payload: invalid timestamp");
  if constexpr (F >= F_::deneb) {
    uint64_t limit = cfg.MAX_BLOBS_PER_BLOCK;
    if constexpr (F == F_::electra) limit = cfg.MAX_BLOBS_PER_BLOCK_ELECTRA;
    if constexpr (F >= F_::fulu) limit = get_blob_parameters(cfg, get_current_epoch(state)).MAX_BLOBS_PER_BLOCK;
    if (body.blob_kzg_commitments.data.size() > limit)
      return results::err("process_execution_payload: too many KZG commitments");
  }
  if constexpr (F == F_::bellatrix) {
    bellatrix::ExecutionPayloadHeader h;
    h.parent_hash = payload.parent_hash;
    h.fee_recipient = payload.fee_recipient;
    h.state_root = payload.state_root;
    h.receipts_root = payload.receipts_root;
    h.logs_bloom = payload.logs_bloom;
    h.prev_randao = payload.prev_randao;
    h.block_number = payload.block_number;
    h.gas_limit = payload.gas_limit;
    h.gas_used = payload.gas_used;
    h.timestamp = payload.timestamp;
    h.extra_data = payload.extra_data;
    h.base_fee_per_gas = payload.base_fee_per_gas;
    h.block_hash = payload.block_hash;
    h.transactions_root = ssz::hashTreeRoot(payload.transactions);
    state.latest_execution_payload_header = h;
  } else {
    state.latest_execution_payload_header = toExecutionPayloadHeader(payload);
  }
  return results::ok();
}

inline constexpr size_t MAX_PENDING_PARTIALS_PER_WITHDRAWALS_SWEEP = presetValue(8, 2);
inline constexpr uint64_t MAX_VALIDATORS_PER_WITHDRAWALS_SWEEP = presetValue(16384, 16);

template <ConsensusFork F>
Gwei maxEffectiveBalanceOf(const Validator& v) {
  if constexpr (F >= F_::electra)
    if (has_compounding_withdrawal_credential(v)) return MAX_EFFECTIVE_BALANCE_ELECTRA;
  return MIN_ACTIVATION_BALANCE;
}
// A sweep needs an execution address to pay to. The compounding prefix is accepted from electra
// on, and validators with another prefix are passed over without using up a withdrawal.
template <ConsensusFork F>
bool hasExecutionCredential(const Validator& v) {
  const uint8_t p = v.withdrawal_credentials.data[0];
  return p == 0x01 || (F >= F_::electra && p == COMPOUNDING_WITHDRAWAL_PREFIX);
}

using WithdrawalList = std::vector<capella::Withdrawal>;

// What `out` already withdraws from one (validator or builder) index.
Gwei withdrawnFor(const WithdrawalList& out, uint64_t index) {
  // Balances are lowered after the whole list has been built, so entries already in it must be
  // deducted by hand, or one validator could be promised the same coins twice. The list holds at
  // most one payload's withdrawals, which keeps the scan short.
  Gwei sum = 0;
  for (const auto& w : out)
    if (w.validator_index == index) sum += w.amount;
  return sum;
}

// The due pending partial withdrawals, up to 8 more than `out` holds and
// never past 15 in all; the result is how many entries were looked at.
template <class S>
size_t appendPendingPartialWithdrawals(const S& state, WithdrawalList& out, uint64_t& withdrawalIndex) {
  const Epoch epoch = get_current_epoch(state);
  // With an empty list and 8 partials allowed the limit is min(8, 15) = 8; with 10 builder
  // withdrawals in front it is min(18, 15) = 15. Staying one below the payload maximum leaves a
  // place for the validator sweep.
  const size_t limit =
      std::min(out.size() + MAX_PENDING_PARTIALS_PER_WITHDRAWALS_SWEEP, MAX_WITHDRAWALS_PER_PAYLOAD - 1);
  size_t processed = 0;
  for (const auto& w : state.pending_partial_withdrawals.data) {
    // The scan stops at the first entry not yet due, even if a later one is, because the queue is
    // consumed from its front.
    if (w.withdrawable_epoch > epoch || out.size() >= limit) break;
    const Validator& v = state.validators[w.validator_index];
    const Gwei already = withdrawnFor(out, w.validator_index);
    const Gwei balance = state.balances.data[w.validator_index];
    // In ETH, with a minimum of 32: a balance of 40 with 5 already withdrawn leaves 35, so a
    // request for 10 pays out 3.
    const Gwei remaining = balance > already ? balance - already : 0;
    if (v.exit_epoch == FAR_FUTURE_EPOCH && v.effective_balance >= MIN_ACTIVATION_BALANCE &&
        remaining > MIN_ACTIVATION_BALANCE) {
      const Gwei amount = std::min(remaining - MIN_ACTIVATION_BALANCE, w.amount);
      out.push_back({withdrawalIndex++, w.validator_index, executionAddress(v.withdrawal_credentials), amount});
    }
    // Entries that pay nothing, such as one of a validator that has begun to exit, count as
    // processed too. The callers drop this many from the queue, so such a request is discarded and
    // not retried.
    ++processed;
  }
  return processed;
}

// The validator sweep from next_withdrawal_validator_index, until `out`
// holds 16 withdrawals.
template <class S>
void appendValidatorSweep(const S& state, WithdrawalList& out, uint64_t& withdrawalIndex) {
  constexpr ConsensusFork F = forkOf<S>;
  const Epoch epoch = get_current_epoch(state);
  const uint64_t n = state.validators.size();
  uint64_t vi = state.next_withdrawal_validator_index;
  // Visiting at most n validators keeps one from being visited twice in a pass. With an empty
  // registry the bound is 0, so the modulo by n is not reached.
  const uint64_t bound = std::min<uint64_t>(n, MAX_VALIDATORS_PER_WITHDRAWALS_SWEEP);
  for (uint64_t k = 0; k < bound && out.size() < MAX_WITHDRAWALS_PER_PAYLOAD; ++k) {
    const Validator& v = state.validators[vi];
    const Gwei already = withdrawnFor(out, vi);
    const Gwei raw = state.balances.data[vi];
    const Gwei balance = raw > already ? raw - already : 0;
    if (hasExecutionCredential<F>(v)) {
      const Gwei maxEb = maxEffectiveBalanceOf<F>(v);
      // A withdrawable validator gives up its whole balance. Any other gives up the part above its
      // ceiling, provided its effective balance stands at that ceiling: with 32 ETH, a balance of
      // 32.5 yields 0.5.
      if (v.withdrawable_epoch <= epoch && balance > 0) {
        out.push_back({withdrawalIndex++, vi, executionAddress(v.withdrawal_credentials), balance});
      } else if (v.effective_balance == maxEb && balance > maxEb) {
        out.push_back({withdrawalIndex++, vi, executionAddress(v.withdrawal_credentials), balance - maxEb});
      }
    }
    vi = (vi + 1) % n;
  }
}

// The withdrawals the state owes, and how many pending partial
// withdrawals were looked at.
template <class S>
std::pair<WithdrawalList, size_t> get_expected_withdrawals(const S& state) {
  uint64_t withdrawalIndex = state.next_withdrawal_index;
  WithdrawalList out;
  size_t processedPartials = 0;
  if constexpr (forkOf<S> >= F_::electra)
    processedPartials = appendPendingPartialWithdrawals(state, out, withdrawalIndex);
  appendValidatorSweep(state, out, withdrawalIndex);
  return {std::move(out), processedPartials};
}

// Computes the withdrawals anew from the state and demands that the payload's list equal them in
// length, order and content before balances are lowered. The processed partial requests are
// dropped ahead of the comparison, so a mismatch leaves a changed state for the caller to roll
// back.
template <class S, class Payload>
StResult<void> process_withdrawals(S& state, const Payload& payload) {
  constexpr ConsensusFork F = forkOf<S>;
  auto [expected, processed] = get_expected_withdrawals(state);
  if constexpr (F >= F_::electra) dropPrefix(state.pending_partial_withdrawals, processed);
  const auto& given = payload.withdrawals.data;
  if (given.size() != expected.size() || !std::equal(given.begin(), given.end(), expected.begin()))
    return results::err("process_withdrawals: payload withdrawals don't match expected withdrawals");
  for (const auto& w : expected) {
    if (w.validator_index > uint64_t(std::numeric_limits<int32_t>::max()) - 1 ||
        w.validator_index >= state.validators.size())
      return results::err("process_withdrawals: invalid validator index");
    decrease_balance(state, w.validator_index, w.amount);
  }
  if (!expected.empty()) state.next_withdrawal_index = expected.back().index + 1;
  const uint64_t n = state.validators.size();
  if (n > 0) {
    // A full payload means that the sweep may have stopped early, so the next one resumes after
    // the last validator paid. Otherwise the cursor moves by the sweep size, whatever the
    // registry's length: with 10 validators, cursor 7 and a sweep of 16384 it becomes 16391 % 10 =
    // 1.
    if (expected.size() == MAX_WITHDRAWALS_PER_PAYLOAD)
      state.next_withdrawal_validator_index = (expected.back().validator_index + 1) % n;
    else
      state.next_withdrawal_validator_index =
          (state.next_withdrawal_validator_index + MAX_VALIDATORS_PER_WITHDRAWALS_SWEEP) % n;
  }
  return results::ok();
}

// Builder withdrawals carry the builder index with this bit set.
inline constexpr uint64_t BUILDER_INDEX_FLAG = uint64_t(1) << 40;
inline constexpr uint64_t MAX_BUILDERS_PER_WITHDRAWALS_SWEEP = presetValue(16384, 16);

// The counters can exceed what the list shows, because a partial request can be looked at without
// paying and a builder swept without a balance due. process_withdrawals_gloas needs them to trim
// both queues and move the builder cursor.
struct GloasExpectedWithdrawals {
  std::vector<capella::Withdrawal> withdrawals;
  size_t builderWithdrawals = 0;  // entries of builder_pending_withdrawals taken
  size_t partials = 0;            // entries of pending_partial_withdrawals looked at
  size_t buildersSwept = 0;       // builders examined by the sweep
};

// gloas and heze: builder withdrawals, pending partial withdrawals, the
// builder sweep and the validator sweep, in this order.
template <class S>
GloasExpectedWithdrawals get_expected_withdrawals_gloas(const S& state) {
  const Epoch epoch = get_current_epoch(state);
  uint64_t withdrawalIndex = state.next_withdrawal_index;
  GloasExpectedWithdrawals res;
  auto& out = res.withdrawals;
  constexpr size_t limitBeforeSweep = MAX_WITHDRAWALS_PER_PAYLOAD - 1;
  for (const auto& w : state.builder_pending_withdrawals.data) {
    if (out.size() >= limitBeforeSweep) break;
    out.push_back({withdrawalIndex++, w.builder_index | BUILDER_INDEX_FLAG, w.fee_recipient, w.amount});
    ++res.builderWithdrawals;
  }
  res.partials = appendPendingPartialWithdrawals(state, out, withdrawalIndex);
  const uint64_t nb = state.builders.size();
  uint64_t bi = state.next_withdrawal_builder_index;
  const uint64_t builderBound = std::min<uint64_t>(nb, MAX_BUILDERS_PER_WITHDRAWALS_SWEEP);
  // Stopping early leaves buildersSwept below the bound, and the next sweep starts at the first
  // builder not examined. With no builders the bound is 0 and the modulo by nb is not reached.
  for (uint64_t k = 0; k < builderBound; ++k) {
    if (out.size() >= limitBeforeSweep) break;
    const gloas::Builder& b = state.builders[bi];
    // Lookups use the flagged index, as the list stores it, so that builder 3 and validator 3 are
    // kept apart. Queued withdrawals listed earlier are deducted: a balance of 10 with 4 queued
    // sweeps 6.
    const Gwei already = withdrawnFor(out, bi | BUILDER_INDEX_FLAG);
    const Gwei balance = b.balance > already ? b.balance - already : 0;
    if (b.withdrawable_epoch <= epoch && balance > 0)
      out.push_back({withdrawalIndex++, bi | BUILDER_INDEX_FLAG, b.execution_address, balance});
    bi = (bi + 1) % nb;
    ++res.buildersSwept;
  }
  appendValidatorSweep(state, out, withdrawalIndex);
  return res;
}

// gloas and heze: nothing when the parent block carried no payload;
// otherwise the withdrawals are applied and recorded for the next payload.
template <class S>
StResult<void> process_withdrawals_gloas(S& state) {
  // latest_block_hash takes the value named by the parent's bid when that payload is applied. If
  // the two differ, no payload was applied for the bid, and withdrawals, queues and cursors wait
  // for a later block.
  if (state.latest_block_hash != state.latest_execution_payload_bid.block_hash) return results::ok();
  GloasExpectedWithdrawals expected = get_expected_withdrawals_gloas(state);
  const auto& ws = expected.withdrawals;
  for (const auto& w : ws) {
    // Bit 40 tells a builder entry from a validator entry in the same field. The deduction is
    // capped at the builder's balance, so 5 against a balance of 3 leaves 0 where an unsigned
    // subtraction would wrap.
    if (w.validator_index & BUILDER_INDEX_FLAG) {
      const uint64_t b = w.validator_index & ~BUILDER_INDEX_FLAG;
      gloas::Builder& builder = state.builders.mitem(b);
      builder.balance -= std::min(w.amount, builder.balance);
    } else {
      if (w.validator_index > uint64_t(std::numeric_limits<int32_t>::max()) - 1 ||
          w.validator_index >= state.validators.size())
        return results::err("apply_withdrawals: invalid validator index");
      decrease_balance(state, w.validator_index, w.amount);
    }
  }
  if (!ws.empty()) state.next_withdrawal_index = ws.back().index + 1;
  // The block carries no payload to compare with, so the list is kept in the state. It replaces
  // the previous one as a whole, also when it is empty.
  replaceData(state.payload_expected_withdrawals, ws);
  dropPrefix(state.builder_pending_withdrawals, expected.builderWithdrawals);
  dropPrefix(state.pending_partial_withdrawals, expected.partials);
  if (const uint64_t nb = state.builders.size(); nb > 0)
    state.next_withdrawal_builder_index = (state.next_withdrawal_builder_index + expected.buildersSwept) % nb;
  const uint64_t n = state.validators.size();
  if (n > 0) {
    // A full list ends with an entry of the validator sweep, since the other sources stop one
    // short of the maximum. The last index is therefore a plain validator index without the
    // builder flag.
    if (ws.size() == MAX_WITHDRAWALS_PER_PAYLOAD)
      state.next_withdrawal_validator_index = (ws.back().validator_index + 1) % n;
    else
      state.next_withdrawal_validator_index =
          (state.next_withdrawal_validator_index + MAX_VALIDATORS_PER_WITHDRAWALS_SWEEP) % n;
  }
  return results::ok();
}

// ---------------------------------------------------------------------------
// Attestations.

StResult<Epoch> check_attestation_target_epoch(const AttestationData& data, Epoch current) {
  // At epoch 0 the previous epoch is taken as 0 as well, since the subtraction would wrap.
  const Epoch previous = current == 0 ? 0 : current - 1;
  if (data.target.epoch != current && data.target.epoch != previous)
    return results::err("Target epoch not current or previous epoch");
  return results::ok(data.target.epoch);
}

Epoch slotEpoch(Slot s) { return s == FAR_FUTURE_SLOT ? FAR_FUTURE_EPOCH : epochOf(s); }

template <ConsensusFork F>
StResult<void> check_attestation_inclusion(Slot state_slot, Slot data_slot) {
  // The margin keeps the additions below from wrapping: the largest slot plus 1 would be 0 and
  // pass as old enough.
  if (data_slot > FAR_FUTURE_SLOT - 32) return results::err("attestation data.slot overflow, malicious?");
  if (state_slot < data_slot + 1) return results::err("Attestation too new");
  // With 32 slots per epoch, an attestation for slot 10 is accepted at slots 11 to 42 before
  // deneb. From deneb on the target epoch test alone limits its age.
  if constexpr (F < F_::deneb)
    if (data_slot + SLOTS_PER_EPOCH < state_slot) return results::err("Attestation too old");
  return results::ok();
}

template <class S>
StResult<void> check_source(const S& state, const AttestationData& data) {
  // The target has been limited to the current and the previous epoch beforehand, so the second
  // branch need not test for the previous one.
  if (data.target.epoch == get_current_epoch(state)) {
    if (data.source != state.current_justified_checkpoint)
      return results::err("FFG data not matching current justified epoch");
  } else if (data.source != state.previous_justified_checkpoint) {
    return results::err("FFG data not matching previous justified epoch");
  }
  return results::ok();
}

// Whether the attestation votes for the block proposed at its own slot.
template <class S>
bool is_attestation_same_slot(const S& state, const AttestationData& data) {
  // Slot 0 has no slot before it to compare with. Elsewhere an empty slot repeats the root before
  // it: if slot 7 is empty, its root equals that of slot 6, and a vote at slot 7 is not a
  // same-slot vote.
  if (data.slot == 0) return true;
  const Eth2Digest& root = data.beacon_block_root;
  return root == get_block_root_at_slot(state, data.slot) && root != get_block_root_at_slot(state, data.slot - 1);
}

// The committees an attestation covers, with the offset of each in the
// aggregation bits.
struct CoveredCommittee {
  std::span<const ValidatorIndex> members;
  // For two committees of 128 and 130 members the offsets are 0 and 128, and member k of the
  // second is bit 128 + k.
  size_t offset;
};

// Validates an attestation against the state and returns the committees it covers, which
// process_attestation then walks without decoding the committee bits again. The epoch tests come
// ahead of the committee lookups, which are made for the target epoch.
template <class S, class A>
StResult<std::vector<CoveredCommittee>> check_attestation(const S& state, const A& a, StateCache& cache) {
  constexpr ConsensusFork F = forkOf<S>;
  const AttestationData& data = a.data;
  if (auto r = check_attestation_target_epoch(data, get_current_epoch(state)); !r) return results::err(r.error());
  if constexpr (F >= F_::electra) {
    if (data.slot == FAR_FUTURE_SLOT && data.target.epoch == FAR_FUTURE_EPOCH)
      return results::err("attestation data.slot overflow, malicious?");
  }
  if (data.target.epoch != slotEpoch(data.slot)) return results::err("Target epoch doesn't match attestation slot");
  const uint64_t count = get_committee_count_per_slot(state, data.target.epoch, cache);
  std::vector<CoveredCommittee> covered;
  const auto& bits = a.aggregation_bits.bytes;
  const size_t bitsLen = ssz::bitseqs::bitsLen(bits);
  if constexpr (F < F_::electra) {
    if (data.index >= count) return results::err("Committee index out of range for epoch");
    if (auto r = check_attestation_inclusion<F>(state.slot, data.slot); !r) return results::err(r.error());
    const auto committee = get_beacon_committee(state, data.slot, data.index, cache);
    if (bitsLen != committee.size()) return results::err("Inconsistent aggregation and committee length");
    if (auto r = check_source(state, data); !r) return results::err(r.error());
    covered.push_back({committee, 0});
  } else {
    if (auto r = check_attestation_inclusion<F>(state.slot, data.slot); !r) return results::err(r.error());
    if constexpr (F >= F_::gloas) {
      // From gloas on the index is no committee number but a yes or no about the payload, hence 0
      // or 1. participation_flags relies on the 0 demanded for same-slot votes and asserts it.
      if (data.index > 1) return results::err("Gloas attestation data index must be less than 2");
      if (is_attestation_same_slot(state, data) && data.index != 0)
        return results::err("Same-slot attestation must have index 0");
    } else if (data.index != 0) {
      return results::err("Electra attestation data index not 0");
    }
    size_t offset = 0;
    for (size_t i = 0; i < MAX_COMMITTEES_PER_SLOT; ++i) {
      // Committees lie in the bit list in ascending order, without gaps for those not flagged.
      // Each flagged one must exist, fit in the remaining bits and have at least one attester. The
      // fit is tested before the bits are read, so no read passes the end.
      if (!bitAt(a.committee_bits.bytes, i)) continue;
      if (i >= count) return results::err("attestation wrong committee index len");
      const auto committee = get_beacon_committee(state, data.slot, i, cache);
      if (bitsLen < offset + committee.size()) return results::err("Electra attestation has too many committee bits");
      bool any = false;
      for (size_t k = 0; k < committee.size() && !any; ++k) any = bitAt(bits, offset + k);
      if (!any) return results::err("Electra attestation committee not present in aggregated bits");
      covered.push_back({committee, offset});
      offset += committee.size();
    }
    if (bitsLen != offset) return results::err("attestation wrong aggregation bit length");
    if (auto r = check_source(state, data); !r) return results::err(r.error());
  }
  // Before electra this is the first look for an attester. From electra on it catches an
  // attestation without committee bits, where offset and bit length are both 0 and the loop above
  // had nothing to refuse.
  bool any = false;
  for (size_t k = 0; k < bitsLen && !any; ++k) any = bitAt(bits, k);
  if (!any) return results::err("is_valid_indexed_attestation: no attesting indices");
  return results::ok(std::move(covered));
}

inline constexpr std::array<uint64_t, 3> PARTICIPATION_FLAG_WEIGHTS = {14, 26, 14};
// This is 448. The proposer receives 8 parts against the 56 of the others, and the flag weights
// are scaled by 64, so one division settles both.
inline constexpr uint64_t PROPOSER_REWARD_DENOMINATOR = (64 - 8) * 64 / 8;

// Returns a mask with one bit per timely vote. A head vote counts only with a matching target. The
// source must match already, because check_attestation refuses the attestation otherwise, so a
// failing assertion means a defect in the program and not a bad block.
template <class S>
uint8_t participation_flags(const S& state, const AttestationData& data, uint64_t inclusion_delay, Slot parent_slot) {
  constexpr ConsensusFork F = forkOf<S>;
  const Checkpoint& justified = data.target.epoch == get_current_epoch(state) ? state.current_justified_checkpoint
                                                                              : state.previous_justified_checkpoint;
  SVP_ASSERT(data.source == justified, "is_matching_source");
  const bool target = data.target.root == get_block_root(state, data.target.epoch);
  bool head = target && data.beacon_block_root == get_block_root_at_slot(state, data.slot);
  if constexpr (F >= F_::gloas) {
    // The head vote also names whether the parent's payload was seen.
    bool payloadMatches = true;
    // parent_slot is passed in because the state's bid already belongs to the new block at this
    // point. The index must equal the availability bit of that slot, 1 if the parent's payload was
    // applied. A mismatch costs the head flag, while source and target still count.
    if (is_attestation_same_slot(state, data)) SVP_ASSERT(data.index == 0, "data.index == 0");
    else
      payloadMatches = data.index == uint64_t(bitAt(state.execution_payload_availability.bytes,
                                                    parent_slot % SLOTS_PER_HISTORICAL_ROOT));
    head = head && payloadMatches;
  }
  uint8_t flags = 0;
  // With 32 slots per epoch the integer square root is 5. A fully matching attestation earns all
  // three flags at delay 1, source and target at delay 5, and the target alone at delay 6; past 32
  // the target too is lost before deneb.
  if (inclusion_delay <= integer_squareroot(SLOTS_PER_EPOCH)) flags |= 1u << TIMELY_SOURCE_FLAG_INDEX;
  if (target && (F >= F_::deneb || inclusion_delay <= SLOTS_PER_EPOCH)) flags |= 1u << TIMELY_TARGET_FLAG_INDEX;
  if (head && inclusion_delay == 1) flags |= 1u << TIMELY_HEAD_FLAG_INDEX;
  return flags;
}

// Returns what the proposer earned. phase0 keeps the attestation itself in the state and returns
// 0; later forks turn it into participation flags, pay the proposer at once and need a positive
// base reward.
template <class S, class A>
StResult<Gwei> process_attestation(S& state, const A& a, Gwei base_reward_per_increment, Slot parent_slot,
                                   StateCache& cache) {
  constexpr ConsensusFork F = forkOf<S>;
  const auto proposer = get_beacon_proposer_index(state, cache);
  if (!proposer) return results::err("process_attestation: no beacon proposer index and probably no active validators");
  auto covered = check_attestation(state, a, cache);
  SVP_TRY(covered);
  const AttestationData& data = a.data;
  const bool current = data.target.epoch == get_current_epoch(state);
  if constexpr (F == F_::phase0) {
    PendingAttestation p;
    p.aggregation_bits = a.aggregation_bits;
    p.data = data;
    p.inclusion_delay = state.slot - data.slot;
    p.proposer_index = *proposer;
    auto& list = current ? state.current_epoch_attestations : state.previous_epoch_attestations;
    if (!list.add(p)) return results::err("process_attestation: too many pending attestations");
    return results::ok(Gwei{0});
  } else {
    SVP_ASSERT(0 < base_reward_per_increment, "0.Gwei < base_reward_per_increment");
    const uint8_t flags = participation_flags(state, data, state.slot - data.slot, parent_slot);
    auto& participation = current ? state.current_epoch_participation : state.previous_epoch_participation;
    Gwei sum = 0;
    [[maybe_unused]] size_t paymentIndex = 0;
    [[maybe_unused]] bool weighs = false;
    [[maybe_unused]] Gwei weight = 0;
    if constexpr (F >= F_::gloas) {
      // The payments span two epochs, the previous one in the first half and the current one in
      // the second. With 32 slots per epoch, slot 70 is entry 38 while epoch 2 is current and
      // entry 6 once it is the previous one.
      paymentIndex = (current ? SLOTS_PER_EPOCH : 0) + data.slot % SLOTS_PER_EPOCH;
      weighs = is_attestation_same_slot(state, data) &&
               state.builder_pending_payments.data[paymentIndex].withdrawal.amount > 0;
    }
    for (const auto& c : *covered) {
      for (size_t k = 0; k < c.members.size(); ++k) {
        if (!bitAt(a.aggregation_bits.bytes, c.offset + k)) continue;
        const ValidatorIndex v = c.members[k];
        uint8_t& p = participation.data[v];
        const Gwei increments = state.validators[v].effective_balance / EFFECTIVE_BALANCE_INCREMENT;
        bool fresh = false;
        for (size_t j = 0; j < 3; ++j) {
          // A flag is rewarded the first time a validator earns it. With flags 0b111 and 0b001
          // already recorded, target and head are new and add 26 + 14 = 40 weight parts; repeating
          // the attestation in a later block adds nothing.
          if ((flags >> j & 1) && !(p >> j & 1)) {
            p |= uint8_t(1u << j);
            sum += base_reward_per_increment * increments * PARTICIPATION_FLAG_WEIGHTS[j];
            fresh = true;
          }
        }
        // One new flag is enough, and the validator's balance is counted once however many flags
        // are new.
        if (fresh && weighs) weight += state.validators[v].effective_balance;
      }
    }
    if constexpr (F >= F_::gloas) {
      if (weight > 0) state.builder_pending_payments.mitem(paymentIndex).weight += weight;
    }
    // Dividing the sum once loses less to rounding than dividing per validator. For a base of 600,
    // 32 increments and all three flags, 600 * 32 * 54 = 1,036,800, which gives 2314.
    const Gwei reward = sum / PROPOSER_REWARD_DENOMINATOR;
    increase_balance(state, *proposer, reward);
    return results::ok(reward);
  }
}

// ---------------------------------------------------------------------------
// Slashings, exits, BLS changes.

template <class S>
bool is_slashable_validator(const Validator& v, Epoch epoch) {
  // An exited validator stays slashable up to, but not including, its withdrawable epoch.
  return !v.slashed && v.activation_epoch <= epoch && epoch < v.withdrawable_epoch;
}

template <class S>
StResult<uint64_t> check_proposer_slashing(const S& state, const TrustedProposerSlashing& ps) {
  const BeaconBlockHeader& h1 = ps.signed_header_1.message;
  const BeaconBlockHeader& h2 = ps.signed_header_2.message;
  // The offence is two different headers by one proposer for one slot. Testing the index of the
  // first header suffices, since both are equal by then, and it must precede the registry lookup.
  if (h1.slot != h2.slot) return results::err("check_proposer_slashing: slot mismatch");
  if (h1.proposer_index != h2.proposer_index) return results::err("check_proposer_slashing: proposer indices mismatch");
  if (h1 == h2) return results::err("check_proposer_slashing: headers not different");
  if (h1.proposer_index >= state.validators.size())
    return results::err("check_proposer_slashing: invalid proposer index");
  if (!is_slashable_validator<S>(state.validators[h1.proposer_index], get_current_epoch(state)))
    return results::err("check_proposer_slashing: slashed proposer");
  return results::ok(h1.proposer_index);
}

bool is_slashable_attestation_data(const AttestationData& d1, const AttestationData& d2) {
  // The first form is a double vote. The second is a surround vote and has a direction: source 1
  // and target 5 surround source 2 and target 4, but with the arguments swapped the result is
  // false.
  return (d1 != d2 && d1.target.epoch == d2.target.epoch) ||
         (d1.source.epoch < d2.source.epoch && d2.target.epoch < d1.target.epoch);
}

template <class S, class Slashing>
StResult<std::vector<uint64_t>> check_attester_slashing(const S& state, const Slashing& s) {
  const auto& a1 = s.attestation_1;
  const auto& a2 = s.attestation_2;
  if (!is_slashable_attestation_data(a1.data, a2.data))
    return results::err("Attester slashing: surround or double vote check failed");
  // Validating both lists here guarantees ascending, unique indices within the registry, which the
  // lookups further down depend on.
  if (!is_valid_indexed_attestation(state.validators.size(), a1.attesting_indices.data))
    return results::err("Attester slashing: invalid attestation 1");
  if (!is_valid_indexed_attestation(state.validators.size(), a2.attesting_indices.data))
    return results::err("Attester slashing: invalid attestation 2");
  // A set of one side finds the common attesters in a single walk over the other. Those no longer
  // slashable are filtered out, and a slashing that leaves nobody is an error, so a repeat of it
  // is refused.
  const std::unordered_set<uint64_t> second(a2.attesting_indices.data.begin(), a2.attesting_indices.data.end());
  std::vector<uint64_t> common;
  for (uint64_t i : a1.attesting_indices.data)
    if (second.contains(i)) common.push_back(i);
  std::sort(common.begin(), common.end());
  const Epoch epoch = get_current_epoch(state);
  std::vector<uint64_t> out;
  for (uint64_t i : common)
    if (is_slashable_validator<S>(state.validators[i], epoch)) out.push_back(i);
  if (out.empty()) return results::err("Attester slashing: Trying to slash participant(s) twice");
  return results::ok(std::move(out));
}

template <class S>
StResult<ExitQueueInfo> process_voluntary_exit(const RuntimeConfig& cfg, S& state,
                                               const TrustedSignedVoluntaryExit& signed_exit, ExitQueueInfo info,
                                               StateCache& cache) {
  const VoluntaryExit& e = signed_exit.message;
  if (e.validator_index >= state.validators.size()) return results::err("Exit: invalid validator index");
  const Validator& v = state.validators[e.validator_index];
  const Epoch epoch = get_current_epoch(state);
  if (!is_active_validator(v, epoch)) return results::err("Exit: validator not active");
  if (v.exit_epoch != FAR_FUTURE_EPOCH) return results::err("Exit: validator has exited");
  if (epoch < e.epoch) return results::err("Exit: exit epoch not passed");
  // Activated at epoch 100 with a period of 256, a validator can leave from epoch 356 on. It is
  // known to be active here, so its activation epoch is no far-future marker.
  if (epoch < v.activation_epoch + cfg.SHARD_COMMITTEE_PERIOD)
    return results::err("Exit: not in validator set long enough");
  if constexpr (forkOf<S> >= F_::electra)
    if (get_pending_balance_to_withdraw(state, e.validator_index) != 0)
      return results::err("Exit: still has pending withdrawals");
  return initiate_validator_exit(cfg, state, e.validator_index, info, cache);
}

// Turns a BLS withdrawal credential into an execution one, and only once: afterwards byte 0 is
// 0x01 and the prefix test refuses another change. The credential holds the digest of the key with
// byte 0 replaced by the prefix, so the comparison covers bytes 1 to 31.
template <class S>
StResult<void> process_bls_to_execution_change(const RuntimeConfig& cfg, S& state,
                                               const capella::SignedBLSToExecutionChange& signed_change) {
  const auto& c = signed_change.message;
  if (c.validator_index >= state.validators.size())
    return results::err("process_bls_to_execution_change: invalid validator index");
  const Eth2Digest& wc = state.validators[c.validator_index].withdrawal_credentials;
  if (wc.data[0] != 0x00) return results::err("process_bls_to_execution_change: invalid withdrawal prefix");
  const Eth2Digest h = ssz::digest(c.from_bls_pubkey.data);
  if (!std::equal(wc.data.begin() + 1, wc.data.end(), h.data.begin() + 1))
    return results::err("process_bls_to_execution_change: invalid withdrawal credentials");
  // The check uses the genesis fork version and not the current one, so a signed change stays
  // valid across later forks.
  if (!verify_bls_to_execution_change_signature(cfg.GENESIS_FORK_VERSION, state.genesis_validators_root, signed_change,
                                                c.from_bls_pubkey, signed_change.signature))
    return results::err("process_bls_to_execution_change: invalid signature");
  Eth2Digest next;
  next.data[0] = 0x01;
  std::copy(c.to_execution_address.data.begin(), c.to_execution_address.data.end(), next.data.begin() + 12);
  state.validators.mitem(c.validator_index).withdrawal_credentials = next;
  return results::ok();
}

// ---------------------------------------------------------------------------
// Execution-layer requests (electra, fulu).

electra::PendingDeposit pendingDeposit(const ValidatorPubKey& pubkey, const Eth2Digest& credentials, Gwei amount,
                                       const ValidatorSig& signature, Slot slot) {
  electra::PendingDeposit d;
  d.pubkey = pubkey;
  d.withdrawal_credentials = credentials;
  d.amount = amount;
  d.signature = signature;
  d.slot = slot;
  return d;
}
// The compressed BLS point at infinity begins with 0xc0 and is otherwise zero. It marks a deposit
// that the state transition makes itself, for which nobody signed.
ValidatorSig infinitySignature() {
  ValidatorSig s;
  s.data[0] = 0xc0;
  return s;
}

template <class S>
StResult<void> process_deposit_request(S& state, const electra::DepositRequest& r) {
  // The all-ones value means that no request has been seen yet. In electra the first one fixes the
  // index where requests begin, and process_operations then expects eth1 deposits up to that index
  // and none beyond.
  if constexpr (forkOf<S> == F_::electra)
    if (state.deposit_requests_start_index == ~uint64_t{0}) state.deposit_requests_start_index = r.index;
  if (!state.pending_deposits.add(
          pendingDeposit(r.pubkey, r.withdrawal_credentials, r.amount, r.signature, state.slot)))
    return results::err("process_deposit_request: couldn't add deposit to pending_deposits");
  return results::ok();
}

// An unusable request is skipped without an error, so it cannot make the block invalid. Amount 0
// asks for a full exit, any other for a partial withdrawal that joins a queue. A full queue blocks
// the latter but not exits.
template <class S>
void process_withdrawal_request(const RuntimeConfig& cfg, S& state, const BucketSortedValidators& index,
                                const electra::WithdrawalRequest& r, StateCache& cache) {
  const bool fullExit = r.amount == 0;
  if (!fullExit && state.pending_partial_withdrawals.size() >= PENDING_PARTIAL_WITHDRAWALS_LIMIT) return;
  const auto found = findValidatorIndex(state.validators, index, r.validator_pubkey);
  if (!found) return;
  const Validator& v = state.validators[*found];
  const uint8_t prefix = v.withdrawal_credentials.data[0];
  if (executionAddress(v.withdrawal_credentials) != r.source_address ||
      (prefix != 0x01 && prefix != COMPOUNDING_WITHDRAWAL_PREFIX))
    return;
  const Epoch epoch = get_current_epoch(state);
  if (!is_active_validator(v, epoch) || v.exit_epoch != FAR_FUTURE_EPOCH ||
      epoch < v.activation_epoch + cfg.SHARD_COMMITTEE_PERIOD)
    return;
  const Gwei pending = get_pending_balance_to_withdraw(state, *found);
  if (fullExit) {
    // The exit needs all partial withdrawals to be paid first. Its result is discarded, since a
    // failure must not reject the block.
    if (pending == 0) (void)initiate_validator_exit(cfg, state, *found, ExitQueueInfo{}, cache);
    return;
  }
  const Gwei balance = state.balances.data[*found];
  // This test also makes the subtractions below it valid: the balance exceeds the minimum plus
  // what is pending.
  if (prefix != COMPOUNDING_WITHDRAWAL_PREFIX || v.effective_balance < MIN_ACTIVATION_BALANCE ||
      balance <= MIN_ACTIVATION_BALANCE + pending)
    return;
  // In ETH, with a minimum of 32: balance 50 and 3 pending leave 15, so a request for 20 becomes
  // 15. The exit churn is charged with the reduced amount and decides when the money may leave.
  const Gwei toWithdraw = std::min(balance - MIN_ACTIVATION_BALANCE - pending, r.amount);
  const Epoch exitEpoch = compute_exit_epoch_and_update_churn(cfg, state, toWithdraw, cache);
  state.pending_partial_withdrawals.add(electra::PendingPartialWithdrawal{
      uint64_t(*found), toWithdraw, saturatingAdd(exitEpoch, cfg.MIN_VALIDATOR_WITHDRAWABILITY_DELAY)});
}

// The consolidation queue's epoch for `balance`, with the churn it uses.
template <class S>
Epoch compute_consolidation_epoch_and_update_churn(S& state, Gwei balance, Gwei churn) {
  const Epoch earliest0 =
      std::max(state.earliest_consolidation_epoch, compute_activation_exit_epoch(get_current_epoch(state)));
  Epoch earliest = earliest0;
  // If the queue's epoch lies behind the earliest possible one, a fresh epoch with its full churn
  // is opened; otherwise the remainder of the epoch in progress is used up first.
  Gwei toConsume = state.earliest_consolidation_epoch < earliest ? churn : state.consolidation_balance_to_consume;
  if (balance > toConsume) {
    // Rounded up to whole epochs. With 100 left, a churn of 150 and a balance of 300, k = 199 /
    // 150 + 1 = 2: the epoch moves by 2, the allowance becomes 400 and 100 remain. churn must not
    // be 0, which the caller ensures by its minimum test.
    const uint64_t k = (balance - toConsume - 1) / churn + 1;
    earliest = saturatingAdd(earliest, k);
    toConsume = saturatingAdd(toConsume, saturatingMul(k, churn));
  }
  state.consolidation_balance_to_consume = toConsume - balance;
  state.earliest_consolidation_epoch = earliest;
  return earliest;
}

// Two requests share one form. With equal keys the validator switches to compounding credentials;
// with different keys the source exits and is queued for merging into the target. A request that
// does not qualify has no effect and raises no error.
template <class S>
void process_consolidation_request(const RuntimeConfig& cfg, S& state, const BucketSortedValidators& index,
                                   const electra::ConsolidationRequest& r, StateCache& cache) {
  const auto source = findValidatorIndex(state.validators, index, r.source_pubkey);
  if (!source) return;
  const Epoch epoch = get_current_epoch(state);
  if (r.source_pubkey == r.target_pubkey) {
    const Validator& v = state.validators[*source];
    if (executionAddress(v.withdrawal_credentials) != r.source_address || v.withdrawal_credentials.data[0] != 0x01 ||
        !is_active_validator(v, epoch) || v.exit_epoch != FAR_FUTURE_EPOCH)
      return;
    // The switch happens before the excess is queued, so the pending deposit carries the new
    // credentials. In ETH, with a minimum of 32, a balance of 40 becomes 32 and a deposit of 8.
    state.validators.mitem(*source).withdrawal_credentials.data[0] = COMPOUNDING_WITHDRAWAL_PREFIX;
    const Gwei balance = state.balances.data[*source];
    if (balance > MIN_ACTIVATION_BALANCE) {
      state.balances.mitem(*source) = MIN_ACTIVATION_BALANCE;
      const Validator& u = state.validators[*source];
      state.pending_deposits.add(pendingDeposit(u.pubkeyData.pubkey(), u.withdrawal_credentials,
                                                balance - MIN_ACTIVATION_BALANCE, infinitySignature(), 0));
    }
    return;
  }
  if (state.pending_consolidations.size() >= PENDING_CONSOLIDATIONS_LIMIT) return;
  Gwei churn = 0;
  if constexpr (forkOf<S> >= F_::gloas) {
    // Gloas derives this churn from the active balance and rounds it down to whole increments, so
    // 70.4 ETH becomes 70.
    churn = get_total_active_balance(state, cache) / cfg.CONSOLIDATION_CHURN_LIMIT_QUOTIENT;
    churn -= churn % EFFECTIVE_BALANCE_INCREMENT;
  } else {
    churn = get_balance_churn_limit(cfg, state, cache) - get_activation_exit_churn_limit(cfg, state, cache);
  }
  if (churn <= MIN_ACTIVATION_BALANCE) return;
  const auto target = findValidatorIndex(state.validators, index, r.target_pubkey);
  if (!target) return;
  const Validator& s = state.validators[*source];
  const Validator& t = state.validators[*target];
  const uint8_t sp = s.withdrawal_credentials.data[0];
  if (executionAddress(s.withdrawal_credentials) != r.source_address ||
      (sp != 0x01 && sp != COMPOUNDING_WITHDRAWAL_PREFIX) ||
      t.withdrawal_credentials.data[0] != COMPOUNDING_WITHDRAWAL_PREFIX)
    return;
  if (!is_active_validator(s, epoch) || !is_active_validator(t, epoch) || s.exit_epoch != FAR_FUTURE_EPOCH ||
      t.exit_epoch != FAR_FUTURE_EPOCH || epoch < s.activation_epoch + cfg.SHARD_COMMITTEE_PERIOD)
    return;
  if (get_pending_balance_to_withdraw(state, *source) != 0) return;
  // The exit follows the consolidation queue and not the ordinary exit queue, so both epochs are
  // written here directly. No balance moves yet; the queued pair of indices records what remains
  // to be done.
  const Epoch exitEpoch = compute_consolidation_epoch_and_update_churn(state, s.effective_balance, churn);
  Validator& m = state.validators.mitem(*source);
  m.exit_epoch = exitEpoch;
  m.withdrawable_epoch = saturatingAdd(exitEpoch, cfg.MIN_VALIDATOR_WITHDRAWABILITY_DELAY);
  state.pending_consolidations.add(electra::PendingConsolidation{uint64_t(*source), uint64_t(*target)});
}

// ---------------------------------------------------------------------------
// Builders, the parent's payload, bids and payload attestations (gloas on).

inline constexpr uint64_t MAX_PROPOSER_SLASHINGS = 16;
// This and the limits that follow bound lists whose types carry none of their own. The block's
// operations are tested in process_operations, the parent's requests in
// process_parent_execution_payload.
inline constexpr uint64_t MAX_ATTESTER_SLASHINGS_ELECTRA = 1;
inline constexpr uint64_t MAX_ATTESTATIONS_ELECTRA = 8;
inline constexpr uint64_t MAX_VOLUNTARY_EXITS = 16;
inline constexpr uint64_t MAX_BLS_TO_EXECUTION_CHANGES = 16;
inline constexpr uint64_t MAX_PAYLOAD_ATTESTATIONS = 4;
inline constexpr uint64_t MAX_WITHDRAWAL_REQUESTS_PER_PAYLOAD = 16;
inline constexpr uint64_t MAX_CONSOLIDATION_REQUESTS_PER_PAYLOAD = 2;
inline constexpr uint64_t MAX_BUILDER_DEPOSIT_REQUESTS_PER_PAYLOAD = 64;
inline constexpr uint64_t MAX_BUILDER_EXIT_REQUESTS_PER_PAYLOAD = 16;
// The largest 64-bit value cannot be a position in the builder list, so it can mark a payload
// supplied without a builder.
inline constexpr uint64_t BUILDER_INDEX_SELF_BUILD = ~uint64_t{0};
inline constexpr uint8_t PAYLOAD_BUILDER_VERSION = 0;
inline constexpr Gwei MIN_DEPOSIT_AMOUNT = 1'000'000'000;

// What a builder still owes: its queued withdrawals and the payments of
// its bids not settled yet.
template <class S>
Gwei get_pending_balance_to_withdraw_for_builder(const S& state, uint64_t builder_index) {
  // Unsettled payments count in full, whatever weight they have gathered, so neither a bid nor an
  // exit can rest on money that may still be claimed.
  Gwei sum = 0;
  for (const auto& w : state.builder_pending_withdrawals.data)
    if (w.builder_index == builder_index) sum += w.amount;
  for (const auto& p : state.builder_pending_payments.data)
    if (p.withdrawal.builder_index == builder_index) sum += p.withdrawal.amount;
  return sum;
}

template <class S>
bool is_active_builder(const S& state, const gloas::Builder& b) {
  // A deposit in epoch 10 makes a builder active once epoch 11 or later is finalized. An exit
  // request ends the activity at once, since it sets the withdrawable epoch.
  return b.deposit_epoch < state.finalized_checkpoint.epoch && b.withdrawable_epoch == FAR_FUTURE_EPOCH;
}

// A deposit to a known builder tops it up (no signature check); a new key
// with a valid signature takes the first spent builder slot at or above
// `cursor`, or a new one.
template <class S>
void process_builder_deposit_request(const RuntimeConfig& cfg, S& state, BucketSortedValidators& index, size_t& cursor,
                                     const gloas::BuilderDepositRequest& r) {
  if (r.withdrawal_credentials.data[0] != BUILDER_WITHDRAWAL_PREFIX) return;
  const Epoch epoch = get_current_epoch(state);
  if (const auto known = findValidatorIndex(state.builders, index, r.pubkey)) {
    gloas::Builder& b = state.builders.mitem(*known);
    // An emptied builder that has begun to leave could be swept soon after a top-up. Moving its
    // withdrawable epoch makes the new money wait the full delay.
    if (b.withdrawable_epoch != FAR_FUTURE_EPOCH && b.balance == 0)
      b.withdrawable_epoch = saturatingAdd(epoch, cfg.MIN_BUILDER_WITHDRAWABILITY_DELAY);
    b.balance += r.amount;
    return;
  }
  if (!verify_builder_deposit_signature(cfg.GENESIS_FORK_VERSION, r.pubkey, r.withdrawal_credentials, r.amount,
                                        r.signature))
    return;
  const gloas::Builder fresh{r.pubkey, PAYLOAD_BUILDER_VERSION, executionAddress(r.withdrawal_credentials), r.amount,
                             epoch,    FAR_FUTURE_EPOCH};
  // The cursor lives across the deposits of a payload, so builders found occupied are not scanned
  // again. A slot just refilled has a far-future withdrawable epoch and is passed over by the next
  // search.
  while (cursor < state.builders.size()) {
    const gloas::Builder& b = state.builders[cursor];
    if (b.withdrawable_epoch <= epoch && b.balance == 0) break;
    ++cursor;
  }
  if (cursor < state.builders.size()) {
    state.builders.set(cursor, fresh);
    // The index must learn of the new key at once, or a second deposit for it in the same payload
    // would create a second builder.
    add(index, ValidatorIndex(cursor));
  } else {
    state.builders.add(fresh);
    add(index, ValidatorIndex(state.builders.size() - 1));
  }
}

// An exit needs an active builder, its registered address and no debts; anything else is ignored.
// The balance stays in place until the builder sweep pays it out, once the withdrawable epoch set
// here has come.
template <class S>
void process_builder_exit_request(const RuntimeConfig& cfg, S& state, const BucketSortedValidators& index,
                                  const gloas::BuilderExitRequest& r) {
  const auto found = findValidatorIndex(state.builders, index, r.pubkey);
  if (!found) return;
  const gloas::Builder& b = state.builders[*found];
  if (!is_active_builder(state, b) || b.execution_address != r.source_address) return;
  if (get_pending_balance_to_withdraw_for_builder(state, *found) != 0) return;
  state.builders.mitem(*found).withdrawable_epoch =
      saturatingAdd(get_current_epoch(state), cfg.MIN_BUILDER_WITHDRAWABILITY_DELAY);
}

// The parent block's payload, one block late: its builder payment, its
// execution-layer requests, its availability bit and its block hash.
template <class S>
StResult<void> apply_parent_execution_payload(const RuntimeConfig& cfg, S& state, const gloas::ExecutionRequests& req,
                                              StateCache& cache) {
  // Sorting a registry is costly, so each index is built only if a request will look something up.
  // The dereferences further down sit in loops over lists whose entries guarantee that the index
  // exists. Deposit requests merely queue entries, which leaves the validator index current.
  std::optional<BucketSortedValidators> validatorIndex, builderIndex;
  if (req.withdrawals.data.size() + req.consolidations.data.size() > 0)
    validatorIndex = sortValidatorBuckets(state.validators);
  if (req.builder_deposits.data.size() + req.builder_exits.data.size() > 0)
    builderIndex = sortValidatorBuckets(state.builders);
  const Slot parentSlot = state.latest_execution_payload_bid.slot;
  const Epoch parentEpoch = epochOf(parentSlot);
  const Epoch current = get_current_epoch(state);
  const Epoch previous = current == 0 ? 0 : current - 1;
  // The second half of the payments belongs to the current epoch. With 32 slots per epoch, a
  // parent at slot 63 is settled from entry 31 by a block at slot 64, because its epoch is then
  // the previous one.
  if (parentEpoch == current) {
    if (auto r = settle_builder_payment(state, SLOTS_PER_EPOCH + parentSlot % SLOTS_PER_EPOCH); !r) return r;
  } else if (parentEpoch == previous) {
    if (auto r = settle_builder_payment(state, parentSlot % SLOTS_PER_EPOCH); !r) return r;
  } else if (const auto& bid = state.latest_execution_payload_bid; bid.value > 0) {
    // The payment's slot has rotated out: queue the withdrawal directly.
    state.builder_pending_withdrawals.add(
        gloas::BuilderPendingWithdrawal{bid.fee_recipient, bid.value, bid.builder_index});
  }
  for (const auto& d : req.deposits.data)
    if (auto r = process_deposit_request(state, d); !r) return r;
  for (const auto& w : req.withdrawals.data) process_withdrawal_request(cfg, state, *validatorIndex, w, cache);
  for (const auto& c : req.consolidations.data) process_consolidation_request(cfg, state, *validatorIndex, c, cache);
  // Builder deposits precede builder exits and share one index, which the deposits extend. A
  // builder created here cannot exit in the same payload, because its deposit epoch is not behind
  // the finalized one.
  size_t cursor = 0;
  for (const auto& d : req.builder_deposits.data) process_builder_deposit_request(cfg, state, *builderIndex, cursor, d);
  for (const auto& e : req.builder_exits.data) process_builder_exit_request(cfg, state, *builderIndex, e);
  // process_slot cleared this bit on the way to the parent's slot, so a set bit means an applied
  // payload. Updating latest_block_hash tells the withdrawal and bid steps that follow that the
  // parent was full.
  setBit(state.execution_payload_availability.bytes, parentSlot % SLOTS_PER_HISTORICAL_ROOT);
  state.latest_block_hash = state.latest_execution_payload_bid.block_hash;
  return results::ok();
}

template <class S, class Body>
StResult<void> process_parent_execution_payload(const RuntimeConfig& cfg, S& state, const Body& body, UpdateFlags flags,
                                                StateCache& cache) {
  const gloas::ExecutionRequests& req = body.parent_execution_requests;
  const auto& parentBid = state.latest_execution_payload_bid;
  // The new bid names the block hash it builds on. If that is not the hash promised by the
  // parent's bid, the block builds past the parent's payload and may carry no requests for it.
  if (body.signed_execution_payload_bid.message.parent_block_hash != parentBid.block_hash) {
    if (!req.deposits.data.empty() || !req.withdrawals.data.empty() || !req.consolidations.data.empty() ||
        !req.builder_deposits.data.empty() || !req.builder_exits.data.empty())
      return results::err("process_parent_execution_payload: execution requests not empty");
    return results::ok();
  }
  if (req.withdrawals.data.size() > MAX_WITHDRAWAL_REQUESTS_PER_PAYLOAD)
    return results::err("process_parent_execution_payload: too many withdrawal requests");
  if (req.consolidations.data.size() > MAX_CONSOLIDATION_REQUESTS_PER_PAYLOAD)
    return results::err("process_parent_execution_payload: too many consolidation requests");
  if (req.builder_deposits.data.size() > MAX_BUILDER_DEPOSIT_REQUESTS_PER_PAYLOAD)
    return results::err("process_parent_execution_payload: too many builder deposit requests");
  if (req.builder_exits.data.size() > MAX_BUILDER_EXIT_REQUESTS_PER_PAYLOAD)
    return results::err("process_parent_execution_payload: too many builder exit requests");
  // The root ties the requests to what the parent's bid committed to, so a proposer can neither
  // add nor leave out any.
  if (ssz::hashTreeRoot(req) != parentBid.execution_requests_root)
    return results::err("process_parent_execution_payload: execution requests root mismatch");
  // The checks above still count under this flag, while the payments, the availability bit and
  // latest_block_hash stay as they were.
  if (flags.contains(UpdateFlag::skipApplyParentExecutionPayload)) return results::ok();
  return apply_parent_execution_payload(cfg, state, req, cache);
}

// All bytes after the first must be zero; the leading 0xc0 alone is not enough.
bool isInfinitySignature(const ValidatorSig& sig) {
  if (sig.data[0] != 0xc0) return false;
  return std::all_of(sig.data.begin() + 1, sig.data.end(), [](uint8_t b) { return b == 0; });
}

// Records the block's bid; the result is the slot of the bid it replaces
// (the parent's), which the attestations of the block read.
template <class S, class SignedBid>
StResult<Slot> process_execution_payload_bid(const RuntimeConfig& cfg, S& state, const SignedBid& signedBid,
                                             StateCache& cache) {
  const auto& bid = signedBid.message;
  const Epoch epoch = get_current_epoch(state);
  if (bid.builder_index == BUILDER_INDEX_SELF_BUILD) {
    if (bid.value != 0) return results::err("process_execution_payload_bid: self-build must have zero amount");
    if (!isInfinitySignature(signedBid.signature))
      return results::err("process_execution_payload_bid: self-build signature must be infinity");
  } else {
    if (bid.builder_index >= state.builders.size() || !is_active_builder(state, state.builders[bid.builder_index]))
      return results::err("payload_bid: builder must be active");
    const gloas::Builder& b = state.builders[bid.builder_index];
    if (b.version != PAYLOAD_BUILDER_VERSION) return results::err("payload_bid: builder is not a payload builder");
    const Gwei pending = get_pending_balance_to_withdraw_for_builder(state, bid.builder_index);
    // The order matters with unsigned amounts: each comparison shows that the next subtraction
    // cannot wrap. In ETH, a balance of 10 with 3 pending and 1 kept back covers a bid of up to 6.
    if (b.balance < pending || b.balance - pending < MIN_DEPOSIT_AMOUNT ||
        bid.value > b.balance - pending - MIN_DEPOSIT_AMOUNT)
      return results::err("payload_bid: builder can't cover the bid");
    if (!verify_execution_payload_bid_signature(forkVersionAt(state.fork, epoch), state.genesis_validators_root,
                                                ssz::hashTreeRoot(bid), b.pubkey, signedBid.signature))
      return results::err("payload_bid: invalid bid signature");
  }
  if (bid.blob_kzg_commitments.data.size() > get_blob_parameters(cfg, epoch).MAX_BLOBS_PER_BLOCK)
    return results::err("process_execution_payload_bid: too many blob KZG commitments");
  if (bid.slot != state.slot) return results::err("process_execution_payload_bid: bid slot mismatch");
  // Meaningful only after the parent's payload has been handled. If it was applied,
  // latest_block_hash is its hash; if not, the bid must build on an earlier one.
  if (bid.parent_block_hash != state.latest_block_hash)
    return results::err("process_execution_payload_bid: parent block hash mismatch");
  if (bid.block_hash == bid.parent_block_hash)
    return results::err("process_execution_payload_bid: block hash equals parent block hash");
  if (bid.parent_block_root != get_block_root_at_slot(state, state.slot - 1))
    return results::err("process_execution_payload_bid: parent block root mismatch");
  if (bid.prev_randao != state.randao_mixes.data[epoch % EPOCHS_PER_HISTORICAL_VECTOR])
    return results::err("process_execution_payload_bid: RANDAO mismatch");
  // A bid of value 0 leaves no payment behind. Otherwise an entry with weight 0 is placed in the
  // current epoch's half, at the index where process_attestation looks for it and adds the weight
  // of same-slot votes.
  if (bid.value > 0) {
    const uint64_t proposer = state.proposer_lookahead.data[state.slot % SLOTS_PER_EPOCH];
    cache.beacon_proposer_indices[state.slot] = ValidatorIndex(proposer);
    state.builder_pending_payments.set(
        SLOTS_PER_EPOCH + bid.slot % SLOTS_PER_EPOCH,
        gloas::BuilderPendingPayment{0, {bid.fee_recipient, bid.value, bid.builder_index}, proposer});
  }
  const Slot parentSlot = state.latest_execution_payload_bid.slot;
  state.latest_execution_payload_bid = bid;
  return results::ok(parentSlot);
}

template <class S>
StResult<void> process_payload_attestation(const RuntimeConfig& cfg, const S& state,
                                           const gloas::PayloadAttestation& pa) {
  const PayloadAttestationData& data = pa.data;
  if (data.beacon_block_root != state.latest_block_header.parent_root)
    return results::err("process_payload_attestation: beacon block root mismatch");
  if (data.slot + 1 != state.slot) return results::err("process_payload_attestation: slot mismatch");
  const std::span<const uint64_t> ptc = get_ptc(cfg, state, data.slot);
  std::vector<uint64_t> indices;
  for (size_t i = 0; i < ptc.size(); ++i)
    if (bitAt(pa.aggregation_bits.bytes, i)) indices.push_back(ptc[i]);
  // Sorted but not made unique: a validator that sits in the committee twice with both bits set
  // contributes its key twice, and the aggregate must have been built the same way.
  std::sort(indices.begin(), indices.end());
  std::vector<const ValidatorPubKey*> keys;
  keys.reserve(indices.size());
  for (uint64_t i : indices) {
    if (i >= state.validators.size()) return results::err("process_payload_attestation: invalid signature");
    keys.push_back(&state.validators[i].pubkeyData.pubkey());
  }
  // The fork version follows the attested slot, so at the first slot of a fork it is still the
  // previous one. Without participants there is nothing to verify, and that is refused as well.
  if (keys.empty() || !verify_payload_attestation_signature(forkVersionAt(state.fork, epochOf(data.slot)),
                                                            state.genesis_validators_root, data, keys, pa.signature))
    return results::err("process_payload_attestation: invalid signature");
  return results::ok();
}

// ---------------------------------------------------------------------------
// Operations.

template <class S, class Body>
StResult<BlockRewards> process_operations(const RuntimeConfig& cfg, S& state, const Body& body,
                                          Gwei base_reward_per_increment, UpdateFlags flags, StateCache& cache,
                                          Slot parent_slot = 0) {
  // Works through the operation lists in a fixed order: slashings, attestations, deposits, exits,
  // credential changes, then requests or payload votes. Counts are tested before the first change.
  // The first failing operation ends the run, and what earlier ones did stays in the state.
  constexpr ConsensusFork F = forkOf<S>;
  size_t deposits = 0;
  if constexpr (F < F_::heze) deposits = body.deposits.data.size();
  if constexpr (F >= F_::gloas) {
    if (deposits != 0) return results::err("incorrect number of deposits");
    // Progressive lists carry no bound of their own.
    if (body.proposer_slashings.data.size() > MAX_PROPOSER_SLASHINGS)
      return results::err("too many proposer slashings");
    if (body.attester_slashings.data.size() > MAX_ATTESTER_SLASHINGS_ELECTRA)
      return results::err("too many attester slashings");
    if (body.attestations.data.size() > MAX_ATTESTATIONS_ELECTRA) return results::err("too many attestations");
    if (body.voluntary_exits.data.size() > MAX_VOLUNTARY_EXITS) return results::err("too many voluntary exits");
    if (body.bls_to_execution_changes.data.size() > MAX_BLS_TO_EXECUTION_CHANGES)
      return results::err("too many bls to execution changes");
    if (body.payload_attestations.data.size() > MAX_PAYLOAD_ATTESTATIONS)
      return results::err("too many payload attestations");
  } else if constexpr (F < F_::electra) {
    // This keeps the subtraction below from wrapping. A block must carry all outstanding deposits
    // up to the maximum: with 20 known and 13 processed that is 7, with 100 known it is 16.
    if (state.eth1_data.deposit_count < state.eth1_deposit_index)
      return results::err("state.eth1_data.deposit_count < state.eth1_deposit_index");
    if (deposits != std::min<uint64_t>(MAX_DEPOSITS, state.eth1_data.deposit_count - state.eth1_deposit_index))
      return results::err("incorrect number of deposits");
  } else {
    // Eth1 deposits end where execution-layer requests begin. Before the first request the start
    // index is all ones, so the deposit count is the limit; once the processed index reaches the
    // limit, the block must carry no deposit.
    const uint64_t limit = std::min(state.eth1_data.deposit_count, state.deposit_requests_start_index);
    const uint64_t required =
        state.eth1_deposit_index < limit ? std::min<uint64_t>(MAX_DEPOSITS, limit - state.eth1_deposit_index) : 0;
    if (deposits != required) return results::err("incorrect number of deposits");
  }
  const size_t exits =
      body.proposer_slashings.data.size() + body.attester_slashings.data.size() + body.voluntary_exits.data.size();
  // Before electra the summary is taken from the state, and only if something will exit. From
  // electra on it stays empty.
  ExitQueueInfo queue{};
  if constexpr (F < F_::electra)
    if (exits > 0) queue = get_state_exit_queue_info(state);
  std::optional<BucketSortedValidators> index;
  // Counts the operations that look up validators by key. If there are none, the index is not
  // built, and the loops that dereference it have nothing to walk.
  size_t indexed = deposits;
  if constexpr (F >= F_::electra && F < F_::gloas)
    indexed += body.execution_requests.deposits.data.size() + body.execution_requests.withdrawals.data.size() +
               body.execution_requests.consolidations.data.size();
  if (indexed > 0) index = sortValidatorBuckets(state.validators);

  BlockRewards rewards;
  for (const auto& ps : body.proposer_slashings.data) {
    auto i = check_proposer_slashing(state, ps);
    SVP_TRY(i);
    auto r = slash_validator(cfg, state, *i, queue, cache);
    SVP_TRY(r);
    rewards.proposer_slashings += r->proposer_reward;
    // The summary returned by one slashing is the start for the next, so that several exits in a
    // block queue up behind each other.
    queue = r->exit_queue_info;
  }
  for (const auto& as : body.attester_slashings.data) {
    auto indices = check_attester_slashing(state, as);
    SVP_TRY(indices);
    for (uint64_t i : *indices) {
      // Compares the summary carried along with one recomputed from the state. That is repeated
      // per slashed validator, so it is tied to the strict flag.
      if (flags.contains(UpdateFlag::strictVerification)) {
        if constexpr (F < F_::electra)
          SVP_ASSERT(queue == get_state_exit_queue_info(state),
                     "not contains(flags, strictVerification) or cur_exit_queue_info == "
                     "get_state_exit_queue_info(state)");
        else
          SVP_ASSERT(queue == ExitQueueInfo{},
                     "not contains(flags, strictVerification) or cur_exit_queue_info == "
                     "get_state_exit_queue_info(state)");
      }
      auto r = slash_validator(cfg, state, i, queue, cache);
      SVP_TRY(r);
      rewards.attester_slashings += r->proposer_reward;
      queue = r->exit_queue_info;
    }
  }
  for (const auto& a : body.attestations.data) {
    auto r = process_attestation(state, a, base_reward_per_increment, parent_slot, cache);
    SVP_TRY(r);
    rewards.attestations += *r;
  }
  if constexpr (F < F_::heze)
    for (const auto& d : body.deposits.data)
      if (auto r = process_deposit(cfg, state, *index, d); !r) return results::err(r.error());
  for (const auto& e : body.voluntary_exits.data) {
    auto r = process_voluntary_exit(cfg, state, e, queue, cache);
    SVP_TRY(r);
    if constexpr (F < F_::electra) queue = *r;
  }
  if constexpr (F >= F_::capella)
    for (const auto& c : body.bls_to_execution_changes.data)
      if (auto r = process_bls_to_execution_change(cfg, state, c); !r) return results::err(r.error());
  // In electra and fulu the requests belong to the block's own payload. From gloas on they arrive
  // with the next block and go through apply_parent_execution_payload. The index also knows
  // validators added by the deposits above, since process_deposit extends it.
  if constexpr (F >= F_::electra && F < F_::gloas) {
    const auto& req = body.execution_requests;
    for (const auto& d : req.deposits.data)
      if (auto r = process_deposit_request(state, d); !r) return results::err(r.error());
    for (const auto& w : req.withdrawals.data) process_withdrawal_request(cfg, state, *index, w, cache);
    for (const auto& c : req.consolidations.data) process_consolidation_request(cfg, state, *index, c, cache);
  }
  if constexpr (F >= F_::gloas)
    for (const auto& pa : body.payload_attestations.data)
      if (auto r = process_payload_attestation(cfg, state, pa); !r) return results::err(r.error());
  return results::ok(rewards);
}

}  // namespace

// ---------------------------------------------------------------------------

StResult<void> is_valid_indexed_attestation(size_t validator_count, std::span<const uint64_t> indices) {
  if (indices.empty()) return results::err("indexed_attestation: no attesting indices");
  if (indices.size() > 131072) return results::err("indexed_attestation: too many attesting indices");
  for (uint64_t i : indices)
    if (i >= validator_count) return results::err("indexed attestation: not all indices valid validators");
  // Strict ascent covers both sorting and uniqueness: 3, 5, 5 fails at the second 5.
  for (size_t k = 1; k < indices.size(); ++k)
    if (!(indices[k - 1] < indices[k])) return results::err("indexed attestation: indices not sorted and unique");
  return results::ok();
}

template <class S>
std::vector<capella::Withdrawal> expected_payload_withdrawals(const S& state) {
  // Reads the state as it stands, so it must already be advanced to the slot of the payload in
  // question. The count of partial requests is dropped, as nothing is consumed here.
  return get_expected_withdrawals(state).first;
}
template std::vector<capella::Withdrawal> expected_payload_withdrawals(const capella::BeaconState&);
template std::vector<capella::Withdrawal> expected_payload_withdrawals(const deneb::BeaconState&);
template std::vector<capella::Withdrawal> expected_payload_withdrawals(const electra::BeaconState&);
template std::vector<capella::Withdrawal> expected_payload_withdrawals(const fulu::BeaconState&);

template <class S>
StResult<void> process_eth1_data(S& state, const Eth1Data& vote) {
  // The vote is added first and so counts itself. More than half of the voting period's slots must
  // agree, empty ones included: with 2048 slots, 1024 votes change nothing and the 1025th adopts
  // the data.
  if (!state.eth1_data_votes.add(vote)) return results::err("process_eth1_data: no more room for eth1 data");
  size_t count = 0;
  for (const auto& v : state.eth1_data_votes.data) count += v == vote;
  if (count * 2 > EPOCHS_PER_ETH1_VOTING_PERIOD * SLOTS_PER_EPOCH) state.eth1_data = vote;
  return results::ok();
}

template <class S>
StResult<Gwei> process_sync_aggregate(S& state, const TrustedSyncAggregate& aggregate, Gwei total_active_balance,
                                      UpdateFlags flags, StateCache& cache) {
  const auto& bits = aggregate.sync_committee_bits.bytes;
  // Under strict verification, participation below two thirds ends the whole process and not just
  // the block: of 512 members, 341 are too few (1023 < 1024) and 342 suffice.
  if (flags.contains(UpdateFlag::strictVerification) && state.slot > 1) {
    const size_t participants = ssz::bitseqs::countOnes(aggregate.sync_committee_bits);
    if (participants * 3 < SYNC_COMMITTEE_SIZE * 2) {
      SVP_FATAL("Low sync committee participation", topics = "chaindag", ("slot", state.slot),
                ("num_active_participants", participants));
      std::exit(1);
    }
  }
  const Gwei perIncrement = get_base_reward_per_increment(total_active_balance);
  const Gwei totalBase = perIncrement * (total_active_balance / EFFECTIVE_BALANCE_INCREMENT);
  // 2 of 64 weight parts go to the sync committee, spread over the slots of an epoch and then over
  // its positions, each division rounding down. The proposer gets 8 parts for 56: a participant
  // reward of 700 gives 100 per set bit.
  const Gwei maxParticipant = totalBase * 2 / 64 / SLOTS_PER_EPOCH;
  const Gwei participantReward = maxParticipant / SYNC_COMMITTEE_SIZE;
  const Gwei proposerReward = participantReward * 8 / (64 - 8);
  const auto proposer = get_beacon_proposer_index(state, cache);
  if (!proposer) return results::err("process_sync_aggregate: no proposer");
  const SyncCommitteeCache committee = get_sync_committee_cache(state, cache);
  Gwei total = 0;
  // Rewards follow positions, not validators: one that holds two positions is paid or charged
  // twice. An absent member is charged what a present one earns, while the proposer merely goes
  // without.
  for (size_t i = 0; i < SYNC_COMMITTEE_SIZE; ++i) {
    const ValidatorIndex v = committee.current_sync_committee[i];
    if (bitAt(bits, i)) {
      increase_balance(state, v, participantReward);
      increase_balance(state, *proposer, proposerReward);
      total += proposerReward;
    } else {
      decrease_balance(state, v, participantReward);
    }
  }
  return results::ok(total);
}

template <class S>
StResult<void> process_deposit(const RuntimeConfig& cfg, S& state, BucketSortedValidators& index,
                               const Deposit& deposit) {
  constexpr ConsensusFork F = forkOf<S>;
  // Recomputes the deposit root from leaf and proof. Bit i of the deposit's index says on which
  // side the sibling stands: for index 5, binary 101, the value is the right child at levels 0 and
  // 2 and the left one at level 1.
  Eth2Digest value = ssz::hashTreeRoot(deposit.data);
  const uint64_t at = state.eth1_deposit_index;
  for (size_t i = 0; i < deposit.proof.size(); ++i) {
    if (i < 64 && (at >> i & 1)) ssz::hashPair(value, deposit.proof[i], value);
    else ssz::hashPair(value, value, deposit.proof[i]);
  }
  if (value != state.eth1_data.deposit_root) return results::err("process_deposit: deposit Merkle validation failed");
  // Raised as soon as the proof holds, because a deposit with a bad signature is consumed too; the
  // next proof is checked against the next index.
  state.eth1_deposit_index += 1;
  const DepositData& d = deposit.data;
  const auto found = findValidatorIndex(state.validators, index, d.pubkey);
  if (found) {
    if constexpr (F >= F_::electra)
      state.pending_deposits.add(pendingDeposit(d.pubkey, d.withdrawal_credentials, d.amount, d.signature, 0));
    else increase_balance(state, *found, d.amount);
    return results::ok();
  }
  if (!verify_deposit_signature(cfg.GENESIS_FORK_VERSION, d)) {
    SVP_TRACE("Skipping deposit with invalid signature", topics = "chaindag", ("deposit", shortLog(d)));
    return results::ok();
  }
  // From electra on the validator is registered with amount 0 and the money goes through the
  // queue, so nothing is credited twice.
  if constexpr (F >= F_::electra) {
    if (auto r = add_validator_to_registry(state, d, 0); !r) return r;
    state.pending_deposits.add(pendingDeposit(d.pubkey, d.withdrawal_credentials, d.amount, d.signature, 0));
  } else {
    if (auto r = add_validator_to_registry(state, d, d.amount); !r) return r;
  }
  SVP_ASSERT(state.validators.size() == state.balances.size(), "validators.len == balances.len");
  // Without this entry a second deposit for the key in the same block would register the validator
  // again.
  add(index, ValidatorIndex(state.validators.size() - 1));
  return results::ok();
}

namespace {

// gloas and heze: the parent's payload first (before the header), then the
// header, withdrawals owed after a full parent, the bid, RANDAO, eth1 data
// (gloas only), the operations and the sync aggregate.
template <class S, class Block>
StResult<BlockRewards> apply_gloas_block(const RuntimeConfig& cfg, HashedBeaconState<S>& hashed,
                                         const Block& signedBlock, StateCache& cache, UpdateFlags flags) {
  constexpr ConsensusFork F = stateFork<S>;
  S& state = hashed.data;
  const auto& block = signedBlock.message;
  const auto& body = block.body;
  // Runs first because it works with the parent's bid, which the new bid later replaces, and
  // because the withdrawals and the bid check depend on the latest_block_hash it leaves.
  if (auto r = process_parent_execution_payload(cfg, state, body, flags, cache); !r) return results::err(r.error());
  if (auto r = process_block_header(state, block, cache); !r) return results::err(r.error());
  if (auto r = process_withdrawals_gloas(state); !r) return results::err(r.error());
  const auto parentSlot = process_execution_payload_bid(cfg, state, body.signed_execution_payload_bid, cache);
  SVP_TRY(parentSlot);
  // Must follow the bid, whose prev_randao is compared with the mix before this reveal.
  if (auto r = process_randao_body(state, body, cache); !r) return results::err(r.error());
  if constexpr (F == F_::gloas)
    if (auto r = process_eth1_data(state, body.eth1_data); !r) return results::err(r.error());
  // One total serves both the attestation and the sync rewards, so the operations in between do
  // not shift the second.
  const Gwei total = get_total_active_balance(state, cache);
  auto ops = process_operations(cfg, state, body, get_base_reward_per_increment(total), flags, cache, *parentSlot);
  SVP_TRY(ops);
  BlockRewards rewards = *ops;
  auto s = process_sync_aggregate(state, body.sync_aggregate, total, flags, cache);
  SVP_TRY(s);
  rewards.sync_aggregate = *s;
  // The upgrade read the fulu blocks' builder deposit results; once the
  // fork is final they are not needed again.
  if constexpr (F == F_::gloas)
    if (cfg.GLOAS_FORK_EPOCH <= state.finalized_checkpoint.epoch) clearDepositSignatureCache();
  SVP_ASSERT(!isZero(block.state_root), "block.state_root != zero; see makeBeaconBlock for block production");
  hashed.root = block.state_root;
  return results::ok(rewards);
}

}  // namespace

template <class S>
requires BlockApplicable<stateFork<S>> StResult<BlockRewards> state_transition_block_aux(
    const RuntimeConfig& cfg, HashedBeaconState<S>& hashed, const BlockOf<stateFork<S>>& signedBlock, StateCache& cache,
    UpdateFlags flags) {
  constexpr ConsensusFork F = stateFork<S>;
  S& state = hashed.data;
  const auto& block = signedBlock.message;
  [[maybe_unused]] const auto& body = block.body;
  if (!flags.contains(UpdateFlag::skipBlsValidation) && block.proposer_index >= state.validators.size())
    return results::err("block: invalid proposer index");
  SVP_TRACE("state_transition: processing block, signature passed", topics = "chaindag",
            ("signature", utils::toHex(std::span(signedBlock.signature.data).first(4))),
            ("blockRoot", utils::toHex(std::span(signedBlock.root.data).first(4))));

  if constexpr (F >= F_::gloas) {
    return apply_gloas_block(cfg, hashed, signedBlock, cache, flags);
  } else {
    if (auto r = process_block_header(state, block, cache); !r) return results::err(r.error());
    if constexpr (F >= F_::bellatrix) {
      // The answer is taken once, ahead of the withdrawals and the payload step, because the
      // latter overwrites the header it depends on.
      if (is_execution_enabled(state, body.execution_payload)) {
        if constexpr (F >= F_::capella)
          if (auto r = process_withdrawals(state, body.execution_payload); !r) return results::err(r.error());
        if (auto r = process_execution_payload(cfg, state, body); !r) return results::err(r.error());
      }
    }
    if (auto r = process_randao_body(state, body, cache); !r) return results::err(r.error());
    if (auto r = process_eth1_data(state, body.eth1_data); !r) return results::err(r.error());
    // phase0 pays no attestation or sync rewards inside a block, so both stay 0 and the total is
    // not computed.
    Gwei total = 0;
    Gwei perIncrement = 0;
    if constexpr (F >= F_::altair) {
      total = get_total_active_balance(state, cache);
      perIncrement = get_base_reward_per_increment(total);
    }
    auto ops = process_operations(cfg, state, body, perIncrement, flags, cache);
    SVP_TRY(ops);
    BlockRewards rewards = *ops;
    if constexpr (F >= F_::altair) {
      auto s = process_sync_aggregate(state, body.sync_aggregate, total, flags, cache);
      SVP_TRY(s);
      rewards.sync_aggregate = *s;
    }
    if constexpr (F == F_::fulu) cacheBuilderDepositSigs(cfg, body.execution_requests.deposits.data);
    SVP_ASSERT(!isZero(block.state_root), "block.state_root != zero; see makeBeaconBlock for block production");
    hashed.root = block.state_root;
    return results::ok(rewards);
  }
}

template <ConsensusFork F>
requires BlockApplicable<F> StResult<BlockRewards> state_transition_block(const RuntimeConfig& cfg,
                                                                          ForkedHashedBeaconState& state,
                                                                          const BlockOf<F>& signedBlock,
                                                                          StateCache& cache, UpdateFlags flags,
                                                                          const RollbackFn& rollback) {
  // The error is the starting value, so a state of another fork takes the failure path untouched.
  // The steps change the state in place and undo nothing; the rollback, if one was given, runs for
  // every returned error, the mismatch included.
  StResult<BlockRewards> res = results::err("State/block fork mismatch");
  if (state.kind() == F) {
    res = state_transition_block_aux(cfg, std::get<size_t(F)>(state.states), signedBlock, cache, flags);
  }
  if (!res && rollback) rollback(state);
  return res;
}

// The templates are defined in this source file, so each fork needs explicit instances for other
// translation units to link against.
#define SVP_BLOCK_INSTANCES(ns)                                                                                    \
  template StResult<void> process_eth1_data(ns::BeaconState&, const Eth1Data&);                                    \
  template StResult<void> process_deposit(const RuntimeConfig&, ns::BeaconState&, BucketSortedValidators&,         \
                                          const Deposit&);                                                         \
  template StResult<BlockRewards> state_transition_block_aux(                                                      \
      const RuntimeConfig&, HashedBeaconState<ns::BeaconState>&, const BlockOf<ConsensusFork::ns>&, StateCache&,   \
      UpdateFlags);                                                                                                \
  template StResult<BlockRewards> state_transition_block<ConsensusFork::ns>(                                       \
      const RuntimeConfig&, ForkedHashedBeaconState&, const BlockOf<ConsensusFork::ns>&, StateCache&, UpdateFlags, \
      const RollbackFn&);
// Kept apart from the macro above because phase0 has no sync committee, while heze needs this
// instance without the eth1 and deposit ones.
#define SVP_SYNC_INSTANCE(ns)                                                                                      \
  template StResult<Gwei> process_sync_aggregate(ns::BeaconState&, const TrustedSyncAggregate&, Gwei, UpdateFlags, \
                                                 StateCache&);

SVP_BLOCK_INSTANCES(phase0)
SVP_BLOCK_INSTANCES(altair)
SVP_BLOCK_INSTANCES(bellatrix)
SVP_BLOCK_INSTANCES(capella)
SVP_BLOCK_INSTANCES(deneb)
SVP_BLOCK_INSTANCES(electra)
SVP_BLOCK_INSTANCES(fulu)
SVP_BLOCK_INSTANCES(gloas)
SVP_SYNC_INSTANCE(altair)
SVP_SYNC_INSTANCE(bellatrix)
SVP_SYNC_INSTANCE(capella)
SVP_SYNC_INSTANCE(deneb)
SVP_SYNC_INSTANCE(electra)
SVP_SYNC_INSTANCE(fulu)
SVP_SYNC_INSTANCE(gloas)
SVP_SYNC_INSTANCE(heze)
template StResult<BlockRewards> state_transition_block_aux(const RuntimeConfig&, HashedBeaconState<heze::BeaconState>&,
                                                           const BlockOf<ConsensusFork::heze>&, StateCache&,
                                                           UpdateFlags);
// heze is written out by hand: its blocks carry neither eth1 votes nor deposits, so two of the
// block macro's four instances would not apply.
template StResult<BlockRewards> state_transition_block<ConsensusFork::heze>(const RuntimeConfig&,
                                                                            ForkedHashedBeaconState&,
                                                                            const BlockOf<ConsensusFork::heze>&,
                                                                            StateCache&, UpdateFlags,
                                                                            const RollbackFn&);

}  // namespace beacon_chain
