// Peer-id HTTP authentication: the signed bytes, the header parameter rule,
// challenges, token expiry and the signature check.

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "utils/base64.hpp"
#include "zeze2r/peeridauth/client.hpp"

namespace zeze2r {
namespace {

// Checks the building blocks of peer-id authentication without a server: the bytes that get
// signed, header parsing, random challenges, expiry parsing and signature verification. The
// signature test ties them together by signing the output of genDataToSign and passing the encoded
// result to checkSignature. One test uses a real client, but with a frozen clock and an expired
// token, so it ends before a connection is needed.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Gives the message of a PeerIDAuthError or a marker text when nothing was thrown. Another
// exception type passes through and fails the test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PeerIDAuthError& e) {
    return e.what();
  }
  return "<no PeerIDAuthError>";
}

TEST(PeerIdAuth, SignedBytes) {
  // "hostname=abc" is 8 + 1 + 3 = 12 bytes, hence the single length byte 0x0c. The escape ends
  // there because h is not a hex digit.
  const SigParam one[] = {{"hostname", bytesOf("abc")}};
  // The prefix, the varint length 12, then the parameter.
  EXPECT_EQ(genDataToSign(one), bytesOf(std::string_view("libp2p-PeerID\x0chostname=abc")));

  // "k=" and 198 bytes make 200, too much for one varint byte: the low seven bits, 0x48, get the
  // continuation bit and become 0xC8, then 200 >> 7 = 1 follows.
  const SigParam big[] = {{"k", std::vector<uint8_t>(198, 'x')}};
  auto data = genDataToSign(big);
  // 13 bytes of prefix, 2 of length, 200 of parameter.
  ASSERT_EQ(data.size(), 13u + 2 + 200);
  EXPECT_EQ(data[13], 0xC8);
  EXPECT_EQ(data[14], 0x01);
}

TEST(PeerIdAuth, ExtractFieldRows) {
  const std::string hdr =
      R"(libp2p-PeerID client-public-key="CAISIQ==", public-key="AbC==", challenge-client="xyz", opaque="o=p")";
  EXPECT_EQ(extractField(hdr, "client-public-key"), "CAISIQ==");
  EXPECT_EQ(extractField(hdr, "public-key"), "CAISIQ==") << "the first piece holding the name wins";
  EXPECT_EQ(extractField(hdr, "challenge-client"), "xyz");
  // The value itself holds "=", so cutting at the last one or at each of them would lose part of
  // it.
  EXPECT_EQ(extractField(hdr, "opaque"), "o=p");
  EXPECT_EQ(errorOf([&] { extractField(hdr, "bearer"); }), "Failed to find bearer in " + hdr);
  // The text holds the name but no value, which is reported like a missing field.
  EXPECT_EQ(errorOf([] { extractField("sig", "sig"); }), "Failed to find sig in sig");
}

TEST(PeerIdAuth, ChallengesUseTheAlphabet) {
  auto rng = newRng();
  const std::string a = randomChallenge(rng.get()), b = randomChallenge(rng.get());
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of(ChallengeAlphabet), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(PeerIdAuth, BearerExpiryRows) {
  using namespace std::chrono;
  const SysTime t = sys_days(2030y / March / 4) + hours(5) + minutes(6) + seconds(7) + milliseconds(125);
  EXPECT_EQ(parseBearerExpiry("2030-03-04T05:06:07.125Z"), t);
  EXPECT_EQ(parseBearerExpiry("2030-03-04T05:06:07.125"), t);
  // The fraction is required, with or without the final Z. The other rows break the separator, the
  // digits or the month range.
  for (const char* bad : {"2030-03-04T05:06:07Z", "2030-03-04T05:06:07", "", "2030-03-04 05:06:07.1Z",
                          "2030-03-04T05:06:07.1a", "2030-13-04T05:06:07.1Z"})
    EXPECT_FALSE(parseBearerExpiry(bad).has_value()) << bad;
}

TEST(PeerIdAuth, ExpiredAtExactlyNowSendsNothing) {
  auto client = PeerIDAuthClient::create(newRng());
  const SysTime fixed = std::chrono::sys_days(std::chrono::year(2031) / 1 / 1);
  // The clock stands still at the token's expiry, so the result does not depend on when the test
  // runs.
  client->now = [fixed] { return fixed; };
  auto f = client->sendWithBearer(orvane::parseUri("http://127.0.0.1:1/v1"), json_serialization::JsonNode::newObject(),
                                  BearerToken{"t", fixed});
  httptest::loopUntil([&] { return f.finished(); });
  ASSERT_TRUE(f.failed());
  // This text tells the expiry check apart from a failed connection to port 1.
  EXPECT_STREQ(f.errorObject()->what(), "Bearer expired");
  auto g = client->close();
  httptest::loopUntil([&] { return g.finished(); });
}

TEST(PeerIdAuth, ServerSignatureCheck) {
  auto rng = newRng();
  auto server = PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
  auto client = PrivateKey::random(PKScheme::Secp256k1, rng.get()).value();
  const auto serverPub = getPublicKey(server).value(), clientPub = getPublicKey(client).value();
  // The signature covers the challenge, the client's key and the host name. checkSignature has to
  // rebuild exactly these bytes from its own arguments, so a change in one of them breaks the
  // match.
  const SigParam params[] = {{"challenge-server", bytesOf("chal")},
                             {"client-public-key", pubkeyBytes(clientPub)},
                             {"hostname", bytesOf("broker.example")}};
  const std::string sig = utils::Base64UrlPad::encode(getBytes(sign(server, genDataToSign(params)).value()));
  EXPECT_TRUE(checkSignature(sig, serverPub, "chal", clientPub, "broker.example"));
  EXPECT_FALSE(checkSignature(sig, serverPub, "chal", clientPub, "other.example"));
  // The right bytes checked against the wrong public key.
  EXPECT_FALSE(checkSignature(sig, clientPub, "chal", clientPub, "broker.example"));
  // A signature that cannot be read throws, while one that is readable but wrong returns false.
  EXPECT_EQ(errorOf([&] { checkSignature("!!", serverPub, "chal", clientPub, "h"); }),
            "Failed to decode server's signature");
  EXPECT_EQ(errorOf([&] { checkSignature("", serverPub, "chal", clientPub, "h"); }),
            "Failed to initialize Signature from base64 encoded sig");
}

}  // namespace
}  // namespace zeze2r
