// TLS key material: PEM decoding, private keys, certificate chains, trust
// anchor stores, and the texts of BearSSL's error codes.

#include <cstring>

#include "orvane/streams/tlsstream.hpp"

namespace orvane {

namespace {

// One row per BearSSL error code. `name` and `text` are kept apart because sslErrorMsg puts the
// name in brackets before the sentence.
struct SslErrorRow {
  int32_t code;
  const char* name;
  const char* text;
};

// Codes 11, 30 and 61 have no row, so a row's index is not its code (62 sits at index 59) and the
// table has to be searched by `code`.
constexpr SslErrorRow kSslErrors[] = {
    {0, "NoError", "No error"},
    {1, "BadParam", "Caller-provided parameter is incorrect"},
    {2, "BadState", "Operation requested by the caller cannot be applied with the current context state"},
    {3, "UnsupportedVersion", "Incoming protocol or record version is unsupported"},
    {4, "BadVersion", "Incoming record version does not match the expected version"},
    {5, "BadLength", "Incoming record length is invalid"},
    {6, "TooLarge",
     "Incoming record is too large to be processed, or buffer is too small for the handshake message to send"},
    {7, "BadMac", "Decryption found an invalid padding, or the record MAC is not correct"},
    {8, "NoRandom", "No initial entropy was provided, and none can be obtained from the OS"},
    {9, "UnknownType", "Incoming record type is unknown"},
    {10, "UnexpectedError", "Incoming record or message has wrong type with regards to the current engine state"},
    {12, "BadCcs", "ChangeCipherSpec message from the peer has invalid contents"},
    {13, "BadAlert", "Alert message from the peer has invalid contents (odd length)"},
    {14, "BadHandshake", "Incoming handshake message decoding failed"},
    {15, "OversizedIdError", "ServerHello contains a session ID which is larger than 32 bytes"},
    {16, "BadCipherSuite", "Server wants to use a cipher suite that we did not claim to support"},
    {17, "BadCompression", "Server wants to use a compression that we did not claim to support"},
    {18, "BadFraglen", "Server's max fragment length does not match client's"},
    {19, "BadSecReneg", "Secure renegotiation failed"},
    {20, "ExtraExtensionError",
     "Server sent an extension type that we did not announce, or used the same extension type several times in a "
     "single ServerHello"},
    {21, "BadSni", "Invalid Server Name Indication contents (when used by the server, this extension shall be empty)"},
    {22, "BadHelloDone", "Invalid ServerHelloDone from the server (length is not 0)"},
    {23, "LimitExceeded", "Internal limit exceeded (e.g. server's public key is too large)"},
    {24, "BadFinished", "Finished message from peer does not match the expected value"},
    {25, "ResumeMismatch", "Session resumption attempt with distinct version or cipher suite"},
    {26, "InvalidAlgorithm", "Unsupported or invalid algorithm (ECDHE curve, signature algorithm, hash function)"},
    {27, "BadSignature", "Invalid signature in ServerKeyExchange or CertificateVerify message"},
    {28, "WrongKeyUsage",
     "Peer's public key does not have the proper type or is not allowed for the requested operation"},
    {29, "NoClientAuth",
     "Client did not send a certificate upon request, or the client certificate could not be validated"},
    {31, "SslIoError", "I/O error or premature close on underlying transport stream"},
    {32, "X509NoError", "Validation was successful; this is not actually an error"},
    {33, "X509InvalidValue", "Invalid value in an ASN.1 structure"},
    {34, "X509TruncatedError", "Truncated certificate"},
    {35, "X509EmptyChain", "Empty certificate chain (no certificate at all)"},
    {36, "X509InnerTrunc", "Decoding error: inner element extends beyond outer element size"},
    {37, "X509BadTagClass", "Decoding error: unsupported tag class (application or private)"},
    {38, "X509BadTagValue", "Decoding error: unsupported tag value"},
    {39, "X509IndefiniteLength", "Decoding error: indefinite length"},
    {40, "X509ExtraElement", "Decoding error: extraneous element"},
    {41, "X509UnexpectedError", "Decoding error: unexpected element"},
    {42, "X509NotConstructed", "Decoding error: expected constructed element, but is primitive"},
    {43, "X509NotPrimitive", "Decoding error: expected primitive element, but is constructed"},
    {44, "X509PartialByte", "Decoding error: BIT STRING length is not multiple of 8"},
    {45, "X509BadBoolean", "Decoding error: BOOLEAN value has invalid length"},
    {46, "X509Overflow", "Decoding error: value is off-limits"},
    {47, "X509BadDn", "Invalid distinguished name"},
    {48, "X509BadTime", "Invalid date/time representation"},
    {49, "X509Unsupported", "Certificate contains unsupported features that cannot be ignored"},
    {50, "X509LimitExceeded", "Key or signature size exceeds internal limits"},
    {51, "X509WrongKeyType", "Key type does not match that which was expected"},
    {52, "X509BadSignature", "Signature is invalid"},
    {53, "X509TimeUnknown", "Validation time is unknown"},
    {54, "X509Expired", "Certificate is expired or not yet valid"},
    {55, "X509DnMismatch", "Issuer/Subject DN mismatch in the chain"},
    {56, "X509BadServerName", "Expected server name was not found in the chain"},
    {57, "X509CriticalExtension", "Unknown critical extension in certificate"},
    {58, "X509NotCa", "Not a CA, or path length constraint violation"},
    {59, "X509ForbiddenKeyUsage", "Key Usage extension prohibits intended usage"},
    {60, "X509WeakPublicKey", "Public key found in certificate is too small"},
    {62, "X509NotTrusted", "Chain could not be linked to a trust anchor"},
};

// Receives each run of decoded bytes from BearSSL's PEM decoder. `ctx` is the vector given to
// br_pem_decoder_setdest, and one block may arrive in several calls, so bytes are appended and
// never replaced.
void appendBytes(void* ctx, const void* buf, size_t len) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  const auto* p = static_cast<const uint8_t*>(buf);
  v->insert(v->end(), p, p + len);
}

}  // namespace

std::string sslErrorMsg(int32_t code) {
  // BearSSL adds 512 to the number of a fatal alert it sent and 256 to one it received. The larger
  // offset has to be tested first, since a sent alert is above 256 too: 552 is alert 40 sent, 296
  // is alert 40 received.
  if (code > 512) return "(SendFatalAlert) Fatal alert (" + std::to_string(code - 512) + ") sent to the peer";
  if (code > 256) return "(RecvFatalAlert) Fatal alert (" + std::to_string(code - 256) + ") received from the peer";
  for (const auto& row : kSslErrors)
    if (row.code == code) return std::string("(") + row.name + ") " + row.text;
  // A code in none of the ranges or rows still yields a message with its number, for example "(11)
  // Unknown error".
  return "(" + std::to_string(code) + ") Unknown error";
}

TLSStreamProtocolError newTLSStreamProtocolError(int32_t code) {
  // The number is added to the text and also kept as the error's code, so 62 reads
  // "(X509NotTrusted) Chain could not be linked to a trust anchor (code: 62)".
  return TLSStreamProtocolError(sslErrorMsg(code) + " (code: " + std::to_string(code) + ")", code);
}
void raiseTLSStreamProtocolError(int32_t code) { throw newTLSStreamProtocolError(code); }
// Code 0 marks a failure that was found here and has no BearSSL code.
void raiseTLSStreamProtocolError(const std::string& message) { throw TLSStreamProtocolError(message, 0); }

namespace {

// The error of type E that `failure` is, or one it was raised for; null
// for none.
template <class E>
const E* raisedFor(const std::exception_ptr& failure) {
  // A copy of the pointer walks up the parents, which leaves the caller's `failure` holding the
  // whole chain.
  std::exception_ptr at = failure;
  // Each wrapping keeps what it wrapped as its parent: a few levels at most
  // (a call's error, the connection's, the handshake's). Each parent is
  // held by the error above it, so the one found lives as long as
  // `failure`.
  for (int depth = 0; at && depth < 8; ++depth) {
    // An exception_ptr shows its type only when rethrown. The handler for E has to come first: an
    // E that is also a CatchableError would otherwise be passed over for its parent.
    try {
      std::rethrow_exception(at);
    } catch (const E& e) {
      return &e;
    } catch (const results::CatchableError& e) {
      at = e.parent();
    } catch (...) {
      // Anything else has no parent to follow, so the search ends without a match.
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// Also true when the error raised by runUntil for a non-TLS first byte has since been wrapped by
// others.
bool serverAnsweredWithoutTls(const std::exception_ptr& failure) {
  return raisedFor<TLSServerNotTlsError>(failure) != nullptr;
}

const TLSCertificateError* certificateRefusal(const std::exception_ptr& failure) {
  return raisedFor<TLSCertificateError>(failure);
}

// Splits PEM text into its named blocks in the order they appear, with the base64 already decoded.
// Any malformed input raises and discards the blocks read so far, so callers get the complete list
// or an error.
std::vector<PEMElement> pemDecode(std::string_view data) {
  if (data.empty()) raiseTLSStreamProtocolError("Empty PEM message");
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  std::vector<uint8_t> acc;
  // The decoder keeps the address of `acc` for the whole loop, which is why one vector is cleared
  // for each block instead of a new one being made.
  br_pem_decoder_setdest(&pc, appendBytes, &acc);
  std::vector<PEMElement> out;
  std::string name;
  bool inside = false;
  size_t pos = 0;
  while (pos < data.size()) {
    // A push stops early at an event and returns how much it took, so the next pass resumes right
    // after that point. The event has to be read before pushing again.
    pos += br_pem_decoder_push(&pc, data.data() + pos, data.size() - pos);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ: {
        const char* n = br_pem_decoder_name(&pc);
        // The copy is needed because the name lives in the decoder's own buffer, which the next
        // block overwrites. The length is capped at 128 bytes.
        name.assign(n, strnlen(n, 128));
        acc.clear();
        inside = true;
        break;
      }
      case BR_PEM_END_OBJ:
        if (!inside) return out;
        out.push_back(PEMElement{name, acc});
        inside = false;
        break;
      // Besides a decoding error, this catches a push that used up the input without any event, as
      // happens when a block is cut off before its end line.
      default: raiseTLSStreamProtocolError("Invalid PEM encoding");
    }
  }
  return out;
}

TLSPrivateKey::~TLSPrivateKey() {
  // The wipe has to run before the vector frees its memory. explicit_bzero is used because a plain
  // memset on memory about to be freed may be optimised away.
  if (!storage.empty()) explicit_bzero(storage.data(), storage.size());
}

// Builds a key whose BearSSL structure points into its own `storage`. The bytes must be copied
// there because the decoder's structures point into `dc`, which is wiped and goes out of scope on
// return.
TLSPrivateKeyRef initTLSPrivateKeyDer(std::span<const uint8_t> der) {
  if (der.empty()) raiseTLSStreamProtocolError("Incorrect private key");
  br_skey_decoder_context dc;
  br_skey_decoder_init(&dc);
  br_skey_decoder_push(&dc, der.data(), der.size());
  if (int err = br_skey_decoder_last_error(&dc); err != 0) {
    // The context may already hold parts of the key, so it is wiped before the raise leaves this
    // function.
    explicit_bzero(&dc, sizeof dc);
    raiseTLSStreamProtocolError(err);
  }
  auto key = makeRef<TLSPrivateKey>();
  int type = br_skey_decoder_key_type(&dc);
  if (type == BR_KEYTYPE_RSA) {
    const br_rsa_private_key* k = br_skey_decoder_get_rsa(&dc);
    key->kind = TLSKeyType::RSA;
    // Reserving the sum of the five parts up front keeps the pointers returned by `put` valid. If
    // an insert had to reallocate, the parts stored earlier would move and rsakey.p would dangle.
    key->storage.reserve(k->plen + k->qlen + k->dplen + k->dqlen + k->iqlen);
    auto put = [&](const unsigned char* p, size_t n) {
      size_t at = key->storage.size();
      key->storage.insert(key->storage.end(), p, p + n);
      return key->storage.data() + at;
    };
    key->rsakey.n_bitlen = k->n_bitlen;
    key->rsakey.p = put(k->p, k->plen);
    key->rsakey.plen = k->plen;
    key->rsakey.q = put(k->q, k->qlen);
    key->rsakey.qlen = k->qlen;
    key->rsakey.dp = put(k->dp, k->dplen);
    key->rsakey.dplen = k->dplen;
    key->rsakey.dq = put(k->dq, k->dqlen);
    key->rsakey.dqlen = k->dqlen;
    key->rsakey.iq = put(k->iq, k->iqlen);
    key->rsakey.iqlen = k->iqlen;
  } else if (type == BR_KEYTYPE_EC) {
    const br_ec_private_key* k = br_skey_decoder_get_ec(&dc);
    key->kind = TLSKeyType::EC;
    // A single assign needs no reserve: the pointer to x is taken only after the bytes are in
    // place.
    key->storage.assign(k->x, k->x + k->xlen);
    key->eckey.curve = k->curve;
    key->eckey.x = key->storage.data();
    key->eckey.xlen = k->xlen;
  } else {
    explicit_bzero(&dc, sizeof dc);
    raiseTLSStreamProtocolError("Unknown key type (" + std::to_string(type) + ")");
  }
  explicit_bzero(&dc, sizeof dc);
  return key;
}

TLSPrivateKeyRef initTLSPrivateKey(std::string_view pem) {
  // The decoded blocks hold the key: wiped on every way out, also when the
  // key does not decode. An empty block has no storage to wipe.
  struct Wipe {
    std::vector<PEMElement>& elems;
    ~Wipe() {
      for (auto& x : elems)
        if (!x.data.empty()) explicit_bzero(x.data.data(), x.data.size());
    }
  };
  // `wipe` has to be declared after `elems`. Locals are destroyed in reverse order, so the blocks
  // are cleared while the vector still exists.
  auto elems = pemDecode(pem);
  Wipe wipe{elems};
  // Only the exact label counts and the first match is used: a block named "EC PRIVATE KEY" is
  // passed over. Certificates in the same text are ignored.
  for (auto& e : elems)
    if (e.name == "PRIVATE KEY") return initTLSPrivateKeyDer(e.data);
  raiseTLSStreamProtocolError("Could not find private key");
}

// Tells which type of key signed the certificate, which can differ from the type of the key inside
// it: an EC certificate issued by an RSA authority gives RSA. Returns -1 if the certificate does
// not decode.
int getSignerAlgo(const br_x509_certificate& cert) {
  br_x509_decoder_context dc;
  br_x509_decoder_init(&dc, nullptr, nullptr);
  br_x509_decoder_push(&dc, cert.data, cert.data_len);
  if (br_x509_decoder_last_error(&dc) != 0) return -1;
  return br_x509_decoder_get_signer_key_type(&dc);
}

TLSCertificateRef initTLSCertificate(std::string_view pem) {
  auto elems = pemDecode(pem);
  auto res = makeRef<TLSCertificate>();
  // Decoded data is shorter than its base64 text (4 characters hold at most 3 bytes), so 4000
  // characters of PEM need at most 3000 bytes. The reserve therefore rules out reallocation, which
  // would break the pointers already in `certs`.
  res->storage.reserve(pem.size());
  for (const auto& e : elems) {
    // Blocks of other kinds are skipped, so a file that also holds the private key is accepted.
    // The order of the certificates is kept, and the server stream takes the first as its own.
    if (e.name != "CERTIFICATE" || e.data.empty()) continue;
    size_t at = res->storage.size();
    res->storage.insert(res->storage.end(), e.data.begin(), e.data.end());
    br_x509_certificate c{res->storage.data() + at, e.data.size()};
    int algo = getSignerAlgo(c);
    if (algo == -1) raiseTLSStreamProtocolError("Could not decode certificate");
    if (algo != BR_KEYTYPE_RSA && algo != BR_KEYTYPE_EC)
      raiseTLSStreamProtocolError("Unsupported signing key type in certificate");
    res->certs.push_back(c);
  }
  // Storage is still empty exactly when the loop accepted no block, because any certificate that
  // fails a check raises.
  if (res->storage.empty()) raiseTLSStreamProtocolError("Could not find any certificates");
  return res;
}

// Certificates without DER data and those that give no anchor are skipped without an error, so the
// store can come out empty. A client stream then uses just the anchors from trustAnchorsInUse.
TrustAnchorStoreRef newTrustAnchorStore(std::string_view pem) {
  auto store = makeRef<TrustAnchorStore>();
  auto certs =
      tlsanchor::pemCertificates(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  for (const auto& c : certs)
    if (c.der)
      if (auto a = tlsanchor::anchorFromDer(*c.der)) store->owned.push_back(std::move(*a));
  // The views are taken in a second pass, once `owned` has stopped growing, so no later push_back
  // can move an anchor that already has a view.
  for (auto& a : store->owned) store->anchors.push_back(tlsanchor::view(a));
  return store;
}

}  // namespace orvane
