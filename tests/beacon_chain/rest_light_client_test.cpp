// The four light-client requests against the fake beacon server: objects
// built by @lodestar/types for altair to electra as SSZ and as JSON, and
// every way the server misbehaves, each ending in the decoded object or
// the error family's kind and text, with no connection left open.

#include <gtest/gtest.h>

#include "beacon_chain/rest_peer_fixture.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"
#include "utils/byteutils.hpp"

namespace beacon_chain::resttest {
namespace {

Slot slotOfFork(const std::string& fork) {
  const auto& c = mainnetCfg();
  const std::map<std::string, Epoch> e = {{"altair", c.ALTAIR_FORK_EPOCH},   {"bellatrix", c.BELLATRIX_FORK_EPOCH},
                                          {"capella", c.CAPELLA_FORK_EPOCH}, {"deneb", c.DENEB_FORK_EPOCH},
                                          {"electra", c.ELECTRA_FORK_EPOCH}, {"fulu", c.FULU_FORK_EPOCH}};
  return e.at(fork) * 32 + 7;
}

using LightClientRequestTest = BeaconRestPeerTest;

template <class T>
orvane::Future<T> finish(orvane::Future<T> f) {
  httptest::loopUntil([&] { return f.finished(); }, 60000);
  return f;
}

// A single object's outcome, once the request ended; an object of no fork
// shows as "none".
template <class T>
std::string single(orvane::Future<T> f) {
  finish(f);
  std::string o = outcome(f);
  if (o == "ok" && f.read().kind() == LCF::None) return "none";
  return o;
}

TEST_F(LightClientRequestTest, EveryForkAsSszAndJsonGivesTheSameObjects) {
  const std::pair<std::string, LCF> forks[] = {{"altair", LCF::Altair},   {"bellatrix", LCF::Altair},
                                               {"capella", LCF::Capella}, {"deneb", LCF::Deneb},
                                               {"electra", LCF::Electra}, {"fulu", LCF::Electra}};
  for (const auto& entry : forks) {
    const std::string& fork = entry.first;
    const LCF kind = entry.second;
    SCOPED_TRACE(fork);
    ForkedLightClientBootstrap bootstrap[2];
    ForkedLightClientFinalityUpdate finality[2];
    ForkedLightClientOptimisticUpdate optimistic[2];
    std::vector<ForkedLightClientUpdate> updates[2];
    const char* formats[] = {"ssz", "json"};
    for (int i = 0; i < 2; ++i) {
      set("fork=" + fork + "&format=" + formats[i]);
      bootstrap[i] = await(getLightClientBootstrap(client_, Eth2Digest{}, mainnetCfg()));
      finality[i] = await(getLightClientFinalityUpdate(client_, mainnetCfg()));
      optimistic[i] = await(getLightClientOptimisticUpdate(client_, mainnetCfg()));
      updates[i] = await(getLightClientUpdatesByRange(
          client_, {.startPeriod = 1, .count = 1, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()}));
    }
    EXPECT_EQ(bootstrap[0].kind(), kind);
    EXPECT_EQ(finality[0].kind(), kind);
    EXPECT_EQ(optimistic[0].kind(), kind);
    ASSERT_EQ(updates[0].size(), 1u);
    EXPECT_EQ(updates[0][0].kind(), kind);
    bootstrap[0].visit([&](auto, const auto& p) { EXPECT_EQ(p.header.beacon.slot, slotOfFork(fork)); }, [] {});
    finality[0].visit([&](auto, const auto& p) { EXPECT_EQ(p.finalized_header.beacon.slot, slotOfFork(fork) - 64); },
                      [] {});
    EXPECT_EQ(bootstrap[0], bootstrap[1]);
    EXPECT_EQ(finality[0], finality[1]);
    EXPECT_EQ(optimistic[0], optimistic[1]);
    EXPECT_EQ(updates[0], updates[1]);
  }
  // Four chunks of four forks in one list, in order.
  set("fork=electra&list=altair,capella,deneb,electra");
  auto list = await(getLightClientUpdatesByRange(
      client_, {.startPeriod = 0, .count = 4, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].kind(), LCF::Altair);
  EXPECT_EQ(list[3].kind(), LCF::Electra);
}

TEST_F(LightClientRequestTest, RequestsSendTheirPathsQueriesAndAccept) {
  set("status=404");
  lastRequest();
  single(getLightClientBootstrap(client_, Eth2Digest{}, mainnetCfg()));
  EXPECT_EQ(lastRequest(), "/eth/v1/beacon/light_client/bootstrap/0x" + std::string(64, '0') +
                               " accept=application/octet-stream,application/json;q=0.9");
  finish(getLightClientUpdatesByRange(client_, {.startPeriod = 0,
                                                .count = 1,
                                                .cfg = mainnetCfg(),
                                                .forkDigests = mainnetDigests(),
                                                .accept = "application/json"}));
  EXPECT_EQ(lastRequest(), "/eth/v1/beacon/light_client/updates?start_period=0&count=1 accept=application/json");
  single(getLightClientFinalityUpdate(client_, mainnetCfg()));
  EXPECT_EQ(lastRequest().substr(0, 44), "/eth/v1/beacon/light_client/finality_update ");
  single(getLightClientOptimisticUpdate(client_, mainnetCfg()));
  EXPECT_EQ(lastRequest().substr(0, 46), "/eth/v1/beacon/light_client/optimistic_update ");
}

// Every request kind under one server setting: "ok" (or "none" for the
// default object), or the error kind and message.
struct Outcomes {
  std::string bootstrap, updates, finality, optimistic;
};

TEST_F(LightClientRequestTest, MisbehavingServerGivesTheErrorFamily) {
  const std::string dec = "RestDecodingError: Unable to decode REST response, error [";
  const std::string resp = "RestResponseError: Unsuccessful response received, http code [";
  const std::string same = "=";  // the bootstrap's outcome for every request
  const std::string sched = "RestForkScheduleError: Unable to decode REST response, error [";
  struct Case {
    std::string settings;
    Outcomes want;
  };
  const std::vector<Case> cases = {
      // Nothing for that request yet: the status, never an empty object.
      {"status=404", {resp + "404]: failure", same, same, same}},
      {"status=400&msg=bad", {"RestError: Error response (400) [bad]", same, resp + "400]: bad", resp + "400]: bad"}},
      // The server's words and its Retry-After: seconds, or a date measured
      // from the answer's own Date (the server's clock, not ours).
      {"status=429&err=text&msg=slow%20down%0A&retry=5",
       {resp + "429]: slow down (Retry-After: 5s)", same, same, same}},
      {"status=429&retry=Wed,%2021%20Oct%202015%2007:28:30%20GMT&date=Wed,%2021%20Oct%202015%2007:28:00%20GMT",
       {resp + "429]: failure (Retry-After: 30s)", same, same, same}},
      {"status=429&err=none&retry=soon", {resp + "429]", same, same, same}},
      {"status=503&err=text&msg=upstream%20overloaded&retry=120",
       {"RestError: Error response (503) [upstream overloaded] (Retry-After: 2m)", same, same, same}},
      {"status=429&err=text&msg=%1B%5B31mred%07", {resp + "429]: \\x1b[31mred\\x07", same, same, same}},
      {"status=500&msg=x", {"RestError: Error response (500) [x]", same, same, same}},
      {"status=406&msg=x", {"RestError: Error response (406) [x]", same, same, same}},
      {"status=415&msg=x", {"RestError: Error response (415) [x]", same, same, same}},
      {"status=503", {"RestError: Error response (503) [failure]", same, same, same}},
      // A server error is told by its status first, whatever its body's type.
      {"status=500&err=text", {"RestError: Error response (500) [failure]", same, same, same}},
      {"status=502&err=text&msg=%3Chtml%3Ebad%20gateway%3C/html%3E",
       {"RestError: Error response (502) [<html>bad gateway</html>]", same, same, same}},
      {"status=500&err=json&ct=none", {"RestError: Error response (500) [failure]", same, same, same}},
      {"status=500&err=none", {"RestError: Error response (500)", same, same, same}},
      {"status=500&msg=%0Aline%22two%0D%0Athree",
       {"RestError: Error response (500) [line\\\"two three]", same, same, same}},
      {"ct=text/plain", {"RestError: Unsupported content-type", same, same, same}},
      {"ct=*/*", {"RestError: Missing or incorrect Content-Type", same, same, same}},
      {"ct=none", {"RestError: Missing or incorrect Content-Type", same, same, same}},
      // A page that is no beacon answer at all (no fork header either) is
      // told by its kind, not by the missing fork; so is a JSON-RPC answer,
      // and the empty 404 an execution server gives to a path it lacks.
      {"ct=text/html&hdr=none",
       {"RestForeignServerError: not a beacon REST server (an HTML page, status 200)", same, same, same}},
      {"status=404&err=text&msg=%3C!DOCTYPE%20html%3E",
       {"RestForeignServerError: not a beacon REST server (an HTML page, status 404)", same, same, same}},
      {"status=404&err=none",
       {"RestForeignServerError: not a beacon REST server (status 404 with an empty body)", same, same, same}},
      {"status=400&err=text&msg=%7B%22jsonrpc%22:%222.0%22,%22id%22:null,%22error%22:%7B%22code%22:-32600,%22message%"
       "22:%22invalid%20request%22%7D%7D",
       {"RestForeignServerError: not a beacon REST server (a JSON-RPC answer, status 400: invalid request)", same, same,
        same}},
      {"ct=none&hdr=none", {"RestError: Missing or incorrect Content-Type", same, same, same}},
      {"ct=application/JSON;%20charset=x&format=json", {"ok", same, same, same}},
      // A byte order mark before JSON is skipped (RFC 8259 lets a reader).
      {"format=json&bom=1", {"ok", same, same, same}},
      {"status=500&msg=x&bom=1", {"RestError: Error response (500) [x]", same, same, same}},
      {"hdr=none", {dec + "Unsupported or invalid beacon block fork version]", "ok", same, same}},
      // A proxy in front that drops the header: a JSON body names its fork.
      {"hdr=none&format=json", {"ok", same, same, same}},
      {"hdr=none&format=json&fork=deneb&slotfork=electra",
       {sched + "Inconsistent forks (kind: Deneb, data: electra)]", same, same, same}},
      // Its version then stands for the header: a fork of the same data form
      // as its slot's decodes alike, and is refused as the header would be.
      {"hdr=none&format=json&fork=fulu&slotfork=electra",
       {dec + "Inconsistent forks (version: fulu, data: electra)]", "ok", same, same}},
      {"hdr=double", {dec + "Unsupported or invalid beacon block fork version]", "ok", same, same}},
      {"hdr=CAPELLA", {"ok", same, same, same}},
      {"hdr=phase0", {dec + "Unsupported fork: phase0]", "ok", same, same}},
      {"hdr=deneb&format=json", {dec + "Inconsistent forks (header: deneb, data: capella)]", "ok", same, same}},
      {"fork=deneb&slotfork=electra", {sched + "Inconsistent forks (kind: Deneb, data: electra)]", same, same, same}},
      {"fork=deneb&slotfork=electra&format=json",
       {sched + "Inconsistent forks (kind: Deneb, data: electra)]", same, same, same}},
      {"fork=bellatrix&slotfork=altair",
       {dec + "Inconsistent forks (header: bellatrix, data: altair)]", same, same, same}},
      {"extra=33&format=json", {dec + "Serialization error]", same, same, same}},
      {"extra=32&format=json", {"ok", same, same, same}},
      {"stop=1", {"HttpReadError: Could not read response", same, same, same}},
      {"list=trailing", {"ok", dec + "Malformed data: Incomplete length]", "ok", "ok"}},
      {"list=zero", {"ok", dec + "Malformed data: Incomplete context]", "ok", "ok"}},
      {"list=zeros", {"ok", dec + "Malformed data: Incomplete context]", "ok", "ok"}},
      {"list=huge", {"ok", dec + "Malformed data: Unsupported length]", "ok", "ok"}},
      {"list=beyond", {"ok", dec + "Malformed data: Incomplete chunk]", "ok", "ok"}},
      {"list=unknown", {"ok", dec + "Malformed data: Invalid context]", "ok", "ok"}},
      {"list=phase0", {"ok", dec + "Unsupported fork: phase0]", "ok", "ok"}},
      {"list=mismatch&fork=deneb", {"ok", sched + "Inconsistent forks (kind: Deneb, data: electra)]", "ok", "ok"}},
      {"list=mismatch&fork=deneb&format=json",
       {"ok", sched + "Inconsistent forks (kind: Deneb, data: electra)]", "ok", "ok"}},
      // The capped read takes the cap's worth of bytes at once; a body of
      // exactly the cap counts as complete only when the reader already knows
      // it has ended, which the length-delimited reader learns on a further
      // read: such a body is refused like a longer one.
      {"fork=altair&size=131071", {"ok", "ok", "ok", "ok"}},
      {"fork=altair&size=131072", {dec + "Response too long]", "ok", same, same}},
      {"fork=altair&size=131073", {dec + "Response too long]", "ok", same, same}},
      {"fork=altair&size=131073&chunked=1", {dec + "Response too long]", "ok", same, same}},
      {"size=131071&status=500", {"RestError: Error response (500) [failure]", same, same, same}},
      {"size=131073&status=500", {dec + "Response too long]", "RestError: Error response (500) [failure]", same, same}},
      {"fork=altair&size=16777215", {dec + "Response too long]", "ok", same, same}},
      {"fork=altair&size=16777216", {dec + "Response too long]", same, same, same}},
      {"fork=altair&size=16777217", {dec + "Response too long]", same, same, same}},
  };
  set("");
  const int descriptors = httptest::openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    set(c.settings);
    Outcomes got{single(getLightClientBootstrap(client_, Eth2Digest{}, mainnetCfg())),
                 outcome(finish(getLightClientUpdatesByRange(
                     client_, {.startPeriod = 0, .count = 1, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()}))),
                 single(getLightClientFinalityUpdate(client_, mainnetCfg())),
                 single(getLightClientOptimisticUpdate(client_, mainnetCfg()))};
    auto want = [&](const std::string& w) { return w == same ? c.want.bootstrap : w; };
    EXPECT_EQ(got.bootstrap, c.want.bootstrap);
    EXPECT_EQ(got.updates, want(c.want.updates));
    EXPECT_EQ(got.finality, want(c.want.finality));
    EXPECT_EQ(got.optimistic, want(c.want.optimistic));
    // Every connection of the case is closed once its requests have ended.
    httptest::loopUntil([&] { return httptest::openDescriptors() == descriptors; }, 10000);
    EXPECT_EQ(httptest::openDescriptors(), descriptors);
  }
}

// An update read from JSON takes some thirty times the memory of its
// shortest text (16 MB of them, some 700 MB): a JSON list is refused as the
// first update past the count asked for begins, with the range check's own
// text. An SSZ list pays for each update with its bytes and is left to that
// check.
TEST_F(LightClientRequestTest, JsonUpdatesPastTheCountAreRefusedAsTheyBegin) {
  const std::string dec = "RestDecodingError: Unable to decode REST response, error [";
  const std::string forks = "list=altair,capella,deneb,electra&fork=electra";
  const struct {
    std::string settings;
    uint64_t count;
    std::string want;
    size_t size;  // of the list read
  } cases[] = {
      {"flood=16000000&format=json", 1, dec + "Too many values in response (2 > 1)]", 0},
      {"flood=16000000&format=json", 128, dec + "Too many values in response (129 > 128)]", 0},
      {forks + "&format=json", 3, dec + "Too many values in response (4 > 3)]", 0},
      {forks + "&format=json", 4, "ok", 4},
      {forks, 3, "ok", 4},
      {"flood=20000&format=json", 128, "ok", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " count " + std::to_string(c.count));
    set(c.settings);
    auto f = finish(getLightClientUpdatesByRange(
        client_, {.startPeriod = 0, .count = c.count, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()}));
    ASSERT_EQ(outcome(f), c.want);
    if (c.want == "ok") {
      EXPECT_EQ(f.read().size(), c.size);
    }
  }
}

TEST_F(LightClientRequestTest, SilentServerFailsAtTheTimeLimit) {
  set("hang=1");
  auto f = finish(getLightClientFinalityUpdate(client_, mainnetCfg(), {}, orvane::milliseconds(500)));
  EXPECT_EQ(outcome(f),
            "RestCommunicationError: Communication failed while sending/receiving request, "
            "http error [AsyncTimeoutError]: no complete answer within 500 ms");
}

TEST_F(LightClientRequestTest, BodyThatStallsFailsAtTheTimeLimitOrOnCancel) {
  set("stall=1");
  auto f = finish(getLightClientBootstrap(client_, Eth2Digest{}, mainnetCfg(), {}, orvane::milliseconds(500)));
  EXPECT_EQ(outcome(f),
            "RestCommunicationError: Communication failed while sending/receiving request, "
            "http error [AsyncTimeoutError]: no complete answer within 500 ms");
  auto g = getLightClientUpdatesByRange(
      client_, {.startPeriod = 0, .count = 1, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()});
  ASSERT_TRUE(awaitRequest("/eth/v1/beacon/light_client/updates?"));
  EXPECT_FALSE(g.finished());
  orvane::cancelSoon(g);
  finish(g);
  EXPECT_TRUE(g.cancelled());
}

TEST_F(LightClientRequestTest, CancelledRequestEndsCancelledAndClosesItsConnection) {
  set("hang=1");
  auto f = getLightClientUpdatesByRange(
      client_, {.startPeriod = 0, .count = 1, .cfg = mainnetCfg(), .forkDigests = mainnetDigests()});
  ASSERT_TRUE(awaitRequest("/eth/v1/beacon/light_client/updates?"));
  EXPECT_FALSE(f.finished());
  orvane::cancelSoon(f);
  finish(f);
  EXPECT_TRUE(f.cancelled());
}

// The genesis answer as beacon nodes write it, and the ways a body falls
// short, each with the field it lacks.
TEST(GenesisAnswer, ReadsTheFieldsAndNamesWhatIsAmiss) {
  const std::string root = "0x4b363db94e286120d76eb905340fdd4e54bfe9f06bf33ff6cf5ad27f511bfe95";
  auto body = [&](const std::string& time, const std::string& gvr, const std::string& version) {
    return R"({"data":{"genesis_time":)" + time + R"(,"genesis_validators_root":")" + gvr +
           R"(","genesis_fork_version":")" + version + R"("}})";
  };
  struct Case {
    std::string body;
    std::string outcome;  // "ok" or the error's message
  };
  const std::string bad = "Unable to decode REST response, error [genesis: ";
  const Case cases[] = {
      {body("\"1606824023\"", root, "0x00000000"), "ok"},
      {body("1606824023", root, "0x00000000"), "ok"},
      {body("\"-1\"", root, "0x00000000"), bad + "genesis_time: Non-decimal character encountered]"},
      {body("\"18446744073709551616\"", root, "0x00000000"), bad + "genesis_time: Integer overflow]"},
      {body("\"1606824023\"", root.substr(0, 40), "0x00000000"),
       bad + "genesis_validators_root: hex string too short]"},
      {body("\"1606824023\"", root.substr(2), "0x00000000"), bad + "genesis_validators_root: no 0x prefix]"},
      {body("\"1606824023\"", root, "0x0000000000"), bad + "genesis_fork_version: hex string too long]"},
      {R"({"data":{"genesis_time":"1606824023"}})", bad + "no genesis_validators_root]"},
      {R"({"genesis_time":"1606824023"})", bad + "no data object]"},
      {"<html></html>", bad + "no data object]"},
  };
  for (const auto& c : cases) {
    std::string got = "ok";
    try {
      const RestGenesis g = decodeGenesisAnswer(utils::asBytes(c.body));
      EXPECT_EQ(g.genesisTime, 1606824023u);
      EXPECT_EQ(g.genesisValidatorsRoot, builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot);
      EXPECT_EQ(g.genesisForkVersion, mainnetCfg().GENESIS_FORK_VERSION);
    } catch (const ravelo::RestDecodingError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace beacon_chain::resttest
