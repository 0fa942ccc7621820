// The peer certificate and the TLS 1.3 context, each beside the library
// work it cannot avoid, on the same inputs:
//   BM_CertGenerateVerify  vs BM_OpenSslX509SignVerify
//       (make a certificate and its key for an identity, DER, then read it
//       back and check the identity it proves; the baseline makes the same
//       certificate with OpenSSL's calls directly, signs the identity
//       message with libsecp256k1 and verifies that signature, without
//       reading the certificate back: the reading is all overhead here)
//   BM_Tls13Handshake      vs BM_GnutlsHandshakeBare
//       (our client and server set-ups over a socket pair, each checking
//       the other's certificate, against the same two GnuTLS sessions with
//       the same keys, priority and ALPN and no verify function; both
//       driven in one thread)

#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench_main.hpp"
#include "hashes/sha2.hpp"
#include "quic_engine/tls/tlscontext.hpp"
#include "secp256k1/secp256k1.hpp"
#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"
#include "zeze2r/transports/tls/certificatechecks.hpp"

namespace {

using namespace zeze2r;
using namespace quic_engine;
using Bytes = std::vector<uint8_t>;

// Repeating one byte 32 times gives the same secp256k1 key on every run, and different seeds give
// different identities. The seed must form a valid private scalar: 0, for example, would not.
KeyPair identity(uint8_t seed) {
  auto sk = PrivateKey::fromRaw(Bytes(32, seed)).value();
  return KeyPair{sk, getPublicKey(sk).value()};
}

// Inside the default validity.
constexpr Time kNow{1800000000, 0};

// The identity key is made before the loop, so an iteration times the fresh certificate key, the
// signatures, the encoding, the parse and the check, but not the creation of the identity.
void BM_CertGenerateVerify(benchmark::State& state) {
  const KeyPair kp = identity(0x5A);
  for (auto _ : state) {
    const CertificateX509 made = generateX509(kp, kDefaultValidFrom, kDefaultValidTo, EncodingFormat::DER);
    const P2pCertificate cert = parse(made.certificate);
    // The time is passed in as a constant, so the validity check does not depend on the machine's
    // clock.
    auto key = verifiedIdentityKey(cert, kNow);
    if (!key) state.SkipWithError("not verified");
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(made.privateKey.data());
  }
}
BENCHMARK(BM_CertGenerateVerify)->Unit(benchmark::kMicrosecond);

// With a null buffer pointer, i2d_PUBKEY allocates the output itself and returns its length. The
// bytes are copied into the vector, so the OpenSSL buffer is released here and the caller owns
// only the copy.
Bytes i2dPubkey(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

void BM_OpenSslX509SignVerify(benchmark::State& state) {
  const KeyPair kp = identity(0x5A);
  const Bytes identPubk = getBytes(kp.pubkey).value();
  const std::string cn = makeIssuerDN(kp);
  // The extension's object identifier needs a NID before X509_EXTENSION_create_by_NID can use it.
  // It is looked up once, outside the timed loop.
  const int nid = ensure_zeze2r_oid().value();
  for (auto _ : state) {
    // Make: key, identity signature, certificate, both encoded.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    // The signed message is the prefix followed by the DER public key of the certificate, which
    // binds the identity to this particular certificate key. Verification below reuses this same
    // buffer.
    Bytes message(kSignaturePrefix.begin(), kSignaturePrefix.end());
    const Bytes spki = i2dPubkey(key);
    message.insert(message.end(), spki.begin(), spki.end());
    const auto sig = secp256k1::sign(kp.seckey.skkey, hashes::sha256::digest(message).data);
    // 72 bytes hold the longest DER form of such a signature: 2 for the SEQUENCE header plus two
    // INTEGERs of 2 + 33 bytes each.
    uint8_t sigBuf[72];
    // toDer fills sigBuf and returns the length while the arguments are evaluated, so the vector
    // copies finished bytes and exactly as many as were written.
    const Bytes sigDer(sigBuf, sigBuf + sig.toDer(sigBuf));
    X509* x = X509_new();
    // Extensions are allowed only in version 3 certificates, and one is added below.
    X509_set_version(x, X509_VERSION_3);
    unsigned char serial[20];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // Converts into the serial number object that the certificate already owns, so only the BIGNUM
    // has to be freed.
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Subject and issuer are the same name because the certificate is self-signed. Both setters
    // copy it, so a single free of the original follows.
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    ASN1_TIME* t = ASN1_TIME_new();
    ASN1_TIME_set_string(t, "19750101130000Z");
    // The set1 call copies the time, which lets the same ASN1_TIME be overwritten for the end
    // date.
    X509_set1_notBefore(x, t);
    ASN1_TIME_set_string(t, "40960101130000Z");
    X509_set1_notAfter(x, t);
    ASN1_TIME_free(t);
    X509_set_pubkey(x, key);
    // Both strings are short: one length byte each, and for the SEQUENCE.
    Bytes value{0x30, static_cast<uint8_t>(4 + identPubk.size() + sigDer.size()), 0x04,
                static_cast<uint8_t>(identPubk.size())};
    // The value is a SEQUENCE of two OCTET STRINGs, key then signature. The 4 in its length counts
    // their two tags and two length bytes: a 37-byte key and a 70-byte signature give 4 + 37 + 70
    // = 111. The one-byte form holds only up to 127.
    value.insert(value.end(), identPubk.begin(), identPubk.end());
    value.push_back(0x04);
    value.push_back(static_cast<uint8_t>(sigDer.size()));
    value.insert(value.end(), sigDer.begin(), sigDer.end());
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    // The 0 marks the extension as not critical. The extension copies the octet string and
    // X509_add_ext copies the extension, so both local objects are freed afterwards.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    // Signing comes after every field and the extension are set, because the signature covers them
    // all; a later change would invalidate it.
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // As der starts null, OpenSSL allocates the buffer. It is independent of the X509 object and
    // stays allocated until the end of the iteration.
    const int derLen = i2d_X509(x, &der);
    unsigned char* priv = nullptr;
    const int privLen = i2d_PrivateKey(key, &priv);
    benchmark::DoNotOptimize(privLen);
    OPENSSL_free(priv);
    X509_free(x);
    EVP_PKEY_free(key);

    // The check: the identity key and the signature from their bytes, the
    // signature over the same message.
    auto identityKey = secp256k1::SkPublicKey::fromRaw(std::span<const uint8_t>(identPubk).subspan(4));
    auto parsedSig = secp256k1::SkSignature::fromDer(sigDer);
    // The short circuit keeps value() from being read unless both parses succeeded. The digest is
    // computed again here, so the verifying side pays for its own hash.
    const bool ok = identityKey && parsedSig &&
                    secp256k1::verify(parsedSig.value(), hashes::sha256::digest(message).data, identityKey.value());
    if (!ok) state.SkipWithError("not verified");
    benchmark::DoNotOptimize(derLen);
    OPENSSL_free(der);
  }
}
BENCHMARK(BM_OpenSslX509SignVerify)->Unit(benchmark::kMicrosecond);

// Both sessions over one socket pair, each called in turn until both are
// through.
bool drive(gnutls_session_t client, gnutls_session_t server) {
  int fds[2];
  // Both sessions share one thread, so the sockets must not block: a blocking read would wait for
  // a peer that cannot run until the call returns.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return false;
  gnutls_transport_set_int(client, fds[0]);
  gnutls_transport_set_int(server, fds[1]);
  bool cDone = false, sDone = false, ok = true;
  // A call that runs out of input returns a non-fatal code such as GNUTLS_E_AGAIN, and the turn
  // passes to the other side. A finished side is not called again, and a fatal code ends the loop
  // at once, so ok is still true at the end only if both sides finished.
  while (ok && !(cDone && sDone)) {
    if (!cDone) {
      const int rc = gnutls_handshake(client);
      cDone = rc == 0;
      ok = rc == 0 || !gnutls_error_is_fatal(rc);
    }
    if (ok && !sDone) {
      const int rc = gnutls_handshake(server);
      sDone = rc == 0;
      ok = rc == 0 || !gnutls_error_is_fatal(rc);
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

// Two different identities, in PEM because bareCredentials loads them in that format. Both
// handshake benchmarks build this before their loops, so certificate creation is not timed.
struct Peers {
  CertificateX509 client = generateX509(identity(1), kDefaultValidFrom, kDefaultValidTo, EncodingFormat::PEM);
  CertificateX509 server = generateX509(identity(2), kDefaultValidFrom, kDefaultValidTo, EncodingFormat::PEM);
};

void BM_Tls13Handshake(benchmark::State& state) {
  const Peers peers;
  // One verifier serves both contexts. The contexts are also built once, so an iteration covers
  // creating two sessions, the handshake and releasing the sessions.
  auto verifier = CustomCertificateVerifier::init(certificateVerifier);
  auto client = setupSSLContext(TlsRole::Client, TLSConfig::init(peers.client.certificate, peers.client.privateKey,
                                                                 {std::string(kP2pAlpn)}, verifier));
  auto server = setupSSLContext(TlsRole::Server, TLSConfig::init(peers.server.certificate, peers.server.privateKey,
                                                                 {std::string(kP2pAlpn)}, verifier));
  for (auto _ : state) {
    auto c = client->newSession();
    auto s = server->newSession();
    if (!drive(c->session(), s->session())) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_Tls13Handshake)->Unit(benchmark::kMicrosecond);

// The caller owns the returned credentials and must free them after the sessions that use them are
// gone.
gnutls_certificate_credentials_t bareCredentials(const CertificateX509& c) {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_certificate_allocate_credentials(&cred);
  // gnutls_datum_t has no const pointer, hence the casts. The datums only point into c, which must
  // stay alive during the import.
  const gnutls_datum_t cert{const_cast<unsigned char*>(c.certificate.data()),
                            static_cast<unsigned>(c.certificate.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(c.privateKey.data()), static_cast<unsigned>(c.privateKey.size())};
  gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  return cred;
}

gnutls_session_t bareSession(unsigned flags, gnutls_priority_t prio, gnutls_certificate_credentials_t cred,
                             const gnutls_datum_t* alpn, unsigned alpnFlags) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, flags);
  gnutls_priority_set(s, prio);
  // The session keeps a pointer to the credentials, not a copy, so they must outlive it.
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_alpn_set_protocols(s, alpn, 1, alpnFlags);
  return s;
}

void BM_GnutlsHandshakeBare(benchmark::State& state) {
  const Peers peers;
  auto clientCred = bareCredentials(peers.client);
  auto serverCred = bareCredentials(peers.server);
  gnutls_priority_t prio = nullptr;
  // The order inside the string matters: each group is first emptied with -ALL, then the wanted
  // entries are added back.
  gnutls_priority_init(&prio,
                       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:"
                       "%SERVER_PRECEDENCE",
                       nullptr);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kP2pAlpn.data())),
                            static_cast<unsigned>(kP2pAlpn.size())};
  for (auto _ : state) {
    gnutls_session_t c = bareSession(GNUTLS_CLIENT, prio, clientCred, &alpn, 0);
    gnutls_session_t s =
        bareSession(GNUTLS_SERVER, prio, serverCred, &alpn, GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY);
    // A TLS server does not ask for a client certificate by default. Requiring one keeps this
    // handshake mutual, like the one it is compared with.
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    if (!drive(c, s)) state.SkipWithError("handshake failed");
    // Sessions are released in each iteration, before the shared priority and credentials are
    // freed after the loop.
    gnutls_deinit(c);
    gnutls_deinit(s);
  }
  gnutls_priority_deinit(prio);
  gnutls_certificate_free_credentials(clientCred);
  gnutls_certificate_free_credentials(serverCred);
}
BENCHMARK(BM_GnutlsHandshakeBare)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
