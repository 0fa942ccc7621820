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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

#include "utils/key_hash.hpp"
#include "verified_proxy/engine/types.hpp"

namespace verified_proxy {

struct PendingNoncesConf {
  size_t maxSenders = 4096;
  size_t maxPerSender = 64;
  std::chrono::seconds timeout{900};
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

  size_t senderCount() const noexcept { return senders_.size(); }
  size_t entryCount(const Address& sender) const;

 private:
  struct Sent {
    std::map<uint64_t, TimePoint> nonces;  // nonce -> when it was relayed
    TimePoint last{};                      // the newest relay
  };
  // Drops the entries of `s` past the time-out; whether any is left.
  bool expire(Sent& s, TimePoint now) const;
  void makeRoom(TimePoint now);

  PendingNoncesConf conf_;
  Clock now_;
  std::unordered_map<Address, Sent, utils::KeyHash<Address>> senders_;
};

}  // namespace verified_proxy
