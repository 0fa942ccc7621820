#pragma once
// The light-client database: the latest finalized light-client header,
// tagged with its data fork, and the sync committees by period, as SSZ
// blobs in SQLite. It keeps reading and writing the older table that held
// Altair headers only, and copies that table's rows over at every open.
//
// Used only from the event-loop thread; every operation is synchronous.

#include <cstdint>
#include <string>
#include <variant>

#include "beacon_chain/spec/datatypes/base.hpp"
#include "beacon_chain/spec/forks.hpp"
#include "eth/db/kvstore_sqlite3.hpp"
#include "results/results.hpp"
#include "ssz_serialization/light_client.hpp"

namespace beacon_chain {

namespace ssz = ssz_serialization;

// A light-client header of any data fork; kind None holds nothing.
struct ForkedLightClientHeader {
  LightClientDataFork kind = LightClientDataFork::None;
  std::variant<std::monostate, ssz::altair::LightClientHeader, ssz::capella::LightClientHeader,
               ssz::deneb::LightClientHeader, ssz::electra::LightClientHeader, ssz::gloas::LightClientHeader>
      header;
  bool operator==(const ForkedLightClientHeader&) const = default;

  // The header's beacon block header; kind must not be None.
  const ssz::BeaconBlockHeader& beacon() const;
};

struct LightClientDBNames {
  std::string legacyHeaders = "altair_lc_headers";
  std::string headers = "lc_headers";
  std::string syncCommittees = "altair_sync_committees";
};

struct LightClientDB {
  eth::SqStoreRef backend;
  eth::SqliteStmt legacyGet, legacyPut;
  eth::SqliteStmt headersGet, headersPut;
  eth::SqliteStmt committeeGet, committeePut, committeeKeepFrom;
};
using LightClientDBRef = std::shared_ptr<LightClientDB>;

// Creates the tables, migrates the legacy rows and prepares the
// statements; the error is SQLite's text.
results::Result<LightClientDBRef, std::string> initLightClientDB(const eth::SqStoreRef& store,
                                                                 const LightClientDBNames& names = {});
// Kind None when nothing usable is stored (an undecodable row is logged as
// "LC store corrupted").
ForkedLightClientHeader getLatestFinalizedHeader(const LightClientDB& db);
// None when no row, or an undecodable one, is stored for `period`.
results::Opt<ssz::SyncCommittee> getSyncCommittee(const LightClientDB& db, uint64_t period);
// Replaces the committee of `period`. The error is SQLite's text.
results::Result<void, std::string> putSyncCommittee(const LightClientDB& db, uint64_t period,
                                                    const ssz::SyncCommittee& committee);
// Replaces the latest finalized header (kind must not be None) and deletes
// the committees of earlier periods. The error is SQLite's text.
results::Result<void, std::string> putLatestFinalizedHeader(const LightClientDB& db,
                                                            const ForkedLightClientHeader& header);
// Finalizes the statements; the caller closes the store afterwards.
void close(LightClientDB& db);

}  // namespace beacon_chain
