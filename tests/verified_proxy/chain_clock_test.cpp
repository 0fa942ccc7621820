// The light client's clock beside this machine's: what signed updates and
// the servers' Date tell of a machine clock that is off, the time updates
// are judged by, the chain's time the light client reckons with, and what
// it says of the clock. Time is an argument: each row gives the machine's
// readings by hand.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "beacon_chain/networking/network_metadata.hpp"
#include "verified_proxy/lightclient/chain_clock.hpp"

namespace {

using namespace verified_proxy;
using beacon_chain::BeaconTime;
using beacon_chain::Slot;

constexpr int64_t kS = 1'000'000'000;
constexpr uint64_t kGenesis = 1606824023;
constexpr Slot A = 100000;  // the attested slot of the updates
constexpr uint64_t kAll = 512, kFew = 341;

const beacon_chain::TimeParams kTime =
    beacon_chain::builtinNetworkMetadata(beacon_chain::Eth1Network::mainnet).cfg.timeParams;

BeaconTime startOf(Slot s) { return beacon_chain::startBeaconTime(s, kTime); }
BeaconTime plus(BeaconTime t, int64_t ns) { return BeaconTime{t.ns_since_genesis + ns}; }
Slot slotOf(BeaconTime t) { return beacon_chain::slotOrZero(t, kTime); }
MachineTime reading(BeaconTime wall, int64_t monotonicNs) { return MachineTime{wall, orvane::Moment(monotonicNs)}; }
// The Unix second a server's Date names for beacon time `t`.
int64_t unixAt(BeaconTime t) { return int64_t(kGenesis) + t.ns_since_genesis / kS; }

// An update of slot A, signed at A + 1 by a supermajority, arrives 4 s into
// slot A + 1 by the chain's time: this machine's clock reads that moment
// `offS` seconds later (negative: behind) at monotonic time 0, and the
// clock is read again `laterS` seconds on. `date` adds the server's Date of
// the answer, a correct clock's; `tamper` changes the row's evidence.
struct Row {
  std::string what = {};
  int64_t offS = 0;
  int64_t laterS = 0;
  bool date = false;
  std::function<void(ChainClock&, const MachineTime&)> tamper = nullptr;
  uint64_t signers = kAll;
  Slot signatureSlot = A + 1;
  // Expected at the second reading:
  Slot judgedBy = 0;  // the slot updates are judged by
  Slot current = 0;   // the light client's current slot
  std::string text = {};
};

TEST(ChainClock, WhatSignedUpdatesAndTheServersDateTellOfTheMachinesClock) {
  const BeaconTime arrival = plus(startOf(A + 1), 4 * kS);
  const Slot now = A + 1;  // the chain's slot at the first reading
  const std::vector<Row> rows = {
      {.what = "a clock on time: nothing to follow", .judgedBy = now, .current = now},
      {.what = "a clock on time, the server's Date beside it", .date = true, .judgedBy = now, .current = now},
      {.what = "600 s behind: judged by the proven time a slot on; the Date tells how far",
       .offS = -600,
       .date = true,
       .judgedBy = now,
       .current = now,
       .text = "this machine's clock is 600 s behind the chain: updates signed at slot 100001 arrive while the clock "
               "says slot 99951; set the time"},
      {.what = "600 s behind without a Date: the proof alone, which trails the chain by the update's 4 s",
       .offS = -600,
       .judgedBy = now,
       .current = now,
       .text = "this machine's clock is 596 s behind the chain: updates signed at slot 100001 arrive while the clock "
               "says slot 99951; set the time"},
      {.what = "the proven time goes on with the monotonic clock",
       .offS = -600,
       .laterS = 60,
       .judgedBy = now + 5,
       .current = now + 5,
       .text = "this machine's clock is 596 s behind the chain: updates signed at slot 100001 arrive while the clock "
               "says slot 99956; set the time"},
      {.what = "a clock 8 s behind: the chain's normal edge, followed and not named",
       .offS = -8,
       .judgedBy = now,
       .current = now},
      {.what = "a few members' signature proves nothing",
       .offS = -600,
       .signers = kFew,
       .judgedBy = now - 50,
       .current = now - 50},
      {.what = "a signature slot moved by the server moves the time no further than the signed header",
       .offS = -600,
       .signatureSlot = A + 500,
       .judgedBy = now,
       .current = now,
       .text = "this machine's clock is 596 s behind the chain: updates signed at slot 100001 arrive while the clock "
               "says slot 99951; set the time"},
      {.what = "a day and more behind: named, not followed",
       .offS = -25 * 3600,
       .judgedBy = now - 7500,
       .current = now - 7500,
       .text = "this machine's clock is 89996 s behind the chain: updates signed at slot 100001 arrive while the "
               "clock says slot 92501; set the time"},
      {.what = "600 s ahead: the Date that agrees with the signed header is the chain's time, updates judged as ever",
       .offS = 600,
       .date = true,
       .judgedBy = now + 50,
       .current = now,
       .text = "this machine's clock is 600 s ahead of the chain: updates signed at slot 100001 arrive while the "
               "clock says slot 100051; set the time"},
      {.what = "600 s ahead without a Date: nothing tells it from servers behind the chain",
       .offS = 600,
       .judgedBy = now + 50,
       .current = now + 50},
      {.what = "a Date slots past its own answer's header is a server behind the chain, not the clock ahead",
       .offS = 600,
       .tamper = [](ChainClock& c,
                    const MachineTime& m) { c.serverDate(0, unixAt(plus(startOf(A + 1 + 20), 4 * kS)), m.at, A, m); },
       .judgedBy = now + 50,
       .current = now + 50},
      {.what = "a Date before the header its answer carries is not read",
       .tamper = [](ChainClock& c, const MachineTime& m) { c.serverDate(0, unixAt(startOf(A - 5)), m.at, A, m); },
       .judgedBy = now,
       .current = now},
      {.what = "a Date that says the clock is behind where the signed updates do not names nothing, moves nothing",
       .tamper = [](ChainClock& c,
                    const MachineTime& m) { c.serverDate(0, unixAt(plus(startOf(A + 1), 604 * kS)), m.at, A + 50, m); },
       .judgedBy = now,
       .current = now},
      {.what = "of two servers' Dates, the later: one pulling the chain's time back does not",
       .offS = 600,
       .date = true,
       .tamper = [](ChainClock& c,
                    const MachineTime& m) { c.serverDate(1, unixAt(plus(startOf(A), 1 * kS)), m.at, A, m); },
       .judgedBy = now + 50,
       .current = now,
       .text = "this machine's clock is 600 s ahead of the chain: updates signed at slot 100001 arrive while the "
               "clock says slot 100051; set the time"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ChainClock clock(kTime, kGenesis, true);
    const MachineTime first = reading(plus(arrival, r.offS * kS), 0);
    clock.signedUpdate(A, r.signatureSlot, r.signers, first);
    if (r.date) clock.serverDate(0, unixAt(arrival), first.at, A, first);
    if (r.tamper) r.tamper(clock, first);
    const MachineTime second = reading(plus(first.wall, r.laterS * kS), r.laterS * kS);
    EXPECT_EQ(slotOf(clock.verificationTime(second)), r.judgedBy);
    EXPECT_EQ(slotOf(clock.chainTime(second)), r.current);
    EXPECT_EQ(clock.offText(second), r.text);
  }
}

// A frozen clock (the tests') is the machine's whatever the chain says.
TEST(ChainClock, ADisabledClockIsTheMachinesAlone) {
  ChainClock clock(kTime, kGenesis, false);
  const MachineTime m = reading(startOf(A - 50), 0);
  clock.signedUpdate(A, A + 1, kAll, m);
  clock.serverDate(0, unixAt(startOf(A + 1)), m.at, A, m);
  EXPECT_EQ(clock.verificationTime(m), m.wall);
  EXPECT_EQ(clock.chainTime(m), m.wall);
  EXPECT_EQ(clock.offText(m), "");
}

// What the light client says of the clock as readings come: once when it
// is found off, again every five minutes while it stays off, once more when
// it is off the other way, and when it agrees again (a clock set right:
// the proven time, carried by the monotonic clock, is behind it then).
TEST(ChainClock, TheClockIsToldOnceOnEachChangeAndEveryFiveMinutes) {
  using E = ChainClock::Event;
  ChainClock clock(kTime, kGenesis, true);
  const BeaconTime arrival = plus(startOf(A + 1), 4 * kS);
  std::vector<E> told;
  const auto observeAt = [&](int64_t offS, int64_t monotonicS) {
    told.push_back(clock.observe(reading(plus(arrival, (offS + monotonicS) * kS), monotonicS * kS)));
  };
  observeAt(0, 0);
  clock.signedUpdate(A, A + 1, kAll, reading(plus(arrival, -600 * kS), 0));
  observeAt(-600, 0);
  observeAt(-600, 100);
  observeAt(-600, 300);
  observeAt(-600, 400);
  observeAt(0, 400);  // set right
  observeAt(0, 500);
  const int64_t dateAt = 500;
  const MachineTime ahead = reading(plus(arrival, (600 + dateAt) * kS), dateAt * kS);
  clock.serverDate(0, unixAt(plus(arrival, dateAt * kS)), ahead.at, A + dateAt / 12, ahead);
  observeAt(600, dateAt);
  EXPECT_EQ(told, (std::vector<E>{E::none, E::off, E::none, E::stillOff, E::none, E::agrees, E::none, E::off}));
}

}  // namespace
