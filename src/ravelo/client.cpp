/*
 * Builds GET requests from a client's stored server address, sends them on its session and follows
 * redirections until an answer outside 300 to 399 arrives. newRestClient reads the URL once,
 * createGetRequest derives each request from that address, and requestWithoutBody takes the
 * request over and leaves the caller just the final response to close. HTTP failures on the way
 * come out as RestCommunicationError, a cancellation unchanged. The metrics are shared by the
 * whole process, and the gauges are set only for requests that name an endpoint.
 */
#include "ravelo/client.hpp"

#include <chrono>
#include <memory>

#include "metrics/collectors.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/httpdate.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "utils/asciitext.hpp"

namespace ravelo {

using orvane::Future;
using orvane::HttpClientRequestRef;
using orvane::HttpClientResponseRef;

namespace {

struct RestMetrics {
  std::shared_ptr<metrics::Gauge> dnsResolveTime =
      metrics::newGauge("ravelo_client_dns_resolve_time", "Time taken to resolve remote hostname", {"endpoint"});
  std::shared_ptr<metrics::Gauge> connectTime = metrics::newGauge(
      "ravelo_client_connect_time", "Time taken to establish connection with remote host", {"endpoint"});
  std::shared_ptr<metrics::Gauge> requestTime =
      metrics::newGauge("ravelo_client_request_time", "Time taken to send request to remote host", {"endpoint"});
  std::shared_ptr<metrics::Gauge> responseTime =
      metrics::newGauge("ravelo_client_response_time", "Time taken to receive response from remote host", {"endpoint"});
  std::shared_ptr<metrics::Counter> responseStatusCount =
      metrics::newCounter("ravelo_client_response_status_count",
                          "Number of received client responses with specific status", {"endpoint", "status"});
};

// The function-local static registers the metrics on the first call and just once, so
// initRestClientMetrics only has to call this to have them registered early.
RestMetrics& restMetrics() {
  static RestMetrics m;
  return m;
}

}  // namespace

void initRestClientMetrics() { restMetrics(); }

namespace {

int64_t wholeMs(orvane::Duration d) { return std::max<int64_t>(0, orvane::milliseconds(d)); }

std::string remoteOf(const orvane::HttpAddress& a) { return a.hostname + ":" + std::to_string(a.port); }

// A request's path and query hold the server URL's own, where providers
// put their keys, and a redirection's those the server named: they are
// logged as "/" or "/…" only, the way URLs are.
struct LoggedRequest {
  std::string shown;
};
LoggedRequest requestOf(const orvane::HttpAddress& a) {
  std::string shown = strelko::redactedUrl(a.query.empty() ? a.path : a.path + "?" + a.query);
  return {shown.empty() ? std::string("/") : std::move(shown)};
}
void logTopForm(strelko::LineBuffer& out, const LoggedRequest& r) { out.append(r.shown); }

}  // namespace

const std::string& restUserAgent() {
  // The platform part of the HTTP client's own agent: "(<cpu>/<os>)".
  static const std::string ua = [] {
    // Everything from the first "(" on is kept: an agent "x/1 (amd64/linux)" gives "ravelo/0.0.3
    // (amd64/linux)". Without a bracket the placeholder stands in.
    const std::string& base = orvane::defaultUserAgent();
    auto p = base.find('(');
    return "ravelo/0.0.3 " + (p == std::string::npos ? std::string("(unknown/unknown)") : base.substr(p));
  }();
  return ua;
}

std::string_view errorText(const RestClientUrlError&) noexcept { return "Unable to resolve remote hostname"; }

results::Result<RestClientRef, RestClientUrlError> newRestClient(std::string_view url,
                                                                 orvane::EnumSet<RestClientFlag> flags) {
  // A bad URL is returned as a value, not raised, and before a session is opened, so there is
  // nothing to close on this path.
  auto address = orvane::getHttpAddress(url);
  if (address.isErr()) return results::err(RestClientUrlError{address.error()});
  auto c = orvane::makeRef<RestClient>();
  c->session = orvane::newHttpSession();
  c->address = std::move(address.value());
  c->agent = restUserAgent();
  c->flags = flags;
  return results::ok(std::move(c));
}

HttpClientRequestRef createGetRequest(const RestClientRef& client, const std::optional<std::string>& endpoint,
                                      std::string_view path, std::string_view query, std::string_view acceptType,
                                      const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  orvane::HttpAddress address;
  // With ResolveAlways the stored address is written out as a URL and read again for every
  // request; the result serves this request alone and client->address stays as it was. Otherwise
  // the address is copied and the gauge set to 0.
  if (client->flags.has(RestClientFlag::ResolveAlways)) {
    auto started = orvane::Moment::now();
    std::string url = orvane::toString(orvane::getUri(client->address));
    auto rebuilt = orvane::getHttpAddress(url);
    // Set before the result is checked, so a failed lookup leaves its time too.
    if (endpoint) restMetrics().dnsResolveTime->set(double(wholeMs(orvane::Moment::now() - started)), {*endpoint});
    if (rebuilt.isErr()) raiseRestDnsResolveError(std::string(orvane::enumText(rebuilt.error())), url);
    address = std::move(rebuilt.value());
  } else {
    address = client->address;
    if (endpoint) restMetrics().dnsResolveTime->set(0, {*endpoint});
  }
  // A server URL may carry a path of its own ("https://host/<key>/"), as
  // providers hand them out: the request's path goes under it, and its
  // query beside the URL's.
  std::string_view base = client->address.path;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The base has lost its trailing slashes, so "/key/" and "/eth/v1" give "/key/eth/v1", and a
  // bare "/" adds nothing. This relies on `path` starting with its own slash.
  address.path = std::string(base) + std::string(path);
  // The "&" is written only between two non-empty queries: "a=1" and "b=2" give "a=1&b=2", while
  // one alone stands as it is.
  if (client->address.query.empty() || query.empty()) address.query = client->address.query + std::string(query);
  else address.query = client->address.query + "&" + std::string(query);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("accept", std::string(acceptType));
  headers.emplace_back("user-agent", client->agent);
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  return orvane::newHttpClientRequest(client->session, std::move(address),
                                      {.meth = vesmar::HttpMethod::MethodGet, .headers = std::move(headers)});
}

namespace {

// Starts the closes first and then waits for them together under noCancel, so a cancellation
// arriving meanwhile does not cut the clean-up short. Null handles are skipped, so a caller can
// pass all three whatever stage it reached.
Future<void> closeAll(HttpClientRequestRef request, HttpClientRequestRef redirect, HttpClientResponseRef response) {
  std::vector<orvane::AnyFuture> closing;
  if (request) closing.emplace_back(orvane::closeWait(request));
  if (redirect) closing.emplace_back(orvane::closeWait(redirect));
  if (response) closing.emplace_back(orvane::closeWait(response));
  co_await orvane::noCancel(orvane::allFutures(closing));
}

}  // namespace

Future<HttpClientResponseRef> requestWithoutBody(HttpClientRequestRef req, std::optional<std::string> endpoint,
                                                 orvane::EnumSet<RestClientMetricsType> metricsTypes) {
  HttpClientRequestRef request = std::move(req);
  HttpClientRequestRef redirect;
  HttpClientResponseRef response;
  const std::string method = vesmar::toString(request->meth);
  // co_await is not allowed inside a catch handler, so the exception is stored here and dealt with
  // after the try block. The handles above live outside that block for the same reason: what is
  // still open can then be closed.
  std::exception_ptr failure;
  try {
    for (;;) {
      SVP_DEBUG("Sending REST request to remote server", ("remote", remoteOf(request->address)),
                ("request", requestOf(request->address)), ("http_method", method));
      auto sending = orvane::send(request);
      response = co_await sending;
      if (endpoint) {
        if (metricsTypes.has(RestClientMetricsType::ConnectTime) && request->connection) {
          restMetrics().connectTime->set(double(wholeMs(request->connection->duration)), {*endpoint});
        }
        if (metricsTypes.has(RestClientMetricsType::RequestTime)) {
          restMetrics().requestTime->set(double(wholeMs(request->duration)), {*endpoint});
        }
      }
      SVP_DEBUG("Got REST response headers from remote server", ("remote", remoteOf(request->address)),
                ("request", requestOf(request->address)), ("status", response->status), ("http_method", method));
      // Each status from 300 to 399 is taken as a redirection and needs a Location; 299 or 400
      // ends the loop with the response still open.
      if (response->status < 300 || response->status > 399) break;

      if (!response->headers.contains("location")) raiseRestRedirectionError("Location header is missing");
      std::string location = response->headers.getString("location");
      if (location.empty()) raiseRestRedirectionError("Location header has an empty value");
      // The HTTP client's rules: relative targets resolved, credentials
      // dropped across origins, https-to-http refused, the limit counted.
      auto next = orvane::redirect(request, location);
      if (next.isErr()) raiseRestRedirectionError(orvane::toString(next.error()));
      // Held in the outer variable before the next co_await, so a failure while draining still
      // closes the new request.
      redirect = next.value();
      auto draining = orvane::consumeBody(response);
      co_await draining;
      SVP_DEBUG("Got HTTP redirection from remote server", ("status", response->status), ("http_method", method),
                ("remote", remoteOf(redirect->address)), ("request", requestOf(redirect->address)));
      co_await orvane::closeWait(request);
      co_await orvane::closeWait(response);
      // Cleared before the next send: if that fails, the error path must not close this answer a
      // second time. `redirect` is cleared below likewise, as its request now belongs to
      // `request`.
      response = nullptr;
      request = std::move(redirect);
      redirect = nullptr;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    co_await orvane::closeWait(request);
    co_return response;
  }
  bool cancelled = false;
  std::exception_ptr raised;
  try {
    // Rethrown to sort it by type. RestRedirectionError is an HttpError too, so its handler has to
    // come first to get its own log line.
    std::rethrow_exception(failure);
  } catch (const orvane::CancelledError&) {
    SVP_DEBUG("REST client request was interrupted", ("remote", remoteOf(request->address)),
              ("request", requestOf(request->address)));
    cancelled = true;
  } catch (const RestRedirectionError& e) {
    SVP_DEBUG("REST client redirection error", ("remote", remoteOf(request->address)),
              ("request", requestOf(request->address)), ("errorName", std::string_view(e.name())),
              ("errorMsg", e.message()));
    raised = failure;
  } catch (const orvane::HttpError& e) {
    SVP_DEBUG("REST client communication error", ("remote", remoteOf(request->address)),
              ("request", requestOf(request->address)), ("errorName", std::string_view(e.name())),
              ("errorMsg", e.message()));
    raised = failure;
  } catch (...) {
    raised = failure;
  }
  co_await closeAll(request, redirect, response);
  if (cancelled) std::rethrow_exception(failure);
  try {
    // An HttpError, a redirection error included, is wrapped with the original kept as its cause;
    // an exception of another type matches no handler here and leaves unchanged.
    std::rethrow_exception(raised);
  } catch (const orvane::HttpError& e) {
    raiseRestCommunicationError(e, raised);
  }
}

// An absent or unreadable Date leaves the earlier reading in place. The wall clock only serves the
// parser as the present time; the moment stored beside the date is monotonic, so its age can be
// told even if the system clock is set meanwhile.
void noteDate(RestClient& client, const orvane::HttpTable& headers) {
  if (!headers.contains("date")) return;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto date = vesmar::parseHttpDate(utils::stripBlanks(headers.getString("date")),
                                          std::chrono::duration_cast<std::chrono::seconds>(wall).count());
  if (!date) return;
  client.lastDate = HeardDate{date.get(), orvane::Moment::now()};
}

// Takes the reference by value, so the coroutine keeps the client alive until its session is
// closed.
Future<void> closeWait(RestClientRef client) { co_await orvane::closeWait(client->session); }

}  // namespace ravelo
