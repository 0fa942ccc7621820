// Client addresses, request heads, response heads and redirect rules.
#include <gtest/gtest.h>

#include "orvane/http/httpclient.hpp"
#include "orvane/http/vesmar.hpp"

using namespace orvane;

namespace {

// Header lines of a head, parsed back with the head parser.
HttpTable headersOf(const std::string& head, std::string* requestLine = nullptr) {
  // The parsed header names and values are resolved against `h.data`, so `h` has to stay alive
  // through the loop. A head that the parser refuses fails the calling test and prints its text.
  std::vector<uint8_t> bytes(head.begin(), head.end());
  auto h = vesmar::parseRequest(bytes);
  EXPECT_TRUE(h.success()) << head;
  HttpTable t;
  for (const auto& hdr : h.hdrs) t.add(vesmar::toString(h.data, hdr.name), vesmar::toString(h.data, hdr.value));
  // The request line is cut from the raw text up to the first CRLF, not rebuilt from parsed parts,
  // so callers compare exactly what would be sent.
  if (requestLine != nullptr) *requestLine = head.substr(0, head.find("\r\n"));
  return t;
}

}  // namespace

TEST(HttpAddress, FromUrl) {
  // The URL names no port, so 443 comes from the scheme, which is matched whatever its case. The
  // host keeps its capital letter, also in `id`.
  auto a = getHttpAddress("HTTPS://u:p@Host.example/p?q#f");
  ASSERT_TRUE(a.isOk());
  EXPECT_EQ(a->scheme, HttpClientScheme::Secure);
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->id, "Host.example:443");
  // Converting back writes out the lower-case scheme and the port that was filled in; credentials,
  // query and fragment survive the round trip.
  Uri back = getUri(a.value());
  EXPECT_EQ(toString(back), "https://u:p@Host.example:443/p?q#f");

  // A Uri with nothing but a hostname falls back to plain http and port 80.
  Uri bare;
  bare.hostname = "host1";
  auto b = getHttpAddress(bare);
  ASSERT_TRUE(b.isOk());
  EXPECT_EQ(b->scheme, HttpClientScheme::NonSecure);
  EXPECT_EQ(b->id, "host1:80");
  // The port is compared as a number: "0080" becomes 80, so both spellings share one `id`.
  EXPECT_EQ(getHttpAddress("http://h:0080/").value().id, "h:80");

  const std::pair<const char*, HttpAddressErrorType> bad[] = {
      {"ftp://h/", HttpAddressErrorType::UnsupportedScheme},    {"ftp:///", HttpAddressErrorType::UnsupportedScheme},
      {"http://h:99999/", HttpAddressErrorType::BadPortNumber}, {"http://h:+80/", HttpAddressErrorType::BadPortNumber},
      {"http://h:8o/", HttpAddressErrorType::BadPortNumber},    {"http:///p", HttpAddressErrorType::NoHostname},
  };
  for (const auto& [url, want] : bad) {
    auto r = getHttpAddress(url);
    ASSERT_TRUE(r.isErr()) << url;
    EXPECT_EQ(r.error(), want) << url;
  }
}

TEST(HttpRequestHead, AutomaticHeaders) {
  auto a = getHttpAddress("http://node.example:8545").value();
  HttpTable h({{"Content-Type", "application/json"}});
  // The 17 is the body length that turns up as Content-Length. The last argument names the
  // connection used; it equals `a.id` here, so the request line carries only the path, "/" for a
  // URL without one.
  auto head = buildRequestHead(HttpMethod::MethodPost, vesmar::HttpVersion11, a, h, 17, true, a.id);
  std::string line;
  auto t = headersOf(head.text, &line);
  EXPECT_EQ(line, "POST / HTTP/1.1");
  EXPECT_EQ(t.getString("user-agent"), defaultUserAgent());
  EXPECT_EQ(t.getString("host"), "node.example");
  EXPECT_EQ(t.getString("accept"), "*/*");
  EXPECT_EQ(t.getString("content-length"), "17");
  EXPECT_EQ(t.getString("connection"), "close");
  EXPECT_EQ(head.bodyFlag, HttpClientBodyFlag::Sized);
  // The platform is the one this was built for, not a fixed one.
#if defined(__x86_64__)
  EXPECT_NE(defaultUserAgent().find("(amd64/linux)"), std::string::npos);
#endif
}

TEST(HttpRequestHead, CallerHeadersWinAndFraming) {
  auto a = getHttpAddress("http://user@h/p?x=1").value();
  HttpTable h({{"User-Agent", "mine"},
               {"Connection", "keep-alive"},
               {"X-Empty", ""},
               {"Transfer-Encoding", "gzip, chunked"},
               {"Content-Length", "5"}});
  // The connection name "other:80" differs from the address's own "h:80", which is what selects
  // the absolute form below. The body length is 0, so the framing can only come from the caller's
  // headers.
  auto head = buildRequestHead(HttpMethod::MethodGet, vesmar::HttpVersion11, a, h, 0, true, "other:80");
  std::string line;
  auto t = headersOf(head.text, &line);
  EXPECT_EQ(line, "GET http://h:80/p?x=1 HTTP/1.1");  // absolute form on a foreign connection
  EXPECT_EQ(t.getString("user-agent"), "mine");
  EXPECT_EQ(t.getString("connection"), "keep-alive");
  // The URL's user part goes into this header and is left out of the request line. The encoded
  // text is "user:", with the colon kept although there is no password.
  EXPECT_EQ(t.getString("authorization"), "Basic dXNlcjo=");
  EXPECT_FALSE(t.contains("x-empty"));  // empty values are not written
  // The caller gave both a Content-Length and a coding list ending in chunked; chunked decides the
  // framing.
  EXPECT_EQ(head.bodyFlag, HttpClientBodyFlag::Chunked);

  HttpTable none;
  // No body and no framing header from the caller: nothing is added to describe a length, and the
  // flag is Custom rather than Sized.
  auto plain = buildRequestHead(HttpMethod::MethodGet, vesmar::HttpVersion10, a, none, 0, true, a.id);
  auto t2 = headersOf(plain.text);
  EXPECT_FALSE(t2.contains("connection"));  // HTTP/1.0 never gets one of its own
  EXPECT_FALSE(t2.contains("content-length"));
  EXPECT_EQ(plain.bodyFlag, HttpClientBodyFlag::Custom);
}

TEST(HttpRequestHead, ChunkedBodyGetsNoContentLength) {
  auto a = getHttpAddress("http://h/").value();
  HttpTable h({{"Transfer-Encoding", "chunked"}});
  // The length 17 is passed as in the sized case, but the caller's chunked coding must keep it out
  // of the head, or the body would be framed in two ways.
  auto head = buildRequestHead(HttpMethod::MethodPost, vesmar::HttpVersion11, a, h, 17, false, a.id);
  auto t = headersOf(head.text);
  EXPECT_FALSE(t.contains("content-length"));
  EXPECT_EQ(head.bodyFlag, HttpClientBodyFlag::Chunked);
}

// Servers reached on this machine are asked for no coding; any other
// address, private ranges included (a provider's node on the LAN), for
// gzip.
TEST(HttpRequestHead, CompressedAnswersAreAskedOnlyOfServersElsewhere) {
  const std::pair<TransportAddress, bool> cases[] = {
      {initTAddress("127.0.0.1", 8545), false},
      {initTAddress("127.1.2.3", 8545), false},
      {initTAddress("::1", 8545), false},
      {initTAddress("::ffff:127.0.0.1", 8545), false},
      {TransportAddress::unixPath("/tmp/node.ipc"), false},
      {TransportAddress{}, false},
      {initTAddress("203.0.113.7", 443), true},
      {initTAddress("10.0.0.5", 8545), true},
      {initTAddress("192.168.1.20", 8545), true},
      {initTAddress("2001:db8::1", 443), true},
      {initTAddress("::ffff:203.0.113.7", 443), true},
  };
  for (const auto& [peer, asks] : cases) EXPECT_EQ(asksCompressedAnswers(peer), asks) << toString(peer);
}

TEST(HttpRequestHead, Connect) {
  auto a = getHttpAddress("http://h:443").value();
  HttpTable h;
  auto head = buildRequestHead(HttpMethod::MethodConnect, vesmar::HttpVersion11, a, h, 0, true, a.id);
  std::string line;
  auto t = headersOf(head.text, &line);
  // CONNECT names only host and port as its target, with no path. Accept is left out, and so is
  // Connection, although the same `true` argument goes with "close" on the POST above.
  EXPECT_EQ(line, "CONNECT h:443 HTTP/1.1");
  EXPECT_EQ(t.getString("host"), "h:443");
  EXPECT_FALSE(t.contains("accept"));
  EXPECT_FALSE(t.contains("connection"));
}

TEST(HttpRedirect, TargetsAndCredentials) {
  auto from = getHttpAddress("https://u:pw@a.example/x/y?q").value();
  HttpTable headers({{"Authorization", "Basic secret"}, {"Host", "a.example"}, {"X-Keep", "1"}});

  // Same origin, relative: credentials stay.
  auto same = redirectTarget(from, headers, "../z?k=v");
  ASSERT_TRUE(same.isOk());
  EXPECT_EQ(same->address.id, "a.example:443");
  // "../z" is resolved against "/x/y": dropping the last segment gives "/x/", and ".." climbs to
  // "/", hence "/z". The query comes from the location, and the old "q" is not carried over.
  EXPECT_EQ(same->address.path, "/z");
  EXPECT_EQ(same->address.query, "k=v");
  EXPECT_EQ(same->address.username, "u");
  EXPECT_EQ(same->headers.getString("authorization"), "Basic secret");

  // Another host: Authorization and URL credentials are dropped.
  auto other = redirectTarget(from, headers, "https://b.example/p");
  ASSERT_TRUE(other.isOk());
  EXPECT_EQ(other->address.id, "b.example:443");
  EXPECT_FALSE(other->headers.contains("authorization"));
  // The caller's Host named the old server, so it has to follow the new address; headers not tied
  // to the origin, such as X-Keep, pass through unchanged.
  EXPECT_EQ(other->headers.getString("host"), "b.example");
  EXPECT_EQ(other->headers.getString("x-keep"), "1");
  EXPECT_TRUE(other->address.username.empty());
  EXPECT_TRUE(other->address.password.empty());

  // Same host, other port: another origin too.
  auto port = redirectTarget(from, headers, "https://a.example:8443/p");
  ASSERT_TRUE(port.isOk());
  EXPECT_FALSE(port->headers.contains("authorization"));

  // Refused targets: never from https onto plaintext, to the same host or
  // another; a same-host target is checked here, another host's by the
  // URL parser.
  struct Refused {
    // `address` is meaningful only when `kind` is BadAddress; the other rows leave it
    // value-initialized and the loop does not compare it.
    const char* location;
    RedirectErrorKind kind;
    HttpAddressErrorType address;
    const char* text;
  };
  using enum RedirectErrorKind;
  // The same fault gets a different kind and wording depending on the host: ftp on a.example is
  // UnsupportedScheme, while on c.example it is BadAddress carrying the parser's own error. The
  // two 70000 ports split the same way.
  const Refused refused[] = {
      {"http://a.example/p", ToPlaintext, {}, kRedirectToPlaintext},
      {"http://b.example/p", ToPlaintext, {}, kRedirectToPlaintext},
      {"ftp://a.example/", UnsupportedScheme, {}, "URL scheme not supported"},
      {"https://a.example:70000/", BadPortNumber, {}, "Invalid URL port number"},
      {"ftp://c.example/", BadAddress, HttpAddressErrorType::UnsupportedScheme, "Unsupported URL scheme"},
      {"https://c.example:70000/", BadAddress, HttpAddressErrorType::BadPortNumber, "Invalid port number"},
  };
  for (const Refused& r : refused) {
    auto t = redirectTarget(from, headers, r.location);
    ASSERT_TRUE(t.isErr()) << r.location;
    EXPECT_EQ(t.error().kind, r.kind) << r.location;
    if (r.kind == BadAddress) {
      EXPECT_EQ(t.error().address, r.address) << r.location;
    }
    EXPECT_EQ(toString(t.error()), r.text) << r.location;
  }

  // Plain http may go up to https.
  auto plain = getHttpAddress("http://a.example/").value();
  auto up = redirectTarget(plain, HttpTable(), "https://a.example/");
  ASSERT_TRUE(up.isOk());
  EXPECT_EQ(up->address.scheme, HttpClientScheme::Secure);
}

// A server's head is refused at each of its checks, with the kind and the
// message the client raises; a sound head gives the response's fields.
TEST(HttpResponseHead, RefusedAtEachCheck) {
  // `fields` must bring its own CRLF after each header; the one added here is the blank line that
  // ends the head. The span borrows the local `head`, which is gone once the lambda returns.
  auto check = [](const std::string& fields) {
    const std::string head = "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    return checkHead(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  };
  using enum ResponseHeadError;
  // Repeated fields are refused even when their values agree. A length must be plain decimal, so
  // "0x10" fails, and chunked has to be the last transfer coding: "chunked, gzip" is refused here
  // while "gzip, chunked" passes in the sound head below.
  const std::pair<const char*, ResponseHeadError> cases[] = {
      {"Bad header\r\n", Malformed},
      {"Content-Type: a/b\r\nContent-Type: a/b\r\n", TooManyContentType},
      {"Content-Length: 1\r\nContent-Length: 1\r\n", TooManyContentLength},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", TooManyTransferEncoding},
      {"Content-Length: 0x10\r\n", BadContentLength},
      {"Content-Encoding: zstd\r\n", BadContentEncoding},
      {"Transfer-Encoding: chunked, gzip\r\n", BadTransferEncoding},
      {"Content-Type: nonsense\r\n", BadContentType},
  };
  for (const auto& [fields, kind] : cases) {
    auto r = check(fields);
    ASSERT_TRUE(r.isErr()) << fields;
    EXPECT_EQ(r.error(), kind) << fields;
  }
  EXPECT_EQ(errorText(Malformed), "Invalid headers received");
  EXPECT_EQ(errorText(BadContentLength), "Invalid headers received, invalid `Content-Length`");

  auto sound = check("Content-Type: text/plain\r\nContent-Length: 12\r\nTransfer-Encoding: gzip, chunked\r\n");
  ASSERT_TRUE(sound.isOk());
  EXPECT_EQ(sound.value()->status, 200);
  EXPECT_EQ(sound.value()->contentLength, 12u);
  EXPECT_EQ(sound.value()->transferEncoding, TransferEncodingFlags::Chunked);
}
