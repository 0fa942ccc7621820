// The beacon REST light-client backend against the fake beacon server: the
// decoded objects as ok values, a 404 as an UnavailableDataError and every
// other failure as a BackendFetchError, each with the request's own message,
// cancellation passed through.

#include <gtest/gtest.h>

#include "beacon_chain/networking/network_metadata.hpp"
#include "strelko/url.hpp"

#include "beacon_chain/rest_peer_fixture.hpp"
#include "capella_answers.hpp"
#include "orvane/http/http_fixture.hpp"
#include "support/support.hpp"
#include "verified_proxy/backends/lc_backend.hpp"
#include "verified_proxy/engine/call_step.hpp"
#include "verified_proxy/engine/call_step_impl.hpp"

namespace verified_proxy {
namespace {

using beacon_chain::resttest::mainnetCfg;
using beacon_chain::resttest::mainnetDigests;
using httptest::await;

// A URL that names no server, or names an endpoint where the server's base
// belongs, is refused at start with what to fix; a path of the URL's own
// (a provider's key) is kept.
TEST(LcBackendStart, UrlsThatCannotWorkAreBackendErrors) {
  const std::string needs = " (the URL needs http:// or https://)";
  const std::pair<std::string, std::string> refused[] = {
      {"http:///path", "Unable to resolve remote hostname"},
      {"ws://127.0.0.1:5052", "Invalid URL scheme: ws" + needs},
      {"HTP://127.0.0.1:5052", "Invalid URL scheme: htp" + needs},
      {"127.0.0.1:5052", "Invalid URL scheme: none in 127.0.0.1:5052" + needs},
      {"http://127.0.0.1:5052/eth/v1/beacon/light_client",
       "http://127.0.0.1:5052/\xE2\x80\xA6 holds an endpoint path (/eth/v1/\xE2\x80\xA6): the URL is the beacon "
       "server's base, without /eth/v1/\xE2\x80\xA6"},
      {"https://p.example/KEY/eth/v2/debug/beacon/states/head?k=1",
       "https://p.example/\xE2\x80\xA6 holds an endpoint path (/eth/v2/\xE2\x80\xA6): the URL is the beacon "
       "server's base, without /eth/v2/\xE2\x80\xA6"},
      {"http://127.0.0.1:5052/eth/v1",
       "http://127.0.0.1:5052/\xE2\x80\xA6 holds an endpoint path (/eth/v1/\xE2\x80\xA6): "
       "the URL is the beacon server's base, without /eth/v1/\xE2\x80\xA6"},
  };
  for (const auto& [url, message] : refused) {
    auto b = init(mainnetCfg(), mainnetDigests(), url);
    EXPECT_EQ(start(b), EngineResult<void>(results::err(ErrorTuple{EngineError::BackendError, message, -1}))) << url;
    EXPECT_FALSE(b->client) << url;
  }
  for (const char* url : {"https://p.example/v2/KEY", "http://127.0.0.1:5052/", "https://p.example/eth/v1x/KEY",
                          "https://p.example/KEY?path=/eth/v1/x", "https://eth.p.example/ethv1/"}) {
    auto b = init(mainnetCfg(), mainnetDigests(), url);
    EXPECT_TRUE(start(b).isOk()) << url;
    await(stop(b));
  }
}

BeaconNetwork mainnet() {
  return BeaconNetwork{
      .name = "mainnet",
      .genesis = {.genesisTime = 1606824023,
                  .genesisValidatorsRoot =
                      beacon_chain::builtinGenesis(beacon_chain::Eth1Network::mainnet).genesisValidatorsRoot,
                  .genesisForkVersion = mainnetCfg().GENESIS_FORK_VERSION}};
}

// The backend as the proxy makes it: it checks the server follows mainnet.
class LcBackendTest : public beacon_chain::resttest::BeaconRestPeerTest {
 protected:
  void SetUp() override {
    BeaconRestPeerTest::SetUp();
    restart();
  }
  void TearDown() override {
    await(stop(backend_));
    backend_ = nullptr;
    api_ = {};
    BeaconRestPeerTest::TearDown();
  }
  void restart() {
    if (backend_) await(stop(backend_));
    backend_ = init(mainnetCfg(), mainnetDigests(), "http://127.0.0.1:" + std::to_string(port_));
    backend_->network = results::some(mainnet());
    ASSERT_TRUE(start(backend_).isOk());
    api_ = getBeaconApiBackend(backend_);
  }
  // How many of the requests the server saw since the last call asked for
  // its genesis.
  int genesisRequests() {
    int n = 0;
    for (std::string line = peer_->readLine(200); !line.empty(); line = peer_->readLine(200))
      n += line.rfind("req /eth/v1/beacon/genesis ", 0) == 0;
    return n;
  }
  BeaconApiRestClientRef backend_;
  BeaconApiBackendRef api_;
};

// An https URL of this plain-HTTP server: said as a server that did not
// answer TLS, with the schemes to compare.
TEST_F(LcBackendTest, ATlsUrlOfAPlainServerSaysSo) {
  const std::string url = "https://127.0.0.1:" + std::to_string(port_);
  auto b = init(mainnetCfg(), mainnetDigests(), url);
  b->network = results::some(mainnet());
  ASSERT_TRUE(start(b).isOk());
  auto r = await(getBeaconApiBackend(b)->getLightClientFinalityUpdate());
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), (ErrorTuple{EngineError::BackendFetchError,
                                   url + " did not answer TLS: check https:// against http://", -1}));
  await(stop(b));
}

TEST_F(LcBackendTest, ValuesAndFailures) {
  set("fork=deneb");
  auto bootstrap = await(api_->getLightClientBootstrap(beacon_chain::Eth2Digest{}));
  ASSERT_TRUE(bootstrap.isOk());
  EXPECT_EQ(bootstrap.get().kind(), beacon_chain::LCF::Deneb);
  auto none = await(api_->getLightClientUpdatesByRange(7, 0));
  ASSERT_TRUE(none.isOk());
  EXPECT_EQ(lastRequest(),
            "/eth/v1/beacon/light_client/updates?start_period=7&count=0 "
            "accept=application/octet-stream,application/json;q=0.9");

  struct Case {
    std::string settings;
    std::string message;
  };
  // What names the server names it as logs show URLs.
  const std::string server = strelko::redactedUrl(backend_->url);
  const Case cases[] = {
      {"ct=text/plain", "Unsupported content-type"},
      {"status=500&msg=down", "Error response (500) [down]"},
      {"status=503", "Error response (503) [failure]"},
      {"status=500&err=text&msg=database%20is%20locked", "Error response (500) [database is locked]"},
      {"fork=deneb&slotfork=electra",
       server + " follows another network than this one (check --network): Unable to decode REST response, error "
                "[Inconsistent forks (kind: Deneb, data: electra)]"},
      {"ct=text/html", server + " is not a beacon REST server (an HTML page, status 200)"},
      {"status=404&err=none", server + " is not a beacon REST server (status 404 with an empty body)"},
      {"stop=1", "Could not read response"},
  };
  for (const auto& c : cases) {
    set(c.settings);
    const ErrorTuple want{EngineError::BackendFetchError, c.message, -1};
    auto f = await(api_->getLightClientFinalityUpdate());
    ASSERT_TRUE(f.isErr()) << c.settings;
    EXPECT_EQ(f.error(), want) << c.settings;
    // The server read the request: it was sent.
    EXPECT_FALSE(f.error().unsent()) << c.settings;
    auto o = await(api_->getLightClientOptimisticUpdate());
    ASSERT_TRUE(o.isErr()) << c.settings;
    EXPECT_EQ(o.error(), want) << c.settings;
  }
}

// What a body holds decides what it is: JSON labelled as a page (a front
// that labels every answer so) is read as the JSON it is, for a single
// object and for the list of updates; a page is a page.
TEST_F(LcBackendTest, JsonLabelledAsAPageIsReadAsJson) {
  for (const char* ct : {"text/html", "text/html%3B%20charset%3Dutf-8"}) {
    SCOPED_TRACE(ct);
    set(std::string("format=json&fork=deneb&ct=") + ct);
    auto f = await(api_->getLightClientFinalityUpdate());
    ASSERT_TRUE(f.isOk()) << f.error().errMsg;
    EXPECT_EQ(f.get().kind(), beacon_chain::LCF::Deneb);
    auto b = await(api_->getLightClientBootstrap(beacon_chain::Eth2Digest{}));
    ASSERT_TRUE(b.isOk()) << b.error().errMsg;
    auto u = await(api_->getLightClientUpdatesByRange(7, 1));
    ASSERT_TRUE(u.isOk()) << u.error().errMsg;
  }
}

// A 404 is the server's "nothing for that request yet": data not available,
// for each of the four requests, with the request's own message.
TEST_F(LcBackendTest, NotFoundIsUnavailableData) {
  set("status=404");
  const ErrorTuple want{EngineError::UnavailableDataError, "Unsuccessful response received, http code [404]: failure",
                        -1};
  EXPECT_EQ(await(api_->getLightClientBootstrap(beacon_chain::Eth2Digest{})).error(), want);
  EXPECT_EQ(await(api_->getLightClientUpdatesByRange(7, 1)).error(), want);
  EXPECT_EQ(await(api_->getLightClientFinalityUpdate()).error(), want);
  EXPECT_EQ(await(api_->getLightClientOptimisticUpdate()).error(), want);
}

// A server whose SSZ answers cannot be had (a gateway that refuses them
// with 406 or 415) or read (a proxy that drops the header naming their
// fork) is asked again at once for JSON, and for JSON alone from then on.
TEST_F(LcBackendTest, AServerWithNoUsableSszIsAskedForJson) {
  const std::string ssz = "accept=application/octet-stream,application/json;q=0.9";
  const std::string json = "accept=application/json";
  const std::string path = "/eth/v1/beacon/light_client/finality_update ";
  for (const char* settings : {"hdr=none&fork=deneb", "gateway=406&fork=deneb", "gateway=415&fork=deneb"}) {
    SCOPED_TRACE(settings);
    restart();
    set(settings);
    lastRequest();
    auto requests = [&] {
      std::vector<std::string> seen;
      for (std::string line = peer_->readLine(200); !line.empty(); line = peer_->readLine(200))
        if (line.rfind("req /eth/v1/beacon/light_client/", 0) == 0) seen.push_back(line.substr(4));
      return seen;
    };
    auto f = await(api_->getLightClientFinalityUpdate());
    ASSERT_TRUE(f.isOk()) << f.error().errMsg;
    EXPECT_EQ(f.get().kind(), beacon_chain::LCF::Deneb);
    EXPECT_EQ(requests(), (std::vector<std::string>{path + ssz, path + json}));
    auto b = await(api_->getLightClientBootstrap(beacon_chain::Eth2Digest{}));
    ASSERT_TRUE(b.isOk()) << b.error().errMsg;
    auto u = await(api_->getLightClientUpdatesByRange(7, 1));
    ASSERT_TRUE(u.isOk()) << u.error().errMsg;
    const auto later = requests();
    ASSERT_EQ(later.size(), 2u);
    for (const auto& r : later) EXPECT_TRUE(r.ends_with(json)) << r;
  }
}

// The engine's sync rounds over this backend, on the real mainnet answers
// from the bootstrap's period to the next period's start: an updates answer
// of 16 MiB of zero bytes (two million empty chunks by their length
// prefixes) fails its round with the decoding error, and the process goes on
// to sync from the honest answers once the server is used again.
TEST_F(LcBackendTest, ZeroFilledUpdatesFailTheRoundCleanly) {
  SVP_SKIP_WITHOUT_TESTDATA(lctest::kCapella);
  constexpr uint64_t bootstrapSlot = 7069376;  // period 862; the answers reach period 867
  auto lc = lctest::capellaEngine(868 * 8192);
  auto at = std::chrono::steady_clock::time_point{};
  lc->beaconBackends.now = [&at] { return at; };
  registerBeaconBackend(*lc, api_);

  set("fork=real&list=zeros");
  auto failed = await(syncOnce(lc));
  ASSERT_TRUE(failed.isErr());
  EXPECT_EQ(failed.error().errType, EngineError::BackendFetchError);
  EXPECT_EQ(failed.error().errMsg, "Unable to decode REST response, error [Malformed data: Incomplete context]");
  EXPECT_EQ(lastRequest(),
            "/eth/v1/beacon/light_client/updates?start_period=862&count=7 "
            "accept=application/octet-stream,application/json;q=0.9");
  // The bootstrap before it stands; nothing of the answer reached the store.
  EXPECT_EQ(lc->lcStore->kind(), beacon_chain::LCF::Capella);
  EXPECT_EQ(getLCFinalizedSlot(*lc), bootstrapSlot);
  EXPECT_FALSE(nextSyncCommitteeKnown(*lc));

  set("fork=real");
  at += std::chrono::hours(1);  // the lowered score has healed
  auto synced = await(syncOnce(lc));
  ASSERT_TRUE(synced.isOk()) << synced.error().errMsg;
  EXPECT_GT(getLCFinalizedSlot(*lc), bootstrapSlot);
  EXPECT_TRUE(lc->engine->headerStore->finalizedHash.isSome());
}

// The genesis a server names decides whether its answers are used. A server
// of another network fails every request, saying which network it follows,
// and is asked again each time, so that it is used once it names ours; one
// that cannot tell (no genesis endpoint, as servers older than it, an
// answer without the fields, or a zero root, which names no beacon chain) is
// used, its objects checked as ever; either verdict is reached once.
TEST_F(LcBackendTest, ServerOfAnotherNetworkSaysWhichAndToCheckTheNetwork) {
  const std::string server = strelko::redactedUrl("http://127.0.0.1:" + std::to_string(port_));
  const std::string check = ", not mainnet, which this proxy follows: check --network";
  std::string twelves;
  for (int i = 0; i < 32; ++i) twelves += "12";
  struct Case {
    std::string genesis;
    std::string message;  // empty: the requests are answered
  };
  const Case cases[] = {
      {"mainnet", ""},
      {"none", ""},
      {"unreadable", ""},
      {"zero", ""},
      {"sepolia", server +
                      " follows sepolia (genesis validators root "
                      "0xd8ea171f3c94aea21ebc42a1ed61052acf3f9209c00e4efbaaddac09ed9b8078)" +
                      check},
      {"other", server + " follows a network of genesis validators root 0x" + twelves + check},
      {"late", server + " names genesis time 1606824024 and genesis fork version 0x00000000, where mainnet has "
                        "1606824023 and 0x00000000: check --network"},
      {"html", server + " is not a beacon REST server (an HTML page, status 200)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genesis);
    restart();
    set("fork=deneb&genesis=" + c.genesis);
    genesisRequests();
    auto f = await(api_->getLightClientFinalityUpdate());
    auto b = await(api_->getLightClientBootstrap(beacon_chain::Eth2Digest{}));
    if (c.message.empty()) {
      ASSERT_TRUE(f.isOk()) << f.error().errMsg;
      ASSERT_TRUE(b.isOk()) << b.error().errMsg;
      EXPECT_EQ(genesisRequests(), 1);
      continue;
    }
    const ErrorTuple want{EngineError::BackendFetchError, c.message, -1};
    ASSERT_TRUE(f.isErr());
    EXPECT_EQ(f.error(), want);
    ASSERT_TRUE(b.isErr());
    EXPECT_EQ(b.error(), want);
    EXPECT_EQ(genesisRequests(), 2);
    // The server now follows our network.
    set("fork=deneb");
    auto healed = await(api_->getLightClientOptimisticUpdate());
    ASSERT_TRUE(healed.isOk()) << healed.error().errMsg;
  }
}

TEST_F(LcBackendTest, CancellationProducesNoResult) {
  set("hang=1");
  auto f = api_->getLightClientFinalityUpdate();
  ASSERT_TRUE(awaitRequest("/eth/v1/beacon/light_client/finality_update"));
  EXPECT_FALSE(f.finished());
  orvane::cancelSoon(f);
  httptest::loopUntil([&] { return f.finished(); });
  EXPECT_TRUE(f.cancelled());
}

// How many light-client requests the server saw since the last call.
int lightClientRequests(httptest::Peer& peer) {
  int n = 0;
  for (std::string line = peer.readLine(200); !line.empty(); line = peer.readLine(200))
    n += line.rfind("req /eth/v1/beacon/light_client/", 0) == 0;
  return n;
}

// A failure status's Retry-After goes with the failure, as the server said
// it, a 503's as a 429's: the wait is kept once, by the light client's
// registry, so the client itself holds none and sends what it is asked.
// A wait longer than the cap is told as asked and as kept.
TEST_F(LcBackendTest, ARetryAfterGoesWithItsFailureAndTheClientKeepsNoWait) {
  const std::string said = "Unsuccessful response received, http code [429]: Too many requests (Retry-After: 5s)";
  set("status=429&msg=Too%20many%20requests&retry=5");
  lightClientRequests(*peer_);
  for (int i = 0; i < 2; ++i) {
    auto limited = await(api_->getLightClientFinalityUpdate());
    ASSERT_TRUE(limited.isErr());
    EXPECT_EQ(limited.error(), (ErrorTuple{EngineError::BackendFetchError, said, -1}));
    EXPECT_EQ(limited.error().retryAfter(), results::some(std::chrono::seconds(5)));
    EXPECT_FALSE(limited.error().unsent());
    EXPECT_EQ(lightClientRequests(*peer_), 1);
  }
  set("status=503&err=text&msg=upstream%20overloaded&retry=30");
  auto busy = await(api_->getLightClientOptimisticUpdate());
  ASSERT_TRUE(busy.isErr());
  EXPECT_EQ(busy.error().errMsg, "Error response (503) [upstream overloaded] (Retry-After: 30s)");
  EXPECT_EQ(busy.error().retryAfter(), results::some(std::chrono::seconds(30)));
  set("status=429&retry=86400");
  const auto capped = await(api_->getLightClientFinalityUpdate()).error();
  EXPECT_EQ(capped.retryAfter(), results::some(std::chrono::seconds(86400)));
  EXPECT_EQ(capped.errMsg,
            "Unsuccessful response received, http code [429]: failure (Retry-After: 86400s asked, 5m kept)");
  set("fork=deneb");
  EXPECT_TRUE(await(api_->getLightClientFinalityUpdate()).isOk());
}

// A rate limit on the genesis is a server that cannot answer now: the
// request fails with it and the genesis is asked again, where it used to
// be taken for a server without the endpoint, its network never checked.
TEST_F(LcBackendTest, ARateLimitedGenesisIsAskedAgain) {
  set("fork=deneb&genesis=busy&retry=1");
  genesisRequests();
  auto f = await(api_->getLightClientFinalityUpdate());
  ASSERT_TRUE(f.isErr());
  EXPECT_EQ(f.error().errMsg, "Unsuccessful response received, http code [429]: Too many requests (Retry-After: 1s)");
  EXPECT_EQ(f.error().retryAfter(), results::some(std::chrono::seconds(1)));
  EXPECT_FALSE(backend_->networkChecked);
  set("fork=deneb&genesis=sepolia");
  genesisRequests();
  auto other = await(api_->getLightClientFinalityUpdate());
  ASSERT_TRUE(other.isErr());
  EXPECT_NE(other.error().errMsg.find("follows sepolia"), std::string::npos) << other.error().errMsg;
  EXPECT_EQ(genesisRequests(), 1);
}

// A server that accepts a request and never answers it fails it at the
// call step's deadline, the one bound of a beacon call, as a server that
// did not answer, saying the option that sets it and naming the request it
// met (the genesis check's, when that hangs); the operator's line says so
// once, and once more when the server answers again. The client alone keeps
// no timer: a hung request still runs after the step's deadline would have
// passed.
TEST_F(LcBackendTest, ASilentServerFailsAtTheStepsDeadlineNamingItsRequest) {
  const std::string within = "no answer within 300 ms (--backend-timeout)";
  struct Case {
    const char* settings;
    std::string request;
  };
  const Case cases[] = {
      {"hang=1", "/eth/v1/beacon/light_client/finality_update"},
      {"genesis=hang", "/eth/v1/beacon/genesis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    restart();
    auto registry = std::make_shared<BackendRegistry<BeaconApiBackend>>(BackendKind::Beacon);
    registry->callDeadline = std::chrono::milliseconds(300);
    registry->deadlineOption = "--backend-timeout";
    auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    registry->now = [&at] { return at; };
    registry->add(api_, kBeaconCapabilities);
    const auto finality = [](BeaconApiBackend& b) { return b.getLightClientFinalityUpdate(); };
    set(std::string("fork=deneb&") + c.settings);
    EngineResult<Attributed<beacon_chain::ForkedLightClientFinalityUpdate>> f =
        results::err(engineError(EngineError::BackendError, "not asked"));
    std::string log = svptest::captureFd(
        STDOUT_FILENO, [&] { f = await(callBackend(registry, BackendCapability::BeaconFinality, finality)); });
    ASSERT_TRUE(f.isErr());
    EXPECT_EQ(f.error(), (ErrorTuple{EngineError::BackendFetchError, within, 0}));
    EXPECT_EQ(f.error().request(), c.request);
    EXPECT_TRUE(registry->server(0).failing);
    const std::string failing = "Beacon server failing";
    ASSERT_NE(log.find(failing), std::string::npos) << log;
    const std::string line = log.substr(log.find(failing), log.find('\n', log.find(failing)) - log.find(failing));
    EXPECT_NE(line.find("request=" + c.request), std::string::npos) << line;
    EXPECT_NE(line.find(within), std::string::npos) << line;
    // Asked again (its score healed), the same failure is not said again.
    at += std::chrono::hours(1);
    log = svptest::captureFd(STDOUT_FILENO,
                             [&] { f = await(callBackend(registry, BackendCapability::BeaconFinality, finality)); });
    ASSERT_TRUE(f.isErr());
    EXPECT_EQ(log.find(failing), std::string::npos) << log;
    // Without the step, a hung request is not cut at that deadline.
    auto hung = api_->getLightClientFinalityUpdate();
    ASSERT_FALSE(await(orvane::withTimeout(orvane::join(hung), orvane::milliseconds(600))));
    EXPECT_FALSE(hung.finished());
    await(orvane::cancelAndWait(hung));
    set("fork=deneb");
    at += std::chrono::hours(1);
    log = svptest::captureFd(STDOUT_FILENO,
                             [&] { f = await(callBackend(registry, BackendCapability::BeaconFinality, finality)); });
    ASSERT_TRUE(f.isOk()) << f.error().errMsg;
    EXPECT_FALSE(registry->server(0).failing);
    EXPECT_NE(log.find("Beacon server answers again"), std::string::npos) << log;
  }
}

// A server whose connection could not be made, or whose name does not
// resolve, was sent nothing: a server away, not one that failed a request.
TEST(LcBackendStart, AServerThatCannotBeConnectedToWasSentNothing) {
  httptest::RefusingPort closed;
  const std::string urls[] = {"http://127.0.0.1:" + std::to_string(closed.port()), "http://no-such-host.invalid:5052"};
  for (const auto& url : urls) {
    auto b = init(mainnetCfg(), mainnetDigests(), url);
    b->network = results::some(mainnet());
    ASSERT_TRUE(start(b).isOk()) << url;
    auto r = await(getBeaconApiBackend(b)->getLightClientFinalityUpdate());
    ASSERT_TRUE(r.isErr()) << url;
    EXPECT_EQ(r.error().errType, EngineError::BackendFetchError) << url;
    EXPECT_TRUE(r.error().unsent()) << url << ": " << r.error().errMsg;
    await(stop(b));
  }
}

}  // namespace
}  // namespace verified_proxy
