#include "zeze2r/transports/tls/certificate.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "utils/asciitext.hpp"
#include "zeze2r/transports/tls/certificate_ffi.hpp"

namespace zeze2r {

namespace {

std::string codeText(CertError code) { return std::to_string(code); }

// Releases the certificate key however generateX509 ends.
struct KeyRelease {
  CertificateKey key;
  ~KeyRelease() { cert_free_key(key); }
};

constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kTimePattern = "MMM d HH:mm:ss yyyy";

// Reads exactly `width` digits, or 1 to `width` when `atLeastOne`.
bool readNumber(std::string_view text, size_t& at, size_t width, bool atLeastOne, int& out) {
  size_t n = 0;
  int v = 0;
  while (n < width && at + n < text.size() && utils::isDecimalDigit(text[at + n])) {
    v = v * 10 + (text[at + n] - '0');
    ++n;
  }
  if (n == 0 || (!atLeastOne && n != width)) return false;
  at += n;
  out = v;
  return true;
}

bool readChar(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// "MMM d HH:mm:ss yyyy", as UTC.
bool parseTimePattern(std::string_view text, Time& out) {
  size_t at = 0;
  if (text.size() < 3) return false;
  int month = 0;
  while (month < 12 && text.substr(0, 3) != kMonths[month]) ++month;
  if (month == 12) return false;
  at = 3;
  int day = 0, hour = 0, minute = 0, second = 0, year = 0;
  if (!readChar(text, at, ' ') || !readNumber(text, at, 2, true, day) || !readChar(text, at, ' ') ||
      !readNumber(text, at, 2, false, hour) || !readChar(text, at, ':') || !readNumber(text, at, 2, false, minute) ||
      !readChar(text, at, ':') || !readNumber(text, at, 2, false, second) || !readChar(text, at, ' ') ||
      !readNumber(text, at, 4, false, year) || at != text.size())
    return false;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month + 1)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  const sys_days d{date};
  out.seconds = d.time_since_epoch().count() * int64_t{86400} + hour * 3600 + minute * 60 + second;
  out.nanoseconds = 0;
  return true;
}

}  // namespace

Time wallClockNow() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string makeIssuerDN(const KeyPair& identityKeyPair) {
  auto pid = PeerId::init(identityKeyPair.pubkey);
  SVP_ASSERT(pid.isOk(), "pubkey must be set");
  return toString(pid.value());
}

std::string makeASN1Time(Time time) {
  using namespace std::chrono;
  const sys_seconds at{std::chrono::seconds{time.seconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{at - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::vector<uint8_t> makeSignatureMessage(std::span<const uint8_t> pubKeyDer) {
  std::vector<uint8_t> out(kSignaturePrefix.size() + pubKeyDer.size());
  std::memcpy(out.data(), kSignaturePrefix.data(), kSignaturePrefix.size());
  if (!pubKeyDer.empty()) std::memcpy(out.data() + kSignaturePrefix.size(), pubKeyDer.data(), pubKeyDer.size());
  return out;
}

CertificateX509 generateX509(const KeyPair& identityKeyPair, Time validFrom, Time validTo, EncodingFormat encoding) {
  auto key = cert_generate_key();
  if (!key) throw KeyGenerationError("Failed to generate certificate key: " + codeText(key.error()));
  const KeyRelease release{key.value()};
  const cert_format_t format = encoding == EncodingFormat::PEM ? cert_format_t::PEM : cert_format_t::DER;

  std::string cn = makeIssuerDN(identityKeyPair);
  auto pubKeyDer = cert_serialize_pubk(release.key, cert_format_t::DER);
  if (!pubKeyDer)
    throw CertificatePubKeySerializationError("Failed to serialize the certificate pubkey: " +
                                              codeText(pubKeyDer.error()));
  auto signature = sign(identityKeyPair.seckey, makeSignatureMessage(pubKeyDer.value()));
  if (!signature)
    throw IdentitySigningError(std::string("Failed to sign the message with the identity key: ") +
                               enumName(signature.error()));
  auto identPubk = getBytes(identityKeyPair.pubkey);
  if (!identPubk)
    throw IdentityPubKeySerializationError(std::string("Failed to get identity public key bytes: ") +
                                           enumName(identPubk.error()));

  CertGenerateArgs args;
  args.key = &release.key;
  args.signature = signature.value().data;
  args.identPubk = identPubk.value();
  args.cn = std::move(cn);
  args.validFrom = makeASN1Time(validFrom);
  args.validTo = makeASN1Time(validTo);
  args.format = format;
  auto certificate = cert_generate(args);
  if (!certificate) throw CertificateCreationError("Failed to generate certificate: " + codeText(certificate.error()));
  auto privateKey = cert_serialize_privk(release.key, format);
  if (!privateKey) throw KeyGenerationError("Failed to serialize privK: " + codeText(privateKey.error()));
  return CertificateX509{std::move(certificate.value()), std::move(privateKey.value())};
}

Time parseCertTime(std::string_view text) {
  constexpr std::string_view gmt = " GMT";
  if (text.size() <= gmt.size() || !text.ends_with(gmt)) throw TimeParseError("invalid certificate time");
  text.remove_suffix(gmt.size());
  // OpenSSL pads a one-digit day with a space; one pass, left to right,
  // turns each pair of spaces into one.
  std::string squeezed;
  squeezed.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    squeezed += text[i];
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  Time out;
  if (!parseTimePattern(squeezed, out))
    throw TimeParseError("Failed to parse '" + squeezed + "' with format '" + std::string(kTimePattern) + "'");
  return out;
}

P2pCertificate parse(std::span<const uint8_t> certificateDer) {
  auto parsed = cert_parse(certificateDer, cert_format_t::DER);
  if (!parsed) throw CertificateParsingError("Failed to parse certificate: " + codeText(parsed.error()));
  P2pCertificate out;
  try {
    out.validFrom = parseCertTime(parsed.value().validFrom);
    out.validTo = parseCertTime(parsed.value().validTo);
  } catch (const TimeParseError& e) {
    throw CertificateParsingError(std::string("Failed to parse certificate validity time: ") + e.what(),
                                  std::current_exception());
  }
  out.extension.publicKey = std::move(parsed.value().identPubk);
  out.extension.signature = std::move(parsed.value().signature);
  out.pubKeyDer = std::move(parsed.value().certPubk);
  return out;
}

std::optional<PublicKey> verifiedIdentityKey(const P2pCertificate& cert, Time now) {
  if (!(cert.validFrom <= now && now < cert.validTo)) return std::nullopt;
  if (cert.extension.signature.empty()) return std::nullopt;
  PublicKey key;
  if (!init(key, cert.extension.publicKey)) return std::nullopt;
  const Signature signature{cert.extension.signature};
  if (!verify(signature, makeSignatureMessage(cert.pubKeyDer), key)) return std::nullopt;
  return key;
}

std::optional<PublicKey> verifiedIdentityKey(const P2pCertificate& cert) {
  return verifiedIdentityKey(cert, wallClockNow());
}

PublicKey publicKey(const P2pCertificate& cert) {
  auto key = PublicKey::init(cert.extension.publicKey);
  if (!key)
    results::raiseAssertionDefect(std::string("the certificate's identity key does not decode: ") +
                                  enumName(key.error()));
  return key.value();
}

PeerId peerId(const P2pCertificate& cert) {
  auto pid = PeerId::init(publicKey(cert));
  if (!pid) throw LPError(pid.error());
  return pid.value();
}

}  // namespace zeze2r
