// The Noise channel: primitives against the RFC 7748 and RFC 8439 vectors,
// the XX exchange against the @noble oracle, the handshake's identity
// checks and refusals, and the transport framing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../hashes/vector_file.hpp"
#include "noise_fixture.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

Curve25519Key key32(const std::string& hex) {
  Curve25519Key k{};
  const Bytes b = svptest::fromHex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
std::string hexOf(std::span<const uint8_t> b) { return svptest::toHex(Bytes(b.begin(), b.end())); }

TEST(NoisePrimitives, X25519MatchesRfc7748) {
  const auto records = hashtest::readVectorFile("asymmetric/X25519/rfc7748.txt");
  ASSERT_GE(records.size(), 2u);
  for (const auto& r : records) {
    SCOPED_TRACE(r.at("COUNT"));
    EXPECT_EQ(hexOf(dh(key32(r.at("INPUT_SCALAR")), key32(r.at("INPUT_U")))), r.at("OUTPUT_U"));
  }
  // Section 6.1: both sides of the exchange.
  const auto alice = keyPairFromPrivate(key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  const auto bob = keyPairFromPrivate(key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  EXPECT_EQ(hexOf(alice.publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexOf(bob.publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hexOf(dh(alice.privateKey, bob.publicKey)), shared);
  EXPECT_EQ(hexOf(dh(bob.privateKey, alice.publicKey)), shared);
}

TEST(NoisePrimitives, AeadMatchesRfc8439) {
  // Section 2.8.2: the primitive with its own nonce.
  NoiseKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  Bytes data(text.begin(), text.end());
  const Bytes iv = svptest::fromHex("070000004041424344454647");
  const Bytes ad = svptest::fromHex("50515253c0c1c2c3c4c5c6c7");
  ChaChaPolyTag tag{};
  chachaPoly(key, std::span<const uint8_t, 12>(iv.data(), 12), ad, data, tag, true);
  EXPECT_EQ(svptest::toHex(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a"
            "9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
            "e576d26586cec64b6116");
  EXPECT_EQ(hexOf(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // The vectors whose nonce starts with four zero bytes go through the
  // cipher state itself: the rest of the nonce is the counter, little-endian.
  const auto records = hashtest::readVectorFile("ciphers/ChaCha20Poly1305/openssl.txt");
  int checked = 0;
  for (const auto& r : records) {
    const Bytes nonce = svptest::fromHex(r.at("IV"));
    if (nonce.size() != 12 || nonce[0] || nonce[1] || nonce[2] || nonce[3]) continue;
    CipherState cs;
    cs.k = key32(r.at("Key"));
    for (int i = 0; i < 8; ++i) cs.n |= uint64_t{nonce[static_cast<size_t>(4 + i)]} << (8 * i);
    const uint64_t n0 = cs.n;
    const Bytes sealed = svptest::fromHex(r.at("Ciphertext") + r.at("Tag"));
    const Bytes aad = svptest::fromHex(r.count("AAD") ? r.at("AAD") : "");
    CipherState dec = cs;
    if (r.count("Result")) {
      EXPECT_THROW(decryptWithAd(dec, aad, sealed), NoiseDecryptTagError);
      EXPECT_EQ(dec.n, n0);
    } else {
      EXPECT_EQ(svptest::toHex(encryptWithAd(cs, aad, svptest::fromHex(r.at("Plaintext")))), svptest::toHex(sealed));
      EXPECT_EQ(svptest::toHex(decryptWithAd(dec, aad, sealed)), r.at("Plaintext"));
      EXPECT_EQ(cs.n, n0 + 1);
      EXPECT_EQ(dec.n, n0 + 1);
    }
    ++checked;
  }
  EXPECT_GE(checked, 2);
}

TEST(NoiseCipherState, TagFailureKeepsTheNonceAndTheLimitHolds) {
  CipherState a;
  a.k.fill(7);
  CipherState b = a;
  const Bytes ad(32, 1);
  const Bytes sealed = encryptWithAd(a, ad, bytesOf("hello"));
  ASSERT_EQ(sealed.size(), 5u + 16u);
  EXPECT_EQ(encryptWithAd(a, ad, {}).size(), 16u);  // the tag alone, n still advances
  EXPECT_EQ(a.n, 2u);
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_THROW(decryptWithAd(b, ad, bad), NoiseDecryptTagError) << i;
    EXPECT_EQ(b.n, 0u);
  }
  Bytes otherAd = ad;
  otherAd[0] ^= 1;
  EXPECT_THROW(decryptWithAd(b, otherAd, sealed), NoiseDecryptTagError);
  EXPECT_THROW(decryptWithAd(b, ad, Bytes(15)), NoiseDecryptTagError);
  EXPECT_EQ(decryptWithAd(b, ad, sealed), bytesOf("hello"));  // the same nonce still works
  EXPECT_EQ(b.n, 1u);

  CipherState last = a;
  last.n = NonceMax - 2;
  EXPECT_EQ(encryptWithAd(last, ad, bytesOf("x")).size(), 17u);
  try {
    (void)encryptWithAd(last, ad, bytesOf("x"));
    ADD_FAILURE() << "no error at the limit";
  } catch (const NoiseNonceMaxError& e) {
    EXPECT_EQ(e.message(), "Noise max nonce value reached");
  }
  EXPECT_EQ(last.n, NonceMax);
  // Failed stays failed, in both directions.
  EXPECT_THROW(encryptWithAd(last, ad, bytesOf("x")), NoiseNonceMaxError);
  EXPECT_THROW(decryptWithAd(last, ad, sealed), NoiseNonceMaxError);
  EXPECT_EQ(last.n, NonceMax);
}

TEST(NoiseSymmetricState, InitHashAndSplit) {
  SymmetricState ss = initSymmetricState();
  EXPECT_EQ(std::string(ss.h.begin(), ss.h.end()), "Noise_XX_25519_ChaChaPoly_SHA256");
  EXPECT_EQ(ss.ck, ss.h);
  EXPECT_FALSE(ss.cs.hasKey());
  const NoiseKey h0 = ss.h;
  EXPECT_TRUE(encryptAndHash(ss, {}).empty());
  EXPECT_NE(ss.h, h0);
  SymmetricState other = initSymmetricState();
  EXPECT_EQ(decryptAndHash(other, {}), Bytes{});
  EXPECT_EQ(other.h, ss.h);
  mixKey(ss, Bytes(32, 3));
  mixKey(other, Bytes(32, 3));
  const Bytes sealed = encryptAndHash(ss, bytesOf("abc"));
  EXPECT_EQ(sealed.size(), 19u);
  const NoiseKey before = other.h;
  Bytes bad = sealed;
  bad[0] ^= 1;
  EXPECT_THROW(decryptAndHash(other, bad), NoiseDecryptTagError);
  EXPECT_EQ(other.h, before);  // a failed decryption hashes nothing
  EXPECT_EQ(decryptAndHash(other, sealed), bytesOf("abc"));
  EXPECT_EQ(other.h, ss.h);
  const NoiseKey ck = ss.ck, h = ss.h;
  auto [c1, c2] = split(ss);
  EXPECT_NE(c1.k, c2.k);
  EXPECT_EQ(c1.n, 0u);
  EXPECT_EQ(c2.n, 0u);
  EXPECT_EQ(ss.ck, ck);
  EXPECT_EQ(ss.h, h);
}

TEST(NoisePayload, DecodesAsTheProtocolSays) {
  struct Case {
    const char* hex;
    std::optional<std::string> key, sig;  // hex of what is present
    const char* error;                    // reader message, or nullptr
  };
  const std::string pre = "failed to decode NoiseHandshakePayloadMsg from protobuf bytes. ";
  for (const Case& c : std::vector<Case>{
           {"", std::nullopt, std::nullopt, nullptr},
           {"0a01aa0a01bb", "bb", std::nullopt, nullptr},       // the later field 1 wins
           {"0a00", "", std::nullopt, nullptr},                 // present and empty
           {"0a01aa1807120 1cc", "aa", "cc", nullptr},          // field 3 (varint) between
           {"0805", std::nullopt, std::nullopt, nullptr},       // field 1 as a varint: skipped
           {"2a03010203120 1dd", std::nullopt, "dd", nullptr},  // unknown bytes field skipped
           {"00", std::nullopt, std::nullopt, "Invalid field number: 0"},
           {"e0c209", std::nullopt, std::nullopt, "Invalid field number: 19500"},
           {"0b", std::nullopt, std::nullopt, "Unsupported wire type 3"},
           {"0e", std::nullopt, std::nullopt, "Invalid wire type 6"},
           {"0a05010203", std::nullopt, std::nullopt, "Missing bytes: 5"},
       }) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    SCOPED_TRACE(hex);
    auto r = decodeNoisePayload(svptest::fromHex(hex));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (PbDecodeError{PbDecodeErrorKind::Malformed, pre + c.error}));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().identityKey.has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(svptest::toHex(*r.value().identityKey), *c.key);
    }
    EXPECT_EQ(r.value().identitySig.has_value(), c.sig.has_value());
    if (c.sig) {
      EXPECT_EQ(svptest::toHex(*r.value().identitySig), *c.sig);
    }
  }
  EXPECT_EQ(svptest::toHex(encode(NoiseHandshakePayloadMsg{Bytes{1, 2}, Bytes{3}})), "0a020102120103");
}

}  // namespace

namespace {

// Forwards the three handshake frames between two bridge pairs and keeps
// their bodies: initiator -> responder, back, and forward again.
Future<std::vector<Bytes>> tap(ConnectionRef fromInitiator, ConnectionRef toResponder) {
  std::vector<Bytes> seen;
  for (int i = 0; i < 3; ++i) {
    ConnectionRef from = i == 1 ? toResponder : fromInitiator;
    ConnectionRef to = i == 1 ? fromInitiator : toResponder;
    Future<Bytes> frame = readFrame(from);
    Bytes body = co_await frame;
    Bytes out{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    Future<void> sent = to->write(std::move(out));
    co_await sent;
    seen.push_back(std::move(body));
  }
  co_return seen;
}

// The draws a channel made from `seed`: identity, static key, then the
// ephemeral key of its first handshake.
std::pair<noise::KeyPair, noise::KeyPair> drawnKeys(uint8_t seed) {
  RngRef rng = seededRng(seed);
  (void)PrivateKey::random(rng.get());
  noise::KeyPair s = genKeyPair(rng.get());
  noise::KeyPair e = genKeyPair(rng.get());
  return {s, e};
}

class NoiseHandshake : public SecureTest {};

TEST_F(NoiseHandshake, XXMessagesEqualTheOracle) {
  NoiseRef init = noiseFor(1), resp = noiseFor(2);
  auto [ia, ib] = bridgedConnections(Direction::Out, Direction::In);
  auto [ra, rb] = bridgedConnections(Direction::In, Direction::Out);
  const Bytes pi = bytesOf("initiator payload"), pr = bytesOf("the responder's payload, a little longer");
  auto tapped = tap(ib, rb);
  auto out = init->handshakeXXOutbound(ia, pi);
  auto in = resp->handshakeXXInbound(ra, pr);
  const HandshakeResult ri = await(out), rr = await(in);
  const std::vector<Bytes> frames = await(tapped);
  ASSERT_EQ(frames.size(), 3u);

  const auto [si, ei] = drawnKeys(1);
  const auto [sr, er] = drawnKeys(2);
  ASSERT_EQ(si.publicKey, init->noiseKeys.publicKey);  // the replay draws what the channel drew
  const json q = {{"si", hexOf(si.privateKey)}, {"ei", hexOf(ei.privateKey)}, {"sr", hexOf(sr.privateKey)},
                  {"er", hexOf(er.privateKey)}, {"pi", svptest::toHex(pi)},   {"pr", svptest::toHex(pr)}};
  const auto res = svptest::runNode("noise_oracle.mjs", {}, q.dump());
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const json o = json::parse(res.out);
  EXPECT_EQ(svptest::toHex(frames[0]), o["msg1"]);
  EXPECT_EQ(svptest::toHex(frames[1]), o["msg2"]);
  EXPECT_EQ(svptest::toHex(frames[2]), o["msg3"]);
  EXPECT_EQ(frames[1].size(), 32u + 48u + pr.size() + 16u);
  EXPECT_EQ(frames[2].size(), 48u + pi.size() + 16u);
  for (const HandshakeResult* r : {&ri, &rr}) {
    EXPECT_EQ(hexOf(r->cs1.k), o["cs1"]);
    EXPECT_EQ(hexOf(r->cs2.k), o["cs2"]);
  }
  EXPECT_EQ(ri.remoteP2psecret, pr);
  EXPECT_EQ(rr.remoteP2psecret, pi);
  EXPECT_EQ(hexOf(ri.rs), o["sr_pub"]);
  EXPECT_EQ(hexOf(rr.rs), o["si_pub"]);
  for (auto c : {ia, ib, ra, rb}) await(c->close());
}

// Writes one frame with `body`.
Future<void> sendFrame(ConnectionRef c, Bytes body) {
  Bytes out{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  Future<void> sent = c->write(std::move(out));
  co_await sent;
}

TEST_F(NoiseHandshake, TheResponderHashesAndIgnoresBytesAfterTheFirstKey) {
  // The oracle plays the initiator with extra bytes in message 1; our
  // responder must answer with the oracle's message 2 and end with its keys.
  NoiseRef resp = noiseFor(2);
  auto [ra, rb] = bridgedConnections(Direction::In, Direction::Out);
  const auto [si, ei] = drawnKeys(1);
  const auto [sr, er] = drawnKeys(2);
  const Bytes pi = bytesOf("initiator payload"), pr = bytesOf("responder payload");
  const json q = {{"si", hexOf(si.privateKey)},
                  {"ei", hexOf(ei.privateKey)},
                  {"sr", hexOf(sr.privateKey)},
                  {"er", hexOf(er.privateKey)},
                  {"pi", svptest::toHex(pi)},
                  {"pr", svptest::toHex(pr)},
                  {"pe", svptest::toHex(bytesOf("early bytes"))}};
  const auto res = svptest::runNode("noise_oracle.mjs", {}, q.dump());
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const json o = json::parse(res.out);
  auto in = resp->handshakeXXInbound(ra, pr);
  await(sendFrame(rb, svptest::fromHex(o["msg1"].get<std::string>())));
  EXPECT_EQ(svptest::toHex(await(readFrame(rb))), o["msg2"]);
  await(sendFrame(rb, svptest::fromHex(o["msg3"].get<std::string>())));
  const HandshakeResult rr = await(in);
  EXPECT_EQ(hexOf(rr.cs1.k), o["cs1"]);
  EXPECT_EQ(hexOf(rr.cs2.k), o["cs2"]);
  EXPECT_EQ(rr.remoteP2psecret, pi);
  await(ra->close());
}

// Both sides of a full handshake over a bridge pair.
struct Pair {
  NoiseRef init = noiseFor(3), resp = noiseFor(4);
  BridgeStreamRef a, b;  // a dialed (Out), b accepted
  Pair() { std::tie(b, a) = bridgedConnections(Direction::In, Direction::Out); }
  PeerId idOf(const NoiseRef& n) const { return PeerId::init(getPublicKey(n->localPrivateKey).value()).value(); }
};

TEST_F(NoiseHandshake, BothSidesProveTheirIdentityAndShareKeys) {
  Pair p;
  p.a->timeout = orvane::Duration(7);
  auto fi = p.init->secure(p.a, p.idOf(p.resp));
  auto fr = p.resp->secure(p.b, std::nullopt);
  ConnectionRef ci = await(fi), cr = await(fr);
  auto si = NoiseConnectionRef(static_cast<NoiseConnection*>(ci.get()));
  auto sr = NoiseConnectionRef(static_cast<NoiseConnection*>(cr.get()));
  EXPECT_EQ(si->peerId, p.idOf(p.resp));
  EXPECT_EQ(sr->peerId, p.idOf(p.init));
  EXPECT_EQ(si->writeCs.k, sr->readCs.k);
  EXPECT_EQ(si->readCs.k, sr->writeCs.k);
  EXPECT_NE(si->readCs.k, si->writeCs.k);
  EXPECT_EQ(p.a->timeout, orvane::Duration(7));  // restored
  EXPECT_EQ(si->transportDir, Direction::Out);
  EXPECT_EQ(sr->transportDir, Direction::In);
  EXPECT_EQ(si->objName, "SecureConn");

  // Messages across the chunk boundary, both ways.
  for (size_t n : {size_t(1), MaxPlainSize, MaxPlainSize + 1, size_t(1 << 20)}) {
    const Bytes m = payload(n);
    auto w = si->write(m);
    Bytes got(n);
    await(readExactly(sr, got.data(), static_cast<int64_t>(n)));
    await(w);
    EXPECT_EQ(got, m) << n;
    auto back = sr->write(m);
    await(readExactly(si, got.data(), static_cast<int64_t>(n)));
    await(back);
    EXPECT_EQ(got, m) << n;
  }
  // Closing the raw side closes the secured one; keys are wiped.
  await(p.b->close());
  await(sr->join());
  await(si->join());
  for (auto s : {si, sr}) {
    EXPECT_EQ(s->readCs.k, NoiseKey{});
    EXPECT_EQ(s->writeCs.k, NoiseKey{});
    EXPECT_EQ(s->readCs.n, 0u);
    EXPECT_EQ(s->writeCs.n, 0u);
  }
}

TEST_F(NoiseHandshake, TheListenerHandlerSecuresThenClosesTheStream) {
  Pair p;
  ASSERT_EQ(p.resp->codec(), "/noise");
  auto served = p.resp->handler()(p.b, "/noise");
  auto fi = p.init->secure(p.a, p.idOf(p.resp));
  ConnectionRef si = await(fi);
  await(served);
  EXPECT_TRUE(p.b->closed());  // closed at the end, also after success
  await(si->join());           // and the dialer's secured connection with it
  // A failing handshake is absorbed by the handler, which still closes.
  Pair q;
  auto refused = q.resp->handler()(q.b, "/noise");
  auto bad = q.a->write(Bytes{0x00, 0x01, 0x07});  // message 1 of one byte
  await(refused);
  EXPECT_TRUE(q.b->closed());
  (void)outcome(bad);
  await(q.a->close());
}

// A responder that answers message 1 with `reply` as message 2.
Future<void> answerWith(ConnectionRef conn, Bytes reply) {
  Future<Bytes> m1 = readFrame(conn);
  (void)co_await m1;
  Bytes out{static_cast<uint8_t>(reply.size() >> 8), static_cast<uint8_t>(reply.size())};
  out.insert(out.end(), reply.begin(), reply.end());
  Future<void> sent = conn->write(std::move(out));
  co_await sent;
}

TEST_F(NoiseHandshake, ShortMessageTwoIsRefused) {
  for (auto [size, text] : std::vector<std::pair<size_t, std::string>>{{0, "Noise E, expected more data"},
                                                                       {31, "Noise E, expected more data"},
                                                                       {32, "Noise S, expected more data"},
                                                                       {79, "Noise S, expected more data"}}) {
    Pair p;
    auto answered = answerWith(p.b, Bytes(size, 9));
    auto hs = p.init->handshake(p.a, true, std::nullopt);
    EXPECT_EQ(outcome(hs), "NoiseHandshakeError: " + text) << size;
    await(answered);
    EXPECT_FALSE(p.a->closed());  // left to the caller
    await(p.a->close());
  }
  // 80 bytes of garbage reach the tag check of the static key.
  Pair p;
  auto answered = answerWith(p.b, Bytes(80, 9));
  EXPECT_EQ(outcome(p.init->handshake(p.a, true, std::nullopt)),
            "NoiseDecryptTagError: decryptWithAd failed tag authentication.");
  await(answered);
  await(p.a->close());
}

// The responder's side run with a payload the test makes; the initiator's
// full handshake judges it.
std::string initiatorVerdict(Pair& p, const NoiseHandshakePayloadMsg& lie, std::optional<PeerId> expected) {
  auto in = p.resp->handshakeXXInbound(p.b, encode(lie));
  auto hs = p.init->handshake(p.a, true, std::move(expected));
  std::string verdict = outcome(hs);
  (void)outcome(in);
  if (verdict == "ok") await(hs.value()->close());
  return verdict;
}

TEST_F(NoiseHandshake, RemoteIdentityIsChecked) {
  auto sigOver = [](const NoiseRef& n, std::span<const uint8_t> key) {
    Bytes m = bytesOf(NoiseSignaturePrefix);
    m.insert(m.end(), key.begin(), key.end());
    return getBytes(sign(n->localPrivateKey, m).value());
  };
  struct Case {
    const char* what;
    std::function<NoiseHandshakePayloadMsg(Pair&)> lie;
    bool expectOther;  // dial with the peer id of another key
    std::string verdict;
  };
  const Bytes ed25519Key = svptest::fromHex("08011220" + std::string(64, 'a'));
  for (const Case& c : std::vector<Case>{
           {"honest",
            [&](Pair& p) {
              return NoiseHandshakePayloadMsg{p.resp->localPublicKey, sigOver(p.resp, p.resp->noiseKeys.publicKey)};
            },
            false, "ok"},
           {"no signature",
            [](Pair& p) {
              return NoiseHandshakePayloadMsg{p.resp->localPublicKey, std::nullopt};
            },
            false, "NoiseHandshakeError: NoiseHandshakePayloadMsg fields must be set"},
           {"empty signature",
            [](Pair& p) {
              return NoiseHandshakePayloadMsg{p.resp->localPublicKey, Bytes{}};
            },
            false, "NoiseHandshakeError: Failed to decode remote signature. (initiator: true)"},
           {"other static key",
            [&](Pair& p) {
              return NoiseHandshakePayloadMsg{p.resp->localPublicKey, sigOver(p.resp, Bytes(32, 5))};
            },
            false, "NoiseHandshakeError: Noise handshake signature verify failed."},
           {"ed25519 identity",
            [&](Pair& p) {
              return NoiseHandshakePayloadMsg{ed25519Key, sigOver(p.resp, p.resp->noiseKeys.publicKey)};
            },
            false, "NoiseHandshakeError: Failed to decode remote public key. (initiator: true)"},
           {"not protobuf", [](Pair&) { return NoiseHandshakePayloadMsg{}; }, false, ""},
           {"other peer",
            [&](Pair& p) {
              return NoiseHandshakePayloadMsg{p.resp->localPublicKey, sigOver(p.resp, p.resp->noiseKeys.publicKey)};
            },
            true, "NoiseHandshakeError: Noise handshake, peer id don't match! "},
       }) {
    SCOPED_TRACE(c.what);
    Pair p;
    std::optional<PeerId> expected;
    if (c.expectOther) expected = p.idOf(noiseFor(9));
    if (std::string(c.what) == "not protobuf") {
      // Field 0 is no field: the reader's error text is passed on.
      auto in = p.resp->handshakeXXInbound(p.b, Bytes{0x00});
      EXPECT_EQ(outcome(p.init->handshake(p.a, true, std::nullopt)),
                "NoiseHandshakeError: failed to decode NoiseHandshakePayloadMsg from protobuf bytes. Invalid field "
                "number: 0");
      (void)outcome(in);
    } else {
      const std::string v = initiatorVerdict(p, c.lie(p), expected);
      if (c.expectOther) {
        EXPECT_TRUE(v.starts_with(c.verdict)) << v;
        EXPECT_NE(v.find(toString(p.idOf(p.resp)) + " != " + toString(*expected)), std::string::npos) << v;
      } else if (c.verdict == "ok") {
        EXPECT_EQ(v, "ok");
      } else {
        EXPECT_EQ(v, c.verdict);
        EXPECT_EQ(p.a->timeout, NoiseHandshakeTimeout);  // a failed handshake leaves the 60 s
      }
    }
    await(p.a->close());
  }
}

TEST_F(NoiseHandshake, AStalledHandshakeEndsAfterSixtySeconds) {
  TestClock clock;
  Pair p;
  auto hs = p.init->handshake(p.a, true, std::nullopt);
  drain();
  clock.advance(orvane::Duration(59LL * 1'000'000'000));
  drain();
  EXPECT_FALSE(hs.finished());
  clock.advance(orvane::Duration(2LL * 1'000'000'000));
  const std::string o = outcome(hs, 5000);
  EXPECT_TRUE(o.starts_with("LPStream")) << o;  // a stream error, after the raw close
  EXPECT_TRUE(p.a->closed());
  await(p.b->close());
}

}  // namespace

namespace {

class NoiseFraming : public SecureTest {
 protected:
  // A connection over a raw stream the test feeds (reads) or watches
  // (writes), with one key for both directions.
  template <class S>
  NoiseConnectionRef over(const Ref<S>& raw) {
    NoiseConnectionRef c = NoiseConnection::create(raw, PeerId{}, std::nullopt);
    c->readCs.k.fill(0x42);
    c->writeCs.k.fill(0x42);
    return c;
  }
  // A frame of `plain` sealed under `cs`.
  static Bytes frameOf(CipherState& cs, std::span<const uint8_t> plain) {
    Bytes body = encryptWithAd(cs, {}, plain);
    Bytes f{static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
};

TEST_F(NoiseFraming, WritesCutAtTheChunkSizeInOneRawWrite) {
  auto raw = CaptureStream::create();
  auto c = over(raw);
  await(c->write(Bytes{}));
  ASSERT_EQ(raw->writes.size(), 1u);
  EXPECT_TRUE(raw->writes[0].empty());
  EXPECT_EQ(c->writeCs.n, 0u);
  await(c->write(payload(MaxPlainSize)));
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[1].size(), 65505u);
  EXPECT_EQ(raw->writes[1][0], 0xFF);
  EXPECT_EQ(raw->writes[1][1], 0xDF);
  await(c->write(payload(MaxPlainSize + 1)));
  ASSERT_EQ(raw->writes.size(), 3u);
  const Bytes& w = raw->writes[2];
  ASSERT_EQ(w.size(), 65524u);
  EXPECT_EQ((w[0] << 8) | w[1], 65503);
  EXPECT_EQ((w[65505] << 8) | w[65506], 17);
  EXPECT_EQ(c->writeCs.n, 3u);
  // The frames open in order under the peer's copy of the state.
  CipherState peer;
  peer.k.fill(0x42);
  peer.n = 1;
  const Bytes first = decryptWithAd(peer, {}, std::span<const uint8_t>(w).subspan(2, 65503));
  const Bytes second = decryptWithAd(peer, {}, std::span<const uint8_t>(w).subspan(65507, 17));
  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(joined, payload(MaxPlainSize + 1));
  await(c->close());
}

// A message with room to spare (as the muxer leaves) is sealed in its own
// buffer: the frame is the same bytes as one sealed apart, and so is one
// with no room and one with only part of it.
TEST_F(NoiseFraming, AFrameSealedInTheMessagesBufferIsTheSameFrame) {
  auto raw = CaptureStream::create();
  auto c = over(raw);
  CipherState peer;
  peer.k.fill(0x42);
  for (size_t room : {size_t(0), size_t(5), size_t(18), size_t(64)}) {
    Bytes m = payload(1500);
    m.reserve(m.size() + room);
    const Bytes plain = m;
    await(c->write(std::move(m)));
    ASSERT_FALSE(raw->writes.empty());
    EXPECT_EQ(raw->writes.back(), frameOf(peer, plain)) << room;
  }
  EXPECT_EQ(c->writeCs.n, 4u);
  await(c->close());
}

TEST_F(NoiseFraming, ShortAndEmptyFramesAreSkippedAndBadTagsRefused) {
  auto raw = FedStream::create();
  auto c = over(raw);
  CipherState peer;
  peer.k.fill(0x42);
  // A frame of length 0, then one shorter than a tag (not decrypted).
  Bytes feed{0x00, 0x00, 0x00, 0x03, 1, 2, 3};
  Bytes empty = frameOf(peer, {});                // an empty plaintext: nonce 0 used, skipped
  Bytes hello = frameOf(peer, bytesOf("hello"));  // nonce 1
  feed.insert(feed.end(), empty.begin(), empty.end());
  feed.insert(feed.end(), hello.begin(), hello.end());
  auto pushed = raw->pushData(feed);
  Bytes got(5);
  await(readExactly(c, got.data(), 5));
  EXPECT_EQ(got, bytesOf("hello"));
  EXPECT_EQ(c->readCs.n, 2u);
  await(pushed);
  // A flipped bit anywhere in the body: the tag error, the nonce kept, and
  // the connection closed with the raw one.
  Bytes bad = frameOf(peer, bytesOf("again"));
  bad[2 + 3] ^= 0x10;
  auto pushedBad = raw->pushData(bad);
  auto r = c->readOnce(got.data(), 5);
  EXPECT_EQ(outcome(r), "LPStreamError: Secure connection read error: decryptWithAd failed tag authentication.");
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(raw->closed());
  (void)outcome(pushedBad);
}

TEST_F(NoiseFraming, TagErrorLeavesTheReadNonce) {
  auto raw = FedStream::create();
  auto c = over(raw);
  CipherState peer;
  peer.k.fill(0x42);
  Bytes bad = frameOf(peer, bytesOf("x"));
  bad.back() ^= 1;
  auto pushed = raw->pushData(bad);
  auto m = c->readMessage();
  EXPECT_EQ(outcome(m), "NoiseDecryptTagError: decryptWithAd failed tag authentication.");
  EXPECT_EQ(c->readCs.n, 0u);
  await(pushed);
  await(c->close());
}

TEST_F(NoiseFraming, AWriteStateAtItsLimitStaysFailedAndCloses) {
  auto raw = CaptureStream::create();
  auto c = over(raw);
  c->writeCs.n = NonceMax - 1;
  for (int i = 0; i < 2; ++i) {
    auto w = c->write(bytesOf("x"));
    EXPECT_EQ(outcome(w), "NoiseNonceMaxError: Noise max nonce value reached") << i;
  }
  EXPECT_TRUE(raw->writes.empty());  // nothing of either message went out
  await(c->join());
  EXPECT_TRUE(raw->closed());
  EXPECT_EQ(c->writeCs.k, NoiseKey{});
}

TEST_F(NoiseFraming, NothingIsSealedAfterClose) {
  auto raw = CaptureStream::create();
  auto c = over(raw);
  await(c->close());
  EXPECT_EQ(outcome(c->write(bytesOf("late"))), "LPStreamClosedError: Stream Closed!");
  EXPECT_TRUE(raw->writes.empty());
}

TEST_F(NoiseFraming, AReadStateAtItsLimitStaysFailed) {
  auto raw = FedStream::create();
  auto c = over(raw);
  // The peer's frame under nonce 2^64 - 2, which its own state could not
  // return: reading it brings n to the limit.
  NoiseKey key{};
  key.fill(0x42);
  std::array<uint8_t, 12> iv{};
  for (int i = 0; i < 8; ++i) iv[static_cast<size_t>(4 + i)] = static_cast<uint8_t>((NonceMax - 1) >> (8 * i));
  Bytes f{0x00, 17, 'x'};
  f.resize(19);
  chachaPoly(key, iv, {}, std::span<uint8_t>(f.data() + 2, 1), std::span<uint8_t, 16>(f.data() + 3, 16), true);
  c->readCs.n = NonceMax - 1;
  auto pushed = raw->pushData(f);
  auto m = c->readMessage();
  EXPECT_EQ(outcome(m), "NoiseNonceMaxError: Noise max nonce value reached");
  EXPECT_TRUE(c->readExhausted);
  await(pushed);
  await(c->close());
}

TEST_F(NoiseFraming, ReadsNeverMixTwoMessages) {
  auto raw = FedStream::create();
  auto c = over(raw);
  CipherState peer;
  peer.k.fill(0x42);
  Bytes feed = frameOf(peer, payload(10));
  Bytes second = frameOf(peer, payload(5));
  feed.insert(feed.end(), second.begin(), second.end());
  auto pushed = raw->pushData(feed);
  std::vector<int> sizes;
  std::array<uint8_t, 4> buf{};
  for (int i = 0; i < 5; ++i) sizes.push_back(await(c->readOnce(buf.data(), 4)));
  EXPECT_EQ(sizes, (std::vector<int>{4, 4, 2, 4, 1}));
  await(pushed);
  // The end of the raw stream: the EOF error, and EOF from then on.
  auto eof = raw->pushEof();
  EXPECT_TRUE(outcome(c->readOnce(buf.data(), 4)).starts_with("LPStreamEOFError: Secure connection EOF: "));
  EXPECT_EQ(outcome(c->readOnce(buf.data(), 4)), "LPStreamEOFError: Stream EOF!");
  EXPECT_TRUE(c->closed());
  EXPECT_TRUE(raw->closed());
  (void)outcome(eof);
}

}  // namespace

namespace {

// A writer that stops waiting for a sealed frame (its write cancelled while
// the peer does not read) is let go at once, and the frame still goes out
// whole: the peer opens it and every frame after it, so the connection
// stays usable.
TEST_F(NoiseFraming, ACancelledWriteStillDeliversItsFrame) {
  auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
  auto writer = over(a);
  auto reader = over(b);
  await(writer->write(bytesOf("first")));  // taken by the pair's buffer
  auto second = writer->write(bytesOf("second"));
  ASSERT_FALSE(second.finished());  // waits for the peer to read
  await(orvane::cancelAndWait(second));
  EXPECT_TRUE(second.cancelled());
  auto third = writer->write(bytesOf("third"));
  std::string got;
  for (int i = 0; i < 3; ++i) {
    auto m = reader->readMessage();
    ASSERT_EQ(outcome(m), "ok");
    const Bytes msg = m.read();
    got += std::string(msg.begin(), msg.end()) + " ";
  }
  EXPECT_EQ(got, "first second third ");
  EXPECT_EQ(outcome(third), "ok");
  await(writer->close());
  await(reader->close());
}

}  // namespace
