/*
 * Implements the shared Kademlia helpers: keys are hashed to positions, positions are XORed to
 * distances, and distances are ordered by cmp. Stored values carry their time of receipt as text,
 * written by now through formatUtc and read back by isExpired through toUnixSeconds, so writer and
 * parser must keep to one format. The default validator, selector and configuration also live
 * here. Apart from a per-thread cache of the formatted time, the functions keep no state of their
 * own.
 */
#include "zeze2r/protocols/kademlia/types.hpp"

#include <cstring>
#include <ctime>
#include <limits>

#include "hashes/sha2.hpp"
#include "strelko/log.hpp"
#include "utils/byteutils.hpp"
#include "utils/civil_date.hpp"

namespace zeze2r::kademlia {

Distance defaultHasher(std::span<const uint8_t> input) {
  auto d = hashes::sha256::digest(input);
  Distance out;
  std::memcpy(out.data(), d.data.data(), IdLength);
  return out;
}

Distance positionFor(std::span<const uint8_t> key, XorDHasher hasher) {
  return hasher ? hasher(key) : defaultHasher(key);
}

Key hashFor(std::span<const uint8_t> key, XorDHasher hasher) {
  const Distance d = positionFor(key, hasher);
  return Key(d.begin(), d.end());
}

Distance xorDistance(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The spans may have any length, while the loop below reads exactly IdLength bytes from both.
  SVP_ASSERT(a.size() == IdLength && b.size() == IdLength,
             "`a.len == IdLength and b.len == IdLength` both keys must be 32 bytes");
  Distance d;
  for (size_t i = 0; i < IdLength; ++i) d[i] = a[i] ^ b[i];
  return d;
}

int cmp(const Distance& a, const Distance& b) noexcept {
  // memcmp compares bytes as unsigned from the front, so a distance starting 00 ff sorts before
  // one starting 01 00. Only the sign of its result is specified, hence the mapping to -1, 0 or 1.
  const int c = std::memcmp(a.data(), b.data(), IdLength);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Key toKey(const PeerId& peerId) {
  // A PeerId holds exactly one multihash by construction; its encoding is
  // the id's own bytes.
  SVP_ASSERT(validate(peerId), "Trying to access value with err Result");
  return peerId.data;
}

results::Opt<PeerId> toPeerId(std::span<const uint8_t> key) {
  PeerId pid;
  if (!zeze2r::init(pid, key)) return results::none();
  return results::some(std::move(pid));
}

std::vector<PeerId> toPeerIds(const std::vector<Key>& keys) {
  std::vector<PeerId> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto p = toPeerId(k);
    if (!p) {
      SVP_ERROR("cannot convert key to peer id", topics = "kad-dht", ("error", kErrPeerIdBinary));
      // The result can be shorter than `keys`, so an index into one does not carry over to the
      // other.
      continue;
    }
    out.push_back(std::move(p).value());
  }
  return out;
}

Peer toPeer(const PeerInfo& peerInfo) {
  Peer p;
  p.id = peerInfo.peerId.data;
  p.addrs = peerInfo.addrs;
  return p;
}

std::string shortLog(std::span<const uint8_t> key) { return "key:" + utils::toUpperHex(key); }

// The base is not abstract and can be instantiated; a call that reaches it without an override is
// treated as a defect, not as a refusal.
bool EntryValidator::isValid(const Key&, const EntryRecord&) const {
  results::raiseAssertionDefect("EntryValidator base not implemented");
}
bool DefaultEntryValidator::isValid(const Key&, const EntryRecord&) const { return true; }

std::string_view errorText(EntrySelectError e) noexcept {
  switch (e) {
    case EntrySelectError::NoRecords: return "No records to choose from";
  }
  return "";
}

results::Result<int64_t, EntrySelectError> EntrySelector::select(const Key&, const std::vector<EntryRecord>&) const {
  results::raiseAssertionDefect("EntrySelection base not implemented");
}

results::Result<int64_t, EntrySelectError> DefaultEntrySelector::select(const Key&,
                                                                        const std::vector<EntryRecord>& records) const {
  // Must come first: the return at the end reads firstAndCount[0] even when nothing was counted.
  if (records.empty()) return results::err(EntrySelectError::NoRecords);
  // Counted per distinct value in order of first occurrence, so a tie goes
  // to the value met first.
  std::vector<std::pair<size_t, int64_t>> firstAndCount;
  // For the values A, B, B the pairs become (0, 1) and (1, 2), and index 1 is returned. Only
  // values are compared, so records that differ just in time count together. The work grows with
  // records times distinct values.
  for (size_t i = 0; i < records.size(); ++i) {
    bool found = false;
    for (auto& [first, count] : firstAndCount) {
      if (records[first].value == records[i].value) {
        ++count;
        found = true;
        break;
      }
    }
    if (!found) firstAndCount.emplace_back(i, 1);
  }
  // The strict comparison below keeps the earlier entry on equal counts: A, B, B, A gives (0, 2)
  // and (1, 2), so index 0 wins.
  size_t best = 0;
  for (size_t j = 1; j < firstAndCount.size(); ++j)
    if (firstAndCount[j].second > firstAndCount[best].second) best = j;
  return results::ok(static_cast<int64_t>(firstAndCount[best].first));
}

KadDHTConfig defaultKadDHTConfig() {
  using namespace orvane;
  // Fields not assigned below keep their member initialisers: the flags stay false and
  // republishRegionBits stays empty.
  KadDHTConfig c;
  c.validator = std::make_shared<DefaultEntryValidator>();
  c.selector = std::make_shared<DefaultEntrySelector>();
  c.timeout = seconds(10);
  c.bucketRefreshTime = minutes(10);
  c.bootstrapTimeout = minutes(1);
  c.bucketStaleTime = minutes(30);
  c.usefulnessGracePeriod = hours(1);
  c.livenessGracePeriod = minutes(30);
  c.livenessIdleInterval = minutes(1);
  c.probeBackoffMax = minutes(10);
  c.fixLowPeersInterval = minutes(1);
  c.minRoutingTableSize = 10;
  c.retries = 3;
  c.replication = 20;
  c.alpha = 3;
  c.beta = 3;
  c.ttl = hours(36);
  c.quorum = 1;
  c.providerRecordCapacity = 10000;
  c.providedKeyCapacity = 10000;
  // Two of these intervals, 44 h, fit within the 48 h of providerExpirationInterval; raising this
  // or lowering that changes how many do.
  c.republishProvidedKeysInterval = hours(22);
  c.cleanupProvidersInterval = hours(1);
  c.providerExpirationInterval = hours(48);
  c.recordExpirationInterval = hours(36);
  c.cleanupDataEntriesInterval = hours(1);
  c.inboundIdleTimeout = orvane::seconds(60);
  auto& l = c.limits;
  l.maxProvidersPerKey = 20;
  l.maxShortlistSize = 100;
  l.maxReceivedSize = 4 * 1024 * 1024;
  l.maxValueSize = 64 * 1024;
  l.maxLocalRecords = 10000;
  l.maxConcurrentRpcs = 32;
  l.maxConcurrentProbes = 8;
  l.maxConcurrentLivenessProbes = 4;
  l.maxProbeFailures = 1024;
  l.maxPeersPerIp = 2;
  l.maxPeersPerIpv4Subnet = 4;
  l.maxPeersPerIpv6Subnet = 4;
  l.maxPeersPerIpPerBucket = 1;
  l.maxPeersPerIpv4SubnetPerBucket = 2;
  l.maxPeersPerIpv6SubnetPerBucket = 2;
  return c;
}

// ---- stored values ----

std::optional<EntryRecord> get(const LocalTable& table, const Key& key) {
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

void insert(LocalTable& table, const Key& key, Bytes value, std::string time) {
  // The value is printed in the key's form, "key:" and hexadecimal.
  SVP_DEBUG("Local table insertion", topics = "kad-dht", ("key", shortLog(key)), ("value", shortLog(value)));
  // The value is moved here, so the log line that reads it has to stay above.
  table.insert_or_assign(key, EntryRecord{std::move(value), std::move(time)});
}

std::string formatUtc(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) tm = {};  // a year beyond the calendar: the epoch's fields
  // Room for every field at its widest, so nothing is ever cut.
  char buf[80];
  // tm counts years from 1900 and months from 0. %04d pads but does not cut: from the year 10000
  // on the text is 21 characters long, which toUnixSeconds refuses as BadForm and isExpired
  // therefore treats as expired.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t nowUnixSeconds() {
  struct timespec ts {};
  // The wall clock can be set back, so a later call may return a smaller second than an earlier
  // one.
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

std::string now() {
  // Every store of a value asks for this text; it changes once a second, so
  // the last second's text is kept rather than formatted again.
  thread_local int64_t cachedSecond = std::numeric_limits<int64_t>::min();
  thread_local std::string cachedText;
  const int64_t second = nowUnixSeconds();
  // Tested for inequality, not for a later second, so a clock that was set back also refreshes the
  // text. Being thread_local, the pair needs no lock.
  if (second != cachedSecond) {
    cachedText = formatUtc(second);
    cachedSecond = second;
  }
  return cachedText;
}

const char* enumName(UtcTimeError e) noexcept {
  switch (e) {
    case UtcTimeError::BadForm: return "BadForm";
    case UtcTimeError::OutOfRange: return "OutOfRange";
  }
  return "";
}

results::Result<int64_t, UtcTimeError> toUnixSeconds(std::string_view text) {
  // yyyy-MM-ddTHH:mm:ssZ, every field zero-padded, nothing else.
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
  // The length is settled first because the loop and num read at fixed offsets without checking
  // bounds.
  if (text.size() != kPattern.size()) return results::err(UtcTimeError::BadForm);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A d in the pattern stands for any decimal digit, and every other character must match
    // exactly. After this loop num meets digits only.
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return results::err(UtcTimeError::BadForm);
  }
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (text[at + i] - '0');
    return v;
  };
  // "2024-02-29T12:30:05Z" yields 2024, 2, 29, 12, 30 and 5.
  const int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // The month is checked before daysInMonth is asked about it. 29 February passes in 2024 but not
  // in 2023, and a leap second written as :60 is out of range.
  if (mo < 1 || mo > 12 || d < 1 || d > utils::daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || s > 59)
    return results::err(UtcTimeError::OutOfRange);
  // For "1970-01-02T01:00:01Z" this is 1 * 86400 + 3600 + 0 + 1 = 90001.
  return results::ok(utils::daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                     mi * 60 + s);
}

bool isExpired(const EntryRecord& record, orvane::Duration lifetime, int64_t now) {
  auto stored = toUnixSeconds(record.time);
  if (stored.isErr()) {
    SVP_WARN("Failed to parse record timestamp, treating as expired", topics = "kad-dht put", ("time", record.time));
    return true;
  }
  // An age whose nanoseconds do not fit 64 bits (about 292 years either
  // way) is expired rather than a crash.
  int64_t ageSeconds = 0, ageNanos = 0;
  // The builtins return true on overflow, and the product is formed only from a difference that
  // fitted. An age of 9223372036 s still fits in nanoseconds; 9223372037 s does not.
  if (__builtin_sub_overflow(now, stored.value(), &ageSeconds) ||
      __builtin_mul_overflow(ageSeconds, int64_t{1'000'000'000}, &ageNanos))
    return true;
  // With a lifetime of 36 h, 129600 s, a record aged exactly 129600 s is kept and one aged 129601
  // s is expired. A time slightly in the future gives a negative age, which no lifetime of zero or
  // more is below.
  return lifetime.value < ageNanos;
}

}  // namespace zeze2r::kademlia
