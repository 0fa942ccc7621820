#pragma once
// What the HTTP server and client share: error kinds, the error-answer
// record, body-stream and coding enumerations, the client's address errors,
// and the parsers of Content-Encoding, Transfer-Encoding and Content-Type.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/futures.hpp"
#include "orvane/http/httptable.hpp"
#include "orvane/http/vesmar.hpp"
#include "results/results.hpp"

namespace orvane {

using vesmar::ContentTypeData;
using vesmar::HttpCode;
using vesmar::HttpMethod;
using vesmar::HttpVersion;
using vesmar::MediaType;

// Why a header value a peer sent (in a request or a response) was refused.
enum class HeaderValueError : uint8_t {
  UnsupportedContentEncoding,   // a Content-Encoding token we do not know
  UnsupportedTransferEncoding,  // a Transfer-Encoding token we do not know
  DuplicateChunked,             // "chunked" named twice
  ChunkedNotFinal,              // a coding after "chunked"
  NoContentType,                // no Content-Type value
  MultipleContentTypes,         // more than one Content-Type value
  InvalidContentType,           // a Content-Type that is not type/subtype[; params]
};
// Its text, as a 400 answer carries it ("Unsupported Content-Encoding value", ...).
std::string_view enumText(HeaderValueError e) noexcept;

template <class T>
using HeaderResult = results::Result<T, HeaderValueError>;

SVP_DECLARE_ERROR(HttpError, AsyncError);
SVP_DECLARE_ERROR(HttpInterruptError, HttpError);
SVP_DECLARE_ERROR(HttpTransportError, HttpError);
SVP_DECLARE_ERROR(HttpReadError, HttpTransportError);
SVP_DECLARE_ERROR(HttpDisconnectError, HttpReadError);
SVP_DECLARE_ERROR(HttpWriteError, HttpTransportError);
SVP_DECLARE_ERROR(HttpConnectionError, HttpTransportError);
SVP_DECLARE_ERROR(HttpInvalidUsageError, HttpError);
SVP_DECLARE_ERROR(HttpUseClosedError, HttpInvalidUsageError);

// A protocol error carries the status an answer to the peer is to use.
class HttpProtocolError : public HttpError {
 public:
  HttpProtocolError(HttpCode code, std::string message) : HttpError(std::move(message)), code(code) {}
  explicit HttpProtocolError(std::string message) : HttpError(std::move(message)) {}
  const char* name() const noexcept override { return "HttpProtocolError"; }
  HttpCode code = HttpCode::Http400;
};
class HttpRequestError : public HttpProtocolError {
 public:
  using HttpProtocolError::HttpProtocolError;
  const char* name() const noexcept override { return "HttpRequestError"; }
};
class HttpRequestBodyError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  const char* name() const noexcept override { return "HttpRequestBodyError"; }
};
class HttpRequestBodyTooLargeError : public HttpRequestBodyError {
 public:
  HttpRequestBodyTooLargeError() : HttpRequestBodyError(HttpCode::Http413, "Maximum size of request's body reached") {}
  const char* name() const noexcept override { return "HttpRequestBodyTooLargeError"; }
};

// The answer to an error: status, body media type and body text.
struct HttpMessage {
  HttpCode code = HttpCode::Http200;
  MediaType contentType{"text", "plain"};
  std::string message;
  static HttpMessage init(HttpCode code, std::string message) { return {code, {"text", "plain"}, std::move(message)}; }
};

HttpInterruptError newHttpInterruptError();
HttpUseClosedError newHttpUseClosedError();
HttpReadError newHttpReadError(std::string msg);
HttpWriteError newHttpWriteError(std::string msg);
[[noreturn]] void raiseHttpReadError(std::string msg);
[[noreturn]] void raiseHttpDisconnectError();
[[noreturn]] void raiseHttpWriteError(std::string msg);
[[noreturn]] void raiseHttpConnectionError(std::string msg);
[[noreturn]] void raiseHttpProtocolError(HttpCode code, std::string msg);
[[noreturn]] void raiseHttpProtocolError(const HttpMessage& msg);
[[noreturn]] void raiseHttpRequestBodyTooLargeError();

enum class HttpState : uint8_t { Alive, Closing, Closed };
enum class ContentEncodingFlags : uint8_t { Identity, Br, Compress, Deflate, Gzip };
enum class TransferEncodingFlags : uint8_t { Identity, Chunked, Compress, Deflate, Gzip };

enum class HttpAddressErrorType : uint8_t {
  UnsupportedScheme,
  BadPortNumber,
  NoHostname,
  BadIpAddress,
  LookupFailed,
  NoAddresses
};
// The member's printed form ("Unsupported URL scheme", ...).
std::string_view enumText(HttpAddressErrorType e) noexcept;
// The longer message the client raises ("URL scheme not supported", ...).
std::string toString(HttpAddressErrorType e);

inline const MediaType UrlEncodedMediaType{"application", "x-www-form-urlencoded"};
inline const MediaType MultipartMediaType{"multipart", "form-data"};

HeaderResult<std::vector<ContentEncodingFlags>> getContentEncodings(const std::vector<std::string>& values);
HeaderResult<std::vector<TransferEncodingFlags>> getTransferEncodings(const std::vector<std::string>& values);
HeaderResult<ContentTypeData> getContentType(const std::vector<std::string>& values);

bool isPersistent(HttpVersion version, const HttpTable& headers);
std::string encodeBasicAuth(std::string_view username, std::string_view password);

// How long an answer (a 429, a 503) asks its client to wait before asking
// again, by its Retry-After: a date is measured from the answer's own Date
// when that reads, the server's clock, so that a skew between the clocks
// does not change the wait; else from `now`. None without one that reads.
std::optional<std::chrono::seconds> retryAfterOf(const HttpTable& headers, std::chrono::system_clock::time_point now);

std::string bytesToString(std::span<const uint8_t> bytes);
void bytesToString(std::span<const uint8_t> src, std::span<char> dst);

}  // namespace orvane
