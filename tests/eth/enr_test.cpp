// Node records: every parse failure with its text, the lenient keys, update
// and the text forms; the typed view and discovery nodes made from records.
#include <gtest/gtest.h>

#include <sstream>

#include "eth/enr/enr.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "support/support.hpp"

using namespace eth;
using namespace eth::enr;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Each seed gives a different fixed key. The leading 0x11 keeps the number above zero even for
// seed 0 and well below the curve order, so every seed is a valid key.
PrivateKey key(uint8_t seed) {
  std::vector<uint8_t> b(32, 0);
  b[31] = seed;
  b[0] = 0x11;
  return PrivateKey::fromRaw(b).value();
}

FieldPair kv(std::string k, Field f) { return {std::move(k), std::move(f)}; }
Field blob(std::initializer_list<uint8_t> b) { return Field::blob(std::vector<uint8_t>(b)); }

// A signed record of exactly these pairs in this order (no sorting, no
// "id"/"secp256k1" added), so broken records are real signed bytes.
std::vector<uint8_t> signedRaw(const PrivateKey& k, std::vector<FieldPair> pairs, uint64_t seq = 1) {
  return makeEnrRaw(seq, k, pairs).value();
}

// The smallest set of pairs a record needs, in key order. Tests rely on the positions: index 0 is
// "id" and index 1 is "secp256k1".
std::vector<FieldPair> basePairs(const PrivateKey& k) {
  return {kv("id", Field::string("v4")), kv("secp256k1", Field::blob(secp256k1::toPublicKey(k).toRawCompressed()))};
}

// Re-frames items as a list (used to build lists with bad shapes).
std::vector<uint8_t> listOf(const std::vector<std::vector<uint8_t>>& items) {
  RlpDefaultWriter w;
  w.startList(items.size());
  // The items are pasted in as they are, already encoded. Only their count goes into startList, so
  // any shape of list can be made.
  for (const auto& i : items) w.appendRawBytes(i);
  return w.finish();
}
// Encodes the bytes as a single RLP string item, header included, ready for listOf.
std::vector<uint8_t> blobItem(std::vector<uint8_t> b) {
  RlpDefaultWriter w;
  w.writeBlob(b);
  return w.finish();
}

// "ok", or the name of the error's kind.
std::string parseError(std::span<const uint8_t> b) {
  auto r = fromBytesAux(b);
  return r.isOk() ? "ok" : enumName(r.error());
}

}  // namespace

TEST(Enr, ParseFailuresNameTheirCause) {
  const PrivateKey k = key(1);
  // The valid record from which several broken ones are derived; the last line of the test checks
  // that it parses, so the failures come from the changes.
  const auto good = init(1, k, ipv4({10, 0, 0, 1}), 9000, 9000).value().raw;

  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  auto withPair = [&](std::string key, Field f) {
    auto p = basePairs(k);
    insert(p, kv(std::move(key), std::move(f)));
    // The pair is signed along with the rest, so a failure is due to the field's value and not to
    // a bad signature.
    return signedRaw(k, p);
  };
  std::vector<uint8_t> badValue = good;
  // The last byte is inside the "udp" value 0x2328 (the signature covers it).
  badValue.back() ^= 1;
  std::vector<uint8_t> sig63 = good;
  {
    // Re-frame with a 63-byte signature item.
    Rlp r(good);
    std::vector<std::vector<uint8_t>> items;
    // Copies each item with its header: the signature first, then the sequence number, then keys
    // and values in turn.
    for (Rlp it : r.items()) items.emplace_back(it.rawItem().begin(), it.rawItem().end());
    items[0] = blobItem(std::vector<uint8_t>(63, 1));
    sig63 = listOf(items);
    // The length is right, but both halves are all ones and exceed the curve order, so the
    // signature is refused as a value and not as a mismatch with the content.
    items[0] = blobItem(std::vector<uint8_t>(64, 0xff));
    std::vector<uint8_t> highSig = listOf(items);
    EXPECT_EQ(parseError(highSig), enumName(EnrError::SignatureInvalid));
    // A 65-byte signature item whose first 64 bytes are the signature is accepted.
    Rlp orig(good);
    // Opens the outer list so that the next read gives the 64 signature bytes without their
    // header.
    orig.enterList();
    std::vector<uint8_t> sig65 = orig.readBytes();
    sig65.push_back(7);
    // This 65-byte item stays in place for the two length cases below. It has just been accepted,
    // so they fail on the number of items alone.
    items[0] = blobItem(sig65);
    EXPECT_EQ(parseError(listOf(items)), "ok");
    // Two items only, and five.
    EXPECT_EQ(parseError(listOf({items[0], items[1]})), enumName(EnrError::WrongListLength));
    // Signature, sequence number and three more items leave a key without its value.
    EXPECT_EQ(parseError(listOf({items[0], items[1], items[2], items[3], items[4]})),
              enumName(EnrError::WrongListLength));
  }

  // "udp" is put before "tcp", while keys must ascend.
  auto unsorted = basePairs(k);
  unsorted.push_back(kv("udp", Field::number(1)));
  unsorted.push_back(kv("tcp", Field::number(1)));
  auto ip6First = basePairs(k);
  // Gives the order id, ip6, ip, secp256k1. "ip" is a prefix of "ip6" and sorts before it, so only
  // this one pair is out of order.
  ip6First.insert(ip6First.begin() + 1, kv("ip6", Field::blob(std::vector<uint8_t>(16, 1))));
  ip6First.insert(ip6First.begin() + 2, kv("ip", blob({1, 2, 3, 4})));
  // The two values differ, but the repeated key alone breaks the rule: keys must rise strictly.
  auto dup = basePairs(k);
  dup.push_back(kv("udp", Field::number(1)));
  dup.push_back(kv("udp", Field::number(2)));
  // Only the key pair is left, and noKey further down has only "id". Both are correctly signed, so
  // the missing pair is the cause that gets reported.
  auto noId = std::vector<FieldPair>{basePairs(k)[1]};
  auto v5 = basePairs(k);
  v5[0].second = Field::string("v5");
  auto noKey = std::vector<FieldPair>{basePairs(k)[0]};
  auto longKey = basePairs(k);
  // The same public key in its uncompressed form, 65 bytes where 33 are required.
  longKey[1].second = Field::blob(secp256k1::toPublicKey(k).toRaw());
  // Makes a key field of the right length, so the check gets past KeyLength. Prefix 0x05 is not a
  // compressed form; 0x02 is, but with 32 bytes of 0xff the x coordinate exceeds the field prime
  // and no point exists.
  auto keyOfPrefix = [&](uint8_t prefix, uint8_t fill) {
    std::vector<uint8_t> b(33, fill);
    b[0] = prefix;
    auto pairs = basePairs(k);
    pairs[1].second = Field::blob(b);
    return signedRaw(k, pairs);
  };

  // Each input expects exactly one error, which also fixes the order of the checks. The 301 bytes
  // of 0xc0 begin with a complete empty list, so they would count as data after a list if the size
  // were not tested first.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    EnrError error;
  } cases[] = {
      {"301 bytes", std::vector<uint8_t>(301, 0xc0), EnrError::TooBig},
      {"empty", {}, EnrError::NotAList},
      {"byte string", blobItem({1, 2, 3}), EnrError::NotAList},
      {"trailing byte", trailing, EnrError::DataAfterList},
      {"descending keys", signedRaw(k, unsorted), EnrError::UnsortedKeys},
      {"ip6 before ip", signedRaw(k, ip6First), EnrError::UnsortedKeys},
      {"repeated key", signedRaw(k, dup), EnrError::UnsortedKeys},
      {"udp of 3 bytes", withPair("udp", blob({1, 2, 3})), EnrError::InvalidRlp},
      {"udp as a list", withPair("udp", Field::listRaw({0xc1, 0x01})), EnrError::InvalidRlp},
      {"no id", signedRaw(k, noId), EnrError::NoId},
      {"id v5", signedRaw(k, v5), EnrError::UnknownScheme},
      {"no key", signedRaw(k, noKey), EnrError::NoKey},
      {"65-byte key", signedRaw(k, longKey), EnrError::KeyLength},
      {"key of prefix 05", keyOfPrefix(0x05, 0x11), EnrError::KeyFormat},
      {"key off the curve", keyOfPrefix(0x02, 0xff), EnrError::KeyInvalid},
      {"changed value", badValue, EnrError::SignatureMismatch},
      {"63-byte signature", sig63, EnrError::SignatureTooShort},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.bytes), enumName(c.error)) << c.name;
  // The control case: good was only copied above, never changed.
  EXPECT_EQ(parseError(good), "ok");
}

// Ports are read as big-endian integers of one or two bytes, a leading
// zero allowed: @chainsafe/enr keeps a port below 256 in two (0x00c8).
TEST(Enr, PortsOfOneOrTwoBytesAsRecordLibrariesWriteThem) {
  const PrivateKey k = key(6);
  // The bytes as they stand in the record and the port they mean: 0x00 0xc8 is 0 * 256 + 200 =
  // 200, and 0xff 0xff is 255 * 256 + 255 = 65535.
  const struct {
    std::vector<uint8_t> value;
    uint64_t port;
  } mine[] = {{{0, 5}, 5}, {{0}, 0}, {{0, 0}, 0}, {{0x00, 0xc8}, 200}, {{0xff, 0xff}, 65535}};
  for (const auto& c : mine) {
    auto pairs = basePairs(k);
    // Written as a blob to keep the leading zero; Field::number would encode 200 in its shortest
    // form.
    insert(pairs, kv("udp", Field::blob(c.value)));
    auto r = fromBytesAux(signedRaw(k, pairs));
    ASSERT_TRUE(r.isOk()) << toHex(c.value) << ": " << r.error();
    EXPECT_EQ(getUint(*r, "udp").value(), c.port) << toHex(c.value);
  }

  // The ports lie on both sides of 256, where a number starts to need two bytes. For each argument
  // the script prints a record text followed by its tcp and udp port.
  const svptest::CommandResult out = svptest::runNode("p2p/enr_ports.mjs", {"200:5", "255:1", "9000:30303", "256:0"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  std::istringstream lines(out.out);
  size_t seen = 0;
  for (std::string text, tcp, udp; lines >> text >> tcp >> udp; ++seen) {
    auto r = fromURI(text);
    ASSERT_TRUE(r.isOk()) << text << ": " << r.error();
    const TypedRecord t = toTypedRecord(*r);
    // The typed ports are optional, and an absent one never equals a number, so this also checks
    // that the port was read.
    EXPECT_EQ(t.tcp, std::stoll(tcp)) << text;
    EXPECT_EQ(t.udp, std::stoll(udp)) << text;
    EXPECT_EQ(toURI(*r), text);  // kept as signed, byte for byte
  }
  // Counts the records, since a script that printed nothing would skip the loop without a failure.
  EXPECT_EQ(seen, 4u);
}

TEST(Enr, SizeLimitIsInclusiveAt300Bytes) {
  const PrivateKey k = key(2);
  // One custom value grows the signed record a byte at a time.
  bool found = false;
  // In this range up to 255 the value has a two-byte header, so one more byte of value is one more
  // byte of record. Signature, "id", key, the name "zz" and the headers take 125 bytes, so 300 is
  // reached at n = 175.
  for (size_t n = 150; n < 260 && !found; ++n) {
    auto r = init(1, k, {}, {}, {}, {}, {kv("zz", Field::blob(std::vector<uint8_t>(n, 7)))});
    // Getting here means that a record was refused before one of exactly 300 bytes was seen; found
    // stays false and the last check fails.
    if (r.isErr()) {
      EXPECT_EQ(r.error(), EnrError::TooBig);
      break;
    }
    if (r->raw.size() == 300) {
      found = true;
      EXPECT_TRUE(fromBytesAux(r->raw).isOk());
      // One byte more gives 301, the first size that must be refused.
      auto big = init(1, k, {}, {}, {}, {}, {kv("zz", Field::blob(std::vector<uint8_t>(n + 1, 7)))});
      EXPECT_EQ(big.error(), EnrError::TooBig);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Enr, LenientKeysAreKeptAndCustomNumbersReadBackAsBytes) {
  const PrivateKey k = key(3);
  auto rec =
      init(1, k, {}, {}, 30303, {}, {kv("cnt", Field::number(0x1234)), kv("lst", Field::listRaw({0xc2, 0x01, 0x02}))});
  ASSERT_TRUE(rec.isOk());
  // An "ip" of 3 bytes is accepted by parsing (the record is signed as such).
  auto pairs = rec->pairs;
  // The three-byte address is signed as part of the record, so parsing has only its length to
  // object to, and it does not.
  insert(pairs, kv("ip", blob({10, 0, 0})));
  auto shortIp = fromBytesAux(signedRaw(k, pairs));
  ASSERT_TRUE(shortIp.isOk()) << shortIp.error();
  EXPECT_EQ(getField(*shortIp, "ip")->bytes.size(), 3u);
  // The strictness sits in the typed view: the raw field is kept, but neither the typed record nor
  // the discovery address uses it.
  EXPECT_FALSE(toTypedRecord(*shortIp).ip.has_value());
  EXPECT_FALSE(discv5::address(*shortIp).has_value());
  EXPECT_NE(toString(*shortIp).find("ip: (Invalid) 0x0A0000"), std::string::npos);

  auto parsed = fromBytesAux(rec->raw);
  ASSERT_TRUE(parsed.isOk());
  const Field* cnt = getField(*parsed, "cnt");
  ASSERT_NE(cnt, nullptr);
  // On the wire a number is just a short byte string. For a key the parser does not know, nothing
  // tells the two apart, so 0x1234 written as a number comes back as the bytes 12 34.
  EXPECT_EQ(cnt->kind, FieldKind::kBytes);
  EXPECT_EQ(toHex(cnt->bytes), "1234");
  EXPECT_EQ(getField(*parsed, "lst")->kind, FieldKind::kList);
  EXPECT_NE(toString(*parsed).find("lst: (Raw RLP list) 0xC20102"), std::string::npos);
  // "udp" is a known key and is read as a number, so getUint works here and getBytes on it fails
  // below.
  EXPECT_EQ(getUint(*parsed, "udp").value(), 30303u);
  EXPECT_EQ(getUint(*parsed, "cnt").error(), EnrError::WrongFieldKind);
  EXPECT_EQ(getUint(*parsed, "nope").error(), EnrError::FieldNotFound);
  // The field holds two bytes and four are asked for; a wrong length is an error, not padded or
  // cut.
  EXPECT_EQ(getArray<4>(*parsed, "cnt").error(), EnrError::BlobLength);
  EXPECT_EQ(getBytes(*parsed, "udp").error(), EnrError::NotBytes);
  // A list comes back with its header: 0xc2 announces two bytes, 01 and 02.
  EXPECT_EQ(toHex(getBytes(*parsed, "lst").value()), "c20102");
  // Re-signing writes the list back unchanged.
  Record copy = *parsed;
  // Signs a copy, so that parsed stays as the reference for the comparison.
  ASSERT_TRUE(update(copy, k).isOk());
  EXPECT_EQ(getField(*fromBytesAux(copy.raw), "lst")->bytes, getField(*parsed, "lst")->bytes);
  // "udp" as 0x80 is port 0.
  auto zero = basePairs(k);
  // Zero is encoded as the empty string 0x80, which the port reader must accept.
  insert(zero, kv("udp", Field::number(0)));
  EXPECT_EQ(getUint(fromBytesAux(signedRaw(k, zero)).value(), "udp").value(), 0u);
}

TEST(Enr, UpdateKeepsPairsRaisesSequenceAndRefusesWithoutChange) {
  const PrivateKey k = key(4);
  Record r = init(5, k, ipv4({1, 2, 3, 4}), 9000, 9001, {}, {kv("eth2", blob({1, 2}))}).value();
  // Empty arguments leave their fields alone: only "udp" changes, while the address, "tcp" and
  // "eth2" stay.
  ASSERT_TRUE(update(r, k, {}, {}, 9100).isOk());
  EXPECT_EQ(r.seqNum, 6u);
  // Parsing the new bytes also verifies the new signature, and shows that raw and pairs were
  // updated together.
  auto back = fromBytesAux(r.raw);
  ASSERT_TRUE(back.isOk());
  EXPECT_EQ(back->pairs, r.pairs);
  EXPECT_EQ(getUint(r, "udp").value(), 9100u);
  EXPECT_EQ(getUint(r, "tcp").value(), 9000u);
  EXPECT_TRUE(getField(r, "eth2") != nullptr && getField(r, "ip") != nullptr);
  std::array<uint8_t, 16> v6{};
  v6[15] = 1;
  ASSERT_TRUE(update(r, k, ipv6(v6)).isOk());
  // An IPv6 address goes under its own key, so it is added beside the IPv4 one and does not
  // replace it.
  EXPECT_TRUE(getField(r, "ip") != nullptr && getField(r, "ip6") != nullptr);

  // Taken before the two refused updates. A refusal must leave the record as it was, with bytes
  // and signature still matching.
  const std::vector<uint8_t> before = r.raw;
  EXPECT_EQ(update(r, key(5)).error(), EnrError::KeyMismatch);
  // The value alone has 300 bytes, so with the signature and the other pairs the record must
  // exceed the limit.
  EXPECT_EQ(update(r, k, {}, {}, {}, {}, {kv("big", Field::blob(std::vector<uint8_t>(300, 1)))}).error(),
            EnrError::TooBig);
  EXPECT_EQ(r.raw, before);
  // Each update raises the sequence number by one. From the largest value it would wrap to 0, so
  // the update is refused.
  Record top = init(UINT64_MAX, k).value();
  EXPECT_EQ(update(top, k).error(), EnrError::MaxSeqNum);
  EXPECT_EQ(top.seqNum, UINT64_MAX);
}

TEST(Enr, TextForms) {
  const Record r = init(1, key(6), ipv4({127, 0, 0, 1}), {}, 30303).value();
  const std::string uri = toURI(r);
  ASSERT_EQ(uri.rfind("enr:", 0), 0u);
  // fromBase64 takes the text without the "enr:" prefix, hence the cut of four characters.
  EXPECT_EQ(fromBase64(uri.substr(4)).value().raw, r.raw);
  // Records are written without padding, and a trailing '=' is refused rather than ignored.
  EXPECT_EQ(fromBase64(uri.substr(4) + "=").error(), EnrError::Base64);
  std::string plus = uri.substr(4);
  // '+' belongs to the standard base64 alphabet; the URL-safe one used here has '-' in its place.
  plus[5] = '+';
  EXPECT_EQ(fromBase64(plus).error(), EnrError::Base64);
  EXPECT_EQ(fromBase64("").error(), EnrError::NotAList);
  const std::string text = toString(r);
  // The pairs are printed in key order, so "ip" comes before "secp256k1" and "udp" is last.
  EXPECT_EQ(text.rfind("(1, id: \"v4\", ip: 127.0.0.1, secp256k1: 0x", 0), 0u) << text;
  EXPECT_NE(text.find(", udp: 30303)"), std::string::npos);
}

TEST(DiscoveryNode, AddressIdentityAndShortForms) {
  using namespace eth::discv5;
  const PrivateKey k = key(7);
  // A node has an address only with an IPv4 "ip" and a nonzero "udp". A TCP port does not stand in
  // for the UDP port, and the IPv6 fields are not used.
  struct Case {
    const char* name;
    Record rec;
    bool hasAddress;
  } cases[] = {
      {"ip and udp", init(1, k, ipv4({1, 2, 3, 4}), {}, 9000).value(), true},
      {"udp 0", init(1, k, ipv4({1, 2, 3, 4}), {}, 0).value(), false},
      {"no udp", init(1, k, ipv4({1, 2, 3, 4}), 9000).value(), false},
      {"ip6 and udp6 only", init(1, k, ipv6({0xfe, 0x80}), {}, {}, {}).value(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(address(c.rec).has_value(), c.hasAddress) << c.name;
  EXPECT_EQ(toString(*address(cases[0].rec)), "1.2.3.4:9000");
  // A record without a usable address still makes a node, so callers must check for the address
  // before they send to it.
  auto unaddressable = fromRecord(cases[3].rec);
  EXPECT_TRUE(shortLog(unaddressable).ends_with(":unaddressable"));
  EXPECT_EQ(shortLog(DiscoveryNodeRef{}), "uninitialized");
  // Same key, other sequence number: the same node.
  Record newer = cases[0].rec;
  ASSERT_TRUE(enr::update(newer, k).isOk());
  auto a = fromRecord(cases[0].rec), b = fromRecord(newer);
  EXPECT_TRUE(sameNode(a, b));
  // Nodes that compare as the same must hash alike, or a hashed set would hold both versions of
  // one node.
  EXPECT_EQ(hashNode(*a), hashNode(*b));
  EXPECT_TRUE(a->id == b->id);
  // The id is Keccak-256 of x || y, checked independently of toNodeId.
  const auto raw = secp256k1::toPublicKey(k).toRaw();
  // The raw key is 65 bytes, a format byte followed by x and y; the + 1 skips the format byte.
  EXPECT_EQ(toHex(toBytes(a->id)), toHex(keccak256(std::span<const uint8_t>(raw.data() + 1, 64)).data));
  std::array<uint8_t, 32> small{};
  small[31] = 0xab;
  small[27] = 0x01;
  // Bytes 27 to 31 are 01 00 00 00 ab. Without leading zeros that is "1000000ab", nine digits,
  // short enough to be printed whole.
  EXPECT_EQ(shortLog(nodeIdFromBytes(small)), "1000000ab");
  const std::string s = shortLog(a->id);
  EXPECT_EQ(s.size(), 9u);
  // A long id is shortened to nine characters: two digits, the '*' and six more.
  EXPECT_EQ(s[2], '*');

  auto local = localFromRecord(cases[0].rec);
  // The node keeps its address beside its record, so an update has to change both; the sequence
  // number goes from 1 to 2.
  ASSERT_TRUE(update(*local, k, ipv4({5, 6, 7, 8}), {}, 9100).isOk());
  EXPECT_EQ(toString(*local->address), "5.6.7.8:9100");
  EXPECT_EQ(local->record.seqNum, 2u);
  const auto before = local->record.raw;
  // Another node's key cannot sign for this record. The refusal must leave the address untouched
  // as well, or it would no longer agree with the signed record.
  EXPECT_TRUE(update(*local, key(8), ipv4({9, 9, 9, 9})).isErr());
  EXPECT_EQ(local->record.raw, before);
  EXPECT_EQ(toString(*local->address), "5.6.7.8:9100");
}
