#pragma once
// TLS over a pair of asynchronous streams, run by BearSSL's record engine:
// one pump moves bytes between the engine's buffer and the underlying
// streams until the engine reaches a wanted state. Also the key material
// (PEM keys and certificate chains), the built-in trust anchors and the
// error texts of BearSSL's codes.

#include <bearssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/tlsanchor.hpp"
#include "orvane/streams/x509facts.hpp"
#include "orvane/transports/common.hpp"

namespace orvane {

// The built-in trust anchors, generated at build time from the build
// machine's bundle of root certificates: used where the host has none
// (tlshostanchors.hpp).
extern const br_x509_trust_anchor TAs[];
extern const size_t TAs_NUM;

// A set of trust anchors and where it came from; never changed once made,
// so that any thread may read it.
struct TrustAnchorSet {
  std::vector<tlsanchor::OwnedAnchor> owned;
  std::vector<br_x509_trust_anchor> anchors;  // views of `owned` (or of the built-in table)
  // Where they came from, as a refusal names them: "118 built in", or the
  // places read ("/etc/ssl/certs/ca-certificates.crt, /etc/ssl/certs").
  std::string origin;
};
using TrustAnchorSetRef = std::shared_ptr<const TrustAnchorSet>;

// The built-in table as a set.
TrustAnchorSetRef builtinTrustAnchors();
// The set every verifying client stream made from now on checks servers
// against: the built-in one until useTrustAnchors. Any thread may call it.
TrustAnchorSetRef trustAnchorsInUse();
// Makes `set` the one in use; streams made before keep the one they took.
void useTrustAnchors(TrustAnchorSetRef set);

SVP_DECLARE_ERROR(TLSStreamError, AsyncStreamError);
SVP_DECLARE_ERROR(TLSStreamInitError, TLSStreamError);
SVP_DECLARE_ERROR(TLSStreamReadError, TLSStreamError);
SVP_DECLARE_ERROR(TLSStreamWriteError, TLSStreamError);
class TLSStreamProtocolError : public TLSStreamError {
 public:
  explicit TLSStreamProtocolError(std::string message, int32_t code = 0)
      : TLSStreamError(std::move(message)), errCode(code) {}
  const char* name() const noexcept override { return "TLSStreamProtocolError"; }
  int32_t errCode;
};

// A client stream's handshake met a server that answered, but not with TLS
// (a plain HTTP server on a TLS port): its first byte is no TLS record's.
// It will not speak TLS later.
class TLSServerNotTlsError : public TLSStreamProtocolError {
 public:
  using TLSStreamProtocolError::TLSStreamProtocolError;
  const char* name() const noexcept override { return "TLSServerNotTlsError"; }
};

// A client's handshake ended by the X.509 validator (codes 33 to 63): the
// server's chain is not one this client trusts for `serverName`. The
// message is newTLSStreamProtocolError's; `facts` holds what the server's
// end-entity certificate says, `top` what the last certificate it sent
// says (its issuer is the CA a trust anchor would have to be), each none
// when it could not be read.
class TLSCertificateError : public TLSStreamProtocolError {
 public:
  using TLSStreamProtocolError::TLSStreamProtocolError;
  const char* name() const noexcept override { return "TLSCertificateError"; }
  std::string serverName;
  std::optional<CertificateFacts> facts;
  std::optional<CertificateFacts> top;
  size_t chainLength = 0;  // the certificates the server sent
  // The anchors the chain was checked against (TrustAnchorSet::origin)
  // and how many.
  std::string anchorsOrigin;
  size_t anchorsCount = 0;
};

std::string sslErrorMsg(int32_t code);
// How a TLSServerNotTlsError's message begins. Callers that know the URL
// add which scheme to check.
inline constexpr std::string_view kServerNotTls = "the server did not answer TLS";
// Whether `failure`, or an error it was raised for (its parents, as the
// HTTP and WebSocket clients wrap what the stream raised), is a
// TLSServerNotTlsError.
bool serverAnsweredWithoutTls(const std::exception_ptr& failure);
// The TLSCertificateError `failure` is, or was raised for; null for none.
// Valid while `failure` lives.
const TLSCertificateError* certificateRefusal(const std::exception_ptr& failure);
TLSStreamProtocolError newTLSStreamProtocolError(int32_t code);
[[noreturn]] void raiseTLSStreamProtocolError(int32_t code);
[[noreturn]] void raiseTLSStreamProtocolError(const std::string& message);

struct PEMElement {
  std::string name;
  std::vector<uint8_t> data;
};
// Raises TLSStreamProtocolError.
std::vector<PEMElement> pemDecode(std::string_view data);

enum class TLSKeyType : uint8_t { RSA = 0, EC = 1 };

class TLSPrivateKey : public RcObject {
 public:
  ~TLSPrivateKey() override;
  TLSKeyType kind = TLSKeyType::RSA;
  br_rsa_private_key rsakey{};
  br_ec_private_key eckey{};
  std::vector<uint8_t> storage;
};
using TLSPrivateKeyRef = Ref<TLSPrivateKey>;
// Raise TLSStreamProtocolError.
TLSPrivateKeyRef initTLSPrivateKey(std::string_view pem);
TLSPrivateKeyRef initTLSPrivateKeyDer(std::span<const uint8_t> der);

class TLSCertificate : public RcObject {
 public:
  std::vector<br_x509_certificate> certs;
  std::vector<uint8_t> storage;
};
using TLSCertificateRef = Ref<TLSCertificate>;
// Raises TLSStreamProtocolError.
TLSCertificateRef initTLSCertificate(std::string_view pem);
// The signer's key type (BR_KEYTYPE_RSA, BR_KEYTYPE_EC) or -1.
int getSignerAlgo(const br_x509_certificate& cert);

// Anchors a client trusts besides those in use (tests use it to verify a
// local server; production clients pass none).
class TrustAnchorStore : public RcObject {
 public:
  std::vector<tlsanchor::OwnedAnchor> owned;
  std::vector<br_x509_trust_anchor> anchors;
};
using TrustAnchorStoreRef = Ref<TrustAnchorStore>;
// Every certificate of the PEM text becomes an anchor.
TrustAnchorStoreRef newTrustAnchorStore(std::string_view pem);

enum class TLSStreamKind : uint8_t { Client = 0, Server = 1 };
enum class TLSVersion : uint16_t { TLS10 = 0x0301, TLS11 = 0x0302, TLS12 = 0x0303 };
enum class TLSFlags : uint8_t {
  NoVerifyHost = 0,
  NoVerifyServerName = 1,
  EnforceServerPref = 2,
  NoRenegotiation = 3,
  TolerateNoClientAuth = 4,
  FailOnAlpnMismatch = 5
};

class TLSAsyncStream;
using TLSAsyncStreamRef = Ref<TLSAsyncStream>;

class TLSStreamReader : public AsyncStreamReader {
 public:
  TLSStreamKind kind = TLSStreamKind::Client;
  TLSAsyncStreamRef stream;
};
class TLSStreamWriter : public AsyncStreamWriter {
 public:
  TLSAsyncStreamRef stream;
  Ref<AsyncLock> lock;
};

// The validator of a verifying client: every step goes to `inner`, and
// `stream` keeps what a refusal names (ChainSeen). An IP address host,
// which BearSSL does not match against iPAddress names, is matched here.
// With NoVerifyHost a chain that only fails for want of an anchor is
// accepted.
struct XwcValidator {
  const br_x509_class* vtable;
  br_x509_minimal_context* inner;
  TLSAsyncStream* stream;
};

// What a client's validator saw of the server's chain during the
// handshake, dropped once it is done: the end-entity certificate and the
// last one, each kept up to kKeptCertificateBytes (a larger one is not
// kept, and not named).
struct ChainSeen {
  static constexpr size_t kKeptCertificateBytes = 16384;
  size_t count = 0;
  size_t length = 0;  // of the certificate coming in
  std::vector<uint8_t> current, first, last;
};

class TLSAsyncStream : public RcObject {
 public:
  TLSAsyncStream();
  ~TLSAsyncStream() override;
  br_ssl_engine_context* engine() noexcept;

  XwcValidator xwc{};
  bool acceptUntrusted = false;  // NoVerifyHost
  // An IP address host (4 or 16 bytes) and its text, matched by `xwc`.
  std::vector<uint8_t> ipHost;
  std::string serverName;
  ChainSeen seen;
  TLSStreamKind kind = TLSStreamKind::Client;
  br_ssl_client_context ccontext{};
  br_ssl_server_context scontext{};
  std::vector<uint8_t> sbuffer;
  br_x509_minimal_context x509{};
  Ref<TLSStreamReader> reader;
  Ref<TLSStreamWriter> writer;
  bool handshaked = false;
  bool eof = false;
  bool closeNotified = false;  // the engine closed cleanly (peer's close notification)
  // The first byte the peer sent, once one came: a TLS peer's first record
  // is a handshake or an alert.
  std::optional<uint8_t> firstByte;
  unsigned char* readInto = nullptr;  // where the read in flight writes
  TrustAnchorStoreRef trustAnchors;
  TrustAnchorSetRef anchorSet;                     // the set in use when the stream was made
  std::vector<br_x509_trust_anchor> anchorsInUse;  // with `trustAnchors`: both
  TLSCertificateRef serverCertificate;
  TLSPrivateKeyRef serverPrivateKey;
  std::vector<std::string> alpnProtos;
  std::vector<const char*> alpnProtosC;
  Future<int> readFut;
  Future<void> writeFut;
  size_t wlength = 0;
};

// Raises TLSStreamInitError.
TLSAsyncStreamRef newTLSClientAsyncStream(const AsyncStreamReaderRef& rsource, const AsyncStreamWriterRef& wsource,
                                          const std::string& serverName, int bufferSize = 16384,
                                          TLSVersion minVersion = TLSVersion::TLS12,
                                          TLSVersion maxVersion = TLSVersion::TLS12, EnumSet<TLSFlags> flags = {},
                                          TrustAnchorStoreRef trustAnchors = nullptr);
// The settings of a server stream, with the defaults.
struct TLSServerStreamSettings {
  int bufferSize = 33178;  // BearSSL's size for a buffer of both directions
  TLSVersion minVersion = TLSVersion::TLS11;
  TLSVersion maxVersion = TLSVersion::TLS12;
  EnumSet<TLSFlags> flags{};
  std::vector<std::string> alpnProtocols{};
};

// Raises TLSStreamProtocolError, TLSStreamInitError.
TLSAsyncStreamRef newTLSServerAsyncStream(const AsyncStreamReaderRef& rsource, const AsyncStreamWriterRef& wsource,
                                          const TLSPrivateKeyRef& privateKey, const TLSCertificateRef& certificate,
                                          TLSServerStreamSettings settings = {});
// Raises CancelledError or AsyncStreamError kinds.
Future<void> handshake(TLSAsyncStreamRef rws);

}  // namespace orvane
