// Epoch processing, process_slots and the epoch caches against
// @lodestar/state-transition 1.46.0 (tests/interop/state_transition), on
// states of 16,384 interop validators at the last slot of epoch 255 (so the
// boundary rotates sync committees, historical summaries and eth1 votes):
// slashed, exiting, ejected, pending and consolidating validators, random
// participation, and a second state whose finality lags 5 epochs.
//
// The oracle writes its cases once per build tree, in the layout of the
// official consensus tests (<fork>/<runner>/<handler>/<suite>/<case>/ with
// pre.ssz_snappy, post.ssz_snappy, slots.yaml, meta.yaml), so the official
// cases can run through the same runner.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "beacon_chain/spec/state_transition.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
namespace fs = std::filesystem;

namespace {

// Checks the epoch steps, slot advance and cached lookups of the state transition against cases an
// external oracle has written to disk. The test hands a state type to runFork for each fork name.
// runFork takes the case directory from casesRoot, which runs the oracle at the first call if
// needed. It then compares single steps by handler name through the map from stepsOf, whole
// process_slots runs, and committee, proposer and exit facts. Counts carries the number of cases
// back to the test, so an empty directory fails instead of passing unseen.
const fs::path kCases = fs::path(SVP_BINARY_DIR) / "st_cases";
// Handed to the oracle as one comma-separated argument. The names have to cover the list the test
// loops over, since runFork looks for a directory of that name. Existing cases are renewed by the
// script's write time, not by a change to this list.
const char* kForks = "altair,bellatrix,capella,deneb,electra,fulu";

// Generates the cases unless this tree has them for the current oracle.
const fs::path& casesRoot() {
  // A function-local static, so the lambda runs once per process and later calls reuse its path.
  // That holds for the empty path of a failed oracle run too: the oracle is not started again for
  // the next fork.
  static const fs::path root = [] {
    const fs::path script = fs::path(SVP_INTEROP_DIR) / "state_transition" / "st_oracle.mjs";
    const fs::path stamp = kCases / "complete";
    // The stamp counts as current when it is at least as new as the oracle script, so touching the
    // script is enough to have the cases written again.
    if (!fs::exists(stamp) || fs::last_write_time(stamp) < fs::last_write_time(script)) {
      // Clears the old cases and the old stamp together. A run that breaks off leaves no stamp
      // behind, and the next process starts over instead of mixing two sets of cases.
      fs::remove_all(kCases);
      const auto r =
          svptest::runNode("state_transition/st_oracle.mjs", {"cases", kCases.string(), "16384", kForks}, "", 900);
      if (r.exitCode != 0) {
        ADD_FAILURE() << "oracle failed: " << r.err;
        return fs::path();
      }
      // Written last, after exit code 0, because its presence marks the whole set as complete. The
      // text in it is the oracle's output; the check above reads just the file's existence and
      // time.
      std::ofstream(stamp) << r.out;
    }
    return kCases / "mainnet";
  }();
  return root;
}

// The decoded size is capped at 2^30 bytes. A failed decode is recorded as a non-fatal failure and
// yields an empty vector: gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::vector<uint8_t> readSnappy(const fs::path& p) {
  const auto raw = svptest::readBinaryFile(p);
  auto d = snappy::decode(raw, size_t(1) << 30);
  EXPECT_TRUE(d.isOk()) << p;
  return d.isOk() ? std::move(*d) : std::vector<uint8_t>{};
}

template <class S>
std::unique_ptr<S> readState(const fs::path& p) {
  // Kept on the heap because state objects can be too large for a thread's stack.
  auto s = std::make_unique<S>();
  ssz::readSszValue(readSnappy(p), *s);
  return s;
}

// Hex text instead of the raw digest, so a failed comparison prints two readable roots.
std::string rootHex(const ssz::Eth2Digest& d) { return hashes::toString(d); }

// Names the first differing top-level list so a failure says where.
template <class S>
std::string firstDifference(const S& a, const S& b) {
  // An empty result means that no field differs. Once a name is stored, the test on out.empty()
  // also spares the comparison of the fields after it.
  std::string out;
  serialization::forEachFieldDesc<S>([&](const auto& desc) {
    if (out.empty() && !(desc.of(a) == desc.of(b))) out = std::string(desc.name);
  });
  return out;
}

// One signature for every step, so that functions with different parameters fit in one map; the
// lambdas in stepsOf drop what their step does not take.
template <class S>
using Step = std::function<void(const bc::RuntimeConfig&, S&, bc::StateCache&)>;

// Maps the oracle's handler directory names to the calls under test. The keys must match those
// names exactly, and the set must match the fork: runFork fails on a directory without an entry,
// and its final case count fails on an entry without a directory.
template <class S>
std::map<std::string, Step<S>> stepsOf() {
  constexpr bc::ConsensusFork F = bc::stateFork<S>;
  using Cfg = const bc::RuntimeConfig&;
  // Wraps a step that needs per-validator epoch data. The info is built from the pre-state right
  // before the step, because here no earlier step of the epoch has filled it.
  auto withInfo = [](auto f) {
    return [f](Cfg cfg, S& s, bc::StateCache& c) {
      bc::altair::EpochInfo info;
      bc::init(info, s, c);
      f(cfg, s, c, info);
    };
  };
  std::map<std::string, Step<S>> m;
  m["justification_and_finalization"] = withInfo(
      [](Cfg, S& s, bc::StateCache&, auto& info) { bc::process_justification_and_finalization(s, info.balances, {}); });
  m["inactivity_updates"] =
      withInfo([](Cfg cfg, S& s, bc::StateCache&, auto& info) { bc::process_inactivity_updates(cfg, s, info); });
  m["rewards_and_penalties"] =
      withInfo([](Cfg cfg, S& s, bc::StateCache&, auto& info) { bc::process_rewards_and_penalties(cfg, s, info); });
  m["slashings"] =
      withInfo([](Cfg, S& s, bc::StateCache&, auto& info) { bc::process_slashings(s, info.balances.current_epoch); });
  // A failed ASSERT inside a lambda leaves just the lambda. runFork carries on and still compares
  // the roots.
  m["registry_updates"] = [](Cfg cfg, S& s, bc::StateCache& c) {
    ASSERT_TRUE(bc::process_registry_updates(cfg, s, c).isOk());
  };
  m["effective_balance_updates"] = [](Cfg, S& s, bc::StateCache&) { bc::process_effective_balance_updates(s); };
  m["slashings_reset"] = [](Cfg, S& s, bc::StateCache&) { bc::process_slashings_reset(s); };
  m["randao_mixes_reset"] = [](Cfg, S& s, bc::StateCache&) { bc::process_randao_mixes_reset(s); };
  m["participation_flag_updates"] = [](Cfg, S& s, bc::StateCache&) { bc::process_participation_flag_updates(s); };
  m["sync_committee_updates"] = [](Cfg, S& s, bc::StateCache&) {
    ASSERT_TRUE(bc::process_sync_committee_updates(s).isOk());
  };
  if constexpr (F != bc::ConsensusFork::heze)
    m["eth1_data_reset"] = [](Cfg, S& s, bc::StateCache&) { bc::process_eth1_data_reset(s); };
  // Exactly one of the two historical steps is entered per fork: summaries from capella on, roots
  // before. With if constexpr the call for the other kind of state is not instantiated.
  if constexpr (F >= bc::ConsensusFork::capella)
    m["historical_summaries_update"] = [](Cfg, S& s, bc::StateCache&) {
      ASSERT_TRUE(bc::process_historical_summaries_update(s).isOk());
    };
  else m["historical_roots_update"] = [](Cfg, S& s, bc::StateCache&) { bc::process_historical_roots_update(s); };
  if constexpr (F >= bc::ConsensusFork::electra) {
    m["pending_deposits"] = [](Cfg cfg, S& s, bc::StateCache& c) { bc::process_pending_deposits(cfg, s, c); };
    m["pending_consolidations"] = [](Cfg cfg, S& s, bc::StateCache&) {
      ASSERT_TRUE(bc::process_pending_consolidations(cfg, s).isOk());
    };
  }
  if constexpr (F >= bc::ConsensusFork::fulu)
    m["proposer_lookahead"] = [](Cfg, S& s, bc::StateCache& c) { bc::process_proposer_lookahead(s, c); };
  return m;
}

// Builds a config in which fork f and those before it start at epoch 0 and later ones never start.
// For deneb, k = 0 to 3 give epoch 0 and electra onward get FAR_FUTURE_EPOCH, so crossing an epoch
// in process_slots does not upgrade the state to another type.
bc::RuntimeConfig configFor(bc::ConsensusFork f) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  // The order must follow the ConsensusFork enum from altair on, as entry k is taken as the fork
  // with number k + 1.
  bc::Epoch* epochs[] = {&cfg.ALTAIR_FORK_EPOCH, &cfg.BELLATRIX_FORK_EPOCH, &cfg.CAPELLA_FORK_EPOCH,
                         &cfg.DENEB_FORK_EPOCH,  &cfg.ELECTRA_FORK_EPOCH,   &cfg.FULU_FORK_EPOCH,
                         &cfg.GLOAS_FORK_EPOCH,  &cfg.HEZE_FORK_EPOCH};
  for (size_t k = 0; k < 8; ++k) *epochs[k] = k + 1 <= size_t(f) ? 0 : bc::FAR_FUTURE_EPOCH;
  return cfg;
}

struct Counts {
  int steps = 0, slots = 0, facts = 0;
};

// Runs the three groups of cases for one fork. It returns void so that ASSERT can leave it early;
// the counts gathered so far stay in n, and the test's own checks on them then run as well.
template <class S>
void runFork(const std::string& fork, Counts& n) {
  const fs::path root = casesRoot() / fork;
  ASSERT_TRUE(fs::exists(root)) << root;
  const bc::RuntimeConfig cfg = configFor(bc::stateFork<S>);
  // The map's size is also used for the expected count at the end: altair has 12 steps, so 15
  // cases; fulu has 15, so 18.
  const auto steps = stepsOf<S>();
  for (const auto& handler : fs::directory_iterator(root / "epoch_processing")) {
    const std::string name = handler.path().filename().string();
    const auto it = steps.find(name);
    ASSERT_NE(it, steps.end()) << fork << " " << name;
    for (const auto& c : fs::directory_iterator(handler.path() / "pyspec_tests")) {
      auto state = readState<S>(c.path() / "pre.ssz_snappy");
      const auto post = readState<S>(c.path() / "post.ssz_snappy");
      // A fresh cache per case. Entries are keyed by epoch or slot and not by state, so one kept
      // from another case could answer for the wrong state.
      bc::StateCache cache;
      it->second(cfg, *state, cache);
      EXPECT_EQ(rootHex(ssz::hashTreeRoot(*state)), rootHex(ssz::hashTreeRoot(*post)))
          << fork << " " << name << " " << c.path().filename() << " differs at " << firstDifference(*state, *post);
      ++n.steps;
    }
  }
  for (const auto& c : fs::directory_iterator(root / "sanity" / "slots" / "pyspec_tests")) {
    std::ifstream slotsFile(c.path() / "slots.yaml");
    // Stays 0 if the file cannot be read. The target then equals the current slot, which
    // process_slots refuses without the slotProcessed flag, so a missing file shows up as a
    // failure.
    uint64_t slots = 0;
    slotsFile >> slots;
    auto forked = std::make_unique<bc::ForkedHashedBeaconState>();
    // A reference into the variant, still used after process_slots. It stays valid because
    // configFor rules out a change of fork.
    auto& h = forked->states.template emplace<bc::HashedBeaconState<S>>();
    ssz::readSszValue(readSnappy(c.path() / "pre.ssz_snappy"), h.data);
    // Must be set before the call: process_slots takes the stored root as the pre-state root of
    // the first slot.
    h.root = ssz::hashTreeRoot(h.data);
    const auto post = readState<S>(c.path() / "post.ssz_snappy");
    bc::StateCache cache;
    bc::ForkedEpochInfo info;
    const auto r = bc::process_slots(cfg, *forked, h.data.slot + slots, cache, info, {});
    ASSERT_TRUE(r.isOk()) << r.error();
    // Compares the root stored by process_slots, not a new hash of the data, so a root left stale
    // would be caught too.
    EXPECT_EQ(rootHex(bc::getStateRoot(*forked)), rootHex(ssz::hashTreeRoot(*post)))
        << fork << " " << c.path().filename() << " differs at " << firstDifference(h.data, *post);
    ++n.slots;
  }
  for (const auto& c : fs::directory_iterator(root / "facts" / "core" / "pyspec_tests")) {
    const auto state = readState<S>(c.path() / "pre.ssz_snappy");
    std::ifstream in(c.path() / "facts.json");
    const auto facts = nlohmann::json::parse(in);
    bc::StateCache cache;
    const bc::Epoch epoch = bc::get_current_epoch(*state);
    ASSERT_EQ(facts["epoch"].get<uint64_t>(), epoch);
    EXPECT_EQ(facts["totalActiveBalance"].get<std::string>(),
              std::to_string(bc::get_total_active_balance(*state, cache)));
    EXPECT_EQ(facts["baseRewardPerIncrement"].get<uint64_t>(),
              bc::get_base_reward_per_increment(bc::get_total_active_balance(*state, cache)));
    const uint64_t perSlot = bc::get_committee_count_per_slot(*state, epoch, cache);
    // Runs on across slots, since the oracle's committees form one flat list in slot order. With 2
    // committees a slot, committee 1 of the third slot is entry 2 * 2 + 1 = 5.
    size_t k = 0;
    for (bc::Slot slot = bc::startSlot(epoch); slot < bc::startSlot(epoch + 1); ++slot) {
      for (uint64_t ci = 0; ci < perSlot; ++ci, ++k) {
        const auto members = bc::get_beacon_committee(*state, slot, ci, cache);
        ASSERT_EQ(std::vector<uint32_t>(members.begin(), members.end()),
                  facts["committees"].at(k).get<std::vector<uint32_t>>())
            << fork << " slot " << slot << " committee " << ci;
      }
    }
    // Catches an oracle list that is longer than ours; a shorter one already throws in at(k).
    EXPECT_EQ(k, facts["committees"].size());
    for (uint64_t i = 0; i < bc::SLOTS_PER_EPOCH; ++i) {
      auto at = *state;  // a copy, at each slot of the epoch
      at.slot = bc::startSlot(epoch) + i;
      // A new cache for each slot, so that the second proposer is computed again and not read from
      // what the first lookup stored.
      bc::StateCache c2;
      const auto p = bc::get_beacon_proposer_index(at, c2);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(*p, facts["proposers"].at(i).get<uint32_t>()) << fork << " proposer of slot " << i;
      if (i == 1) break;  // two slots are enough: one computes the whole epoch
    }
    const auto sync = bc::get_sync_committee_cache(*state, cache);
    EXPECT_EQ(std::vector<uint32_t>(sync.current_sync_committee.begin(), sync.current_sync_committee.end()),
              facts["currentSyncCommittee"].get<std::vector<uint32_t>>());
    EXPECT_EQ(std::vector<uint32_t>(sync.next_sync_committee.begin(), sync.next_sync_committee.end()),
              facts["nextSyncCommittee"].get<std::vector<uint32_t>>());
    if constexpr (bc::stateFork<S> < bc::ConsensusFork::electra) {
      // The oracle keeps a full epoch as (epoch + 1, 0); both send the next
      // exit to the same epoch.
      auto q = bc::get_state_exit_queue_info(*state);
      // Brings a full epoch into the oracle's form: with a churn limit of 4, (19, 4) becomes (20,
      // 0).
      if (q.exit_queue_churn >= bc::get_validator_churn_limit(cfg, *state, cache)) q = {q.exit_queue_epoch + 1, 0};
      EXPECT_EQ(q.exit_queue_epoch, facts["exitQueueEpoch"].get<uint64_t>());
      EXPECT_EQ(q.exit_queue_churn, facts["exitQueueChurn"].get<uint64_t>());
    } else {
      // The oracle lists its amounts for these validators in this order, so entry j belongs to
      // idx[j].
      const uint64_t idx[] = {0, 7, 14, 21};
      for (size_t j = 0; j < 4; ++j)
        EXPECT_EQ(std::to_string(bc::get_pending_balance_to_withdraw(*state, idx[j])),
                  facts["pendingBalanceToWithdraw"].at(j).get<std::string>());
    }
    ++n.facts;
  }
  // Every handler of the fork for the base state, three for the leaking one.
  EXPECT_EQ(n.steps, int(steps.size()) + 3) << fork;
}

// One test, so that one process writes the cases (ctest runs test cases
// as processes in parallel).
TEST(StateTransitionOracle, EpochStepsSlotsAndCachesAgree) {
  // The last branch below takes any name not matched before it, so a fork added to this list needs
  // its own branch, or its cases are read as fulu states.
  for (const std::string fork : {"altair", "bellatrix", "capella", "deneb", "electra", "fulu"}) {
    Counts n;
    if (fork == "altair") runFork<bc::altair::BeaconState>(fork, n);
    else if (fork == "bellatrix") runFork<bc::bellatrix::BeaconState>(fork, n);
    else if (fork == "capella") runFork<bc::capella::BeaconState>(fork, n);
    else if (fork == "deneb") runFork<bc::deneb::BeaconState>(fork, n);
    else if (fork == "electra") runFork<bc::electra::BeaconState>(fork, n);
    else runFork<bc::fulu::BeaconState>(fork, n);
    // Guards against missing cases: a loop over an empty directory would otherwise pass without
    // having compared anything.
    EXPECT_GE(n.slots, 3) << fork;
    EXPECT_EQ(n.facts, 2) << fork;
  }
}

}  // namespace
