// The Kademlia message codec against protobufjs on the public protocol's
// Kademlia schema (tests/interop/kad_oracle.mjs), both ways: messages the
// oracle built and encoded, and messages we built and encoded, decoded and
// encoded again by the oracle.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "support/support.hpp"
#include "zeze2r/protocols/kademlia/protobuf.hpp"

using json = nlohmann::json;
using namespace zeze2r;
using namespace zeze2r::kademlia;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Ticket times are whole seconds in the oracle's descriptions, while Moment and Duration are built
// from nanoseconds, so a tInit of 2 becomes Moment(2'000'000'000).
constexpr int64_t kNs = 1'000'000'000;

// An absent key stays nullopt rather than becoming empty Bytes, since Message keeps the two apart
// and the equality checks would notice.
std::optional<Bytes> bytesField(const json& o, const char* k) {
  if (!o.contains(k)) return std::nullopt;
  return fromHex(o[k].get<std::string>());
}

// Each entry must carry "addrs", even as an empty list: indexing a const json object with a
// missing key is undefined behaviour. "id" and "connection" may be absent.
std::vector<Peer> peersOf(const json& list) {
  std::vector<Peer> out;
  for (const auto& p : list) {
    Peer q;
    q.id = bytesField(p, "id");
    for (const auto& a : p["addrs"]) {
      auto r = MultiAddress::init(std::span<const uint8_t>(fromHex(a.get<std::string>())));
      EXPECT_TRUE(r) << a;
      // An address that fails to parse has already failed the test above; leaving it out lets the
      // rest of the message still be compared.
      if (r) q.addrs.push_back(r.value());
    }
    if (p.contains("connection")) q.connection = static_cast<ConnectionStatus>(p["connection"].get<int>());
    out.push_back(std::move(q));
  }
  return out;
}

// The message an oracle description names.
Message fromDescription(const json& d) {
  Message m;
  if (d.contains("type")) m.msgType = static_cast<MessageType>(d["type"].get<int>());
  m.key = bytesField(d, "key");
  if (d.contains("record")) {
    const json& r = d["record"];
    // The record is set even when none of its own fields are, so an empty record still differs
    // from no record.
    m.record = Record{bytesField(r, "key"), bytesField(r, "value"), std::nullopt};
    if (r.contains("timeReceived")) m.record->timeReceived = r["timeReceived"].get<std::string>();
  }
  // Both peer lists are read without a contains check, so a description has to include them even
  // when they are empty.
  m.closerPeers = peersOf(d["closerPeers"]);
  m.providerPeers = peersOf(d["providerPeers"]);
  if (d.contains("providerStatus")) m.providerStatus = static_cast<AddProviderStatus>(d["providerStatus"].get<int>());
  if (d.contains("register")) {
    const json& r = d["register"];
    m.register_ = RegisterMessage{bytesField(r, "advertisement"), std::nullopt, std::nullopt};
    if (r.contains("status")) m.register_->status = static_cast<RegistrationStatus>(r["status"].get<int>());
    if (r.contains("ticket")) {
      const json& t = r["ticket"];
      Ticket k;
      k.advertisement = bytesField(t, "advertisement");
      if (t.contains("tInit")) k.tInit = orvane::Moment(t["tInit"].get<int64_t>() * kNs);
      if (t.contains("tMod")) k.tMod = orvane::Moment(t["tMod"].get<int64_t>() * kNs);
      if (t.contains("tWaitFor")) k.tWaitFor = orvane::Duration(t["tWaitFor"].get<int64_t>() * kNs);
      k.signature = bytesField(t, "signature");
      m.register_->ticket = k;
    }
  }
  if (d.contains("getAds")) {
    // Set before the loop so that a getAds with no advertisements remains present.
    m.getAds = GetAdsMessage{};
    for (const auto& a : d["getAds"]["advertisements"])
      m.getAds->advertisements.push_back(fromHex(a.get<std::string>()));
  }
  return m;
}

struct Line {
  std::string hex;
  json desc;
};

// Each line is the message's hex, one space, then its JSON description. Splitting at the first
// space is enough because hex has none, and later spaces stay in the JSON.
std::vector<Line> parseLines(const std::string& out) {
  std::vector<Line> lines;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    const size_t sp = l.find(' ');
    EXPECT_NE(sp, std::string::npos) << l;
    if (sp == std::string::npos) continue;
    // A message with no fields encodes to zero bytes and is written as "-", which keeps the part
    // before the space from being empty.
    lines.push_back({l.substr(0, sp) == "-" ? "" : l.substr(0, sp), json::parse(l.substr(sp + 1))});
  }
  return lines;
}

TEST(KadMessageOracle, ProtobufjsMessagesEncodeAndDecodeAlike) {
  constexpr int kCount = 400;
  const unsigned seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto r = svptest::runNode("kad_oracle.mjs", {"gen", std::to_string(seed), std::to_string(kCount)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = parseLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  // These tallies guard against a run that passes without covering much: with 400 messages, more
  // than 80 must have a record and more than 200 a closer peer.
  int withRecord = 0, withPeers = 0, withTicket = 0, withAds = 0, withStatus = 0;
  for (const auto& [hex, desc] : lines) {
    const Message m = fromDescription(desc);
    withRecord += m.record.has_value();
    withPeers += !m.closerPeers.empty();
    withTicket += m.register_ && m.register_->ticket;
    withAds += m.getAds.has_value();
    // Looks at the first closer peer only, so messages whose status sits on a later peer are not
    // counted.
    withStatus += !m.closerPeers.empty() && m.closerPeers[0].connection.has_value();
    // The bytes must match exactly, so field order counts too. Passing false keeps each peer's
    // connection status in the output; true would leave it out.
    EXPECT_EQ(toHex(encode(m, false)), hex) << desc;
    auto back = decode(fromHex(hex));
    // Has to be an ASSERT, as the next line takes the value of the result.
    ASSERT_TRUE(back) << back.error() << " " << hex;
    EXPECT_TRUE(back.value() == m) << desc;
  }
  EXPECT_GT(withRecord, kCount / 5);
  EXPECT_GT(withPeers, kCount / 2);
  EXPECT_GT(withTicket, kCount / 20);
  EXPECT_GT(withAds, kCount / 20);
  EXPECT_GT(withStatus, kCount / 5);
}

// Random messages of our own, with every field and enumeration value.
Message randomMessage(std::mt19937& g) {
  // Gives 0 to n - 1, so n must not be zero.
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(g() % n); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(g) < p; };
  auto bytes = [&](uint32_t n) {
    // The + 1 makes n itself a possible length; zero is possible too, which yields fields that are
    // present but empty.
    Bytes b(below(n + 1));
    for (auto& x : b) x = static_cast<uint8_t>(g());
    return b;
  };
  auto addr = [&]() {
    // The ip6 suffix is a decimal number used as a hex group. It stays at or below 9998, because
    // five digits would not fit a group.
    const std::string forms[] = {"/ip4/" + std::to_string(below(256)) + ".1.2.3/tcp/" + std::to_string(below(65536)),
                                 "/ip6/2001:db8::" + std::to_string(below(9999)) + "/udp/9/quic-v1",
                                 "/dns4/n" + std::to_string(below(50)) + ".example.org/tcp/443/wss"};
    return MultiAddress::init(forms[below(3)]).value();
  };
  auto peer = [&]() {
    Peer p;
    if (chance(0.9)) p.id = bytes(40);
    for (uint32_t i = below(4); i > 0; --i) p.addrs.push_back(addr());
    if (chance(0.5)) p.connection = static_cast<ConnectionStatus>(below(4));
    return p;
  };
  // Message types are not contiguous (ping is 5, register_ is 16, and 6 is dropped on decoding),
  // so they are picked from a table instead of cast from a random number.
  static constexpr MessageType kTypes[] = {MessageType::putValue,     MessageType::getValue, MessageType::addProvider,
                                           MessageType::getProviders, MessageType::findNode, MessageType::ping,
                                           MessageType::register_,    MessageType::getAds};
  Message m;
  if (chance(0.9)) m.msgType = kTypes[below(8)];
  if (chance(0.6)) m.key = bytes(40);
  if (chance(0.3)) {
    m.record = Record{};
    if (chance(0.7)) m.record->key = bytes(30);
    if (chance(0.7)) m.record->value = bytes(80);
    // The second string mixes characters of two, three and four UTF-8 bytes.
    if (chance(0.7)) m.record->timeReceived = chance(0.5) ? "2026-01-31T23:59:07Z" : "é中😀";
  }
  for (uint32_t i = below(5); i > 0; --i) m.closerPeers.push_back(peer());
  if (chance(0.3))
    for (uint32_t i = below(3) + 1; i > 0; --i) m.providerPeers.push_back(peer());
  if (chance(0.2)) m.providerStatus = static_cast<AddProviderStatus>(below(2));
  if (chance(0.2)) {
    m.register_ = RegisterMessage{};
    if (chance(0.6)) m.register_->advertisement = bytes(30);
    if (chance(0.6)) m.register_->status = static_cast<RegistrationStatus>(below(3));
    if (chance(0.7)) {
      Ticket t;
      if (chance(0.6)) t.advertisement = bytes(20);
      // Times must be whole multiples of kNs because the wire carries seconds: 2'999'999'999 ns
      // would return as 2'000'000'000 and break the round trip. The largest value, just under
      // 2e18, fits in int64_t.
      if (chance(0.6)) t.tInit = orvane::Moment(static_cast<int64_t>(below(2'000'000'000)) * kNs);
      if (chance(0.6)) t.tMod = orvane::Moment(static_cast<int64_t>(below(2'000'000'000)) * kNs);
      if (chance(0.6)) t.tWaitFor = orvane::Duration(static_cast<int64_t>(below(100000)) * kNs);
      if (chance(0.6)) t.signature = bytes(64);
      m.register_->ticket = t;
    }
  }
  if (chance(0.15)) {
    m.getAds = GetAdsMessage{};
    for (uint32_t i = below(3); i > 0; --i) m.getAds->advertisements.push_back(bytes(20));
  }
  return m;
}

TEST(KadMessageOracle, OurMessagesDecodeAndReencodeInProtobufjs) {
  constexpr int kCount = 400;
  // A fixed seed lets a failing index be reproduced on the next run.
  std::mt19937 g(77);
  std::vector<Message> ours;
  std::string input;
  for (int i = 0; i < kCount; ++i) {
    ours.push_back(randomMessage(g));
    const std::string hex = toHex(encode(ours.back(), false));
    input += (hex.empty() ? "-" : hex) + "\n";
  }
  // All messages go to one node process, one per line, and the answers are matched to them by
  // position, so the script must keep their order.
  auto r = svptest::runNode("kad_oracle.mjs", {"decode"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = parseLines(r.out);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    // The bytes show that the oracle re-encodes our message unchanged; the description check below
    // shows that it also read the same field values from it.
    EXPECT_EQ(lines[i].hex, toHex(encode(ours[i], false))) << i;
    EXPECT_TRUE(fromDescription(lines[i].desc) == ours[i]) << lines[i].desc;
  }
}

}  // namespace
