// The peer certificate: validity texts both ways, generated certificates
// read back, and the identity key a certificate proves.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tls_fixture.hpp"
#include "zeze2r/transports/tls/certificate.hpp"

using namespace zeze2r;
using namespace tlstest;

namespace {

P2pCertificate generated(const KeyPair& kp, Time from = kDefaultValidFrom, Time to = kDefaultValidTo) {
  return parse(generateX509(kp, from, to, EncodingFormat::DER).certificate);
}

std::string subjectCn(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  X509_free(x);
  return cn;
}

}  // namespace

TEST(PeerCertificate, ValidityTexts) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {kDefaultValidFrom, "19750101130000Z"},
      {kDefaultValidTo, "40960101130000Z"},
      {{0, 0}, "19700101000000Z"},
      {{1, 999999999}, "19700101000001Z"},  // nanoseconds dropped
      {{-1, 0}, "19691231235959Z"},
      {{951782400, 0}, "20000229000000Z"},  // 30 years and 7 leap days, plus 59
                                            // days
      {{253402300799, 0}, "99991231235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeASN1Time(c.t), c.text) << c.t.seconds;
}

TEST(PeerCertificate, PrintedTimes) {
  struct Case {
    const char* text;
    int64_t seconds;
  } good[] = {
      {"Jan  1 13:00:00 1975 GMT", 157813200},   {"Dec 31 23:59:59 2049 GMT", 2524607999},
      {"Feb 29 00:00:00 2000 GMT", 951782400},   {"Jan 1 13:00:00 1975 GMT", 157813200},
      {"Jan  1 13:00:00 4096 GMT", 67090165200},
  };
  for (const auto& c : good) EXPECT_EQ(parseCertTime(c.text), (Time{c.seconds, 0})) << c.text;

  const char* invalid[] = {"", " GMT", "GMT", "Jan  1 13:00:00 1975", "Jan  1 13:00:00 1975 UTC"};
  for (const char* text : invalid) {
    try {
      parseCertTime(text);
      ADD_FAILURE() << text;
    } catch (const TimeParseError& e) {
      EXPECT_EQ(e.message(), "invalid certificate time") << text;
    }
  }
  const char* unmatched[] = {
      "Jan   1 13:00:00 1975 GMT",  // three spaces become two
      "Feb 30 00:00:00 2000 GMT",  "Feb 29 00:00:00 1900 GMT",  "Jan  1 24:00:00 1975 GMT",
      "Jan  1 13:60:00 1975 GMT",  "jan  1 13:00:00 1975 GMT",  "Jan  1 13:00:00 75 GMT",
      "Jan  1 13:00 1975 GMT",     "Jan 123 13:00:00 1975 GMT", "Jan  1 13:00:00 1975  GMT",
  };
  for (const char* text : unmatched) EXPECT_THROW(parseCertTime(text), TimeParseError) << text;
  try {
    parseCertTime("Jan  0 13:00:00 1975 GMT");
    ADD_FAILURE();
  } catch (const TimeParseError& e) {
    EXPECT_EQ(e.message(), "Failed to parse 'Jan 0 13:00:00 1975' with format 'MMM d HH:mm:ss yyyy'");
  }
}

TEST(PeerCertificate, GeneratedCertificateReadsBack) {
  const KeyPair kp = identity(1);
  const CertificateX509 der = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER);
  const P2pCertificate cert = parse(der.certificate);
  EXPECT_EQ(cert.validFrom, kDefaultValidFrom);
  EXPECT_EQ(cert.validTo, kDefaultValidTo);
  EXPECT_EQ(cert.extension.publicKey, getBytes(kp.pubkey).value());
  EXPECT_EQ(subjectCn(der.certificate), toString(peerIdOf(kp)));
  EXPECT_EQ(makeIssuerDN(kp), toString(peerIdOf(kp)));
  auto key = verifiedIdentityKey(cert);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, kp.pubkey);
  EXPECT_EQ(publicKey(cert), kp.pubkey);
  EXPECT_EQ(peerId(cert), peerIdOf(kp));

  // The private key is the certificate's.
  auto certKey = cert_new_key_t(der.privateKey);
  ASSERT_TRUE(certKey);
  EXPECT_EQ(cert_serialize_pubk(certKey.value(), cert_format_t::DER).value(), cert.pubKeyDer);
  cert_free_key(certKey.value());

  const CertificateX509 pem = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::PEM);
  BIO* cb = BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size()));
  BIO* kb = BIO_new_mem_buf(pem.privateKey.data(), static_cast<int>(pem.privateKey.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  EXPECT_EQ(std::string(pem.privateKey.begin(), pem.privateKey.begin() + 27), "-----BEGIN PRIVATE KEY-----");
  EVP_PKEY_free(k);
  X509_free(x);
  BIO_free(kb);
  BIO_free(cb);
}

TEST(PeerCertificate, TwoCertificatesOfOneIdentity) {
  const KeyPair kp = identity(2);
  const Bytes a = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER).certificate;
  const Bytes b = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER).certificate;
  const P2pCertificate ca = parse(a), cb = parse(b);
  EXPECT_NE(ca.pubKeyDer, cb.pubKeyDer);
  EXPECT_NE(ca.extension.signature, cb.extension.signature);
  EXPECT_EQ(ca.extension.publicKey, cb.extension.publicKey);
  EXPECT_EQ(subjectCn(a), subjectCn(b));
  EXPECT_EQ(verifiedIdentityKey(ca), verifiedIdentityKey(cb));
  EXPECT_TRUE(verifiedIdentityKey(ca));
}

TEST(PeerCertificate, WhatACertificateProves) {
  const KeyPair kp = identity(3);
  const Time from{1700000000, 0}, to{1800000000, 0};
  const P2pCertificate good = generated(kp, from, to);
  const P2pCertificate other = generated(kp, from, to);  // same identity, another certificate key
  const P2pCertificate stranger = generated(identity(4), from, to);
  const Time inside{1750000000, 0};

  Bytes ed25519{0x08, 0x01, 0x12, 0x20};
  ed25519.resize(36, 0x11);
  auto with = [&](auto change) {
    P2pCertificate c = good;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    P2pCertificate cert;
    Time now;
    bool proves;
  } cases[] = {
      {"at validFrom", good, from, true},
      {"just before validTo", good, {to.seconds - 1, 999999999}, true},
      {"at validTo", good, to, false},
      {"a nanosecond before validFrom", good, {from.seconds - 1, 999999999}, false},
      {"empty signature", with([](P2pCertificate& c) { c.extension.signature.clear(); }), inside, false},
      {"Ed25519 identity key", with([&](P2pCertificate& c) { c.extension.publicKey = ed25519; }), inside, false},
      {"identity key not protobuf", with([](P2pCertificate& c) {
         c.extension.publicKey = {0x02, 0x03};
       }),
       inside, false},
      {"signature over another certificate key",
       with([&](P2pCertificate& c) { c.extension.signature = other.extension.signature; }), inside, false},
      {"presented with another certificate key", with([&](P2pCertificate& c) { c.pubKeyDer = other.pubKeyDer; }),
       inside, false},
      {"another identity's signature",
       with([&](P2pCertificate& c) { c.extension.signature = stranger.extension.signature; }), inside, false},
      {"another identity's key", with([&](P2pCertificate& c) { c.extension.publicKey = stranger.extension.publicKey; }),
       inside, false},
      {"signature not DER", with([](P2pCertificate& c) {
         c.extension.signature = {0x30, 0x00};
       }),
       inside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = verifiedIdentityKey(c.cert, c.now);
    EXPECT_EQ(key.has_value(), c.proves);
    if (key) {
      EXPECT_EQ(*key, kp.pubkey);
    }
  }
  // At the wall clock: the default validity holds; one that ended in 2000
  // does not.
  EXPECT_TRUE(verifiedIdentityKey(generated(kp)));
  EXPECT_FALSE(verifiedIdentityKey(generated(kp, kDefaultValidFrom, Time{946684800, 0})));
}

TEST(PeerCertificate, SignatureMessage) {
  const Bytes spki(91, 0x5a);
  const Bytes msg = makeSignatureMessage(spki);
  ASSERT_EQ(msg.size(), 21u + 91u);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 21), "libp2p-tls-handshake:");
  EXPECT_EQ(Bytes(msg.begin() + 21, msg.end()), spki);
}

TEST(PeerCertificate, ParseErrors) {
  auto messageOf = [](const Bytes& der) -> std::string {
    try {
      parse(der);
    } catch (const CertificateParsingError& e) {
      EXPECT_EQ(e.parent() != nullptr, e.message().find("validity") != std::string::npos);
      return e.message();
    }
    return "parsed";
  };
  EXPECT_EQ(messageOf({}), "Failed to parse certificate: -14");
  EXPECT_EQ(messageOf(bytesOf("garbage")), "Failed to parse certificate: -32");
  EXPECT_EQ(messageOf(rawCertificate({})), "Failed to parse certificate: -34");
  RawCertOptions o;
  o.extValue = signedKey(Bytes{1}, Bytes{2});
  o.notAfter = "40960101130000";  // no zone: OpenSSL prints nothing
  EXPECT_EQ(messageOf(rawCertificate(o)), "Failed to parse certificate validity time: invalid certificate time");
  try {
    parse(rawCertificate(o));
  } catch (const CertificateParsingError& e) {
    try {
      std::rethrow_exception(e.parent());
    } catch (const TimeParseError& cause) {
      EXPECT_EQ(cause.message(), "invalid certificate time");
    }
  }
}

TEST(PeerCertificate, FailedGenerationNamesTheCause) {
  // A secp256k1 public key with a private key of another scheme: the common
  // name forms, the identity signature does not.
  KeyPair kp = identity(5);
  kp.seckey.scheme = PKScheme::Ed25519;
  try {
    generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::PEM);
    ADD_FAILURE();
  } catch (const IdentitySigningError& e) {
    EXPECT_EQ(e.message(), "Failed to sign the message with the identity key: SchemeError");
  }
  // Validity texts the toolkit cannot store.
  try {
    generateX509(identity(5), Time{-62167219201, 0}, kDefaultValidTo, EncodingFormat::DER);
    ADD_FAILURE();
  } catch (const CertificateCreationError& e) {
    EXPECT_EQ(e.message(), "Failed to generate certificate: -19");
  }
}

TEST(PeerCertificateDeathTest, PublicKeyOfAnUnverifiedCertificate) {
  P2pCertificate c;
  c.extension.publicKey = {0x01};
  EXPECT_DEATH(publicKey(c), "identity key does not decode: KeyError");
}
