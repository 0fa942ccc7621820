#pragma once
// The light-client data a serving node derives from its chain: headers by
// block root, sync committees by period, current-sync-committee branches by
// slot, the best update of each period and the sealed periods, in SQLite
// tables of the node's database through statements prepared once.
//
// A row that does not decode is logged ("LC data store corrupted") and read
// as nothing stored; an SQL failure ends the process ("SQL query OK").

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "beacon_chain/spec/forks_light_client.hpp"
#include "eth/db/kvstore_sqlite3.hpp"
#include "results/results.hpp"
#include "utils/lru_cache.hpp"

namespace beacon_chain {

enum class BranchFork : uint8_t { None, Altair, Electra, Gloas };
std::string_view toString(BranchFork f);
template <BranchFork B>
inline constexpr size_t branchRoots = B == BranchFork::Altair    ? 5
                                      : B == BranchFork::Electra ? 6
                                                                 : 11;
template <BranchFork B>
using CurrentSyncCommitteeBranch = std::array<Eth2Digest, branchRoots<B>>;

// Bytes read from the store (or assembled from what it holds) with the
// database's data version when they were read and the fork they belong to.
struct StoredBytes {
  uint32_t dataVersion = 0;
  LCF kind = LCF::None;
  std::vector<uint8_t> bytes;
};

// StoredBytes by key; the least recently used entry goes first once the
// capacity is reached.
template <class K>
class VersionedBytesCache {
 public:
  explicit VersionedBytesCache(int64_t capacity) : capacity_(capacity), entries_(capacity) {}

  // The entry of `key` when it was read at `dataVersion`.
  std::shared_ptr<const StoredBytes> get(const K& key, uint32_t dataVersion) {
    const auto hit = entries_.get(key);
    return hit && hit.value()->dataVersion == dataVersion ? hit.value() : nullptr;
  }
  void put(const K& key, std::shared_ptr<const StoredBytes> entry) { entries_.put(key, std::move(entry)); }
  // Whatever version it has; recency unchanged.
  results::Opt<std::shared_ptr<const StoredBytes>> peek(const K& key) const { return entries_.peek(key); }
  void del(const K& key) { entries_.del(key); }
  void clear() { entries_ = utils::LruCache<K, std::shared_ptr<const StoredBytes>>(capacity_); }

 private:
  int64_t capacity_;
  utils::LruCache<K, std::shared_ptr<const StoredBytes>> entries_;
};

struct LightClientDataDB {
  eth::SqStoreRef backend;
  struct HeaderStore {
    eth::SqliteStmt getStmt, putStmt;
  };
  std::array<HeaderStore, 6> headers;  // by LightClientDataFork; None unused
  // The header of a block root from every fork's table, the latest fork
  // first: one statement instead of one per fork.
  eth::SqliteStmt latestHeaderStmt;
  struct BranchStore {
    eth::SqliteStmt containsStmt, getStmt, putStmt;
  };
  std::array<BranchStore, 4> currentBranches;  // by BranchFork; None unused
  struct {
    eth::SqliteStmt containsStmt, getStmt, putStmt;
  } syncCommittees;
  struct {
    // rangeStmt reads the stored updates of a range; keysStmt only which
    // periods have one, and their kinds.
    eth::SqliteStmt getStmt, putStmt, delStmt, rangeStmt, keysStmt;
  } legacyBestUpdates, bestUpdates;
  struct {
    eth::SqliteStmt containsStmt;
  } sealedPeriods;
  eth::SqliteStmt beginStmt, commitStmt, rollbackStmt;
  // While a LightClientDataTransaction of this store is open: what is to
  // run once its writes are committed (dropped when they roll back).
  bool inTransaction = false;
  std::vector<std::function<void()>> afterCommit;

  // Committee bytes of the periods read last, the best updates of the
  // periods served last and the bootstraps assembled last (by block root),
  // each with the database's data version of when they were read. SQLite
  // changes that version with every commit, by this connection or any
  // other, so within a read transaction an entry of the current version
  // holds exactly what the tables hold. Used and filled only in read
  // transactions (never while this connection writes); writes of a period
  // drop its entry (any write of a bootstrap's tables drops the
  // bootstraps), and a rollback drops them all.
  static constexpr int64_t committeeCacheCapacity = 4;
  // A range request asks for at most 128 periods: the whole of one stays.
  static constexpr int64_t bestUpdateCacheCapacity = 128;
  static constexpr int64_t bootstrapCacheCapacity = 4;
  VersionedBytesCache<SyncCommitteePeriod> committeeCache{committeeCacheCapacity};
  VersionedBytesCache<SyncCommitteePeriod> bestUpdateCache{bestUpdateCacheCapacity};
  VersionedBytesCache<std::array<uint8_t, 32>> bootstrapCache{bootstrapCacheCapacity};  // by block root
  eth::SqliteStmt dataVersionStmt;

  LightClientDataDB() = default;
  LightClientDataDB(const LightClientDataDB&) = delete;
  LightClientDataDB& operator=(const LightClientDataDB&) = delete;
  ~LightClientDataDB();
};

// The statements run while it lives form one transaction of the store, so
// SQLite locks the file once for all of them instead of once per statement.
// Only for synchronous work (a transaction must not stay open across a
// wait); within a transaction already open it adds nothing. Writes made
// meanwhile are committed when it ends normally, and rolled back when it
// ends by an exception, so an interrupted piece of work leaves nothing.
class LightClientDataTransaction {
 public:
  explicit LightClientDataTransaction(LightClientDataDB& db);
  ~LightClientDataTransaction();
  LightClientDataTransaction(const LightClientDataTransaction&) = delete;
  LightClientDataTransaction& operator=(const LightClientDataTransaction&) = delete;

 private:
  LightClientDataDB* db_ = nullptr;  // null when nested
  int uncaught_ = 0;                 // exceptions in flight when it began
};

// Runs `f` once the writes made so far are committed: at once outside a
// transaction of the store, else when that transaction commits; never when
// it rolls back. For what records the outcome of those writes.
void whenCommitted(LightClientDataDB& db, std::function<void()> f);

// Creates the tables and prepares the statements.
eth::SqResult<std::unique_ptr<LightClientDataDB>> initLightClientDataDB(const eth::SqStoreRef& backend);

template <BranchFork B>
bool hasCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot);
template <BranchFork B>
results::Opt<CurrentSyncCommitteeBranch<B>> getCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot);
template <size_t N>
void putCurrentSyncCommitteeBranch(LightClientDataDB& db, Slot slot, const std::array<Eth2Digest, N>& branch);

bool hasSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period);
results::Opt<SyncCommittee> getSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period);
// The stored SSZ bytes of the period's committee, handed to onBytes while
// the row is current (no copy); false when none is stored or the row has
// another size (logged as corrupted).
bool readSyncCommitteeBytes(LightClientDataDB& db, SyncCommitteePeriod period,
                            const std::function<void(std::span<const uint8_t>)>& onBytes);
void putSyncCommittee(LightClientDataDB& db, SyncCommitteePeriod period, const SyncCommittee& committee);

template <LCF K>
results::Opt<LcHeader<K>> getHeader(LightClientDataDB& db, const Eth2Digest& blockRoot);
// The stored header of the block from the latest fork's table that holds
// one that decodes; kind None when there is none.
ForkedLightClientHeader getLatestHeader(LightClientDataDB& db, const Eth2Digest& blockRoot);
template <LCF K>
void putHeader(LightClientDataDB& db, const LcHeader<K>& header);

ForkedLightClientUpdate getBestUpdate(LightClientDataDB& db, SyncCommitteePeriod period);
// The stored SSZ bytes of the period's best update with their fork, handed
// to onBytes while the row is current (no copy); false when none is stored.
// The bytes have the layout of the fork's update, every offset checked, so
// they decode as one and its fixed fields and attested slot (a variable
// attested header starts right after the fixed part) can be read in place;
// a row that does not is logged as corrupted.
bool readBestUpdateBytes(LightClientDataDB& db, SyncCommitteePeriod period,
                         const std::function<void(LCF kind, std::span<const uint8_t>)>& onBytes);
// The same for every period in [first, onePast) that has one, in increasing
// order, read in one pass over each table instead of one lookup per period;
// from bestUpdateCache instead when it holds every one of them at the
// current data version (the bytes kept then, the layout checked when read).
void readBestUpdatesBytes(
    LightClientDataDB& db, SyncCommitteePeriod first, SyncCommitteePeriod onePast,
    const std::function<void(SyncCommitteePeriod period, LCF kind, std::span<const uint8_t>)>& onBytes);
void putBestUpdate(LightClientDataDB& db, SyncCommitteePeriod period, const ForkedLightClientUpdate& update);
bool isPeriodSealed(LightClientDataDB& db, SyncCommitteePeriod period);

// The bootstrap of the block kept by rememberBootstrap, when the database
// has not changed since (checked in the read transaction open now, or in
// one of its own); null otherwise.
std::shared_ptr<const StoredBytes> cachedBootstrap(LightClientDataDB& db, const Eth2Digest& blockRoot);
// The bootstrap of the block assembled from the store, shared; kept for
// cachedBootstrap when it was assembled in a read transaction (never while
// this connection writes).
std::shared_ptr<const StoredBytes> rememberBootstrap(LightClientDataDB& db, const Eth2Digest& blockRoot, LCF kind,
                                                     std::vector<uint8_t> bytes);

}  // namespace beacon_chain
