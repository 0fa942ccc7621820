#include "verified_proxy/backends/lc_backend.hpp"

#include "beacon_chain/networking/network_metadata.hpp"
#include "orvane/combinators.hpp"
#include "orvane/http/httpcommon.hpp"
#include "orvane/streams/tlsstream.hpp"
#include "strelko/log.hpp"
#include "strelko/url.hpp"
#include "utils/asciitext.hpp"
#include "utils/base10.hpp"
#include "utils/byteutils.hpp"
#include "verified_proxy/backends/url_checks.hpp"

namespace verified_proxy {

using orvane::Future;

namespace {

beacon_chain::Eth2Digest rootOf(std::string_view hex) {
  beacon_chain::Eth2Digest d;
  utils::hexToByteArrayStrict(hex, d.data);
  return d;
}

}  // namespace

std::string_view knownNetworkName(const beacon_chain::Eth2Digest& genesisValidatorsRoot) {
  using beacon_chain::Eth1Network;
  struct Known {
    std::string_view name;
    beacon_chain::Eth2Digest root;
  };
  static const Known known[] = {
      {"mainnet", beacon_chain::builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot},
      {"sepolia", beacon_chain::builtinGenesis(Eth1Network::sepolia).genesisValidatorsRoot},
      {"hoodi", beacon_chain::builtinGenesis(Eth1Network::hoodi).genesisValidatorsRoot},
      {"holesky", rootOf("9143aa7c615a7f7115e2b6aac319c03529df8242ae705fba9df39b79c59fa8b1")},
      {"gnosis", rootOf("f5dcb5564e829aab27264b9becd5dfaa017085611224cb3036f573368dbb9d47")},
      {"chiado", rootOf("9d642dac73058fbf39c0ae41ab1e34e4d889043cb199851ded7095bc99eb4c1e")},
  };
  for (const auto& k : known)
    if (k.root == genesisValidatorsRoot) return k.name;
  return {};
}

results::Opt<std::string> networkMismatch(const BeaconNetwork& network, const beacon_chain::RestGenesis& named,
                                          std::string_view server) {
  const beacon_chain::RestGenesis& ours = network.genesis;
  if (named == ours) return results::none();
  const std::string root = utils::to0xHex(named.genesisValidatorsRoot.data);
  if (named.genesisValidatorsRoot != ours.genesisValidatorsRoot) {
    const std::string_view known = knownNetworkName(named.genesisValidatorsRoot);
    const std::string follows = known.empty() ? "a network of genesis validators root " + root
                                              : std::string(known) + " (genesis validators root " + root + ")";
    return results::some(std::string(server) + " follows " + follows + ", not " + network.name +
                         ", which this proxy follows: check --network");
  }
  // The same root under another genesis time or fork version: a network
  // description that is not the server's.
  return results::some(std::string(server) + " names genesis time " + utils::Base10::toString(named.genesisTime) +
                       " and genesis fork version " + utils::to0xHex(named.genesisForkVersion.data) + ", where " +
                       network.name + " has " + utils::Base10::toString(ours.genesisTime) + " and " +
                       utils::to0xHex(ours.genesisForkVersion.data) + ": check --network");
}

BeaconApiRestClientRef init(const beacon_chain::RuntimeConfig& cfg,
                            std::shared_ptr<const beacon_chain::ForkDigests> forkDigests, std::string url) {
  auto b = orvane::makeRef<BeaconApiRestClient>();
  b->cfg = cfg;
  b->forkDigests = std::move(forkDigests);
  b->url = std::move(url);
  return b;
}

EngineResult<void> start(const BeaconApiRestClientRef& backend) {
  // Every request would go under the pasted endpoint, where no server
  // answers: said before the first, as the fix is the operator's.
  if (holdsEndpointPath(backend->url))
    return results::err(engineError(EngineError::BackendError, endpointPathText(backend->url)));
  // A text without "<scheme>://" names no server ("127.0.0.1:5052"), as
  // does a scheme the REST client does not speak.
  const orvane::Uri uri = orvane::parseUri(backend->url);
  const std::string scheme = utils::toLowerAscii(uri.scheme);
  if (uri.opaque || (scheme.empty() && uri.hostname.empty()) ||
      (!scheme.empty() && scheme != "http" && scheme != "https"))
    return results::err(
        engineError(EngineError::BackendError, invalidSchemeText(uri, backend->url, scheme, kBeaconUrlSchemes)));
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

constexpr std::string_view kJsonOnly = "application/json";

constexpr std::string_view kGenesisPath = "/eth/v1/beacon/genesis";

// Statuses that say the server cannot answer now (a rate limit, an
// overload, a timeout of its own), whatever the request: asked again later.
bool serverTrouble(int status) { return status == 408 || status == 429 || status >= 500; }

// A failure's text: a TLS URL whose server answered in plain text is told
// which schemes to check, one whose certificate is not trusted what to
// fix, and the server marked unusable; anything else as it was raised.
std::string failureText(const results::CatchableError& e, const std::exception_ptr& raised, BeaconApiRestClient& b) {
  if (orvane::serverAnsweredWithoutTls(raised)) {
    b.unusable = notTlsText(b.url);
  } else if (const orvane::TLSCertificateError* refusal = orvane::certificateRefusal(raised)) {
    b.unusable = untrustedText(b.url, *refusal);
  } else {
    return e.message();
  }
  return b.unusable;
}

// Whether a communication failure is a connection that could not be made
// (refused, timed out while connecting, a TLS handshake that failed): none
// of the request was written.
bool connectionNotMade(const std::exception_ptr& cause) {
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const orvane::HttpConnectionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The failure a request raised, as a BackendFetchError with the error's own
// message and the Retry-After it carries (an answer of another kind of
// server names the server's URL, shown as logs show URLs, and marks it
// unusable, as does a plain-text answer on a TLS URL). A request whose
// connection could not be made, or whose server's name did not resolve, is
// `unsent`. Raises what is not of the REST family's kinds below,
// cancellation among them.
ErrorTuple fetchFailure(const std::exception_ptr& raised, BeaconApiRestClient& b) {
  std::string failure;
  results::Opt<std::chrono::seconds> retryAfter;
  bool unsent = false;
  try {
    std::rethrow_exception(raised);
  } catch (const ravelo::RestForkScheduleError& e) {
    failure = strelko::redactedUrl(b.url) + " follows another network than this one (check --network): " + e.message();
  } catch (const ravelo::RestForeignServerError& e) {
    failure = strelko::redactedUrl(b.url) + " is " + e.message();
    b.unusable = failure;
  } catch (const ravelo::RestDnsResolveError& e) {
    failure = failureText(e, raised, b);
    unsent = true;
  } catch (const ravelo::RestCommunicationError& e) {
    failure = failureText(e, raised, b);
    unsent = connectionNotMade(e.exc);
  } catch (const ravelo::RestError& e) {
    failure = failureText(e, raised, b);
    if (e.retryAfter) {
      retryAfter = results::some(*e.retryAfter);
      // A wait past the cap is told as the server asked it and as kept.
      const std::string asked = ravelo::retryAfterText(e.retryAfter);
      if (*e.retryAfter > kRetryAfterCap && failure.ends_with(asked))
        failure =
            failure.substr(0, failure.size() - asked.size()) + ravelo::retryAfterText(*e.retryAfter, kRetryAfterCap);
    }
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const results::CatchableError& e) {
    failure = failureText(e, raised, b);
  }
  ErrorTuple out = engineError(EngineError::BackendFetchError, std::move(failure));
  out.setRetryAfter(retryAfter);
  if (unsent) out.cause = FailureCause::Unsent;
  return out;
}

// What a request asks the server to answer in: the default (SSZ, else
// JSON), or JSON alone once the server gave no SSZ form it could use.
std::string acceptFor(const BeaconApiRestClient& b) { return b.acceptJson ? std::string(kJsonOnly) : std::string(); }

// The request's value, or its failure: an UnavailableDataError for a 404, a
// BackendFetchError for any other (fetchFailure); an answer clears the
// unusable mark; cancellation passes through. An answer that gave no SSZ
// form the client can use (a gateway that refuses it, or drops the header
// naming its fork) is asked again at once for JSON, as is every request of
// that server from then on.
template <class T, class Request>
EngineFuture<T> fetch(Request send, BeaconApiRestClientRef b) {
  co_await orvane::raises<orvane::CancelledError>();
  for (;;) {
    std::exception_ptr raised;
    std::string refusedSsz;
    try {
      auto request = send(acceptFor(*b));
      T value = co_await request;
      b->unusable.clear();
      co_return results::ok(std::move(value));
    } catch (const orvane::CancelledError&) {
      throw;
    } catch (const ravelo::RestResponseError& e) {
      if (e.status == kNotFoundStatus)
        co_return results::err(engineError(EngineError::UnavailableDataError, e.message()));
      raised = std::current_exception();
    } catch (const ravelo::RestError& e) {
      if (e.askJson && !b->acceptJson) refusedSsz = e.message();
      else raised = std::current_exception();
    } catch (const results::CatchableError&) {
      raised = std::current_exception();
    }
    if (refusedSsz.empty()) co_return results::err(fetchFailure(raised, *b));
    b->acceptJson = true;
    SVP_NOTICE("Beacon server gives no SSZ answer that can be read, asking it for JSON", topics = "vp_engine",
               ("url", strelko::logUrl(b->url)), ("err", refusedSsz));
  }
}

// Whether the server follows the configured network, by the genesis it
// names. Only a match, or a server that cannot tell, is remembered: a
// server of another network is asked again on its next request, and one
// that failed to answer is too.
EngineFuture<void> checkNetwork(BeaconApiRestClientRef b) {
  co_await orvane::raises<orvane::CancelledError>();
  if (b->networkChecked || !b->network) co_return results::ok();
  const std::string server = strelko::redactedUrl(b->url);
  std::exception_ptr raised;
  try {
    // The call step's deadline bounds the check and the request together.
    auto asking = beacon_chain::getGenesis(b->client, orvane::InfiniteDuration);
    const beacon_chain::RestGenesis named = co_await asking;
    // No beacon chain has a zero root: a server that names one has none
    // behind it (an execution node's stand-in for the endpoint), which its
    // light-client answers then show.
    if (named.genesisValidatorsRoot == beacon_chain::Eth2Digest{}) {
      SVP_NOTICE("Beacon server names no genesis validators root; its network is known by its answers alone",
                 topics = "vp_engine", ("url", server));
      b->networkChecked = true;
      co_return results::ok();
    }
    // Said by the round that fails, as every request failure is.
    if (auto wrong = networkMismatch(*b->network, named, server))
      co_return results::err(engineError(EngineError::BackendFetchError, std::move(*wrong)));
    b->networkChecked = true;
    co_return results::ok();
  } catch (const orvane::CancelledError&) {
    throw;
  } catch (const ravelo::RestResponseError& e) {
    // A server in trouble (a rate limit among it) fails the request and is
    // asked again later; any other status is a server that does not serve
    // its genesis, as those older than the endpoint.
    if (serverTrouble(e.status)) {
      raised = std::current_exception();
    } else {
      SVP_NOTICE("Beacon server does not name its genesis; its network is known by its answers alone",
                 topics = "vp_engine", ("url", server), ("status", e.status));
      b->networkChecked = true;
      co_return results::ok();
    }
  } catch (const ravelo::RestDecodingError& e) {
    SVP_NOTICE("Beacon server's genesis cannot be read; its network is known by its answers alone",
               topics = "vp_engine", ("url", server), ("err", e.message()));
    b->networkChecked = true;
    co_return results::ok();
  } catch (const results::CatchableError&) {
    raised = std::current_exception();
  }
  co_return results::err(fetchFailure(raised, *b));
}

// What one call of the backend is asking for now, for the line that says
// it failed: the network check's request, then the call's own.
struct Asking {
  std::string request;
};

// A request, made once the server is known to follow our network.
template <class T, class Request>
EngineFuture<T> checkedFetch(BeaconApiRestClientRef b, std::shared_ptr<Asking> asking, std::string request,
                             Request send) {
  co_await orvane::raises<orvane::CancelledError>();
  if (b->network && !b->networkChecked) asking->request = kGenesisPath;
  auto checking = checkNetwork(b);
  auto checked = co_await checking;
  if (!checked) co_return results::err(checked.error());
  asking->request = std::move(request);
  auto fetching = fetch<T>(std::move(send), b);
  co_return co_await fetching;
}

// One call of the backend: `request` sent by `send`, after the network
// check. Its failure names what it was asking; a call cut short (by the
// step's deadline, or its caller's) leaves that for requestCut.
template <class T, class Request>
EngineFuture<T> served(BeaconApiRestClientRef b, std::string request, Request send) {
  co_await orvane::raises<orvane::CancelledError>();
  auto asking = std::make_shared<Asking>(Asking{request});
  struct CutShort {
    BeaconApiRestClient& b;
    const Asking& asking;
    bool ended = false;
    ~CutShort() {
      if (!ended) b.cutAsking = asking.request;
    }
  } cut{*b, *asking};
  auto calling = checkedFetch<T>(b, asking, std::move(request), std::move(send));
  EngineResult<T> r = co_await calling;
  cut.ended = true;
  if (r) co_return r;
  ErrorTuple e = std::move(r).error();
  e.setRequest(asking->request);
  co_return results::err(std::move(e));
}

// The four requests over one beacon node's REST client, each without a
// limit of its own: the call step's deadline bounds it.
class BeaconRestBackend final : public BeaconApiBackend {
 public:
  explicit BeaconRestBackend(BeaconApiRestClientRef backend) : backend_(std::move(backend)) {}

  EngineFuture<ForkedLightClientBootstrap> getLightClientBootstrap(beacon_chain::Eth2Digest blockRoot) override {
    return served<ForkedLightClientBootstrap>(
        backend_, "/eth/v1/beacon/light_client/bootstrap/" + utils::to0xHex(blockRoot.data),
        [b = backend_, blockRoot](std::string accept) {
          return beacon_chain::getLightClientBootstrap(b->client, blockRoot, b->cfg, std::move(accept),
                                                       orvane::InfiniteDuration);
        });
  }
  EngineFuture<std::vector<ForkedLightClientUpdate>> getLightClientUpdatesByRange(
      beacon_chain::SyncCommitteePeriod startPeriod, uint64_t count) override {
    return served<std::vector<ForkedLightClientUpdate>>(
        backend_,
        "/eth/v1/beacon/light_client/updates?start_period=" + std::to_string(startPeriod) +
            "&count=" + std::to_string(count),
        [b = backend_, startPeriod, count](std::string accept) {
          return beacon_chain::getLightClientUpdatesByRange(b->client, {.startPeriod = startPeriod,
                                                                        .count = count,
                                                                        .cfg = b->cfg,
                                                                        .forkDigests = b->forkDigests,
                                                                        .accept = std::move(accept),
                                                                        .timeout = orvane::InfiniteDuration});
        });
  }
  EngineFuture<ForkedLightClientFinalityUpdate> getLightClientFinalityUpdate() override {
    return served<ForkedLightClientFinalityUpdate>(
        backend_, "/eth/v1/beacon/light_client/finality_update", [b = backend_](std::string accept) {
          return beacon_chain::getLightClientFinalityUpdate(b->client, b->cfg, std::move(accept),
                                                            orvane::InfiniteDuration);
        });
  }
  EngineFuture<ForkedLightClientOptimisticUpdate> getLightClientOptimisticUpdate() override {
    return served<ForkedLightClientOptimisticUpdate>(
        backend_, "/eth/v1/beacon/light_client/optimistic_update", [b = backend_](std::string accept) {
          return beacon_chain::getLightClientOptimisticUpdate(b->client, b->cfg, std::move(accept),
                                                              orvane::InfiniteDuration);
        });
  }

  std::string logName() const override { return strelko::redactedUrl(backend_->url); }
  std::string requestCut() const override { return backend_->cutAsking; }
  results::Opt<ravelo::HeardDate> lastDate() const override {
    if (!backend_->client || !backend_->client->lastDate) return results::none();
    return results::some(*backend_->client->lastDate);
  }

 private:
  BeaconApiRestClientRef backend_;
};

}  // namespace

BeaconApiBackendRef getBeaconApiBackend(const BeaconApiRestClientRef& backend) {
  return std::make_shared<BeaconRestBackend>(backend);
}

}  // namespace verified_proxy
