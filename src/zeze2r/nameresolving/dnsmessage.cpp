#include "zeze2r/nameresolving/dnsmessage.hpp"

#include "utils/iptext.hpp"

namespace zeze2r {

namespace {

constexpr const char* kTruncated = "Truncated DNS message";

// The readers below report a fault as its text and success as nullptr, so
// the walk over a reply allocates nothing until it keeps an answer.
const char* byteAt(DnsReader& r, uint8_t& out) noexcept {
  if (r.pos >= r.data.size()) return kTruncated;
  out = r.data[r.pos++];
  return nullptr;
}

const char* shortAt(DnsReader& r, uint16_t& out) noexcept {
  if (r.data.size() - std::min(r.pos, r.data.size()) < 2) return kTruncated;
  out = static_cast<uint16_t>((r.data[r.pos] << 8) | r.data[r.pos + 1]);
  r.pos += 2;
  return nullptr;
}

const char* bytesAt(DnsReader& r, size_t n, std::span<const uint8_t>& out) noexcept {
  if (r.data.size() - std::min(r.pos, r.data.size()) < n) return kTruncated;
  out = r.data.subspan(r.pos, n);
  r.pos += n;
  return nullptr;
}

const char* nameAt(DnsReader& r) noexcept {
  size_t length = 0;
  for (;;) {
    uint8_t b = 0;
    if (const char* e = byteAt(r, b)) return e;
    if (b == 0) return nullptr;
    switch (b >> 6) {
      case 0: {
        std::span<const uint8_t> label;
        if (const char* e = bytesAt(r, b, label)) return e;
        length += size_t{b} + 1;
        if (length > 255) return "DNS name too long";
        break;
      }
      case 3: {  // a compression pointer ends the name; it is not followed
        uint8_t second = 0;
        return byteAt(r, second);
      }
      default:
        return "Reserved DNS label type";
    }
  }
}

const char* txtOf(std::span<const uint8_t> rdata, std::string& out) {
  size_t at = 0;
  while (at < rdata.size()) {
    const size_t k = rdata[at];
    if (rdata.size() - at - 1 < k) return "Invalid TXT record";
    out.append(reinterpret_cast<const char*>(rdata.data() + at + 1), k);
    at += 1 + k;
  }
  return nullptr;
}

const char* answersOf(DnsReader& r, uint16_t id, std::vector<DnsAnswer>& out) {
  uint16_t got = 0, flags = 0, qd = 0, an = 0, ns = 0, ar = 0, u = 0;
  if (const char* e = shortAt(r, got)) return e;
  if (got != id) return "DNS response id does not match the query";
  if (const char* e = shortAt(r, flags)) return e;
  if ((flags & 0x8000) == 0) return "DNS message is not a response";
  if (const char* e = shortAt(r, qd)) return e;
  if (qd == 0) return "DNS response has no question";
  for (uint16_t* f : {&an, &ns, &ar})
    if (const char* e = shortAt(r, *f)) return e;
  for (uint16_t i = 0; i < qd; ++i) {
    if (const char* e = nameAt(r)) return e;
    if (const char* e = shortAt(r, u)) return e;
    if (const char* e = shortAt(r, u)) return e;
  }
  for (uint16_t i = 0; i < an; ++i) {
    uint16_t type = 0, rdlength = 0;
    if (const char* e = nameAt(r)) return e;
    if (const char* e = shortAt(r, type)) return e;
    for (int k = 0; k < 3; ++k)  // class, the two halves of the TTL
      if (const char* e = shortAt(r, u)) return e;
    if (const char* e = shortAt(r, rdlength)) return e;
    std::span<const uint8_t> rdata;
    if (const char* e = bytesAt(r, rdlength, rdata)) return e;
    switch (type) {
      case static_cast<uint16_t>(DnsRecordKind::A): {
        if (rdata.size() != 4) return "Invalid A record";
        DnsAnswer& a = out.emplace_back(DnsAnswer{DnsRecordKind::A, {}});
        utils::appendIpv4Text(a.value, rdata.first<4>());
        break;
      }
      case static_cast<uint16_t>(DnsRecordKind::AAAA): {
        if (rdata.size() != 16) return "Invalid AAAA record";
        DnsAnswer& a = out.emplace_back(DnsAnswer{DnsRecordKind::AAAA, {}});
        utils::appendIpv6Text(a.value, rdata.first<16>());
        break;
      }
      case static_cast<uint16_t>(DnsRecordKind::TXT): {
        std::string text;
        if (const char* e = txtOf(rdata, text)) return e;
        out.push_back(DnsAnswer{DnsRecordKind::TXT, std::move(text)});
        break;
      }
      default:
        break;  // CNAME and the rest: passed over
    }
  }
  return nullptr;
}

uint8_t lower(uint8_t c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

const char* enumName(DnsRecordKind k) noexcept {
  switch (k) {
    case DnsRecordKind::A: return "A";
    case DnsRecordKind::TXT: return "TXT";
    case DnsRecordKind::AAAA: return "AAAA";
  }
  return "?";
}

results::Result<std::vector<uint8_t>, std::string> encodeQuery(uint16_t id, std::string_view name,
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
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return results::err(std::string(name) + " is not a legal name (empty label)");
    if (label.size() > 63) return results::err(std::string(name) + " is not a legal name (label too long)");
    encoded += label.size() + 1;
    if (encoded > 255) return results::err(std::string(name) + " is not a legal name (encoded name too long)");
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const uint16_t type = static_cast<uint16_t>(kind);
  for (uint8_t b : {uint8_t{0}, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), uint8_t{0}, uint8_t{1}})
    q.push_back(b);
  return results::ok(std::move(q));
}

DnsResult parseAnswers(std::span<const uint8_t> data, uint16_t id) {
  if (data.size() < 12) return results::err(std::string("DNS response shorter than header"));
  if (data.size() > kDnsMaxMessage) return results::err(std::string("DNS response exceeds 512 bytes"));
  DnsReader r{data, 0};
  std::vector<DnsAnswer> out;
  if (const char* e = answersOf(r, id, out)) return results::err(std::string(e));
  return results::ok(std::move(out));
}

results::Result<std::string, std::string> parseTxt(std::span<const uint8_t> rdata) {
  std::string text;
  if (const char* e = txtOf(rdata, text)) return results::err(std::string(e));
  return results::ok(std::move(text));
}

results::Result<uint8_t, std::string> readByte(DnsReader& r) {
  uint8_t b = 0;
  if (const char* e = byteAt(r, b)) return results::err(std::string(e));
  return results::ok(b);
}

results::Result<uint16_t, std::string> readShort(DnsReader& r) {
  uint16_t v = 0;
  if (const char* e = shortAt(r, v)) return results::err(std::string(e));
  return results::ok(v);
}

results::Result<std::span<const uint8_t>, std::string> readBytes(DnsReader& r, size_t n) {
  std::span<const uint8_t> out;
  if (const char* e = bytesAt(r, n, out)) return results::err(std::string(e));
  return results::ok(out);
}

results::Result<void, std::string> skipName(DnsReader& r) {
  if (const char* e = nameAt(r)) return results::err(std::string(e));
  return results::ok();
}

bool answersQuery(std::span<const uint8_t> reply, std::span<const uint8_t> query) noexcept {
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
