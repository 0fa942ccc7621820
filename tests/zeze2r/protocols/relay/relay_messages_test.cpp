// Relay messages: the reader's rules on hand-made bytes, vouchers as signed
// envelopes, and protobufjs over the public circuit-relay schemas as the
// oracle for random messages, both ways (tests/interop/relay_oracle.mjs).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <sstream>

#include "../../peer_fixture.hpp"
#include "support/support.hpp"
#include "zeze2r/protocols/connectivity/relay/messages.hpp"

namespace {

using namespace p2ptest;
using namespace zeze2r::relay;
using json = nlohmann::json;
using svptest::fromHex;
using svptest::toHex;

// An empty message encodes to no bytes, so a dash stands in for it. Without it a case would leave
// an empty field in the space-separated lines exchanged with the oracle, and the split in
// RandomMessagesMatchProtobufjs could not tell the two columns apart.
std::string hexOrDash(const Bytes& b) { return b.empty() ? "-" : toHex(b); }

TEST(RelayMessages, StatusBytes) {
  RelayMessage v1;
  v1.msgType = RelayType::Status;
  v1.status = StatusV1::Success;
  // 08 is the tag of field 1 as a varint and 03 is Status; 20 is the tag of field 4 and 64 is 100,
  // Success. HopMessage below keeps its status in field 5 instead, hence the tag 28.
  EXPECT_EQ(toHex(encode(v1)), "08032064");
  EXPECT_EQ(toString(v1), "(msgType: ok(Status), srcPeer: none(), dstPeer: none(), status: ok(Success))");
  HopMessage hop;
  hop.msgType = HopMessageType::Status;
  hop.status = StatusV2::Ok;
  EXPECT_EQ(toHex(encode(hop)), "08022864");
  // Unset fields write nothing, so a message with no fields is zero bytes, and zero bytes must
  // decode to that same message rather than to an error.
  EXPECT_TRUE(encode(RelayMessage{}).empty());
  auto empty = RelayMessage::decode({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), RelayMessage{});
  // The text carries the name and the numeric code together, so a change of either one shows here.
  EXPECT_EQ(statusText(StatusV1::HopCantDialDst), "HopCantDialDst(261)");
  EXPECT_EQ(statusText(StatusV2::NoReservation), "NoReservation(204)");
}

// Values outside an enumeration leave the field absent; the decode succeeds.
TEST(RelayMessages, OutOfRangeEnumsAreDropped) {
  auto v1 = RelayMessage::decode(fromHex("08032065"));  // status 101
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1.value().msgType, RelayType::Status);
  EXPECT_FALSE(v1.value().status);
  auto v1type = RelayMessage::decode(fromHex("0805"));  // type 5
  ASSERT_TRUE(v1type);
  EXPECT_FALSE(v1type.value().msgType);
  // cd 01 is a two-byte varint, low seven bits first: 0x4d + 1 * 128 = 77 + 128 = 205, one past
  // NoReservation, the 204 checked above.
  auto hop = HopMessage::decode(fromHex("080228cd01"));  // status 205
  ASSERT_TRUE(hop);
  EXPECT_FALSE(hop.value().status);
  auto stop = StopMessage::decode(fromHex("0802"));  // type 2
  ASSERT_TRUE(stop);
  EXPECT_FALSE(stop.value().msgType);
  // A later valid value replaces an earlier one; an invalid one keeps it.
  auto kept = HopMessage::decode(fromHex("286428cd01"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept.value().status, StatusV2::Ok);
}

TEST(RelayMessages, RelayPeerRules) {
  // srcPeer whose body lacks field 1 (an address only).
  auto missing = RelayMessage::decode(fromHex("12071205047f000001"));
  // The bytes are field 2 with 7 bytes, which hold just an inner field 2 with 5 bytes: 04 for ip4,
  // then 127.0.0.1. The peer has an address and no id, and that fails the whole decode.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RelayDecodeErrorKind::Malformed);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test. What
  // follows the colon is left open.
  EXPECT_EQ(missing.error().message.rfind("failed to decode RelayMessage from protobuf bytes. "
                                          "Message didn't encode a required field: ",
                                          0),
            0u)
      << missing.error();
  // An empty body is present with an empty id.
  auto empty = RelayMessage::decode(fromHex("1200"));
  ASSERT_TRUE(empty);
  // Field 2 with length 0 is accepted although it holds no id either. The required-field rule
  // above applies to a body that has some content.
  ASSERT_TRUE(empty.value().srcPeer);
  EXPECT_TRUE(empty.value().srcPeer->peerId.data.empty());
  // That empty id is written, but is no id when read back.
  const Bytes written = encode(empty.value());
  // The encoder does not leave the empty id out: 12 02 opens the peer and 0a 00 is its field 1
  // with length 0. So this value does not survive a round trip, as the decode below shows.
  EXPECT_EQ(toHex(written), "12020a00");
  auto noId = RelayMessage::decode(written);
  ASSERT_FALSE(noId);
  EXPECT_EQ(noId.error().kind, RelayDecodeErrorKind::Malformed);  // a required field left empty
  // Non-empty bytes that are no multihash fail the whole message.
  auto bad = HopMessage::decode(fromHex("12030a01ff"));
  ASSERT_FALSE(bad);
  // The id here is the single byte ff. A bad id is reported as InvalidField with a fixed text,
  // apart from the Malformed kind used for a required field that is absent.
  EXPECT_EQ(bad.error(), (RelayDecodeError{RelayDecodeErrorKind::InvalidField,
                                           "failed to decode HopMessage from protobuf bytes. Invalid PeerId"}));
}

TEST(RelayMessages, AddressesLimitsAndMerging) {
  const PeerId relay = newPeer();
  const MultiAddress a = ma("/ip4/1.2.3.4/tcp/1"), b = ma("/ip4/5.6.7.8/tcp/2");
  // Reservation addresses: good, malformed (an ip4 code with 2 bytes), good.
  Bytes body;
  // Writes tag, length and value, with the length in a single byte. That is a valid varint up to
  // 127, which holds here because each address is 8 bytes or fewer.
  auto addField = [&](uint8_t tag, const Bytes& v) {
    body.push_back(tag);
    body.push_back(static_cast<uint8_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  };
  addField(0x12, Bytes(a.bytes().begin(), a.bytes().end()));
  addField(0x12, fromHex("047f00"));
  addField(0x12, Bytes(b.bytes().begin(), b.bytes().end()));
  // The outer length is one byte too: the three entries take 10 + 5 + 10 = 25 bytes, well below
  // 128.
  Bytes msg = {0x1a, static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  auto r = HopMessage::decode(msg);
  ASSERT_TRUE(r) << r.error();
  // The malformed middle entry is skipped without failing the message, and the order of the good
  // ones is kept.
  EXPECT_EQ(r.value().reservation->addrs, (std::vector<MultiAddress>{a, b}));

  // Field 3 twice: the second reservation merges into the first.
  Bytes twice = msg;
  // These four bytes are one more piece of field 3 that holds just expire = 7. The addresses then
  // follow again, so expire must outlive a later piece that lacks it, while the address lists add
  // up: 2 + 0 + 2 = 4.
  twice.insert(twice.end(), {0x1a, 0x02, 0x08, 0x07});
  twice.insert(twice.end(), msg.begin(), msg.end());
  auto merged = HopMessage::decode(twice);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged.value().reservation->expire, 7u);
  EXPECT_EQ(merged.value().reservation->addrs.size(), 4u);

  // duration keeps the low 32 bits: 2^32 + 5 reads as 5.
  auto limit = StopMessage::decode(fromHex("1a06088580808010"));
  ASSERT_TRUE(limit) << limit.error();
  // The varint 85 80 80 80 10 is 5 plus 16 shifted left by 28 bits, which is 2^32 + 5. The high
  // part is cut off without an error.
  EXPECT_EQ(limit.value().limit->duration, 5u);
  HopMessage zero;
  zero.limit = Limit{0, 0};
  // Zero members are left out, but the limit itself is still written as field 4 with length 0, so
  // a limit of zeros stays distinct from no limit.
  EXPECT_EQ(toHex(encode(zero)), "2200");
  (void)relay;
}

// Here an unknown type is an error, while the hop, stop and v1 messages above drop it and succeed.
// The varint ac 02 is 44 + 2 * 128 = 300, and c8 01 is 72 + 128 = 200.
TEST(RelayMessages, DcutrTypeIsRequired) {
  auto ok = DcutrMsg::decode(fromHex("08ac02"));  // Sync, 300
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().msgType, DcutrMsgType::Sync);
  auto refused = DcutrMsg::decode(fromHex("08c801"));  // 200
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RelayDecodeErrorKind::Malformed);
  EXPECT_EQ(refused.error().message.rfind("failed to decode DcutrMsg from protobuf bytes. "
                                          "Message didn't encode a required field: ",
                                          0),
            0u)
      << refused.error();
}

// The four fields take 2, 19, 8 and 2 bytes, 31 in all. Counting the empty prefix, four cuts end
// on a field boundary (0, 2, 21 and 29) and decode; the other 27 must be refused.
TEST(RelayMessages, TruncationsNeverThrow) {
  HopMessage m;
  m.msgType = HopMessageType::Status;
  m.reservation = Reservation{123, {ma("/ip4/1.2.3.4/tcp/5")}, Bytes{1, 2, 3}};
  m.limit = Limit{120, 131072};
  m.status = StatusV2::Ok;
  const Bytes full = encode(m);
  auto back = HopMessage::decode(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value(), m);
  // A cut at a field's end is a shorter message; any other is Malformed.
  size_t refused = 0;
  for (size_t n = 0; n < full.size(); ++n) {
    auto cut = HopMessage::decode(std::span(full.data(), n));
    if (cut) continue;
    ++refused;
    EXPECT_EQ(cut.error().kind, RelayDecodeErrorKind::Malformed) << n;
  }
  // Keeps the loop from passing emptily: a decoder that accepted every cut would skip all the
  // checks above. Here 27 refusals are compared with 31 / 2 = 15.
  EXPECT_GT(refused, full.size() / 2);
}

// A voucher signed here opens; every broken one is refused with its text.
TEST(RelayMessages, Vouchers) {
  const PrivateKey relayKey = newKey(), otherKey = newKey();
  // The relay id has to come from relayKey, because opening a voucher compares the signer with the
  // relay named inside. A random id would fail even for the good voucher.
  const PeerId relay = PeerId::init(getPublicKey(relayKey).value()).value();
  const PeerId holder = newPeer();
  const Voucher v{relay, holder, 1'900'000'000};
  const Bytes good = encode(signVoucher(relayKey, v).value());
  auto opened = openVoucher(good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value(), v);

  // An accepted voucher gives "ok", which matches no expected text, so a broken one that opens
  // fails its row and shows why.
  auto refusal = [](const Bytes& b) {
    auto r = openVoucher(b);
    return r ? std::string("ok") : std::string(voucherErrorText(r.error()));
  };
  Bytes flipped = good;
  flipped.back() ^= 1;  // the signature
  // The signature is valid for this envelope and the payload is a real voucher; the payload type
  // alone differs, so the refusal can be pinned on it.
  const Bytes wrongType =
      encode(Envelope::init(relayKey, std::vector<uint8_t>{0x03, 0x01}, encode(v), RelayRsvpDomain).value());
  // The domain is part of the signed bytes but is not carried in the envelope, so a wrong one
  // shows up as a signature that does not verify.
  const Bytes wrongDomain =
      encode(Envelope::init(relayKey, RelayRsvpPayloadType, encode(v), "libp2p-peer-record").value());
  // The envelope itself is sound. Its payload has one byte, ff, as field 1, which is no peer id,
  // so the voucher inside cannot be decoded.
  const Bytes notVoucher =
      encode(Envelope::init(relayKey, RelayRsvpPayloadType, fromHex("0a01ff"), RelayRsvpDomain).value());
  // The envelope verifies against the key it carries, but the voucher still names the first relay,
  // so signer and relay disagree.
  const Bytes otherSigner = encode(signVoucher(otherKey, v).value());
  // Signing accepts a voucher without a holder; opening is where it is refused, with a text of its
  // own.
  const Bytes noHolder = encode(signVoucher(relayKey, Voucher{relay, std::nullopt, 5}).value());
  const struct {
    const char* name;
    Bytes bytes;
    const char* want;
  } cases[] = {
      {"garbage", fromHex("ffff"), "Invalid voucher"}, {"signature", flipped, "Invalid voucher"},
      {"payload type", wrongType, "Invalid voucher"},  {"domain", wrongDomain, "Invalid voucher"},
      {"payload", notVoucher, "Invalid voucher"},      {"signer", otherSigner, "Invalid voucher"},
      {"holder", noHolder, "Missing voucher field"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.want) << c.name;
}

// Random messages: our bytes equal protobufjs's, protobufjs reads ours back
// to the same bytes, and we read protobufjs's back to the same record.
struct Gen {
  // The fixed seed repeats the same draws from run to run, so a failure can be reproduced. Adding
  // or removing a draw changes the messages generated after it.
  std::mt19937_64 rng{59};
  uint64_t u64() { return rng(); }
  bool coin() { return rng() & 1; }
  template <class T, class F>
  std::optional<T> maybe(F f) {
    // f runs just when the coin says present, so an absent field costs one draw and about half of
    // the optional fields are missing.
    return coin() ? std::optional<T>(f()) : std::nullopt;
  }
  PeerId peer() {
    // 12 20 is the multihash header for SHA-256 with a 32-byte digest. With it any random 32 bytes
    // form a well-formed id, so value() succeeds.
    Bytes b = {0x12, 0x20};
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(rng()));
    return PeerId::init(b).value();
  }
  std::vector<MultiAddress> addrs() {
    std::vector<MultiAddress> out;
    for (uint64_t n = rng() % 3; n > 0; --n)
      out.push_back(ma("/ip4/10.0." + std::to_string(rng() % 256) + ".1/tcp/" + std::to_string(rng() % 65536)));
    return out;
  }
  // Zero is drawn on purpose half of the time, since the encoder leaves it out. The | 1 makes the
  // other values odd, also after the cut to 32 bits, so they cannot be zero by chance.
  Limit limit() { return Limit{coin() ? static_cast<uint32_t>(rng() | 1) : 0, coin() ? (rng() | 1) : 0}; }
  StatusV2 status() {
    static const StatusV2 all[] = {StatusV2::Unused,
                                   StatusV2::Ok,
                                   StatusV2::ReservationRefused,
                                   StatusV2::ResourceLimitExceeded,
                                   StatusV2::PermissionDenied,
                                   StatusV2::ConnectionFailed,
                                   StatusV2::NoReservation,
                                   StatusV2::MalformedMessage,
                                   StatusV2::UnexpectedMessage};
    // The modulus must equal the table's length. Codes come from the table because a number
    // outside the enumeration would be dropped on decode, and the message would not come back
    // equal.
    return all[rng() % 9];
  }
  Peer peerMsg() {
    // A v2 peer may lack its id, whereas v1 below always fills it in, because the v1 reader
    // refuses a peer without one.
    return Peer{maybe<PeerId>([&] { return peer(); }), addrs()};
  }
  HopMessage hop() {
    HopMessage m;
    m.msgType = maybe<HopMessageType>([&] { return static_cast<HopMessageType>(rng() % 3); });
    m.peer = maybe<Peer>([&] { return peerMsg(); });
    m.reservation = maybe<Reservation>([&] {
      Reservation r;
      r.expire = maybe<uint64_t>([&] { return u64(); });
      r.addrs = addrs();
      // Up to 39 copies of one byte. Length 0 gives a voucher that is present but empty, which
      // must stay distinct from an absent one.
      r.svoucher = maybe<Bytes>([&] { return Bytes(rng() % 40, static_cast<uint8_t>(rng())); });
      return r;
    });
    m.limit = maybe<Limit>([&] { return limit(); });
    m.status = maybe<StatusV2>([&] { return status(); });
    return m;
  }
  StopMessage stop() {
    StopMessage m;
    m.msgType = maybe<StopMessageType>([&] { return static_cast<StopMessageType>(rng() % 2); });
    m.peer = maybe<Peer>([&] { return peerMsg(); });
    m.limit = maybe<Limit>([&] { return limit(); });
    m.status = maybe<StatusV2>([&] { return status(); });
    return m;
  }
  RelayMessage v1() {
    RelayMessage m;
    // The v1 types run from 1 to 4, so the draw is shifted by one; the hop and stop types start at
    // 0.
    m.msgType = maybe<RelayType>([&] { return static_cast<RelayType>(1 + rng() % 4); });
    m.srcPeer = maybe<RelayPeer>([&] { return RelayPeer{peer(), addrs()}; });
    m.dstPeer = maybe<RelayPeer>([&] { return RelayPeer{peer(), addrs()}; });
    m.status = maybe<StatusV1>([&] { return coin() ? StatusV1::Success : StatusV1::StopRelayRefused; });
    return m;
  }
  Voucher voucher() {
    return Voucher{maybe<PeerId>([&] { return peer(); }), maybe<PeerId>([&] { return peer(); }),
                   maybe<uint64_t>([&] { return u64(); })};
  }
};

json hexList(const std::vector<MultiAddress>& as) {
  json a = json::array();
  // JSON has no byte type, so the binary form of the address travels as hex.
  for (const auto& x : as) a.push_back(toHex(Bytes(x.bytes().begin(), x.bytes().end())));
  return a;
}
json toJson(const Peer& p) {
  json j = {{"addrs", hexList(p.addrs)}};
  // An absent field is a missing key, not null or an empty string, so the oracle can tell it from
  // a field that is present and empty.
  if (p.peerId) j["peerId"] = toHex(p.peerId->data);
  return j;
}
json toJson(const Limit& l) {
  json j = json::object();
  // Zeros are left out as the encoder does; an explicit 0 could make the oracle write bytes that
  // ours lack.
  if (l.duration) j["duration"] = l.duration;
  // 64-bit values go as decimal strings, since a JavaScript number is exact only up to 2^53. The
  // 32-bit duration fits as a plain number.
  if (l.data) j["data"] = std::to_string(l.data);
  return j;
}
template <class M>
json commonJson(const M& m) {
  // Works for both v2 messages because they name these four members alike; the hop version adds
  // its reservation afterwards.
  json j = json::object();
  if (m.msgType) j["msgType"] = static_cast<int>(*m.msgType);
  if (m.peer) j["peer"] = toJson(*m.peer);
  if (m.limit) j["limit"] = toJson(*m.limit);
  if (m.status) j["status"] = static_cast<int>(*m.status);
  return j;
}
json toJson(const HopMessage& m) {
  json j = commonJson(m);
  if (m.reservation) {
    json r = {{"addrs", hexList(m.reservation->addrs)}};
    if (m.reservation->expire) r["expire"] = std::to_string(*m.reservation->expire);
    if (m.reservation->svoucher) r["svoucher"] = toHex(*m.reservation->svoucher);
    j["reservation"] = r;
  }
  return j;
}
json toJson(const StopMessage& m) { return commonJson(m); }
json toJson(const RelayMessage& m) {
  json j = json::object();
  if (m.msgType) j["msgType"] = static_cast<int>(*m.msgType);
  if (m.srcPeer) j["srcPeer"] = {{"peerId", toHex(m.srcPeer->peerId.data)}, {"addrs", hexList(m.srcPeer->addrs)}};
  if (m.dstPeer) j["dstPeer"] = {{"peerId", toHex(m.dstPeer->peerId.data)}, {"addrs", hexList(m.dstPeer->addrs)}};
  if (m.status) j["status"] = static_cast<int>(*m.status);
  return j;
}
json toJson(const Voucher& v) {
  json j = json::object();
  if (v.relayPeerId) j["relayPeerId"] = toHex(v.relayPeerId->data);
  if (v.reservingPeerId) j["reservingPeerId"] = toHex(v.reservingPeerId->data);
  if (v.expiration) j["expiration"] = std::to_string(*v.expiration);
  return j;
}

TEST(RelayMessagesOracle, RandomMessagesMatchProtobufjs) {
  Gen g;
  std::vector<HopMessage> hops;
  std::vector<StopMessage> stops;
  std::vector<RelayMessage> v1s;
  std::vector<Voucher> vouchers;
  for (int i = 0; i < 150; ++i) hops.push_back(g.hop());
  for (int i = 0; i < 100; ++i) stops.push_back(g.stop());
  for (int i = 0; i < 60; ++i) v1s.push_back(g.v1());
  for (int i = 0; i < 40; ++i) vouchers.push_back(g.voucher());
  std::string input;
  // Writes one JSON object per line. The oracle's answers are matched by position, so the order of
  // the four loops below must stay the same as that of the check loops at the end.
  auto line = [&](const char* type, const json& v, const Bytes& ours) {
    input += json{{"type", type}, {"value", v}, {"ours", hexOrDash(ours)}}.dump() + "\n";
  };
  for (const auto& m : hops) line("HopMessage", toJson(m), encode(m));
  for (const auto& m : stops) line("StopMessage", toJson(m), encode(m));
  for (const auto& m : v1s) line("RelayMessage", toJson(m), encode(m));
  for (const auto& m : vouchers) line("Voucher", toJson(m), encode(m));
  auto res = svptest::runNode("relay_oracle.mjs", {}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::vector<std::string> lines;
  std::istringstream in(res.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const size_t total = hops.size() + stops.size() + v1s.size() + vouchers.size();
  // Must stop the test on a mismatch, because check indexes lines without a bound of its own. The
  // total is 150 + 100 + 60 + 40 = 350.
  ASSERT_EQ(lines.size(), total) << "the oracle answered every case";

  size_t i = 0, agreed = 0;
  auto check = [&](const auto& msg, auto decode) {
    const std::string ours = hexOrDash(encode(msg));
    const std::string& l = lines[i++];
    // An answer holds two columns split at the first space: protobufjs's own encoding of the
    // value, then its re-encoding of our bytes.
    const std::string theirs = l.substr(0, l.find(' ')), reencoded = l.substr(l.find(' ') + 1);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours, reencoded);
    auto back = decode(theirs == "-" ? Bytes{} : fromHex(theirs));
    EXPECT_TRUE(back && back.value() == msg) << theirs;
    // Counts a message when all the comparisons hold; testing back first keeps value() from being
    // called on a failed decode.
    agreed += ours == theirs && ours == reencoded && back && back.value() == msg;
  };
  for (const auto& m : hops) check(m, [](const Bytes& b) { return HopMessage::decode(b); });
  for (const auto& m : stops) check(m, [](const Bytes& b) { return StopMessage::decode(b); });
  for (const auto& m : v1s) check(m, [](const Bytes& b) { return RelayMessage::decode(b); });
  for (const auto& m : vouchers) check(m, [](const Bytes& b) { return Voucher::decode(b); });
  EXPECT_EQ(agreed, total);
}

// Our vouchers open with the public protocol's JavaScript envelope code
// under the rsvp domain, naming our key, our payload type and our payload;
// a flipped signature does not.
TEST(RelayMessagesOracle, OurVouchersOpenInJavaScript) {
  const PrivateKey relayKey = newKey();
  const PeerId relay = PeerId::init(getPublicKey(relayKey).value()).value();
  const Voucher v{relay, newPeer(), 1'900'000'000};
  const Bytes good = encode(signVoucher(relayKey, v).value());
  Bytes bad = good;
  bad.back() ^= 1;
  std::string input;
  // Envelope lines carry no value: the oracle gets the signed bytes alone and has to open them.
  // The good one goes first, so the answers are read in that order.
  for (const Bytes* b : std::initializer_list<const Bytes*>{&good, &bad})
    input += json{{"type", "Envelope"}, {"ours", toHex(*b)}}.dump() + "\n";
  auto res = svptest::runNode("relay_oracle.mjs", {}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::istringstream in(res.out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // The expected answer is the signer's peer id, the payload type 03 02 in hex, and the payload,
  // which must be the voucher's exact bytes.
  EXPECT_EQ(first, toString(relay) + " 0302 " + toHex(encode(v)));
  EXPECT_EQ(second, "invalid");
}

}  // namespace
