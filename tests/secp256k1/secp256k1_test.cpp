// Byte forms, error texts and the fatal paths of the secp256k1 layer.
#include <gtest/gtest.h>

#include "secp256k1/secp256k1.hpp"
#include "support/support.hpp"

using namespace secp256k1;
using svptest::fromHex;
using svptest::toHex;

namespace {
// Repeats one byte into a 32-byte scalar. The byte must give a value from 1 to n - 1: 0 gives zero
// and 0xff gives a number above n, and value() needs a success.
SkSecretKey key(uint8_t b) {
  std::vector<uint8_t> raw(32, b);
  return SkSecretKey::fromRaw(raw).value();
}
template <size_t N>
std::vector<uint8_t> vec(const std::array<uint8_t, N>& a) {
  return {a.begin(), a.end()};
}
// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the actual text.
template <class T>
std::string errOf(const SkResult<T>& r) {
  return r.isOk() ? "ok" : r.error().message;
}
// secp256k1's order n.
const std::string orderHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
}  // namespace

TEST(Secp256k1, PublicKeyForms) {
  const SkPublicKey pub = toPublicKey(key(1));
  const auto comp = vec(pub.toRawCompressed());
  const auto full = vec(pub.toRaw());
  EXPECT_TRUE(comp[0] == 2 || comp[0] == 3);
  EXPECT_EQ(full[0], 4);
  // The compressed prefix carries the parity of y: 2 for even, 3 for odd. full[64] is the last
  // byte of big-endian y, so a y ending in 0x07 gives 2 + 1 = 3.
  EXPECT_EQ(comp[0], 2 + (full[64] & 1));
  EXPECT_TRUE(SkPublicKey::fromRaw(comp).value() == pub);
  EXPECT_TRUE(SkPublicKey::fromRaw(full).value() == pub);
  EXPECT_EQ(pub.toHex(), toHex(full));

  auto bad = comp;
  bad[0] = 0x05;
  EXPECT_EQ(errOf(SkPublicKey::fromRaw(bad)), "secp: public key format not recognised");
  EXPECT_NE(errOf(SkPublicKey::fromRaw(std::vector<uint8_t>(comp.begin(), comp.begin() + 32))), "ok");
  // Extra trailing bytes are tolerated: 34 bytes with a compressed prefix and 66 bytes with prefix
  // 4 both parse.
  auto longer = comp;
  longer.push_back(0xff);
  EXPECT_EQ(errOf(SkPublicKey::fromRaw(longer)), "ok");
  auto longer65 = full;
  longer65.push_back(0xff);
  EXPECT_EQ(errOf(SkPublicKey::fromRaw(longer65)), "ok");
  // Prefix 4 calls for 65 bytes. These 40 would be enough for a compressed key, yet the prefix
  // decides and parsing fails.
  EXPECT_EQ(errOf(SkPublicKey::fromRaw(std::vector<uint8_t>(full.begin(), full.begin() + 40))),
            "secp: cannot parse public key");
  // Roughly half of all x values have a point on the curve, so the altered x may still parse. Both
  // outcomes are accepted, but no other error text is.
  auto offCurve = comp;
  offCurve[1] = 0xff;
  offCurve[2] = 0xff;
  offCurve[3] ^= 0x5a;
  const auto offErr = errOf(SkPublicKey::fromRaw(offCurve));
  EXPECT_TRUE(offErr == "ok" || offErr == "secp: cannot parse public key");

  // The Ethereum raw forms.
  EXPECT_TRUE(keys::PublicKey::fromRaw(std::vector<uint8_t>(full.begin() + 1, full.end())).value().key == pub);
  // This form is the 64 bytes of x and y without the leading 0x04, and toRaw gives back the same
  // 64.
  EXPECT_EQ(vec(keys::PublicKey::fromRaw(std::vector<uint8_t>(full.begin() + 1, full.end())).value().toRaw()),
            std::vector<uint8_t>(full.begin() + 1, full.end()));
  EXPECT_EQ(errOf(keys::PublicKey::fromRaw(std::vector<uint8_t>(full.begin() + 1, full.end() - 1))),
            "keys: raw eth public key should be 64 bytes");
  EXPECT_TRUE(keys::PublicKey::fromRaw(comp).value().key == pub);
  // The 65-byte form is refused with the parse text, not the length text, so callers must drop the
  // 0x04 first.
  EXPECT_EQ(errOf(keys::PublicKey::fromRaw(full)), "secp: cannot parse public key");
}

TEST(Secp256k1, SignaturesAndErrors) {
  SkMessage msg{};
  msg.fill(0x42);
  const SkSignature s1 = sign(key(7), msg), s2 = sign(key(7), msg);
  // Signing is deterministic: the same key and message give identical bytes.
  EXPECT_EQ(s1.toRaw(), s2.toRaw());
  EXPECT_TRUE(verify(s1, msg, toPublicKey(key(7))));
  EXPECT_FALSE(verify(s1, msg, toPublicKey(key(8))));

  const auto raw = vec(s1.toRaw());
  EXPECT_EQ(SkSignature::fromRaw(raw).value().toRaw(), s1.toRaw());
  EXPECT_EQ(errOf(SkSignature::fromRaw(std::vector<uint8_t>(raw.begin(), raw.end() - 1))),
            "secp: signature must be 64 bytes");
  // Bytes 0-31 hold r and bytes 32-63 hold s. Both must be below n, so s = n is the smallest value
  // out of range.
  auto sIsOrder = raw;
  const auto n = fromHex(orderHex);
  std::copy(n.begin(), n.end(), sIsOrder.begin() + 32);
  EXPECT_EQ(errOf(SkSignature::fromRaw(sIsOrder)), "secp: cannot parse signaure");

  // 72 bytes is the DER maximum: 2 for the sequence header plus twice 2 + 33, where the 33rd byte
  // is a sign-padding zero.
  std::array<uint8_t, 72> der{};
  const size_t derLen = s1.toDer(der);
  EXPECT_GE(derLen, 8u);
  EXPECT_EQ(SkSignature::fromDer(std::span<const uint8_t>(der.data(), derLen)).value().toRaw(), s1.toRaw());
  // With too little room toDer still returns the length needed and writes nothing, so callers must
  // compare the result with their buffer size.
  std::array<uint8_t, 8> small{};
  EXPECT_EQ(s1.toDer(small), derLen);
  EXPECT_EQ(small, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(errOf(SkSignature::fromDer({})), "secp: DER signature too short");
  EXPECT_EQ(errOf(SkSignature::fromDer(fromHex("3000ff"))), "secp: cannot parse DER signature");

  const SkRecoverableSignature rs = signRecoverable(key(7), msg);
  auto rraw = vec(rs.toRaw());
  EXPECT_EQ(vec(SkRecoverableSignature::fromRaw(rraw).value().toRaw()), rraw);
  EXPECT_TRUE(recover(rs, msg).value() == toPublicKey(key(7)));
  EXPECT_EQ(errOf(SkRecoverableSignature::fromRaw(std::vector<uint8_t>(rraw.begin(), rraw.end() - 1))),
            "secp: recoverable signature must be 65 bytes");
  auto badId = rraw;
  badId[64] = 4;
  EXPECT_EQ(errOf(SkRecoverableSignature::fromRaw(badId)), "secp: recoverable signature's recid must be >= 0 and <= 3");
  auto badR = rraw;
  std::copy(n.begin(), n.end(), badR.begin());
  EXPECT_EQ(errOf(SkRecoverableSignature::fromRaw(badR)), "secp: invalid recoverable signature");
  // R = 1 with a recovery id whose point does not exist.
  std::vector<uint8_t> noPoint(65, 0);
  // Big-endian r = 1 and s = 1 are in range. Recovery id 2 means the point's x is r + n, here n +
  // 1.
  noPoint[31] = 1;
  noPoint[63] = 1;
  noPoint[64] = 2;
  // Parsing checks ranges and not the point, so this succeeds and the failure shows up in recover.
  auto np = SkRecoverableSignature::fromRaw(noPoint);
  ASSERT_TRUE(np.isOk());
  EXPECT_EQ(errOf(recover(np.value(), msg)), "secp: cannot recover public key from signature");

  // Callers branch on the kind, not the text.
  EXPECT_EQ(SkRecoverableSignature::fromRaw(std::vector<uint8_t>(rraw.begin(), rraw.end() - 1)).error().kind,
            SkErrorKind::wrongLength);
  EXPECT_EQ(SkRecoverableSignature::fromRaw(badId).error().kind, SkErrorKind::invalid);
  EXPECT_EQ(SkSignature::fromRaw(sIsOrder).error().kind, SkErrorKind::invalid);
  EXPECT_EQ(recover(np.value(), msg).error().kind, SkErrorKind::noRecovery);
  auto badPrefix = vec(toPublicKey(key(7)).toRawCompressed());
  badPrefix[0] = 0x05;
  EXPECT_EQ(SkPublicKey::fromRaw(badPrefix).error().kind, SkErrorKind::badFormat);
}

TEST(Secp256k1, EcdhAndSecretKeys) {
  const auto a = key(3), b = key(5);
  const auto ab = ecdh(a, toPublicKey(b), ecdhSharedSecretFullHash, nullptr).value();
  const auto ba = ecdh(b, toPublicKey(a), ecdhSharedSecretFullHash, nullptr).value();
  EXPECT_EQ(ab, ba);
  EXPECT_TRUE(ab[0] == 2 || ab[0] == 3);
  // Valid secrets run from 1 to n - 1; zero and n are the nearest values outside on either side.
  EXPECT_EQ(errOf(SkSecretKey::fromRaw(std::vector<uint8_t>(32, 0))), "secp: invalid secret key");
  EXPECT_EQ(errOf(SkSecretKey::fromRaw(fromHex(orderHex))), "secp: invalid secret key");
  // The source yields zeros on calls 1 and 2 and nines on call 3, so random must ask again after a
  // refused key and stop at the first valid one.
  int calls = 0;
  const SkSecretKey k = random([&](std::span<uint8_t> buf) {
    ++calls;
    std::fill(buf.begin(), buf.end(), calls < 3 ? 0 : 9);  // zero is refused
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(k.data[0], 9);
}

// Retries are bounded: a source that yields nothing but zeros ends the process instead of looping
// forever. EXPECT_DEATH runs the statement in a child process, so the other tests go on.
TEST(Secp256k1Death, RandomWithAZeroSourceIsFatal) {
  EXPECT_DEATH(random([](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 0); }),
               "RNG not giving random enough bytes, can't create valid key");
}
