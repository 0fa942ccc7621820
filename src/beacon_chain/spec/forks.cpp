/*
 * Answers schedule questions for a network from its RuntimeConfig: the fork and version at an
 * epoch, the blob parameters, the next change, and the fork digests. Epoch lookups go through one
 * table ordered newest first, where the first fork already reached is the answer. Digests start
 * from the fork data root, and from fulu on the blob parameters are mixed in. ForkDigests::init
 * computes them once; the lookups at the end only read that result and depend on its `bpos` list
 * being sorted by descending epoch.
 */
#include "beacon_chain/spec/forks.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "results/errors.hpp"
#include "ssz_serialization/digest.hpp"

namespace beacon_chain {

namespace {

struct ForkEntry {
  ConsensusFork fork;
  // Pointers to members, so one constant table serves any configuration; the values are read from
  // the config at each lookup.
  Version RuntimeConfig::*version;
  Epoch RuntimeConfig::*epoch;  // null for phase0
};

// Newest first, as every lookup tests them.
constexpr std::array<ForkEntry, 9> forksNewestFirst{{
    {ConsensusFork::heze, &RuntimeConfig::HEZE_FORK_VERSION, &RuntimeConfig::HEZE_FORK_EPOCH},
    {ConsensusFork::gloas, &RuntimeConfig::GLOAS_FORK_VERSION, &RuntimeConfig::GLOAS_FORK_EPOCH},
    {ConsensusFork::fulu, &RuntimeConfig::FULU_FORK_VERSION, &RuntimeConfig::FULU_FORK_EPOCH},
    {ConsensusFork::electra, &RuntimeConfig::ELECTRA_FORK_VERSION, &RuntimeConfig::ELECTRA_FORK_EPOCH},
    {ConsensusFork::deneb, &RuntimeConfig::DENEB_FORK_VERSION, &RuntimeConfig::DENEB_FORK_EPOCH},
    {ConsensusFork::capella, &RuntimeConfig::CAPELLA_FORK_VERSION, &RuntimeConfig::CAPELLA_FORK_EPOCH},
    {ConsensusFork::bellatrix, &RuntimeConfig::BELLATRIX_FORK_VERSION, &RuntimeConfig::BELLATRIX_FORK_EPOCH},
    {ConsensusFork::altair, &RuntimeConfig::ALTAIR_FORK_VERSION, &RuntimeConfig::ALTAIR_FORK_EPOCH},
    {ConsensusFork::phase0, &RuntimeConfig::GENESIS_FORK_VERSION, nullptr},
}};

// When several forks share an epoch the newest wins, as it is tested first. With altair at 10,
// bellatrix at 20 and later forks unscheduled, epoch 15 gives altair. The null epoch of phase0
// matches everything, so the loop itself always returns.
const ForkEntry& entryAtEpoch(const RuntimeConfig& cfg, Epoch e) {
  for (const auto& f : forksNewestFirst)
    if (f.epoch == nullptr || e >= cfg.*f.epoch) return f;
  return forksNewestFirst.back();
}

// Turns the enum value into a position in the reversed table: phase0 (0) is at index 8, heze (8)
// at index 0. Adding a fork means changing the 8 together with the table.
const ForkEntry& entryOf(ConsensusFork fork) { return forksNewestFirst[8 - size_t(fork)]; }

}  // namespace

std::string_view toString(ConsensusFork f) {
  // Indexed by enum value, so the names have to stay in the order of the enumerators.
  static constexpr std::string_view names[] = {"phase0",  "altair", "bellatrix", "capella", "deneb",
                                               "electra", "fulu",   "gloas",     "heze"};
  return names[size_t(f)];
}

std::string_view toString(LightClientDataFork f) {
  static constexpr std::string_view names[] = {"None", "Altair", "Capella", "Deneb", "Electra", "Gloas"};
  return names[size_t(f)];
}

ConsensusFork consensusForkAtEpoch(const RuntimeConfig& cfg, Epoch e) { return entryAtEpoch(cfg, e).fork; }

Version forkVersionAtEpoch(const RuntimeConfig& cfg, Epoch e) { return cfg.*entryAtEpoch(cfg, e).version; }

LightClientDataFork lcDataForkAtConsensusFork(ConsensusFork f) {
  switch (f) {
    case ConsensusFork::phase0: return LightClientDataFork::None;
    case ConsensusFork::altair:
    case ConsensusFork::bellatrix: return LightClientDataFork::Altair;
    case ConsensusFork::capella: return LightClientDataFork::Capella;
    case ConsensusFork::deneb: return LightClientDataFork::Deneb;
    case ConsensusFork::electra:
    case ConsensusFork::fulu: return LightClientDataFork::Electra;
    case ConsensusFork::gloas:
    case ConsensusFork::heze: return LightClientDataFork::Gloas;
  }
  // Reached only by a value outside the enumerators.
  return LightClientDataFork::None;
}

BlobParameters get_blob_parameters(const RuntimeConfig& cfg, Epoch e) {
  // The first match is the entry in force only if the schedule is ordered greatest epoch first.
  // With entries at 500 and 400, epoch 450 takes the one at 400, and epoch 399 falls back to the
  // electra values.
  for (const auto& entry : cfg.BLOB_SCHEDULE)
    if (entry.EPOCH <= e) return entry;
  return {cfg.ELECTRA_FORK_EPOCH, cfg.MAX_BLOBS_PER_BLOCK_ELECTRA};
}

Epoch nextForkEpochAtEpoch(const RuntimeConfig& cfg, Epoch e) {
  ConsensusFork f = consensusForkAtEpoch(cfg, e);
  // Before fulu the digest does not depend on blob parameters, so only the next fork counts. Its
  // epoch is later than `e`, or the lookup would have chosen that fork.
  if (f < ConsensusFork::fulu) return cfg.*entryOf(ConsensusFork(uint8_t(f) + 1)).epoch;
  Epoch result = FAR_FUTURE_EPOCH;
  // Stops at the first later fork, which counts on the three epochs being in ascending order. A
  // blob entry then wins if it is nearer: from epoch 100, gloas at 300 and an entry at 200 give
  // 200. With nothing ahead the result is FAR_FUTURE_EPOCH.
  for (Epoch candidate : {cfg.FULU_FORK_EPOCH, cfg.GLOAS_FORK_EPOCH, cfg.HEZE_FORK_EPOCH}) {
    if (candidate > e) {
      result = candidate;
      break;
    }
  }
  for (const auto& entry : cfg.BLOB_SCHEDULE)
    if (entry.EPOCH > e && entry.EPOCH < result) result = entry.EPOCH;
  return result;
}

Eth2Digest computeForkDataRoot(const Version& version, const Eth2Digest& genesisValidatorsRoot) {
  // The 4-byte version is padded with zeros to a 32-byte leaf. The container has two leaves, so a
  // single hash of both is its root.
  std::array<uint8_t, 32> chunk{};
  std::memcpy(chunk.data(), version.data.data(), 4);
  return ssz_serialization::digest(chunk, genesisValidatorsRoot.data);
}

ForkDigest compute_fork_digest(const Version& version, const Eth2Digest& genesisValidatorsRoot) {
  ForkDigest out;
  std::memcpy(out.data.data(), computeForkDataRoot(version, genesisValidatorsRoot).data.data(), 4);
  return out;
}

ForkDigest compute_fork_digest_fulu(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot, Epoch e) {
  Eth2Digest base = computeForkDataRoot(forkVersionAtEpoch(cfg, e), genesisValidatorsRoot);
  BlobParameters bp = get_blob_parameters(cfg, e);
  std::array<uint8_t, 16> params{};
  // Both numbers are written as 8 little-endian bytes, epoch first: an epoch of 0x0102 gives
  // params[0] = 0x02 and params[1] = 0x01. The byte order is part of the digest, so changing it
  // would give values other nodes do not share.
  for (int i = 0; i < 8; ++i) {
    params[i] = uint8_t(bp.EPOCH >> (8 * i));
    params[8 + i] = uint8_t(bp.MAX_BLOBS_PER_BLOCK >> (8 * i));
  }
  Eth2Digest mix = ssz_serialization::digest(params);
  ForkDigest out;
  for (int i = 0; i < 4; ++i) out.data[i] = base.data[i] ^ mix.data[i];
  return out;
}

std::shared_ptr<const ForkDigests> ForkDigests::init(const RuntimeConfig& cfg, const Eth2Digest& root) {
  auto d = std::make_shared<ForkDigests>();
  d->phase0 = compute_fork_digest(cfg.GENESIS_FORK_VERSION, root);
  d->altair = compute_fork_digest(cfg.ALTAIR_FORK_VERSION, root);
  d->bellatrix = compute_fork_digest(cfg.BELLATRIX_FORK_VERSION, root);
  d->capella = compute_fork_digest(cfg.CAPELLA_FORK_VERSION, root);
  d->deneb = compute_fork_digest(cfg.DENEB_FORK_VERSION, root);
  d->electra = compute_fork_digest(cfg.ELECTRA_FORK_VERSION, root);
  for (ConsensusFork f : {ConsensusFork::fulu, ConsensusFork::gloas, ConsensusFork::heze}) {
    Epoch epoch = cfg.*entryOf(f).epoch;
    // Leaves out a fork that is not scheduled, or whose epoch a newer fork shares and therefore
    // never is the active one.
    if (epoch == FAR_FUTURE_EPOCH || consensusForkAtEpoch(cfg, epoch) != f) continue;
    d->bpos.push_back({epoch, f, compute_fork_digest_fulu(cfg, root, epoch)});
  }
  // An entry at a fork's own epoch repeats that fork's record with the same digest, so lookups
  // give the same answer whichever they meet first.
  for (const auto& entry : cfg.BLOB_SCHEDULE)
    d->bpos.push_back(
        {entry.EPOCH, consensusForkAtEpoch(cfg, entry.EPOCH), compute_fork_digest_fulu(cfg, root, entry.EPOCH)});
  std::stable_sort(d->bpos.begin(), d->bpos.end(), [](const BpoDigest& a, const BpoDigest& b) {
    // The blob count is passed as 0 on both sides, so epochs alone decide the order.
    return cmpBlobParameters({a.epoch, 0}, {b.epoch, 0}) < 0;
  });
  return d;
}

ForkDigest forkDigestAtEpoch(const RuntimeConfig& cfg, const ForkDigests& digests, Epoch epoch) {
  if (epoch >= cfg.FULU_FORK_EPOCH) {
    // With entries at 450 and 400, epoch 420 skips the first and returns the digest of 400.
    for (const BpoDigest& e : digests.bpos)
      if (e.epoch <= epoch) return e.digest;
  }
  return atConsensusFork(digests, consensusForkAtEpoch(cfg, epoch));
}

ForkDigest atConsensusFork(const ForkDigests& digests, ConsensusFork f) {
  switch (f) {
    case ConsensusFork::phase0: return digests.phase0;
    case ConsensusFork::altair: return digests.altair;
    case ConsensusFork::bellatrix: return digests.bellatrix;
    case ConsensusFork::capella: return digests.capella;
    case ConsensusFork::deneb: return digests.deneb;
    case ConsensusFork::electra: return digests.electra;
    default: break;
  }
  // Walks from the smallest epoch up, so the first hit is the fork's activation and not a later
  // blob change: with fulu entries at 450 and 400, the one at 400 is returned. A fork left out by
  // init ends in the defect below.
  for (auto it = digests.bpos.rbegin(); it != digests.bpos.rend(); ++it)
    if (it->fork == f) return it->digest;
  results::raiseAssertionDefect("post-Electra forks should always be part of BPO list");
}

std::optional<ConsensusFork> consensusForkForDigest(const ForkDigests& digests, const ForkDigest& d) {
  // Holds pointers, so the digests are compared in place. Newer forks come first and would win if
  // two digests were equal.
  const std::pair<const ForkDigest*, ConsensusFork> fixed[] = {
      {&digests.electra, ConsensusFork::electra}, {&digests.deneb, ConsensusFork::deneb},
      {&digests.capella, ConsensusFork::capella}, {&digests.bellatrix, ConsensusFork::bellatrix},
      {&digests.altair, ConsensusFork::altair},   {&digests.phase0, ConsensusFork::phase0}};
  for (const auto& [digest, fork] : fixed)
    if (*digest == d) return fork;
  for (const auto& entry : digests.bpos)
    if (entry.digest == d) return entry.fork;
  return std::nullopt;
}

}  // namespace beacon_chain
