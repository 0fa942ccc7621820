#pragma once
// The light-client checkpoint on SQLite: the latest finalized header tagged
// with its data fork, and the sync committees by period. Understands the
// older table that held Altair headers only, migrating its row at every
// open and still writing Altair headers into it.
//
// Rows that cannot be decoded are logged and read as absent. SQLite errors
// are returned: a load or a save that did not happen is never reported as
// done.

#include <memory>
#include <string>

#include "beacon_chain/light_client/light_client_storage.hpp"
#include "beacon_chain/spec/forks_light_client.hpp"
#include "eth/db/kvstore_sqlite3.hpp"
#include "results/results.hpp"

namespace beacon_chain {

enum class LightClientHeaderKey : int64_t { Finalized = 1 };

struct LightClientDBNames {
  std::string legacyAltairHeaders = "altair_lc_headers";
  std::string headers = "lc_headers";
  std::string altairSyncCommittees = "altair_sync_committees";
  std::string checkpointRoots = "lc_checkpoint_roots";
  std::string checkpointNetworks = "lc_checkpoint_networks";
};

struct LightClientDB {
  eth::SqStoreRef backend;
  struct {
    eth::SqliteStmt getStmt, putStmt;
  } legacyHeaders, headers;
  struct {
    eth::SqliteStmt getStmt, putStmt, keepFromStmt;
  } syncCommittees;
  // The roots of the checkpoint's header and committee, written with them,
  // so that a blob damaged on disk is caught when it is read back.
  struct {
    eth::SqliteStmt getStmt, putStmt;
  } checkpointRoots;
  // The genesis validators root of the network the checkpoint belongs to:
  // networks that share a file name do not share their checkpoints.
  struct {
    eth::SqliteStmt getStmt, putStmt;
  } checkpointNetworks;

  LightClientDB() = default;
  LightClientDB(const LightClientDB&) = delete;
  LightClientDB& operator=(const LightClientDB&) = delete;
  ~LightClientDB();
};

template <class T = void>
using LcDbResult = results::Result<T, LightClientStoreError>;

// Creates the tables, migrates the legacy header row and prepares the
// statements; the first SQLite error ends it, kind Sqlite.
LcDbResult<std::unique_ptr<LightClientDB>> initLightClientDB(const eth::SqStoreRef& backend,
                                                             const LightClientDBNames& names = {});

// Kind None when nothing usable is stored.
LcDbResult<ForkedLightClientHeader> getLatestFinalizedHeader(LightClientDB& db);
LcDbResult<results::Opt<SyncCommittee>> getSyncCommittee(LightClientDB& db, SyncCommitteePeriod period);
LcDbResult<> putSyncCommittee(LightClientDB& db, SyncCommitteePeriod period, const SyncCommittee& committee);
// Writes the header (an Altair one into the legacy table too) and deletes
// the committees of periods before the header's.
LcDbResult<> putLatestFinalizedHeader(LightClientDB& db, const ForkedLightClientHeader& header);

// The checkpoint: the committee of the header's period, the header, their
// roots and the genesis validators root of its network, written in one
// transaction so that none is kept without the others. Errors:
// EmptyCheckpoint, or those of the two puts.
LcDbResult<> saveCheckpoint(LightClientDB& db, const ForkedLightClientHeader& header, const SyncCommittee& committee,
                            const Eth2Digest& genesisValidatorsRoot);

// None when no header is stored; MissingSyncCommittee when its period's
// committee is missing. A header or committee that differs from
// the root stored beside it, or a recorded network root that is no root, is
// logged and the checkpoint read as absent; a checkpoint written before
// roots were kept is read without that check.
LcDbResult<results::Opt<LightClientCheckpoint>> loadCheckpoint(LightClientDB& db);

// Finalizes the statements; the caller closes the store afterwards.
void close(LightClientDB& db);

// The light client's checkpoint storage over the database: `load` is
// loadCheckpoint, `save` is saveCheckpoint for the network the checkpoint
// names, and refuses one that names none (NoNetwork). Both run to the end before their futures are returned.
LightClientStorageRef getLightClientStorage(std::shared_ptr<LightClientDB> db);

}  // namespace beacon_chain
