/*
 * Fetches light-client objects from a beacon server over HTTP and decodes the JSON answers. Each
 * request runs through getText, which returns a body or an engine error, and then through a
 * decoder whose failure becomes a different error kind, so callers can tell an unreachable server
 * from a bad answer. The requests share one client and its HTTP session; stop takes that session
 * away, after which new requests fail at once.
 */
#include "verified_proxy/beacon_rest_backend.hpp"

#include "beacon_chain/spec/eth2_apis/eth2_rest_json_serialization.hpp"
#include "orvane/combinators.hpp"
#include "utils/byteutils.hpp"

namespace verified_proxy {

namespace {

using beacon_chain::decodeVersionedLcObject;
using beacon_chain::decodeVersionedLcUpdates;

// The body of a successful GET of `path`, or the error that kept it back.
orvane::Future<EngineResult<std::string>> getText(BeaconApiRestClientRef client, std::string path) {
  // The session is null once stop has run, so a late call ends here with an error instead of using
  // it.
  if (!client->session) co_return results::err(engineError(EngineError::BackendFetchError, "client stopped"));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/json"}, {"User-Agent", std::string(kBeaconUserAgent)}};
  auto made = orvane::newHttpClientRequest(client->session, client->base + path, vesmar::HttpMethod::MethodGet,
                                           vesmar::HttpVersion11, {}, headers);
  if (!made) co_return results::err(engineError(EngineError::BackendEncodingError, made.error()));
  auto req = std::move(made.value());
  orvane::HttpClientResponseRef resp;
  // C++ forbids co_await inside a catch handler, so the handlers just record the failure here and
  // the closing is awaited after the try block.
  std::string failure;
  try {
    auto sending = orvane::send(req);
    resp = co_await sending;
  } catch (const orvane::CancelledError&) {
    // Cancellation is passed on to the caller and not turned into a fetch error.
    throw;
  } catch (const orvane::AsyncError& e) {
    failure = e.message();
  }
  if (!resp) {
    // Shielded with noCancel so that a cancellation arriving now does not cut the closing short.
    co_await orvane::noCancel(orvane::closeWait(req));
    co_return results::err(engineError(EngineError::BackendFetchError, failure));
  }
  std::string body;
  try {
    // On a status outside 200 to 299 the body is not read; the error carries the number alone,
    // such as "HTTP status 404".
    if (resp->status < 200 || resp->status > 299) {
      failure = "HTTP status " + std::to_string(resp->status);
    } else {
      auto reading = orvane::getBodyBytes(resp, kMaxBeaconResponseSize);
      auto bytes = co_await reading;
      body.assign(bytes.begin(), bytes.end());
    }
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const orvane::AsyncError& e) {
    failure = e.message();
  }
  // Reached after a read body, a refused status and a failed read alike, so the response and then
  // the request are closed before the outcome is reported.
  co_await orvane::noCancel(orvane::closeWait(resp));
  co_await orvane::noCancel(orvane::closeWait(req));
  if (!failure.empty()) co_return results::err(engineError(EngineError::BackendFetchError, failure));
  co_return results::ok(std::move(body));
}

// Gives a decoder's plain string error the engine's decoding kind; a good value is moved through.
template <class T>
EngineResult<T> decoded(results::Result<T, std::string> r) {
  if (!r) return results::err(engineError(EngineError::BackendDecodingError, r.error()));
  return results::ok(std::move(r.value()));
}

template <class Forked>
EngineFuture<Forked> getObject(BeaconApiRestClientRef client, std::string path) {
  auto fetching = getText(client, std::move(path));
  auto text = co_await fetching;
  if (!text) co_return results::err(std::move(text).error());
  co_return decoded(decodeVersionedLcObject<Forked>(text.value()));
}

EngineFuture<std::vector<ForkedLightClientUpdate>> getUpdates(BeaconApiRestClientRef client, uint64_t start,
                                                             uint64_t count) {
  // Start 1200 and count 8 ask for "updates?start_period=1200&count=8"; the count is not limited
  // here.
  auto fetching = getText(client, "/eth/v1/beacon/light_client/updates?start_period=" + std::to_string(start) +
                                      "&count=" + std::to_string(count));
  auto text = co_await fetching;
  if (!text) co_return results::err(std::move(text).error());
  co_return decoded(decodeVersionedLcUpdates(text.value()));
}

}  // namespace

EngineResult<BeaconApiRestClientRef> initBeaconRestClient(const std::string& url) {
  auto address = orvane::getHttpAddress(url);
  if (!address || address.value().hostname.empty())
    return results::err(engineError(EngineError::BackendError, "Unable to resolve remote hostname"));
  auto client = std::make_shared<BeaconApiRestClient>();
  client->url = url;
  client->base = url;
  if (auto q = client->base.find_first_of("?#"); q != std::string::npos) client->base.resize(q);
  while (!client->base.empty() && client->base.back() == '/') client->base.pop_back();
  client->session = orvane::newHttpSession();
  return results::ok(std::move(client));
}

// Each closure holds its own shared reference, so the client lives as long as the returned backend
// or a copy of it.
BeaconApiBackend getBeaconApiBackend(const BeaconApiRestClientRef& client) {
  BeaconApiBackend b;
  b.getLightClientBootstrap = [client](BeaconRoot root) {
    return getObject<ForkedLightClientBootstrap>(client,
                                                 "/eth/v1/beacon/light_client/bootstrap/0x" + utils::toHex(root.data));
  };
  b.getLightClientUpdatesByRange = [client](uint64_t start, uint64_t count) {
    return getUpdates(client, start, count);
  };
  b.getLightClientFinalityUpdate = [client]() {
    return getObject<ForkedLightClientFinalityUpdate>(client, "/eth/v1/beacon/light_client/finality_update");
  };
  b.getLightClientOptimisticUpdate = [client]() {
    return getObject<ForkedLightClientOptimisticUpdate>(client, "/eth/v1/beacon/light_client/optimistic_update");
  };
  return b;
}

orvane::Future<void> stop(BeaconApiRestClientRef client) {
  // The session is detached before the wait, so a request begun while the connections close finds
  // null, and a second stop has nothing to close.
  auto session = std::move(client->session);
  client->session = nullptr;
  if (session) co_await orvane::closeWait(session);
}

}  // namespace verified_proxy
