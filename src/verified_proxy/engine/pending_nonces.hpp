#pragma once
// The transactions this proxy relayed that no verified block is known to
// hold yet, by sender: what a sender's "pending" nonce adds to its verified
// one, so that two sends in a row without waiting get distinct nonces.
//
// A node can mine a sender's transactions only in nonce order, so only the
// relayed nonces that follow the verified one without a gap count; one past
// a gap is held, and counts once the nonces below it are relayed or mined.
//
// Only a relayed transaction the server accepted is recorded. An entry
// leaves when the sender's verified nonce passes it (a verified block holds
// a transaction of that sender with that nonce or a higher one) or once it
// has waited past the time-out (the transaction was dropped or replaced
// elsewhere). The table is bounded in senders and in entries per sender, so
// that a flood of sends cannot grow it without end.
//
// Kept in a journal (the data directory's database), the table outlives a
// restart: the journal is told of each entry taken and dropped as it
// happens, and hands back at the next start what it holds, with the age of
// each entry, so the time-out runs on across the restart.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "utils/key_hash.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

struct PendingNoncesConf {
  size_t maxSenders = 4096;
  size_t maxPerSender = 64;
  std::chrono::seconds timeout{900};
};

// One entry of the table: a relayed transaction's sender and nonce.
struct RelayedNonceKey {
  Address sender;
  uint64_t nonce = 0;
  bool operator==(const RelayedNonceKey&) const = default;
};

// An entry as a journal keeps it: how long ago it was relayed (below zero
// when the wall clock was set back since).
struct KeptNonce {
  Address sender;
  uint64_t nonce = 0;
  std::chrono::milliseconds age{0};
  bool operator==(const KeptNonce&) const = default;
};

// Where the table keeps its entries across a restart. Each call is one
// change, written before the table's caller goes on: the relay recorded
// is kept by the time its answer goes out.
class PendingNoncesJournal {
 public:
  virtual ~PendingNoncesJournal() = default;
  // Hands each entry kept to `each`, oldest first. False when not all
  // could be read: the journal is then left as it is.
  virtual bool load(const std::function<void(const KeptNonce&)>& each) = 0;
  // What the table holds once loaded: the entries kept become `held`.
  virtual void replace(std::span<const KeptNonce> held) = 0;
  // `taken` was relayed just now (again, for a nonce held already), and
  // taking it dropped `dropped`.
  virtual void relayed(const RelayedNonceKey& taken, std::span<const RelayedNonceKey> dropped) = 0;
  virtual void dropped(std::span<const RelayedNonceKey> dropped) = 0;
};

class PendingNonces {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  explicit PendingNonces(PendingNoncesConf conf = {}, Clock now = nullptr);

  // A transaction of `sender` with `nonce` that the server took. A full
  // table first drops what has timed out, then the sender that sent least
  // recently; a sender's full list drops its highest nonce (the last that
  // could count), or does not take a nonce above all it holds.
  void record(const Address& sender, uint64_t nonce);

  // `verifiedNonce` moved on past each relayed nonce of `sender` that
  // follows it without a gap: the nonce the sender's next transaction
  // needs. Entries the verified nonce has passed, or that timed out, are
  // dropped.
  uint64_t nextNonce(const Address& sender, uint64_t verifiedNonce);

  // Takes what `journal` kept, as old as it says and in its order, under
  // the bounds and the time-out as if recorded here; then the journal
  // holds what the table holds and is told of every change from now on.
  // When the journal could not be read whole, what it gave is taken and
  // the journal is not rewritten.
  void keepIn(std::shared_ptr<PendingNoncesJournal> journal);

  size_t senderCount() const noexcept { return senders_.size(); }
  size_t entryCount(const Address& sender) const;

 private:
  struct Sent {
    std::map<uint64_t, TimePoint> nonces;  // nonce -> when it was relayed
    TimePoint last{};                      // the newest relay
  };
  // Takes `nonce` of `sender`, relayed at `at`; false when the sender's
  // full list does not take it.
  bool insert(const Address& sender, uint64_t nonce, TimePoint at, TimePoint now);
  // Drops the entries of `s` past the time-out; whether any is left.
  bool expire(const Address& sender, Sent& s, TimePoint now);
  void makeRoom(TimePoint now);
  void noteDropped(const Address& sender, uint64_t nonce);
  // Tells the journal of the entries dropped since the last call.
  void flushDropped();

  PendingNoncesConf conf_;
  Clock now_;
  std::unordered_map<Address, Sent, utils::KeyHash<Address>> senders_;
  std::shared_ptr<PendingNoncesJournal> journal_;
  std::vector<RelayedNonceKey> dropped_;  // by the operation under way, for the journal
};

}  // namespace verified_proxy
