// Discovery message bodies and handshake packets: every decode failure with
// its kind on hand-built bytes, the encodings at their boundaries, and the
// handshake's refusals (consumed challenge, another node's record, a broken
// identity proof or tag) with what they leave behind.
#include <gtest/gtest.h>

#include <set>

#include "eth/p2p/discoveryv5/encoding.hpp"
#include "eth/p2p/discoveryv5/messages.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"

using namespace eth;
using namespace eth::discv5;
using svptest::fromHex;
using svptest::toHex;

namespace {

const bool kMetricsReady = (metrics::initMetrics(), true);

// "ok", or the name of the error's kind.
std::string decodeError(std::string_view hex) {
  auto m = decodeMessage(fromHex(hex));
  return m.isOk() ? "ok" : enumName(m.error());
}

enr::PrivateKey keyN(uint8_t n) {
  std::vector<uint8_t> b(32, 0x55);
  b[31] = n;
  return enr::PrivateKey::fromRaw(b).value();
}

const discv5::Address kFromA{enr::ipv4({127, 0, 0, 1}), 9001};
const discv5::Address kFromB{enr::ipv4({127, 0, 0, 1}), 9002};

Codec codecOf(uint8_t n, uint16_t port) {
  Codec c;
  c.privKey = keyN(n);
  c.localNode = localFromRecord(enr::init(1, c.privKey, enr::ipv4({127, 0, 0, 1}), {}, port).value());
  c.sessions = Sessions(16);
  return c;
}

// A (initiator) and B (recipient) with B's challenge to A in place.
struct HandshakeRig {
  Codec a = codecOf(1, 9001), b = codecOf(2, 9002);
  orvane::HmacDrbgContext rng = orvane::newHmacDrbg();
  WhoareyouData challenge;  // as A received it

  // B challenges A's undecryptable first packet; `seq` is the record
  // sequence B claims to hold of A, `knowsKey` whether B knows A's key.
  explicit HandshakeRig(uint64_t seq = 0, bool knowsKey = false) {
    auto first = encodeMessagePacket(rng, a, b.localNode->id, kFromB, ping()).value();
    auto atB = decodePacket(b, kFromA, first.bytes).value();
    std::optional<secp256k1::SkPublicKey> key;
    if (knowsKey) key = a.localNode->pubkey;
    auto way = encodeWhoareyouPacket(rng, b, a.localNode->id, kFromA, atB.requestNonce, seq, key).value();
    challenge = decodePacket(a, kFromB, way).value().whoareyou;
  }
  static std::vector<uint8_t> ping() { return encodeMessage(PingMessage{1}, RequestId{{1, 2}}); }
  std::vector<uint8_t> handshake() {
    return encodeHandshakePacket(rng, a, b.localNode->id, kFromB, ping(), challenge, b.localNode->pubkey).value();
  }
  std::string atB(std::span<const uint8_t> packet) {
    auto p = decodePacket(b, kFromA, packet);
    return p.isOk() ? "ok" : enumName(p.error());
  }
  // A handshake packet from A's id with the given authdata tail (after the
  // sizes) and a message part that no key opens.
  std::vector<uint8_t> crafted(uint8_t sigSize, uint8_t ephSize, std::span<const uint8_t> tail, size_t msgLen = 32) {
    std::vector<uint8_t> authdata;
    const auto id = toBytes(a.localNode->id);
    authdata.insert(authdata.end(), id.begin(), id.end());
    authdata.push_back(sigSize);
    authdata.push_back(ephSize);
    authdata.insert(authdata.end(), tail.begin(), tail.end());
    std::vector<uint8_t> header;
    const auto sh = encodeStaticHeader(Flag::HandshakeMessage, AESGCMNonce{}, static_cast<uint16_t>(authdata.size()));
    header.insert(header.end(), sh.begin(), sh.end());
    header.insert(header.end(), authdata.begin(), authdata.end());
    MaskingIv iv{};
    std::vector<uint8_t> out(iv.begin(), iv.end());
    const auto masked = encryptHeader(b.localNode->id, iv, header);
    out.insert(out.end(), masked.begin(), masked.end());
    out.resize(out.size() + msgLen, 0x5a);
    return out;
  }
};

}  // namespace

TEST(DiscoveryMessages, DecodeFailuresNameTheirCause) {
  struct Case {
    const char* name;
    const char* hex;
    CodecError want;
  } cases[] = {
      {"empty body", "", CodecError::NoMessageData},
      {"type byte only", "01", CodecError::InvalidMessageEncoding},
      {"truncated list", "01c6840102", CodecError::InvalidMessageEncoding},
      {"byte after the list", "01c684010203040200", CodecError::DataAfterRlpList},
      {"a byte string", "0183010203", CodecError::NoRlpList},
      {"ping with a third item", "01c784010203040203", CodecError::InvalidMessageEncoding},
      {"9-byte request id", "01cb8901020304050607080902", CodecError::InvalidRequestId},
      {"request id a list", "01c3c10102", CodecError::InvalidRequestId},
      {"type 11", "0bc6840102030402", CodecError::InvalidMessageType},
      {"type 255", "ffc6840102030402", CodecError::InvalidMessageType},
      {"type 0, good id", "00c6840102030402", CodecError::InvalidMessageType},
      {"type 0, bad id", "00cb8901020304050607080902", CodecError::InvalidRequestId},
      {"pong ip of 5 bytes", "02cb0101850a0000010082 2328", CodecError::InvalidMessageEncoding},
      {"distance 65536", "03c601c483010000", CodecError::InvalidMessageEncoding},
      {"distances not a list", "03c3010203", CodecError::InvalidMessageEncoding},
      {"total above 32 bits", "04c801850100000000c0", CodecError::InvalidMessageEncoding},
      {"enr seq of 9 bytes", "01cf8401020304 89010203040506070809", CodecError::InvalidMessageEncoding},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    EXPECT_EQ(decodeError(hex), enumName(c.want)) << c.name;
  }
}

TEST(DiscoveryMessages, DecodedFieldsAndLenientKinds) {
  auto ping =
      decodeMessage(fromHex("01c2"
                            "80"
                            "02"));
  ASSERT_TRUE(ping.isOk());
  EXPECT_TRUE(ping->reqId.id.empty());
  EXPECT_EQ(ping->ping.enrSeq, 2u);
  // A topic kind decodes by its type byte alone, whatever the list holds.
  auto reg =
      decodeMessage(fromHex("07c5"
                            "01"
                            "8378797a"));
  ASSERT_TRUE(reg.isOk());
  EXPECT_EQ(reg->kind, MessageKind::regTopic);
  EXPECT_EQ(toHex(reg->reqId.id), "01");
  // An IPv4-mapped IPv6 address in PONG is the IPv4 address.
  auto pong =
      decodeMessage(fromHex("02d6"
                            "01"
                            "01"
                            "9000000000000000000000ffff0a000001"
                            "822328"));
  ASSERT_TRUE(pong.isOk()) << enumName(pong.error());
  EXPECT_TRUE(pong->pong.ip == enr::ipv4({10, 0, 0, 1}));
  EXPECT_EQ(pong->pong.port, 9000);
  auto none =
      decodeMessage(fromHex("03c2"
                            "01"
                            "c0"));
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none->findNode.distances.empty());
}

TEST(DiscoveryMessages, EncodingsAndNodesRecords) {
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  EXPECT_EQ(toHex(encodeMessage(PongMessage{1, enr::ipv6(v6), 9000}, RequestId{{1}})),
            "02d6"
            "01"
            "01"
            "9000000000000000000000000000000001"
            "822328");
  EXPECT_EQ(toHex(encodeMessage(PongMessage{0, enr::ipv4({10, 0, 0, 1}), 30303}, RequestId{{1, 2}})),
            "02cc"
            "820102"
            "80"
            "840a000001"
            "82765f");
  EXPECT_EQ(toHex(encodeMessage(FindNodeMessage{{}}, RequestId{{1}})), "03c201c0");
  EXPECT_EQ(toHex(encodeMessage(FindNodeMessage{{256, 1}}, RequestId{{1}})),
            "03c6"
            "01"
            "c4820100"
            "01");
  // Records travel as their own bytes; one that does not verify fails the
  // whole NODES message.
  const Record r = enr::init(3, keyN(9), enr::ipv4({127, 0, 0, 1}), {}, 30303).value();
  std::vector<uint8_t> body = encodeMessage(NodesMessage{1, {r, r}}, RequestId{{7}});
  auto back = decodeMessage(body);
  ASSERT_TRUE(back.isOk());
  ASSERT_EQ(back->nodes.enrs.size(), 2u);
  EXPECT_EQ(back->nodes.enrs[1].raw, r.raw);
  body.back() ^= 1;  // inside the last record's "udp" value
  EXPECT_EQ(decodeMessage(body).error(), CodecError::InvalidMessageEncoding);
}

TEST(HandshakePackets, BothSidesHoldMirroredSessionsAndCountNonces) {
  HandshakeRig rig;
  auto p = decodePacket(rig.b, kFromA, rig.handshake());
  ASSERT_TRUE(p.isOk()) << enumName(p.error());
  ASSERT_TRUE(p->node);  // B asked with sequence 0: A sent its record
  EXPECT_EQ(p->node->record.raw, rig.a.localNode->record.raw);
  SessionRef sa = load(rig.a.sessions, rig.b.localNode->id, kFromB);
  SessionRef sb = load(rig.b.sessions, rig.a.localNode->id, kFromA);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->writeKey, sb->readKey);
  EXPECT_EQ(sa->readKey, sb->writeKey);
  // The handshake used counter 0; the next packet's nonce starts 00000001.
  auto next = encodeMessagePacket(rig.rng, rig.a, rig.b.localNode->id, kFromB, HandshakeRig::ping()).value();
  EXPECT_EQ(toHex(std::vector<uint8_t>(next.nonce.begin(), next.nonce.begin() + 4)), "00000001");
  auto atB = decodePacket(rig.b, kFromA, next.bytes);
  ASSERT_TRUE(atB.isOk() && atB->messageOpt);
  auto reply = encodeMessagePacket(rig.rng, rig.b, rig.a.localNode->id, kFromA, HandshakeRig::ping()).value();
  auto atA = decodePacket(rig.a, kFromB, reply.bytes);
  ASSERT_TRUE(atA.isOk() && atA->messageOpt);
  // A challenger that holds A's current record gets no record.
  HandshakeRig known(1, true);
  auto q = decodePacket(known.b, kFromA, known.handshake());
  ASSERT_TRUE(q.isOk()) << enumName(q.error());
  EXPECT_FALSE(q->node);
}

TEST(HandshakePackets, RefusalsAndWhatTheyLeave) {
  {
    // Each challenge is answered once.
    HandshakeRig rig;
    const auto hs = rig.handshake();
    EXPECT_EQ(rig.atB(hs), "ok");
    EXPECT_EQ(rig.atB(hs), "NoChallenge");
  }
  {
    // A record of another node: refused, and the challenge is gone.
    HandshakeRig rig;
    rig.a.localNode = std::make_shared<LocalDiscoveryNode>(*rig.a.localNode);
    rig.a.localNode->record = enr::init(5, keyN(7), enr::ipv4({127, 0, 0, 1}), {}, 9001).value();
    EXPECT_EQ(rig.atB(rig.handshake()), "EnrNodeIdMismatch");
    EXPECT_TRUE(rig.b.handshakes.empty());
    EXPECT_FALSE(load(rig.b.sessions, rig.a.localNode->id, kFromA));
  }
  {
    // No record sent and none known when B challenged.
    HandshakeRig rig(1, false);
    EXPECT_EQ(rig.atB(rig.handshake()), "MissingEnr");
  }
  {
    // The proof signs other challenge bytes than B sent.
    HandshakeRig rig;
    rig.challenge.challengeData.back() ^= 1;
    EXPECT_EQ(rig.atB(rig.handshake()), "InvalidIdSignature");
  }
  {
    // An altered tag: no session on B's side.
    HandshakeRig rig;
    auto hs = rig.handshake();
    hs.back() ^= 1;
    EXPECT_EQ(rig.atB(hs), "HandshakeDecryptFailed");
    EXPECT_FALSE(load(rig.b.sessions, rig.a.localNode->id, kFromA));
  }
  {
    // Malformed authdata, each against a live challenge.
    const std::vector<uint8_t> sig(64, 0x11), badSig(64, 0xff);
    std::vector<uint8_t> eph(33, 0x22);
    eph[0] = 0x05;
    std::vector<uint8_t> offCurve(33, 0xff);  // x at or above the field prime
    offCurve[0] = 0x02;
    const auto goodEph = secp256k1::toPublicKey(keyN(3)).toRawCompressed();
    auto tail = [](std::initializer_list<std::span<const uint8_t>> parts) {
      std::vector<uint8_t> t;
      for (auto p : parts) t.insert(t.end(), p.begin(), p.end());
      return t;
    };
    const std::vector<uint8_t> junkRecord = {0xc3, 0x01, 0x02, 0x03};
    struct Case {
      const char* name;
      uint8_t sigSize, ephSize;
      std::vector<uint8_t> tail;
      size_t msgLen;
      CodecError want;
    } cases[] = {
        {"no authdata head", 64, 33, {}, 32, CodecError::NoAuthdataHead},
        {"message shorter than a tag", 64, 33, tail({sig, goodEph}), 15, CodecError::InvalidHandshakeMessage},
        {"sizes beyond the header", 200, 33, tail({sig, goodEph}), 32, CodecError::InvalidHandshakeHeader},
        {"ephemeral key of unknown format", 64, 33, tail({sig, eph}), 32, CodecError::EphemeralKeyFormat},
        {"ephemeral key shorter than 33 bytes", 64, 32, tail({sig, std::span(goodEph).first(32)}), 32,
         CodecError::EphemeralKeyTooShort},
        {"ephemeral key off the curve", 64, 33, tail({sig, offCurve}), 32, CodecError::EphemeralKeyInvalid},
        {"record that does not decode", 64, 33, tail({sig, goodEph, junkRecord}), 32, CodecError::InvalidEnr},
        {"signature shorter than 64 bytes", 63, 33, tail({std::span(sig).first(63), goodEph}), 32,
         CodecError::SignatureTooShort},
        {"signature out of range", 64, 33, tail({badSig, goodEph}), 32, CodecError::SignatureInvalid},
    };
    for (const auto& c : cases) {
      HandshakeRig rig(0, true);
      EXPECT_EQ(rig.atB(rig.crafted(c.sigSize, c.ephSize, c.tail, c.msgLen)), enumName(c.want)) << c.name;
    }
  }
}

TEST(HandshakePackets, EveryTruncationIsRefusedWithoutHarm) {
  HandshakeRig rig;
  const auto hs = rig.handshake();
  // iv, static header, authdata (id, sizes, proof, key, record), then the
  // sealed message: each cut is refused for what it cuts into.
  const size_t headerEnd = 16 + 23 + 34 + 64 + 33 + rig.a.localNode->record.raw.size();
  ASSERT_GT(hs.size(), headerEnd + 16);
  for (size_t n = 0; n < hs.size(); ++n) {
    Codec b = rig.b;  // a fresh copy of B with the challenge in place
    auto p = decodePacket(b, kFromA, std::span(hs).first(n));
    ASSERT_TRUE(p.isErr()) << n;
    const CodecError want = n < 63               ? CodecError::PacketTooSmall
                            : n < headerEnd      ? CodecError::AuthdataTooShort
                            : n < headerEnd + 16 ? CodecError::InvalidHandshakeMessage
                                                 : CodecError::HandshakeDecryptFailed;
    EXPECT_EQ(enumName(p.error()), std::string(enumName(want))) << n;
  }
  EXPECT_EQ(rig.atB(hs), "ok");
}

// Pending challenges are counted per source: an IPv4 address, or the /64 an
// IPv6 host commonly holds whole.
TEST(HandshakePackets, ChallengeSourcesAreAddressesOrSlash64s) {
  using orvane::AddressFamily;
  auto v6 = [](uint8_t at8, uint8_t at7) {
    orvane::IpAddress ip{AddressFamily::IPv6, {}};
    ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, at7, at8, 0, 0, 0, 0, 0, 0, 1};
    return ip;
  };
  EXPECT_EQ(eth::discv5::ipKey(v6(1, 0)), eth::discv5::ipKey(v6(2, 0)));
  EXPECT_NE(eth::discv5::ipKey(v6(1, 0)), eth::discv5::ipKey(v6(1, 1)));
  orvane::IpAddress a{AddressFamily::IPv4, {10, 0, 0, 1}}, b{AddressFamily::IPv4, {10, 0, 0, 2}};
  EXPECT_NE(eth::discv5::ipKey(a), eth::discv5::ipKey(b));
  a.bytes[8] = 7;  // bytes past an IPv4 address are not part of it
  b.bytes[3] = 1;
  EXPECT_EQ(eth::discv5::ipKey(a), eth::discv5::ipKey(b));
  // IPv4-mapped IPv6 addresses are their IPv4 hosts, each its own source.
  auto mapped = [](uint8_t last) {
    orvane::IpAddress ip{AddressFamily::IPv6, {}};
    ip.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, last};
    return ip;
  };
  EXPECT_EQ(eth::discv5::ipKey(mapped(1)), eth::discv5::ipKey(a));
  EXPECT_NE(eth::discv5::ipKey(mapped(1)), eth::discv5::ipKey(mapped(2)));
}

// Logs show the text of a kind: every kind has a name and a text of its own,
// and the texts are the ones the logs have always carried.
TEST(DiscoveryMessages, EveryErrorKindHasItsOwnText) {
  std::set<std::string> names, texts;
  const auto last = static_cast<size_t>(CodecError::TooBigToSend);
  for (size_t i = 0; i <= last; ++i) {
    const auto e = static_cast<CodecError>(i);
    EXPECT_NE(std::string(enumName(e)), "") << i;
    EXPECT_NE(std::string(errorText(e)), "") << i;
    names.insert(enumName(e));
    texts.insert(errorText(e));
  }
  EXPECT_EQ(names.size(), last + 1);
  EXPECT_EQ(texts.size(), last + 1);
  EXPECT_STREQ(errorText(CodecError::InvalidProtocolId), "Invalid protocol id");
  EXPECT_STREQ(errorText(CodecError::NoChallenge), "No challenge found: timed out or unsolicited packet");
  EXPECT_STREQ(errorText(CodecError::TooBigToSend), "Packet exceeds maximum size");
}
