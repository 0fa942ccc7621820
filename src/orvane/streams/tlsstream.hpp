#pragma once
// TLS over a pair of asynchronous streams, run by BearSSL's record engine:
// one pump moves bytes between the engine's buffer and the underlying
// streams until the engine reaches a wanted state. Also the key material
// (PEM keys and certificate chains), the built-in trust anchors and the
// error texts of BearSSL's codes.

#include <bearssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/streams/asyncstream.hpp"
#include "orvane/streams/tlsanchor.hpp"
#include "orvane/transports/common.hpp"

namespace orvane {

// The built-in trust anchors, generated at build time from the system's
// bundle of root certificates.
extern const br_x509_trust_anchor TAs[];
extern const size_t TAs_NUM;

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

std::string sslErrorMsg(int32_t code);
// How a TLSServerNotTlsError's message begins. Callers that know the URL
// add which scheme to check.
inline constexpr std::string_view kServerNotTls = "the server did not answer TLS";
// Whether `failure`, or an error it was raised for (its parents, as the
// HTTP and WebSocket clients wrap what the stream raised), is a
// TLSServerNotTlsError.
bool serverAnsweredWithoutTls(const std::exception_ptr& failure);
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

// Anchors a client trusts besides the built-in ones (tests use it to
// verify a local server; production clients pass none).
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

// The validator used with NoVerifyHost: every step goes to `inner`, and a
// chain that only fails for want of an anchor is accepted.
struct XwcValidator {
  const br_x509_class* vtable;
  br_x509_minimal_context* inner;
};

class TLSAsyncStream : public RcObject {
 public:
  TLSAsyncStream();
  ~TLSAsyncStream() override;
  br_ssl_engine_context* engine() noexcept;

  XwcValidator xwc{};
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
  std::vector<br_x509_trust_anchor> anchorsInUse;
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
