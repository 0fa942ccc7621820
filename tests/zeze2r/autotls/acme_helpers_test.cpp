// The ACME helpers: base64url, the header lookup, the JSON tree, the RS256
// flattened JWS (checked against Node's crypto) and the signing request
// (checked with the openssl command).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_serialization/node.hpp"
#include "support/support.hpp"
#include "utils/base64.hpp"
#include "zeze2r/autotls/acme/jws.hpp"
#include "zeze2r/autotls/acme/utils.hpp"
#include "zeze2r/crypto/rng.hpp"

namespace zeze2r {
namespace {

using json_serialization::parseJsonNode;

// Checks the helpers as plain synchronous calls, with no server or loop. Small encodings and
// refusals are compared with fixed rows. Signatures and signing requests, which depend on a random
// key, are handed to Node and openssl and their answers compared with ours. The key comes from
// this function through the shared fixture, so the tests of a suite sign with the same one.
std::shared_ptr<RsaPrivateKey> testKey() {
  auto rng = newRng();
  auto key = RsaPrivateKey::random(rng.get());
  EXPECT_TRUE(key.isOk());
  return key.value();
}

// Gives the bytes back unchanged, so the signed JSON can be compared to the letter, member order
// included.
std::string decodeText(const std::string& b64url) {
  auto bytes = utils::Base64Url::decode(b64url);
  return std::string(bytes.begin(), bytes.end());
}

// Returns a marker when nothing is thrown, which no expected message equals, so a missing error
// shows up as a plain mismatch. Exceptions of other types pass through and fail the test.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ACMEError& e) {
    return e.what();
  }
  return "<no ACMEError>";
}

TEST(AcmeUtils, Base64UrlRows) {
  struct Row {
    std::vector<uint8_t> in;
    const char* out;
  };
  // The first row reaches both characters that differ from plain base64: FB FF splits into 62, 63
  // and 60, written "-", "_" and "8". The rows of one and two bytes show that no "=" is added.
  const Row rows[] = {{{0xFB, 0xFF}, "-_8"}, {{'a', 'b', 'c'}, "YWJj"}, {{'a', 'b'}, "YWI"}, {{}, ""}, {{0xFF}, "_w"}};
  for (const auto& r : rows) EXPECT_EQ(base64UrlEncode(r.in), r.out);
}

TEST(AcmeUtils, KeyOrErrorIgnoresCaseAndJoinsRepeats) {
  // Repeated names that differ in case count as one header, and their values are joined by a comma
  // in table order: "a" and "b" give "a,b".
  orvane::HttpTable t{{"replay-nonce", "n1"}, {"X-A", "a"}, {"x-a", "b"}};
  EXPECT_EQ(keyOrError(t, "Replay-Nonce"), "n1");
  EXPECT_EQ(keyOrError(t, "X-A"), "a,b");
  // Written out because messageOf() catches ACMEError, while the type expected here is
  // results::ValueError.
  try {
    keyOrError(t, "Location");
    FAIL() << "no error";
  } catch (const results::ValueError& e) {
    EXPECT_STREQ(e.what(), "key Location not present in headers");
  }
}

TEST(AcmeUtils, JsonNodeKeepsInsertionOrderAndCompactText) {
  auto n = parseJsonNode(R"( {"z": 1, "a": [true, null, "x\"y"], "m": {"k": -2.5}} )");
  // "z" stays ahead of "a" and the spaces go. Signing relies on this, since the signature covers
  // the exact text.
  EXPECT_EQ(n.toText(), R"({"z":1,"a":[true,null,"x\"y"],"m":{"k":-2.5}})");
  EXPECT_EQ(parseJsonNode("[1,2]").len(), 2u);
  // Empty input, a cut object, text after the value, a missing comma and a cut literal must all
  // throw and not give a partial tree.
  for (const char* bad : {"", "{", "{\"a\":1} x", "[1 2]", "nul"}) EXPECT_ANY_THROW(parseJsonNode(bad)) << bad;
}

// Jws and Csr below are two names for this fixture. They count as separate suites, so the set-up
// runs for each and they do not share a key.
struct JwsFixture : ::testing::Test {
  static void SetUpTestSuite() { key_ = testKey(); }
  static void TearDownTestSuite() { key_.reset(); }
  static std::shared_ptr<RsaPrivateKey> key_;
};
// A static member that is not inline needs this one definition outside the class.
std::shared_ptr<RsaPrivateKey> JwsFixture::key_;

using Jws = JwsFixture;

TEST_F(Jws, SignatureEqualsNodeAndVerifies) {
  JsonNode header = JsonNode::newObject();
  header.add("alg", JsonNode::of("RS256"));
  header.add("typ", JsonNode::of("JWT"));
  header.add("nonce", JsonNode::of("abc-_"));
  header.add("url", JsonNode::of("https://127.0.0.1/acme/new-order"));
  JsonNode payload = JsonNode::newObject();
  payload.add("identifiers", parseJsonNode(R"([{"type":"dns","value":"*.example"}])"));

  // The header and payload trees are serialised in the order their members were added above, which
  // the decoded texts below confirm.
  JsonNode jws = toFlattenedJws(header, payload, key_);
  ASSERT_EQ(jws.members().size(), 3u);
  EXPECT_EQ(jws.members()[0].first, "payload");
  EXPECT_EQ(jws.members()[1].first, "protected");
  EXPECT_EQ(jws.members()[2].first, "signature");
  const std::string prot = jws.find("protected")->getStr(), pay = jws.find("payload")->getStr();
  const std::string sig = jws.find("signature")->getStr();
  EXPECT_EQ(decodeText(prot),
            R"({"alg":"RS256","typ":"JWT","nonce":"abc-_","url":"https://127.0.0.1/acme/new-order"})");
  EXPECT_EQ(decodeText(pay), R"({"identifiers":[{"type":"dns","value":"*.example"}]})");
  for (const std::string& s : {prot, pay, sig}) EXPECT_EQ(s.find_first_of("=+/"), std::string::npos) << s;
  // An RSA signature is as long as the modulus: 3072 bits are 384 bytes.
  EXPECT_EQ(utils::Base64Url::decode(sig).size(), 384u);

  // The oracle gets the key itself and not just its public half, because it has to make a
  // signature of its own as well as verify ours.
  auto der = getBytes(key_);
  ASSERT_TRUE(der.isOk());
  JsonNode req = JsonNode::newObject();
  req.add("key", JsonNode::of(utils::Base64Pad::encode(der.value())));
  // The signed input is the protected header, a dot and the payload, both still encoded. That is
  // not the member order of the JWS, where the payload comes first.
  req.add("input", JsonNode::of(prot + "." + pay));
  req.add("signature", JsonNode::of(sig));
  auto r = svptest::runNode("jws_oracle.mjs", {}, req.toText());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto answer = parseJsonNode(r.out);
  EXPECT_TRUE(answer.find("verified")->getBool());
  // RS256 padding has no random part, so the same key and input must give the same signature byte
  // for byte.
  EXPECT_EQ(answer.find("signature")->getStr(), sig);
}

TEST_F(Jws, UnsupportedAlgorithmRows) {
  struct Row {
    const char* header;
    const char* message;
  };
  // A missing alg and one that is not a string are both reported with an empty name. Names are
  // compared with case, so "rs256" is refused.
  const Row rows[] = {{R"({"alg":"HS256"})", "Unsupported JWS algorithm: HS256"},
                      {R"({"typ":"JWT"})", "Unsupported JWS algorithm: "},
                      {R"({"alg":256})", "Unsupported JWS algorithm: "},
                      {R"({"alg":"rs256"})", "Unsupported JWS algorithm: rs256"}};
  for (const auto& r : rows)
    EXPECT_EQ(messageOf([&] { toFlattenedJws(parseJsonNode(r.header), JsonNode::newObject(), key_); }), r.message);
  // With a supported algorithm the call gets as far as signing, where a null key must end in an
  // ACMEError and not a crash.
  EXPECT_EQ(messageOf([&] { toFlattenedJws(parseJsonNode(R"({"alg":"RS256"})"), JsonNode::newObject(), nullptr); }),
            "Failed to create JWS signature");
}

using Csr = JwsFixture;

TEST_F(Csr, OpensslVerifiesOneNameAndEmptySubject) {
  // The trailing dot is deliberate: the name is expected in the request exactly as given.
  const std::string domain = "*.k51qzi5uqu5d.libp2p.example.";
  auto der = utils::Base64Url::decode(createCSR(domain, key_));
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::string path = "/tmp/autotls61_csr_" + std::to_string(getpid()) + ".der";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(der.data(), 1, der.size(), f);
    // Closing flushes the data, so openssl, a separate process, sees the whole request.
    std::fclose(f);
  }
  auto r = svptest::runCommand({"openssl", "req", "-inform", "DER", "-in", path, "-noout", "-text", "-verify",
                                "-modulus", "-nameopt", "RFC2253"});
  // Removed before the checks, because a failing ASSERT returns at once and would leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Both output streams are searched, so it does not matter on which one openssl reports the
  // verification.
  EXPECT_NE((r.out + r.err).find("verify OK"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Public-Key: (3072 bit)"), std::string::npos) << r.out;
  // The line break straight after the label shows that the subject is empty.
  EXPECT_NE(r.out.find("Subject: \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" DNS:" + domain + "\n"), std::string::npos) << r.out;
  // Counts the names, since finding the wanted one does not rule out a second.
  size_t n = 0;
  for (size_t p = r.out.find("DNS:"); p != std::string::npos; p = r.out.find("DNS:", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << r.out;
  // The request carries the key's own public half.
  std::string modulus;
  // Two upper-case digits per byte, as openssl prints them. Leading zero bytes are then dropped in
  // pairs of digits, so 00 C5 becomes "C5".
  for (size_t i = 0; i < key_->pubk.nlen; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", key_->pubk.n[i]);
    modulus += b;
  }
  while (modulus.starts_with("00")) modulus.erase(0, 2);
  EXPECT_NE(r.out.find("Modulus=" + modulus + "\n"), std::string::npos);
}

TEST_F(Csr, RefusedDomains) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 62 make 189 + 3 + 62 = 254, one over the limit,
  // while no single label is too long.
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a');
  ASSERT_EQ(long254.size(), 254u);
  // One row per rule: an empty name, a name too long in total, an empty label between dots and a
  // label of 64 characters.
  for (const std::string& bad : {std::string(), long254, std::string("a..b"), std::string(64, 'a') + ".example"})
    EXPECT_EQ(messageOf([&] { createCSR(bad, key_); }), "Failed to create CSR") << bad.size();
  // 253 characters and a 63-character label are accepted.
  EXPECT_NO_THROW(createCSR(long254.substr(1), key_));
  // A single dot at the end is not taken for an empty label, unlike the double dot in "a..b".
  EXPECT_NO_THROW(createCSR(label63 + ".example.", key_));
}

}  // namespace
}  // namespace zeze2r
