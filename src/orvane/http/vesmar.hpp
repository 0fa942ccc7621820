#pragma once
// HTTP/1.x head parser and its vocabulary: methods, versions, status codes,
// media types and Content-Type values.
//
// The parsers are table-driven state machines over twelve byte classes; they
// record spans (first and last index, inclusive) into the caller's buffer and
// copy no header text. Malformed input never raises: it shows as
// `status == HttpStatus::Failure`, with `state` holding the last transition
// code looked up, and `error` saying why. Bytes after the head's empty
// line are not looked at.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results/results.hpp"

namespace vesmar {

enum class HttpMethod : uint8_t {
  MethodGet,
  MethodPost,
  MethodHead,
  MethodPut,
  MethodDelete,
  MethodTrace,
  MethodOptions,
  MethodConnect,
  MethodPatch,
  MethodError
};

struct HttpVersion {
  int8_t major = 0;
  int8_t minor = 0;
  bool operator==(const HttpVersion&) const = default;
};
inline constexpr HttpVersion HttpVersion09{0, 9};
inline constexpr HttpVersion HttpVersion10{1, 0};
inline constexpr HttpVersion HttpVersion11{1, 1};

enum class HttpStatus : uint8_t { Success, Failure };

// Why a head did not parse.
enum class HttpHeadError : uint8_t {
  None,           // it parsed
  Incomplete,     // the bytes end before the empty line that closes the head
  Malformed,      // a byte the head's grammar does not allow where it stands
  UnknownMethod,  // a request method other than the nine known ones
  BadVersion,     // a version other than HTTP/0.9, HTTP/1.0 and HTTP/1.1
  BadStatusCode,  // a response status that is not three digits
};
std::string_view errorText(HttpHeadError e) noexcept;
inline void appendText(std::string& out, HttpHeadError e) { out += errorText(e); }

// A span of the parsed buffer; (-1, -1) is "present but empty".
struct HttpHeaderPart {
  int64_t s = 0;
  int64_t e = 0;
  bool operator==(const HttpHeaderPart&) const = default;
  bool empty() const noexcept { return s == -1 && e == -1; }
};

struct HttpHeader {
  HttpHeaderPart name;
  HttpHeaderPart value;
  bool operator==(const HttpHeader&) const = default;
};

struct HttpRequestHeader {
  std::vector<uint8_t> data;  // the bytes, for the owning form of parseRequest
  HttpMethod meth = HttpMethod::MethodError;
  HttpVersion version{};
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart url{};
  int64_t state = 0;
  HttpHeadError error = HttpHeadError::Incomplete;
  std::vector<HttpHeader> hdrs;
  int64_t length = 0;

  bool success() const noexcept { return status == HttpStatus::Success; }
  bool failed() const noexcept { return status == HttpStatus::Failure; }
};

struct HttpResponseHeader {
  std::vector<uint8_t> data;
  HttpVersion version{};
  int64_t code = -1;
  HttpStatus status = HttpStatus::Failure;
  HttpHeaderPart rsn{};
  int64_t state = 0;
  HttpHeadError error = HttpHeadError::Incomplete;
  std::vector<HttpHeader> hdrs;
  int64_t length = 0;

  bool success() const noexcept { return status == HttpStatus::Success; }
  bool failed() const noexcept { return status == HttpStatus::Failure; }
};

// The status codes this system writes, in ascending numeric order.
enum class HttpCode : uint8_t {
  Http100,
  Http101,
  Http200,
  Http201,
  Http202,
  Http203,
  Http204,
  Http205,
  Http206,
  Http207,
  Http300,
  Http301,
  Http302,
  Http303,
  Http304,
  Http305,
  Http307,
  Http400,
  Http401,
  Http403,
  Http404,
  Http405,
  Http406,
  Http407,
  Http408,
  Http409,
  Http410,
  Http411,
  Http412,
  Http413,
  Http414,
  Http415,
  Http416,
  Http417,
  Http418,
  Http421,
  Http422,
  Http426,
  Http428,
  Http429,
  Http431,
  Http451,
  Http500,
  Http501,
  Http502,
  Http503,
  Http504,
  Http505
};
inline constexpr size_t kHttpCodeCount = 48;

// "200 OK" and so on: the number, a space and the reason phrase.
std::string_view toString(HttpCode code) noexcept;
// The numeric status of a member.
int httpCodeNumber(HttpCode code) noexcept;

struct MediaType {
  std::string media;
  std::string subtype;
  bool operator==(const MediaType&) const = default;
  // Splits at the first "/"; a text without one is a media with subtype "*".
  static MediaType init(std::string_view text);
};

struct ContentTypeData {
  int64_t state = 0;
  HttpStatus status = HttpStatus::Failure;
  MediaType mediaType;
  std::vector<std::pair<std::string, std::string>> params;
};

// Parsers. The view forms leave `data` empty.
HttpRequestHeader parseRequest(std::span<const uint8_t> bytes);
HttpRequestHeader parseRequest(std::vector<uint8_t> bytes);
HttpResponseHeader parseResponse(std::span<const uint8_t> bytes);
inline HttpRequestHeader parseRequest(std::string_view text) {
  return parseRequest(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
inline HttpResponseHeader parseResponse(std::string_view text) {
  return parseResponse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The same machines without the scanning shortcuts: one table step per byte.
// Kept as the reference the fast parsers are checked against.
HttpRequestHeader parseRequestReference(std::span<const uint8_t> bytes);
HttpResponseHeader parseResponseReference(std::span<const uint8_t> bytes);

// "HTTP/1.1" -> (1,1), "HTTP/1.0" -> (1,0), "HTTP/0.9" -> (0,9), else (0,0).
HttpVersion processVersion(std::span<const uint8_t> bytes, int64_t start, int64_t stop) noexcept;

// The bytes from start to stop, both included; stop = start - 1 is empty.
std::string toString(std::span<const uint8_t> bytes, int64_t start, int64_t stop);
inline std::string toString(std::span<const uint8_t> bytes, HttpHeaderPart p) {
  return p.empty() ? std::string() : toString(bytes, p.s, p.e);
}

// A Content-Length field value as it may frame a body: one or more decimal
// digits, blanks around them ignored, within 64 bits. Anything else (a sign,
// a letter, an exponent, a list, an empty value, an overflow) is no length:
// the message's framing is then unknown and the connection cannot go on.
results::Opt<uint64_t> parseContentLength(std::string_view value) noexcept;

// Announced body length: -1 for a failed parse, a value that is not a
// length (see parseContentLength) or above 2^63 - 1, or fields that
// disagree; 0 without the header.
int64_t contentLength(const HttpRequestHeader& h);
// The request target; empty for a failed parse or the view form.
std::string uri(const HttpRequestHeader& h);

std::string toString(HttpMethod m);
std::string toString(HttpVersion v);
std::string toString(const ContentTypeData& c);

bool isWildCard(const MediaType& mt) noexcept;
int cmp(const MediaType& x, const MediaType& y) noexcept;
inline bool operator==(const ContentTypeData& c, const MediaType& m) {
  return c.status == HttpStatus::Success && cmp(c.mediaType, m) == 0;
}

inline constexpr const char* kInvalidContentType = "Invalid Content-Type header format";
// Why a Content-Type value is refused.
enum class ContentTypeError : uint8_t {
  InvalidFormat,  // not type "/" subtype with well-formed parameters
};
// kInvalidContentType.
std::string_view errorText(ContentTypeError e) noexcept;
// One Content-Type value: type "/" subtype, then ";"-introduced parameters.
results::Result<ContentTypeData, ContentTypeError> getContentType(std::string_view value);

}  // namespace vesmar
