// The fork schedule: boundaries, shared epochs, blob-parameter digests and
// the way back from a digest to its fork; and the sync-committee signing
// domain's choice of fork version.

#include <gtest/gtest.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/helpers.hpp"

using namespace beacon_chain;

namespace {

RuntimeConfig scheduled() {
  RuntimeConfig c;
  c.ALTAIR_FORK_EPOCH = 10;
  c.BELLATRIX_FORK_EPOCH = 20;
  c.CAPELLA_FORK_EPOCH = 30;
  c.DENEB_FORK_EPOCH = 40;
  c.ELECTRA_FORK_EPOCH = 50;
  c.FULU_FORK_EPOCH = 60;
  c.GLOAS_FORK_EPOCH = 80;
  c.BLOB_SCHEDULE = {{70, 15}, {55, 12}};
  return c;
}

const Eth2Digest root = [] {
  Eth2Digest d;
  d.data[0] = 0xaa;
  return d;
}();

TEST(Forks, EpochBoundariesAndVersions) {
  auto c = scheduled();
  struct Case {
    Epoch e;
    ConsensusFork fork;
    Version version;
  } cases[] = {
      {0, ConsensusFork::phase0, c.GENESIS_FORK_VERSION},
      {9, ConsensusFork::phase0, c.GENESIS_FORK_VERSION},
      {10, ConsensusFork::altair, c.ALTAIR_FORK_VERSION},
      {49, ConsensusFork::deneb, c.DENEB_FORK_VERSION},
      {50, ConsensusFork::electra, c.ELECTRA_FORK_VERSION},
      {60, ConsensusFork::fulu, c.FULU_FORK_VERSION},
      {80, ConsensusFork::gloas, c.GLOAS_FORK_VERSION},
      {FAR_FUTURE_EPOCH - 1, ConsensusFork::gloas, c.GLOAS_FORK_VERSION},
      // the unscheduled heze's epoch is the far-future epoch itself
      {FAR_FUTURE_EPOCH, ConsensusFork::heze, c.HEZE_FORK_VERSION},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(consensusForkAtEpoch(c, k.e), k.fork) << k.e;
    EXPECT_EQ(forkVersionAtEpoch(c, k.e), k.version) << k.e;
  }
  // two forks at one epoch: the newer wins, and the older gets no digest entry
  c.GLOAS_FORK_EPOCH = 60;
  EXPECT_EQ(consensusForkAtEpoch(c, 60), ConsensusFork::gloas);
  auto d = ForkDigests::init(c, root);
  for (const auto& b : d->bpos) EXPECT_NE(b.fork, ConsensusFork::fulu);
}

TEST(Forks, LightClientDataForks) {
  using L = LightClientDataFork;
  const L want[] = {L::None, L::Altair, L::Altair, L::Capella, L::Deneb, L::Electra, L::Electra, L::Gloas, L::Gloas};
  for (int f = 0; f <= int(lastConsensusFork); ++f)
    EXPECT_EQ(lcDataForkAtConsensusFork(ConsensusFork(f)), want[f]) << toString(ConsensusFork(f));
  EXPECT_EQ(toString(ConsensusFork::phase0), "phase0");
  EXPECT_EQ(toString(LightClientDataFork::Electra), "Electra");
}

TEST(Forks, BlobParametersAndNextForkEpoch) {
  auto c = scheduled();
  EXPECT_EQ(get_blob_parameters(c, 54), (BlobParameters{50, 9}));  // before every entry: electra's
  EXPECT_EQ(get_blob_parameters(c, 55), (BlobParameters{55, 12}));
  EXPECT_EQ(get_blob_parameters(c, 1000), (BlobParameters{70, 15}));
  EXPECT_EQ(nextForkEpochAtEpoch(c, 0), 10u);
  EXPECT_EQ(nextForkEpochAtEpoch(c, 50), 60u);  // the electra era ignores the entry at 55
  EXPECT_EQ(nextForkEpochAtEpoch(c, 60), 70u);  // a blob entry before gloas
  EXPECT_EQ(nextForkEpochAtEpoch(c, 70), 80u);
  EXPECT_EQ(nextForkEpochAtEpoch(c, 80), FAR_FUTURE_EPOCH);
  RuntimeConfig plain;
  plain.ALTAIR_FORK_EPOCH = plain.BELLATRIX_FORK_EPOCH = plain.CAPELLA_FORK_EPOCH = plain.DENEB_FORK_EPOCH =
      plain.ELECTRA_FORK_EPOCH = 0;
  EXPECT_EQ(nextForkEpochAtEpoch(plain, 5), FAR_FUTURE_EPOCH);
  EXPECT_TRUE(ForkDigests::init(plain, root)->bpos.empty());
}

TEST(Forks, DigestTable) {
  auto c = scheduled();
  c.BLOB_SCHEDULE.insert(c.BLOB_SCHEDULE.begin(), BlobParameters{80, 21});  // at gloas's epoch
  auto d = ForkDigests::init(c, root);
  ASSERT_EQ(d->bpos.size(), 5u);
  const std::pair<Epoch, ConsensusFork> order[] = {{80, ConsensusFork::gloas},
                                                   {80, ConsensusFork::gloas},
                                                   {70, ConsensusFork::fulu},
                                                   {60, ConsensusFork::fulu},
                                                   {55, ConsensusFork::electra}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(d->bpos[i].epoch, order[i].first) << i;
    EXPECT_EQ(d->bpos[i].fork, order[i].second) << i;
  }
  EXPECT_EQ(d->bpos[0].digest, d->bpos[1].digest);
  // the fulu activation digest mixes in the electra parameters (no entry at or before 60 but 55)
  EXPECT_EQ(atConsensusFork(*d, ConsensusFork::fulu), compute_fork_digest_fulu(c, root, 60));
  EXPECT_EQ(atConsensusFork(*d, ConsensusFork::gloas), d->bpos[1].digest);
  EXPECT_EQ(atConsensusFork(*d, ConsensusFork::capella), compute_fork_digest(c.CAPELLA_FORK_VERSION, root));
  for (int f = 0; f <= int(ConsensusFork::gloas); ++f)
    EXPECT_EQ(consensusForkForDigest(*d, atConsensusFork(*d, ConsensusFork(f))), ConsensusFork(f));
  // a blob entry before fulu carries electra's version but its own digest
  EXPECT_EQ(consensusForkForDigest(*d, d->bpos[4].digest), ConsensusFork::electra);
  EXPECT_NE(d->bpos[4].digest, d->electra);
  EXPECT_FALSE(consensusForkForDigest(*d, ForkDigest{{1, 2, 3, 4}}).has_value());
  // identical versions: electra is tried first
  c.DENEB_FORK_VERSION = c.ELECTRA_FORK_VERSION;
  auto same = ForkDigests::init(c, root);
  EXPECT_EQ(consensusForkForDigest(*same, same->deneb), ConsensusFork::electra);
}

// Mainnet's digests from capella on, worked out apart from this code with
// the published digest rules, and the blob parameters in force after the
// last blob-parameter fork. An epoch before a boundary keeps the digest of
// the row before.
TEST(Forks, MainnetDigestsAndBlobParameters) {
  const RuntimeConfig c = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  const Eth2Digest mainnetRoot = builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot;
  const uint8_t wantRoot[32] = {0x4b, 0x36, 0x3d, 0xb9, 0x4e, 0x28, 0x61, 0x20, 0xd7, 0x6e, 0xb9,
                                0x05, 0x34, 0x0f, 0xdd, 0x4e, 0x54, 0xbf, 0xe9, 0xf0, 0x6b, 0xf3,
                                0x3f, 0xf6, 0xcf, 0x5a, 0xd2, 0x7f, 0x51, 0x1b, 0xfe, 0x95};
  ASSERT_TRUE(std::equal(mainnetRoot.data.begin(), mainnetRoot.data.end(), wantRoot));
  auto d = ForkDigests::init(c, mainnetRoot);
  struct Row {
    const char* name;
    Epoch epoch;
    ConsensusFork fork;
    ForkDigest digest;
    BlobParameters blobs;  // checked from electra on
  } rows[] = {
      {"capella", 194048, ConsensusFork::capella, {{0xbb, 0xa4, 0xda, 0x96}}, {}},
      {"deneb", 269568, ConsensusFork::deneb, {{0x6a, 0x95, 0xa1, 0xa9}}, {}},
      {"electra", 364032, ConsensusFork::electra, {{0xad, 0x53, 0x2c, 0xeb}}, {364032, 9}},
      {"fulu", 411392, ConsensusFork::fulu, {{0xcc, 0x2c, 0x5c, 0xdb}}, {364032, 9}},
      {"bpo1", 412672, ConsensusFork::fulu, {{0xcb, 0x0d, 0x1a, 0xcc}}, {412672, 15}},
      {"bpo2", 419072, ConsensusFork::fulu, {{0x8c, 0x9f, 0x62, 0xfe}}, {419072, 21}},
      {"2026-12-20", 497137, ConsensusFork::fulu, {{0x8c, 0x9f, 0x62, 0xfe}}, {419072, 21}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(consensusForkAtEpoch(c, r.epoch), r.fork);
    EXPECT_EQ(forkDigestAtEpoch(c, *d, r.epoch), r.digest);
    EXPECT_EQ(consensusForkForDigest(*d, r.digest), r.fork);
    if (r.fork >= ConsensusFork::electra) {
      EXPECT_EQ(get_blob_parameters(c, r.epoch), r.blobs);
    }
    if (r.fork >= ConsensusFork::fulu) {
      EXPECT_EQ(compute_fork_digest_fulu(c, mainnetRoot, r.epoch), r.digest);
    }
    if (i > 0 && rows[i - 1].epoch < r.epoch - 1) {
      EXPECT_EQ(forkDigestAtEpoch(c, *d, r.epoch - 1), rows[i - 1].digest);
    }
  }
  EXPECT_EQ(atConsensusFork(*d, ConsensusFork::fulu), rows[3].digest);
  EXPECT_EQ(nextForkEpochAtEpoch(c, 419072), c.GLOAS_FORK_EPOCH);
}

TEST(SigningRoots, DomainAndForkVersionOfSignatureSlot) {
  auto c = scheduled();
  Version v = versionOf(1, 2, 3, 4);
  auto forkDataRoot = computeForkDataRoot(v, root);
  auto domain = compute_domain(DOMAIN_SYNC_COMMITTEE, v, root);
  EXPECT_EQ(domain.data[0], 7);
  EXPECT_TRUE(std::equal(domain.data.begin() + 4, domain.data.end(), forkDataRoot.data.begin()));
  BeaconBlockHeader h;
  h.slot = 10 * 32 - 1;  // attested in phase0, signed in altair
  auto expected = [&](const Version& ver) {
    return compute_signing_root(h, compute_domain(DOMAIN_SYNC_COMMITTEE, ver, root));
  };
  EXPECT_EQ(syncCommitteeSigningRoot(c, root, h, 10 * 32 + 1), expected(c.ALTAIR_FORK_VERSION));
  EXPECT_EQ(syncCommitteeSigningRoot(c, root, h, 10 * 32), expected(c.GENESIS_FORK_VERSION));
  c.ALTAIR_FORK_EPOCH = 0;
  c.GENESIS_FORK_VERSION = versionOf(9, 9, 9, 9);
  EXPECT_EQ(syncCommitteeSigningRoot(c, root, h, 0), syncCommitteeSigningRoot(c, root, h, 1));
}

}  // namespace
