// Header table, shared definitions and URI handling.
#include <gtest/gtest.h>

#include "orvane/http/httpcommon.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/uri.hpp"

using namespace orvane;

// These tests pin down the contracts of the HTTP building blocks: the header table, header name
// spelling, the coding and media type parsers, the persistence rule, error texts and URI handling.
// Each one calls free functions or a fresh object directly, with no server, socket or event loop.
// The parsers report bad input as an error value read through error(), while the raise functions
// throw. No state is shared between tests, so they can run in any order.
TEST(HttpTable, CaseInsensitiveMultimap) {
  HttpTable t;
  t.add("Content-Type", "a");
  EXPECT_TRUE(t.contains("content-type"));
  EXPECT_TRUE(t.contains("CONTENT-TYPE"));
  EXPECT_EQ(t.count("content-type"), 1u);
  t.add("x", "a");
  t.add("X", "b");
  // Both spellings land under one key, and reading it as a string joins the values with a comma in
  // the order they were added.
  EXPECT_EQ(t.getString("x"), "a,b");
  EXPECT_EQ(t.getInt("x"), 0u);
  // Unlike add, set discards both earlier values, so one entry remains.
  t.set("x", "c");
  EXPECT_EQ(t.count("x"), 1u);
  EXPECT_EQ(t.getList("x"), std::vector<std::string>{"c"});
  EXPECT_EQ(t.getString("missing", "dflt"), "dflt");
  EXPECT_TRUE(t.getList("missing").empty());
  EXPECT_EQ(t.count("missing"), 0u);
  t.add("empty", "");
  // The default stands in only for an absent key; a key stored with an empty value yields that
  // empty value.
  EXPECT_EQ(t.getString("empty", "dflt"), "");
  // True means the key was already there and "z" was dropped, as the next check shows; false, as
  // for Origin, means the offered value was stored.
  EXPECT_TRUE(t.hasKeyOrPut("Content-type", "z"));
  EXPECT_EQ(t.getString("content-type"), "a");
  EXPECT_FALSE(t.hasKeyOrPut("Origin", "o"));
  EXPECT_EQ(t.getString("origin"), "o");
}

TEST(HttpTable, GetInt) {
  // The first number is 2^64 - 1, the largest uint64_t. Signs, surrounding spaces, trailing
  // letters and empty text all give 0, so a result of 0 alone does not tell a caller whether the
  // value was a real zero.
  const std::pair<const char*, uint64_t> cases[] = {{"18446744073709551615", 18446744073709551615ULL},
                                                    {"18446744073709551616", 0},
                                                    {"+1", 0},
                                                    {" 1", 0},
                                                    {"1 ", 0},
                                                    {"", 0},
                                                    {"0042", 42},
                                                    {"12a", 0}};
  for (const auto& [text, want] : cases) {
    // A new table for each case keeps the values from piling up under "n".
    HttpTable t;
    t.add("n", text);
    EXPECT_EQ(t.getInt("n"), want) << text;
  }
}

TEST(HttpTable, NormalizeHeaderName) {
  // A letter is raised at the start and after a single hyphen, and the others are lowered; after a
  // doubled hyphen the letter stays small, so "x--y" becomes "X--y".
  const std::pair<const char*, const char*> cases[] = {{"content-type", "Content-Type"},
                                                       {"X-FORWARDED-FOR", "X-Forwarded-For"},
                                                       {"x--y", "X--y"},
                                                       {"", ""},
                                                       {"-", "-"},
                                                       {"a-", "A-"},
                                                       {"host", "Host"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeHeaderName(in), want) << in;
}

TEST(HttpCommon, Encodings) {
  using CE = ContentEncodingFlags;
  using TE = TransferEncodingFlags;
  // Separate header values and comma-separated items form one ordered list. Case and the space
  // after the comma are ignored, x-gzip counts as Gzip, and repeats are kept.
  auto ce = getContentEncodings({"gzip", "Deflate, x-gzip"});
  ASSERT_TRUE(ce.isOk());
  EXPECT_EQ(ce.value(), (std::vector<CE>{CE::Gzip, CE::Deflate, CE::Gzip}));
  // "identity" adds no flag, so it gives the same empty list as no header at all.
  EXPECT_TRUE(getContentEncodings({"identity"}).value().empty());
  EXPECT_TRUE(getContentEncodings({}).value().empty());
  // An empty item is an error, unlike a missing header; "gzip," fails because of the empty item
  // after its comma.
  EXPECT_EQ(getContentEncodings({""}).error(), HeaderValueError::UnsupportedContentEncoding);
  EXPECT_EQ(getContentEncodings({"gzip,"}).error(), HeaderValueError::UnsupportedContentEncoding);
  EXPECT_EQ(getContentEncodings({"br"}).value(), std::vector<CE>{CE::Br});
  EXPECT_EQ(getTransferEncodings({"br"}).error(), HeaderValueError::UnsupportedTransferEncoding);
  EXPECT_EQ(getTransferEncodings({"gzip, chunked"}).value(), (std::vector<TE>{TE::Gzip, TE::Chunked}));
  EXPECT_EQ(getTransferEncodings({"chunked, gzip"}).error(), HeaderValueError::ChunkedNotFinal);
  // The first chunked is not last here either, but the duplicate is the error reported.
  EXPECT_EQ(getTransferEncodings({"chunked", "chunked"}).error(), HeaderValueError::DuplicateChunked);
  EXPECT_EQ(getTransferEncodings({" \tCHUNKED "}).value(), std::vector<TE>{TE::Chunked});
}

// The text of each kind is what a 400 answer carries: it stays as it was.
TEST(HttpCommon, HeaderValueErrorTexts) {
  const std::pair<HeaderValueError, const char*> cases[] = {
      {HeaderValueError::UnsupportedContentEncoding, "Unsupported Content-Encoding value"},
      {HeaderValueError::UnsupportedTransferEncoding, "Unsupported Transfer-Encoding value"},
      {HeaderValueError::DuplicateChunked, "Transfer-Encoding contains duplicate chunked encoding"},
      {HeaderValueError::ChunkedNotFinal, "chunked transfer coding must be the final encoding"},
      {HeaderValueError::NoContentType, "No Content-Type values found"},
      {HeaderValueError::MultipleContentTypes, "Multiple Content-Type values found"},
      {HeaderValueError::InvalidContentType, "Invalid Content-Type header format"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(enumText(kind), text);
}

TEST(HttpCommon, ContentTypeAndPersistence) {
  EXPECT_EQ(getContentType({}).error(), HeaderValueError::NoContentType);
  EXPECT_EQ(getContentType({"a/b", "c/d"}).error(), HeaderValueError::MultipleContentTypes);
  EXPECT_EQ(getContentType({"nonsense"}).error(), HeaderValueError::InvalidContentType);
  EXPECT_EQ(getContentType({"application/json"}).value().mediaType.subtype, "json");

  HttpTable close({{"Connection", "Keep-Alive, Close"}});
  HttpTable keep({{"Connection", "keep-alive"}});
  // "Close" wins over "Keep-Alive" in the same value, whatever its case.
  EXPECT_FALSE(isPersistent(vesmar::HttpVersion11, close));
  EXPECT_TRUE(isPersistent(vesmar::HttpVersion11, HttpTable()));
  EXPECT_FALSE(isPersistent(vesmar::HttpVersion10, keep));
  // For version 2.0 the same Connection: close table does not end persistence.
  EXPECT_TRUE(isPersistent(HttpVersion{2, 0}, close));
}

TEST(HttpCommon, ErrorsAndAuth) {
  // The colon stays even with an empty password: the encoded text is "user:".
  EXPECT_EQ(encodeBasicAuth("user", ""), "Basic dXNlcjo=");
  EXPECT_EQ(encodeBasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  try {
    raiseHttpRequestBodyTooLargeError();
    // Reached only if the call above returns instead of throwing.
    FAIL();
  } catch (const HttpProtocolError& e) {
    EXPECT_EQ(e.code, HttpCode::Http413);
    EXPECT_EQ(e.message(), "Maximum size of request's body reached");
  }
  EXPECT_THROW(raiseHttpDisconnectError(), HttpReadError);
  EXPECT_EQ(toString(HttpAddressErrorType::LookupFailed), "Could not resolve remote address");
  EXPECT_EQ(enumText(HttpAddressErrorType::NoHostname), "Hostname missing from URL");
}

TEST(Uri, ParseAndPrint) {
  auto u = parseUri("https://us:pw@[::1]:8443/a/b?x=1#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.username, "us");
  EXPECT_EQ(u.password, "pw");
  // The brackets are stripped from the host, and isIpv6 remembers them so that toString can put
  // them back.
  EXPECT_EQ(u.hostname, "::1");
  EXPECT_TRUE(u.isIpv6);
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.query, "x=1");
  EXPECT_EQ(u.anchor, "frag");
  EXPECT_EQ(toString(u), "https://us:pw@[::1]:8443/a/b?x=1#frag");
  auto t = parseUri("/path?x=1&y=a+b%21");
  EXPECT_EQ(t.path, "/path");
  // Parsing leaves the query encoded; decoding is a separate step.
  EXPECT_EQ(t.query, "x=1&y=a+b%21");
  // Plus becomes a space and %21 becomes "!", while the invalid %zz and the cut-off %2 pass
  // through unchanged.
  EXPECT_EQ(decodeQueryComponent("a+b%21%zz%2"), "a b!%zz%2");
}

TEST(Uri, ReferenceResolution) {
  // RFC 3986 section 5.4 examples (non-strict form).
  Uri base = parseUri("http://a/b/c/d;p?q");
  // A relative path replaces what follows the base's last slash: "../g" gives /b/c/../g, then
  // /b/g. Extra ".." steps stop at the root. An empty reference keeps the base's query, "?y"
  // replaces only the query, and "http:g" counts as relative because its scheme matches the
  // base's.
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},    {"/g", "http://a/g"},
      {"//g", "http://g"},          {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},   {".", "http://a/b/c/"},
      {"..", "http://a/b/"},        {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},    {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},       {"g/../h", "http://a/b/c/h"},
      {"http:g", "http://a/b/c/g"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(toString(combine(base, parseUri(ref))), want) << ref;
}
