#include "orvane/http/vesmar.hpp"

#include <array>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "results/errors.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"

namespace vesmar {

namespace {

// Byte classes, in the column order of the transition tables.
enum : uint8_t { COther, CLetter, CDigit, CSign, CSign2, CSep, CCr, CLf, CColon, CSlash, CDot, CBlank };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (auto& c : t) c = COther;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = CLetter;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = CLetter;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = CDigit;
  for (char c : std::string_view("!#$%&'*+-_~")) t[static_cast<uint8_t>(c)] = CSign;
  for (char c : std::string_view("^`|")) t[static_cast<uint8_t>(c)] = CSign2;
  for (char c : std::string_view("(),;=?@[]")) t[static_cast<uint8_t>(c)] = CSep;
  t['\r'] = CCr;
  t['\n'] = CLf;
  t[':'] = CColon;
  t['/'] = CSlash;
  t['.'] = CDot;
  t[' '] = CBlank;
  t['\t'] = CBlank;
  return t;
}
constexpr auto kClass = makeClasses();

// One row per state: 12 class columns, padded to 16 with the unreachable 207.
using Row = std::array<uint8_t, 16>;

constexpr Row row(uint8_t fallback, std::initializer_list<std::pair<std::initializer_list<uint8_t>, uint8_t>> cells) {
  Row r{};
  for (size_t i = 0; i < 12; ++i) r[i] = fallback;
  for (size_t i = 12; i < 16; ++i) r[i] = 207;
  for (const auto& [classes, code] : cells)
    for (uint8_t c : classes) r[c] = code;
  return r;
}

// Request machine: states 0..13.
constexpr std::array<Row, 14> kRequestSM = {
    row(192, {{{CLetter}, 129}}),
    row(193, {{{CLetter}, 1}, {{CBlank}, 130}}),
    row(194, {{{CLetter, CDigit, CSign, CSep, CColon, CSlash, CDot}, 131}}),
    row(194, {{{CLetter, CDigit, CSign, CSep, CColon, CSlash, CDot}, 3}, {{CBlank}, 132}}),
    row(195, {{{CLetter}, 133}}),
    row(195, {{{CLetter, CDigit, CSlash, CDot}, 5}, {{CCr}, 134}}),
    row(196, {{{CLf}, 135}}),
    row(197, {{{CLetter, CDigit, CSign, CSign2, CDot}, 136}, {{CCr}, 141}}),
    row(197, {{{CLetter, CDigit, CSign, CSign2, CDot}, 8}, {{CColon}, 137}}),
    row(139, {{{CBlank}, 138}, {{CCr}, 140}, {{CLf}, 198}}),
    row(139, {{{CBlank}, 10}, {{CCr}, 140}, {{CLf}, 198}}),
    row(11, {{{CCr}, 140}, {{CLf}, 199}}),
    row(199, {{{CLf}, 135}}),
    row(200, {{{CLf}, 142}}),
};

// Response machine: states 0..15.
constexpr std::array<Row, 16> kResponseSM = {
    row(192, {{{CLetter}, 129}}),
    row(193, {{{CLetter, CDigit, CSlash, CDot}, 1}, {{CBlank}, 130}}),
    row(194, {{{CDigit}, 131}}),
    row(194, {{{CDigit}, 3}, {{CCr}, 132}, {{CBlank}, 133}}),
    row(194, {{{CLf}, 136}}),
    row(134, {{{COther, CLf}, 195}, {{CCr}, 135}}),
    row(6, {{{COther, CLf}, 195}, {{CCr}, 135}}),
    row(195, {{{CLf}, 136}}),
    row(195, {{{CLetter, CDigit, CSign, CSign2, CDot}, 138}, {{CCr}, 143}, {{CBlank}, 196}}),
    row(196, {{{CLetter, CDigit, CSign, CSign2, CDot}, 138}, {{CCr}, 143}}),
    row(196, {{{CLetter, CDigit, CSign, CSign2, CDot}, 10}, {{CColon}, 139}}),
    row(141, {{{CBlank}, 140}, {{CCr}, 142}, {{CLf}, 197}}),
    row(141, {{{CBlank}, 12}, {{CCr}, 142}, {{CLf}, 197}}),
    row(13, {{{CCr}, 142}, {{CLf}, 197}}),
    row(199, {{{CLf}, 137}}),
    row(200, {{{CLf}, 159}}),
};

// Membership masks for the states that loop on themselves, so the fast
// parsers can skip runs of such bytes without a transition per byte.
enum : uint8_t { MToken = 1, MTarget = 2, MReason = 4 };
constexpr std::array<uint8_t, 256> makeMasks() {
  std::array<uint8_t, 256> m{};
  for (size_t b = 0; b < 256; ++b) {
    uint8_t c = kClass[b];
    if (c == CLetter || c == CDigit || c == CSign || c == CSign2 || c == CDot) m[b] |= MToken;
    if (c == CLetter || c == CDigit || c == CSign || c == CSep || c == CColon || c == CSlash || c == CDot)
      m[b] |= MTarget;
    if (c != COther && c != CCr && c != CLf) m[b] |= MReason;
  }
  return m;
}
constexpr auto kMask = makeMasks();

inline size_t skipMask(const uint8_t* p, size_t i, size_t n, uint8_t mask) noexcept {
  while (i < n && (kMask[p[i]] & mask) != 0) ++i;
  return i;
}

// Index of the first CR or LF at or after i, or n.
inline size_t skipValue(const uint8_t* p, size_t i, size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  while (i < n && p[i] != '\r' && p[i] != '\n') ++i;
  return i;
}

HttpMethod matchMethod(const uint8_t* p, size_t len) noexcept {
  auto is = [&](std::string_view name) { return len == name.size() && std::memcmp(p, name.data(), len) == 0; };
  switch (len) {
    case 3:
      if (is("GET")) return HttpMethod::MethodGet;
      if (is("PUT")) return HttpMethod::MethodPut;
      break;
    case 4:
      if (is("POST")) return HttpMethod::MethodPost;
      if (is("HEAD")) return HttpMethod::MethodHead;
      break;
    case 5:
      if (is("TRACE")) return HttpMethod::MethodTrace;
      if (is("PATCH")) return HttpMethod::MethodPatch;
      break;
    case 6:
      if (is("DELETE")) return HttpMethod::MethodDelete;
      break;
    case 7:
      if (is("OPTIONS")) return HttpMethod::MethodOptions;
      if (is("CONNECT")) return HttpMethod::MethodConnect;
      break;
    default: break;
  }
  return HttpMethod::MethodError;
}

// The table machines, one transition per byte.
void runRequest(std::span<const uint8_t> bytes, HttpRequestHeader& h) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  int64_t token = -1;
  HttpHeaderPart name{};
  size_t st = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t code = kRequestSM[st][kClass[p[i]]];
    h.state = code;
    if (code < 16) {
      st = code;
      ++i;
      continue;
    }
    if (code >= 192) {
      h.error = HttpHeadError::Malformed;
      return;
    }
    const auto idx = static_cast<int64_t>(i);
    switch (code) {
      case 129:
      case 131:
      case 133:
      case 136:
      case 139: token = idx; break;
      case 130:
        h.meth = matchMethod(p + token, static_cast<size_t>(idx - token));
        token = -1;
        if (h.meth == HttpMethod::MethodError) {
          h.error = HttpHeadError::UnknownMethod;
          return;
        }
        break;
      case 132:
        h.url = {token, idx - 1};
        token = -1;
        break;
      case 134:
        h.version = processVersion(bytes, token, idx - 1);
        token = -1;
        if (h.version == HttpVersion{}) {
          h.error = HttpHeadError::BadVersion;
          return;
        }
        break;
      case 137:
        name = {token, idx - 1};
        token = -1;
        break;
      case 140:
        h.hdrs.push_back({name, token == -1 ? HttpHeaderPart{-1, -1} : HttpHeaderPart{token, idx - 1}});
        token = -1;
        break;
      case 142:
        h.status = HttpStatus::Success;
        h.error = HttpHeadError::None;
        h.length = idx + 1;
        return;
      default: break;
    }
    st = code & 0x0F;
    ++i;
  }
}

void runResponse(std::span<const uint8_t> bytes, HttpResponseHeader& h) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  int64_t token = -1;
  HttpHeaderPart name{};
  size_t st = 0;
  size_t i = 0;
  auto codeRule = [&](int64_t idx) {
    if (idx - token != 3) return false;
    h.code = 100 * (p[token] - '0') + 10 * (p[token + 1] - '0') + (p[token + 2] - '0');
    token = -1;
    return true;
  };
  while (i < n) {
    const uint8_t code = kResponseSM[st][kClass[p[i]]];
    h.state = code;
    if (code < 16) {
      st = code;
      ++i;
      continue;
    }
    if (code >= 192) {
      h.error = HttpHeadError::Malformed;
      return;
    }
    const auto idx = static_cast<int64_t>(i);
    switch (code) {
      case 129:
      case 131:
      case 134:
      case 138:
      case 141: token = idx; break;
      case 130:
        h.version = processVersion(bytes, token, idx - 1);
        token = -1;
        if (h.version == HttpVersion{}) {
          h.error = HttpHeadError::BadVersion;
          return;
        }
        break;
      case 132:
        if (!codeRule(idx)) {
          h.error = HttpHeadError::BadStatusCode;
          return;
        }
        h.rsn = {-1, -1};
        break;
      case 133:
        if (!codeRule(idx)) {
          h.error = HttpHeadError::BadStatusCode;
          return;
        }
        break;
      case 135:
        h.rsn = token == -1 ? HttpHeaderPart{-1, -1} : HttpHeaderPart{token, idx - 1};
        token = -1;
        break;
      case 139:
        name = {token, idx - 1};
        token = -1;
        break;
      case 142:
        h.hdrs.push_back({name, token == -1 ? HttpHeaderPart{-1, -1} : HttpHeaderPart{token, idx - 1}});
        token = -1;
        break;
      case 159:
        h.status = HttpStatus::Success;
        h.error = HttpHeadError::None;
        h.length = idx + 1;
        return;
      default: break;
    }
    st = code & 0x0F;
    ++i;
  }
}

inline bool isBlankByte(uint8_t c) noexcept { return c == ' ' || c == '\t'; }

// Index of the first ':' at or after i, or n.
inline size_t findColon(const uint8_t* p, size_t i, size_t n) noexcept {
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':');
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(v, colon));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  while (i < n && p[i] != ':') ++i;
  return i;
}

// True when every byte of [s, e) is a token character (no early exit, so
// short names cost no mispredicted loop exits).
inline bool allToken(const uint8_t* p, size_t s, size_t e) noexcept {
  uint8_t a0 = MToken, a1 = MToken, a2 = MToken, a3 = MToken;
  size_t k = s;
  for (; k + 4 <= e; k += 4) {
    a0 &= kMask[p[k]];
    a1 &= kMask[p[k + 1]];
    a2 &= kMask[p[k + 2]];
    a3 &= kMask[p[k + 3]];
  }
  for (; k < e; ++k) a0 &= kMask[p[k]];
  return (a0 & a1 & a2 & a3) != 0;
}

// Header storage while parsing: a fixed block that covers typical heads, so
// the result vector is allocated once at its final size.
struct HeaderSink {
  static constexpr size_t kLocal = 32;
  static_assert(std::is_trivially_copyable_v<HttpHeader>);
  alignas(HttpHeader) unsigned char local[kLocal * sizeof(HttpHeader)];  // left uninitialised
  size_t count = 0;
  std::vector<HttpHeader> spill;
  HttpHeader* at(size_t k) noexcept { return reinterpret_cast<HttpHeader*>(local) + k; }
  void add(const HttpHeader& h) {
    if (count < kLocal) {
      std::memcpy(static_cast<void*>(at(count)), &h, sizeof(HttpHeader));
      ++count;
    } else {
      if (spill.empty()) spill.assign(at(0), at(kLocal));
      spill.push_back(h);
      ++count;
    }
  }
  std::vector<HttpHeader> take() {
    if (count > kLocal) return std::move(spill);
    std::vector<HttpHeader> out(count);
    if (count != 0) std::memcpy(static_cast<void*>(out.data()), at(0), count * sizeof(HttpHeader));
    return out;
  }
};

// The header lines after the first line, in the common well-formed shape.
// Returns false on anything else (the caller then runs the table machine,
// which gives the exact stopping point); on true, `end` is the head length.
bool fastHeaderLines(const uint8_t* p, size_t n, size_t i, HeaderSink& hdrs, size_t& end) {
  for (;;) {
    if (i >= n) return false;
    if (p[i] == '\r') {
      if (i + 1 < n && p[i + 1] == '\n') {
        end = i + 2;
        return true;
      }
      return false;
    }
    const size_t ns = i;
    i = findColon(p, i, n);
    if (i == ns || i >= n || !allToken(p, ns, i)) return false;
    HttpHeaderPart name{static_cast<int64_t>(ns), static_cast<int64_t>(i) - 1};
    ++i;
    while (i < n && isBlankByte(p[i])) ++i;
    const size_t vs = i;
    i = skipValue(p, i, n);
    if (i + 1 >= n || p[i] != '\r' || p[i + 1] != '\n') return false;
    hdrs.add({name, i == vs ? HttpHeaderPart{-1, -1}
                            : HttpHeaderPart{static_cast<int64_t>(vs), static_cast<int64_t>(i) - 1}});
    i += 2;
  }
}

// The same result as runRequest for a well-formed head, without a table
// step per byte; false (nothing written) for anything it does not take.
bool fastRequest(std::span<const uint8_t> bytes, HttpRequestHeader& h) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n && kClass[p[i]] == CLetter) ++i;
  if (i == 0 || i >= n || !isBlankByte(p[i])) return false;
  const HttpMethod meth = matchMethod(p, i);
  if (meth == HttpMethod::MethodError) return false;
  const size_t ts = ++i;
  i = skipMask(p, i, n, MTarget);
  if (i == ts || i >= n || !isBlankByte(p[i])) return false;
  const HttpHeaderPart url{static_cast<int64_t>(ts), static_cast<int64_t>(i) - 1};
  const size_t vs = ++i;
  if (n - vs < 10 || p[vs + 8] != '\r' || p[vs + 9] != '\n') return false;
  const HttpVersion version = processVersion(bytes, static_cast<int64_t>(vs), static_cast<int64_t>(vs) + 7);
  if (version == HttpVersion{}) return false;
  HeaderSink hdrs;
  size_t end = 0;
  if (!fastHeaderLines(p, n, vs + 10, hdrs, end)) return false;
  h.meth = meth;
  h.url = url;
  h.version = version;
  h.hdrs = hdrs.take();
  h.state = 142;
  h.status = HttpStatus::Success;
  h.error = HttpHeadError::None;
  h.length = static_cast<int64_t>(end);
  return true;
}

bool fastResponse(std::span<const uint8_t> bytes, HttpResponseHeader& h) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  if (n < 14 || !isBlankByte(p[8])) return false;
  const HttpVersion version = processVersion(bytes, 0, 7);
  if (version == HttpVersion{}) return false;
  size_t i = 9;
  for (size_t k = 0; k < 3; ++k)
    if (kClass[p[i + k]] != CDigit) return false;
  const int64_t code = 100 * (p[i] - '0') + 10 * (p[i + 1] - '0') + (p[i + 2] - '0');
  i += 3;
  HttpHeaderPart rsn{-1, -1};
  if (p[i] == '\r') {
    if (p[i + 1] != '\n') return false;
    i += 2;
  } else if (isBlankByte(p[i])) {
    const size_t rs = ++i;
    i = skipMask(p, i, n, MReason);
    if (i + 1 >= n || p[i] != '\r' || p[i + 1] != '\n') return false;
    if (i != rs) rsn = {static_cast<int64_t>(rs), static_cast<int64_t>(i) - 1};
    i += 2;
  } else {
    return false;
  }
  HeaderSink hdrs;
  size_t end = 0;
  if (!fastHeaderLines(p, n, i, hdrs, end)) return false;
  h.version = version;
  h.code = code;
  h.rsn = rsn;
  h.hdrs = hdrs.take();
  h.state = 159;
  h.status = HttpStatus::Success;
  h.error = HttpHeadError::None;
  h.length = static_cast<int64_t>(end);
  return true;
}

constexpr std::array<std::string_view, kHttpCodeCount> kCodeTexts = {"100 Continue",
                                                                     "101 Switching Protocols",
                                                                     "200 OK",
                                                                     "201 Created",
                                                                     "202 Accepted",
                                                                     "203 Non-Authoritative Information",
                                                                     "204 No Content",
                                                                     "205 Reset Content",
                                                                     "206 Partial Content",
                                                                     "207 Multi-Status",
                                                                     "300 Multiple Choices",
                                                                     "301 Moved Permanently",
                                                                     "302 Found",
                                                                     "303 See Other",
                                                                     "304 Not Modified",
                                                                     "305 Use Proxy",
                                                                     "307 Temporary Redirect",
                                                                     "400 Bad Request",
                                                                     "401 Unauthorized",
                                                                     "403 Forbidden",
                                                                     "404 Not Found",
                                                                     "405 Method Not Allowed",
                                                                     "406 Not Acceptable",
                                                                     "407 Proxy Authentication Required",
                                                                     "408 Request Timeout",
                                                                     "409 Conflict",
                                                                     "410 Gone",
                                                                     "411 Length Required",
                                                                     "412 Precondition Failed",
                                                                     "413 Request Entity Too Large",
                                                                     "414 Request-URI Too Long",
                                                                     "415 Unsupported Media Type",
                                                                     "416 Requested Range Not Satisfiable",
                                                                     "417 Expectation Failed",
                                                                     "418 I'm a teapot",
                                                                     "421 Misdirected Request",
                                                                     "422 Unprocessable Entity",
                                                                     "426 Upgrade Required",
                                                                     "428 Precondition Required",
                                                                     "429 Too Many Requests",
                                                                     "431 Request Header Fields Too Large",
                                                                     "451 Unavailable For Legal Reasons",
                                                                     "500 Internal Server Error",
                                                                     "501 Not Implemented",
                                                                     "502 Bad Gateway",
                                                                     "503 Service Unavailable",
                                                                     "504 Gateway Timeout",
                                                                     "505 HTTP Version Not Supported"};

int compareNoCase(std::string_view a, std::string_view b) noexcept {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = static_cast<uint8_t>(utils::toLowerAscii(a[i]));
    int y = static_cast<uint8_t>(utils::toLowerAscii(b[i]));
    if (x != y) return x - y;
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

// RFC 9110 token characters.
bool isTokenChar(uint8_t c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos && c != 0;
}

}  // namespace

std::string_view toString(HttpCode code) noexcept {
  auto i = static_cast<size_t>(code);
  return i < kCodeTexts.size() ? kCodeTexts[i] : std::string_view("500 Internal Server Error");
}

int httpCodeNumber(HttpCode code) noexcept {
  std::string_view t = toString(code);
  return (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
}

MediaType MediaType::init(std::string_view text) {
  auto pos = text.find('/');
  if (pos == std::string_view::npos) return {std::string(text), "*"};
  return {std::string(text.substr(0, pos)), std::string(text.substr(pos + 1))};
}

std::string_view errorText(HttpHeadError e) noexcept {
  switch (e) {
    case HttpHeadError::None: return "no error";
    case HttpHeadError::Incomplete: return "incomplete head";
    case HttpHeadError::Malformed: return "malformed head";
    case HttpHeadError::UnknownMethod: return "unknown method";
    case HttpHeadError::BadVersion: return "unsupported HTTP version";
    case HttpHeadError::BadStatusCode: return "malformed status code";
  }
  return "?";
}

HttpRequestHeader parseRequest(std::span<const uint8_t> bytes) {
  HttpRequestHeader h;
  if (!fastRequest(bytes, h)) runRequest(bytes, h);
  return h;
}

HttpRequestHeader parseRequest(std::vector<uint8_t> bytes) {
  HttpRequestHeader h;
  h.data = std::move(bytes);
  if (!fastRequest(h.data, h)) runRequest(h.data, h);
  return h;
}

HttpResponseHeader parseResponse(std::span<const uint8_t> bytes) {
  HttpResponseHeader h;
  if (!fastResponse(bytes, h)) runResponse(bytes, h);
  return h;
}

HttpRequestHeader parseRequestReference(std::span<const uint8_t> bytes) {
  HttpRequestHeader h;
  runRequest(bytes, h);
  return h;
}

HttpResponseHeader parseResponseReference(std::span<const uint8_t> bytes) {
  HttpResponseHeader h;
  runResponse(bytes, h);
  return h;
}

HttpVersion processVersion(std::span<const uint8_t> bytes, int64_t start, int64_t stop) noexcept {
  if (start < 0 || stop - start + 1 != 8 || static_cast<size_t>(stop) >= bytes.size()) return {};
  std::string_view v(reinterpret_cast<const char*>(bytes.data()) + start, 8);
  if (v == "HTTP/1.1") return HttpVersion11;
  if (v == "HTTP/1.0") return HttpVersion10;
  if (v == "HTTP/0.9") return HttpVersion09;
  return {};
}

std::string toString(std::span<const uint8_t> bytes, int64_t start, int64_t stop) {
  if (stop == start - 1) return {};
  if (start < 0 || stop < start || static_cast<size_t>(stop) >= bytes.size())
    results::raiseAssertionDefect("vesmar.toString: span outside the buffer");
  return std::string(reinterpret_cast<const char*>(bytes.data()) + start, static_cast<size_t>(stop - start + 1));
}

results::Opt<uint64_t> parseContentLength(std::string_view value) noexcept {
  const auto r = utils::Base10::decode<uint64_t>(utils::stripBlanks(value));
  if (r.isErr()) return results::none();
  return results::some(r.get());
}

int64_t contentLength(const HttpRequestHeader& h) {
  if (h.status != HttpStatus::Success) return -1;
  std::span<const uint8_t> data(h.data);
  bool seen = false;
  uint64_t length = 0;
  for (const auto& hdr : h.hdrs) {
    if (hdr.name.e - hdr.name.s + 1 != 14 || static_cast<size_t>(hdr.name.e) >= data.size()) continue;
    std::string_view nm(reinterpret_cast<const char*>(data.data()) + hdr.name.s, 14);
    if (compareNoCase(nm, "content-length") != 0) continue;
    const std::string v = toString(data, hdr.value);
    auto parsed = parseContentLength(v);
    if (!parsed || parsed.value() > static_cast<uint64_t>(INT64_MAX)) return -1;
    if (seen && parsed.value() != length) return -1;
    seen = true;
    length = parsed.value();
  }
  return static_cast<int64_t>(length);
}

std::string uri(const HttpRequestHeader& h) {
  if (h.status != HttpStatus::Success || h.url.empty()) return {};
  if (h.data.empty()) return {};
  return toString(std::span<const uint8_t>(h.data), h.url);
}

std::string toString(HttpMethod m) {
  constexpr std::array<const char*, 9> names = {"GET",   "POST",    "HEAD",    "PUT",  "DELETE",
                                                "TRACE", "OPTIONS", "CONNECT", "PATCH"};
  auto i = static_cast<size_t>(m);
  return i < names.size() ? names[i] : "ERROR";
}

std::string toString(HttpVersion v) {
  if (v == HttpVersion09) return "HTTP/0.9";
  if (v == HttpVersion10) return "HTTP/1.0";
  if (v == HttpVersion11) return "HTTP/1.1";
  if (v.minor == 0) return "HTTP/" + std::to_string(v.major);
  return "HTTP/" + std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string toString(const ContentTypeData& c) {
  if (c.status != HttpStatus::Success) return "<incomplete>";
  std::string out = c.mediaType.media + "/" + c.mediaType.subtype;
  for (size_t i = 0; i < c.params.size(); ++i) {
    out += "; ";
    out += c.params[i].first;
    out += "=\"";
    out += c.params[i].second;
    out += "\"";
  }
  return out;
}

bool isWildCard(const MediaType& mt) noexcept {
  return !mt.media.empty() && !mt.subtype.empty() && (mt.media == "*" || mt.subtype == "*");
}

int cmp(const MediaType& x, const MediaType& y) noexcept {
  auto subtypes = [&] {
    if (x.subtype == "*" || y.subtype == "*") return 0;
    return compareNoCase(x.subtype, y.subtype);
  };
  if (x.media == "*" || y.media == "*") return subtypes();
  int r = compareNoCase(x.media, y.media);
  if (r != 0) return r;
  return subtypes();
}

std::string_view errorText(ContentTypeError e) noexcept {
  switch (e) {
    case ContentTypeError::InvalidFormat: return kInvalidContentType;
  }
  return "";
}

results::Result<ContentTypeData, ContentTypeError> getContentType(std::string_view value) {
  const size_t n = value.size();
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(value[k]); };
  auto token = [&](std::string& out) {
    size_t start = i;
    while (i < n && isTokenChar(at(i))) ++i;
    out.assign(value.substr(start, i - start));
    return i > start;
  };
  auto spaces = [&] {
    size_t start = i;
    while (i < n && value[i] == ' ') ++i;
    return i > start;
  };
  auto fail = [&]() -> results::Result<ContentTypeData, ContentTypeError> {
    return results::err(ContentTypeError::InvalidFormat);
  };

  ContentTypeData d;
  if (!token(d.mediaType.media)) return fail();
  if (i >= n || value[i] != '/') return fail();
  ++i;
  if (!token(d.mediaType.subtype)) return fail();
  for (;;) {
    bool blanks = spaces();
    if (i == n) {
      if (blanks) return fail();
      break;
    }
    if (value[i] != ';') return fail();
    ++i;
    spaces();
    std::string pname, pvalue;
    if (!token(pname)) return fail();
    if (i >= n || value[i] != '=') return fail();
    ++i;
    if (i < n && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        uint8_t c = at(i);
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail();
        if (c == '\\') {
          if (i + 1 >= n) return fail();
          uint8_t q = at(i + 1);
          if ((q < 0x20 && q != '\t') || q == 0x7F) return fail();
          pvalue.push_back(static_cast<char>(q));
          i += 2;
          continue;
        }
        pvalue.push_back(static_cast<char>(c));
        ++i;
      }
      if (!closed) return fail();
    } else {
      token(pvalue);
      if (i < n && value[i] != ';' && value[i] != ' ') return fail();
    }
    d.params.emplace_back(std::move(pname), std::move(pvalue));
  }
  d.status = HttpStatus::Success;
  d.state = static_cast<int64_t>(i);
  return results::ok(std::move(d));
}

}  // namespace vesmar
