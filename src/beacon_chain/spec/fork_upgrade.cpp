#include "beacon_chain/spec/fork_upgrade.hpp"

#include <algorithm>

#include "beacon_chain/spec/validator.hpp"

namespace beacon_chain {

namespace {

template <size_t N, class T, bool A, bool B>
  requires(A != B)
void carryValue(HashArray<N, T, A>& to, HashArray<N, T, B>& from) {
  to.data = from.data;
  to.hashes = from.hashes;
}
template <class T>
void carryValue(T& to, T& from) {
  to = std::move(from);
}

template <class To, class From>
constexpr bool carriable = std::is_same_v<To, From>;
template <size_t N, class T, bool A, bool B>
constexpr bool carriable<HashArray<N, T, A>, HashArray<N, T, B>> = true;

// Every field of `to` that `from` names alike, with the same value type
// (cached vectors whatever their decode mode), is taken over with its
// cached nodes.
template <class To, class From>
void carryFields(To& to, From& from) {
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
  return Fork{pre.fork.current_version, version, get_current_epoch(pre)};
}

template <class To, class From>
void carryState(To& post, From& pre, const Version& version) {
  const Fork fork = nextFork(pre, version);
  carryFields(post, pre);
  post.fork = fork;
}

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
  auto next = std::make_unique<HashedBeaconState<To>>();
  upgrade_to_next(cfg, stateOf<From>(state).data, cache, next->data);
  state.states = std::move(*next);
}

}  // namespace

Fork altairFork(const RuntimeConfig& cfg) {
  return Fork{cfg.GENESIS_FORK_VERSION, cfg.ALTAIR_FORK_VERSION, cfg.ALTAIR_FORK_EPOCH};
}

void translate_participation(altair::BeaconState& state, const phase0::PendingAttestations& pending) {
  StateCache cache;
  for (const auto& a : pending.data) {
    const AttestationData& data = a.data;
    SVP_ASSERT(data.index < MAX_COMMITTEES_PER_SLOT, "CommitteeIndex out of range");
    const Checkpoint& justified = data.target.epoch == get_current_epoch(state)
                                      ? state.current_justified_checkpoint
                                      : state.previous_justified_checkpoint;
    SVP_ASSERT(data.source == justified, "is_matching_source");
    const bool target = data.target.root == get_block_root(state, data.target.epoch);
    const bool head = target && data.beacon_block_root == get_block_root_at_slot(state, data.slot);
    uint8_t flags = 0;
    if (a.inclusion_delay <= integer_squareroot(SLOTS_PER_EPOCH)) flags |= 1u << TIMELY_SOURCE_FLAG_INDEX;
    if (target && a.inclusion_delay <= SLOTS_PER_EPOCH) flags |= 1u << TIMELY_TARGET_FLAG_INDEX;
    if (head && a.inclusion_delay == 1) flags |= 1u << TIMELY_HEAD_FLAG_INDEX;
    const auto committee = get_beacon_committee(state, data.slot, data.index, cache);
    if (ssz::bitseqs::bitsLen(a.aggregation_bits.bytes) != committee.size()) continue;
    for (size_t k = 0; k < committee.size(); ++k)
      if (bitSet(a.aggregation_bits.bytes, k)) state.previous_epoch_participation.data[committee[k]] |= flags;
  }
}

void upgrade_to_next(const RuntimeConfig& cfg, phase0::BeaconState& pre, StateCache&, altair::BeaconState& post) {
  carryFields(post, pre);
  post.fork = altairFork(cfg);
  const size_t n = post.validators.size();
  SVP_ASSERT(n <= VALIDATOR_REGISTRY_LIMIT, "empty_participation.asList.setLen(pre.validators.len)");
  post.previous_epoch_participation.data.assign(n, 0);
  post.current_epoch_participation.data.assign(n, 0);
  SVP_ASSERT(n <= VALIDATOR_REGISTRY_LIMIT, "inactivity_scores.data.setLen(pre.validators.len)");
  post.inactivity_scores.data.assign(n, 0);
  post.inactivity_scores.resizeCache();
  post.inactivity_scores.clearCache();
  translate_participation(post, pre.previous_epoch_attestations);
  auto committee = get_next_sync_committee(post);
  SVP_ASSERT(committee.isOk(), "next sync committee of the upgraded state");
  post.current_sync_committee = *committee;
  post.next_sync_committee = *committee;
}

void upgrade_to_next(const RuntimeConfig& cfg, altair::BeaconState& pre, StateCache&, bellatrix::BeaconState& post) {
  carryState(post, pre, cfg.BELLATRIX_FORK_VERSION);
}

void upgrade_to_next(const RuntimeConfig& cfg, bellatrix::BeaconState& pre, StateCache&, capella::BeaconState& post) {
  carryState(post, pre, cfg.CAPELLA_FORK_VERSION);
  carryFields(post.latest_execution_payload_header, pre.latest_execution_payload_header);
}

void upgrade_to_next(const RuntimeConfig& cfg, capella::BeaconState& pre, StateCache&, deneb::BeaconState& post) {
  carryState(post, pre, cfg.DENEB_FORK_VERSION);
  carryFields(post.latest_execution_payload_header, pre.latest_execution_payload_header);
}

void upgrade_to_next(const RuntimeConfig& cfg, deneb::BeaconState& pre, StateCache& cache,
                     electra::BeaconState& post) {
  const Epoch epoch = get_current_epoch(pre);
  Epoch earliestExit = compute_activation_exit_epoch(epoch);
  for (const auto& v : pre.validators.data)
    if (v.exit_epoch != FAR_FUTURE_EPOCH) earliestExit = std::max(earliestExit, v.exit_epoch);

  carryState(post, pre, cfg.ELECTRA_FORK_VERSION);
  post.deposit_requests_start_index = ~uint64_t{0};
  post.deposit_balance_to_consume = 0;
  post.earliest_exit_epoch = earliestExit + 1;
  post.earliest_consolidation_epoch = compute_activation_exit_epoch(epoch);

  const Gwei total = get_total_active_balance(post, cache);
  const Gwei churn = std::max(cfg.MIN_PER_EPOCH_CHURN_LIMIT_ELECTRA, total / cfg.CHURN_LIMIT_QUOTIENT);
  const Gwei balanceChurn = churn - churn % EFFECTIVE_BALANCE_INCREMENT;
  post.exit_balance_to_consume = std::min(cfg.MAX_PER_EPOCH_ACTIVATION_EXIT_CHURN_LIMIT, balanceChurn);
  post.consolidation_balance_to_consume = balanceChurn - post.exit_balance_to_consume;

  // Validators not yet activated go back to the deposit queue, earliest
  // eligibility first, then by index.
  std::vector<std::pair<Epoch, size_t>> waiting;
  for (size_t i = 0; i < post.validators.size(); ++i)
    if (post.validators[i].activation_epoch == FAR_FUTURE_EPOCH)
      waiting.emplace_back(post.validators[i].activation_eligibility_epoch, i);
  std::sort(waiting.begin(), waiting.end());
  for (const auto& [eligibility, i] : waiting) {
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
    if (balance <= MIN_ACTIVATION_BALANCE) continue;
    post.balances.set(i, MIN_ACTIVATION_BALANCE);
    queueDeposit(post, i, balance - MIN_ACTIVATION_BALANCE);
  }
}

void upgrade_to_next(const RuntimeConfig& cfg, electra::BeaconState& pre, StateCache& cache, fulu::BeaconState& post) {
  const auto lookahead = initialize_proposer_lookahead(pre, cache);
  carryState(post, pre, cfg.FULU_FORK_VERSION);
  for (size_t i = 0; i < lookahead.size(); ++i) post.proposer_lookahead.set(i, lookahead[i]);
}

std::array<UpgradeFn, size_t(lastConsensusFork) + 1> forkUpgrades() {
  std::array<UpgradeFn, size_t(lastConsensusFork) + 1> fns{};
  fns[size_t(ConsensusFork::altair)] = upgradeForked<phase0::BeaconState, altair::BeaconState>;
  fns[size_t(ConsensusFork::bellatrix)] = upgradeForked<altair::BeaconState, bellatrix::BeaconState>;
  fns[size_t(ConsensusFork::capella)] = upgradeForked<bellatrix::BeaconState, capella::BeaconState>;
  fns[size_t(ConsensusFork::deneb)] = upgradeForked<capella::BeaconState, deneb::BeaconState>;
  fns[size_t(ConsensusFork::electra)] = upgradeForked<deneb::BeaconState, electra::BeaconState>;
  fns[size_t(ConsensusFork::fulu)] = upgradeForked<electra::BeaconState, fulu::BeaconState>;
  return fns;
}

}  // namespace beacon_chain
