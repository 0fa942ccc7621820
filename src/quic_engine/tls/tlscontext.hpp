#pragma once
// The TLS 1.3 context of one QUIC engine context, over GnuTLS: the
// credentials (certificate and key from the configuration's PEM) and the
// priority (TLS 1.3 only; Ed25519 and ECDSA P-256 with SHA-256 signatures)
// that every session of the context shares, and the sessions themselves,
// with the configuration's ALPN list (a server picks by its own order) and
// the peer-certificate decision.
//
// Who checks what: a client always runs a verifier on the server's
// certificates; a server with a configured verifier demands a certificate
// of every client and runs the verifier on it; a server without one
// neither asks for nor checks a client certificate. The verifier of a
// session's connection, when it has one, decides instead of the
// configuration's.
//
// A certificate the verifier refuses, or a verifier that raises, fails the
// handshake with alert 42 (bad_certificate): GnuTLS chooses the alert from
// the verify function's error code, and no code gives certificate_unknown.
// A session without a verifier at all fails with alert 80 (internal_error).
// The alert leaves when the handshake's driver calls
// gnutls_alert_send_appropriate with the handshake's error, as the QUIC
// crypto helper does.
//
// Everything runs on the thread that drives the sessions; the verifier is
// called synchronously from inside gnutls_handshake.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "quic_engine/tls/certificateverifier.hpp"
#include "quic_engine/tls/tlsconfig.hpp"

namespace quic_engine {

enum class TlsRole : uint8_t { Client, Server };

// What the QUIC crypto helper reads behind a session's user pointer: its
// connection reference, a function that yields the QUIC connection and
// that function's argument, laid out as the helper's own record.
struct QuicConnRef {
  void* (*getConn)(QuicConnRef* ref) = nullptr;
  void* userData = nullptr;
};

// Called on every new session once its TLS set-up is done, to hand the
// session to QUIC (the crypto helper's configure-client-session or
// configure-server-session); a non-zero answer is a failure.
using QuicSessionHook = int (*)(gnutls_session_t session);

class TlsContext;
class TlsSession;

// The record behind every session's user pointer. `quic` stays first.
struct TlsSessionRef {
  QuicConnRef quic;
  TlsSession* session = nullptr;
};
static_assert(std::is_standard_layout_v<TlsSessionRef> && offsetof(TlsSessionRef, quic) == 0);

// Builds the context of one engine context. Every failure concerns the
// local configuration and is fatal, with the texts "failed to create
// sslCtx", "could not convert certificate to pkey: ...", "could not
// convert certificate to x509: ...", "could not use certificate", "cant
// use private key with certificate" and "could not set supported
// algorithm list".
std::shared_ptr<TlsContext> setupSSLContext(TlsRole role, std::shared_ptr<const TLSConfig> tlsConfig,
                                            QuicSessionHook quicHook = nullptr);

class TlsContext : public std::enable_shared_from_this<TlsContext> {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  TlsRole role() const noexcept { return role_; }
  const std::shared_ptr<const TLSConfig>& tlsConfig() const noexcept { return tlsConfig_; }

  // A session of this context, with `connVerifier` as its connection's own
  // verifier (none: the configuration's) and `quicRef` for the QUIC hook.
  // The session keeps the context alive. Failures are fatal, as above.
  std::unique_ptr<TlsSession> newSession(std::shared_ptr<CertificateVerifier> connVerifier = nullptr,
                                         QuicConnRef quicRef = {});

 private:
  friend std::shared_ptr<TlsContext> setupSSLContext(TlsRole, std::shared_ptr<const TLSConfig>, QuicSessionHook);
  TlsContext(TlsRole role, std::shared_ptr<const TLSConfig> tlsConfig, QuicSessionHook quicHook);

  TlsRole role_;
  std::shared_ptr<const TLSConfig> tlsConfig_;
  QuicSessionHook quicHook_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::vector<gnutls_datum_t> alpn_;  // views into tlsConfig_->alpnWire
};

class TlsSession {
 public:
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  gnutls_session_t session() const noexcept { return session_; }
  TlsContext& context() const noexcept { return *context_; }
  const std::shared_ptr<CertificateVerifier>& connVerifier() const noexcept { return connVerifier_; }
  const QuicConnRef& quicRef() const noexcept { return ref_.quic; }

 private:
  friend class TlsContext;
  TlsSession(std::shared_ptr<TlsContext> context, std::shared_ptr<CertificateVerifier> connVerifier,
             QuicConnRef quicRef);

  TlsSessionRef ref_;
  std::shared_ptr<TlsContext> context_;
  std::shared_ptr<CertificateVerifier> connVerifier_;
  gnutls_session_t session_ = nullptr;
};

// The verify function of every context made here: 0 accepts the peer,
// GNUTLS_E_CERTIFICATE_ERROR refuses it, GNUTLS_E_INTERNAL_ERROR when the
// session has no record or no verifier. A verifier that raises is logged
// and refuses. Only for sessions of these contexts.
int verifyCertificate(gnutls_session_t session) noexcept;

// The DER certificates of a chain as GnuTLS hands them out, in order;
// empty entries are skipped, an absent chain is empty.
CertificateChain getCertChain(const gnutls_datum_t* chain, unsigned count);

}  // namespace quic_engine
