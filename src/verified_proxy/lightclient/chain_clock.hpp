#pragma once
// What the light client knows of the chain's time beside this machine's
// clock. A clock that is off (a machine without NTP, local time taken for
// UTC) makes the chain's newest updates look signed in slots still to come
// when it is behind, and a current head look slots behind when it is
// ahead. The chain's time is read from two sources:
//
// - a light-client update whose signature the store's committee made, with
//   a supermajority of its members, proves that the chain had reached its
//   attested slot: honest members sign a slot's head during that slot, no
//   sooner. Its signature slot is the server's word: the signature covers
//   only that slot's fork, and a server may move it within the fork.
// - a beacon server's Date: its word alone, believed only when no signed
//   header of the same answer contradicts it.
//
// Updates are judged by this machine's clock, or by the proven time a slot
// on (the chain's normal edge: the update attested at slot A is signed at
// A + 1) when that is later, and not more than kMaxLead past the machine's
// clock. The light client's other reckonings of the current slot (the
// rounds, readiness, eth_syncing, the head's watch) follow the same time,
// and the servers' Date where that shows the machine's clock ahead.
//
// Time is an argument: each call takes the machine's reading (its beacon
// time and the monotonic moment it was read at); a reading of the chain's
// time is carried forward at the pace of the monotonic clock, so that a
// machine clock that is set meanwhile leaves it as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "beacon_chain/spec/beacon_time.hpp"
#include "orvane/time.hpp"
#include "results/results.hpp"

namespace verified_proxy {

using beacon_chain::BeaconTime;
using beacon_chain::Slot;

// This machine's clock, read once: its beacon time and the monotonic
// moment of the reading.
struct MachineTime {
  BeaconTime wall;
  orvane::Moment at;
};

// The chain's time as one source gave it, at the monotonic moment `at`.
struct ChainReading {
  BeaconTime time;
  orvane::Moment at;
  // The time this reading gives at `now`.
  BeaconTime when(orvane::Moment now) const;
};

class ChainClock {
 public:
  // The furthest the light client follows the chain past this machine's
  // clock: a drift, a time zone taken for UTC; a clock off by more is set
  // before anything is verified by it.
  static constexpr int64_t kMaxLeadNs = int64_t{24} * 3600 * 1'000'000'000;
  // A server's Date is read for so long after its answer.
  static constexpr int64_t kDateFreshNs = int64_t{600} * 1'000'000'000;
  // How many slots past a signed header the Date of its answer may say and
  // still agree with it (the head is a slot or two behind the chain).
  static constexpr uint64_t kAgreeSlots = 3;
  // A clock found off is said again so often while it stays off.
  static constexpr int64_t kRepeatNs = int64_t{300} * 1'000'000'000;

  // A clock for a network of `timeParams` whose genesis was at
  // `genesisUnix`; `enabled` false (a frozen clock) leaves the machine's
  // time as it is.
  ChainClock(const beacon_chain::TimeParams& timeParams, uint64_t genesisUnix, bool enabled);

  // An update whose signature the store's committee made, attested at
  // `attested` and naming `signature` as its signature slot, signed by
  // `signers` members, verified at `m`.
  void signedUpdate(Slot attested, Slot signature, uint64_t signers, const MachineTime& m);
  // The Date (`unixSeconds`, heard at `heardAt`) of server `server`'s
  // answer that carried a signed header of slot `attested`.
  void serverDate(size_t server, int64_t unixSeconds, orvane::Moment heardAt, Slot attested, const MachineTime& m);

  // The time updates are judged by.
  BeaconTime verificationTime(const MachineTime& m) const;
  // The light client's reckoning of the chain's time now.
  BeaconTime chainTime(const MachineTime& m) const;
  // Whether the proven time is followed past the machine's clock now.
  bool followsProof(const MachineTime& m) const;

  // How far this machine's clock is off the chain when it is off by a slot
  // (2 s at least) or more: positive when it is behind. Behind is known
  // from the signed updates alone; ahead from a server's Date that agrees
  // with a signed header.
  results::Opt<int64_t> offNs(const MachineTime& m) const;
  // "this machine's clock is 600 s behind the chain: updates signed at slot
  // 5000 arrive while the clock says slot 4950; set the time"; empty while
  // it is not off.
  std::string offText(const MachineTime& m) const;

  // What the light client says of the clock, each call with a reading:
  // once when it is found off (or off the other way), again every
  // kRepeatNs while it stays off, and once when it agrees with the chain
  // again.
  enum class Event : uint8_t { none, off, stillOff, agrees };
  Event observe(const MachineTime& m);

 private:
  // The proven time a slot on.
  results::Opt<BeaconTime> provenEdge(const MachineTime& m) const;
  // How far off a clock must be to be said off: a slot, 2 s at least; half
  // that to be said to agree again once it was off.
  int64_t offThreshold() const;
  // The latest time a fresh Date gives now; `agreeing`: only those that
  // agree with the signed header of their answer.
  results::Opt<BeaconTime> said(const MachineTime& m, bool agreeing) const;

  struct Said {
    ChainReading reading;
    bool agrees = false;
  };

  beacon_chain::TimeParams timeParams_;
  uint64_t genesisUnix_;
  bool enabled_;
  std::optional<ChainReading> proven_;
  Slot lastSigned_ = 0;
  std::vector<std::optional<Said>> said_;
  int direction_ = 0;  // the last event's: -1 ahead, 1 behind, 0 agrees
  orvane::Moment toldAt_;
};

}  // namespace verified_proxy
