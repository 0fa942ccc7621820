// Official node-record and discovery v5 wire vectors: the example record
// and the networks' bootstrap records; every packet of the wire vectors
// decoded with node B's key and rebuilt from the vectors' random inputs;
// ECDH, key derivation, the identity proof and AES-GCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

#include "enr_oracle.hpp"
#include "eth/enr/enr.hpp"
#include "eth/p2p/discoveryv5/encoding.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"
#include "uint256/io.hpp"

using namespace eth;
using namespace eth::discv5;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Metrics are declared after the registry exists, as at program start.
const bool kMetricsReady = (metrics::initMetrics(), true);

// The parse result is unwrapped at once, so this is only for hex that is known to be a valid
// private key.
enr::PrivateKey keyOf(std::string_view hex) { return enr::PrivateKey::fromRaw(fromHex(hex)).value(); }

// The hex must give at least 32 bytes: the span is built from the data pointer with a fixed length
// and does not look at the size of the vector.
NodeId idOf(std::string_view hex) {
  const std::vector<uint8_t> b = fromHex(hex);
  return nodeIdFromBytes(std::span<const uint8_t, 32>(b.data(), 32));
}

// One vector of the wire file: the "# name = value" inputs (or "name: value"
// / "name = value" lines of the primitives) and the hex block after them.
struct WireVector {
  // Values are kept without their "0x", so tests can compare them directly with the output of
  // toHex. Nothing records the base: a decimal input such as 42 is stored as the text "42", and
  // the reader has to know which kind it asked for.
  std::map<std::string, std::string> in;
  // The indented hex lines of the section, joined in file order and then decoded as one string.
  std::vector<uint8_t> packet;
};

// The cast matters because isxdigit is undefined for negative values, which a plain char above 127
// can be.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "name = 0x..", "name: 0x.." or "# name = 42": the name and the value (hex
// digits without "0x", or the decimal number).
bool nameValue(std::string_view line, std::string& name, std::string& value) {
  line = trim(line);
  // The second trim removes the blank after the mark: "# nonce = 0x01" becomes "nonce = 0x01".
  if (!line.empty() && line.front() == '#') line = trim(line.substr(1));
  const size_t sep = line.find_first_of("=:");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view n = trim(line.substr(0, sep));
  std::string_view v = trim(line.substr(sep + 1));
  // Names are letters, digits, '.' and '-', as in "ping.req-id". A blank inside the name refuses
  // the line, which keeps prose such as "see below: 3" out of the inputs.
  for (char c : n)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  // Hex must carry its "0x"; without the prefix only decimal digits pass, so "abc" is refused
  // while "0xabc" gives "abc".
  if (v.starts_with("0x")) v.remove_prefix(2);
  else if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // The empty check is needed again here, since a bare "0x" has nothing left once the prefix is
  // gone.
  if (v.empty() || !std::all_of(v.begin(), v.end(), isHexDigit)) return false;
  // The outputs are written only after every check has passed, so a refused line leaves the
  // caller's strings as they were.
  name = n;
  value = v;
  return true;
}

// Walks the document line by line. A title line closes the section before it and opens a new one;
// input lines and hex lines add to the open section. The kinds are tried in a fixed order and a
// line that fits none is skipped.
std::map<std::string, WireVector> loadWireVectors() {
  std::istringstream text(svptest::readTextFile(svptest::testdataDir() / "devp2p" / "discv5-wire-test-vectors.md"));
  std::map<std::string, WireVector> out;
  std::string title, line, hex, name, value;
  WireVector cur;
  // Stores the open section under its title. Text before the first title has none and is dropped,
  // and a title seen twice keeps its later section. It must run before title is overwritten, or
  // the section would be filed under the next name.
  auto flush = [&] {
    if (!title.empty()) {
      cur.packet = fromHex(hex);
      out[title] = cur;
    }
    cur = {};
    hex.clear();
  };
  while (std::getline(text, line)) {
    const std::string_view body = trim(line);
    // An unindented line ending in ':' is a title. An input such as "name: 0x01" does not end in a
    // colon, so it passes on to nameValue, and '#' lines are left to the heading branch.
    if (!line.empty() && line[0] != ' ' && line[0] != '#' && line.back() == ':') {
      flush();
      // Drops the colon, so "Ping message packet (flag 0):" is found under the name the tests use.
      title = line.substr(0, line.size() - 1);
    } else if (line.rfind("## ", 0) == 0 || line.rfind("### ", 0) == 0) {
      flush();
      // The text after the first blank is the title, whatever the heading level: "### ECDH" and
      // "## ECDH" both give "ECDH".
      title = line.substr(line.find(' ') + 1);
    } else if (nameValue(line, name, value)) {
      cur.in[name] = value;
    } else if (line.rfind("    ", 0) == 0 && !body.empty() && std::all_of(body.begin(), body.end(), isHexDigit)) {
      // A packet may be wrapped over several lines, so digits are collected and decoded only in
      // flush. Such a line has neither '=' nor ':', which is why nameValue has already let it
      // through.
      hex += body;
    }
  }
  // No title follows the last section, so without this call it would be lost.
  flush();
  return out;
}

// The "enr:..." texts of a document, in order.
std::vector<std::string> enrTexts(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find("enr:"); at != std::string::npos; at = text.find("enr:", at + 1)) {
    // Scans from behind the four characters of "enr:" over the URL-safe base64 alphabet, so a
    // quote, a blank or any other character ends the record.
    size_t end = at + 4;
    while (end < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
      ++end;
    // A bare prefix, as in the prose form "enr:...", has no characters after it and is not taken
    // as a record.
    if (end > at + 4) out.push_back(text.substr(at, end - at));
  }
  return out;
}

// Node A, the sender of the handshake packets; checkHandshake confirms that its id is the vectors'
// src-node-id.
const std::string kKeyA = "eef77acb6c6a6eebc5b363a475ac583ec7eccdb42b6481424c60f59aa326547f";
const std::string kKeyB = "66fb62bfbd66b9177a138c1e5cddbe4f7c30c343e94e68df8769459cb1cde628";
// Sessions and pending handshakes are looked up by node id and address together, so storing and
// decoding must use this same value.
const discv5::Address kAddr{enr::ipv4({127, 0, 0, 1}), 30303};

// A fresh node with a self-signed record of sequence number 1 and no address. Each call starts
// with its own sessions and handshakes, so tests put in exactly the state a packet needs.
Codec codecFor(const std::string& keyHex) {
  Codec c;
  c.privKey = keyOf(keyHex);
  c.localNode = localFromRecord(enr::init(1, c.privKey).value());
  c.sessions = Sessions(16);
  return c;
}

// Converts hex to a fixed array and reports a wrong length as a test failure. It goes on after
// that: a short input leaves zeros at the end, and a long one is cut to N bytes.
template <size_t N>
std::array<uint8_t, N> arr(const std::string& hex) {
  const std::vector<uint8_t> b = fromHex(hex);
  // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(b.size(), N) << hex;
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Parses the document once for the whole suite and shares the map between the tests, which only
// read it.
class WireVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors = new std::map<std::string, WireVector>(loadWireVectors()); }
  static void TearDownTestSuite() { delete vectors; }
  // A missing title fails the test but still returns a usable reference. The empty vector then
  // makes the caller's in.at throw on its first lookup.
  const WireVector& get(const std::string& title) {
    auto it = vectors->find(title);
    EXPECT_NE(it, vectors->end()) << "missing vector: " << title;
    // Static because a reference to it is returned.
    static const WireVector empty;
    return it == vectors->end() ? empty : it->second;
  }
  static std::map<std::string, WireVector>* vectors;
};
std::map<std::string, WireVector>* WireVectors::vectors = nullptr;

}  // namespace

TEST(EnrVectors, ExampleRecordParsesVerifiesAndReSignsByteForByte) {
  const std::string text = svptest::readTextFile(svptest::testdataDir() / "devp2p" / "enr.md");
  const std::vector<std::string> found = enrTexts(text);
  ASSERT_FALSE(found.empty());
  // The first record text in the document is taken as the example, so its position there matters.
  const std::string uri = found.front();
  auto rec = enr::fromURI(uri);
  ASSERT_TRUE(rec.isOk()) << rec.error();
  EXPECT_EQ(rec->seqNum, 1u);
  EXPECT_EQ(uint256::toString(toNodeId(rec->publicKey), 16),
            "a448f24c6d18e575453db13171562b71999873db5b286df957af199ec94617f7");
  EXPECT_EQ(enr::toURI(*rec), uri);
  const auto addr = address(*rec);
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(toString(*addr), "127.0.0.1:30303");
  // Builds the record anew from the private key with only an IPv4 address and a UDP port. Equal
  // bytes below need the same pairs, the same key order and a deterministic signature.
  auto again = enr::init(1, keyOf("b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291"),
                         enr::ipv4({127, 0, 0, 1}), {}, 30303);
  ASSERT_TRUE(again.isOk());
  EXPECT_EQ(toHex(again->raw), toHex(rec->raw));
}

TEST(EnrVectors, NetworkBootstrapRecordsParseVerifyAndReEncode) {
  size_t total = 0;
  for (const char* net : {"mainnet", "sepolia", "hoodi"}) {
    size_t n = 0;
    for (const std::string& text :
         enrTexts(svptest::readTextFile(svptest::testdataDir() / "networks" / net / "bootstrap_nodes.yaml"))) {
      auto rec = enr::fromURI(text);
      ASSERT_TRUE(rec.isOk()) << net << ": " << rec.error() << " " << text;
      EXPECT_EQ(enr::toURI(*rec), text);
      // Every listed node is reachable over IPv4 UDP, and its record says where.
      EXPECT_TRUE(address(*rec).has_value()) << text;
      ++n;
    }
    // Without a minimum, a file from which no record text was extracted would pass the loop
    // unnoticed.
    EXPECT_GE(n, 4u) << net;
    total += n;
  }
  // Stricter than the check per network, which three times four would satisfy with 12 records.
  EXPECT_GE(total, 20u);
}

TEST(EnrVectors, BootstrapRecordFieldsAreWhatChainsafeReads) {
  std::vector<enr::Record> records;
  std::vector<std::string> commands;
  for (const char* net : {"mainnet", "sepolia", "hoodi"}) {
    for (const std::string& text :
         enrTexts(svptest::readTextFile(svptest::testdataDir() / "networks" / net / "bootstrap_nodes.yaml"))) {
      records.push_back(enr::fromURI(text).value());
      // Pushed together with the record, so that replies[i] below answers for records[i].
      commands.push_back("decode " + text);
    }
  }
  ASSERT_GE(records.size(), 20u);
  const std::vector<std::string> replies = enrtest::recordOracle(commands);
  // Must be fatal: recordOracle returns an empty list when the counts differ, and the loop below
  // indexes replies by record.
  ASSERT_EQ(replies.size(), records.size());
  size_t withEth2 = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    enrtest::expectSameFields(records[i], replies[i], true);
    // Adds 0 or 1 per record. The count afterwards proves that the comparison met at least one
    // "eth2" field.
    withEth2 += enr::getField(records[i], "eth2") != nullptr;
  }
  EXPECT_GT(withEth2, 0u);
}

TEST_F(WireVectors, PingMessagePacketDecodesAndIsRebuilt) {
  const WireVector& v = get("Ping message packet (flag 0)");
  Codec b = codecFor(kKeyB);
  const NodeId a = idOf(v.in.at("src-node-id"));
  // An ordinary packet carries no key material, so B must already hold a session with A under the
  // sender's id and address.
  store(b.sessions, a, kAddr, arr<16>(v.in.at("read-key")), AesKey{});
  auto p = decodePacket(b, kAddr, v.packet);
  ASSERT_TRUE(p.isOk()) << enumName(p.error());
  ASSERT_EQ(p->flag, Flag::OrdinaryMessage);
  EXPECT_TRUE(p->srcId == a);
  ASSERT_TRUE(p->messageOpt.has_value());
  EXPECT_EQ(p->messageOpt->kind, MessageKind::ping);
  EXPECT_EQ(toHex(p->messageOpt->reqId.id), v.in.at("ping.req-id"));
  EXPECT_EQ(p->messageOpt->ping.enrSeq, 2u);
  EXPECT_EQ(toHex(p->requestNonce), v.in.at("nonce"));

  PacketRandomness r;
  // The masking IV travels unmasked as the first 16 bytes of a packet, so it can be copied from
  // there. With the IV and the nonce fixed, sealing has no random input left and can be compared
  // byte for byte.
  std::copy_n(v.packet.begin(), 16, r.iv.begin());
  r.nonce = arr<12>(v.in.at("nonce"));
  // B's read key serves as A's write key: both ends use one key per direction.
  const AesKey key = arr<16>(v.in.at("read-key"));
  const auto body = encodeMessage(PingMessage{2}, RequestId{fromHex(v.in.at("ping.req-id"))});
  EXPECT_EQ(toHex(sealOrdinaryPacket(a, idOf(v.in.at("dest-node-id")), r, &key, body)), toHex(v.packet));
}

TEST_F(WireVectors, WhoareyouPacketDecodesAndIsRebuilt) {
  const WireVector& v = get("WHOAREYOU packet (flag 1)");
  // No session is stored here: a WHOAREYOU packet has no encrypted message, and its header is
  // masked with a key taken from the recipient's node id.
  Codec b = codecFor(kKeyB);
  auto p = decodePacket(b, kAddr, v.packet);
  ASSERT_TRUE(p.isOk()) << enumName(p.error());
  ASSERT_EQ(p->flag, Flag::Whoareyou);
  EXPECT_EQ(toHex(p->whoareyou.challengeData), v.in.at("whoareyou.challenge-data"));
  EXPECT_EQ(toHex(p->whoareyou.requestNonce), v.in.at("whoareyou.request-nonce"));
  EXPECT_EQ(toHex(p->whoareyou.idNonce), v.in.at("whoareyou.id-nonce"));
  EXPECT_EQ(p->whoareyou.recordSeq, 0u);
  MaskingIv iv;
  std::copy_n(v.packet.begin(), 16, iv.begin());
  EXPECT_EQ(toHex(buildWhoareyouPacket(idOf(v.in.at("dest-node-id")), iv, arr<12>(v.in.at("whoareyou.request-nonce")),
                                       arr<16>(v.in.at("whoareyou.id-nonce")), 0)),
            toHex(v.packet));
}

namespace {
// Decodes a handshake vector at B (with a stored challenge) and rebuilds it at A.
void checkHandshake(const WireVector& v, bool withRecord) {
  Codec b = codecFor(kKeyB);
  Codec a = codecFor(kKeyA);
  // Ties kKeyA to the vector. If the ids differed, the challenge below would be stored under the
  // wrong node and decoding would fail for a less obvious reason.
  ASSERT_EQ(toHex(toBytes(a.localNode->id)), v.in.at("src-node-id"));
  WhoareyouData wd;
  // Recreates the challenge as B would remember it after sending its WHOAREYOU packet.
  wd.challengeData = fromHex(v.in.at("whoareyou.challenge-data"));
  wd.requestNonce = arr<12>(v.in.at("whoareyou.request-nonce"));
  wd.idNonce = arr<16>(v.in.at("whoareyou.id-nonce"));
  wd.recordSeq = std::stoull(v.in.at("whoareyou.enr-seq"));
  // B needs A's public key to check the identity proof. Without a record in the packet the key has
  // to be in the challenge; with one it is left out, so the key can only come from the record
  // received.
  Challenge ch{wd, withRecord ? std::nullopt : std::optional(a.localNode->pubkey), {}};
  b.handshakes[HandshakeKey{a.localNode->id, kAddr}] = ch;
  auto p = decodePacket(b, kAddr, v.packet);
  ASSERT_TRUE(p.isOk()) << enumName(p.error());
  ASSERT_EQ(p->flag, Flag::HandshakeMessage);
  EXPECT_TRUE(p->srcIdHs == a.localNode->id);
  EXPECT_EQ(p->message.kind, MessageKind::ping);
  EXPECT_EQ(toHex(p->message.reqId.id), v.in.at("ping.req-id"));
  EXPECT_EQ(p->message.ping.enrSeq, 1u);
  EXPECT_EQ(p->node != nullptr, withRecord);
  if (p->node) {
    EXPECT_TRUE(p->node->id == a.localNode->id);
    // The record A sends is the vector's own; re-signing its content with
    // A's key reproduces it.
    const Record& sent = p->node->record;
    auto resigned = enr::makeEnrRaw(sent.seqNum, a.privKey, sent.pairs);
    ASSERT_TRUE(resigned.isOk());
    EXPECT_EQ(toHex(*resigned), toHex(sent.raw));
    // The rebuilt packet must carry the vector's record, not the one codecFor made, so this has to
    // happen before encoding. The id stays the same, as checked above.
    a.localNode = localFromRecord(sent);
  }
  // A successful decode uses up the pending challenge and leaves a session in its place, whose
  // read key is checked next.
  EXPECT_TRUE(b.handshakes.empty());
  auto readKey = loadReadKey(b.sessions, a.localNode->id, kAddr);
  ASSERT_TRUE(readKey.has_value());
  EXPECT_EQ(toHex(*readKey), v.in.at("read-key"));

  PacketRandomness r;
  std::copy_n(v.packet.begin(), 16, r.iv.begin());
  r.nonce = arr<12>(v.in.at("nonce"));
  // The ephemeral key is normally random; fixing it makes the derived session keys, and so the
  // whole packet, repeatable.
  r.ephemeralKey = keyOf(v.in.at("ephemeral-key"));
  EXPECT_EQ(toHex(secp256k1::toPublicKey(r.ephemeralKey).toRawCompressed()), v.in.at("ephemeral-pubkey"));
  const auto body = encodeMessage(PingMessage{1}, RequestId{fromHex(v.in.at("ping.req-id"))});
  auto out = encodeHandshakePacketWith(a, b.localNode->id, kAddr, body, wd, b.localNode->pubkey, r);
  ASSERT_TRUE(out.isOk());
  EXPECT_EQ(toHex(*out), toHex(v.packet));
  // The initiator writes with the key the recipient reads with.
  SessionRef s = load(a.sessions, b.localNode->id, kAddr);
  ASSERT_TRUE(s);
  EXPECT_EQ(toHex(s->writeKey), v.in.at("read-key"));
  EXPECT_EQ(s->counter, 1u);
}
}  // namespace

TEST_F(WireVectors, HandshakePacketWithoutRecordDecodesAndIsRebuilt) {
  checkHandshake(get("Ping handshake packet (flag 2)"), false);
}

TEST_F(WireVectors, HandshakePacketWithRecordDecodesAndIsRebuilt) {
  checkHandshake(get("Ping handshake message packet (flag 2, with ENR)"), true);
}

TEST_F(WireVectors, CryptographicPrimitives) {
  const WireVector& ecdh = get("ECDH");
  auto pub = secp256k1::SkPublicKey::fromRaw(fromHex(ecdh.in.at("public-key")));
  ASSERT_TRUE(pub.isOk());
  auto secret = secp256k1::ecdh(keyOf(ecdh.in.at("secret-key")), *pub, secp256k1::ecdhSharedSecretFullHash, nullptr);
  ASSERT_TRUE(secret.isOk());
  EXPECT_EQ(toHex(*secret), ecdh.in.at("shared-secret"));

  const WireVector& kd = get("Key Derivation");
  auto dest = secp256k1::SkPublicKey::fromRaw(fromHex(kd.in.at("dest-pubkey"))).value();
  // The order of the ids matters: the initiator's comes first, and both enter the derivation, so
  // swapping them gives other keys.
  const HandshakeSecrets s = deriveKeys(idOf(kd.in.at("node-id-a")), idOf(kd.in.at("node-id-b")),
                                        keyOf(kd.in.at("ephemeral-key")), dest, fromHex(kd.in.at("challenge-data")));
  EXPECT_EQ(toHex(s.initiatorKey), kd.in.at("initiator-key"));
  EXPECT_EQ(toHex(s.recipientKey), kd.in.at("recipient-key"));

  const WireVector& sig = get("ID Nonce Signing");
  const auto staticKey = keyOf(sig.in.at("static-key"));
  const auto eph = fromHex(sig.in.at("ephemeral-pubkey"));
  const auto challenge = fromHex(sig.in.at("challenge-data"));
  const NodeId b = idOf(sig.in.at("node-id-B"));
  // A comparison by bytes works only because the signature is deterministic.
  EXPECT_EQ(toHex(createIdSignature(staticKey, challenge, eph, b)), sig.in.at("id-signature"));
  auto parsed = secp256k1::SkSignature::fromRaw(fromHex(sig.in.at("id-signature"))).value();
  EXPECT_TRUE(verifyIdSignature(parsed, challenge, eph, b, secp256k1::toPublicKey(staticKey)));
  std::array<uint8_t, 32> other = toBytes(b);
  // Flips the lowest bit of B's id. The proof must then fail, which shows that it is bound to the
  // recipient and cannot serve for another node.
  other[31] ^= 1;
  EXPECT_FALSE(verifyIdSignature(parsed, challenge, eph, nodeIdFromBytes(other), secp256k1::toPublicKey(staticKey)));

  const WireVector& gcm = get("Encryption/Decryption");
  const auto ct = encryptGCM(arr<16>(gcm.in.at("encryption-key")), arr<12>(gcm.in.at("nonce")),
                             fromHex(gcm.in.at("pt")), fromHex(gcm.in.at("ad")));
  // The ciphertext includes the GCM tag, since decryptGCM below is given no separate tag.
  EXPECT_EQ(toHex(ct), gcm.in.at("message-ciphertext"));
  auto pt = decryptGCM(arr<16>(gcm.in.at("encryption-key")), arr<12>(gcm.in.at("nonce")), ct, fromHex(gcm.in.at("ad")));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(toHex(*pt), gcm.in.at("pt"));
}
