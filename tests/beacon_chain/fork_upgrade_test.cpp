// Fork upgrades. Against @lodestar/state-transition 1.46.0
// (tests/interop/state_transition, "upgrades" cases written once per build
// tree): a phase0 state of 2,048 interop validators with pending
// attestations walked by process_slots through altair, bellatrix, capella,
// deneb and electra (both in one epoch), fulu and one slot into gloas
// (builder deposits onboarded, the JS bid and availability bit aligned to
// the later rules), and a deneb state with
// compounding and not yet activated validators crossed into electra. By
// hand: the altair fork field, the electra exit epoch and the deposits
// handed back to the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "beacon_chain/spec/fork_upgrade.hpp"
#include "curves/bls12_381.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace bc = beacon_chain;
namespace ssz = ssz_serialization;
namespace fs = std::filesystem;

namespace {

constexpr bc::Gwei ETH = 1'000'000'000;
const fs::path kCases = fs::path(SVP_BINARY_DIR) / "st_upgrade_cases";

// The static local runs the generator at most once per process. A failed run is remembered too, as
// an empty path, so the caller has to check for it.
const fs::path& casesRoot() {
  static const fs::path root = [] {
    const fs::path script = fs::path(SVP_INTEROP_DIR) / "state_transition" / "st_oracle.mjs";
    const fs::path stamp = kCases / "complete";
    // Only a stamp at least as new as st_oracle.mjs lets old cases be reused; editing the script
    // therefore regenerates them.
    if (!fs::exists(stamp) || fs::last_write_time(stamp) < fs::last_write_time(script)) {
      // The test walks whatever directories it finds, so leftovers of an interrupted or older run
      // have to go first.
      fs::remove_all(kCases);
      const auto r = svptest::runNode("state_transition/st_oracle.mjs", {"upgrades", kCases.string(), "2048"}, "", 600);
      if (r.exitCode != 0) {
        ADD_FAILURE() << "oracle failed: " << r.err;
        return fs::path();
      }
      // Written last and only after exit code 0, so a run that broke off halfway leaves no stamp
      // and is repeated.
      std::ofstream(stamp) << r.out;
    }
    return kCases / "mainnet";
  }();
  return root;
}

std::vector<uint8_t> readSnappy(const fs::path& p) {
  auto d = snappy::decode(svptest::readBinaryFile(p), size_t(1) << 30);
  EXPECT_TRUE(d.isOk()) << p;
  return d.isOk() ? std::move(*d) : std::vector<uint8_t>{};
}

// An unknown name fails the test but still returns phase0, so the caller carries on with that
// fork.
bc::ConsensusFork forkNamed(const std::string& name) {
  for (size_t k = 0; k <= size_t(bc::lastConsensusFork); ++k)
    if (bc::toString(bc::ConsensusFork(k)) == name) return bc::ConsensusFork(k);
  ADD_FAILURE() << "no fork " << name;
  return bc::ConsensusFork::phase0;
}

template <size_t I = 0>
void emplaceFork(bc::ForkedStates& v, size_t k) {
  if constexpr (I < std::variant_size_v<bc::ForkedStates>) {
    if (I == k) v.emplace<I>();
    else emplaceFork<I + 1>(v, k);
  }
}

// The alternative has to be in place before the bytes are read, because withState passes the
// lambda the type currently held and that type decides the SSZ layout.
std::unique_ptr<bc::ForkedHashedBeaconState> readForked(const fs::path& p, bc::ConsensusFork fork) {
  auto f = std::make_unique<bc::ForkedHashedBeaconState>();
  emplaceFork(f->states, size_t(fork));
  const auto bytes = readSnappy(p);
  bc::withState(*f, [&](auto& h) {
    ssz::readSszValue(bytes, h.data);
    // The bytes decode into data alone, so the root is computed here. For a post state it is the
    // value the test compares against.
    h.root = ssz::hashTreeRoot(h.data);
  });
  return f;
}

// Matches "key: " only at the start of a line: for altair_fork_epoch, the line "altair_fork_epoch:
// 3" gives "3". A missing file or key gives an empty string.
std::string metaValue(const fs::path& dir, const std::string& key) {
  std::ifstream in(dir / "meta.yaml");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  return {};
}

bc::RuntimeConfig configOf(const fs::path& dir) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  const std::pair<const char*, bc::Epoch*> epochs[] = {
      {"altair", &cfg.ALTAIR_FORK_EPOCH},   {"bellatrix", &cfg.BELLATRIX_FORK_EPOCH},
      {"capella", &cfg.CAPELLA_FORK_EPOCH}, {"deneb", &cfg.DENEB_FORK_EPOCH},
      {"electra", &cfg.ELECTRA_FORK_EPOCH}, {"fulu", &cfg.FULU_FORK_EPOCH},
      {"gloas", &cfg.GLOAS_FORK_EPOCH}};
  for (const auto& [name, field] : epochs) {
    // A fork that is absent or "Infinity" in the metadata never comes due. Other text goes to
    // std::stoull, which throws if it does not start with a number.
    const std::string v = metaValue(dir, std::string(name) + "_fork_epoch");
    *field = v.empty() || v == "Infinity" ? bc::FAR_FUTURE_EPOCH : std::stoull(v);
  }
  // The table above has no heze entry, so it is switched off here and no oracle case can cross
  // into it.
  cfg.HEZE_FORK_EPOCH = bc::FAR_FUTURE_EPOCH;
  return cfg;
}

// Names the first differing field so a failure says where.
template <class S>
std::string firstDifference(const S& a, const S& b) {
  std::string out;
  serialization::forEachFieldDesc<S>([&](const auto& desc) {
    // Testing out.empty() first keeps the earliest name and skips the remaining comparisons. An
    // empty result means no visited field differs.
    if (out.empty() && !(desc.of(a) == desc.of(b))) out = std::string(desc.name);
  });
  return out;
}

// One test, so that one process writes the cases.
TEST(ForkUpgradeOracle, ProcessSlotsAcrossForksGivesTheJsStates) {
  const fs::path root = casesRoot();
  // Has to stop the test: directory_iterator throws on an empty path.
  ASSERT_FALSE(root.empty());
  int cases = 0;
  for (const auto& forkDir : fs::directory_iterator(root)) {
    // The directory name gives the fork after the upgrade; the fork before it comes from pre_fork
    // in the case's metadata.
    const bc::ConsensusFork postFork = forkNamed(forkDir.path().filename().string());
    for (const auto& c : fs::directory_iterator(forkDir.path() / "fork" / "fork" / "pyspec_tests")) {
      const std::string name = c.path().filename().string();
      const bc::RuntimeConfig cfg = configOf(c.path());
      auto state = readForked(c.path() / "pre.ssz_snappy", forkNamed(metaValue(c.path(), "pre_fork")));
      auto post = readForked(c.path() / "post.ssz_snappy", postFork);
      if (postFork == bc::ConsensusFork::gloas) {
        // The JS release leaves the availability bit of the upgrade slot set;
        // here the upgrade clears it, as the later rules ask.
        auto& g = std::get<bc::HashedBeaconState<bc::gloas::BeaconState>>(post->states);
        // Bits are counted from the lowest in each byte: bit 42 is byte 5, bit 2, and the mask
        // that clears it is 0xfb.
        const uint64_t bit = bc::startSlot(cfg.GLOAS_FORK_EPOCH) % bc::SLOTS_PER_HISTORICAL_ROOT;
        // Checks that the oracle still sets the bit before it is cleared, so the adjustment cannot
        // outlive its reason unnoticed.
        EXPECT_TRUE((g.data.execution_payload_availability.bytes[bit / 8] >> (bit % 8)) & 1) << name;
        g.data.execution_payload_availability.bytes[bit / 8] &= uint8_t(~(1u << (bit % 8)));
        // It also fills only the bid's block hash and gas limit; here the bid
        // takes the parent hash, parent root, randao, slot and no builder.
        const auto& f = std::get<bc::HashedBeaconState<bc::fulu::BeaconState>>(state->states).data;
        // The expected bid is taken from the fulu pre state, so this has to run before
        // process_slots: afterwards the variant holds gloas and std::get for fulu would throw.
        // Empty slots leave these header fields unchanged, so the values still hold at the
        // upgrade.
        auto& bid = g.data.latest_execution_payload_bid;
        EXPECT_EQ(bid.block_hash, f.latest_execution_payload_header.block_hash) << name;
        bid.parent_block_hash = f.latest_execution_payload_header.parent_hash;
        bid.parent_block_root = f.latest_block_header.parent_root;
        bid.prev_randao = f.latest_execution_payload_header.prev_randao;
        bid.builder_index = ~uint64_t{0};
        bid.slot = f.latest_block_header.slot;
        // readForked hashed the state before these edits, so the old root would no longer match
        // the data.
        g.root = ssz::hashTreeRoot(g.data);
      }
      // Stays 0 if the file cannot be opened, which makes the target the state's own slot.
      uint64_t slots = 0;
      std::ifstream(c.path() / "slots.yaml") >> slots;
      // Cache and epoch info are new for each case, so nothing computed for one state reaches the
      // next.
      bc::StateCache cache;
      bc::ForkedEpochInfo info;
      const auto r = bc::process_slots(cfg, *state, bc::getStateSlot(*state) + slots, cache, info, {});
      ASSERT_TRUE(r.isOk()) << name << ": " << r.error();
      // Has to be fatal, since std::get<H> below throws when the two states hold different forks.
      ASSERT_EQ(state->kind(), postFork) << name;
      bc::withState(*state, [&](auto& h) {
        using H = std::remove_cvref_t<decltype(h)>;
        const auto& want = std::get<H>(post->states);
        EXPECT_EQ(hashes::toString(h.root), hashes::toString(want.root))
            << name << " differs at " << firstDifference(h.data, want.data);
        EXPECT_EQ(h.root, ssz::hashTreeRoot(h.data)) << name;  // the cached root is the state's
        // The lambda is compiled for every fork, and earlier states have no pending_deposits, so a
        // plain if would not compile.
        if constexpr (bc::stateFork<decltype(H::data)> == bc::ConsensusFork::electra) {
          if (name == "deneb_compounding") {
            // Makes sure the case really fills the queue; with few entries, equal roots would say
            // little about the deposits handed back.
            EXPECT_GT(h.data.pending_deposits.size(), 200u);
          }
        }
        if constexpr (bc::stateFork<decltype(H::data)> == bc::ConsensusFork::gloas) {
          // One builder from a signed deposit and its top-up (40 + 5 ETH).
          ASSERT_EQ(h.data.builders.size(), 1u);
          // The size check above leaves only the lambda, which is enough to protect this index;
          // the loop then goes on to the next case.
          EXPECT_EQ(h.data.builders[0].balance, 45 * ETH);
        }
      });
      ++cases;
    }
  }
  // Without a fixed count, an empty or partly filled directory would pass. Adding or dropping a
  // generated case means changing this number.
  EXPECT_EQ(cases, 8);
}

// ---------------------------------------------------------------------------
// By hand.

bc::Validator validator(uint8_t key, uint8_t credential, bc::Gwei eb) {
  bc::Validator v;
  bc::ValidatorPubKey k;
  // The repeated byte tells validators apart but is no real key: with the small values used here
  // the compression flag is clear, so it is not a valid compressed point. Tests that aggregate
  // keys have to replace it.
  k.data.fill(key);
  v.pubkeyData = bc::HashedValidatorPubKey::init(k);
  v.withdrawal_credentials.data[0] = credential;
  v.withdrawal_credentials.data[31] = key;
  v.effective_balance = eb;
  v.activation_eligibility_epoch = 0;
  v.activation_epoch = 0;
  return v;
}

TEST(ForkUpgrade, AltairForkComesFromTheConfigurationWhateverTheStateEpoch) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  cfg.ALTAIR_FORK_EPOCH = 7;
  cfg.GENESIS_FORK_VERSION = bc::versionOf(9, 0, 0, 1);
  cfg.ALTAIR_FORK_VERSION = bc::versionOf(9, 0, 0, 2);
  auto pre = std::make_unique<bc::phase0::BeaconState>();
  // The state is in epoch 100 and its own fork says 55, while the configuration says 7. All three
  // differ, as do the versions, so a value taken from the wrong place shows up.
  pre->slot = 100 * bc::SLOTS_PER_EPOCH + 3;
  pre->fork = {bc::versionOf(1, 1, 1, 1), bc::versionOf(2, 2, 2, 2), 55};
  // Every key the generator's (the sync committee aggregates them).
  bc::ValidatorPubKey g;
  const auto gen = curves::bls12_381::compressG1(curves::bls12_381::g1Generator());
  std::copy(gen.begin(), gen.end(), g.data.begin());
  for (uint8_t i = 0; i < 40; ++i) {
    auto v = validator(i + 1, 0x01, 32 * ETH);
    v.pubkeyData = bc::HashedValidatorPubKey::init(g);
    pre->validators.add(v);
    pre->balances.add(32 * ETH);
  }
  auto post = std::make_unique<bc::altair::BeaconState>();
  bc::StateCache cache;
  bc::upgrade_to_next(cfg, *pre, cache, *post);
  EXPECT_EQ(post->fork, (bc::Fork{cfg.GENESIS_FORK_VERSION, cfg.ALTAIR_FORK_VERSION, 7}));
  // The pre state has no pending attestations to translate, so every flag is zero, with one entry
  // per validator.
  EXPECT_EQ(post->previous_epoch_participation.data, std::vector<uint8_t>(40, 0));
  EXPECT_EQ(post->current_epoch_participation.data.size(), 40u);
  EXPECT_EQ(post->inactivity_scores.data, std::vector<uint64_t>(40, 0));
  EXPECT_EQ(post->validators.size(), 40u);
  // With one key for all validators, the committees match whichever indices are drawn, so this
  // says nothing about the sampling.
  EXPECT_EQ(post->current_sync_committee, post->next_sync_committee);
  EXPECT_EQ(ssz::hashTreeRoot(*post), [&] {
    auto fresh = *post;  // the root from a cleared cache
    fresh.block_roots.clearCache();
    fresh.validators.clearCache();
    fresh.inactivity_scores.clearCache();
    return ssz::hashTreeRoot(fresh);
  }());
}

// A deneb state at epoch 10 with validators exited or not, waiting for
// activation (eligible at epochs 5, 4, 4) and compounding at 40 ETH.
TEST(ForkUpgrade, ElectraExitEpochAndQueuedDeposits) {
  struct Row {
    bc::Epoch exitEpoch;  // of validator 0, far future for none
    bc::Epoch earliestExit;
  };
  // The result is one more than the larger of the latest exit epoch and the activation-exit epoch
  // 10 + 1 + 4 = 15. No exit, or exit 12, gives 15 + 1 = 16; exit 40 gives 41.
  const Row rows[] = {{bc::FAR_FUTURE_EPOCH, 10 + 6}, {12, 10 + 6}, {40, 41}};
  for (const auto& row : rows) {
    auto pre = std::make_unique<bc::deneb::BeaconState>();
    pre->slot = 10 * bc::SLOTS_PER_EPOCH;
    for (uint8_t i = 0; i < 8; ++i) {
      auto v = validator(i + 1, i == 5 ? 0x02 : 0x01, 32 * ETH);
      if (i == 0) v.exit_epoch = row.exitEpoch;
      if (i >= 2 && i <= 4) {
        v.activation_epoch = bc::FAR_FUTURE_EPOCH;
        v.activation_eligibility_epoch = i == 2 ? 5 : 4;
      }
      pre->validators.add(v);
      // Validator 3 holds 17 ETH against an effective balance of 32, which shows that the queued
      // amount comes from the actual balance.
      pre->balances.add(i == 5 ? 40 * ETH : (i == 3 ? 17 * ETH : 32 * ETH));
      // These lists are indexed by validator, so each needs one entry for every validator added.
      pre->previous_epoch_participation.data.push_back(0);
      pre->current_epoch_participation.data.push_back(0);
      pre->inactivity_scores.add(0);
    }
    auto post = std::make_unique<bc::electra::BeaconState>();
    bc::StateCache cache;
    bc::upgrade_to_next(bc::defaultRuntimeConfig, *pre, cache, *post);
    EXPECT_EQ(post->earliest_exit_epoch, row.earliestExit) << row.exitEpoch;
    // The same activation-exit epoch, 10 + 1 + 4, but without the extra one.
    EXPECT_EQ(post->earliest_consolidation_epoch, 15u);
    EXPECT_EQ(post->deposit_requests_start_index, ~uint64_t{0});
    EXPECT_EQ(post->exit_balance_to_consume, 128 * ETH);  // the floor: 256 ETH active
    // The activation and exit limit takes the whole 128 ETH of churn, so 128 - 128 leaves nothing
    // for consolidations.
    EXPECT_EQ(post->consolidation_balance_to_consume, 0u);
    // The exit epoch of validator 0 does not affect the queue, so one row is enough for the checks
    // below.
    if (row.exitEpoch != bc::FAR_FUTURE_EPOCH) continue;
    // Eligibility epoch first, then index: 3, 4, 2; then the excess of 5.
    ASSERT_EQ(post->pending_deposits.size(), 4u);
    const std::pair<size_t, bc::Gwei> queued[] = {{3, 17 * ETH}, {4, 32 * ETH}, {2, 32 * ETH}, {5, 8 * ETH}};
    for (size_t k = 0; k < 4; ++k) {
      const auto& d = post->pending_deposits[k];
      const auto& [index, amount] = queued[k];
      EXPECT_EQ(d.pubkey, post->validators[index].pubkeyData.pubkey()) << k;
      EXPECT_EQ(d.withdrawal_credentials, post->validators[index].withdrawal_credentials) << k;
      EXPECT_EQ(d.amount, amount) << k;
      EXPECT_EQ(d.slot, 0u);
      // 0xc0 followed by zeros is the compressed G2 point at infinity. With slot 0 it marks an
      // entry made by the upgrade, not a deposit that carries a signature.
      EXPECT_EQ(d.signature.data[0], 0xc0);
      EXPECT_TRUE(std::all_of(d.signature.data.begin() + 1, d.signature.data.end(), [](uint8_t b) { return b == 0; }));
    }
    // Their whole balance moved to the queue, so anything left here would count twice.
    for (size_t i : {2, 3, 4}) {
      EXPECT_EQ(post->balances[i], 0u);
      EXPECT_EQ(post->validators[i].effective_balance, 0u);
      EXPECT_EQ(post->validators[i].activation_eligibility_epoch, bc::FAR_FUTURE_EPOCH);
    }
    // 32 ETH stay and 8 ETH are queued, which together make the original 40.
    EXPECT_EQ(post->balances[5], 32 * ETH);
    EXPECT_EQ(post->validators[5].effective_balance, 32 * ETH);
  }
}

// Gloas to heze, hand-derived (not oracle-checked): the fork, the bid's
// gloas fields with clear inclusion-list bits, the gloas fields carried,
// and a root that equals the root of the same state hashed from nothing.
TEST(ForkUpgrade, GloasToHezeKeepsTheBidAndTheQueues) {
  bc::RuntimeConfig cfg = bc::defaultRuntimeConfig;
  cfg.ALTAIR_FORK_EPOCH = cfg.BELLATRIX_FORK_EPOCH = cfg.CAPELLA_FORK_EPOCH = cfg.DENEB_FORK_EPOCH = 0;
  cfg.ELECTRA_FORK_EPOCH = cfg.FULU_FORK_EPOCH = cfg.GLOAS_FORK_EPOCH = 0;
  cfg.HEZE_FORK_EPOCH = 1;
  auto f = std::make_unique<bc::ForkedHashedBeaconState>();
  // g and bid refer into the variant and are invalid once process_slots replaces the gloas
  // alternative.
  auto& g = f->states.emplace<bc::HashedBeaconState<bc::gloas::BeaconState>>().data;
  // Last slot of epoch 0. Going to 33 crosses the boundary at 32, where the epoch step and the
  // upgrade run, and then one slot in heze.
  g.slot = 31;
  g.fork = {cfg.FULU_FORK_VERSION, cfg.GLOAS_FORK_VERSION, 0};
  auto& bid = g.latest_execution_payload_bid;
  bid.parent_block_hash.data.fill(1);
  bid.block_hash.data.fill(2);
  bid.fee_recipient.data.fill(3);
  bid.gas_limit = 30'000'000;
  bid.builder_index = 4;
  bid.slot = 30;
  bid.value = 5 * ETH;
  bid.execution_payment = 6;
  bid.execution_requests_root.data.fill(7);
  g.latest_block_hash.data.fill(2);
  g.next_withdrawal_builder_index = 9;
  g.execution_payload_availability.bytes.fill(0xa5);
  g.deposit_requests_start_index = 11;
  bc::electra::PendingDeposit d;
  d.amount = 3 * ETH;
  d.slot = 1000;  // not finalized: stays queued
  g.pending_deposits.add(d);
  for (uint8_t i = 0; i < 64; ++i) {  // committees for the gloas epoch step
    auto v = validator(i + 1, 0x01, 32 * ETH);
    v.pubkeyData.value.reset();
    g.validators.add(v);
    g.balances.add(32 * ETH);
    g.previous_epoch_participation.data.push_back(0);
    g.current_epoch_participation.data.push_back(0);
    g.inactivity_scores.add(0);
  }
  // A copy, not a reference, because the comparisons below run after the gloas state is gone.
  const auto gloasBid = bid;
  // Comes after the last edit to g; a later change would leave the root stale.
  bc::withState(*f, [](auto& h) { h.root = ssz::hashTreeRoot(h.data); });

  bc::StateCache cache;
  bc::ForkedEpochInfo info;
  ASSERT_TRUE(bc::process_slots(cfg, *f, 33, cache, info, {}).isOk());
  ASSERT_EQ(f->kind(), bc::ConsensusFork::heze);
  const auto& z = bc::stateOf<bc::heze::BeaconState>(*f).data;
  EXPECT_EQ(z.slot, 33u);
  EXPECT_EQ(z.fork, (bc::Fork{cfg.GLOAS_FORK_VERSION, cfg.HEZE_FORK_VERSION, 1}));
  const auto& zb = z.latest_execution_payload_bid;
  EXPECT_EQ(zb.parent_block_hash, gloasBid.parent_block_hash);
  EXPECT_EQ(zb.block_hash, gloasBid.block_hash);
  EXPECT_EQ(zb.fee_recipient, gloasBid.fee_recipient);
  EXPECT_EQ(zb.gas_limit, gloasBid.gas_limit);
  EXPECT_EQ(zb.builder_index, 4u);
  EXPECT_EQ(zb.slot, 30u);
  EXPECT_EQ(zb.value, 5 * ETH);
  EXPECT_EQ(zb.execution_payment, 6u);
  EXPECT_EQ(zb.execution_requests_root, gloasBid.execution_requests_root);
  EXPECT_EQ(zb.inclusion_list_bits, bc::BitArray<16>{});
  EXPECT_EQ(z.latest_block_hash, gloasBid.block_hash);
  EXPECT_EQ(z.next_withdrawal_builder_index, 9u);
  ASSERT_EQ(z.pending_deposits.size(), 1u);
  EXPECT_EQ(z.pending_deposits[0].amount, 3 * ETH);
  // Encoding and decoding carries over only field values, so this root cannot reuse hashes cached
  // during the upgrade.
  auto fresh = std::make_unique<bc::heze::BeaconState>();
  ssz::readSszValue(ssz::encode(z), *fresh);
  EXPECT_EQ(bc::getStateRoot(*f), ssz::hashTreeRoot(*fresh));
}

}  // namespace
