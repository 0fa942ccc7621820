// Keys, distance and their log forms; the local value table and its UTC
// timestamps; the default selector; the 26 process-wide metrics.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "metrics/collectors.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/types.hpp"

using namespace zeze2r;
using namespace zeze2r::kademlia;
using svptest::toHex;

namespace {

// Value initialisation zeroes the other 31 bytes, so two results of this helper differ in their
// first byte at most and compare as those bytes do.
Distance dist(uint8_t first) {
  Distance d{};
  d[0] = first;
  return d;
}

TEST(KadKeys, DistanceAndOrder) {
  // SHA-256 of the empty string.
  EXPECT_EQ(toHex(hashFor(Key{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Key a = hashFor(Key{1, 2, 3});
  // Any key is at distance zero from itself, whatever its bytes, so this needs no known hash.
  EXPECT_EQ(xorDistance(a, a), Distance{});
  // Two positions worked by hand: the bytes XORed in place, first byte first.
  Key x(32, 0), y(32, 0);
  x[0] = 0xf0, x[1] = 0x0f, x[31] = 0x01;
  y[0] = 0x0f, y[1] = 0x0f, y[31] = 0x03;
  // By hand: 0xf0 ^ 0x0f = 0xff at byte 0, 0x0f ^ 0x0f = 0 at byte 1, and 0x01 ^ 0x03 = 0x02 at
  // byte 31. The bytes not set stay zero.
  Distance xy{};
  xy[0] = 0xff, xy[31] = 0x02;
  EXPECT_EQ(xorDistance(x, y), xy);
  // 0x80 against 0x7f pins unsigned comparison: read as signed bytes, 0x80 would be -128 and sort
  // first. The results are compared with exactly 1, -1 and 0, not just by sign.
  EXPECT_EQ(cmp(dist(0x80), dist(0x7f)), 1);
  EXPECT_EQ(cmp(dist(0x7f), dist(0x80)), -1);
  EXPECT_EQ(cmp(dist(5), dist(5)), 0);
  // Equal to dist(5) up to the last byte, so a comparison that stopped before byte 31 would call
  // the two equal.
  Distance late = dist(5);
  late[31] = 1;
  EXPECT_EQ(cmp(dist(5), late), -1);
  // A lambda without captures, so the unary plus below can turn it into a plain function pointer.
  // It ignores its input, which shows that the hasher passed in decides the result.
  auto custom = [](std::span<const uint8_t>) { return dist(9); };
  // Named because begin() and end() must come from the same object; two separate dist(9) calls
  // would give iterators into different temporaries.
  const Distance nine = dist(9);
  EXPECT_EQ(hashFor(Key{1}, +custom), Key(nine.begin(), nine.end()));
}

// EXPECT_DEATH runs its statement in a child process and matches the text against that child's
// stderr, so the stop doesn't end the test run. The wrong length is tried once on each side: 31
// bytes as the second argument, then 34 as the first. 34 is the length of a sha2-256 peer id,
// which is what a caller would pass on forgetting to hash it.
TEST(KadKeysDeathTest, XorDistanceOfKeysOtherThan32BytesStops) {
  const Key a(32, 1), shortKey(31, 1), longKey(34, 1);
  EXPECT_DEATH((void)xorDistance(a, shortKey), "both keys must be 32 bytes");
  EXPECT_DEATH((void)xorDistance(longKey, a), "both keys must be 32 bytes");
}

TEST(KadKeys, ConversionsAndLogForms) {
  EXPECT_EQ(shortLog(Key{0x01, 0xAB}), "key:01AB");
  EXPECT_EQ(shortLog(Key{}), "key:");
  // 0x12 is the multihash code of sha2-256 and 0x20 its digest length, 32. Resizing to 34
  // therefore completes a well-formed id, and the fillers 7 and 9 keep the two ids distinct.
  Key good1{0x12, 0x20}, good2{0x12, 0x20};
  good1.resize(34, 7);
  good2.resize(34, 9);
  const PeerId p1 = PeerId::init(std::span<const uint8_t>(good1)).value();
  // The key of a peer is its id's raw bytes, still 34 long; hashing to a 32-byte position is a
  // separate step.
  EXPECT_EQ(toKey(p1), good1);
  std::vector<PeerId> ids;
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    // The middle key announces 32 digest bytes but carries one. It is logged and left out, while
    // the good keys around it keep their order, so a result can be shorter than its input and
    // indices need not line up.
    ids = toPeerIds({good1, Key{0x12, 0x20, 1}, good2});
  });
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].data, good1);
  EXPECT_EQ(ids[1].data, good2);
  EXPECT_NE(log.find("cannot convert key to peer id"), std::string::npos) << log;
  EXPECT_NE(log.find("peerid: incorrect PeerId binary form"), std::string::npos) << log;
  EXPECT_FALSE(toPeerId(Key{0x12, 0x20, 1}));

  PeerInfo info;
  info.peerId = p1;
  // Given an address on purpose: toPeer takes over the id alone, and the checks below expect the
  // address list to stay empty.
  info.listenAddrs = {MultiAddress::init("/ip4/1.2.3.4/tcp/1").value()};
  const Peer peer = toPeer(info);
  EXPECT_EQ(peer.id, good1);
  EXPECT_TRUE(peer.addrs.empty());
  EXPECT_FALSE(peer.connection);
}

TEST(KadLocalTable, InsertReplacesAndGetCopies) {
  LocalTable t;
  EXPECT_FALSE(get(t, Key{1}));
  const std::string log = svptest::captureFd(STDOUT_FILENO, [&] {
    insert(t, Key{0x01}, Bytes{0x68, 0x69}, "2026-01-31T23:59:07Z");
  });
  EXPECT_NE(log.find("Local table insertion"), std::string::npos) << log;
  EXPECT_NE(log.find("key=key:01"), std::string::npos) << log;
  // Values are logged in the same short form as keys, so the bytes 0x68 0x69 appear with the
  // "key:" prefix too.
  EXPECT_NE(log.find("value=key:6869"), std::string::npos) << log;
  // A second insertion under the same key replaces both the value and the time, so the size stays
  // 1.
  insert(t, Key{0x01}, Bytes{0x70}, "2026-02-01T00:00:00Z");
  ASSERT_EQ(t.size(), 1u);
  auto r = get(t, Key{0x01});
  ASSERT_TRUE(r);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*r, (EntryRecord{Bytes{0x70}, "2026-02-01T00:00:00Z"}));
  // Changes only the returned record; the next lookup must still give the single byte 0x70.
  r->value.push_back(1);
  EXPECT_EQ(get(t, Key{0x01})->value, Bytes{0x70});
}

TEST(KadLocalTable, Timestamps) {
  // Each pair is checked in both directions. For the leap day, 2000-02-29 is day 11016: 11016 *
  // 86400 + 45296 (12:34:56) = 951827696. The last row lies before the epoch, where a division
  // rounding towards zero would pick the wrong day.
  const std::pair<const char*, int64_t> good[] = {
      {"1970-01-01T00:00:00Z", 0},          {"1970-01-02T00:00:00Z", 86400}, {"2000-02-29T12:34:56Z", 951827696},
      {"2026-01-31T23:59:07Z", 1769903947}, {"1969-12-31T23:59:59Z", -1},
  };
  for (const auto& [text, secs] : good) {
    auto r = toUnixSeconds(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r.value(), secs) << text;
    EXPECT_EQ(formatUtc(secs), text);
  }
  using enum UtcTimeError;
  // BadForm means the text doesn't have the exact 20-character shape, down to the capital T and Z.
  // OutOfRange means the shape is right but a field names no real time, such as 29 February in
  // 2001 or second 60.
  const std::pair<const char*, UtcTimeError> bad[] = {
      {"", BadForm},
      {"1970-01-01T00:00:00.5Z", BadForm},
      {"1970-01-01T00:00:00+00:00", BadForm},
      {"1970-01-01T00:00:00", BadForm},
      {"1970-01-01 00:00:00Z", BadForm},
      {"1970-1-01T00:00:00Z", BadForm},
      {"1970-01-01T00:00:00z", BadForm},
      {"197O-01-01T00:00:00Z", BadForm},
      {"2001-02-29T00:00:00Z", OutOfRange},
      {"1970-13-01T00:00:00Z", OutOfRange},
      {"1970-00-01T00:00:00Z", OutOfRange},
      {"1970-01-00T00:00:00Z", OutOfRange},
      {"1970-01-01T24:00:00Z", OutOfRange},
      {"1970-01-01T00:60:00Z", OutOfRange},
      {"1970-01-01T00:00:60Z", OutOfRange},
  };
  for (const auto& [text, kind] : bad) {
    auto r = toUnixSeconds(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), kind) << text;
  }
  // The clock is read on both sides of now(), so the check holds even if a second ticks over
  // between the calls.
  const int64_t before = nowUnixSeconds();
  const std::string n = now();
  const int64_t after = nowUnixSeconds();
  EXPECT_EQ(n.size(), 20u);
  auto parsed = toUnixSeconds(n);
  ASSERT_TRUE(parsed) << n;
  EXPECT_GE(parsed.value(), before);
  EXPECT_LE(parsed.value(), after);
  // The text of a second is kept for the next call: once the clock has moved
  // on, the next call gives the new second, not the kept one.
  while (nowUnixSeconds() <= parsed.value()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before the call to now(), so it is a lower bound. It is already past the parsed second,
  // so a stale kept text would fall below it.
  const int64_t later = nowUnixSeconds();
  auto next = toUnixSeconds(now());
  ASSERT_TRUE(next);
  EXPECT_GE(next.value(), later);
  EXPECT_LE(next.value(), nowUnixSeconds());
}

TEST(KadEntrySelector, MostFrequentValueFirstOccurrence) {
  DefaultEntrySelector s;
  // The time is left empty because the choice depends on the values alone.
  auto rec = [](uint8_t v) { return EntryRecord{Bytes{v}, ""}; };
  // The result is the index of the winning value's first occurrence. One vote each is a tie, so
  // the value met first wins.
  EXPECT_EQ(s.select({}, {rec(1), rec(2)}).value(), 0);
  EXPECT_EQ(s.select({}, {rec(1), rec(2), rec(2)}).value(), 1);
  // 3 and 1 both occur twice. 1 reaches its second vote earlier, at index 3 against 4, but the tie
  // goes to the value seen first, so the answer is 0 and not 1.
  EXPECT_EQ(s.select({}, {rec(3), rec(1), rec(2), rec(1), rec(3)}).value(), 0);
  EXPECT_FALSE(s.select({}, {}));
  // A, B, A, B: a tie, A met first; a single record; equal values with
  // different times count as one value.
  EXPECT_EQ(s.select({}, {rec(1), rec(2), rec(1), rec(2)}).value(), 0);
  EXPECT_EQ(s.select({}, {rec(9)}).value(), 0);
  // Value 2 has two votes despite the differing times and beats value 1; its first occurrence is
  // at index 1.
  EXPECT_EQ(s.select({}, {rec(1), EntryRecord{Bytes{2}, "a"}, EntryRecord{Bytes{2}, "b"}}).value(), 1);
  EXPECT_EQ(s.select({}, {}).error(), EntrySelectError::NoRecords);
  EXPECT_EQ(errorText(s.select({}, {}).error()), "No records to choose from");
}

TEST(KadRecordExpiry, StrictlyOlderThanTheLifetimeInWholeSeconds) {
  const orvane::Duration lifetime = orvane::hours(36);
  const int64_t stored = 1'700'000'000;
  // The record holds its time as text, so isExpired has to parse it before it can work out an age.
  const EntryRecord rec{Bytes{1}, formatUtc(stored)};
  // 36 hours are 129600 seconds: a record stored at 1700000000 is still kept at 1700129600 and
  // expired at 1700129601.
  const int64_t life = 36 * 3600;
  struct Case {
    int64_t now;
    bool expired;
  } cases[] = {
      {stored, false},
      {stored + life, false},                    // exactly the lifetime
      {stored + life + 1, true},                 // one second later
      {stored - 3600, false},                    // a time ahead of now
      {stored - 300LL * 365 * 24 * 3600, true},  // 300 years ahead: beyond the range, expired
      {stored + 300LL * 365 * 24 * 3600, true},  // beyond 292 years: expired, no overflow
  };
  for (const Case& c : cases) EXPECT_EQ(isExpired(rec, lifetime, c.now), c.expired) << c.now;
  EXPECT_TRUE(isExpired(rec, lifetime, INT64_MIN));  // the subtraction itself overflows

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Month 13 can't be parsed. The record counts as expired even though no age can be worked out
  // for it.
  EXPECT_TRUE(isExpired(EntryRecord{Bytes{1}, "2024-13-01T00:00:00Z"}, lifetime, stored));
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Counts occurrences of the message, restarting one character past each hit, so that a failure
  // logged twice would be noticed.
  size_t lines = 0;
  for (size_t at = out.find("Failed to parse record timestamp, treating as expired"); at != std::string::npos;
       at = out.find("Failed to parse record timestamp, treating as expired", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

TEST(KadMetrics, AllDeclaredAtStartUpWithoutSeries) {
  metrics::initMetrics();
  initKadMetrics();
  struct Expected {
    const char* kind;
    std::vector<std::string> labels;
    const char* help;
  };
  // Keyed by name for lookup, so the order of these rows means nothing; registration order is
  // checked separately through the first and last names.
  const std::map<std::string, Expected> want = {
      {"kad_messages_sent", {"counter", {"type"}, "kad messages sent"}},
      {"kad_messages_received", {"counter", {"type"}, "kad messages received"}},
      {"kad_message_bytes_sent", {"counter", {"type"}, "kad message bytes sent"}},
      {"kad_message_bytes_received", {"counter", {"type"}, "kad message bytes received"}},
      {"kad_message_duration_ms", {"histogram", {"type"}, "kad message round trip duration in milliseconds"}},
      {"kad_responses_with_closer_peers", {"counter", {"type"}, "responses with closer peers"}},
      {"kad_streams_opened", {"counter", {}, "outbound RPC streams opened"}},
      {"kad_stream_reuses", {"counter", {}, "outbound RPCs sent on an already open stream"}},
      {"kad_stream_reuse_failures",
       {"counter", {}, "reused outbound streams that failed and were retried on a fresh stream"}},
      {"kad_lookup_followups", {"counter", {}, "iterative lookups that entered the k-closest follow-up phase"}},
      {"kad_provider_rejections_sent", {"counter", {}, "ADD_PROVIDER messages rejected due to per-key limit"}},
      {"kad_provider_spillover_rounds",
       {"counter", {}, "ADD_PROVIDER spillover rounds (batch of candidates fully rejected)"}},
      {"kad_provider_republish_regions", {"counter", {}, "keyspace regions republished, one DHT walk each"}},
      {"kad_provider_republish_keys", {"counter", {}, "provided keys republished"}},
      {"kad_network_size_estimate", {"gauge", {}, "estimated network size from lookup closest-peer distances"}},
      {"kad_routing_table_peers", {"gauge", {}, "total peers in routing table"}},
      {"kad_routing_table_buckets", {"gauge", {}, "number of buckets"}},
      {"kad_routing_table_bucket_size", {"gauge", {"bucket"}, "peers per bucket"}},
      {"kad_routing_table_insertions", {"counter", {}, "peer insertions"}},
      {"kad_routing_table_replacements", {"counter", {}, "peer replacements"}},
      {"kad_routing_table_evictions", {"counter", {"reason"}, "peer evictions"}},
      {"kad_routing_table_liveness_probes", {"counter", {"result"}, "routing-table liveness probes"}},
      {"kad_admission_probes_backed_off",
       {"counter", {}, "admission probes skipped because the peer's last probe failed"}},
      {"kad_admission_probes_dropped", {"counter", {}, "admission probes skipped because no probe slot was free"}},
      {"kad_lookup_undialable_peers",
       {"counter", {}, "lookup shortlist peers dropped for having no address in the peer store"}},
      {"kad_routing_table_reseeds", {"counter", {}, "re-seed attempts triggered by a peer count below the minimum"}},
  };
  // A map silently drops a repeated key, so this also shows that the names above are distinct.
  ASSERT_EQ(want.size(), 26u);
  std::vector<std::string> order;
  for (const auto& c : metrics::defaultRegistry()->collectors()) {
    auto it = want.find(c->name());
    // The default registry is shared by the process and may hold collectors of other parts; those
    // are skipped.
    if (it == want.end()) continue;
    order.push_back(c->name());
    EXPECT_EQ(c->typ(), "# TYPE " + c->name() + " " + it->second.kind + "\n");
    EXPECT_EQ(c->help(), "# HELP " + c->name() + " " + it->second.help + "\n");
    EXPECT_EQ(c->labels(), it->second.labels) << c->name();
    auto* simple = dynamic_cast<const metrics::SimpleCollector*>(c.get());
    ASSERT_NE(simple, nullptr);
    // A metric with labels has no series until some label value is used, so this holds only while
    // nothing in the process has recorded to one. Metrics without labels are left out because they
    // may have a series from the start, as the gauge below does.
    if (!it->second.labels.empty()) {
      EXPECT_TRUE(simple->keys().empty()) << c->name();
    }
  }
  EXPECT_EQ(order.size(), 26u);
  EXPECT_EQ(order.front(), "kad_messages_sent");
  EXPECT_EQ(order.back(), "kad_routing_table_reseeds");

  const KadMetrics& m = kadMetrics();
  // The last bound is infinity, so a round trip longer than 10 seconds still falls in a bucket.
  EXPECT_EQ(m.messageDurationMs->buckets(),
            (std::vector<double>{10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, INFINITY}));
  // An empty label list names the single series of a metric without labels; it exists with value 0
  // before any estimate is made.
  const auto size = m.networkSizeEstimate->series({});
  ASSERT_FALSE(size.empty());
  EXPECT_EQ(size[0].value, 0);
}

}  // namespace
