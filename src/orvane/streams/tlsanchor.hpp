#pragma once
// Turning one DER certificate into a trust anchor (its subject name and
// public key), shared by the build-time generator of the built-in table
// and by TrustAnchorStore.

#include <bearssl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::tlsanchor {

// An anchor that owns its bytes: name, then the key's components.
struct OwnedAnchor {
  std::vector<uint8_t> dn;
  unsigned keyType = 0;       // BR_KEYTYPE_RSA or BR_KEYTYPE_EC
  std::vector<uint8_t> n, e;  // RSA
  int curve = 0;              // EC
  std::vector<uint8_t> q;     // EC point
};

inline std::optional<OwnedAnchor> anchorFromDer(std::span<const uint8_t> der) {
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
  if (br_x509_decoder_last_error(&dc) != 0) return std::nullopt;
  const br_x509_pkey* pk = br_x509_decoder_get_pkey(&dc);
  if (pk == nullptr) return std::nullopt;
  a.keyType = pk->key_type;
  if (pk->key_type == BR_KEYTYPE_RSA) {
    a.n.assign(pk->key.rsa.n, pk->key.rsa.n + pk->key.rsa.nlen);
    a.e.assign(pk->key.rsa.e, pk->key.rsa.e + pk->key.rsa.elen);
  } else if (pk->key_type == BR_KEYTYPE_EC) {
    a.curve = pk->key.ec.curve;
    a.q.assign(pk->key.ec.q, pk->key.ec.q + pk->key.ec.qlen);
  } else {
    return std::nullopt;
  }
  return a;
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

// Every "CERTIFICATE" object of a PEM text, as DER.
inline std::vector<std::vector<uint8_t>> pemCertificates(std::span<const uint8_t> text) {
  std::vector<std::vector<uint8_t>> out;
  br_pem_decoder_context pc;
  br_pem_decoder_init(&pc);
  std::vector<uint8_t> acc;
  br_pem_decoder_setdest(
      &pc,
      [](void* ctx, const void* buf, size_t len) {
        auto* v = static_cast<std::vector<uint8_t>*>(ctx);
        const auto* p = static_cast<const uint8_t*>(buf);
        v->insert(v->end(), p, p + len);
      },
      &acc);
  bool isCert = false;
  size_t pos = 0;
  while (pos < text.size()) {
    pos += br_pem_decoder_push(&pc, text.data() + pos, text.size() - pos);
    switch (br_pem_decoder_event(&pc)) {
      case BR_PEM_BEGIN_OBJ:
        acc.clear();
        isCert = std::string_view(br_pem_decoder_name(&pc)) == "CERTIFICATE";
        break;
      case BR_PEM_END_OBJ:
        if (isCert && !acc.empty()) out.push_back(acc);
        isCert = false;
        break;
      case BR_PEM_ERROR: return out;
      default: break;
    }
  }
  return out;
}

}  // namespace orvane::tlsanchor
