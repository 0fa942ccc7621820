#pragma once
// The light client's checkpoint and the storage that keeps it across
// restarts. The engine restores the checkpoint before its first sync round
// and stores each newer one; the SQLite storage is built beside the
// light-client database (`getLightClientStorage` in light_client_db.hpp).

#include <memory>
#include <string>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "orvane/futures.hpp"
#include "results/results.hpp"

namespace beacon_chain {

// What the light client keeps across restarts.
struct LightClientCheckpoint {
  ForkedLightClientHeader header;
  SyncCommittee syncCommittee;  // the current committee at the header's period
  // The genesis validators root of the network it belongs to; none in a
  // checkpoint stored before the network was recorded.
  results::Opt<Eth2Digest> genesisValidatorsRoot;
  bool operator==(const LightClientCheckpoint&) const = default;
};

// A load or a save that did not happen, said in the storage's words ("LC
// store lacks sync committee") or in those of the database beneath it.
template <class T>
using LightClientStorageResult = results::Result<T, std::string>;

class LightClientStorage {
 public:
  virtual ~LightClientStorage() = default;
  // The stored checkpoint; none when nothing is stored. Raises only
  // CancelledError.
  virtual orvane::Future<LightClientStorageResult<results::Opt<LightClientCheckpoint>>> load() = 0;
  // Stores `cp` in place of the checkpoint stored. Raises only
  // CancelledError.
  virtual orvane::Future<LightClientStorageResult<void>> save(LightClientCheckpoint cp) = 0;
};
using LightClientStorageRef = std::shared_ptr<LightClientStorage>;

}  // namespace beacon_chain
