#include "verified_proxy/backends/lc_backend.hpp"

#include "strelko/url.hpp"

namespace verified_proxy {

using orvane::Future;

BeaconApiRestClientRef init(const beacon_chain::RuntimeConfig& cfg,
                            std::shared_ptr<const beacon_chain::ForkDigests> forkDigests, std::string url) {
  auto b = orvane::makeRef<BeaconApiRestClient>();
  b->cfg = cfg;
  b->forkDigests = std::move(forkDigests);
  b->url = std::move(url);
  return b;
}

EngineResult<void> start(const BeaconApiRestClientRef& backend) {
  auto c = ravelo::newRestClient(backend->url);
  if (!c) return results::err(engineError(EngineError::BackendError, std::string(errorText(c.error()))));
  backend->client = c.value();
  return results::ok();
}

Future<void> stop(BeaconApiRestClientRef backend) {
  if (!backend->client) co_return;
  co_await ravelo::closeWait(backend->client);
}

namespace {

// A beacon server answers 404 when it has nothing for the request yet (no
// update for that period, no bootstrap for that root): data not available,
// no fault of the server's.
inline constexpr int kNotFoundStatus = 404;

// The request's value, or its failure with the error's own message: an
// UnavailableDataError for a 404, a BackendFetchError for any other (an
// answer of another kind of server names the server's URL, shown as logs
// show URLs); cancellation passes through.
template <class T>
EngineFuture<T> fetch(Future<T> request, std::string url) {
  co_await orvane::raises<orvane::CancelledError>();
  std::string failure;
  EngineError kind = EngineError::BackendFetchError;
  try {
    T value = co_await request;
    co_return results::ok(std::move(value));
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const ravelo::RestResponseError& e) {
    if (e.status == kNotFoundStatus) kind = EngineError::UnavailableDataError;
    failure = e.message();
  } catch (const ravelo::RestForkScheduleError& e) {
    failure = strelko::redactedUrl(url) + " follows another network than this one (check --network): " + e.message();
  } catch (const ravelo::RestForeignServerError& e) {
    failure = strelko::redactedUrl(url) + " is " + e.message();
  } catch (const results::CatchableError& e) {
    failure = e.message();
  }
  co_return results::err(engineError(kind, std::move(failure)));
}

}  // namespace

namespace {

// The four requests over one beacon node's REST client.
class BeaconRestBackend final : public BeaconApiBackend {
 public:
  explicit BeaconRestBackend(BeaconApiRestClientRef backend) : backend_(std::move(backend)) {}

  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(beacon_chain::Eth2Digest blockRoot) override {
    return fetch(beacon_chain::getLightClientBootstrap(backend_->client, blockRoot, backend_->cfg, {},
                                                       backend_->requestTimeout),
                 backend_->url);
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod startPeriod, uint64_t count) override {
    return fetch(beacon_chain::getLightClientUpdatesByRange(backend_->client, {.startPeriod = startPeriod,
                                                                               .count = count,
                                                                               .cfg = backend_->cfg,
                                                                               .forkDigests = backend_->forkDigests,
                                                                               .timeout = backend_->requestTimeout}),
                 backend_->url);
  }
  EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return fetch(
        beacon_chain::getLightClientFinalityUpdate(backend_->client, backend_->cfg, {}, backend_->requestTimeout),
                 backend_->url);
  }
  EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return fetch(
        beacon_chain::getLightClientOptimisticUpdate(backend_->client, backend_->cfg, {}, backend_->requestTimeout),
                 backend_->url);
  }

  std::string logName() const override { return strelko::redactedUrl(backend_->url); }

 private:
  BeaconApiRestClientRef backend_;
};

}  // namespace

BeaconApiBackendRef getBeaconApiBackend(const BeaconApiRestClientRef& backend) {
  return std::make_shared<BeaconRestBackend>(backend);
}

}  // namespace verified_proxy
