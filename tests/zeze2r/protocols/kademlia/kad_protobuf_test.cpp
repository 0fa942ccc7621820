// The Kademlia message codec on hand-made bytes: the fixed encodings of
// common requests, presence of empty fields, the extension headers, ticket
// times in whole seconds, and what decoding keeps, drops, merges and
// rejects.

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "zeze2r/protocols/kademlia/protobuf.hpp"

using namespace zeze2r;
using namespace zeze2r::kademlia;
using svptest::fromHex;
using svptest::toHex;

namespace {

MultiAddress ma(std::string_view text) { return MultiAddress::init(text).value(); }

Message decodeOk(std::string_view hex) {
  auto r = decode(fromHex(hex));
  EXPECT_TRUE(r) << hex << ": " << (r ? "" : r.error().message);
  return r ? r.value() : Message{};
}

TEST(KadMessage, FixedEncodings) {
  Message ping;
  ping.msgType = MessageType::ping;
  EXPECT_EQ(toHex(encode(ping, false)), "0805");

  Message find;
  find.msgType = MessageType::findNode;
  find.key = Bytes(34, 0xAB);
  std::string key;
  for (int i = 0; i < 34; ++i) key += "ab";
  EXPECT_EQ(toHex(encode(find, false)), "08041222" + key);

  Message emptyKey;
  emptyKey.key = Bytes{};
  EXPECT_EQ(toHex(encode(emptyKey, false)), "1200");
  EXPECT_EQ(toHex(encode(Message{}, false)), "");
  EXPECT_EQ(decodeOk("1200").key, Bytes{});
  EXPECT_FALSE(decodeOk("").key.has_value());

  Message ext;
  ext.msgType = MessageType::register_;
  ext.register_ = RegisterMessage{};
  ext.getAds = GetAdsMessage{};
  EXPECT_EQ(toHex(encode(ext, false)), "0810aa0100b20100");
  Message ads;
  ads.msgType = MessageType::getAds;
  EXPECT_EQ(toHex(encode(ads, false)), "0811");
  EXPECT_EQ(decodeOk("0810aa0100b20100"), ext);
}

TEST(KadMessage, TicketTimesTravelAsWholeSeconds) {
  Message m;
  Ticket t;
  t.tInit = orvane::Moment(2'999'999'999);
  t.tWaitFor = orvane::Duration(1'500'000'000);
  m.register_ = RegisterMessage{std::nullopt, RegistrationStatus::Wait, t};
  // register { status 1, ticket { tInit 2, tWaitFor 1 } }
  EXPECT_EQ(toHex(encode(m, false)),
            "aa01081001"
            "1a04"
            "1002"
            "2001");
  const Message again = decodeOk(toHex(encode(m, false)));
  ASSERT_TRUE(again.register_ && again.register_->ticket);
  EXPECT_EQ(again.register_->ticket->tInit, orvane::Moment(2'000'000'000));
  EXPECT_EQ(again.register_->ticket->tWaitFor, orvane::Duration(1'000'000'000));
}

TEST(KadMessage, TicketTimeBeyondNanosecondRangeIsADecodeError) {
  // tMod = 9223372037 s does not fit in signed 64-bit nanoseconds; 9223372036 does.
  auto field = [](uint64_t secs) {
    std::vector<uint8_t> v;
    while (secs >= 0x80) {
      v.push_back(static_cast<uint8_t>(secs | 0x80));
      secs >>= 7;
    }
    v.push_back(static_cast<uint8_t>(secs));
    std::vector<uint8_t> ticket{0x18};
    ticket.insert(ticket.end(), v.begin(), v.end());
    std::vector<uint8_t> reg{0x1a, static_cast<uint8_t>(ticket.size())};
    reg.insert(reg.end(), ticket.begin(), ticket.end());
    std::vector<uint8_t> msg{0xaa, 0x01, static_cast<uint8_t>(reg.size())};
    msg.insert(msg.end(), reg.begin(), reg.end());
    return msg;
  };
  auto ok = decode(field(9'223'372'036));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().register_->ticket->tMod, orvane::Moment(9'223'372'036'000'000'000));
  for (uint64_t secs : {uint64_t{9'223'372'037}, uint64_t{1} << 62, ~uint64_t{0} >> 1, uint64_t{1} << 63}) {
    auto r = decode(field(secs));
    ASSERT_FALSE(r) << secs;
    EXPECT_EQ(r.error(), (KadDecodeError{KadDecodeErrorKind::TimeOutOfRange,
                                         "failed to decode Message from protobuf bytes. Ticket time out of range"}));
  }
  // -1 s (ten bytes) is in range and comes back as -1 s.
  auto neg = decode(field(~uint64_t{0}));
  ASSERT_TRUE(neg) << neg.error();
  EXPECT_EQ(neg.value().register_->ticket->tMod, orvane::Moment(-1'000'000'000));
}

TEST(KadMessage, HiddenConnectionStatusLeavesTheCallersMessage) {
  Message m;
  m.msgType = MessageType::findNode;
  m.closerPeers.push_back(Peer{Bytes{1, 2}, {}, ConnectionStatus::connected});
  m.providerPeers.push_back(Peer{Bytes{3}, {}, ConnectionStatus::canConnect});
  EXPECT_EQ(toHex(encode(m, false)),
            "0804"
            "42060a0201021801"
            "4a050a01031802");
  EXPECT_EQ(toHex(encode(m, true)),
            "0804"
            "42040a020102"
            "4a030a0103");
  EXPECT_EQ(m.closerPeers[0].connection, ConnectionStatus::connected);
}

TEST(KadMessage, DecodeRules) {
  // unknown field 7 (varint) skipped; unknown length-delimited 30 skipped.
  EXPECT_EQ(decodeOk("38960108041201ff").msgType, MessageType::findNode);
  EXPECT_EQ(decodeOk("f2010201020805").msgType, MessageType::ping);
  // field numbers from 20000 up are unknown, not reserved: 20000 × 8 = 0x27100
  EXPECT_EQ(decodeOk("80e209010805").msgType, MessageType::ping);
  // msgType 6 is dropped, a later valid one is kept; negative values too.
  EXPECT_FALSE(decodeOk("0806").msgType.has_value());
  EXPECT_EQ(decodeOk("08060802").msgType, MessageType::addProvider);
  EXPECT_FALSE(decodeOk("08ffffffffffffffffff01").msgType.has_value());
  // a singular field takes its last occurrence
  EXPECT_EQ(decodeOk("0801120101120102").key, Bytes{2});
  // two occurrences of field 3 merge into one record
  const Message merged = decodeOk(
      "1a030a01aa"
      "1a031201bb");
  ASSERT_TRUE(merged.record);
  EXPECT_EQ(merged.record->key, Bytes{0xaa});
  EXPECT_EQ(merged.record->value, Bytes{0xbb});
  // a wrong wire type for a known field is skipped
  EXPECT_FALSE(decodeOk("0a0105").msgType.has_value());
  // connection 4 is dropped, the peer kept
  const Message peer = decodeOk(
      "42041801"
      "1804");
  ASSERT_EQ(peer.closerPeers.size(), 1u);
  EXPECT_EQ(peer.closerPeers[0].connection, ConnectionStatus::connected);
}

TEST(KadMessage, InvalidPeerAddressIsDroppedWithTheRestKept) {
  const MultiAddress a = ma("/ip4/1.2.3.4/tcp/4001"), c = ma("/ip6/::1/udp/9/quic-v1");
  const std::string ah = toHex(a.data.buffer), ch = toHex(c.data.buffer);
  auto len = [](size_t n) { return toHex({static_cast<uint8_t>(n)}); };
  // id, addr a, addr 0xff 0xff (no protocol), empty addr, addr c, connection 2
  const std::string body =
      "0a0101"
      "12" +
      len(a.data.length()) + ah +
      "1202ffff"
      "1200"
      "12" +
      len(c.data.length()) + ch + "1802";
  const Message m = decodeOk("42" + len(body.size() / 2) + body);
  ASSERT_EQ(m.closerPeers.size(), 1u);
  EXPECT_EQ(m.closerPeers[0].id, Bytes{1});
  EXPECT_EQ(m.closerPeers[0].addrs, (std::vector<MultiAddress>{a, c}));
  EXPECT_EQ(m.closerPeers[0].connection, ConnectionStatus::canConnect);
}

TEST(KadMessage, DecodeErrors) {
  const std::string p = "failed to decode Message from protobuf bytes. ";
  const std::pair<std::string, std::string> cases[] = {
      {"0000", "Invalid field number: 0"},
      {"f8e109", "Invalid field number: 19999"},  // 19999 × 8 = 0x270f8
      {"80", "Cannot read varint from stream"},
      {"08", "Cannot read varint from stream"},
      {"0b", "Unsupported wire type 3"},
      {"0c", "Unsupported wire type 4"},
      {"0e", "Invalid wire type 6"},
      {"0f", "Invalid wire type 7"},
      {"128080808008", "Invalid length"},
      {"1205aabb", "Missing bytes: 5"},
      {"1a05", "Missing bytes: 5"},
      {"1a042a02c328", "String not valid UTF-8"},
  };
  for (const auto& [hex, text] : cases) {
    auto r = decode(fromHex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error(), (KadDecodeError{KadDecodeErrorKind::Malformed, p + text})) << hex;
  }
}

}  // namespace
