/*
 * Turns a host name into the bytes of a DNS query and the bytes of a reply into answers, with no
 * I/O and no state between calls. Decoding moves one cursor through the message in wire order:
 * parseAnswers checks the size, then answersOf walks header, questions and answers, so even a
 * field nobody needs must be read to reach the next. The readers used inside return an optional
 * fault, which the public functions turn into a Result. answersQuery works on raw bytes before any
 * decoding and relies on the layout encodeQuery writes, with the question last.
 */
#include "zeze2r/nameresolving/dnsmessage.hpp"

#include "utils/iptext.hpp"

namespace zeze2r {

namespace {

using Fault = std::optional<DnsReplyError>;

// The readers below report a fault as its kind and success as none, so the
// walk over a reply allocates nothing until it keeps an answer.
Fault byteAt(DnsReader& r, uint8_t& out) noexcept {
  // A Fault tests true whenever it holds a kind, even the one whose value is 0, so callers can
  // write `if (Fault e = ...)`. On a fault the cursor stays where it was.
  if (r.pos >= r.data.size()) return DnsReplyError::Truncated;
  out = r.data[r.pos++];
  return std::nullopt;
}

Fault shortAt(DnsReader& r, uint16_t& out) noexcept {
  // The min keeps the unsigned subtraction from wrapping when a caller's cursor already lies past
  // the end: the rest then counts as 0 bytes.
  if (r.data.size() - std::min(r.pos, r.data.size()) < 2) return DnsReplyError::Truncated;
  // Network byte order: the bytes 01 02 give 258.
  out = static_cast<uint16_t>((r.data[r.pos] << 8) | r.data[r.pos + 1]);
  r.pos += 2;
  return std::nullopt;
}

Fault bytesAt(DnsReader& r, size_t n, std::span<const uint8_t>& out) noexcept {
  // Compares n with what is left instead of adding it to pos, so a huge n cannot overflow. The
  // span handed out is a view into the message and lives only as long as its buffer.
  if (r.data.size() - std::min(r.pos, r.data.size()) < n) return DnsReplyError::Truncated;
  out = r.data.subspan(r.pos, n);
  r.pos += n;
  return std::nullopt;
}

Fault nameAt(DnsReader& r) noexcept {
  size_t length = 0;
  for (;;) {
    uint8_t b = 0;
    if (Fault e = byteAt(r, b)) return e;
    if (b == 0) return std::nullopt;
    // The top two bits tell the kind of label. Under case 0 the byte itself is a length of 1 to
    // 63; C0 0C has both bits set, so it is a pointer, and its second byte is consumed to leave
    // the cursor just behind the name.
    switch (b >> 6) {
      case 0: {
        std::span<const uint8_t> label;
        if (Fault e = bytesAt(r, b, label)) return e;
        length += size_t{b} + 1;
        if (length > 255) return DnsReplyError::NameTooLong;
        break;
      }
      case 3: {  // a compression pointer ends the name; it is not followed
        uint8_t second = 0;
        return byteAt(r, second);
      }
      default: return DnsReplyError::ReservedLabelType;
    }
  }
}

Fault txtOf(std::span<const uint8_t> rdata, std::string& out) {
  size_t at = 0;
  // Each string is a length byte and that many bytes: 02 'h' 'i' 01 '!' gives "hi!". A length of 0
  // adds nothing, and empty data is a success with empty text. After a fault, out may hold the
  // strings before it.
  while (at < rdata.size()) {
    const size_t k = rdata[at];
    if (rdata.size() - at - 1 < k) return DnsReplyError::InvalidTxt;
    out.append(reinterpret_cast<const char*>(rdata.data() + at + 1), k);
    at += 1 + k;
  }
  return std::nullopt;
}

Fault answersOf(DnsReader& r, uint16_t id, std::vector<DnsAnswer>& out) {
  uint16_t got = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0, u = 0;
  if (Fault e = shortAt(r, got)) return e;
  if (got != id) return DnsReplyError::IdMismatch;
  if (Fault e = shortAt(r, flags)) return e;
  if ((flags & 0x8000) == 0) return DnsReplyError::NotAResponse;
  if (Fault e = shortAt(r, qd)) return e;
  if (qd == 0) return DnsReplyError::NoQuestion;
  // The counts of the last two sections are read only to move the cursor on to the questions;
  // those sections are not walked.
  for (uint16_t* f : {&an, &ns, &ar})
    if (Fault e = shortAt(r, *f)) return e;
  // Questions have no length field, so each is stepped over piece by piece: name, type, class.
  for (uint16_t i = 0; i < qd; ++i) {
    if (Fault e = nameAt(r)) return e;
    if (Fault e = shortAt(r, u)) return e;
    if (Fault e = shortAt(r, u)) return e;
  }
  // With a count of 0 the loop does not run and the reply is a success without answers.
  for (uint16_t i = 0; i < an; ++i) {
    uint16_t type = 0, rdlength = 0;
    if (Fault e = nameAt(r)) return e;
    if (Fault e = shortAt(r, type)) return e;
    for (int k = 0; k < 3; ++k)  // class, the two halves of the TTL
      if (Fault e = shortAt(r, u)) return e;
    if (Fault e = shortAt(r, rdlength)) return e;
    std::span<const uint8_t> rdata;
    // The cursor is past the whole record before its type is looked at, so a type that is passed
    // over needs no further step.
    if (Fault e = bytesAt(r, rdlength, rdata)) return e;
    switch (type) {
      case static_cast<uint16_t>(DnsRecordKind::A): {
        // first<4>() below requires at least 4 bytes, so the size has to be checked before it.
        if (rdata.size() != 4) return DnsReplyError::InvalidA;
        DnsAnswer& a = out.emplace_back(DnsAnswer{DnsRecordKind::A, {}});
        utils::appendIpv4Text(a.value, rdata.first<4>());
        break;
      }
      case static_cast<uint16_t>(DnsRecordKind::AAAA): {
        if (rdata.size() != 16) return DnsReplyError::InvalidAAAA;
        DnsAnswer& a = out.emplace_back(DnsAnswer{DnsRecordKind::AAAA, {}});
        utils::appendIpv6Text(a.value, rdata.first<16>());
        break;
      }
      case static_cast<uint16_t>(DnsRecordKind::TXT): {
        std::string text;
        if (Fault e = txtOf(rdata, text)) return e;
        out.push_back(DnsAnswer{DnsRecordKind::TXT, std::move(text)});
        break;
      }
      default: break;  // CNAME and the rest: passed over
    }
  }
  return std::nullopt;
}

// Folds ASCII letters only. Label lengths end at 63, below 'A' (65), so folding a whole encoded
// name leaves its length bytes intact.
uint8_t lower(uint8_t c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

const char* enumName(DnsRecordKind k) noexcept {
  switch (k) {
    case DnsRecordKind::A: return "A";
    case DnsRecordKind::TXT: return "TXT";
    case DnsRecordKind::AAAA: return "AAAA";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

const char* enumName(DnsReplyError e) noexcept {
  switch (e) {
    case DnsReplyError::ShorterThanHeader: return "ShorterThanHeader";
    case DnsReplyError::TooLong: return "TooLong";
    case DnsReplyError::Truncated: return "Truncated";
    case DnsReplyError::IdMismatch: return "IdMismatch";
    case DnsReplyError::NotAResponse: return "NotAResponse";
    case DnsReplyError::NoQuestion: return "NoQuestion";
    case DnsReplyError::NameTooLong: return "NameTooLong";
    case DnsReplyError::ReservedLabelType: return "ReservedLabelType";
    case DnsReplyError::InvalidA: return "InvalidA";
    case DnsReplyError::InvalidAAAA: return "InvalidAAAA";
    case DnsReplyError::InvalidTxt: return "InvalidTxt";
  }
  return "Unknown";
}

const char* errorText(DnsReplyError e) noexcept {
  switch (e) {
    case DnsReplyError::ShorterThanHeader: return "DNS response shorter than header";
    case DnsReplyError::TooLong: return "DNS response exceeds 512 bytes";
    case DnsReplyError::Truncated: return "Truncated DNS message";
    case DnsReplyError::IdMismatch: return "DNS response id does not match the query";
    case DnsReplyError::NotAResponse: return "DNS message is not a response";
    case DnsReplyError::NoQuestion: return "DNS response has no question";
    case DnsReplyError::NameTooLong: return "DNS name too long";
    case DnsReplyError::ReservedLabelType: return "Reserved DNS label type";
    case DnsReplyError::InvalidA: return "Invalid A record";
    case DnsReplyError::InvalidAAAA: return "Invalid AAAA record";
    case DnsReplyError::InvalidTxt: return "Invalid TXT record";
  }
  return "Invalid DNS message";
}

const char* enumName(DnsNameError e) noexcept {
  switch (e) {
    case DnsNameError::EmptyLabel: return "EmptyLabel";
    case DnsNameError::LabelTooLong: return "LabelTooLong";
    case DnsNameError::EncodedNameTooLong: return "EncodedNameTooLong";
  }
  return "Unknown";
}

std::string illegalNameText(std::string_view name, DnsNameError e) {
  const char* why = e == DnsNameError::EmptyLabel     ? "empty label"
                    : e == DnsNameError::LabelTooLong ? "label too long"
                                                      : "encoded name too long";
  std::string text(name);
  return text.append(" is not a legal name (").append(why).append(")");
}

// Writes header, labels, type and class in one pass. For "ab.cd" that is 12 + 3 + 3 + 1 + 4 = 23
// bytes, the 5 of the name plus 18.
results::Result<std::vector<uint8_t>, DnsNameError> encodeQuery(uint16_t id, std::string_view name,
                                                                DnsRecordKind kind) {
  std::vector<uint8_t> q;
  q.reserve(name.size() + 18);
  const uint16_t header[6] = {id, 0x0100, 1, 0, 0, 0};
  for (uint16_t v : header) {
    q.push_back(static_cast<uint8_t>(v >> 8));
    q.push_back(static_cast<uint8_t>(v));
  }
  size_t encoded = 1;  // the closing zero byte
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    // start is at most name.size(), where substr gives an empty view, so "", "a." and "a..b" all
    // end in EmptyLabel.
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return results::err(DnsNameError::EmptyLabel);
    if (label.size() > 63) return results::err(DnsNameError::LabelTooLong);
    encoded += label.size() + 1;
    // Checked before the label is written. The longest name that passes has 253 characters: its
    // length bytes and the closing zero make 255.
    if (encoded > 255) return results::err(DnsNameError::EncodedNameTooLong);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const uint16_t type = static_cast<uint16_t>(kind);
  // The zero that ends the name, then type and class 1 (Internet): for AAAA the bytes are 00 00 1C
  // 00 01.
  for (uint8_t b : {uint8_t{0}, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), uint8_t{0}, uint8_t{1}})
    q.push_back(b);
  return results::ok(std::move(q));
}

DnsResult parseAnswers(std::span<const uint8_t> data, uint16_t id) {
  // Exactly 12 bytes and exactly 512 bytes both go on to the decoder.
  if (data.size() < 12) return results::err(DnsReplyError::ShorterThanHeader);
  if (data.size() > kDnsMaxMessage) return results::err(DnsReplyError::TooLong);
  DnsReader r{data, 0};
  std::vector<DnsAnswer> out;
  // Answers gathered before a fault are dropped with out. Those returned own their text, so the
  // caller may release data.
  if (Fault e = answersOf(r, id, out)) return results::err(*e);
  return results::ok(std::move(out));
}

results::Result<std::string, DnsReplyError> parseTxt(std::span<const uint8_t> rdata) {
  std::string text;
  if (Fault e = txtOf(rdata, text)) return results::err(*e);
  return results::ok(std::move(text));
}

results::Result<uint8_t, DnsReplyError> readByte(DnsReader& r) {
  uint8_t b = 0;
  if (Fault e = byteAt(r, b)) return results::err(*e);
  return results::ok(b);
}

results::Result<uint16_t, DnsReplyError> readShort(DnsReader& r) {
  uint16_t v = 0;
  if (Fault e = shortAt(r, v)) return results::err(*e);
  return results::ok(v);
}

results::Result<std::span<const uint8_t>, DnsReplyError> readBytes(DnsReader& r, size_t n) {
  std::span<const uint8_t> out;
  if (Fault e = bytesAt(r, n, out)) return results::err(*e);
  return results::ok(out);
}

results::Result<void, DnsReplyError> skipName(DnsReader& r) {
  // Unlike the fixed-size readers, a failed skip can leave the cursor partway through the name.
  if (Fault e = nameAt(r)) return results::err(*e);
  return results::ok();
}

bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) noexcept {
  // Keeps the indexing below within both spans; a reply repeats the question, so it cannot be
  // shorter than the query.
  if (query.size() < 12 || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if (reply[4] == 0 && reply[5] == 0) return false;  // no question
  // Our question runs from byte 12 to the end of the query: the name in
  // labels (never compressed), the type and the class.
  for (size_t i = 12; i < query.size(); ++i)
    if (lower(reply[i]) != lower(query[i])) return false;
  return true;
}

}  // namespace zeze2r
