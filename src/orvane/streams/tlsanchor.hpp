#pragma once
// Turning one DER certificate into a trust anchor (its subject name and
// public key), and the certificates of a PEM text; shared by the build-time
// generator of the built-in table, TrustAnchorStore and the reading of the
// host's certificate authorities.

#include <bearssl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/asciitext.hpp"
#include "utils/base64.hpp"

namespace orvane::tlsanchor {

// An anchor that owns its bytes: name, then the key's components.
struct OwnedAnchor {
  std::vector<uint8_t> dn;
  unsigned keyType = 0;       // BR_KEYTYPE_RSA or BR_KEYTYPE_EC
  std::vector<uint8_t> n, e;  // RSA
  int curve = 0;              // EC
  std::vector<uint8_t> q;     // EC point
};

// Why a certificate gives no anchor: the X.509 decoder's error code, or
// kUnsupportedKey for a key that is neither RSA nor EC.
inline constexpr int kUnsupportedKey = -1;

inline std::optional<OwnedAnchor> anchorFromDer(std::span<const uint8_t> der, int* whyNot = nullptr) {
  OwnedAnchor a;
  br_x509_decoder_context dc;
  br_x509_decoder_init(
      &dc,
      [](void* ctx, const void* buf, size_t len) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        const auto* p = static_cast<const uint8_t*>(buf);
        v->insert(v->end(), p, p + len);
      },
      &a.dn);
  br_x509_decoder_push(&dc, der.data(), der.size());
  const auto refused = [whyNot](int code) {
    if (whyNot != nullptr) *whyNot = code;
    return std::nullopt;
  };
  if (int code = br_x509_decoder_last_error(&dc); code != 0) return refused(code);
  const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
  if (pk == nullptr) return refused(BR_ERR_X509_TRUNCATED);
  a.keyType = pk->key_type;
  if (pk->key_type == BR_KEYTYPE_RSA) {
    a.n.assign(pk->key.rsa.n, pk->key.rsa.n + pk->key.rsa.nlen);
    a.e.assign(pk->key.rsa.e, pk->key.rsa.e + pk->key.rsa.elen);
  } else if (pk->key_type == BR_KEYTYPE_EC) {
    a.curve = pk->key.ec.curve;
    a.q.assign(pk->key.ec.q, pk->key.ec.q + pk->key.ec.qlen);
  } else {
    return refused(kUnsupportedKey);
  }
  return a;
}

// The bytes that tell two anchors apart: the name, then the key.
inline std::string anchorKey(const OwnedAnchor& a) {
  std::string k;
  for (const auto* part : {&a.dn, &a.n, &a.e, &a.q}) {
    k.append(std::to_string(part->size())).push_back(':');
    k.append(part->begin(), part->end());
  }
  k.append(std::to_string(a.keyType)).push_back('/');
  k.append(std::to_string(a.curve));
  return k;
}

// A BearSSL view of `a` (valid while `a` lives), flagged as a CA.
inline br_x509_trust_anchor view(OwnedAnchor& a) {
  br_x509_trust_anchor ta{};
  ta.dn.data = a.dn.data();
  ta.dn.len = a.dn.size();
  ta.flags = BR_X509_TA_CA;
  ta.pkey.key_type = static_cast<unsigned char>(a.keyType);
  if (a.keyType == BR_KEYTYPE_RSA) {
    ta.pkey.key.rsa.n = a.n.data();
    ta.pkey.key.rsa.nlen = a.n.size();
    ta.pkey.key.rsa.e = a.e.data();
    ta.pkey.key.rsa.elen = a.e.size();
  } else {
    ta.pkey.key.ec.curve = a.curve;
    ta.pkey.key.ec.q = a.q.data();
    ta.pkey.key.ec.qlen = a.q.size();
  }
  return ta;
}

// One "CERTIFICATE" object of a PEM text: its DER, or none when its body
// does not decode (bad base64, cut short, no END line).
struct PemCertificate {
  size_t entry = 0;  // its place among the text's certificates, from 1
  std::optional<std::vector<uint8_t>> der;
};

// Every "CERTIFICATE" object of a PEM text, in order; objects of other
// labels (keys, CRLs, OpenSSL's "TRUSTED CERTIFICATE") are passed over. Each
// object is decoded on its own, so that a damaged one costs only itself:
// those after it are still read, as the common tools read a bundle.
inline std::vector<PemCertificate> pemCertificates(std::span<const uint8_t> bytes) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<PemCertificate> out;
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const size_t labelAt = at + kBegin.size();
    const size_t labelEnd = text.find(kDashes, labelAt);
    if (labelEnd == std::string_view::npos) break;
    const std::string_view label = text.substr(labelAt, labelEnd - labelAt);
    const std::string end = "-----END " + std::string(label) + "-----";
    // An object without its END line ends where the next begins.
    const size_t nextAt = text.find(kBegin, labelEnd);
    size_t endAt = text.find(end, labelEnd);
    if (endAt != std::string_view::npos && nextAt != std::string_view::npos && endAt > nextAt)
      endAt = std::string_view::npos;
    const size_t after = endAt != std::string_view::npos ? endAt + end.size() : nextAt;
    if (label != "CERTIFICATE") {
      if (after == std::string_view::npos) break;
      at = after;
      continue;
    }
    PemCertificate cert{out.size() + 1, std::nullopt};
    if (endAt == std::string_view::npos) {
      out.push_back(std::move(cert));
      if (after == std::string_view::npos) break;
      at = after;
      continue;
    }
    // The body: the base64 lines between the BEGIN line and the END line
    // (decoded here: BearSSL's PEM decoder takes a byte at a time, a tenth
    // of a second for a distribution's bundle).
    const size_t bodyAt = text.find('\n', labelEnd);
    if (bodyAt != std::string_view::npos && bodyAt < endAt) {
      std::string base64;
      base64.reserve(endAt - bodyAt);
      for (char c : text.substr(bodyAt, endAt - bodyAt))
        if (!utils::isBlank(c)) base64.push_back(c);
      std::vector<uint8_t> der(utils::Base64Pad::decodedLength(base64.size()));
      size_t length = 0;
      if (!base64.empty() && utils::Base64Pad::decode(base64, der, length) == utils::Base64Status::Done) {
        der.resize(length);
        cert.der = std::move(der);
      }
    }
    out.push_back(std::move(cert));
    at = after;
  }
  return out;
}

}  // namespace orvane::tlsanchor
