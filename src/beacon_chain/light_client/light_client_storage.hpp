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

// Why a load or a save of the checkpoint did not happen.
enum class LightClientStoreErrorKind : uint8_t {
  Sqlite,                     // SQLite refused a statement (the file, the disk, a lock): its code and text
  UnsupportedPeriod,          // a period or slot SQLite's signed integers cannot key: the caller's value
  HeaderTableMissing,         // the header table is absent, so nothing can be written to it
  SyncCommitteeTableMissing,  // the committee table is absent, so nothing can be written to it
  EmptyHeader,                // a header of no fork was given to store: the caller's fault
  EmptyCheckpoint,            // a checkpoint without a header was given to save: the caller's fault
  MissingSyncCommittee,       // the stored header's period has no committee: the file is incomplete
  NoNetwork,                  // a checkpoint naming no network was given to save: the caller's fault
};

struct LightClientStoreError {
  LightClientStoreErrorKind kind = LightClientStoreErrorKind::Sqlite;
  int sqliteCode = 0;         // Sqlite: SQLite's result code, 0 where the layer below gave only its text
  std::string sqliteMessage;  // Sqlite: SQLite's text, as the store layer gives it
  bool operator==(const LightClientStoreError&) const = default;
};
// SQLite's text for Sqlite; for the others the storage's own words ("LC
// store lacks sync committee", "period not supported by SQLite", ...).
std::string toString(const LightClientStoreError& e);
inline void appendText(std::string& out, const LightClientStoreError& e) { out += toString(e); }

// A load or a save that did not happen.
template <class T>
using LightClientStorageResult = results::Result<T, LightClientStoreError>;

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
