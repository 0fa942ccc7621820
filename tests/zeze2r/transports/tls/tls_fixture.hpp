#pragma once
// Fixtures of the TLS certificate and context tests: identity keys,
// certificates built with OpenSSL directly (so a test of the toolkit does
// not read what the toolkit itself wrote), log capture at TRACE, and
// drivers of GnuTLS handshakes over socket pairs and loopback sockets.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quic_engine/tls/tlscontext.hpp"
#include "strelko/topics.hpp"
#include "support/support.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/transports/tls/certificate.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"

namespace tlstest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A secp256k1 identity made from a seed byte.
inline zeze2r::KeyPair identity(uint8_t seed) {
  uint8_t raw[32] = {};
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  auto sk = zeze2r::PrivateKey::fromRaw(raw).value();
  return zeze2r::KeyPair{sk, zeze2r::getPublicKey(sk).value()};
}

inline zeze2r::PeerId peerIdOf(const zeze2r::KeyPair& kp) { return zeze2r::PeerId::init(kp.pubkey).value(); }

// What `f` logs at TRACE.
inline std::string traceLines(const std::function<void()>& f) {
  auto& level = strelko::runtimeConfig.globalLogLevel;
  const auto before = level.load();
  level.store(strelko::LogLevel::TRACE);
  std::string out = svptest::captureFd(STDOUT_FILENO, f);
  level.store(before);
  return out;
}

inline size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---- certificates built with OpenSSL alone ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Pkey p256Key() { return Pkey(EVP_EC_gen("P-256")); }

inline Bytes spkiOf(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(key, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

struct RawCertOptions {
  std::optional<Bytes> extValue;  // content of the peer extension; none: no extension
  std::string notBefore = "19750101130000Z";
  std::string notAfter = "40960101130000Z";
  EVP_PKEY* key = nullptr;    // a fresh P-256 key when null
  std::string spkiAlgorithm;  // when set, the SubjectPublicKeyInfo names this algorithm instead
};

// A self-signed certificate, DER.
inline Bytes rawCertificate(const RawCertOptions& o) {
  Pkey own;
  EVP_PKEY* key = o.key;
  if (key == nullptr) {
    own = p256Key();
    key = own.get();
  }
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, name);
  X509_NAME_free(name);
  // A time without the final Z is stored as given, which OpenSSL's own
  // setter would refuse.
  auto setTime = [&](const std::string& text, int (*set)(X509*, const ASN1_TIME*)) {
    ASN1_TIME* t = ASN1_STRING_type_new(V_ASN1_GENERALIZEDTIME);
    if (!text.empty() && text.back() == 'Z') ASN1_TIME_set_string(t, text.c_str());
    else ASN1_STRING_set(t, text.data(), static_cast<int>(text.size()));
    set(x, t);
    ASN1_TIME_free(t);
  };
  setTime(o.notBefore, X509_set1_notBefore);
  setTime(o.notAfter, X509_set1_notAfter);
  X509_set_pubkey(x, key);
  if (!o.spkiAlgorithm.empty()) {
    static const unsigned char bits[] = {0x04, 0x01, 0x02};
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, sizeof bits));
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj(o.spkiAlgorithm.c_str(), 1), V_ASN1_UNDEF, nullptr,
                           copy, sizeof bits);
  }
  if (o.extValue) {
    ASN1_OBJECT* obj = OBJ_txt2obj(zeze2r::kZeze2rOid, 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, o.extValue->data(), static_cast<int>(o.extValue->size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(obj);
  }
  X509_sign(x, key, EVP_sha256());
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  X509_free(x);
  return out;
}

// DER of one TLV with a definite length in its shortest form.
inline Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes signedKey(const Bytes& publicKey, const Bytes& signature) {
  return tlv(0x30, cat({tlv(0x04, publicKey), tlv(0x04, signature)}));
}

// The extension value of a certificate, read with OpenSSL.
inline Bytes extensionValueOf(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return {};
  ASN1_OBJECT* obj = OBJ_txt2obj(zeze2r::kZeze2rOid, 1);
  const int at = X509_get_ext_by_OBJ(x, obj, -1);
  ASN1_OBJECT_free(obj);
  Bytes out;
  if (at >= 0) {
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, at));
    out.assign(ASN1_STRING_get0_data(v), ASN1_STRING_get0_data(v) + ASN1_STRING_length(v));
  }
  X509_free(x);
  return out;
}

// A certificate made by the toolkit directly, for values generateX509
// never writes (another identity scheme, a foreign signature, any times).
struct ToolkitCert {
  Bytes der;
  Bytes pem;
  Bytes keyPem;
};
inline ToolkitCert toolkitCertificate(const Bytes& identPubk, const Bytes& signature,
                                      const std::string& validFrom = "19750101130000Z",
                                      const std::string& validTo = "40960101130000Z") {
  auto key = zeze2r::cert_generate_key().value();
  zeze2r::CertGenerateArgs args;
  args.key = &key;
  args.signature = signature;
  args.identPubk = identPubk;
  args.cn = "test";
  args.validFrom = validFrom;
  args.validTo = validTo;
  ToolkitCert out;
  args.format = zeze2r::cert_format_t::DER;
  out.der = zeze2r::cert_generate(args).value();
  args.format = zeze2r::cert_format_t::PEM;
  out.pem = zeze2r::cert_generate(args).value();
  out.keyPem = zeze2r::cert_serialize_privk(key, zeze2r::cert_format_t::PEM).value();
  zeze2r::cert_free_key(key);
  return out;
}

// A peer's certificate and key as a TLS configuration takes them.
struct Credentials {
  Bytes certificate;  // PEM
  Bytes key;          // PEM
};
inline Credentials credentialsOf(const zeze2r::KeyPair& kp, zeze2r::Time from = zeze2r::kDefaultValidFrom,
                                 zeze2r::Time to = zeze2r::kDefaultValidTo) {
  auto c = zeze2r::generateX509(kp, from, to, zeze2r::EncodingFormat::PEM);
  return {c.certificate, c.privateKey};
}

inline Bytes pemToDer(const Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  Bytes out(buf, buf + n);
  OPENSSL_free(buf);
  X509_free(x);
  BIO_free(bio);
  return out;
}

// ---- handshakes ----

struct SideResult {
  int rc = 1;              // gnutls_handshake's last answer (0: done)
  int alertReceived = -1;  // the fatal alert the peer sent, when one came
  std::string alpn;        // the negotiated protocol
  bool finished() const { return rc == 0 || (rc < 0 && gnutls_error_is_fatal(rc)); }
};

inline void collectAlpn(gnutls_session_t s, SideResult& r) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(s, &p) == 0) r.alpn.assign(reinterpret_cast<char*>(p.data), p.size);
}

// One step of a handshake; a fatal error sends the alert GnuTLS picks.
inline void step(gnutls_session_t s, SideResult& r) {
  r.rc = gnutls_handshake(s);
  if (r.rc == 0) {
    collectAlpn(s, r);
  } else if (gnutls_error_is_fatal(r.rc)) {
    if (r.rc == GNUTLS_E_FATAL_ALERT_RECEIVED) r.alertReceived = gnutls_alert_get(s);
    else gnutls_alert_send_appropriate(s, r.rc);
  }
}

struct PairResult {
  SideResult client;
  SideResult server;
  bool exchanged = false;  // a byte went each way after the handshake
};

// Both sessions over a socket pair, driven in this thread to their end.
inline PairResult handshakePair(gnutls_session_t client, gnutls_session_t server) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  gnutls_transport_set_int(client, fds[0]);
  gnutls_transport_set_int(server, fds[1]);
  PairResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(r.client.finished() && r.server.finished()) && std::chrono::steady_clock::now() < deadline) {
    if (!r.client.finished()) step(client, r.client);
    if (!r.server.finished()) step(server, r.server);
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    ::poll(p, 2, 10);
  }
  EXPECT_TRUE(r.client.finished() && r.server.finished()) << "handshake did not end";
  // A side that finished while the other failed reads the other's alert.
  auto readBack = [&](gnutls_session_t s, SideResult& side, int fd) {
    char b = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = gnutls_record_recv(s, &b, 1);
      if (n == 1) return true;
      if (n == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        side.alertReceived = gnutls_alert_get(s);
        return false;
      }
      if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return false;
  };
  if (r.client.rc == 0 && r.server.rc == 0) {
    const char b = 'x';
    gnutls_record_send(client, &b, 1);
    gnutls_record_send(server, &b, 1);
    const bool a = readBack(server, r.server, fds[1]);
    const bool c = readBack(client, r.client, fds[0]);
    r.exchanged = a && c;
  } else if (r.client.rc == 0) {
    readBack(client, r.client, fds[0]);
  } else if (r.server.rc == 0) {
    readBack(server, r.server, fds[1]);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return r;
}

// One session over a connected blocking socket (a peer in another
// process), with a time limit on every read and write.
inline SideResult handshakeOn(gnutls_session_t s, int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  gnutls_transport_set_int(s, fd);
  SideResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do step(s, r);
  while (!r.finished() && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(r.finished()) << "handshake did not end";
  return r;
}

}  // namespace tlstest
