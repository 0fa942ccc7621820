#include "verified_proxy/lightclient/chain_clock.hpp"

#include <algorithm>
#include <limits>

#include "beacon_chain/spec/light_client_sync.hpp"

namespace verified_proxy {

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
// A Date further than this from the machine's clock is no clock's error
// but a server's (or an unreadable year): not read.
constexpr int64_t kDateFarthestSeconds = int64_t{10} * 366 * 24 * 3600;

int64_t saturatedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

BeaconTime later(BeaconTime t, int64_t ns) { return BeaconTime{saturatedAdd(t.ns_since_genesis, ns)}; }

// b − a, saturated.
int64_t lead(BeaconTime a, BeaconTime b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(b.ns_since_genesis, a.ns_since_genesis, &r))
    return b.ns_since_genesis > a.ns_since_genesis ? std::numeric_limits<int64_t>::max()
                                                   : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

BeaconTime ChainReading::when(orvane::Moment now) const { return later(time, (now - at).value); }

ChainClock::ChainClock(const beacon_chain::TimeParams& timeParams, uint64_t genesisUnix, bool enabled)
    : timeParams_(timeParams), genesisUnix_(genesisUnix), enabled_(enabled) {}

int64_t ChainClock::offThreshold() const {
  const int64_t threshold = std::max(timeParams_.SLOT_DURATION.value, 2 * kSecondNs);
  return direction_ == 0 ? threshold : threshold / 2;
}

void ChainClock::signedUpdate(Slot attested, Slot signature, uint64_t signers, const MachineTime& m) {
  if (!enabled_) return;
  // Told as the signatures have it: a slot after the header they cover at
  // most (the signature slot a server names is its word).
  lastSigned_ = std::max(lastSigned_, std::min(signature, attested + 1));
  // A few members' signature proves no more than that those few signed.
  if (!beacon_chain::hasSupermajority(signers)) return;
  const BeaconTime reached = beacon_chain::startBeaconTime(attested, timeParams_);
  if (!proven_ || proven_->when(m.at) < reached) proven_ = ChainReading{reached, m.at};
}

void ChainClock::serverDate(size_t server, int64_t unixSeconds, orvane::Moment heardAt, Slot attested,
                            const MachineTime& m) {
  if (!enabled_ || server > 1024) return;
  const int64_t wallUnix = int64_t(genesisUnix_) + m.wall.ns_since_genesis / kSecondNs;
  if (unixSeconds - wallUnix > kDateFarthestSeconds || wallUnix - unixSeconds > kDateFarthestSeconds) return;
  // A Date names the second its answer was made in: its start, which the
  // server's clock had passed when it answered.
  int64_t sinceGenesisNs = 0;
  if (__builtin_mul_overflow(unixSeconds - int64_t(genesisUnix_), kSecondNs, &sinceGenesisNs)) return;
  const BeaconTime told{sinceGenesisNs};
  // A server whose clock says a time before a header signed in its answer
  // is wrong about its time; one a few slots past it agrees with it.
  const BeaconTime signedAt = beacon_chain::startBeaconTime(attested, timeParams_);
  if (later(told, kSecondNs) < signedAt) return;
  const bool agrees = beacon_chain::slotOrZero(told, timeParams_) <= attested + kAgreeSlots;
  if (said_.size() <= server) said_.resize(server + 1);
  said_[server] = Said{ChainReading{told, heardAt}, agrees};
}

results::Opt<BeaconTime> ChainClock::provenEdge(const MachineTime& m) const {
  if (!enabled_ || !proven_) return results::none();
  return results::some(later(proven_->when(m.at), timeParams_.SLOT_DURATION.value));
}

results::Opt<BeaconTime> ChainClock::said(const MachineTime& m, bool agreeing) const {
  std::optional<BeaconTime> latest;
  for (const auto& s : said_) {
    if (!s || (agreeing && !s->agrees) || (m.at - s->reading.at).value > kDateFreshNs) continue;
    const BeaconTime t = s->reading.when(m.at);
    if (!latest || *latest < t) latest = t;
  }
  if (!latest) return results::none();
  return results::some(*latest);
}

bool ChainClock::followsProof(const MachineTime& m) const {
  const auto edge = provenEdge(m);
  if (!edge || !(m.wall < *edge)) return false;
  return lead(m.wall, *edge) <= kMaxLeadNs;
}

// Why following the proven time is safe: the store still takes an update
// only on a valid signature of its committee, and the clock check it then
// passes is the one a correct clock passes a slot after the committee
// signed the newest header it proves. That time comes from signatures
// alone: a server moves it no further than the start of the latest slot
// whose head a supermajority of the committee signed, plus the slot of the
// chain's normal edge; what a server says of its own time (its Date, a
// signature slot) never moves it. The attested headers taken by it are of
// slots the chain has reached, as with a correct clock. A committee that
// signed a slot still to come could have any header taken under any clock;
// kMaxLeadNs bounds how far off a machine clock may be and still be
// followed.
BeaconTime ChainClock::verificationTime(const MachineTime& m) const {
  if (!followsProof(m)) return m.wall;
  return *provenEdge(m);
}

BeaconTime ChainClock::chainTime(const MachineTime& m) const {
  if (!enabled_) return m.wall;
  BeaconTime t = m.wall;
  // Ahead, as the servers' Date shows: their time, which a proof may only
  // raise.
  if (const auto off = offNs(m); off && *off < 0 && -*off <= kMaxLeadNs) t = later(m.wall, *off);
  if (followsProof(m)) t = std::max(t, *provenEdge(m));
  return t;
}

results::Opt<int64_t> ChainClock::offNs(const MachineTime& m) const {
  if (!enabled_) return results::none();
  const int64_t threshold = offThreshold();
  if (const auto edge = provenEdge(m); edge && lead(m.wall, *edge) >= threshold) {
    // Behind by the proof at least; the servers' Date may say by how much
    // more (the proof trails the chain by the time an update takes).
    int64_t behind = lead(m.wall, *edge);
    if (const auto told = said(m, false)) behind = std::max(behind, lead(m.wall, *told));
    return results::some(behind);
  }
  if (const auto told = said(m, true); told && lead(*told, m.wall) >= threshold)
    return results::some(-lead(*told, m.wall));
  return results::none();
}

std::string ChainClock::offText(const MachineTime& m) const {
  const auto off = offNs(m);
  if (!off) return {};
  const int64_t magnitude = *off > 0 ? *off : (*off == std::numeric_limits<int64_t>::min() ? *off + 1 : -*off);
  const std::string seconds = std::to_string(magnitude / kSecondNs + (magnitude % kSecondNs >= kSecondNs / 2 ? 1 : 0));
  return "this machine's clock is " + seconds + " s " + (*off > 0 ? "behind" : "ahead of") +
         " the chain: updates signed at slot " + std::to_string(lastSigned_) + " arrive while the clock says slot " +
         std::to_string(beacon_chain::slotOrZero(m.wall, timeParams_)) + "; set the time";
}

ChainClock::Event ChainClock::observe(const MachineTime& m) {
  const auto off = offNs(m);
  const int direction = !off ? 0 : (*off > 0 ? 1 : -1);
  if (direction == 0) {
    if (direction_ == 0) return Event::none;
    direction_ = 0;
    return Event::agrees;
  }
  if (direction != direction_) {
    direction_ = direction;
    toldAt_ = m.at;
    return Event::off;
  }
  if ((m.at - toldAt_).value < kRepeatNs) return Event::none;
  toldAt_ = m.at;
  return Event::stillOff;
}

}  // namespace verified_proxy
