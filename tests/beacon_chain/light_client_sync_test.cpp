// Header validity, normalized branches, update ranking and data-fork
// migration of light-client objects.

#include <gtest/gtest.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/light_client_sync.hpp"
#include "ssz_serialization/digest.hpp"
#include "strelko/log.hpp"

namespace beacon_chain {
namespace {

// One byte repeated 32 times gives digests that are easy to tell apart.
Eth2Digest filled(uint8_t b) {
  Eth2Digest d;
  d.data.fill(b);
  return d;
}

// The root that `leaf` at `index` of a tree of `depth` levels folds to over `branch`.
Eth2Digest fold(Eth2Digest v, std::span<const Eth2Digest> branch, uint64_t index) {
  // Bit i of the index tells on which side the running value lies at level i: a set bit puts the
  // sibling on the left. Index 9 is 1001 in binary, so the sibling is left, right, right, left
  // from the leaf upwards. An empty branch returns the leaf itself.
  for (size_t i = 0; i < branch.size(); ++i)
    v = ((index >> i) & 1) ? ssz_serialization::digest(branch[i].data, v.data)
                           : ssz_serialization::digest(v.data, branch[i].data);
  return v;
}

// Starts from the mainnet settings and replaces only the fork epochs, with small values in rising
// order. At 32 slots an epoch, capella begins at slot 320, deneb at 640, electra at 960 and gloas
// at 1600.
RuntimeConfig testConfig() {
  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  cfg.ALTAIR_FORK_EPOCH = 1;
  cfg.BELLATRIX_FORK_EPOCH = 2;
  cfg.CAPELLA_FORK_EPOCH = 10;
  cfg.DENEB_FORK_EPOCH = 20;
  cfg.ELECTRA_FORK_EPOCH = 30;
  cfg.FULU_FORK_EPOCH = 40;
  cfg.GLOAS_FORK_EPOCH = 50;
  cfg.HEZE_FORK_EPOCH = FAR_FUTURE_EPOCH;
  return cfg;
}

// A deneb-layout header at `slot` whose branch proves `root` (the root its
// epoch asks for) under its body root.
LcHeader<LCF::Deneb> provenHeader(Slot slot, const RuntimeConfig& cfg) {
  LcHeader<LCF::Deneb> h;
  // The slot has to be set before the root is computed, because the epoch decides which fields are
  // hashed.
  h.beacon.slot = slot;
  h.execution.block_hash = filled(0x42);
  h.execution.block_number = 77;
  h.execution.extra_data.data = {9, 8, 7};
  // Four different siblings, so that a swapped order would change the folded root.
  for (size_t i = 0; i < 4; ++i) h.execution_branch[i] = filled(static_cast<uint8_t>(0x10 + i));
  // The body root is computed last, from the finished execution part and branch. Changing either
  // afterwards, or moving the slot into an era with another root, breaks the proof; the tests rely
  // on this to build invalid headers.
  h.beacon.body_root = fold(get_lc_execution_root(h, cfg), h.execution_branch, 9);
  return h;
}

TEST(LightClientHeaderValidity, ExecutionProofsByEpoch) {
  const RuntimeConfig cfg = testConfig();
  const Slot capellaSlot = 10 * 32, denebSlot = 20 * 32;

  // Below capella only the all-zero execution part is valid, without hashing.
  LcHeader<LCF::Capella> pre;
  // Slot 319 is the last one of epoch 9, just below the capella boundary.
  pre.beacon.slot = capellaSlot - 1;
  EXPECT_TRUE(is_valid_light_client_header(pre, cfg));
  pre.execution.gas_used = 1;
  EXPECT_FALSE(is_valid_light_client_header(pre, cfg));
  // Set back to zero so that the branch entry changed next is the only reason for the refusal.
  pre.execution.gas_used = 0;
  pre.execution_branch[3].data[0] = 1;
  EXPECT_FALSE(is_valid_light_client_header(pre, cfg));

  // In [capella, deneb) the branch proves the 15-field root.
  auto h = provenHeader(capellaSlot, cfg);
  EXPECT_TRUE(is_valid_light_client_header(h, cfg));
  EXPECT_EQ(get_lc_execution_root(h, cfg), ssz_serialization::hashTreeRoot(capellaLayoutOf(h.execution)));
  auto blob = h;
  // The 15-field root has no place for the blob fields, so the branch would still fold to the body
  // root. The header is refused only because these fields must be zero before deneb.
  blob.execution.blob_gas_used = 1;
  EXPECT_FALSE(is_valid_light_client_header(blob, cfg));
  // Moved to a deneb epoch, the same header must prove the 17-field root.
  auto moved = h;
  // Only the slot changes. The body root still commits to the 15-field root, which a deneb epoch
  // no longer accepts.
  moved.beacon.slot = denebSlot;
  EXPECT_FALSE(is_valid_light_client_header(moved, cfg));
  EXPECT_TRUE(is_valid_light_client_header(provenHeader(denebSlot, cfg), cfg));
  // The highest slot falls in the latest era and is checked like any deneb header, without
  // wrapping round.
  EXPECT_TRUE(is_valid_light_client_header(provenHeader(FAR_FUTURE_SLOT, cfg), cfg));
  auto lastByte = provenHeader(denebSlot, cfg);
  // A single flipped bit in the last byte must be enough, so the comparison has to cover the whole
  // digest.
  lastByte.beacon.body_root.data[31] ^= 1;
  EXPECT_FALSE(is_valid_light_client_header(lastByte, cfg));
}

TEST(LightClientHeaderValidity, GloasHeadersFromElectraHeadersProveTheirBlockHash) {
  const RuntimeConfig cfg = testConfig();
  // One slot from each era: 320 in capella, 643 in deneb and 1120 in electra.
  for (Slot slot : {Slot{10 * 32}, Slot{20 * 32 + 3}, Slot{35 * 32}}) {
    SCOPED_TRACE(slot);
    const auto electra = provenHeader(slot, cfg);
    ASSERT_TRUE(is_valid_light_client_header(electra, cfg));
    // The gloas header keeps only the block hash of the execution part, so the upgrade has to
    // extend the branch until it proves that hash under the unchanged body root.
    const auto gloas = upgrade_lc_header_to_gloas(electra, cfg);
    EXPECT_EQ(gloas.execution_block_hash, electra.execution.block_hash);
    EXPECT_TRUE(is_valid_light_client_header(gloas, cfg));
    // Leading digests must stay zero: 2 in the deneb era, 3 in the capella era.
    auto leading = gloas;
    // The last of the leading zeros is the one spoilt: index 2 of three below slot 640, index 1 of
    // two from there on. It lies right beside the real proof, so a count that is one too small
    // would miss it.
    leading.execution_branch[slot < 20 * 32 ? 2 : 1].data[0] = 1;
    EXPECT_FALSE(is_valid_light_client_header(leading, cfg));
  }
  // An empty header upgrades to an empty header, with no branch entries computed for it.
  EXPECT_EQ(upgrade_lc_header_to_gloas(LcHeader<LCF::Electra>{}, cfg), LcHeader<LCF::Gloas>{});
  LcHeader<LCF::Gloas> early;
  // Slot 288 is in epoch 9, before capella, where a header is valid only while its block hash is
  // zero.
  early.beacon.slot = 9 * 32;
  EXPECT_TRUE(is_valid_light_client_header(early, cfg));
  early.execution_block_hash.data[0] = 1;
  EXPECT_FALSE(is_valid_light_client_header(early, cfg));
}

// Generalized index 105 is 64 + 41, which means six levels and index 41. The same six-entry proof
// has to pass as it is and when padded to nine entries.
TEST(LightClientBranches, NormalizedBranchChecks) {
  const Eth2Digest leaf = filled(0x5a);
  std::array<Eth2Digest, 6> proof;
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = filled(static_cast<uint8_t>(i + 1));
  const Eth2Digest root = fold(leaf, proof, 41);  // gindex 105: depth 6, index 41

  // Normalizing pads at the front: three zero digests, then the proof from index 3 on.
  const auto nine = normalize_merkle_branch<9>(proof);
  EXPECT_TRUE(isZero(nine[0]) && isZero(nine[2]) && nine[3] == proof[0]);
  EXPECT_TRUE(is_valid_normalized_merkle_branch(leaf, proof, 105, root));
  EXPECT_TRUE(is_valid_normalized_merkle_branch(leaf, nine, 105, root));
  auto dirty = nine;
  // Entry 2 is padding and plays no part in the fold, so only the rule that padding must be zero
  // refuses this branch.
  dirty[2].data[0] = 1;
  EXPECT_FALSE(is_valid_normalized_merkle_branch(leaf, dirty, 105, root));
  auto badRoot = root;
  badRoot.data[31] ^= 1;
  EXPECT_FALSE(is_valid_normalized_merkle_branch(leaf, proof, 105, badRoot));
  // A proof deeper than the stored branch can only be refused.
  EXPECT_FALSE(is_valid_normalized_merkle_branch(leaf, proof, 735, root));
  EXPECT_FALSE(is_valid_normalized_merkle_branch(leaf, std::span<const Eth2Digest>(), 2946, root));
}

TEST(LightClientRanking, IsBetterData) {
  using M = LightClientUpdateMetadata;
  // One sync committee period in slots (256 epochs of 32 slots), so slot p is the first of period
  // 1.
  const Slot p = 8192;
  // 342 is the smallest supermajority of 512: 342 * 3 = 1026 reaches 512 * 2 = 1024, while 341 * 3
  // = 1023 does not. The attested and signature slots share period 0, which makes the committee
  // relevant.
  const M base{.attested_slot = 100,
               .finalized_slot = 64,
               .signature_slot = 101,
               .has_sync_committee = true,
               .has_finality = true,
               .num_active_participants = 342};
  // Works on a copy, so every case differs from base only in what its lambda sets.
  auto with = [&](auto f) {
    M m = base;
    f(m);
    return m;
  };
  const struct {
    const char* what;
    M a, b;
    bool aBetter, bBetter;
  } cases[] = {
      {"more participants, both supermajority", with([](M& m) { m.num_active_participants = 512; }), base, true, false},
      {"342 beats 341 whatever the flags", base, with([](M& m) {
         m.num_active_participants = 341;
         m.has_finality = true;
       }),
       true, false},
      {"300 beats 200 without supermajority", with([](M& m) {
         // With both sides below a supermajority the participant count is compared first, so the
         // missing committee and finality do not matter.
         m.num_active_participants = 300;
         m.has_sync_committee = false;
         m.has_finality = false;
       }),
       with([](M& m) { m.num_active_participants = 200; }), true, false},
      {"committee across periods is not relevant", with([&](M& m) { m.signature_slot = p; }), base, false, true},
      {"finality wins", base, with([](M& m) { m.has_finality = false; }), true, false},
      {"sync-committee finality wins", base, with([&](M& m) {
         m.attested_slot = p + 1;
         m.signature_slot = p + 2;
         m.finalized_slot = 5;
         m.has_sync_committee = false;
       }),
       true, false},
      {"older attested wins", with([](M& m) { m.attested_slot = 99; }), base, true, false},
      {"then older signature", with([](M& m) {
         m.signature_slot = 100 + 0;
         m.attested_slot = 99;
       }),
       with([](M& m) {
         m.signature_slot = 105;
         m.attested_slot = 99;
       }),
       true, false},
      {"identical", base, base, false, false},
      {"all-ones slots share a period", with([](M& m) {
         // Here all three slots are at the maximum and share a period. The other side keeps
         // signature slot 101, far from its attested slot, so its committee is not relevant and it
         // loses.
         m.attested_slot = FAR_FUTURE_SLOT;
         m.signature_slot = FAR_FUTURE_SLOT;
         m.finalized_slot = FAR_FUTURE_SLOT;
       }),
       with([](M& m) {
         m.attested_slot = FAR_FUTURE_SLOT;
         m.finalized_slot = FAR_FUTURE_SLOT;
       }),
       true, false},
  };
  for (const auto& c : cases) {
    // Each pair is compared both ways round. Identical data must be better in neither direction,
    // which keeps the ranking strict.
    EXPECT_EQ(is_better_data(c.a, c.b), c.aBetter) << c.what;
    EXPECT_EQ(is_better_data(c.b, c.a), c.bBetter) << c.what;
  }
}

TEST(LightClientMigration, LadderAndDowngrade) {
  const RuntimeConfig cfg = testConfig();
  // A forked object starts without any layout. Migrating it gives the default object of the
  // target, whichever layout is asked for.
  ForkedLightClientHeader none;
  migrateToDataFork(none, LCF::Capella, cfg);
  ASSERT_EQ(none.kind(), LCF::Capella);
  EXPECT_EQ(none.data<LCF::Capella>(), LcHeader<LCF::Capella>{});
  ForkedLightClientHeader toGloas;
  migrateToDataFork(toGloas, LCF::Gloas, cfg);
  EXPECT_EQ(toGloas.data<LCF::Gloas>(), LcHeader<LCF::Gloas>{});

  // Electra update to gloas: branches widened with leading zeros.
  LcUpdate<LCF::Electra> u;
  // Distinct non-zero entries, so that the checks below can tell where each one lands.
  for (size_t i = 0; i < 6; ++i) u.next_sync_committee_branch[i] = filled(static_cast<uint8_t>(i + 1));
  for (size_t i = 0; i < 7; ++i) u.finality_branch[i] = filled(static_cast<uint8_t>(i + 20));
  u.sync_aggregate.sync_committee_bits.bytes[0] = 3;
  u.signature_slot = 1234;
  const auto fu = ForkedLightClientUpdate::of<LCF::Electra>(u);
  // This variant returns a migrated copy and leaves its argument as it was, which the next check
  // confirms.
  const auto g = migratingToDataFork(fu, LCF::Gloas, cfg);
  EXPECT_EQ(fu.kind(), LCF::Electra);
  const auto& gu = g.data<LCF::Gloas>();
  // The six old entries now start at index 5, behind five zero digests. The finality branch grows
  // by two, so its old first entry moves to index 2.
  for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(isZero(gu.next_sync_committee_branch[i]));
  EXPECT_EQ(gu.next_sync_committee_branch[5], u.next_sync_committee_branch[0]);
  EXPECT_TRUE(isZero(gu.finality_branch[1]));
  EXPECT_EQ(gu.finality_branch[2], u.finality_branch[0]);
  EXPECT_EQ(gu.sync_aggregate, u.sync_aggregate);
  EXPECT_EQ(gu.signature_slot, 1234u);

  // A newer store migrated down becomes the empty store of the target.
  LcStore<LCF::Deneb> s;
  // The store is given a committee key, a best update and a participant count, so anything carried
  // over would break the comparison with an empty store.
  s.current_sync_committee.aggregate_pubkey.data[0] = 1;
  s.best_valid_update.emplace();
  s.current_max_active_participants = 9;
  auto store = ForkedLightClientStore::of<LCF::Deneb>(s);
  migrateToDataFork(store, LCF::Altair, cfg);
  EXPECT_EQ(store.data<LCF::Altair>(), LcStore<LCF::Altair>{});
  EXPECT_TRUE(isZero(store.data<LCF::Altair>().current_sync_committee));

  // The root cache is not looked at by the zero test.
  SyncCommittee c;
  c.pubkeys.hashes[1].data[0] = 7;
  EXPECT_TRUE(isZero(c));
  LcOptimisticUpdate<LCF::Altair> ou;
  ou.attested_header.beacon.slot = 31;
  // The epoch comes from the attested header here and from the plain header in a bootstrap. Slot
  // 31 still belongs to epoch 0, slot 32 to epoch 1.
  EXPECT_EQ(contextEpoch(ou), 0u);
  LcBootstrap<LCF::Altair> b;
  b.header.beacon.slot = 32;
  EXPECT_EQ(contextEpoch(b), 1u);
  b.header.beacon.slot = FAR_FUTURE_SLOT;
  // The maximum slot maps to the maximum epoch; dividing by 32 would give a far smaller number.
  EXPECT_EQ(contextEpoch(b), FAR_FUTURE_EPOCH);
}

}  // namespace
}  // namespace beacon_chain

namespace beacon_chain {
namespace {

// The property as a log line writes it.
template <class T>
std::string logged(const T& value) {
  // Captures standard output around a single log call, so the log has to write there before the
  // capture is read.
  testing::internal::CaptureStdout();
  SVP_NOTICE("short form", ("v", value));
  std::string line = testing::internal::GetCapturedStdout();
  const auto at = line.find(" v=");
  // Skips the three characters of " v=" and drops the line's final newline, hence the 4: for "x
  // v=7\n", at is 1 and the length is 6 - 1 - 4 = 1. The property must be the last on the line. If
  // it is not found, the whole line is returned and shows up in the failed comparison.
  return at == std::string::npos ? line : line.substr(at + 3, line.size() - at - 4);
}

TEST(LightClientShortLog, HeadersAndUpdates) {
  LcHeader<LCF::Altair> zero;
  EXPECT_EQ(logged(shortLog(zero)),
            "\"(beacon: (slot: 0, proposer_index: 0, parent_root: 00000000, state_root: 00000000))\"");
  LcHeader<LCF::Electra> h;
  h.beacon.slot = 12;
  h.beacon.proposer_index = 7;
  h.beacon.parent_root.data[0] = 0xab;
  // Set although the short form leaves the body root out, so the ff must not appear in the text.
  h.beacon.body_root.data[0] = 0xff;
  // Digests are shortened to their first four bytes. Byte 3 is the last one shown, giving
  // 00000001.
  h.execution.block_hash.data[3] = 0x01;
  EXPECT_EQ(logged(shortLog(h)),
            "\"(beacon: (slot: 12, proposer_index: 7, parent_root: ab000000, state_root: 00000000), "
            "execution_block_hash: 00000001)\"");
  LcUpdate<LCF::Gloas> u;
  u.next_sync_committee_branch[0].data[0] = 1;  // a branch without a committee
  // Four set bits, logged as four participants.
  u.sync_aggregate.sync_committee_bits.bytes[0] = 0x0f;
  u.signature_slot = 13;
  EXPECT_EQ(logged(shortLog(u)),
            "\"(attested: (beacon: (slot: 0, proposer_index: 0, parent_root: 00000000, state_root: 00000000), "
            "execution_block_hash: 00000000), has_next_sync_committee: false, finalized: (beacon: (slot: 0, "
            "proposer_index: 0, parent_root: 00000000, state_root: 00000000), execution_block_hash: 00000000), "
            "num_active_participants: 4, signature_slot: 13)\"");
}

}  // namespace
}  // namespace beacon_chain
