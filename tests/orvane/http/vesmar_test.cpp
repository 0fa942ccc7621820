#include "orvane/http/vesmar.hpp"
#include "orvane/http/httpdate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vesmar;

namespace {

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string headerText(const std::string& buf, HttpHeaderPart p) { return toString(bytesOf(buf), p); }

// Both forms of the machine must agree on every field.
HttpRequestHeader parseBoth(const std::string& s) {
  auto fast = parseRequest(bytesOf(s));
  auto ref = parseRequestReference(bytesOf(s));
  EXPECT_EQ(fast.status, ref.status) << s;
  EXPECT_EQ(fast.state, ref.state) << s;
  EXPECT_EQ(fast.error, ref.error) << s;
  EXPECT_EQ(fast.length, ref.length) << s;
  EXPECT_EQ(fast.hdrs, ref.hdrs) << s;
  EXPECT_EQ(fast.url, ref.url) << s;
  return fast;
}

}  // namespace

TEST(VesmarRequest, TableOfHeads) {
  struct Case {
    const char* name;
    std::string head;
    HttpHeadError want;
  };
  using E = HttpHeadError;
  const Case cases[] = {
      {"minimal", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", E::None},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", E::None},
      {"every method", "PATCH /x HTTP/0.9\r\n\r\n", E::None},
      {"absolute target", "GET http://h:80/p?q=1 HTTP/1.1\r\n\r\n", E::None},
      {"star target", "OPTIONS * HTTP/1.1\r\n\r\n", E::None},
      {"empty header value", "GET / HTTP/1.1\r\nX-A:\r\n\r\n", E::None},
      {"tab separators", "GET\t/\tHTTP/1.1\r\n\r\n", E::None},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", E::UnknownMethod},
      {"unknown method", "FETCH / HTTP/1.1\r\n\r\n", E::UnknownMethod},
      {"two blanks", "GET  / HTTP/1.1\r\n\r\n", E::Malformed},
      {"blank before CR", "GET / HTTP/1.1 \r\n\r\n", E::Malformed},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", E::BadVersion},
      {"lower-case version", "GET / http/1.1\r\n\r\n", E::BadVersion},
      {"bar in target", "GET /a|b HTTP/1.1\r\n\r\n", E::Malformed},
      {"quote in target", "GET /a\"b HTTP/1.1\r\n\r\n", E::Malformed},
      {"8-bit target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", E::Malformed},
      {"bare LF", "GET / HTTP/1.1\nHost: a\n\n", E::Malformed},
      {"bare LF in value", "GET / HTTP/1.1\r\nHost: a\nb\r\n\r\n", E::Malformed},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", E::Malformed},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", E::Malformed},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", E::Malformed},
      {"missing final CRLF", "GET / HTTP/1.1\r\nHost: a\r\n", E::Incomplete},
      {"CR without LF at end", "GET / HTTP/1.1\r\n\r\r", E::Malformed},
      {"empty", "", E::Incomplete},
  };
  for (const auto& c : cases) {
    auto h = parseBoth(c.head);
    EXPECT_EQ(h.error, c.want) << c.name;
    EXPECT_EQ(h.success(), c.want == E::None) << c.name;
    if (c.want == E::None) EXPECT_EQ(h.length, static_cast<int64_t>(c.head.size())) << c.name;
    else EXPECT_EQ(h.length, 0) << c.name;
  }
}

TEST(VesmarRequest, FieldsOfAHead) {
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(s.size(), 27u);
  auto h = parseBoth(s);
  ASSERT_TRUE(h.success());
  EXPECT_EQ(h.meth, HttpMethod::MethodGet);
  EXPECT_EQ(h.version, HttpVersion11);
  EXPECT_EQ(h.url, (HttpHeaderPart{4, 4}));
  ASSERT_EQ(h.hdrs.size(), 1u);
  EXPECT_EQ(headerText(s, h.hdrs[0].name), "Host");
  EXPECT_EQ(headerText(s, h.hdrs[0].value), "a");
  EXPECT_EQ(h.length, 27);

  // Trailing bytes (a first frame after the head) are not looked at.
  auto owned = parseRequest(std::vector<uint8_t>(s.begin(), s.end()));
  std::string more = s + "\x81\x05hello";
  auto h2 = parseBoth(more);
  EXPECT_TRUE(h2.success());
  EXPECT_EQ(h2.length, 27);
  EXPECT_EQ(uri(owned), "/");
  EXPECT_EQ(uri(h), "");  // view form keeps no data
}

TEST(VesmarRequest, HeaderValues) {
  std::string s = "POST /p HTTP/1.1\r\nA: \r\nB:  a b  \r\nC:x\r\n\r\n";
  auto h = parseBoth(s);
  ASSERT_TRUE(h.success());
  ASSERT_EQ(h.hdrs.size(), 3u);
  EXPECT_EQ(h.hdrs[0].value, (HttpHeaderPart{-1, -1}));
  EXPECT_EQ(headerText(s, h.hdrs[1].value), "a b  ");
  EXPECT_EQ(headerText(s, h.hdrs[2].value), "x");
}

TEST(VesmarRequest, EveryPrefixOfAValidHeadFails) {
  std::string s =
      "POST /api/v1?x=1 HTTP/1.1\r\nHost: example.org:8545\r\nContent-Type: application/json\r\n"
      "Content-Length: 42\r\nUser-Agent: test/1.0 (x86_64)\r\nAccept: */*\r\n\r\n";
  for (size_t n = 0; n < s.size(); ++n) {
    auto h = parseBoth(s.substr(0, n));
    EXPECT_TRUE(h.failed()) << n;
    EXPECT_EQ(h.error, HttpHeadError::Incomplete) << n;
  }
  EXPECT_TRUE(parseBoth(s).success());
}

TEST(VesmarResponse, TableOfHeads) {
  struct Case {
    std::string head;
    HttpHeadError want;
    int64_t code;
  };
  using E = HttpHeadError;
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", E::None, 101},
      {"HTTP/1.1 200\r\n\r\n", E::None, 200},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", E::None, 404},
      {"HTTP/1.1 20 OK\r\n\r\n", E::BadStatusCode, -1},
      {"HTTP/1.1 2000 OK\r\n\r\n", E::BadStatusCode, -1},
      {"HTTP/2 200 OK\r\n\r\n", E::BadVersion, -1},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", E::Malformed, 200},
      {"HTTP/1.1 200 OK\r\n Folded: x\r\n\r\n", E::Malformed, 200},
      {"HTTP/1.1 200 OK\r\nA: b\nc\r\n\r\n", E::Malformed, 200},
  };
  for (const auto& c : cases) {
    auto h = parseResponse(bytesOf(c.head));
    auto r = parseResponseReference(bytesOf(c.head));
    EXPECT_EQ(h.error, c.want) << c.head;
    EXPECT_EQ(r.error, c.want) << c.head;
    EXPECT_EQ(h.success(), c.want == E::None) << c.head;
    EXPECT_EQ(h.state, r.state) << c.head;
    EXPECT_EQ(h.hdrs, r.hdrs) << c.head;
    EXPECT_EQ(h.code, c.code) << c.head;
  }
}

TEST(VesmarResponse, Reason) {
  std::string s = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  auto h = parseResponse(bytesOf(s));
  ASSERT_TRUE(h.success());
  EXPECT_EQ(headerText(s, h.rsn), "Switching Protocols");
  EXPECT_TRUE(parseResponse(std::string_view("HTTP/1.1 200\r\n\r\n")).rsn.empty());
  std::string two = "HTTP/1.1 200  OK\r\n\r\n";
  auto h2 = parseResponse(bytesOf(two));
  ASSERT_TRUE(h2.success());
  EXPECT_EQ(headerText(two, h2.rsn), " OK");
}

TEST(VesmarHead, ContentLength) {
  struct Case {
    const char* header;
    int64_t want;
  };
  const Case cases[] = {
      {"content-length: 12", 12},
      {"Content-Length:  7  ", 7},
      {"Content-Length: 1 2", -1},
      {"Content-Length: -1", -1},
      {"Content-Length:", -1},
      {"X-Other: 5", 0},
      {"Content-Length: abc", -1},
      {"Content-Length: 1e3", -1},
      {"Content-Length: +5", -1},
      {"Content-Length: 5, 5", -1},
      {"Content-Length: 0x10", -1},
      {"Content-Length: 18446744073709551616", -1},
      {"Content-Length: 5\r\nContent-Length: 6", -1},
      {"Content-Length: 5\r\nContent-Length: 05", 5},
      {"Content-Length: 9223372036854775807", 9223372036854775807LL},
      {"Content-Length: 9223372036854775808", -1},
  };
  for (const auto& c : cases) {
    std::string s = std::string("GET / HTTP/1.1\r\n") + c.header + "\r\n\r\n";
    auto h = parseRequest(std::vector<uint8_t>(s.begin(), s.end()));
    EXPECT_EQ(contentLength(h), c.want) << c.header;
  }
  EXPECT_EQ(contentLength(parseRequest(std::vector<uint8_t>{'x'})), -1);
}

TEST(VesmarVocabulary, Texts) {
  EXPECT_EQ(toString(HttpVersion{2, 0}), "HTTP/2");
  EXPECT_EQ(toString(HttpVersion{1, 2}), "HTTP/1.2");
  EXPECT_EQ(toString(HttpVersion11), "HTTP/1.1");
  EXPECT_EQ(toString(HttpMethod::MethodConnect), "CONNECT");
  EXPECT_EQ(toString(HttpMethod::MethodError), "ERROR");
  EXPECT_EQ(toString(HttpCode::Http100), "100 Continue");
  EXPECT_EQ(static_cast<int>(HttpCode::Http400), 17);
  EXPECT_EQ(static_cast<int>(HttpCode::Http408), 24);
  EXPECT_EQ(static_cast<int>(HttpCode::Http413), 29);
  EXPECT_EQ(toString(HttpCode::Http413), "413 Request Entity Too Large");
  EXPECT_EQ(toString(HttpCode::Http505), "505 HTTP Version Not Supported");
  // Ordinals follow the numbers, and each text starts with its number.
  for (size_t i = 1; i < kHttpCodeCount; ++i)
    EXPECT_LT(httpCodeNumber(static_cast<HttpCode>(i - 1)), httpCodeNumber(static_cast<HttpCode>(i)));
}

TEST(VesmarMediaType, CompareAndWildcard) {
  EXPECT_EQ(cmp(MediaType::init("*/*"), MediaType::init("application/json")), 0);
  EXPECT_NE(cmp(MediaType::init("text/plain"), MediaType::init("text/html")), 0);
  EXPECT_EQ(cmp(MediaType::init("TEXT/HTML"), MediaType::init("text/html")), 0);
  EXPECT_EQ(cmp(MediaType::init("text/*"), MediaType::init("Text/anything")), 0);
  EXPECT_FALSE(isWildCard(MediaType{"*", ""}));
  EXPECT_TRUE(isWildCard(MediaType::init("text")));
  EXPECT_EQ(MediaType::init("text").subtype, "*");
}

TEST(VesmarContentType, TableOfValues) {
  struct Case {
    const char* value;
    const char* text;  // nullptr: refused
  };
  const Case cases[] = {
      {"application/json", "application/json"},
      {"text/html; charset=utf-8", "text/html; charset=\"utf-8\""},
      {"text/html ;charset=utf-8", "text/html; charset=\"utf-8\""},
      {"text/html;a=\"x\\\"y\" ;b=", "text/html; a=\"x\"y\"; b=\"\""},
      {"multipart/form-data; boundary=\"a b\xc3\xa9\"", "multipart/form-data; boundary=\"a b\xc3\xa9\""},
      {"", nullptr},
      {"text", nullptr},
      {"text/", nullptr},
      {" text/html", nullptr},
      {"text /html", nullptr},
      {"text/html ", nullptr},
      {"text/html;", nullptr},
      {"text/html; a = b", nullptr},
      {"text/html;\ta=b", nullptr},
      {"text/html; a=\"unterminated", nullptr},
      {"text/html; a=\"ctl\x01\"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = getContentType(c.value);
    if (c.text == nullptr) {
      ASSERT_TRUE(r.isErr()) << c.value;
      EXPECT_EQ(r.error(), ContentTypeError::InvalidFormat);
      EXPECT_EQ(errorText(r.error()), "Invalid Content-Type header format");
    } else {
      ASSERT_TRUE(r.isOk()) << c.value;
      EXPECT_EQ(toString(r.value()), c.text) << c.value;
    }
  }
  ContentTypeData none;
  EXPECT_EQ(toString(none), "<incomplete>");
}

// The three forms of an HTTP-date a recipient reads, and what is none of
// them. Expected times from `date -u -d <date> +%s`.
TEST(VesmarHttpDate, ThreeFormsAndNothingElse) {
  constexpr int64_t now = 1798761600;  // 2027-01-01T00:00:00Z
  struct Case {
    const char* text;
    std::optional<int64_t> unix;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      // The day's name is not the date's: read all the same.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 29 Feb 2004 00:00:00 GMT", 1078012800},
      // A leap second is the next minute's first.
      {"Thu, 31 Dec 2037 23:59:60 GMT", 2145916800},
      // Two-digit years: the one not more than 50 years after now.
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1893456000},
      {"Monday, 01-Jun-76 12:00:00 GMT", 3358238400},
      {"Thursday, 01-Jun-78 12:00:00 GMT", 265550400},
      // Dates that do not exist, and texts of no form.
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseHttpDate(c.text, now);
    EXPECT_EQ(got ? std::optional<int64_t>(got.get()) : std::nullopt, c.unix) << c.text;
  }
  // Every cut of a good date is no date.
  const std::string good = "Sun, 06 Nov 1994 08:49:37 GMT";
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parseHttpDate(good.substr(0, n), now)) << n;
}

TEST(VesmarHttpDate, RetryAfterIsSecondsOrADateFromNow) {
  constexpr int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* value;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 5 ", 5},
      {"0", 0},
      {"007", 7},
      {"99999999999999999999999", kRetryAfterLongest},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"5,5", std::nullopt},
      {"5 s", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseRetryAfter(c.value, now);
    EXPECT_EQ(got ? std::optional<int64_t>(got.get()) : std::nullopt, c.seconds) << c.value;
  }
}
