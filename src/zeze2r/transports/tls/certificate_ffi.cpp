/*
 * Builds and takes apart X.509 certificates and writes signing requests with OpenSSL, handing
 * results out as plain byte vectors and strings; only a CertificateKey carries an OpenSSL pointer
 * to the caller. cert_generate fills a certificate field by field, packs identity key and
 * signature into one extension through octetString and signedKeyDer, and signs last. cert_parse
 * goes the other way with its own ASN.1 templates, finds that extension through ensure_zeze2r_oid
 * and copies its parts out, checking no signature and comparing no date. Calls share OpenSSL's
 * process-wide object table, which a mutex guards during registration, and the thread's error
 * queue, which ClearErrors empties.
 */
#include "zeze2r/transports/tls/certificate_ffi.hpp"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>
#include <mutex>

#include "results/try.hpp"

namespace zeze2r {

namespace {

using results::err;
using results::ok;

// The free function is a template argument, so the deleter has no state and an Owned pointer needs
// no free function passed at run time. unique_ptr does not call it for null.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using BioPtr = Owned<BIO, BIO_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = Owned<X509, X509_free>;
using ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using BnPtr = Owned<BIGNUM, BN_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using OctetPtr = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using ExtPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using ObjPtr = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;
using GenNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using GenNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Ia5Ptr = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;

// Frees the elements as well as the stack. An element pushed onto such a stack must therefore be
// released from its own Owned pointer, or it would be freed twice.
void freeExtensions(STACK_OF(X509_EXTENSION) * s) noexcept { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
void freeSequence(ASN1_SEQUENCE_ANY* s) noexcept { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using ExtStackPtr = Owned<STACK_OF(X509_EXTENSION), freeExtensions>;
using SequencePtr = Owned<ASN1_SEQUENCE_ANY, freeSequence>;

// OPENSSL_free is a macro and cannot be a template argument, hence this function around it.
void freeOpenSsl(unsigned char* p) noexcept { OPENSSL_free(p); }
using OsslBufPtr = Owned<unsigned char, freeOpenSsl>;

// A certificate as RFC 5280 lays it out, read with OpenSSL's DER decoder
// but with the SubjectPublicKeyInfo kept as its two parts. OpenSSL's own
// X509 type decodes the key while it reads (about 90 us per certificate
// in OpenSSL 3.0, more than the rest of a check together); nothing here
// needs the key as an object: the identity signature covers its DER, and
// the TLS library decodes and uses it in the handshake.
struct RawSpki {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* subjectPublicKey;
};
// The template below finds these members by name and offset and fills them while decoding.
// version, the two unique ids and extensions are optional and stay null when the certificate lacks
// them; the other members are set after a successful decode.
struct RawTbs {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  RawSpki* subjectPublicKeyInfo;
  ASN1_BIT_STRING* issuerUniqueID;
  ASN1_BIT_STRING* subjectUniqueID;
  STACK_OF(X509_EXTENSION) * extensions;
};
struct RawCertificate {
  RawTbs* tbsCertificate;
  X509_ALGOR* signatureAlgorithm;
  ASN1_BIT_STRING* signatureValue;
};

// The order of entries in these templates is the order of the fields in the DER, and the last
// number of an optional entry is its context tag. EXP wraps the field in an extra tag, IMP
// replaces the field's own tag; mixing them up would make valid certificates fail to decode. Each
// structure is described before the one that contains it.
ASN1_SEQUENCE(RawSpki) =
    {
        ASN1_SIMPLE(RawSpki, algorithm, X509_ALGOR),
        ASN1_SIMPLE(RawSpki, subjectPublicKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(RawSpki)

        ASN1_SEQUENCE(RawTbs) =
            {
                ASN1_EXP_OPT(RawTbs, version, ASN1_INTEGER, 0),
                ASN1_SIMPLE(RawTbs, serialNumber, ASN1_INTEGER),
                ASN1_SIMPLE(RawTbs, signature, X509_ALGOR),
                ASN1_SIMPLE(RawTbs, issuer, X509_NAME),
                ASN1_SIMPLE(RawTbs, validity, X509_VAL),
                ASN1_SIMPLE(RawTbs, subject, X509_NAME),
                ASN1_SIMPLE(RawTbs, subjectPublicKeyInfo, RawSpki),
                ASN1_IMP_OPT(RawTbs, issuerUniqueID, ASN1_BIT_STRING, 1),
                ASN1_IMP_OPT(RawTbs, subjectUniqueID, ASN1_BIT_STRING, 2),
                ASN1_EXP_SEQUENCE_OF_OPT(RawTbs, extensions, X509_EXTENSION, 3),
} ASN1_SEQUENCE_END(RawTbs)

                ASN1_SEQUENCE(RawCertificate) =
                    {
                        ASN1_SIMPLE(RawCertificate, tbsCertificate, RawTbs),
                        ASN1_SIMPLE(RawCertificate, signatureAlgorithm, X509_ALGOR),
                        ASN1_SIMPLE(RawCertificate, signatureValue, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(RawCertificate)

                        RawCertificate
                    * d2iRawCertificate(const unsigned char** in, long length) {
  // On success *in is moved past the bytes read, which is how cert_parse notices trailing data.
  // The result is null when the bytes do not fit the template.
  return reinterpret_cast<RawCertificate*>(ASN1_item_d2i(nullptr, in, length, ASN1_ITEM_rptr(RawCertificate)));
}
void freeRawCertificate(RawCertificate* c) noexcept {
  // The template drives the release too, so nested members go with the outer structure and must
  // not be freed separately.
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(RawCertificate));
}
// With a null out it only returns the length; otherwise it writes at *out and moves *out past the
// end.
int i2dRawSpki(const RawSpki* spki, unsigned char** out) {
  return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(spki), out, ASN1_ITEM_rptr(RawSpki));
}
using RawCertificatePtr = Owned<RawCertificate, freeRawCertificate>;

// Failures push onto the thread's OpenSSL error queue; none of them is
// anyone else's business, so every procedure leaves the queue empty.
struct ClearErrors {
  // Declared first in a procedure, it is destroyed last, after the OpenSSL handles there, so
  // errors raised while releasing them are cleared too.
  ~ClearErrors() { ERR_clear_error(); }
};

// The whole buffer of a memory BIO.
CertResult<std::vector<uint8_t>> bioToSeq(BIO* bio) {
  // mem points into the BIO and is not owned here, so the bytes are copied before the BIO goes
  // away.
  BUF_MEM* mem = nullptr;
  if (bio == nullptr || BIO_get_mem_ptr(bio, &mem) <= 0 || mem == nullptr || mem->data == nullptr || mem->length == 0)
    return err(certerr::Bio);
  const auto* data = reinterpret_cast<const uint8_t*>(mem->data);
  return ok(std::vector<uint8_t>(data, data + mem->length));
}

BioPtr memBio() { return BioPtr(BIO_new(BIO_s_mem())); }

// The DER of a key in one encoding pass. The BIO writers of OpenSSL 3 run
// the key encoder twice (once for the length), and an encoder pass costs
// more than everything else a certificate needs.
template <class Key>
CertResult<std::vector<uint8_t>> derOf(int (*i2d)(const Key*, unsigned char**), const Key* key) {
  // A null raw tells i2d to allocate the buffer itself. It gets its owner before the length is
  // checked, so the error return releases it as well.
  unsigned char* raw = nullptr;
  const int length = i2d(key, &raw);
  OsslBufPtr buf(raw);
  if (length <= 0 || raw == nullptr) return err(certerr::Write);
  return ok(std::vector<uint8_t>(raw, raw + length));
}

// Makes out a fresh octet string holding a copy of bytes. On failure it returns false and puts the
// reason in code; on success code is left alone.
bool octetString(OctetPtr& out, std::span<const uint8_t> bytes, CertError& code) {
  out.reset(ASN1_OCTET_STRING_new());
  if (!out) {
    code = certerr::OctetNew;
    return false;
  }
  if (bytes.size() > INT_MAX || ASN1_STRING_set(out.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) {
    code = certerr::EmptyValue;
    return false;
  }
  return true;
}

// A definite DER length: one byte below 128, else 0x80 + n and n
// big-endian bytes.
void appendLength(std::vector<uint8_t>& out, size_t length) {
  if (length < 128) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t digits[sizeof(size_t)];
  size_t n = 0;
  // Collects the bytes lowest first, and the loop at the end writes them back reversed. For 300
  // (0x012C) digits holds 2C 01 and n is 2, so the output is 82 01 2C; 127 takes the short form
  // 7F, and 128 gives 81 80.
  for (size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 + n));
  while (n > 0) out.push_back(digits[--n]);
}

// SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
CertResult<std::vector<uint8_t>> signedKeyDer(ASN1_OCTET_STRING* identPubk, ASN1_OCTET_STRING* signature) {
  // A null output pointer asks only for the encoded size, tag and length included. A 37-byte key
  // and a 70-byte signature give 39 and 72, so content is 111 and the result starts with 30 6F.
  const int a = i2d_ASN1_OCTET_STRING(identPubk, nullptr);
  const int b = i2d_ASN1_OCTET_STRING(signature, nullptr);
  if (a <= 0 || b <= 0) return err(certerr::ExtEncode);
  const size_t content = static_cast<size_t>(a) + static_cast<size_t>(b);
  std::vector<uint8_t> out;
  // Room for the tag, the first length byte and the most length digits a size_t can need, so the
  // vector does not reallocate while it is filled.
  out.reserve(content + 1 + 1 + sizeof(size_t));
  out.push_back(0x30);
  appendLength(out, content);
  const size_t header = out.size();
  out.resize(header + content);
  // Taken only after the resize, which may move the buffer. Each i2d call advances p, so the
  // signature lands directly behind the key.
  unsigned char* p = out.data() + header;
  if (i2d_ASN1_OCTET_STRING(identPubk, &p) != a || i2d_ASN1_OCTET_STRING(signature, &p) != b)
    return err(certerr::ExtEncode);
  return ok(std::move(out));
}

CertResult<std::string> printTime(const ASN1_TIME* t) {
  BioPtr bio = memBio();
  if (!bio) return err(certerr::Alloc);
  // A time OpenSSL cannot print becomes an empty text, not an error, and cert_parse hands it on
  // like that.
  if (ASN1_TIME_print(bio.get(), t) != 1) return ok(std::string());
  const size_t pending = BIO_ctrl_pending(bio.get());
  if (pending == 0 || pending > INT_MAX) return err(certerr::Alloc);
  std::string text(pending, '\0');
  const int got = BIO_read(bio.get(), text.data(), static_cast<int>(pending));
  if (got < 1) return err(certerr::Alloc);
  text.resize(static_cast<size_t>(got));
  return ok(std::move(text));
}

// The domain-name checks of a signing request.
CertError checkDomainName(std::string_view cn) {
  if (cn.empty()) return certerr::EmptyName;
  // The limit is applied before the trailing dot is removed, so that dot counts towards the 253.
  if (cn.size() > 253) return certerr::NameTooLong;
  std::string_view rest = cn;
  // Only one dot is dropped: "a." passes as "a", while "a.." leaves "a." and "." leaves nothing,
  // and both end in EmptyLabel.
  if (rest.back() == '.') rest.remove_suffix(1);
  for (;;) {
    const size_t dot = rest.find('.');
    // For the last label dot is npos, and substr then yields all that remains. With "a..b" the
    // second round sees ".b", finds the dot at 0 and reports the empty label.
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return certerr::EmptyLabel;
    if (label.size() > 63) return certerr::LabelTooLong;
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
}

// subjectAltName with the one entry DNS:<cn>. The entry is built as a value,
// not from configuration text, so a comma or "IP:" in the name stays part
// of the name instead of adding entries.
ExtPtr dnsSubjectAltName(std::string_view cn) {
  // The length cast below relies on checkDomainName having limited cn to 253 characters, so call
  // that first.
  GenNamesPtr names(GENERAL_NAMES_new());
  GenNamePtr name(GENERAL_NAME_new());
  Ia5Ptr dns(ASN1_IA5STRING_new());
  if (!names || !name || !dns || ASN1_STRING_set(dns.get(), cn.data(), static_cast<int>(cn.size())) != 1)
    return nullptr;
  // From here the entry owns the string, which is why dns gives it up.
  GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
  // The stack stores the pointer itself. name lets go only after a successful push; on failure it
  // still owns the entry and frees it.
  if (sk_GENERAL_NAME_push(names.get(), name.get()) <= 0) return nullptr;
  name.release();
  // Encodes the names into a new extension, so the list can be freed on return. The 0 marks the
  // extension as not critical.
  return ExtPtr(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

}  // namespace

CertResult<int32_t> ensure_zeze2r_oid() {
  ClearErrors clear;
  // Registration is one check-then-create on OpenSSL's object table.
  static std::mutex registering;
  std::lock_guard lock(registering);
  int nid = NID_undef;
  {
    // The 1 accepts only the dotted number form, not a registered name. An identifier that is
    // valid but not yet registered gives NID_undef, which leads to the creation below.
    ObjPtr obj(OBJ_txt2obj(kZeze2rOid, 1));
    if (obj) nid = OBJ_obj2nid(obj.get());
  }
  if (nid != NID_undef) return ok(int32_t{nid});
  nid = OBJ_create(kZeze2rOid, "zeze2r_tls", "zeze2r TLS extension");
  if (nid <= 0) return err(certerr::OidCreate);
  return ok(int32_t{nid});
}

CertResult<CertificateKey> cert_generate_key() {
  ClearErrors clear;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) return err(certerr::KeyGenCtx);
  // The curve is a parameter of the prepared operation, so it has to be set after keygen_init and
  // before keygen.
  if (EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) <= 0) return err(certerr::Curve);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &pkey) <= 0 || pkey == nullptr) return err(certerr::KeyGen);
  return ok(CertificateKey{pkey});
}

CertResult<CertificateKey> cert_new_key_t(std::span<const uint8_t> seckey) {
  ClearErrors clear;
  if (seckey.empty()) return err(certerr::NoKey);
  if (seckey.size() > INT_MAX) return err(certerr::Bio);
  // The BIO reads the caller's bytes in place without copying them, which is fine because it does
  // not outlive this call.
  BioPtr bio(BIO_new_mem_buf(seckey.data(), static_cast<int>(seckey.size())));
  if (!bio) return err(certerr::Bio);
  EVP_PKEY* pkey = d2i_PrivateKey_bio(bio.get(), nullptr);
  if (pkey == nullptr) return err(certerr::Bio);
  return ok(CertificateKey{pkey});
}

void cert_free_key(CertificateKey key) noexcept {
  // Drops one reference. The struct comes by value, so the caller's copy keeps its old pointer and
  // must not be used or freed again.
  if (key.pkey != nullptr) EVP_PKEY_free(key.pkey);
}

CertResult<std::vector<uint8_t>> cert_serialize_privk(const CertificateKey& key, cert_format_t format) {
  ClearErrors clear;
  if (key.pkey == nullptr) return err(certerr::NoKey);
  if (format == cert_format_t::DER) return derOf(i2d_PrivateKey, key.pkey);
  BioPtr bio = memBio();
  if (!bio) return err(certerr::Bio);
  // The null cipher is what leaves the key unencrypted; the remaining null arguments are the
  // passphrase and its callback, which are then not needed.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key.pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return err(certerr::Write);
  return bioToSeq(bio.get());
}

CertResult<std::vector<uint8_t>> cert_serialize_pubk(const CertificateKey& key, cert_format_t format) {
  ClearErrors clear;
  if (key.pkey == nullptr) return err(certerr::NoKey);
  if (format == cert_format_t::DER) return derOf(i2d_PUBKEY, key.pkey);
  BioPtr bio = memBio();
  if (!bio) return err(certerr::Bio);
  if (PEM_write_bio_PUBKEY(bio.get(), key.pkey) != 1) return err(certerr::Write);
  return bioToSeq(bio.get());
}

CertResult<std::vector<uint8_t>> cert_signing_req(std::string_view cn, const CertificateKey& key) {
  ClearErrors clear;
  // The name is checked before the key, so a bad name with a null key reports the name's error.
  // The name goes only into subjectAltName; the request's subject stays empty.
  if (const CertError bad = checkDomainName(cn); bad != 0) return err(bad);
  if (key.pkey == nullptr) return err(certerr::ReqNoKey);
  ReqPtr req(X509_REQ_new());
  if (!req) return err(certerr::ReqNew);
  if (X509_REQ_set_pubkey(req.get(), key.pkey) != 1) return err(certerr::PubKeySet);
  ExtPtr san = dnsSubjectAltName(cn);
  if (!san) return err(certerr::SubjectAltName);
  ExtStackPtr exts(sk_X509_EXTENSION_new_null());
  if (!exts || sk_X509_EXTENSION_push(exts.get(), san.get()) <= 0) return err(certerr::SubjectAltName);
  // The stack now owns the extension and frees it with the rest.
  san.release();
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return err(certerr::SubjectAltName);
  // Signing comes after the key and extensions are in place, because the signature covers them.
  // The call returns the signature's size, so success is any positive value, not just 1.
  if (X509_REQ_sign(req.get(), key.pkey, EVP_sha256()) <= 0) return err(certerr::Sign);
  unsigned char* raw = nullptr;
  const int length = i2d_X509_REQ(req.get(), &raw);
  OsslBufPtr buf(raw);
  if (length < 0 || raw == nullptr) return err(certerr::ReqWrite);
  return ok(std::vector<uint8_t>(raw, raw + length));
}

CertResult<std::vector<uint8_t>> cert_generate(const CertGenerateArgs& args) {
  ClearErrors clear;
  if (args.key == nullptr || args.key->pkey == nullptr) return err(certerr::NoKey);
  if (args.signature.empty() || args.identPubk.empty()) return err(certerr::EmptyValue);
  EVP_PKEY* key = args.key->pkey;

  X509Ptr x509(X509_new());
  if (!x509) return err(certerr::CertNew);
  X509_set_version(x509.get(), X509_VERSION_3);

  unsigned char serial[20];
  if (RAND_bytes(serial, sizeof serial) != 1) return err(certerr::Serial);
  BnPtr bn(BN_new());
  if (!bn) return err(certerr::BigNum);
  // The random bytes are read as one unsigned big-endian number, which the next step writes
  // straight into the certificate's own serial field.
  if (BN_bin2bn(serial, sizeof serial, bn.get()) == nullptr) return err(certerr::SerialBytes);
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x509.get())) == nullptr) return err(certerr::Serial);

  NamePtr name(X509_NAME_new());
  if (!name) return err(certerr::NameNew);
  const auto* cn = reinterpret_cast<const unsigned char*>(args.cn.c_str());
  // The first -1 lets OpenSSL measure the text up to its terminating zero, the second appends the
  // entry at the end of the name.
  if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1) return err(certerr::NameEntry);
  // Both setters copy the name, so one object serves as subject and issuer, and it is still freed
  // here.
  if (X509_set_subject_name(x509.get(), name.get()) != 1) return err(certerr::Subject);
  if (X509_set_issuer_name(x509.get(), name.get()) != 1) return err(certerr::Issuer);

  TimePtr notBefore(ASN1_TIME_new());
  TimePtr notAfter(ASN1_TIME_new());
  if (!notBefore || !notAfter) return err(certerr::TimeNew);
  // Text with a four-digit year, such as "19750101130000Z", is stored as GeneralizedTime. The set1
  // calls copy the times, so both objects stay owned here.
  if (ASN1_TIME_set_string(notBefore.get(), args.validFrom.c_str()) != 1 ||
      X509_set1_notBefore(x509.get(), notBefore.get()) != 1 ||
      ASN1_TIME_set_string(notAfter.get(), args.validTo.c_str()) != 1 ||
      X509_set1_notAfter(x509.get(), notAfter.get()) != 1)
    return err(certerr::Validity);

  // The certificate takes its own reference to the key, so the caller's key remains the caller's
  // to free.
  if (X509_set_pubkey(x509.get(), key) != 1) return err(certerr::PubKeySet);

  auto nid = ensure_zeze2r_oid();
  SVP_TRY(nid);

  CertError code = 0;
  OctetPtr identPubk, signature, extValue;
  // The second call runs only if the first succeeded, so code names the first failure.
  if (!octetString(identPubk, args.identPubk, code) || !octetString(signature, args.signature, code)) return err(code);
  auto content = signedKeyDer(identPubk.get(), signature.get());
  SVP_TRY(content);
  // X.509 carries an extension's value inside an OCTET STRING, so the finished SEQUENCE is wrapped
  // once more.
  if (!octetString(extValue, content.value(), code)) return err(code);

  ExtPtr ext(X509_EXTENSION_create_by_NID(nullptr, nid.value(), 0, extValue.get()));
  if (!ext) return err(certerr::ExtNew);
  // Adds a copy at the end of the list, so ext keeps its ownership, unlike an extension pushed
  // onto a stack as in cert_signing_req.
  if (X509_add_ext(x509.get(), ext.get(), -1) != 1) return err(certerr::ExtAdd);

  // Must stay the last change to the certificate: the signature covers every field set above.
  if (X509_sign(x509.get(), key, EVP_sha256()) <= 0) return err(certerr::Sign);

  BioPtr bio = memBio();
  if (!bio) return err(certerr::Bio);
  // Both writers return 1 on success, so a single test covers either format.
  const int written = args.format == cert_format_t::PEM ? PEM_write_bio_X509(bio.get(), x509.get())
                                                        : i2d_X509_bio(bio.get(), x509.get());
  if (written != 1) return err(certerr::Write);
  return bioToSeq(bio.get());
}

CertResult<ParsedCertificate> cert_parse(std::span<const uint8_t> certificate, cert_format_t format) {
  ClearErrors clear;
  if (certificate.empty()) return err(certerr::EmptyCert);
  if (certificate.size() > INT_MAX) return err(certerr::NotCert);
  std::span<const uint8_t> der = certificate;
  // Declared outside the PEM branch because der points into this buffer until the decode is done.
  OsslBufPtr pemDer;
  if (format == cert_format_t::PEM) {
    BioPtr bio(BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())));
    if (!bio) return err(certerr::Bio);
    unsigned char* data = nullptr;
    long length = 0;
    // Skips PEM blocks of other types, then decodes the certificate's base64 into a buffer that
    // pemDer takes over.
    if (PEM_bytes_read_bio(&data, &length, nullptr, PEM_STRING_X509, bio.get(), nullptr, nullptr) != 1)
      return err(certerr::NotCert);
    pemDer.reset(data);
    der = std::span<const uint8_t>(data, static_cast<size_t>(length));
  }
  // One certificate and nothing after it: trailing bytes would make two
  // byte strings read as the same certificate.
  const unsigned char* p = der.data();
  RawCertificatePtr x509(d2iRawCertificate(&p, static_cast<long>(der.size())));
  // p now stands behind the bytes the decoder used. A 500-byte certificate followed by one extra
  // byte leaves p one short of the end and is refused.
  if (!x509 || p != der.data() + der.size()) return err(certerr::NotCert);
  // No null check is needed: the template makes this member mandatory, as it does validity and
  // subjectPublicKeyInfo used further down.
  const RawTbs& tbs = *x509->tbsCertificate;

  auto nid = ensure_zeze2r_oid();
  SVP_TRY(nid);
  // The search starts at the beginning and stops at the first match. With no extensions at all the
  // list is null and the result is negative as well, so that also ends in ExtMissing.
  const int at = X509v3_get_ext_by_OBJ(tbs.extensions, OBJ_nid2obj(nid.value()), -1);
  if (at < 0) return err(certerr::ExtMissing);
  X509_EXTENSION* ext = X509v3_get_ext(tbs.extensions, at);
  if (ext == nullptr) return err(certerr::ExtGet);

  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  if (value == nullptr || ASN1_STRING_length(value) <= 0) return err(certerr::EmptyValue);
  const unsigned char* v = ASN1_STRING_get0_data(value);
  const unsigned char* end = v + ASN1_STRING_length(value);
  SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &v, ASN1_STRING_length(value)));
  // v was advanced past the SEQUENCE, so bytes left over inside the extension value are refused,
  // as they are after the certificate itself.
  if (!seq || v != end) return err(certerr::NotSequence);
  if (sk_ASN1_TYPE_num(seq.get()) != 2) return err(certerr::SequenceSize);

  ParsedCertificate out;
  for (int i = 0; i < 2; ++i) {
    const ASN1_TYPE* element = sk_ASN1_TYPE_value(seq.get(), i);
    // The SEQUENCE was decoded with elements of any type, so the type must be confirmed before the
    // octet_string member of the union is read. Position decides the meaning: element 0 is the
    // identity key, element 1 the signature.
    if (element == nullptr || ASN1_TYPE_get(element) != V_ASN1_OCTET_STRING) return err(certerr::NotOctetString);
    const ASN1_OCTET_STRING* os = element->value.octet_string;
    if (os == nullptr || ASN1_STRING_length(os) < 1) return err(certerr::EmptyValue);
    const unsigned char* data = ASN1_STRING_get0_data(os);
    (i == 0 ? out.identPubk : out.signature).assign(data, data + ASN1_STRING_length(os));
  }

  // First pass measures, second writes. These bytes are what the identity signature covers, so
  // they have to include the algorithm as well as the key bits.
  const int length = i2dRawSpki(tbs.subjectPublicKeyInfo, nullptr);
  if (length <= 0) return err(certerr::PubKeyLength);
  out.certPubk.resize(static_cast<size_t>(length));
  // A separate pointer, because the encoder moves it past what it wrote.
  unsigned char* w = out.certPubk.data();
  if (i2dRawSpki(tbs.subjectPublicKeyInfo, &w) != length) return err(certerr::PubKeyWrite);

  auto from = printTime(tbs.validity->notBefore);
  SVP_TRY(from);
  auto to = printTime(tbs.validity->notAfter);
  SVP_TRY(to);
  out.validFrom = std::move(from.value());
  out.validTo = std::move(to.value());
  return ok(std::move(out));
}

}  // namespace zeze2r
