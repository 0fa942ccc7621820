#include "orvane/streams/x509facts.hpp"

#include <algorithm>

#include "utils/asciitext.hpp"
#include "utils/iptext.hpp"

namespace orvane {

namespace {

using Bytes = std::span<const uint8_t>;

// DER tags met on the way (RFC 5280, X.680).
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kBmpString = 0x1E;
constexpr uint8_t kVersionTag = 0xA0;     // [0] EXPLICIT
constexpr uint8_t kExtensionsTag = 0xA3;  // [3] EXPLICIT
constexpr uint8_t kDnsNameTag = 0x82;     // GeneralName [2] IA5String
constexpr uint8_t kIpAddressTag = 0x87;   // GeneralName [7] OCTET STRING

// One element: its tag and content, both inside the input.
struct Element {
  uint8_t tag = 0;
  Bytes content;
};

// Takes the element at the front of `in`. Low tag numbers only (every
// element of a certificate has one); definite lengths of at most four
// bytes, checked against what remains before the content is sliced.
bool take(Bytes& in, Element& out) {
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) return false;
  out.tag = in[0];
  size_t at = 2;
  size_t length = in[1];
  if (length & 0x80) {
    const size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || in.size() < at + bytes) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | in[at + i];
    at += bytes;
  }
  if (in.size() - at < length) return false;
  out.content = in.subspan(at, length);
  in = in.subspan(at + length);
  return true;
}

bool takeTagged(Bytes& in, uint8_t tag, Element& out) { return take(in, out) && out.tag == tag; }

// The SEQUENCE at the front of `in` that begins with an OID and a value
// (an attribute's type and value, an extension's id and what follows):
// both, and in `rest` what the sequence holds after them.
bool takeOidAndValue(Bytes& in, Element& oid, Element& value, Bytes& rest) {
  Element sequence;
  if (!takeTagged(in, kSequence, sequence)) return false;
  rest = sequence.content;
  return takeTagged(rest, kOid, oid) && take(rest, value);
}

bool equal(Bytes a, std::initializer_list<uint8_t> b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A value's text, kept to printable ASCII (any other byte is '?') and
// kCertificateTextBytes: it is shown in errors and lines.
std::string textOf(const Element& value) {
  std::string out;
  const bool bmp = value.tag == kBmpString;  // UCS-2, two bytes a character
  for (size_t i = bmp ? 1 : 0; i < value.content.size() && out.size() < kCertificateTextBytes; i += bmp ? 2 : 1) {
    const uint8_t c = value.content[i];
    const bool ascii = c >= 0x20 && c < 0x7F && (!bmp || value.content[i - 1] == 0);
    out.push_back(ascii ? static_cast<char>(c) : '?');
  }
  return out;
}

// The short name of an attribute a reader knows (id-at, 2.5.4.x), or none.
const char* attributeName(Bytes oid) {
  if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x04) return nullptr;
  switch (oid[2]) {
    case 3: return "CN";
    case 6: return "C";
    case 7: return "L";
    case 8: return "ST";
    case 10: return "O";
    case 11: return "OU";
    default: return nullptr;
  }
}

// A Name (a sequence of sets of type-and-value pairs) as text, and its
// first common name.
bool readName(Bytes name, std::string& text, std::string* commonName) {
  while (!name.empty()) {
    Element rdn;
    if (!takeTagged(name, kSet, rdn)) return false;
    Bytes pairs = rdn.content;
    while (!pairs.empty()) {
      Element type, value;
      Bytes rest;
      if (!takeOidAndValue(pairs, type, value, rest)) return false;
      const char* shortName = attributeName(type.content);
      if (shortName == nullptr) continue;
      const std::string shown = textOf(value);
      if (commonName != nullptr && commonName->empty() && std::string_view(shortName) == "CN") *commonName = shown;
      text += (text.empty() ? "" : ", ") + std::string(shortName) + "=" + shown;
    }
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS UTC" of a UTCTime (years 1950 to 2049) or a
// GeneralizedTime in the Z form RFC 5280 requires; empty for another form.
std::string timeText(const Element& t) {
  const size_t yearDigits = t.tag == kUtcTime ? 2 : t.tag == kGeneralizedTime ? 4 : 0;
  if (yearDigits == 0 || t.content.size() != yearDigits + 11 || t.content.back() != 'Z') return {};
  std::string digits(t.content.begin(), t.content.end() - 1);
  if (!std::all_of(digits.begin(), digits.end(), utils::isDecimalDigit)) return {};
  if (yearDigits == 2) digits.insert(0, digits[0] < '5' ? "20" : "19");
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2) + " " + digits.substr(8, 2) + ":" +
         digits.substr(10, 2) + ":" + digits.substr(12, 2) + " UTC";
}

// The GeneralNames of a subjectAltName extension's value.
bool readAltNames(Bytes value, CertificateFacts& facts) {
  Element names;
  if (!takeTagged(value, kSequence, names)) return false;
  facts.hasAltNames = true;
  Bytes list = names.content;
  while (!list.empty()) {
    Element name;
    if (!take(list, name)) return false;
    const bool dns = name.tag == kDnsNameTag;
    const bool ip = name.tag == kIpAddressTag && (name.content.size() == 4 || name.content.size() == 16);
    if (!dns && !ip) continue;
    // Every address is kept, for the match (each costs the certificate as
    // many bytes as it keeps); the DNS names only as far as they are shown.
    if (ip) facts.ipAddresses.emplace_back(name.content.begin(), name.content.end());
    else if (facts.dnsNames.size() < kCertificateNamesKept) facts.dnsNames.push_back(textOf(name));
    else ++facts.namesLeftOut;
  }
  return true;
}

bool readExtensions(Bytes tagged, CertificateFacts& facts) {
  Element list;
  if (!takeTagged(tagged, kSequence, list)) return false;
  Bytes rest = list.content;
  while (!rest.empty()) {
    Element oid, value;
    Bytes inner;
    if (!takeOidAndValue(rest, oid, value, inner)) return false;
    if (value.tag == kBoolean && !take(inner, value)) return false;  // critical
    if (value.tag != kOctetString) return false;
    if (equal(oid.content, {0x55, 0x1D, 0x11}) && !readAltNames(value.content, facts)) return false;
  }
  return true;
}

}  // namespace

std::optional<CertificateFacts> readCertificateFacts(std::span<const uint8_t> der) {
  Element cert, tbs, field, issuer, validity, subject;
  Bytes in = der;
  if (!takeTagged(in, kSequence, cert)) return std::nullopt;
  Bytes body = cert.content;
  if (!takeTagged(body, kSequence, tbs)) return std::nullopt;
  Bytes fields = tbs.content;
  if (!take(fields, field)) return std::nullopt;
  if (field.tag == kVersionTag && !take(fields, field)) return std::nullopt;  // then the serial number
  if (!takeTagged(fields, kSequence, field) || !takeTagged(fields, kSequence, issuer) ||
      !takeTagged(fields, kSequence, validity) || !takeTagged(fields, kSequence, subject) ||
      !takeTagged(fields, kSequence, field))
    return std::nullopt;
  CertificateFacts facts;
  if (!readName(issuer.content, facts.issuer, nullptr) || !readName(subject.content, facts.subject, &facts.commonName))
    return std::nullopt;
  facts.selfIssued =
      std::equal(issuer.content.begin(), issuer.content.end(), subject.content.begin(), subject.content.end());
  Bytes times = validity.content;
  Element from, until;
  if (take(times, from) && take(times, until)) {
    facts.notBefore = timeText(from);
    facts.notAfter = timeText(until);
  }
  // The unique identifiers ([1], [2]) may stand before the extensions.
  while (!fields.empty()) {
    if (!take(fields, field)) return std::nullopt;
    if (field.tag == kExtensionsTag && !readExtensions(field.content, facts)) return std::nullopt;
  }
  return facts;
}

namespace {

std::string ipText(const std::vector<uint8_t>& ip) {
  std::string out;
  if (ip.size() == 4) utils::appendIpv4Text(out, std::span<const uint8_t, 4>(ip.data(), 4));
  else utils::appendIpv6Text(out, std::span<const uint8_t, 16>(ip.data(), 16));
  return out;
}

}  // namespace

std::vector<std::string> certificateHostNames(const CertificateFacts& facts) {
  if (!facts.hasAltNames) return facts.commonName.empty() ? std::vector<std::string>{} : std::vector{facts.commonName};
  std::vector<std::string> out = facts.dnsNames;
  for (const auto& ip : facts.ipAddresses) out.push_back(ipText(ip));
  return out;
}

bool certificateNamesIp(const CertificateFacts& facts, std::span<const uint8_t> ip, std::string_view ipText) {
  for (const auto& a : facts.ipAddresses)
    if (std::equal(a.begin(), a.end(), ip.begin(), ip.end())) return true;
  if (!facts.hasAltNames) return facts.commonName == ipText;
  return std::find(facts.dnsNames.begin(), facts.dnsNames.end(), ipText) != facts.dnsNames.end();
}

}  // namespace orvane
