#pragma once
// The REST client's error family, with the raising operations and their
// fixed texts, and the records its callers share. The family derives from
// the HTTP client's HttpError, so catching HttpError catches it too.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/http/httpcommon.hpp"
#include "orvane/http/httptable.hpp"

namespace ravelo {

// Base of the family; callers also raise it directly.
class RestError : public orvane::HttpError {
 public:
  using orvane::HttpError::HttpError;
  const char* name() const noexcept override { return "RestError"; }
  // How long the server asked to be left alone: the Retry-After of the
  // failure status it answered (a 429, a 503), as it stood; none when it
  // said nothing, and for every other error.
  std::optional<std::chrono::seconds> retryAfter;
  // The status of the answer the error reports; 0 for an error that is no
  // answer's.
  int status = 0;
  // The answer gave no SSZ form this client can use (a 406 or 415, or an
  // SSZ body that names no fork): the JSON form may serve.
  bool askJson = false;
};
// A redirection cannot be followed.
SVP_DECLARE_ERROR(RestRedirectionError, RestError);
// A response body cannot be used.
SVP_DECLARE_ERROR(RestDecodingError, RestError);
// A body of a fork that is not the one its slot has under the client's
// fork schedule: the server follows another network, or another schedule.
SVP_DECLARE_ERROR(RestForkScheduleError, RestDecodingError);

// A path or query parameter cannot be written as text.
class RestEncodingError : public RestError {
 public:
  RestEncodingError(std::string message, std::string field) : RestError(std::move(message)), field(std::move(field)) {}
  const char* name() const noexcept override { return "RestEncodingError"; }
  std::string field;
};

// The server address cannot be built from the URL.
class RestDnsResolveError : public RestError {
 public:
  RestDnsResolveError(std::string message, std::string hostname)
      : RestError(std::move(message)), hostname(std::move(hostname)) {}
  const char* name() const noexcept override { return "RestDnsResolveError"; }
  std::string hostname;
};

// Sending, redirecting or receiving failed; `exc` is the cause.
class RestCommunicationError : public RestError {
 public:
  RestCommunicationError(std::string message, std::exception_ptr exc)
      : RestError(std::move(message), exc), exc(std::move(exc)) {}
  const char* name() const noexcept override { return "RestCommunicationError"; }
  std::exception_ptr exc;
};

// The server answered with an unexpected status; `retryAfter` is its
// Retry-After.
class RestResponseError : public RestError {
 public:
  RestResponseError(std::string message, int status, std::string contentType, std::string body)
      : RestError(std::move(message)), contentType(std::move(contentType)), responseMessage(std::move(body)) {
    this->status = status;
  }
  const char* name() const noexcept override { return "RestResponseError"; }
  std::string contentType;  // "<missing>" when the response had none
  // The body as text (named apart from message(), the error's own text).
  std::string responseMessage;
};

// An answer of a server that is not a REST server of the kind asked
// (an HTML page, a JSON-RPC answer); the message says what it answered.
class RestForeignServerError : public RestError {
 public:
  explicit RestForeignServerError(std::string what) : RestError(std::move(what)) {}
  const char* name() const noexcept override { return "RestForeignServerError"; }
};

enum class RestClientFlag : uint8_t { CommaSeparatedArray = 0, ResolveAlways = 1 };
enum class RestClientMetricsType : uint8_t {
  ResolveTime = 0,
  ConnectTime = 1,
  RequestTime = 2,
  ResponseTime = 3,
  Status = 4
};

// An answer a caller reports as unexpected.
struct RestPlainResponse {
  int status = 0;
  std::optional<orvane::ContentTypeData> contentType;
  orvane::HttpTable headers;
  std::vector<uint8_t> data;
};

// One path segment URL-encoded: letters, digits and "-._~" unchanged, a
// space as "+", every other byte as "%" and two upper-case hex digits.
std::string encodeSegment(std::string_view segment);

// The path of a pattern such as "/eth/v1/beacon/light_client/bootstrap/{block_root}":
// each "{name}" segment replaced by the value of that name, every segment
// URL-encoded, joined with "/". More than 64 segments, an empty or repeated
// name, or a name without a value is a defect of the caller.
std::string segpath(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& values);

// " (Retry-After: 5s)" for a server that asked to be left alone that long;
// empty for none.
std::string retryAfterText(const std::optional<std::chrono::seconds>& retryAfter);
// The same for a wait longer than a client heeds: " (Retry-After: 1000000000s
// asked, 5m kept)", the wait asked in seconds as the server wrote it.
std::string retryAfterText(std::chrono::seconds asked, std::chrono::seconds kept);

[[noreturn]] void raiseRestDnsResolveError(std::string msg, std::string hostname);
[[noreturn]] void raiseRestEncodingStringError(std::string field);
[[noreturn]] void raiseRestCommunicationError(const orvane::HttpError& exc, std::exception_ptr ptr);
[[noreturn]] void raiseRestDecodingBytesError(std::string_view message);
// "Unsuccessful response received, http code [<status>]", then ": " and the
// server's words, then its Retry-After (retryAfterText, measured from the
// wall clock or the answer's Date). The words are `words` as given, for a
// caller that knows the body's form (an error message's member) and the
// server's URL, else the body's text as a server's words are shown
// (strelko::shownServerText); none for an empty body.
[[noreturn]] void raiseRestResponseError(const RestPlainResponse& response,
                                         std::optional<std::string_view> words = std::nullopt);
[[noreturn]] void raiseRestRedirectionError(std::string_view reason);

}  // namespace ravelo
