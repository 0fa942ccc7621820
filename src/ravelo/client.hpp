#pragma once
// The REST client: GET requests to one server, redirections followed, the
// final response handed back with its headers read and its body unread
// (the caller reads it with its own cap and closes it).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/http/httpclient.hpp"
#include "ravelo/common.hpp"
#include "results/results.hpp"

namespace ravelo {

// What a server's Date said (Unix seconds), and the monotonic moment the
// answer that carried it came.
struct HeardDate {
  int64_t unixSeconds = 0;
  orvane::Moment at;
};

class RestClient : public orvane::RcObject {
 public:
  orvane::HttpSessionRef session;
  orvane::HttpAddress address;
  std::string agent;
  orvane::EnumSet<RestClientFlag> flags;
  // The Date of the server's last answer that had a readable one.
  std::optional<HeardDate> lastDate;
};
using RestClientRef = orvane::Ref<RestClient>;

// Registers the client's metrics in the process registry (after
// metrics::initMetrics); a request that names an endpoint registers them too.
void initRestClientMetrics();

// "ravelo/0.0.3 (<cpu>/<os>)" for the platform this runs on.
const std::string& restUserAgent();

// Why no client was made for a server URL: the URL names no server that
// can be reached (the operator's to fix).
struct RestClientUrlError {
  orvane::HttpAddressErrorType cause = orvane::HttpAddressErrorType::NoHostname;  // what reading the URL found
  bool operator==(const RestClientUrlError&) const = default;
};
// "Unable to resolve remote hostname", whatever the cause.
std::string_view errorText(const RestClientUrlError& e) noexcept;
inline void appendText(std::string& out, const RestClientUrlError& e) { out += errorText(e); }

results::Result<RestClientRef, RestClientUrlError> newRestClient(std::string_view url,
                                                                 orvane::EnumSet<RestClientFlag> flags = {});

// A GET request for `path` and `query` (without "?"), both already encoded.
// Raises: RestDnsResolveError.
orvane::HttpClientRequestRef createGetRequest(
    const RestClientRef& client, const std::optional<std::string>& endpoint, std::string_view path,
    std::string_view query, std::string_view acceptType,
    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});

// Sends the request and follows redirections (the session's limit, 10).
// Raises: CancelledError, RestCommunicationError.
orvane::Future<orvane::HttpClientResponseRef> requestWithoutBody(
    orvane::HttpClientRequestRef req, std::optional<std::string> endpoint,
    orvane::EnumSet<RestClientMetricsType> metricsTypes = {});

// Keeps the Date of an answer of `client`'s server (`headers`), heard now,
// when it has one that reads as an HTTP-date.
void noteDate(RestClient& client, const orvane::HttpTable& headers);

orvane::Future<void> closeWait(RestClientRef client);

}  // namespace ravelo
