#pragma once
// The relayed-nonce table's journal in the data directory's database,
// beside the light client's checkpoint, so that a sender's "pending" nonce
// after a restart is what it was before.
//
// Table `relayed_nonces`, one row per entry the table holds:
//   `chain_id`    BLOB     the chain it was relayed on (32 bytes, big-endian)
//   `sender`      BLOB     the transaction's sender (20 bytes)
//   `nonce`       INTEGER  its nonce (the 64 bits as SQLite's signed integer)
//   `relayed_at`  INTEGER  when it was relayed, Unix time in milliseconds
//   primary key (`chain_id`, `sender`, `nonce`)
// Programs that predate the table leave it alone; a database without it
// gets it.
//
// The journal has a connection of its own to the database file, with
// synchronous NORMAL: a relay's row is in the write-ahead log before the
// relay is answered, without the loop waiting for the disk. That outlives
// the process being killed; a power loss may take the last relays (their
// senders' "pending" then reads as if they were not relayed), never the
// light client's checkpoint, whose connection keeps SQLite's default.
//
// The rows are the proxy's own word about what it relayed on a chain,
// nothing more. A row that does not name a 32-byte chain id, a 20-byte
// sender, an integer nonce and an integer time is never counted: it is
// logged and deleted. Rows of another chain are left as they are.
//
// SQLite's failures of a write are logged and the table goes on without
// it. One journal belongs to the thread that opened it.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "eth/db/kvstore_sqlite3.hpp"
#include "verified_proxy/engine/pending_nonces.hpp"

namespace verified_proxy {

class PendingNoncesDB final : public PendingNoncesJournal {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  PendingNoncesDB(const PendingNoncesDB&) = delete;
  PendingNoncesDB& operator=(const PendingNoncesDB&) = delete;
  ~PendingNoncesDB() override;

  // The rows of this chain, oldest first, each with its age on the wall
  // clock. False on an SQLite error (logged).
  bool load(const std::function<void(const KeptNonce&)>& each) override;
  // The rows of this chain become `held`, and the rows that name no chain
  // go, in one transaction.
  void replace(std::span<const KeptNonce> held) override;
  void relayed(const RelayedNonceKey& taken, std::span<const RelayedNonceKey> dropped) override;
  void dropped(std::span<const RelayedNonceKey> dropped) override;

  // Finalizes the statements and closes the connection; the journal keeps
  // nothing from then on.
  void close();

 private:
  friend eth::SqResult<std::shared_ptr<PendingNoncesDB>> openPendingNoncesDB(std::string_view, std::string_view,
                                                                             const UInt256&, WallClock);
  PendingNoncesDB() = default;
  // Runs `body` in one transaction, rolled back when it fails.
  eth::SqResult<void> inTransaction(const std::function<eth::SqResult<void>()>& body);
  eth::SqResult<void> drop(std::span<const RelayedNonceKey> dropped);
  int64_t wallMillis() const;

  eth::SqStoreRef store_;
  std::array<uint8_t, 32> chainId_{};
  WallClock wall_;
  struct {
    eth::SqliteStmt load, put, drop, dropChain, dropNoChain;
  } stmts_;
};
using PendingNoncesDBRef = std::shared_ptr<PendingNoncesDB>;

// The journal of the relays on `chainId` in `<basePath>/<name>.sqlite3`
// (the light client's database file, which the caller has checked): opens
// the file on a connection of its own, creates the table when missing and
// prepares the statements. `wall` is the wall clock (the system's when
// null). Errors: SQLite's text.
eth::SqResult<PendingNoncesDBRef> openPendingNoncesDB(std::string_view basePath, std::string_view name,
                                                      const UInt256& chainId,
                                                      PendingNoncesDB::WallClock wall = nullptr);

}  // namespace verified_proxy
