#pragma once
// The fork schedule of a network: which fork, fork version, light-client data
// fork, blob parameters and fork digest apply at an epoch, and back from a
// digest to its fork.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "beacon_chain/spec/datatypes/consensus_fork.hpp"
#include "beacon_chain/spec/presets.hpp"

namespace beacon_chain {

enum class LightClientDataFork : uint8_t { None, Altair, Capella, Deneb, Electra, Gloas };
std::string_view toString(LightClientDataFork f);

ConsensusFork consensusForkAtEpoch(const RuntimeConfig& cfg, Epoch e);
Version forkVersionAtEpoch(const RuntimeConfig& cfg, Epoch e);
LightClientDataFork lcDataForkAtConsensusFork(ConsensusFork f);
// The first schedule entry at or before `e`, else the electra parameters.
BlobParameters get_blob_parameters(const RuntimeConfig& cfg, Epoch e);
// The epoch at which the fork digest next changes after `e`.
Epoch nextForkEpochAtEpoch(const RuntimeConfig& cfg, Epoch e);

// hash_tree_root(ForkData{version, genesisValidatorsRoot}), all 32 bytes.
Eth2Digest computeForkDataRoot(const Version& version, const Eth2Digest& genesisValidatorsRoot);
ForkDigest compute_fork_digest(const Version& version, const Eth2Digest& genesisValidatorsRoot);
// The post-fulu digest: the fork data root mixed with the blob parameters in force.
ForkDigest compute_fork_digest_fulu(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot, Epoch e);

struct BpoDigest {
  Epoch epoch;
  ConsensusFork fork;
  ForkDigest digest;
  bool operator==(const BpoDigest&) const = default;
};

// Built once per network at start-up and shared read-only.
struct ForkDigests {
  ForkDigest phase0, altair, bellatrix, capella, deneb, electra;
  // Post-electra fork and blob-parameter digests, greatest epoch first. For
  // an epoch at or after FULU_FORK_EPOCH, the first entry not after it holds
  // the digest in force.
  std::vector<BpoDigest> bpos;

  static std::shared_ptr<const ForkDigests> init(const RuntimeConfig& cfg, const Eth2Digest& genesisValidatorsRoot);
};

// The digest at the fork's own activation. A post-electra fork without an
// entry is a defect: callers pass forks of the same configuration.
ForkDigest atConsensusFork(const ForkDigests& digests, ConsensusFork f);
std::optional<ConsensusFork> consensusForkForDigest(const ForkDigests& digests, const ForkDigest& d);
// The fork digest in force at the epoch: from fulu on, the first schedule
// entry not after it.
ForkDigest forkDigestAtEpoch(const RuntimeConfig& cfg, const ForkDigests& digests, Epoch epoch);

}  // namespace beacon_chain
