// The light-client processor's intake: verdicts and the changes they report,
// the clock before genesis, resets and restored checkpoints, forced updates.

#include <gtest/gtest.h>

#include "beacon_chain/light_client/light_client_processor.hpp"
#include "beacon_chain/networking/network_metadata.hpp"
#include "ssz_serialization/digest.hpp"
#include "verified_proxy/lc_signed_chain.hpp"

namespace beacon_chain {
namespace {

using E = LightClientVerifierError;

// Builds the same committee on every call, from made-up bytes that are non-zero and can be hashed
// but cannot verify a signature. The cast keeps the low byte of the index, so entries 1 and 257
// are equal.
SyncCommittee someCommittee() {
  SyncCommittee c;
  for (size_t i = 0; i < c.pubkeys.data.size(); ++i) c.pubkeys.data[i].data[1] = static_cast<uint8_t>(i);
  c.aggregate_pubkey.data[0] = 0xc0;
  return c;
}

// An altair bootstrap at `slot` whose branch proves its committee.
LcBootstrap<LCF::Altair> altairBootstrap(Slot slot) {
  LcBootstrap<LCF::Altair> b;
  b.header.beacon.slot = slot;
  b.header.beacon.proposer_index = 3;
  b.current_sync_committee = someCommittee();
  // Folds the committee's root up five levels to the state root. The bits of 22 (binary 10110),
  // lowest first, give the side at each level: at levels 0 and 3 the running hash is the left
  // input, at levels 1, 2 and 4 it is the right one. Changing the committee or a branch node
  // afterwards breaks the proof.
  Eth2Digest v = ssz_serialization::hashTreeRoot(b.current_sync_committee);
  for (size_t i = 0; i < 5; ++i) {
    b.current_sync_committee_branch[i].data.fill(static_cast<uint8_t>(i + 1));
    v = ((22 >> i) & 1) ? ssz_serialization::digest(b.current_sync_committee_branch[i].data, v.data)
                        : ssz_serialization::digest(v.data, b.current_sync_committee_branch[i].data);
  }
  // Set last, because the header's own root, which callers use as the trusted root, covers the
  // state root.
  b.header.beacon.state_root = v;
  return b;
}

// Every change an object can report.
constexpr LcStoreChanges kAllChanged{.initialized = true, .optimisticHeader = true, .finalizedHeader = true};

// One processor with a clock and trusted root that a test moves by hand between objects. The
// processor gets its copy of cfg in the constructor, so later changes to cfg do not reach it.
struct Rig {
  RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  // 1000 s after genesis, which lies in slot 83.
  int64_t wallNs = 1'000'000'000'000;
  // Empty until a test sets it; a bootstrap fed before that is refused with MissingParent.
  results::Opt<Eth2Digest> trusted;
  std::shared_ptr<LightClientProcessor> p;

  // With 32 slots per epoch, capella starts at slot 32000, deneb at 64000 and electra at 96000;
  // the tests choose their slots around these limits. Passing false for altairAtGenesis keeps
  // mainnet's altair epoch, which leaves epoch 0 in phase0.
  explicit Rig(LightClientFinalizationMode mode = LightClientFinalizationMode::Strict, bool altairAtGenesis = true) {
    if (altairAtGenesis) cfg.ALTAIR_FORK_EPOCH = 0;
    cfg.BELLATRIX_FORK_EPOCH = cfg.CAPELLA_FORK_EPOCH = 1000;
    cfg.DENEB_FORK_EPOCH = 2000;
    cfg.ELECTRA_FORK_EPOCH = 3000;
    LightClientProcessorSettings s;
    s.cfg = cfg;
    s.finalizationMode = mode;
    p = LightClientProcessor::init(std::move(s));
  }
  LcVerdict add(const ForkedLightClientBootstrap& obj) { return p->addObject(obj, BeaconTime{wallNs}, trusted); }
  // Overload resolution prefers the plain function above for bootstraps, so this template takes
  // the update kinds, which need no trusted root.
  template <class Update>
  LcVerdict add(const Update& obj) {
    return p->addObject(obj, BeaconTime{wallNs});
  }
  template <class Obj>
  std::string feed(const Obj& obj) {
    const LcVerdict v = add(obj);
    return v ? "ok" : std::string(toString(v.error()));
  }
};

TEST(LightClientProcessor, BootstrapVerdictsAndWhatTheyChange) {
  const auto b = altairBootstrap(64);
  const auto fb = ForkedLightClientBootstrap::of<LCF::Altair>(b);
  Rig r;
  EXPECT_EQ(r.feed(fb), "MissingParent");  // no trusted root
  r.trusted = results::some(ssz_serialization::hashTreeRoot(b.header.beacon));
  // Flips one bit of the trusted root; the same XOR two lines further on restores it.
  r.trusted->data[0] ^= 1;
  EXPECT_EQ(r.feed(fb), "Invalid");
  r.trusted->data[0] ^= 1;
  auto broken = b;
  // The header is untouched and its root still matches the trusted one, so this refusal comes from
  // the committee's proof.
  broken.current_sync_committee_branch[2].data[0] ^= 1;
  EXPECT_EQ(r.feed(ForkedLightClientBootstrap::of<LCF::Altair>(broken)), "Invalid");
  EXPECT_EQ(r.p->store()->kind(), LCF::None);

  const LcVerdict booted = r.add(fb);
  ASSERT_TRUE(booted);
  EXPECT_EQ(booted.value(), kAllChanged);
  const auto& s = r.p->store()->data<LCF::Altair>();
  EXPECT_EQ(s.finalized_header, b.header);
  EXPECT_EQ(s.optimistic_header, b.header);
  EXPECT_TRUE(isZero(s.next_sync_committee));

  EXPECT_EQ(r.feed(fb), "Duplicate");
  // A default object has kind None and is Invalid even though the store is initialised by now.
  EXPECT_EQ(r.feed(ForkedLightClientBootstrap{}), "Invalid");
  EXPECT_EQ(r.feed(ForkedLightClientUpdate{}), "Invalid");
  EXPECT_EQ(r.p->store()->data<LCF::Altair>().finalized_header, b.header);
}

TEST(LightClientProcessor, UpdatesBeforeABootstrapAndNewerDataForks) {
  Rig r;
  LcUpdate<LCF::Capella> u;
  u.attested_header.beacon.slot = 30000;  // before capella: no execution proof needed
  u.signature_slot = 30001;
  // One participant is enough to get past the participation check, which would otherwise answer
  // Invalid.
  u.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  const auto fu = ForkedLightClientUpdate::of<LCF::Capella>(u);
  // The clock stands at slot 83, far behind signature slot 30001, yet the verdict is
  // MissingParent: the lack of a bootstrap is reported ahead of the clock.
  EXPECT_EQ(r.feed(fu), "MissingParent");
  r.trusted = results::some(ssz_serialization::hashTreeRoot(altairBootstrap(64).header.beacon));
  ASSERT_EQ(r.feed(ForkedLightClientBootstrap::of<LCF::Altair>(altairBootstrap(64))), "ok");
  // Rejected (its signature period is unknown), yet the store stays migrated.
  r.wallNs = 40000 * 12'000'000'000LL;
  // The store's header at slot 64 is in period 0 and its next committee is unknown, while 30001 /
  // 8192 puts the signature in period 3.
  EXPECT_EQ(r.feed(fu), "MissingParent");
  EXPECT_EQ(r.p->store()->kind(), LCF::Capella);
  EXPECT_EQ(r.p->store()->data<LCF::Capella>().finalized_header.beacon.slot, 64u);
  // An altair object meets the capella store in its upgraded form.
  LcOptimisticUpdate<LCF::Altair> o;
  // Slots 100 and 101 stay in the store's period 0, so its current committee is the one that
  // judges the signature.
  o.attested_header.beacon.slot = 100;
  o.signature_slot = 101;
  EXPECT_EQ(r.feed(ForkedLightClientOptimisticUpdate::of<LCF::Altair>(o)), "Invalid");  // no participant
  o.sync_aggregate.sync_committee_bits.bytes[0] = 1;
  r.wallNs = 100 * 12'000'000'000LL;
  EXPECT_EQ(r.feed(ForkedLightClientOptimisticUpdate::of<LCF::Altair>(o)), "UnviableFork");  // signed ahead
  r.wallNs = 101 * 12'000'000'000LL;
  EXPECT_EQ(r.feed(ForkedLightClientOptimisticUpdate::of<LCF::Altair>(o)), "UnviableFork");  // bad signature
  // Judged at its signature slot, the older object meets the store in its
  // upgraded form too: its signature is what refuses it.
  EXPECT_EQ(r.p->verdictAtSignatureSlot(ForkedLightClientOptimisticUpdate::of<LCF::Altair>(o)).error(),
            E::UnviableFork);
}

// The verdict on an update were the clock at its signature slot: ok for
// the chain's update, which a clock behind refuses, and the update's own
// fault for one broken or out of the store's periods; the store is left as
// it was. The signature covers its slot's fork alone: a signature slot a
// server moved within the fork and period passes.
TEST(LightClientProcessor, AVerdictAtTheSignatureSlotIsTheUpdatesOwnAndChangesNothing) {
  // The schedule is mainnet's own here, not the shortened one of Rig, because the chain is signed
  // under the same configuration.
  const RuntimeConfig cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  const lcsigned::Chain chain(cfg, Eth2Digest{});
  // The 64th slot after the start of period 800. The offset matters below, where signature slots
  // are moved within the period and out of it.
  const Slot boot = 800 * 8192 + 64;  // capella
  LightClientProcessorSettings s;
  s.cfg = cfg;
  auto p = LightClientProcessor::init(std::move(s));
  Eth2Digest root;
  // The call also supplies the block root, which the next line passes as the trusted root.
  const auto bootstrap = chain.bootstrap(boot, root);
  ASSERT_TRUE(p->addObject(bootstrap, startBeaconTime(boot, cfg.timeParams), results::some(root)));
  const auto head = chain.optimistic(boot + 72, SYNC_COMMITTEE_SIZE, 0xc0);
  const auto finality = chain.finality(boot + 72, boot + 32, SYNC_COMMITTEE_SIZE, 0xd0);
  // The verdict is a function rather than a value, so it is computed inside the loop, after the
  // store has been copied for comparison.
  struct Case {
    const char* what;
    std::function<LcResult()> verdict;
    std::optional<E> expected;  // none: ok
  };
  // boot + 500 is 564 slots into period 800 and still falls to the known committee. boot + 8192 is
  // 64 slots into period 801, whose committee the store has not learned from the bootstrap.
  auto moved = [&](Slot signatureSlot) {
    auto u = head;
    u.data<LCF::Capella>().signature_slot = signatureSlot;
    return p->verdictAtSignatureSlot(u);
  };
  const Case cases[] = {
      {"the chain's head", [&] { return p->verdictAtSignatureSlot(head); }, std::nullopt},
      {"its finality update", [&] { return p->verdictAtSignatureSlot(finality); }, std::nullopt},
      {"its signature slot moved within the period", [&] { return moved(boot + 500); }, std::nullopt},
      {"its signature slot moved into the next period", [&] { return moved(boot + 8192); }, E::MissingParent},
      {"its signature altered",
       [&] {
         // Works on a copy, so the head shared by the other cases keeps its valid signature.
         auto u = head;
         u.data<LCF::Capella>().sync_aggregate.sync_committee_signature.data[7] ^= 1;
         return p->verdictAtSignatureSlot(u);
       },
       E::UnviableFork},
      {"a finality branch altered",
       [&] {
         auto u = finality;
         u.data<LCF::Capella>().finality_branch[0].data[0] ^= 1;
         return p->verdictAtSignatureSlot(u);
       },
       E::Invalid},
  };
  // A copy, not a reference: a reference would compare the store with itself. It is taken before
  // the refused addObject, so the loop also shows that this refusal changed nothing.
  const LcStore<LCF::Capella> before = p->store()->data<LCF::Capella>();
  // The clock's slot is the bootstrap's: the store refuses the head.
  EXPECT_EQ(p->addObject(head, startBeaconTime(boot, cfg.timeParams)).error(), E::UnviableFork);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LcResult v = c.verdict();
    if (c.expected) EXPECT_EQ(v.error(), *c.expected);
    else EXPECT_TRUE(v.isOk()) << toString(v.error());
    EXPECT_TRUE(p->store()->data<LCF::Capella>() == before);
  }
}

TEST(LightClientProcessor, ClockBeforeGenesisRefusesTheObjectWithoutExiting) {
  Rig r;
  // One nanosecond before genesis.
  r.wallNs = -1;
  const auto b = altairBootstrap(64);
  r.trusted = results::some(ssz_serialization::hashTreeRoot(b.header.beacon));
  // The trusted root matches and the branch is valid, so the clock alone causes the refusal.
  EXPECT_EQ(r.feed(ForkedLightClientBootstrap::of<LCF::Altair>(b)), "UnviableFork");
  // An object of kind None is otherwise Invalid; here the clock is judged first.
  EXPECT_EQ(r.feed(ForkedLightClientFinalityUpdate{}), "UnviableFork");
  // The genesis bootstrap of a network that starts in altair goes through.
  const auto g = altairBootstrap(0);
  r.trusted = results::some(ssz_serialization::hashTreeRoot(g.header.beacon));
  EXPECT_EQ(r.feed(ForkedLightClientBootstrap::of<LCF::Altair>(g)), "ok");
  // In this configuration epoch 0 is phase0, so the genesis bootstrap gets no exception before
  // genesis.
  Rig later(LightClientFinalizationMode::Strict, false);
  later.wallNs = -1;
  later.trusted = r.trusted;
  EXPECT_EQ(later.feed(ForkedLightClientBootstrap::of<LCF::Altair>(g)), "UnviableFork");
  // Exactly genesis counts as after it.
  later.wallNs = 0;
  EXPECT_EQ(later.feed(ForkedLightClientBootstrap::of<LCF::Altair>(g)), "Invalid");  // phase0 epoch there
}

TEST(LightClientProcessor, ResetToFinalizedHeader) {
  Rig r;
  LcHeader<LCF::Capella> h;
  // Slot 33000 is in epoch 1031, after capella's start, and the header carries no execution proof.
  // The reset takes it all the same, while restoreCheckpoint refuses such a header.
  h.beacon.slot = 33000;
  const auto fh = ForkedLightClientHeader::of<LCF::Capella>(h);
  EXPECT_EQ(r.p->resetToFinalizedHeader(fh, someCommittee()), kAllChanged);
  ASSERT_EQ(r.p->store()->kind(), LCF::Capella);
  EXPECT_EQ(r.p->store()->data<LCF::Capella>().optimistic_header, h);

  // Planted by hand to show that a reset to the same header reports no change and still clears the
  // next committee. An empty report therefore does not mean that the store was left alone.
  r.p->store()->data<LCF::Capella>().next_sync_committee = someCommittee();
  EXPECT_EQ(r.p->resetToFinalizedHeader(fh, someCommittee()), LcStoreChanges{});
  EXPECT_TRUE(isZero(r.p->store()->data<LCF::Capella>().next_sync_committee));

  // Same beacon block in deneb form: equal after migration, so no change.
  EXPECT_EQ(r.p->resetToFinalizedHeader(ForkedLightClientHeader::of<LCF::Deneb>(upgrade_lc_header_to_deneb(h)),
                                        someCommittee()),
            LcStoreChanges{});
  // Back down to capella: the old headers are of a later data fork.
  LcHeader<LCF::Capella> other = h;
  other.beacon.slot = 34000;
  EXPECT_EQ(r.p->resetToFinalizedHeader(ForkedLightClientHeader::of<LCF::Capella>(other), someCommittee()),
            LcStoreChanges{});
  EXPECT_EQ(r.p->store()->kind(), LCF::Capella);
  // Another block in the same data fork changes both headers.
  other.beacon.slot = 35000;
  EXPECT_EQ(r.p->resetToFinalizedHeader(ForkedLightClientHeader::of<LCF::Capella>(other), someCommittee()),
            (LcStoreChanges{.initialized = false, .optimisticHeader = true, .finalizedHeader = true}));
  // Resetting to a header of kind None empties the store and reports no change, so a caller cannot
  // tell this from the returned flags.
  EXPECT_EQ(r.p->resetToFinalizedHeader(ForkedLightClientHeader{}, someCommittee()), LcStoreChanges{});
  EXPECT_EQ(r.p->store()->kind(), LCF::None);
  // Initialised again after the reset to nothing.
  EXPECT_EQ(r.p->resetToFinalizedHeader(fh, someCommittee()), kAllChanged);
}

TEST(LightClientProcessor, RestoredCheckpointMustBeValidAndNotAhead) {
  Rig r;
  // Slot 40000 exactly, so the header at slot 40001 below is ahead by a single slot.
  const BeaconTime wall{40000 * 12'000'000'000LL};
  LcHeader<LCF::Capella> invalid;
  invalid.beacon.slot = 33000;  // capella epoch, but no execution proof
  EXPECT_FALSE(r.p->restoreCheckpoint(ForkedLightClientHeader::of<LCF::Capella>(invalid), someCommittee(), wall));
  LcHeader<LCF::Altair> ahead;
  ahead.beacon.slot = 40001;
  EXPECT_FALSE(r.p->restoreCheckpoint(ForkedLightClientHeader::of<LCF::Altair>(ahead), someCommittee(), wall));
  EXPECT_FALSE(r.p->restoreCheckpoint(ForkedLightClientHeader{}, someCommittee(), wall));
  LcHeader<LCF::Altair> empty;
  empty.beacon.slot = 100;
  // The header would pass at this slot; the all-zero committee is what gets it refused.
  EXPECT_FALSE(r.p->restoreCheckpoint(ForkedLightClientHeader::of<LCF::Altair>(empty), SyncCommittee{}, wall));
  // None of the four refusals may have initialised the store.
  EXPECT_EQ(r.p->store()->kind(), LCF::None);
  LcHeader<LCF::Capella> early;
  early.beacon.slot = 31000;  // before capella: the all-zero execution part is valid
  EXPECT_EQ(r.p->restoreCheckpoint(ForkedLightClientHeader::of<LCF::Capella>(early), someCommittee(), wall),
            results::some(kAllChanged));
  EXPECT_EQ(r.p->store()->kind(), LCF::Capella);
}

TEST(LightClientForceUpdate, Rule) {
  // Builds a store finalized at slot 100 with a best update attested at slot 200. The participant
  // count and the update's finalized slot are what select the outcome of a forced update.
  auto storeWithBest = [](uint64_t participants, Slot bestFinalized) {
    LcStore<LCF::Altair> s;
    s.finalized_header.beacon.slot = 100;
    s.optimistic_header.beacon.slot = 150;
    s.next_sync_committee = someCommittee();
    LcUpdate<LCF::Altair> best;
    best.attested_header.beacon.slot = 200;
    best.finalized_header.beacon.slot = bestFinalized;
    // Sets the lowest bits first: 342 participants fill bytes 0 to 41 and six bits of byte 42.
    for (uint64_t i = 0; i < participants; ++i) best.sync_aggregate.sync_committee_bits.bytes[i / 8] |= 1 << (i % 8);
    s.best_valid_update = best;
    return s;
  };
  LcStore<LCF::Altair> empty;
  // The clock is far past the timeout, but without a best update there is nothing to apply.
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(empty, 1'000'000), ForceUpdateOutcome::NotApplied);
  // 342 of 512 is the smallest two-thirds majority: 342 * 3 = 1026 reaches 512 * 2 = 1024, while
  // 341 * 3 = 1023, used below, does not.
  auto s = storeWithBest(342, 100);
  // The finalized slot plus 8192 is still within the timeout; the clock must be strictly later.
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(s, 100 + 8192), ForceUpdateOutcome::NotApplied);
  EXPECT_TRUE(s.best_valid_update.has_value());
  // One slot later the attested header replaces the equal finalized one.
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(s, 100 + 8193),
            ForceUpdateOutcome::AppliedWithoutFinality);
  EXPECT_EQ(s.finalized_header.beacon.slot, 200u);
  // The optimistic header was at 150 and is pulled along, so that it does not fall behind the
  // finalized one.
  EXPECT_EQ(s.optimistic_header.beacon.slot, 200u);
  EXPECT_FALSE(s.best_valid_update.has_value());
  // The timeout has passed again, as 9100 is more than 200 + 8192, but the first forced update
  // used up the best update.
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(s, 100 + 9000), ForceUpdateOutcome::NotApplied);

  auto weak = storeWithBest(341, 120);
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(weak, 100 + 8193),
            ForceUpdateOutcome::AppliedWithoutSupermajority);
  EXPECT_EQ(weak.finalized_header.beacon.slot, 120u);  // newer: applied unchanged
  // The new finalized slot 120 is below the optimistic 150, so the optimistic header stays.
  EXPECT_EQ(weak.optimistic_header.beacon.slot, 150u);

  // Both of the update's headers, at 50 and 90, are older than the finalized slot 100. Nothing can
  // be applied, yet the update is still dropped.
  auto stale = storeWithBest(512, 50);
  stale.best_valid_update->attested_header.beacon.slot = 90;
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(stale, 100 + 8193), ForceUpdateOutcome::NotApplied);
  EXPECT_FALSE(stale.best_valid_update.has_value());
  auto far = storeWithBest(512, 50);
  // Just 10 slots lie between the finalized header and the clock passed in, far short of the 8192
  // needed.
  far.finalized_header.beacon.slot = FAR_FUTURE_SLOT - 10;
  EXPECT_EQ(process_light_client_store_force_update<LCF::Altair>(far, FAR_FUTURE_SLOT), ForceUpdateOutcome::NotApplied);
}

}  // namespace
}  // namespace beacon_chain

#include <filesystem>

#include "beacon_chain/sszdump.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

namespace fs = std::filesystem;

// A missing directory gives an empty list rather than an exception. The names are sorted because
// directory iteration has no specified order.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LightClientDump, NamesAndContents) {
  LcUpdate<LCF::Capella> u;
  u.attested_header.beacon.slot = 640;
  const std::string root = shortLog(ssz_serialization::hashTreeRoot(u.attested_header.beacon));
  // Cuts off the last dash and the hash after it. That hash covers the whole object and changes
  // with each edit below, while the slot and block root in front stay the same.
  auto suffix = [&](const LcUpdate<LCF::Capella>& x) {
    const std::string n = dumpFileName(x);
    return n.substr(0, n.rfind('-'));
  };
  EXPECT_EQ(suffix(u), "update-640-" + root + "-xx");
  // A single non-zero byte anywhere in a branch counts as present: this one turns the second flag
  // from x to f, and the committee branch below turns the first from x to s.
  u.finality_branch[5].data[31] = 1;
  EXPECT_EQ(suffix(u), "update-640-" + root + "-xf");
  u.next_sync_committee_branch[0].data[0] = 1;
  EXPECT_EQ(suffix(u), "update-640-" + root + "-sf");
  LcOptimisticUpdate<LCF::Gloas> o;
  o.attested_header.beacon.slot = 7;
  const std::string on = dumpFileName(o);
  // An optimistic update has no flags, which leaves two dashes in a row before the object's hash.
  EXPECT_EQ(on.substr(0, on.find("--") + 2),
            "optimistic-update-7-" + shortLog(ssz_serialization::hashTreeRoot(o.attested_header.beacon)) + "--");
  // A finality update has a single flag, x while its branch is all zero.
  LcFinalityUpdate<LCF::Electra> f;
  EXPECT_NE(dumpFileName(f).find("-x-"), std::string::npos);

  // The process id keeps test processes that run at the same time out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("svp_dump_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  LcBootstrap<LCF::Altair> b;
  dump(dir.string(), b);
  const auto names = filesIn(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "bootstrap-0-" + shortLog(ssz_serialization::hashTreeRoot(b.header.beacon)) + "-" +
                          shortLog(ssz_serialization::hashTreeRoot(b)) + ".ssz");
  const auto bytes = svptest::readBinaryFile(dir / names[0]);
  // The header takes 112 bytes, the committee 513 keys of 48 bytes = 24624, and the branch 5 * 32
  // = 160, together 24896.
  EXPECT_EQ(bytes.size(), 24896u);
  EXPECT_EQ(ssz_serialization::decode<LcBootstrap<LCF::Altair>>(bytes), b);
  dump((dir / "missing").string(), b);  // logged, no file, no error
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(LightClientDump, ProcessorDumpsInvalidAndIncomingObjectsOnly) {
  const fs::path base = fs::temp_directory_path() / ("svp_pdump_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // Both directories must exist before objects are fed, because a dump into a missing directory
  // writes nothing.
  fs::create_directories(base / "invalid");
  fs::create_directories(base / "incoming");
  LightClientProcessorSettings s;
  s.cfg = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  s.dumpEnabled = true;
  s.dumpDirInvalid = (base / "invalid").string();
  s.dumpDirIncoming = (base / "incoming").string();
  auto p = LightClientProcessor::init(std::move(s));
  // A bootstrap that does not match the trusted root: Invalid.
  EXPECT_EQ(p->addObject(ForkedLightClientBootstrap::of<LCF::Altair>(altairBootstrap(64)), BeaconTime{},
                         results::some(Eth2Digest{}))
                .error(),
            E::Invalid);
  // An update before any bootstrap: MissingParent.
  EXPECT_EQ(p->addObject(ForkedLightClientUpdate::of<LCF::Altair>({}), BeaconTime{}).error(), E::MissingParent);
  // Kind None is never dumped.
  EXPECT_EQ(p->addObject(ForkedLightClientUpdate{}, BeaconTime{}).error(), E::Invalid);
  const auto invalid = filesIn(base / "invalid");
  const auto incoming = filesIn(base / "incoming");
  // Exactly one file, although two objects were judged Invalid: the one of kind None left no dump.
  ASSERT_EQ(invalid.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // hashes out.
  EXPECT_EQ(invalid[0].rfind("bootstrap-64-", 0), 0u);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].rfind("update-0-", 0), 0u);
  fs::remove_all(base);
}

}  // namespace
}  // namespace beacon_chain
