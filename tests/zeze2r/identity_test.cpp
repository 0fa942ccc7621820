// Keys, signatures, peer ids, signed envelopes, peer records and the
// ASN.1 writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"
#include "utils/base32.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/crypto/minasn1.hpp"
#include "zeze2r/multihash.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protobuf.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/signed_envelope.hpp"
#include "zeze2r/utils/collections.hpp"
#include "zeze2r/utils/offsettedseq.hpp"

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Fills 32 bytes with the seed, then fixes the leading byte at 0x01. The scalar is read big
// endian, so it is never zero and stays below the group order for every seed: 0x00 would otherwise
// give zero and 0xFF a value past the order, and value() would have no key to return. Equal seeds
// give equal keys, so tests can rebuild a key instead of passing it around.
PrivateKey keyOf(uint8_t seed) {
  Bytes raw(32, seed);
  raw[0] = 0x01;
  return PrivateKey::fromRaw(raw).value();
}

Bytes concatBytes(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The protobuf key form with a chosen type varint and data.
Bytes keyForm(const std::string& typeHex, const Bytes& data) {
  Bytes out = concatBytes({fromHex("08" + typeHex), fromHex("12")});
  // The length goes out as a single byte, which is a complete varint only below 128. The longest
  // data used here is the 65-byte uncompressed point.
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

TEST(Keys, ProtobufFormRoundTrips) {
  auto pub = getPublicKey(keyOf(7)).value();
  Bytes form = getBytes(pub).value();
  // 2 bytes for the type field, 2 for the data header and 33 for the compressed point; the 0x21 in
  // the header is that 33.
  ASSERT_EQ(form.size(), 37u);
  EXPECT_EQ(toHex(Bytes(form.begin(), form.begin() + 4)), "08021221");
  PublicKey back;
  ASSERT_TRUE(init(back, form));
  EXPECT_EQ(back, pub);
  EXPECT_EQ(getRawBytes(pub).value(), Bytes(form.begin() + 4, form.end()));
  std::string text = toString(pub);
  EXPECT_EQ(text.substr(0, 15), "secp256k1 key (");
  // The prefix, 130 hex digits, which is 65 bytes or the size of an uncompressed point, and the
  // closing parenthesis.
  EXPECT_EQ(text.size(), 15u + 130u + 1u);
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(toString(PublicKey{PKScheme::Ed25519, {}}), "unsupported ed25519 key");
  EXPECT_EQ(getBytes(PublicKey{PKScheme::RSA, {}}).error(), CryptoError::SchemeError);
  EXPECT_EQ(sign(PrivateKey{PKScheme::ECDSA, {}}, Bytes{1}).error(), CryptoError::SchemeError);
}

TEST(Keys, DecodingIsStrict) {
  auto pub = getPublicKey(keyOf(7)).value();
  const Bytes point = getRawBytes(pub).value();
  const auto full = pub.skkey.toRaw();  // 65 bytes, 0x04
  const Bytes uncompressed(full.begin(), full.end());
  Bytes hybrid = uncompressed;
  // The hybrid form keeps both coordinates and puts the parity of y in the prefix, 06 for even and
  // 07 for odd. Taking the bit from the last byte of y makes the prefix agree with the point, so a
  // refusal is about the form and not about a parity mismatch.
  hybrid[0] = static_cast<uint8_t>(0x06 | (full[64] & 1));
  Bytes truncated = keyForm("02", point);
  // The header still announces 33 bytes, but only 32 follow.
  truncated.pop_back();
  Bytes extra = point;
  extra.push_back(0);

  // Field order, unknown fields and the point's encoding may vary, yet accepted inputs must all
  // give the same key. The type must be exactly 2 as a full varint: 82 02 decodes to 2 + (2 << 7)
  // = 258, which would pass as 2 if it were cut to one byte before the comparison.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"reordered, an unknown field between", concatBytes({fromHex("1221"), point, fromHex("1a0161"), fromHex("0802")}),
       true},
      {"unknown varint field", concatBytes({fromHex("1801"), keyForm("02", point)}), true},
      {"uncompressed point", keyForm("02", uncompressed), true},
      {"repeated type, the last wins", concatBytes({fromHex("0800"), keyForm("02", point)}), true},
      {"type RSA", keyForm("00", point), false},
      {"type Ed25519", keyForm("01", point), false},
      {"type ECDSA", keyForm("03", point), false},
      {"type 258, whose low byte is 2", keyForm("8202", point), false},
      {"no type", concatBytes({fromHex("1221"), point}), false},
      {"no data", fromHex("0802"), false},
      {"empty data", fromHex("08021200"), false},
      {"empty input", Bytes{}, false},
      {"32-byte data", keyForm("02", Bytes(point.begin(), point.begin() + 32)), false},
      {"a byte after the point", keyForm("02", extra), false},
      {"hybrid point", keyForm("02", hybrid), false},
      {"x beyond the field", keyForm("02", concatBytes({fromHex("02"), Bytes(32, 0xFF)})), false},
      {"type with wire type 2", concatBytes({fromHex("0a0102"), fromHex("1221"), point}), false},
      {"truncated data", truncated, false},
      {"group wire type", concatBytes({keyForm("02", point), fromHex("1b")}), false},
  };
  for (const auto& c : cases) {
    PublicKey key;
    // A marker that no accepted case produces. After a failure it must still be there, which shows
    // that init writes its target only once decoding has succeeded.
    key.scheme = PKScheme::ECDSA;
    EXPECT_EQ(init(key, c.bytes), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(key, pub) << c.what;
    } else {
      EXPECT_EQ(key.scheme, PKScheme::ECDSA) << c.what << ": target written on failure";
    }
    // The form that returns a result must accept and refuse the same inputs as the one that fills
    // a target.
    EXPECT_EQ(PublicKey::init(c.bytes).isOk(), c.ok) << c.what;
  }
}

TEST(Signatures, VerifyIsFalseNeverARaise) {
  auto sk = keyOf(3);
  auto pub = getPublicKey(sk).value();
  Bytes msg(100, 0x5A);
  Signature sig = sign(sk, msg).value();
  EXPECT_TRUE(verify(sig, msg, pub));
  EXPECT_EQ(sig.data[0], 0x30);
  EXPECT_EQ(toString(sig), utils::toUpperHex(sig.data));

  // The same signature with S replaced by n - S: valid DER, high S.
  auto raw = secp256k1::SkSignature::fromDer(sig.data).value().toRaw();
  // The order of the secp256k1 group, big endian like the raw signature, which holds R in bytes 0
  // to 31 and S in bytes 32 to 63.
  static const uint8_t n[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // Schoolbook subtraction from the last byte up. If the last byte of S were 0x50, 0x41 - 0x50 =
  // -15 would be stored as 241 with a borrow of 1 for the next byte. S is below n, so no borrow is
  // left at the end.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = int(n[i]) - int(raw[32 + i]) - borrow;
    borrow = d < 0;
    raw[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  auto high = secp256k1::SkSignature::fromRaw(raw).value();
  // 72 bytes is the longest DER form: a 2-byte sequence header and two integers of 2 + 33 bytes
  // each.
  std::array<uint8_t, 72> der{};
  // toDer fills the buffer and returns the length used while the arguments are evaluated, so the
  // Bytes constructor copies finished data and leaves the unused tail out.
  Signature highS{Bytes(der.begin(), der.begin() + static_cast<ptrdiff_t>(high.toDer(der)))};

  Bytes otherMsg = msg;
  otherMsg[0] ^= 1;
  Signature truncated{Bytes(sig.data.begin(), sig.data.end() - 1)};
  // Each case departs from the good triple in one respect. The last one keeps the right curve key
  // and changes just the scheme, so only a check of the scheme can refuse it. The high S case
  // satisfies the same curve equation as the original, so it takes the low S rule to refuse it.
  struct Case {
    const char* what;
    Signature sig;
    Bytes msg;
    PublicKey key;
  } cases[] = {
      {"empty signature", Signature{}, msg, pub},
      {"not DER", Signature{Bytes(70, 0x30)}, msg, pub},
      {"truncated DER", truncated, msg, pub},
      {"high S", highS, msg, pub},
      {"other message", sig, otherMsg, pub},
      {"other key", sig, msg, getPublicKey(keyOf(4)).value()},
      {"key of another scheme", sig, msg, PublicKey{PKScheme::Ed25519, pub.skkey}},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify(c.sig, c.msg, c.key)) << c.what;
  Signature s;
  // init asks only that there be some bytes; a single byte that is no DER passes. Malformed
  // signatures can therefore reach verify, which has to answer false for them.
  EXPECT_FALSE(init(s, Bytes{}));
  EXPECT_TRUE(init(s, Bytes{1}));
}

TEST(PeerIds, FromKeysAndBack) {
  auto pub = getPublicKey(keyOf(9)).value();
  PeerId pid = PeerId::init(pub).value();
  // An identity multihash: code 00, length 0x25 = 37, then the whole protobuf key. Since the key
  // is stored and not hashed, it can be extracted again.
  ASSERT_EQ(pid.data.size(), 39u);
  EXPECT_EQ(toHex(Bytes(pid.data.begin(), pid.data.begin() + 2)), "0025");
  EXPECT_EQ(Bytes(pid.data.begin() + 2, pid.data.end()), getBytes(pub).value());
  std::string text = toString(pid);
  EXPECT_EQ(text.size(), 53u);
  EXPECT_EQ(text.substr(0, 8), "16Uiu2HA");
  EXPECT_TRUE(hasPublicKey(pid));
  EXPECT_TRUE(validate(pid));
  EXPECT_TRUE(match(pid, pub));
  EXPECT_FALSE(match(pid, getPublicKey(keyOf(10)).value()));
  PublicKey back;
  ASSERT_TRUE(extractPublicKey(pid, back));
  EXPECT_EQ(back, pub);
  // The first three characters, a star and the last six, as 53 - 6 = 47.
  EXPECT_EQ(shortLog(pid), text.substr(0, 3) + "*" + text.substr(47));
  EXPECT_EQ(shortLog(std::optional<PeerId>()), "[none]");

  // A sha2-256 id ("Qm..."): no key inside.
  PeerId hashed = PeerId::init(MultiHash::digest("sha2-256", Bytes{1, 2}).value().bytes()).value();
  EXPECT_EQ(toString(hashed).substr(0, 2), "Qm");
  EXPECT_FALSE(hasPublicKey(hashed));
  EXPECT_FALSE(extractPublicKey(hashed, back));
  for (const PeerId& p : {pid, hashed}) EXPECT_EQ(PeerId::init(std::string_view(toString(p))).value(), p);
  EXPECT_EQ(PeerId::init(Bytes{}).error(), "peerid: incorrect PeerId binary form");
  // The header promises a 32-byte digest and nothing follows it.
  EXPECT_EQ(PeerId::init(fromHex("1220")).error(), "peerid: incorrect PeerId binary form");
  // Nothing may follow the multihash, or one key would have many ids.
  Bytes trailing = pid.data;
  trailing.push_back(0);
  EXPECT_EQ(PeerId::init(trailing).error(), "peerid: incorrect PeerId binary form");
  // Brace initialization skips the checks in init, so validate has to find the extra byte by
  // itself.
  EXPECT_FALSE(validate(PeerId{trailing}));
}

TEST(PeerIds, TextForms) {
  PeerId pid = PeerId::init(getPublicKey(keyOf(9)).value()).value();
  // Builds a CID in text: the head bytes, the multihash, and a leading character that names the
  // base. The head 01 72 is version 1 with content codec 0x72, the only pair this table accepts.
  auto cidText = [&](const std::string& headHex, const Bytes& mh, char base) {
    Bytes body = concatBytes({fromHex(headHex), mh});
    if (base == 'b') return "b" + utils::Base32Lower::encode(body);
    return "f" + toHex(body);
  };
  // Every accepted spelling must lead to the same id. Among the refused ones, l, O and 0 are
  // outside the base58 alphabet, "1" decodes to a single zero byte, which is a multihash code
  // without a length, and "b" names a base with no body after it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {toString(pid), true},
      {cidText("0172", pid.data, 'b'), true},
      {cidText("0172", pid.data, 'f'), true},  // base16, either case
      {"F" +
           [&] {
             std::string h = toHex(concatBytes({fromHex("0172"), pid.data}));
             // toupper is undefined for negative values, hence the cast through unsigned char.
             for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return h;
           }(),
       true},
      {cidText("0170", pid.data, 'b'), false},                                                 // content codec dag-pb
      {cidText("0272", pid.data, 'b'), false},                                                 // CID version 2
      {cidText("", MultiHash::digest("sha2-256", Bytes{1}).value().data.buffer, 'b'), false},  // version 0
      {cidText("01", Bytes{0x72}, 'b'), false},                                                // no multihash
      {"QmNotBase58lO0", false},
      {"1", false},
      {"", false},
      {"b", false},
      {"!abc", false},
      {"h" + utils::Base32Lower::encode(concatBytes({fromHex("0172"), pid.data})), false},  // base32z: no decoder
  };
  for (const auto& c : cases) {
    PeerId got;
    EXPECT_EQ(init(got, std::string_view(c.text)), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, pid) << c.text;
    }
  }
}

TEST(PeerIds, OrderAndChunks) {
  // The bytes decide first, so 0001 sorts before 0002. When one id is a prefix of the other, the
  // longer one is greater.
  PeerId a{fromHex("0001")}, b{fromHex("000102")}, c{fromHex("0002")};
  EXPECT_GT(cmp(b, a), 0);
  EXPECT_LT(cmp(a, c), 0);
  EXPECT_EQ(cmp(a, a), 0);
  std::vector<PeerId> ids{a, b, c, a, b};
  auto chunks = toChunks(ids, 2);
  // Five ids in chunks of two give 2, 2 and 1. A chunk size of zero gives no chunks at all.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].size(), 1u);
  EXPECT_TRUE(toChunks(ids, 0).empty());
  OffsettedSeq<int> seq{{1, 2, 3}, 10};
  // The highest index is offset + length - 1, here 10 + 3 - 1.
  EXPECT_EQ(seq.high(), 12);
}

namespace {
// A message with one field of each kind under test. A bad value is treated differently by kind: in
// a repeated field the entry is dropped, in a single field decoding raises.
struct WithPeer {
  std::optional<PeerId> peer;
  std::vector<MultiAddress> addrs;
  std::optional<MultiAddress> observed;
};
SVP_PROTOBUF(WithPeer, pbField<1, PbPeerId>("peer", &WithPeer::peer),
             pbField<2, PbMultiAddresses>("addrs", &WithPeer::addrs),
             pbField<3, PbMultiAddress>("observed", &WithPeer::observed));

// Returns the message of the value error, or an empty string when decoding succeeds. Other
// exceptions are not caught and fail the calling test.
std::string decodeError(const Bytes& bytes) {
  try {
    (void)protobuf_serialization::decode<WithPeer>(bytes);
    return "";
  } catch (const protobuf_serialization::ProtobufValueError& e) {
    return e.message();
  }
}
}  // namespace

TEST(ProtobufFields, PeerIdsAndAddresses) {
  const Bytes addr = fromHex("0401020304060050");
  // Repeated addresses: an invalid entry and an empty one are dropped.
  auto m = protobuf_serialization::decode<WithPeer>(
      concatBytes({fromHex("12020401"), fromHex("1200"), fromHex("1208"), addr, fromHex("0801")}));
  ASSERT_EQ(m.addrs.size(), 1u);
  EXPECT_EQ(m.addrs[0].bytes().size(), 8u);
  EXPECT_FALSE(m.peer);  // a varint field 1 is not read
  // The same two bytes, an ip4 code with one address byte out of four, were dropped above as a
  // repeated entry; in the single field they raise.
  EXPECT_EQ(decodeError(fromHex("1a020401")), "Invalid MultiAddress");
  EXPECT_EQ(decodeError(fromHex("0a021220")), "Invalid PeerId");
  EXPECT_EQ(decodeError(fromHex("0a00")), "");
  // The writer: key 0x12, length, bytes, per address.
  WithPeer out;
  out.addrs = {MultiAddress::init(std::span<const uint8_t>(addr)).value(),
               MultiAddress::init(std::string_view("/ip6/::1/tcp/80")).value()};
  // The unset peer and observed fields leave no bytes. The second length is 0x14 = 20: 1 + 16 for
  // ip6 and 1 + 2 for tcp.
  EXPECT_EQ(toHex(protobuf_serialization::encode(out)),
            "1208" + toHex(addr) + "1214" + toHex(out.addrs[1].data.buffer));
}

TEST(Envelopes, SignedPeerRecords) {
  auto sk = keyOf(5);
  auto pub = getPublicKey(sk).value();
  PeerId pid = PeerId::init(pub).value();
  std::vector<MultiAddress> addrs{MultiAddress::init(std::string_view("/ip4/1.2.3.4/tcp/4001")).value(),
                                  MultiAddress::init(std::string_view("/ip6/::1/udp/9/quic-v1")).value()};
  PeerRecord rec = PeerRecord::init(pid, addrs, 42);
  auto spr = initSignedPeerRecord(sk, rec).value();
  Bytes wire = encode(spr);
  auto back = decodeSignedPeerRecord(wire);
  ASSERT_TRUE(back) << enumName(back.error());
  EXPECT_EQ(back.value(), spr);
  EXPECT_EQ(back->data.addresses.size(), 2u);

  // The domain is supplied by the reader and is part of the signed bytes, so a good envelope fails
  // under any domain but the one it was signed for.
  EXPECT_EQ(Envelope::decode(wire, "other-domain").error(), EnvelopeError::EnvelopeInvalidSignature);
  EXPECT_NE(signedBytes("a", Bytes{3, 1}, Bytes{1}), signedBytes("b", Bytes{3, 1}, Bytes{1}));
  // Domain, payload type and payload each follow their own length: 02 6162, 02 0301, 01 09. The
  // lengths keep bytes from moving between neighbouring parts without changing the signed data.
  EXPECT_EQ(toHex(signedBytes("ab", Bytes{3, 1}, Bytes{9})),
            "02616202030101"
            "09");

  // Changes a copy of the good envelope and encodes it again without signing, so the old signature
  // has to cover the new content.
  auto tampered = [&](auto&& change) {
    Envelope e = spr.envelope;
    change(e);
    return decodeSignedPeerRecord(encode(e));
  };
  EXPECT_EQ(tampered([](Envelope& e) { e.payload[e.payload.size() - 1] ^= 1; }).error(),
            EnvelopeError::EnvelopeInvalidSignature);
  // The type is signed too, and the signature is checked before the type is compared, so the error
  // is not EnvelopeWrongType.
  EXPECT_EQ(tampered([](Envelope& e) { e.payloadType[1] ^= 1; }).error(), EnvelopeError::EnvelopeInvalidSignature);
  EXPECT_EQ(tampered([](Envelope& e) { e.signature.data[10] ^= 1; }).error(), EnvelopeError::EnvelopeInvalidSignature);
  // Another valid key in the key field: the signature no longer fits it.
  EXPECT_EQ(tampered([](Envelope& e) { e.publicKey = getPublicKey(keyOf(6)).value(); }).error(),
            EnvelopeError::EnvelopeInvalidSignature);
  EXPECT_EQ(tampered([](Envelope& e) { e.signature.data.clear(); }).error(), EnvelopeError::EnvelopeFieldMissing);
  Bytes noKey = encode(spr.envelope);
  noKey.erase(noKey.begin(), noKey.begin() + 39);  // drop field 1 (0a 25 + 37 bytes)
  EXPECT_EQ(decodeSignedPeerRecord(noKey).error(), EnvelopeError::EnvelopeFieldMissing);
  EXPECT_EQ(decodeSignedPeerRecord(fromHex("ffff")).error(), EnvelopeError::EnvelopeInvalidProtobuf);
  // The outer message is well formed. The key inside it breaks off in the middle of a varint,
  // which counts as a protobuf error as well.
  EXPECT_EQ(decodeSignedPeerRecord(fromHex("0a0208ff")).error(), EnvelopeError::EnvelopeInvalidProtobuf);

  // Another payload type: a good envelope, no peer record.
  auto other = Envelope::init(sk, Bytes{0x03, 0x02}, encode(rec), kPeerRecordDomain).value();
  ASSERT_TRUE(Envelope::decode(encode(other), kPeerRecordDomain));
  EXPECT_EQ(decodeSignedPeerRecord(encode(other)).error(), EnvelopeError::EnvelopeWrongType);

  // Signed by A, naming B.
  PeerRecord forB = PeerRecord::init(PeerId::init(getPublicKey(keyOf(6)).value()).value(), addrs, 1);
  // The signature itself is good and signing raises no objection. It is decoding that compares the
  // peer id in the record with the signer's key, and it reports a mismatch with the same error as
  // a bad signature.
  EXPECT_EQ(decodeSignedPeerRecord(encode(initSignedPeerRecord(sk, forB).value())).error(),
            EnvelopeError::EnvelopeInvalidSignature);
}

TEST(Envelopes, PeerRecordWireForm) {
  PeerId pid = PeerId::init(getPublicKey(keyOf(5)).value()).value();
  PeerRecord bare = PeerRecord::init(pid, {}, 0);
  Bytes wire = encode(bare);
  // Only the peer id is written, 0x27 = 39 bytes long. A zero sequence number and an empty address
  // list take no bytes, and the reader restores them as defaults.
  EXPECT_EQ(toHex(wire), "0a27" + toHex(pid.data));
  auto back = PeerRecord::decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seqNo, 0u);
  EXPECT_TRUE(back->addresses.empty());

  // An address entry that is present but holds no address. It is refused, unlike the empty entries
  // of a repeated address field, which are dropped.
  Bytes emptyAddress = concatBytes({wire, fromHex("1a00")});
  using K = PeerRecordDecodeErrorKind;
  const std::string pre = "failed to decode PeerRecord from protobuf bytes. ";
  // The kind tells where decoding stopped: 1a04 announces four bytes that are not there and is
  // Malformed, while 1a040a020401 is sound protobuf around a cut-off address and is InvalidField.
  const struct {
    Bytes bytes;
    K kind;
    std::string text;
  } refused[] = {
      {emptyAddress, K::InvalidAddress, "invalid address"},
      {fromHex("1005"), K::MissingPeerId, "missing peer id"},
      {concatBytes({wire, fromHex("1a04")}), K::Malformed, "Missing bytes: 4"},
      {concatBytes({wire, fromHex("1a040a020401")}), K::InvalidField, "Invalid MultiAddress"},
      {fromHex("0a021220"), K::InvalidField, "Invalid PeerId"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(PeerRecord::decode(c.bytes).error(), (PeerRecordDecodeError{c.kind, pre + c.text})) << c.text;
  }
}

TEST(Asn1, Encoders) {
  // Runs an encoder three times. An empty area only asks for the size, an exact area must be
  // filled and report the same size, and an area one byte short must report the full size and stay
  // untouched. The size must be at least 1 for need - 1 to hold, which is true of every encoder
  // used here.
  auto enc = [](auto f) {
    const size_t need = f(std::span<uint8_t>());
    Bytes out(need);
    EXPECT_EQ(f(std::span<uint8_t>(out)), need);
    Bytes shortArea(need - 1, 0xEE);
    EXPECT_EQ(f(std::span<uint8_t>(shortArea)), need);
    for (uint8_t b : shortArea) EXPECT_EQ(b, 0xEE);
    return toHex(out);
  };
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeLength(d, 0x7F); }), "7f");
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeLength(d, 0x80); }), "8180");
  // From 0x80 on, the first byte is 0x80 plus the number of length bytes, so 0x100 becomes 82 01
  // 00.
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeLength(d, 0x100); }), "820100");
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeInteger(d, fromHex("00007f")); }), "02017f");
  // Integers are signed in DER, so a leading bit of 1 needs a 00 in front to stay positive.
  // Surplus zeros are stripped, but a value of zero keeps one.
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeInteger(d, fromHex("80")); }), "02020080");
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeInteger(d, fromHex("0000")); }), "020100");
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeInteger(d, uint64_t{0}); }), "020100");
  // The content length is 3 because a byte with the number of unused bits, here 0, comes before
  // the data.
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeBitString(d, fromHex("abcd")); }), "030300abcd");
  // Only the low four bits of the tag number show in the result: 17 & 15 = 1, so a0 becomes a1.
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeContextTag(d, fromHex("0500"), 17); }), "a1020500");
  EXPECT_EQ(enc([](std::span<uint8_t> d) { return asn1EncodeSequence(d, Bytes(200, 1)); }).substr(0, 6), "3081c8");

  Asn1Composite seq = asn1Composite(Asn1Tag::Sequence);
  write(seq, uint64_t{0});
  write(seq, fromHex("ff"));
  // finish must come before the composite is written into another buffer, since the header needs
  // the final content length: 3 bytes for the zero and 4 for 00ff make 07.
  finish(seq);
  Asn1Buffer outer;
  write(outer, seq);
  EXPECT_EQ(toHex(outer.buffer), "3007020100020200ff");
  // The death test runs the statement in a child process, so the abort does not end this one.
  EXPECT_DEATH(write(outer, asn1Composite(Asn1Tag::Sequence)), "Composite value not finished");
}
