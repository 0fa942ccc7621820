// The certificate toolkit: keys, signing requests, generated certificates
// read back with OpenSSL's own calls, and the codes of cert_parse on
// certificates built here with OpenSSL directly.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls_fixture.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"

using namespace zeze2r;
using namespace tlstest;
using svptest::toHex;

namespace {

struct KeyHolder {
  CertificateKey key;
  KeyHolder() : key(cert_generate_key().value()) {}
  ~KeyHolder() { cert_free_key(key); }
};

// An identity key in protobuf form (type 2, 33 bytes) and a signature of
// `n` bytes; the toolkit does not look inside either.
Bytes identBytes() {
  Bytes out{0x08, 0x02, 0x12, 0x21, 0x02};
  for (int i = 0; i < 32; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}
Bytes filler(size_t n, uint8_t v = 0xab) { return Bytes(n, v); }

CertResult<Bytes> generateWith(const CertificateKey* key, const Bytes& signature, const Bytes& ident,
                               cert_format_t format = cert_format_t::DER) {
  CertGenerateArgs args;
  args.key = key;
  args.signature = signature;
  args.identPubk = ident;
  args.cn = "16Uiu2HAm";
  args.validFrom = "19750101130000Z";
  args.validTo = "40960101130000Z";
  args.format = format;
  return cert_generate(args);
}

// 0 for a value, else the code; reading the wrong side would end the test.
template <class T>
CertError codeOf(const CertResult<T>& r) {
  return r.isOk() ? 0 : r.error();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
std::unique_ptr<X509, X509Free> readDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

TEST(CertificateToolkit, TheExtensionIdentifierIsRegisteredOnce) {
  const int32_t nid = ensure_zeze2r_oid().value();
  EXPECT_GT(nid, 0);
  EXPECT_EQ(ensure_zeze2r_oid().value(), nid);
  EXPECT_EQ(OBJ_txt2nid(kZeze2rOid), nid);
  EXPECT_STREQ(OBJ_nid2sn(nid), "zeze2r_tls");
  EXPECT_STREQ(OBJ_nid2ln(nid), "zeze2r TLS extension");
}

TEST(CertificateToolkit, KeysLoadAndWrite) {
  KeyHolder k;
  const Bytes spki = cert_serialize_pubk(k.key, cert_format_t::DER).value();
  // SubjectPublicKeyInfo of an uncompressed P-256 point (RFC 5480).
  EXPECT_EQ(toHex(Bytes(spki.begin(), spki.begin() + 27)), "3059301306072a8648ce3d020106082a8648ce3d03010703420004");
  EXPECT_EQ(spki.size(), 91u);

  // The private key's own structure (SEC 1) loads back to the same key.
  const Bytes der = cert_serialize_privk(k.key, cert_format_t::DER).value();
  auto loaded = cert_new_key_t(der);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(cert_serialize_pubk(loaded.value(), cert_format_t::DER).value(), spki);
  cert_free_key(loaded.value());

  // PEM is unencrypted PKCS#8, as OpenSSL reads it; its DER loads too.
  const Bytes pem = cert_serialize_privk(k.key, cert_format_t::PEM).value();
  const std::string text(pem.begin(), pem.end());
  EXPECT_EQ(text.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << text;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* read = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(spkiOf(read), spki);
  unsigned char* p8 = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(read);
  const int p8len = i2d_PKCS8_PRIV_KEY_INFO(info, &p8);
  auto fromP8 = cert_new_key_t(Bytes(p8, p8 + p8len));
  ASSERT_TRUE(fromP8);
  EXPECT_EQ(cert_serialize_pubk(fromP8.value(), cert_format_t::DER).value(), spki);
  cert_free_key(fromP8.value());
  OPENSSL_free(p8);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(read);

  EXPECT_EQ(codeOf(cert_new_key_t({})), -1);
  EXPECT_EQ(codeOf(cert_new_key_t(bytesOf("no private key"))), -11);
  EXPECT_EQ(codeOf(cert_serialize_privk(CertificateKey{}, cert_format_t::PEM)), -1);
  EXPECT_EQ(codeOf(cert_serialize_pubk(CertificateKey{}, cert_format_t::DER)), -1);
  EXPECT_EQ(ERR_peek_error(), 0u) << "a failure left errors on OpenSSL's queue";
}

TEST(CertificateToolkit, SigningRequests) {
  KeyHolder k;
  const std::string label63(63, 'a');
  std::string longest;  // 253 characters in labels of 63
  while (longest.size() + 64 <= 253) longest += label63 + ".";
  longest += std::string(253 - longest.size(), 'b');
  ASSERT_EQ(longest.size(), 253u);
  struct Case {
    std::string cn;
    bool withKey;
    CertError code;  // 0: made, with exactly the one entry DNS:<cn>
  } cases[] = {
      {"a.b.", true, 0},
      {"example.com", true, 0},
      {label63 + ".b", true, 0},
      {longest, true, 0},
      // Built as a value: the comma and "IP:" stay inside the one name.
      {"a.b,IP:1.2.3.4", true, 0},
      {"a..b", true, -50},
      {".a", true, -50},
      {"a..", true, -50},
      {label63 + "a.b", true, -49},
      {std::string(254, 'a'), true, -48},  // before any label is looked at
      {"", true, -51},
      {"example.com", false, -46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn.substr(0, 40));
    auto req = cert_signing_req(c.cn, c.withKey ? k.key : CertificateKey{});
    if (c.code != 0) {
      EXPECT_EQ(codeOf(req), c.code);
      continue;
    }
    ASSERT_TRUE(req) << codeOf(req);
    const unsigned char* p = req.value().data();
    X509_REQ* r = d2i_X509_REQ(nullptr, &p, static_cast<long>(req.value().size()));
    ASSERT_NE(r, nullptr);
    EVP_PKEY* pub = X509_REQ_get_pubkey(r);
    EXPECT_EQ(X509_REQ_verify(r, pub), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(r)), 0);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(r);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    int type = 0;
    auto* value = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
    EXPECT_EQ(type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
              c.cn);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EVP_PKEY_free(pub);
    X509_REQ_free(r);
  }
}

TEST(CertificateToolkit, GenerateRefusesMissingInputsBeforeMakingAnything) {
  KeyHolder k;
  EXPECT_EQ(codeOf(generateWith(nullptr, {}, {})), -1);
  const CertificateKey none;
  EXPECT_EQ(codeOf(generateWith(&none, filler(8), identBytes())), -1);
  EXPECT_EQ(codeOf(generateWith(&k.key, {}, identBytes())), -10);
  EXPECT_EQ(codeOf(generateWith(&k.key, filler(8), {})), -10);
}

TEST(CertificateToolkit, GeneratedCertificateAsOpenSslReadsIt) {
  KeyHolder k;
  const Bytes sig = filler(70);
  const Bytes der = generateWith(&k.key, sig, identBytes()).value();
  auto x = readDer(der);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), 2);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  EXPECT_EQ(X509_verify(x.get(), pub), 1) << "self-signature";
  EXPECT_EQ(spkiOf(pub), cert_serialize_pubk(k.key, cert_format_t::DER).value());
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "16Uiu2HAm");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 1);
  const ASN1_TIME* nb = X509_get0_notBefore(x.get());
  EXPECT_EQ(ASN1_STRING_type(nb), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(nb)), ASN1_STRING_length(nb)),
            "19750101130000Z");
  ASSERT_EQ(X509_get_ext_count(x.get()), 1);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), 0)), 0);
  EXPECT_EQ(extensionValueOf(der), signedKey(identBytes(), sig));
  // Positive, at most 20 bytes of value (21 with the sign byte), its own per
  // certificate.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
  EXPECT_LE(ASN1_STRING_length(serial), 21);
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);
  auto y = readDer(generateWith(&k.key, sig, identBytes()).value());
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(y.get())), 0);

  const Bytes pem = generateWith(&k.key, sig, identBytes(), cert_format_t::PEM).value();
  EXPECT_EQ(std::string(pem.begin(), pem.begin() + 28), "-----BEGIN CERTIFICATE-----\n");
  auto parsed = cert_parse(pem, cert_format_t::PEM);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value().signature, sig);
}

TEST(CertificateToolkit, ExtensionSequenceLengthForms) {
  KeyHolder k;
  // Identity key octet string: 2 + 37 bytes. Signature octet string: 2 + n
  // below 128 bytes, 3 + n up to 255.
  struct Case {
    size_t sigLen;
    const char* head;  // tag and length of the SEQUENCE
    size_t content;
  } cases[] = {
      {1, "302a", 42},      {86, "307f", 127},    {87, "308180", 128},    {125, "3081a6", 166},
      {128, "3081aa", 170}, {213, "3081ff", 255}, {214, "30820100", 256}, {300, "30820157", 343},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigLen);
    const Bytes sig = filler(c.sigLen, static_cast<uint8_t>(c.sigLen));
    const Bytes der = generateWith(&k.key, sig, identBytes()).value();
    const Bytes value = extensionValueOf(der);
    const std::string head = c.head;
    EXPECT_EQ(toHex(Bytes(value.begin(), value.begin() + static_cast<long>(head.size() / 2))), head);
    EXPECT_EQ(value.size(), head.size() / 2 + c.content);
    EXPECT_EQ(value, signedKey(identBytes(), sig));
    auto back = cert_parse(der, cert_format_t::DER);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().signature, sig);
    EXPECT_EQ(back.value().identPubk, identBytes());
  }
}

TEST(CertificateToolkit, ParseCodes) {
  const Bytes key = identBytes();
  const Bytes sig = filler(71);
  const Bytes empty;
  struct Case {
    const char* name;
    std::optional<Bytes> extValue;
    CertError code;
  } cases[] = {
      {"no extension", std::nullopt, -34},
      {"empty extension value", empty, -10},
      {"an OCTET STRING, not a SEQUENCE", tlv(0x04, key), -36},
      {"bytes after the SEQUENCE", cat({signedKey(key, sig), Bytes{0x00}}), -36},
      {"a SEQUENCE cut short", Bytes{0x30, 0x05, 0x04, 0x01}, -36},
      {"three elements", tlv(0x30, cat({tlv(0x04, key), tlv(0x04, sig), tlv(0x04, sig)})), -37},
      {"one element", tlv(0x30, tlv(0x04, key)), -37},
      {"no elements", Bytes{0x30, 0x00}, -37},
      {"an INTEGER first", tlv(0x30, cat({tlv(0x02, Bytes{0x05}), tlv(0x04, sig)})), -38},
      {"an INTEGER second", tlv(0x30, cat({tlv(0x04, key), tlv(0x02, Bytes{0x05})})), -38},
      {"an empty key first", signedKey(empty, sig), -10},
      {"an empty signature second", signedKey(key, empty), -10},
      {"a NULL first, an empty second", tlv(0x30, cat({Bytes{0x05, 0x00}, tlv(0x04, empty)})), -38},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCertOptions o;
    o.extValue = c.extValue;
    EXPECT_EQ(codeOf(cert_parse(rawCertificate(o), cert_format_t::DER)), c.code);
  }

  EXPECT_EQ(codeOf(cert_parse({}, cert_format_t::DER)), -14);
  EXPECT_EQ(codeOf(cert_parse(bytesOf("not a certificate"), cert_format_t::DER)), -32);
  EXPECT_EQ(codeOf(cert_parse(bytesOf("-----BEGIN CERTIFICATE-----\n"), cert_format_t::PEM)), -32);

  Pkey certKey = p256Key();
  RawCertOptions o;
  o.extValue = signedKey(key, sig);
  o.key = certKey.get();
  const Bytes good = rawCertificate(o);
  auto parsed = cert_parse(good, cert_format_t::DER);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value().identPubk, key);
  EXPECT_EQ(parsed.value().signature, sig);
  EXPECT_EQ(parsed.value().certPubk, spkiOf(certKey.get()));
  EXPECT_EQ(parsed.value().validFrom, "Jan  1 13:00:00 1975 GMT");
  EXPECT_EQ(parsed.value().validTo, "Jan  1 13:00:00 4096 GMT");

  // The key is taken as the certificate's bytes, not decoded: an algorithm
  // OpenSSL does not know still parses (the TLS library would refuse such a
  // key in the handshake).
  RawCertOptions unknown = o;
  unknown.spkiAlgorithm = "1.3.6.1.4.1.99999.1";
  auto odd = cert_parse(rawCertificate(unknown), cert_format_t::DER);
  ASSERT_TRUE(odd);
  // SEQUENCE { SEQUENCE { OID 1.3.6.1.4.1.99999.1 (99999 = 6, 13, 31 in base 128) },
  //            BIT STRING, no unused bits, 04 01 02 }
  EXPECT_EQ(toHex(odd.value().certPubk),
            "3013"
            "300b"
            "0609"
            "2b06010401868d1f01"
            "0304"
            "00"
            "040102");

  // Every truncation, a byte more, and a length claiming more than there is.
  for (size_t n = 1; n < good.size(); ++n)
    ASSERT_EQ(codeOf(cert_parse(Bytes(good.begin(), good.begin() + static_cast<long>(n)), cert_format_t::DER)), -32)
        << n;
  EXPECT_EQ(codeOf(cert_parse(cat({good, Bytes{0x00}}), cert_format_t::DER)), -32);
  ASSERT_EQ(good[1], 0x82);  // a two-byte length
  Bytes oversized = good;
  oversized[3] = static_cast<uint8_t>(oversized[3] + 1);
  EXPECT_EQ(codeOf(cert_parse(oversized, cert_format_t::DER)), -32);
  // Lengths in BER forms (longer than needed, indefinite) are not DER, but
  // OpenSSL reads them and the fields are the same; nothing is checked on
  // the outer encoding, whose bytes no signature here covers.
  Bytes longer{0x30, 0x83, 0x00, good[2], good[3]};
  longer.insert(longer.end(), good.begin() + 4, good.end());
  auto lenient = cert_parse(longer, cert_format_t::DER);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient.value().signature, sig);
  Bytes indefinite{0x30, 0x80};
  indefinite.insert(indefinite.end(), good.begin() + 4, good.end());
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  auto berIndefinite = cert_parse(indefinite, cert_format_t::DER);
  ASSERT_TRUE(berIndefinite);
  EXPECT_EQ(berIndefinite.value().certPubk, parsed.value().certPubk);
  // Without its end-of-contents bytes it is cut short.
  EXPECT_EQ(codeOf(cert_parse(Bytes(indefinite.begin(), indefinite.end() - 2), cert_format_t::DER)), -32);
  EXPECT_EQ(ERR_peek_error(), 0u) << "a failure left errors on OpenSSL's queue";
}

TEST(CertificateToolkit, UnprintableTimesGiveEmptyTexts) {
  RawCertOptions o;
  o.extValue = signedKey(identBytes(), filler(3));
  o.notBefore = "19750101130000";  // no zone
  auto parsed = cert_parse(rawCertificate(o), cert_format_t::DER);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed.value().validFrom, "");
  EXPECT_EQ(parsed.value().validTo, "Jan  1 13:00:00 4096 GMT");
}
