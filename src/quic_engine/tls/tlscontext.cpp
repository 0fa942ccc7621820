/*
 * Prepares GnuTLS for QUIC handshakes and routes the decision on the peer's certificate to a
 * CertificateVerifier. setupSSLContext loads credentials, priorities and ALPN names once into a
 * context, and newSession applies them to each connection's session. During the handshake GnuTLS
 * calls verifyCertificate, which finds its TlsSession through the session pointer, collects the
 * peer's chain and server name and asks the verifier. Each session holds its context by
 * shared_ptr, since GnuTLS keeps using the context's credentials. Set-up failures go to fatal,
 * while failures during verification become error codes.
 */
#include "quic_engine/tls/tlscontext.hpp"

#include <gnutls/x509.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>

#include "results/errors.hpp"
#include "strelko/log.hpp"
#include "utils/asciitext.hpp"

namespace quic_engine {

namespace {

// TLS 1.3 alone; the two signature schemes peers sign with; the server's
// cipher order decides.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:+SIGN-ECDSA-SECP256R1-SHA256:%SERVER_PRECEDENCE";

// Every refusal of a certificate; GnuTLS sends bad_certificate for it.
constexpr int kRefused = GNUTLS_E_CERTIFICATE_ERROR;
// No record or no verifier: internal_error.
constexpr int kNoVerifier = GNUTLS_E_INTERNAL_ERROR;

[[noreturn]] void fatal(std::string_view message) { results::raiseAssertionDefect(message); }

// Borrows the bytes without copying, so the vector must outlive the datum; the cast is there
// because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(const std::vector<uint8_t>& bytes) {
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Loads the configuration's certificate and key into the credentials.
void useCertificate(gnutls_certificate_credentials_t credentials, const TLSConfig& config) {
  // Every failure below releases the handles made so far before it calls fatal.
  gnutls_x509_privkey_t key = nullptr;
  if (gnutls_x509_privkey_init(&key) < 0) fatal("could not convert certificate to pkey: could not create pkey bio");
  const gnutls_datum_t keyPem = datum(config.key);
  if (gnutls_x509_privkey_import2(key, &keyPem, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    gnutls_x509_privkey_deinit(key);
    fatal("could not convert certificate to pkey: could not parse private key");
  }
  gnutls_x509_crt_t cert = nullptr;
  if (gnutls_x509_crt_init(&cert) < 0) {
    gnutls_x509_privkey_deinit(key);
    fatal("could not convert certificate to x509: could not create x509 bio");
  }
  const gnutls_datum_t certPem = datum(config.certificate);
  if (gnutls_x509_crt_import(cert, &certPem, GNUTLS_X509_FMT_PEM) < 0) {
    gnutls_x509_crt_deinit(cert);
    gnutls_x509_privkey_deinit(key);
    fatal("could not convert certificate to x509: could not parse x509 certificate");
  }
  // The credentials keep copies of both.
  const int used = gnutls_certificate_set_x509_key(credentials, &cert, 1, key);
  // Released before the result is examined, so the error paths and success alike free them.
  gnutls_x509_crt_deinit(cert);
  gnutls_x509_privkey_deinit(key);
  if (used == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) fatal("cant use private key with certificate");
  if (used < 0) fatal("could not use certificate");
}

// The names of a well-formed wire list (TLSConfig made it).
std::vector<gnutls_datum_t> alpnNames(const std::string& wire) {
  std::vector<gnutls_datum_t> names;
  // Each step jumps over one length byte and its name: with 2, 'h', '3' first, at goes from 0 to
  // 3. The datums point into wire, so it must outlive them.
  for (size_t at = 0; at < wire.size();) {
    const size_t length = static_cast<uint8_t>(wire[at]);
    auto* name = reinterpret_cast<unsigned char*>(const_cast<char*>(wire.data() + at + 1));
    names.push_back(gnutls_datum_t{name, static_cast<unsigned>(length)});
    at += 1 + length;
  }
  return names;
}

// The name a client asked for (SNI), or "".
std::string serverNameOf(gnutls_session_t session) {
  std::string name(256, '\0');
  size_t size = name.size();
  unsigned type = 0;
  int rc = gnutls_server_name_get(session, name.data(), &size, &type, 0);
  // GnuTLS has put the size it needs into size, so a second call with that much room can succeed.
  if (rc == GNUTLS_E_SHORT_MEMORY_BUFFER) {
    name.resize(size);
    rc = gnutls_server_name_get(session, name.data(), &size, &type, 0);
  }
  if (rc != GNUTLS_E_SUCCESS || type != GNUTLS_NAME_DNS) return std::string();
  // Cuts the zero padding off; min keeps a larger reported size from growing the string.
  name.resize(std::min(size, name.size()));
  return name;
}

void logRaised(std::string_view message) noexcept {
  SVP_WARN("Certificate verifier callback raised an exception", topics = "lsquic",
           ("error", utils::elideMiddle(message, 32)));  // over 64 bytes: the first and last 32
}

}  // namespace

std::shared_ptr<TlsContext> setupSSLContext(TlsRole role, std::shared_ptr<const TLSConfig> tlsConfig,
                                            QuicSessionHook quicHook) {
  SVP_ASSERT(tlsConfig != nullptr, "setupSSLContext needs a TLSConfig");
  std::shared_ptr<TlsContext> ctx(new TlsContext(role, std::move(tlsConfig), quicHook));
  // tlsConfig was moved into the context, so it is read through the context from here on.
  const TLSConfig& config = *ctx->tlsConfig_;
  if (gnutls_certificate_allocate_credentials(&ctx->credentials_) < 0) fatal("failed to create sslCtx");
  if (!config.certificate.empty() && !config.key.empty()) useCertificate(ctx->credentials_, config);
  if (gnutls_priority_init(&ctx->priority_, kPriority, nullptr) < 0) {
    // Keeps the destructor from releasing a handle that was never made.
    ctx->priority_ = nullptr;
    fatal("could not set supported algorithm list");
  }
  // A server without a configured verifier neither installs the callback nor asks for a client
  // certificate, so a verifier given to newSession has an effect there only when the configuration
  // has one too.
  if (role == TlsRole::Client || config.certVerifier != nullptr)
    gnutls_certificate_set_verify_function(ctx->credentials_, verifyCertificate);
  // These point into alpnWire, which lives as long as the context holds its configuration.
  ctx->alpn_ = alpnNames(config.alpnWire);
  return ctx;
}

TlsContext::TlsContext(TlsRole role, std::shared_ptr<const TLSConfig> tlsConfig, QuicSessionHook quicHook)
    : role_(role), tlsConfig_(std::move(tlsConfig)), quicHook_(quicHook) {}

TlsContext::~TlsContext() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::unique_ptr<TlsSession> TlsContext::newSession(std::shared_ptr<CertificateVerifier> connVerifier,
                                                   QuicConnRef quicRef) {
  std::unique_ptr<TlsSession> s(new TlsSession(shared_from_this(), std::move(connVerifier), quicRef));
  if (gnutls_init(&s->session_, role_ == TlsRole::Client ? GNUTLS_CLIENT : GNUTLS_SERVER) < 0) {
    s->session_ = nullptr;
    fatal("could not create a TLS session");
  }
  gnutls_session_t session = s->session_;
  if (gnutls_priority_set(session, priority_) < 0) fatal("could not set supported algorithm list");
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) < 0) fatal("could not use certificate");
  if (!alpn_.empty()) {
    // A server picks by its own order and fails the handshake when no name matches; a client only
    // offers its list.
    const unsigned flags = role_ == TlsRole::Server ? GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY : 0;
    if (gnutls_alpn_set_protocols(session, alpn_.data(), static_cast<unsigned>(alpn_.size()), flags) < 0)
      fatal(role_ == TlsRole::Client ? "can't set client alpn" : "can't set server alpn");
  }
  if (role_ == TlsRole::Server && tlsConfig_->certVerifier != nullptr)
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // The address stays valid when the unique_ptr is moved, because the session object itself does
  // not move.
  gnutls_session_set_ptr(session, &s->ref_);
  if (quicHook_ != nullptr && quicHook_(session) != 0) fatal("could not hand the TLS session to QUIC");
  return s;
}

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, std::shared_ptr<CertificateVerifier> connVerifier,
                       QuicConnRef quicRef)
    : ref_{quicRef, this}, context_(std::move(context)), connVerifier_(std::move(connVerifier)) {}

TlsSession::~TlsSession() {
  // Runs before context_ is released, so the credentials still exist here.
  if (session_ != nullptr) gnutls_deinit(session_);
}

CertificateChain getCertChain(const gnutls_datum_t* chain, unsigned count) {
  CertificateChain out;
  if (chain == nullptr) return out;
  out.reserve(count);
  // Empty entries are skipped, so the result can be shorter than count.
  for (unsigned i = 0; i < count; ++i)
    if (chain[i].data != nullptr && chain[i].size > 0) out.emplace_back(chain[i].data, chain[i].data + chain[i].size);
  return out;
}

// Called from GnuTLS, which is C code that exceptions must not pass through, so whatever a
// verifier raises is logged and becomes a refusal.
int verifyCertificate(gnutls_session_t session) noexcept {
  try {
    const auto* ref = static_cast<const TlsSessionRef*>(gnutls_session_get_ptr(session));
    if (ref == nullptr || ref->session == nullptr) return kNoVerifier;
    const TlsSession& s = *ref->session;
    // The connection's own verifier takes precedence over the configuration's.
    CertificateVerifier* verifier =
        s.connVerifier() != nullptr ? s.connVerifier().get() : s.context().tlsConfig()->certVerifier.get();
    // Without a verifier the handshake fails; no certificate is accepted by default.
    if (verifier == nullptr) return kNoVerifier;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    const CertificateChain chain = getCertChain(peers, count);
    return verifier->verify(serverNameOf(session), chain) ? 0 : kRefused;
  } catch (const std::exception& e) {
    logRaised(e.what());
  } catch (...) {
    logRaised("unknown exception");
  }
  return kRefused;
}

}  // namespace quic_engine
