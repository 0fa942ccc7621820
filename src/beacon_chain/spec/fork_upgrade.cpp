/*
 * Builds the state of each consensus fork from the state of the fork before it. Work enters
 * through the table that forkUpgrades returns: its functions allocate the new state, call the
 * upgrade_to_next overload picked by the two state types, and then replace the content of the
 * forked holder. Each overload carries matching fields across and fills in some of the rest
 * itself. Carrying may move members out of the old state, so whatever is still needed from it has
 * to be read first. Steps that work on the new state, such as deposits, balances and committees,
 * have to follow the carry.
 */
#include "beacon_chain/spec/fork_upgrade.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "beacon_chain/spec/signatures.hpp"
#include "beacon_chain/spec/validator.hpp"
#include "beacon_chain/spec/validator_bucket_sort.hpp"

namespace beacon_chain {

namespace {

// Covers two cached vectors that differ only in their flag. When the flags are equal the
// constraint rules this overload out, and the general one below moves the whole object instead.
template <size_t N, class T, bool A, bool B>
requires(A != B) void carryValue(HashArray<N, T, A>& to, HashArray<N, T, B>& from) {
  to.data = from.data;
  to.hashes = from.hashes;
}
// Needs the identical type on both sides and leaves `from` moved-from, so a field taken this way
// must not be read from the old state again.
template <class T>
void carryValue(T& to, T& from) {
  to = std::move(from);
}
// Bounded lists become progressive ones with caches rebuilt from nothing.
template <class T, uint64_t N, ssz::FixedString E, bool A, ssz::FixedString Name, bool B>
void carryValue(HashSeq<T, Name, B>& to, HashList<T, N, E, A>& from) {
  to.data = std::move(from.data);
  // The elements were put straight into `data`, so the cache still has to be sized to the new
  // length.
  to.resizeCache();
}
template <class T, size_t N, ssz::FixedString E, ssz::FixedString Name>
void carryValue(PList<T, Name>& to, List<T, N, E>& from) {
  to.data = std::move(from.data);
}

// Has to list the same type pairs as the carryValue overloads: a pair that is true here without an
// overload does not compile, and an overload without an entry here is not reached from
// carryFields.
template <class To, class From>
constexpr bool carriable = std::is_same_v<To, From>;
template <size_t N, class T, bool A, bool B>
constexpr bool carriable<HashArray<N, T, A>, HashArray<N, T, B>> = true;
template <class T, uint64_t N, ssz::FixedString E, bool A, ssz::FixedString Name, bool B>
constexpr bool carriable<HashSeq<T, Name, B>, HashList<T, N, E, A>> = true;
template <class T, size_t N, ssz::FixedString E, ssz::FixedString Name>
constexpr bool carriable<PList<T, Name>, List<T, N, E>> = true;

// Every field of `to` that `from` names alike, with the same value type
// (cached vectors whatever their decode mode), is taken over with its
// cached nodes.
template <class To, class From>
void carryFields(To& to, From& from) {
  // Types are compared at compile time, so pairs without a carryValue are not instantiated; names
  // are compared at run time. A field that finds no match is skipped without any error and keeps
  // the value `to` already had, so a field renamed or retyped by a fork needs its own handling in
  // the upgrade.
  serialization::forEachFieldDesc<To>([&](const auto& t) {
    serialization::forEachFieldDesc<From>([&](const auto& f) {
      using A = std::remove_cvref_t<decltype(t.of(to))>;
      using B = std::remove_cvref_t<decltype(f.of(from))>;
      if constexpr (carriable<A, B>)
        if (t.name == f.name) carryValue(t.of(to), f.of(from));
    });
  });
}

template <class S>
Fork nextFork(const S& pre, const Version& version) {
  // The version in force so far becomes the previous one: current version X and new version Y at
  // epoch 100 give {X, Y, 100}.
  return Fork{pre.fork.current_version, version, get_current_epoch(pre)};
}

template <class To, class From>
void carryState(To& post, From& pre, const Version& version) {
  const Fork fork = nextFork(pre, version);
  carryFields(post, pre);
  // Has to come after carryFields, which brings the old state's own `fork` across under the same
  // name.
  post.fork = fork;
}

// Bits are numbered from the lowest bit of the first byte: k = 10 reads bit 2 of byte 1. The
// caller ensures that k is within the span.
bool bitSet(std::span<const uint8_t> bytes, size_t k) { return (bytes[k / 8] >> (k % 8)) & 1; }

// The deposit that hands `amount` of validator i back to the queue, with
// the point at infinity as its signature; nothing past the list's limit.
void queueDeposit(electra::BeaconState& state, size_t i, Gwei amount) {
  const Validator& v = state.validators[i];
  electra::PendingDeposit d;
  d.pubkey = v.pubkeyData.pubkey();
  d.withdrawal_credentials = v.withdrawal_credentials;
  d.amount = amount;
  d.signature.data[0] = 0xc0;
  d.slot = 0;
  state.pending_deposits.add(d);
}

template <class From, class To>
void upgradeForked(const RuntimeConfig& cfg, ForkedHashedBeaconState& state, StateCache& cache) {
  // Built beside the old state, because the upgrade reads and moves from a reference into `state`.
  // The holder is overwritten only at the end, so references to the old state must not be used
  // after this returns.
  auto next = std::make_unique<HashedBeaconState<To>>();
  upgrade_to_next(cfg, stateOf<From>(state).data, cache, next->data);
  state.states = std::move(*next);
}

}  // namespace

Fork altairFork(const RuntimeConfig& cfg) {
  return Fork{cfg.GENESIS_FORK_VERSION, cfg.ALTAIR_FORK_VERSION, cfg.ALTAIR_FORK_EPOCH};
}

// Runs on a state that already has its validators, block roots and checkpoints, and one
// participation entry per validator. Flags are OR-ed in for each member whose bit is set, so
// overlapping attestations add up and none clears an earlier flag.
void translate_participation(altair::BeaconState& state, const phase0::PendingAttestations& pending) {
  StateCache cache;
  for (const auto& a : pending.data) {
    const AttestationData& data = a.data;
    SVP_ASSERT(data.index < MAX_COMMITTEES_PER_SLOT, "CommitteeIndex out of range");
    const Checkpoint& justified = data.target.epoch == get_current_epoch(state) ? state.current_justified_checkpoint
                                                                                : state.previous_justified_checkpoint;
    SVP_ASSERT(data.source == justified, "is_matching_source");
    const bool target = data.target.root == get_block_root(state, data.target.epoch);
    const bool head = target && data.beacon_block_root == get_block_root_at_slot(state, data.slot);
    uint8_t flags = 0;
    // With 32 slots per epoch the integer square root is 5. An attestation with matching target
    // and head gets all three flags at delay 1, source and target at delays 2 to 5, target alone
    // at 6 to 32, and none later.
    if (a.inclusion_delay <= integer_squareroot(SLOTS_PER_EPOCH)) flags |= 1u << TIMELY_SOURCE_FLAG_INDEX;
    if (target && a.inclusion_delay <= SLOTS_PER_EPOCH) flags |= 1u << TIMELY_TARGET_FLAG_INDEX;
    if (head && a.inclusion_delay == 1) flags |= 1u << TIMELY_HEAD_FLAG_INDEX;
    const auto committee = get_beacon_committee(state, data.slot, data.index, cache);
    // Bits are matched to members by position, so a list of another length is passed over whole;
    // this also keeps bitSet inside the bytes.
    if (ssz::bitseqs::bitsLen(a.aggregation_bits.bytes) != committee.size()) continue;
    for (size_t k = 0; k < committee.size(); ++k)
      if (bitSet(a.aggregation_bits.bytes, k)) state.previous_epoch_participation.data[committee[k]] |= flags;
  }
}

void upgrade_to_next(const RuntimeConfig& cfg, phase0::BeaconState& pre, StateCache&, altair::BeaconState& post) {
  carryFields(post, pre);
  // Replaces the fork that carryFields just copied. The epoch is the configured one, unlike
  // carryState, which takes it from the state.
  post.fork = altairFork(cfg);
  const size_t n = post.validators.size();
  SVP_ASSERT(n <= VALIDATOR_REGISTRY_LIMIT, "empty_participation.asList.setLen(pre.validators.len)");
  // Sized before translate_participation, which writes by validator index without growing the
  // list.
  post.previous_epoch_participation.data.assign(n, 0);
  post.current_epoch_participation.data.assign(n, 0);
  SVP_ASSERT(n <= VALIDATOR_REGISTRY_LIMIT, "inactivity_scores.data.setLen(pre.validators.len)");
  post.inactivity_scores.data.assign(n, 0);
  post.inactivity_scores.resizeCache();
  post.inactivity_scores.clearCache();
  translate_participation(post, pre.previous_epoch_attestations);
  // Computed once, from the upgraded state, and stored as both current and next committee, so the
  // two start out with the same members.
  auto committee = get_next_sync_committee(post);
  SVP_ASSERT(committee.isOk(), "next sync committee of the upgraded state");
  post.current_sync_committee = *committee;
  post.next_sync_committee = *committee;
}

// Fields that bellatrix adds keep their default-constructed values, since the carry writes only
// matching ones.
void upgrade_to_next(const RuntimeConfig& cfg, altair::BeaconState& pre, StateCache&, bellatrix::BeaconState& post) {
  carryState(post, pre, cfg.BELLATRIX_FORK_VERSION);
}

void upgrade_to_next(const RuntimeConfig& cfg, bellatrix::BeaconState& pre, StateCache&, capella::BeaconState& post) {
  carryState(post, pre, cfg.CAPELLA_FORK_VERSION);
  // The header type differs between the two forks, so carryState passes over it and its fields are
  // matched one level down. Those only the newer header has keep their defaults.
  carryFields(post.latest_execution_payload_header, pre.latest_execution_payload_header);
}

void upgrade_to_next(const RuntimeConfig& cfg, capella::BeaconState& pre, StateCache&, deneb::BeaconState& post) {
  carryState(post, pre, cfg.DENEB_FORK_VERSION);
  carryFields(post.latest_execution_payload_header, pre.latest_execution_payload_header);
}

void upgrade_to_next(const RuntimeConfig& cfg, deneb::BeaconState& pre, StateCache& cache, electra::BeaconState& post) {
  const Epoch epoch = get_current_epoch(pre);
  // Worked out before carryState, which moves the validators away. The later of this epoch and the
  // last scheduled exit is taken, and one is added below: 105 here and a last exit at 110 give an
  // earliest exit epoch of 111.
  Epoch earliestExit = compute_activation_exit_epoch(epoch);
  for (const auto& v : pre.validators.data)
    if (v.exit_epoch != FAR_FUTURE_EPOCH) earliestExit = std::max(earliestExit, v.exit_epoch);

  carryState(post, pre, cfg.ELECTRA_FORK_VERSION);
  post.deposit_requests_start_index = ~uint64_t{0};
  post.deposit_balance_to_consume = 0;
  post.earliest_exit_epoch = earliestExit + 1;
  post.earliest_consolidation_epoch = compute_activation_exit_epoch(epoch);

  // Taken from `post`, since `pre` no longer holds the validators.
  const Gwei total = get_total_active_balance(post, cache);
  const Gwei churn = std::max(cfg.MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA, total / cfg.CHURN_LIMIT_QUOTIENT);
  // Rounded down to a whole increment, then split. With an increment of 1 ETH and an exit cap of
  // 256 ETH, a churn of 300.7 ETH becomes 300, of which 256 go to exits and 44 to consolidations.
  // Below the cap consolidations get zero; the minimum keeps the subtraction from wrapping.
  const Gwei balanceChurn = churn - churn % EFFECTIVE_BALANCE_INCREMENT;
  post.exit_balance_to_consume = std::min(cfg.MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT, balanceChurn);
  post.consolidation_balance_to_consume = balanceChurn - post.exit_balance_to_consume;

  // Validators not yet activated go back to the deposit queue, earliest
  // eligibility first, then by index.
  std::vector<std::pair<Epoch, size_t>> waiting;
  for (size_t i = 0; i < post.validators.size(); ++i)
    if (post.validators[i].activation_epoch == FAR_FUTURE_EPOCH)
      waiting.emplace_back(post.validators[i].activation_eligibility_epoch, i);
  // Pairs compare by epoch, then index: (7, 12), (9, 3), (9, 5). Validators without an eligibility
  // epoch hold FAR_FUTURE_EPOCH and come last. The keys are copies, so resetting the epochs below
  // does not disturb the order.
  std::sort(waiting.begin(), waiting.end());
  for (const auto& [eligibility, i] : waiting) {
    // Read before it is zeroed; the whole balance moves into the queue.
    const Gwei amount = post.balances[i];
    post.balances.set(i, 0);
    Validator& v = post.validators.mitem(i);
    v.effective_balance = 0;
    v.activation_eligibility_epoch = FAR_FUTURE_EPOCH;
    queueDeposit(post, i, amount);
  }
  // Compounding validators keep the activation balance; the excess queues.
  for (size_t i = 0; i < post.validators.size(); ++i) {
    if (!has_compounding_withdrawal_credential(post.validators[i])) continue;
    const Gwei balance = post.balances[i];
    // Also passes over the validators queued above, whose balance is now zero, so none is queued
    // twice. With an activation balance of 32 ETH, a balance of 40 ETH keeps 32 and queues 8.
    if (balance <= MIN_ACTIVATION_BALANCE) continue;
    post.balances.set(i, MIN_ACTIVATION_BALANCE);
    queueDeposit(post, i, balance - MIN_ACTIVATION_BALANCE);
  }
}

void upgrade_to_next(const RuntimeConfig& cfg, electra::BeaconState& pre, StateCache& cache, fulu::BeaconState& post) {
  // Has to precede carryState, because it reads the old state while that is still whole.
  const auto lookahead = initialize_proposer_lookahead(pre, cache);
  carryState(post, pre, cfg.FULU_FORK_VERSION);
  for (size_t i = 0; i < lookahead.size(); ++i) post.proposer_lookahead.set(i, lookahead[i]);
}

namespace {

// Orders keys by their bytes for the set and map below. They are used for lookup only, so the
// order itself does not affect the result.
struct KeyOrder {
  bool operator()(const ValidatorPubKey& a, const ValidatorPubKey& b) const { return a.data < b.data; }
};

bool hasBuilderCredentials(const Eth2Digest& credentials) { return credentials.data[0] == BUILDER_WITHDRAWAL_PREFIX; }

// The genesis version is used whatever the current fork, because deposit signatures are not bound
// to a fork. The deposit's slot is not part of the signed data.
bool depositSignatureHolds(const RuntimeConfig& cfg, const electra::PendingDeposit& d) {
  DepositData data;
  data.pubkey = d.pubkey;
  data.withdrawal_credentials = d.withdrawal_credentials;
  data.amount = d.amount;
  data.signature = d.signature;
  return verify_deposit_signature_cached(cfg.GENESIS_FORK_VERSION, data);
}

// Builder slots are reused from `cursor` on: the first builder already
// withdrawable with nothing left; past the end, a new one.
uint64_t get_index_for_new_builder(const gloas::BeaconState& state, uint64_t& cursor) {
  const Epoch epoch = get_current_epoch(state);
  // The cursor moves past the slot it returns, so no slot is handed out twice. Slots already
  // passed need no second look: during the onboarding pass the epoch is fixed and balances only
  // receive deposits, so none of them becomes free.
  for (; cursor < state.builders.size(); ++cursor) {
    const auto& b = state.builders[cursor];
    if (b.withdrawable_epoch <= epoch && b.balance == 0) return cursor++;
  }
  return state.builders.size();
}

void add_builder_to_registry(gloas::BeaconState& state, BucketSortedValidators& index, uint64_t& cursor,
                             const electra::PendingDeposit& d) {
  gloas::Builder b;
  b.pubkey = d.pubkey;
  b.version = 0;
  // Bytes 12 to 31 of the credentials are the 20-byte address.
  std::copy(d.withdrawal_credentials.data.begin() + 12, d.withdrawal_credentials.data.end(),
            b.execution_address.data.begin());
  b.balance = d.amount;
  b.deposit_epoch = epochOf(d.slot);
  b.withdrawable_epoch = FAR_FUTURE_EPOCH;
  const uint64_t i = get_index_for_new_builder(state, cursor);
  if (i == state.builders.size()) {
    state.builders.add(b);
    add(index, ValidatorIndex(i));
  } else {
    state.builders.set(i, b);
  }
}

}  // namespace

// For one key, a validator deposit that verifies, followed by a builder deposit that does not,
// goes as follows: the first becomes kept[0] and is noted in `deferred`; the second finds that
// note, kept[0] verifies, and both stay. In the reverse order, with no validator of that key, the
// builder deposit finds no note and is dropped.
void onboard_builders_from_pending_deposits(const RuntimeConfig& cfg, gloas::BeaconState& state) {
  const BucketSortedValidators validatorIndex = sortValidatorBuckets(state.validators);
  BucketSortedValidators builderIndex = sortValidatorBuckets(state.builders);
  std::set<ValidatorPubKey, KeyOrder> builderKeys, confirmed;
  for (const auto& d : state.pending_deposits.data)
    if (hasBuilderCredentials(d.withdrawal_credentials)) builderKeys.insert(d.pubkey);
  std::vector<electra::PendingDeposit> kept;
  std::map<ValidatorPubKey, std::vector<size_t>, KeyOrder> deferred;
  uint64_t cursor = 0;
  for (const auto& d : state.pending_deposits.data) {
    if (!hasBuilderCredentials(d.withdrawal_credentials)) {
      // The size before the push is the position this deposit gets in `kept`, which stays valid
      // because `kept` only grows. Only keys that also have a builder deposit are noted, so
      // signatures of other validator deposits are not verified here.
      if (builderKeys.contains(d.pubkey) && !confirmed.contains(d.pubkey)) deferred[d.pubkey].push_back(kept.size());
      kept.push_back(d);
      continue;
    }
    if (const auto b = findValidatorIndex(state.builders, builderIndex, d.pubkey)) {
      state.builders.mitem(*b).balance += d.amount;
      continue;
    }
    if (depositSignatureHolds(cfg, d)) {
      add_builder_to_registry(state, builderIndex, cursor, d);
      continue;
    }
    // A builder deposit that failed its signature stays only behind a
    // validator deposit of the same key that holds one.
    if (findValidatorIndex(state.validators, validatorIndex, d.pubkey) || confirmed.contains(d.pubkey)) {
      kept.push_back(d);
      continue;
    }
    const auto it = deferred.find(d.pubkey);
    if (it == deferred.end()) continue;
    const bool valid = std::any_of(it->second.begin(), it->second.end(),
                                   [&](size_t k) { return depositSignatureHolds(cfg, kept[k]); });
    // Dropped whatever the outcome: a success is remembered in `confirmed`, and deposits that
    // failed need not be verified again. Later validator deposits of the key start a new list.
    deferred.erase(it);
    if (valid) {
      confirmed.insert(d.pubkey);
      kept.push_back(d);
    }
  }
  state.pending_deposits.data = std::move(kept);
  // The list was replaced behind the cache's back, so old nodes would describe the previous queue;
  // they are discarded before resizing.
  state.pending_deposits.cache = {};
  state.pending_deposits.resizeCache();
}

void initialize_ptc_window(gloas::BeaconState& state, StateCache& cache) {
  const Slot first = startSlot(get_current_epoch(state));
  // At epoch 10 with 32 slots per epoch, slot 320 goes to row 32 and slot 383 to row 95. The first
  // 32 rows are left as they are.
  for (size_t i = 0; i < 2 * SLOTS_PER_EPOCH; ++i) {
    auto& row = state.ptc_window.mitem(SLOTS_PER_EPOCH + i);
    row.data = compute_ptc(state, first + i, cache);
    row.clearCache();
  }
}

void upgrade_to_next(const RuntimeConfig& cfg, fulu::BeaconState& pre, StateCache& cache, gloas::BeaconState& post) {
  // The bid is filled before carryState, while the old state's headers are still in place.
  const auto& header = pre.latest_execution_payload_header;
  post.latest_block_hash = header.block_hash;
  auto& bid = post.latest_execution_payload_bid;
  bid.parent_block_hash = header.parent_hash;
  bid.parent_block_root = pre.latest_block_header.parent_root;
  bid.block_hash = header.block_hash;
  bid.prev_randao = header.prev_randao;
  bid.gas_limit = header.gas_limit;
  bid.builder_index = ~uint64_t{0};
  bid.slot = pre.latest_block_header.slot;
  // The root of an empty container, which is not the same as a zero root.
  bid.execution_requests_root = ssz::hashTreeRoot(gloas::ExecutionRequests{});
  carryState(post, pre, cfg.GLOAS_FORK_VERSION);
  post.execution_payload_availability.bytes.fill(0xff);
  // Needs the slot that carryState brought over. With 8192 slots per historical root, slot 8202
  // gives bit 10, so bit 2 of byte 1 is cleared and every other bit stays set.
  const uint64_t bit = post.slot % SLOTS_PER_HISTORICAL_ROOT;
  post.execution_payload_availability.bytes[bit / 8] &= uint8_t(~(1u << (bit % 8)));
  onboard_builders_from_pending_deposits(cfg, post);
  initialize_ptc_window(post, cache);
}

void upgrade_to_next(const RuntimeConfig& cfg, gloas::BeaconState& pre, StateCache&, heze::BeaconState& post) {
  // The bid keeps every gloas field; the inclusion-list bits start clear.
  carryFields(post.latest_execution_payload_bid, pre.latest_execution_payload_bid);
  // Passes over the bid, whose type differs between the two forks, so the values carried above
  // stay.
  carryState(post, pre, cfg.HEZE_FORK_VERSION);
}

std::array<UpgradeFn, size_t(lastConsensusFork) + 1> forkUpgrades() {
  // Value-initialised, so a fork without an assignment below has a null entry.
  std::array<UpgradeFn, size_t(lastConsensusFork) + 1> fns{};
  fns[size_t(ConsensusFork::altair)] = upgradeForked<phase0::BeaconState, altair::BeaconState>;
  fns[size_t(ConsensusFork::bellatrix)] = upgradeForked<altair::BeaconState, bellatrix::BeaconState>;
  fns[size_t(ConsensusFork::capella)] = upgradeForked<bellatrix::BeaconState, capella::BeaconState>;
  fns[size_t(ConsensusFork::deneb)] = upgradeForked<capella::BeaconState, deneb::BeaconState>;
  fns[size_t(ConsensusFork::electra)] = upgradeForked<deneb::BeaconState, electra::BeaconState>;
  fns[size_t(ConsensusFork::fulu)] = upgradeForked<electra::BeaconState, fulu::BeaconState>;
  fns[size_t(ConsensusFork::gloas)] = upgradeForked<fulu::BeaconState, gloas::BeaconState>;
  fns[size_t(ConsensusFork::heze)] = upgradeForked<gloas::BeaconState, heze::BeaconState>;
  return fns;
}

}  // namespace beacon_chain
