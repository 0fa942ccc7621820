// The JSON-RPC frontend with a stub verified API: listen URLs, exact
// answers to curl, parameter rules, CORS, and ethers and viem as clients.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/http/http_fixture.hpp"
#include "strelko/level_filter.hpp"
#include "utils/version.hpp"
#include "verified_proxy/engine/json_forms.hpp"
#include "verified_proxy/frontend/json_rpc_frontend.hpp"
#include "verified_proxy/stub_api.hpp"

namespace verified_proxy {
namespace {

using httptest::await;

// Each URL must fail in init, before anything is started. The rows with two faults fix the order
// of the checks: ftp with port 21 is refused for its scheme, but ftp with port abc for its port,
// so the port is parsed before the scheme is judged. The scheme is quoted as written, so FTP stays
// in capitals.
TEST(FrontendListenUrl, BadUrlsGiveTheirErrors) {
  // Kept apart from the table because the messages are compared whole: a changed hint is changed
  // here once, and the rows hold just the part that depends on the URL.
  const std::string needs = " (the URL needs http:// or ws://)";
  const std::string ipNeeded = " (the URL needs an IP address, such as 127.0.0.1, 0.0.0.0 or [::1])";
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1:21", "Invalid URL scheme: ftp" + needs},
      {"FTP://127.0.0.1:21", "Invalid URL scheme: FTP" + needs},
      {"127.0.0.1:8545", "Invalid URL scheme: none in 127.0.0.1:8545" + needs},
      {"http://127.0.0.1:abc", "Could not parse the port number"},
      {"ftp://127.0.0.1:abc", "Could not parse the port number"},
      {"http://127.0.0.1:99999999999999999999", "Could not parse the port number"},
      {"http://127.0.0.1:70000", "Illegal port number!"},
      {"http://127.0.0.1:-1", "Illegal port number!"},
      // The port reads as a signed 64-bit decimal with "_" after a digit,
      // then is checked for range: the edges of both steps.
      {"http://127.0.0.1:9223372036854775807", "Illegal port number!"},
      {"http://127.0.0.1:9223372036854775808", "Could not parse the port number"},
      {"http://127.0.0.1:-9223372036854775808", "Illegal port number!"},
      {"http://127.0.0.1:-9223372036854775809", "Could not parse the port number"},
      {"http://127.0.0.1:+1_0_0_000", "Illegal port number!"},
      {"http://127.0.0.1:_1", "Could not parse the port number"},
      {"http://127.0.0.1:+", "Could not parse the port number"},
      {"http://127.0.0.1:1\xD9\xA1", "Could not parse the port number"},
      {"", "Invalid URL scheme: none" + needs},
      // A user name or key before a ":" is not shown as a scheme.
      {"s3cr3t:pw@127.0.0.1/x", "Invalid URL scheme: none in 127.0.0.1/\xE2\x80\xA6" + needs},
      {"https://127.0.0.1:0", "TLS listeners are not supported; put a TLS terminator in front"},
      {"wss://127.0.0.1:0", "TLS listeners are not supported; put a TLS terminator in front"},
      // A host name is not looked up: the listener binds an address.
      {"http://localhost:8545", "Invalid listen address: localhost" + ipNeeded},
      {"ws://no-such-host.invalid:8545", "Invalid listen address: no-such-host.invalid" + ipNeeded},
      {"http://user:pw@localhost:0", "Invalid listen address: localhost" + ipNeeded},
      {"http://127.0.0.256:0", "Invalid listen address: 127.0.0.256" + ipNeeded},
      {"http://[::g]:0", "Invalid listen address: [::g]" + ipNeeded},
  };
  for (const auto& [url, message] : cases) {
    auto r = JsonRpcServer::init(url);
    // Stops the test here on a success, since the next line reads the error of the result.
    ASSERT_TRUE(r.isErr()) << url;
    // The whole tuple is compared: the kind, the full text and the -1, so an error that merely
    // contains the right words does not pass.
    EXPECT_EQ(r.error(), (ErrorTuple{EngineError::FrontendError, message, -1})) << url;
  }
}

// The connection cap leaves room under the open-file limit for every
// listener at once and the proxy's own descriptors.
TEST(FrontendListenUrl, ConnectionCapFitsTheOpenFileLimit) {
  // A zero means no limit from that side: configured 0 leaves the choice to the open-file limit,
  // and openFiles 0 leaves the configured cap as it is. With both zero the cap is -1, which stands
  // for no cap.
  struct Case {
    uint64_t configured;
    size_t listeners;
    uint64_t openFiles;
    int64_t cap;
  };
  // With 1024 open files one listener gets 960 and two get 480 each, so the room is shared out
  // among the listeners. A configured 100 is below 480 and stays 100. Small limits still give a
  // usable cap: 100 open files give 50, and 3 open files for 4 listeners give 1, not 0.
  const Case cases[] = {
      {1000, 2, 1024, 480}, {1000, 1, 1024, 960}, {100, 2, 1024, 100}, {0, 1, 1024, 960},
      {1000, 2, 0, 1000},   {0, 2, 0, -1},        {1000, 1, 100, 50},  {1000, 4, 3, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fitConnectionCap(c.configured, c.listeners, c.openFiles), c.cap)
        << c.configured << " " << c.listeners << " " << c.openFiles;
}

// The limit counts characters of the encoded text, with its quotes and 0x, not bytes of the data.
// 2000 bytes become 4000 digits, plus 2 for 0x and 2 for the quotes, which is 4004; that is also
// the total the cut text reports.
TEST(SafeEncode, LongResultsAreCutForLogLines) {
  EXPECT_EQ(safeEncode(Bytes{0xab}), "\"0xab\"");
  const std::string full = web3::encodeEth(Bytes(2000, 0x5c));
  // Checked first because the expected text below is built from this string and names its length.
  ASSERT_EQ(full.size(), 4004u);
  // The cut keeps the opening quote and loses the closing one, so a shortened value is no longer
  // valid JSON text; it is meant for a log line.
  EXPECT_EQ(safeEncode(Bytes(2000, 0x5c)), full.substr(0, 1024) + "...(truncated, 4004 bytes total)");
  // 510 bytes are 1020 digits plus 4 characters around them, the longest value that still comes
  // out whole. A comparison that cut at 1024 instead of above it would fail here.
  EXPECT_EQ(safeEncode(Bytes(510, 0x5c)).size(), 1024u);  // 1024 characters exactly: not cut
}

// A failed query's answer: the error object it carries as it stands,
// otherwise the code and message of its kind, the kind and the message as
// JSON text in `data`.
TEST(FrontendHandlers, EngineErrorsBecomeOneJsonRpcError) {
  // The kind, text and code given here differ from those of the attached object, so the last row
  // of the table shows that nothing of them reaches the client once an object is attached.
  ErrorTuple carried{EngineError::BackendDecodingError, "(the server's object as text)", 1};
  carried.setRpcError(results::some(RpcErrorObject{-32005, "limit exceeded", R"({"max":5})"}));
  // The data member of an answer is JSON text, not a plain string, which is why the raw strings
  // include their own quotes. The row with a quote and a line break shows the difference: the
  // message holds the bare characters, while data holds them escaped. The optional third value of
  // an error (0, 2 or left out) changes nothing in the answer.
  struct Case {
    ErrorTuple error;
    RpcErrorObject answer;
  } cases[] = {
      {{EngineError::VerificationError, "proof does not contain expected value", 0},
       {-32000, "verification failed: proof does not contain expected value",
        R"("VerificationError -> proof does not contain expected value")"}},
      {{EngineError::InvalidDataError, "no storage value"},
       {-32000, "verification failed: no storage value", R"("InvalidDataError -> no storage value")"}},
      {{EngineError::FrontendError, "Filter doesn't exist"},
       {-32602, "invalid params: Filter doesn't exist", R"("FrontendError -> Filter doesn't exist")"}},
      {{EngineError::BackendError, "every execution server is out of reach or set aside for now: http://a:1: refused"},
       {-32000,
        "no execution server available: every execution server is out of reach or set aside for now: "
        "http://a:1: refused",
        R"("BackendError -> every execution server is out of reach or set aside for now: http://a:1: refused")"}},
      {{EngineError::BackendFetchError, "request timed out", 2},
       {-32000, "no execution server available: request timed out", R"("BackendFetchError -> request timed out")"}},
      {{EngineError::UnavailableDataError, "quote \" and\nline"},
       {-32000, "quote \" and\nline", R"("UnavailableDataError -> quote \" and\nline")"}},
      {limitError("FilterStore already full"),
       {-32005, "limit exceeded: FilterStore already full", R"("FrontendError -> FilterStore already full")"}},
      {carried, {-32005, "limit exceeded", R"({"max":5})"}},
  };
  // One method name serves for all rows, and no expected answer mentions it: the answer depends on
  // the error alone.
  for (const auto& c : cases) EXPECT_EQ(rpcErrorOf("eth_getBalance", c.error), c.answer) << c.error.errMsg;
}

// Runs queries straight through the router, with no listener, and reads what they print. A failed
// query must leave the failure record and not the completion record, and a successful one the
// reverse.
TEST(FrontendHandlers, OneLogRecordPerQuery) {
  // The level set here outlives the call, and both records looked for below need it to be low
  // enough to be printed.
  strelko::updateLogLevel("TRACE");
  json_rpc::RpcRouter router;
  injectEngineFrontend(router, stub::api(std::make_shared<stub::Calls>()));
  // Returns the answer together with what was printed while it was made. GoogleTest allows one
  // stdout capture at a time, so the capture must be ended before run is called again.
  auto run = [&](const std::string& request) {
    ::testing::internal::CaptureStdout();
    // The answer is awaited inside the capture; reading the output before the query has finished
    // would miss its record.
    auto answer = await(json_rpc::route(router, request));
    std::string out = ::testing::internal::GetCapturedStdout();
    return std::make_pair(answer, out);
  };
  // The stub knows no filter 0x1, so this query gets through the parameter checks and fails in the
  // API itself.
  auto [failed, failedLog] = run(R"({"jsonrpc":"2.0","method":"eth_getFilterLogs","params":["0x1"],"id":1})");
  EXPECT_NE(failedLog.find("Query failed"), std::string::npos) << failedLog;
  // The topic, the kind and the message are searched for as one piece, so their order and the
  // spacing between them are part of what is checked.
  EXPECT_NE(failedLog.find("topics=\"vp_frontend\" errType=FrontendError err=\"Filter doesn't exist\""),
            std::string::npos)
      << failedLog;
  EXPECT_EQ(failedLog.find("Query completed"), std::string::npos) << failedLog;

  // The same filter id is no error here: removing a filter that does not exist succeeds with the
  // result false, and must be logged as completed.
  auto [done, doneLog] = run(R"({"jsonrpc":"2.0","method":"eth_uninstallFilter","params":["0x1"],"id":2})");
  EXPECT_EQ(done, R"({"jsonrpc":"2.0","result":false,"id":2})");
  EXPECT_NE(doneLog.find("Query completed"), std::string::npos) << doneLog;
  EXPECT_NE(doneLog.find("response=false"), std::string::npos) << doneLog;
  EXPECT_EQ(doneLog.find("Query failed"), std::string::npos) << doneLog;

  // At INFO the same failing request prints neither record, so clients that send bad queries do
  // not fill the log at that level.
  strelko::updateLogLevel("INFO");
  auto [quiet, quietLog] = run(R"({"jsonrpc":"2.0","method":"eth_getFilterLogs","params":["0x1"],"id":3})");
  EXPECT_EQ(quietLog.find("Query"), std::string::npos) << quietLog;
  // Leaves the lower level in place for tests that run later in the same process.
  strelko::updateLogLevel("TRACE");
}

// Every method clients use is registered from the API's table (a lost row
// is "method not found" to a wallet), and a C++ caller asking a method with
// parameter types it does not take gets an error, never another query.
TEST(FrontendHandlers, TheTableServesEveryMethod) {
  // clang-format off
  const std::vector<std::string> expected = {
      "eth_chainId", "eth_blockNumber", "eth_syncing", "eth_getBalance", "eth_getStorageAt",
      "eth_getTransactionCount", "eth_getCode", "eth_getProof", "eth_getBlockByHash", "eth_getBlockByNumber",
      "eth_getUncleCountByBlockNumber", "eth_getUncleCountByBlockHash", "eth_getBlockTransactionCountByNumber",
      "eth_getBlockTransactionCountByHash", "eth_getTransactionByBlockNumberAndIndex",
      "eth_getTransactionByBlockHashAndIndex", "eth_call", "eth_createAccessList", "eth_estimateGas",
      "eth_getTransactionByHash", "eth_getBlockReceipts", "eth_getTransactionReceipt", "eth_getLogs", "eth_newFilter",
      "eth_uninstallFilter", "eth_getFilterLogs", "eth_getFilterChanges", "eth_blobBaseFee", "eth_gasPrice",
      "eth_maxPriorityFeePerGas", "eth_feeHistory", "eth_sendRawTransaction", "net_version", "net_listening",
      "web3_clientVersion", "web3_sha3", "eth_accounts"};
  // clang-format on
  auto api = stub::api(std::make_shared<stub::Calls>());
  // The order counts as well as the names, because two lists are compared. A method added to the
  // API needs its name at the same place in the list above.
  EXPECT_EQ(servedMethods(*api), expected);
  json_rpc::RpcRouter router;
  injectEngineFrontend(router, api);
  for (const auto& name : expected) {
    // The request has no parameters, so methods that need some answer with an error of their own.
    // That is fine here: the loop looks just for -32601, the JSON-RPC code for a method not found.
    auto answer = await(json_rpc::route(router, R"({"jsonrpc":"2.0","method":")" + name + R"(","id":1})"));
    EXPECT_EQ(answer.find("-32601"), std::string::npos) << name << ": " << answer;
  }

  // A 32-byte hash is passed where the method takes an address. The types are checked when the
  // query runs, not when it is compiled, so the mistake has to come back as an error.
  auto mistyped = await(api->query<UInt256>("eth_getBalance", Hash32{}, RtBlockIdentifier{}));
  ASSERT_TRUE(mistyped.isErr());
  EXPECT_EQ(mistyped.error().errMsg, "eth_getBalance is not served with these parameter types");
  // The same method with its proper types reaches the stub, which shows that the refusal above
  // comes from the types and not from the name.
  EXPECT_EQ(await(api->eth_getBalance(Address{}, web3::blockId("latest"))).value(), UInt256(1000));
}

// Starts real listeners for a test and stops them after it. The servers answer from stub APIs that
// share one record of calls, so a test can send a request over HTTP and then look at the values
// the API was given.
class FrontendTest : public httptest::LeakCheck {
 protected:
  // The order matters: the servers are stopped, then the references to them are dropped, and the
  // base class finishes last. Its checks would otherwise run while this fixture still held
  // servers.
  void TearDown() override {
    for (auto& s : servers_) await(stop(s));
    servers_.clear();
    httptest::LeakCheck::TearDown();
  }
  // Gives a null reference, along with a recorded failure, when the URL is refused. Tests must
  // assert on the result before they go on, because post and several tests use the first server in
  // the list, and the list would be empty.
  JsonRpcServerRef serve(const std::string& url) {
    auto r = JsonRpcServer::init(url);
    EXPECT_TRUE(r.isOk()) << url << ": " << (r.isErr() ? r.error().errMsg : "");
    if (r.isErr()) return nullptr;
    // The methods are registered before the server starts, so no early connection can meet a
    // router without them.
    injectEngineFrontend(r.get(), stub::api(calls_));
    EXPECT_TRUE(start(r.get()).isOk());
    // Kept even when start reported a failure, so that TearDown stops this server too.
    servers_.push_back(r.get());
    return r.get();
  }
  // Sends the body with a curl process of its own and returns the response body alone. curl reads
  // a body that begins with @ as a file name, so bodies must begin otherwise; the JSON objects
  // used here do.
  std::string post(const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"curl", "-s", "-H", "content-type: application/json", "--data-binary", body};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Requests go to the server started first, whatever was started after it, and that one has to
    // speak HTTP.
    argv.push_back("http://" + servers_.front()->localAddress() + "/");
    return httptest::runBeside(argv).out;
  }
  // Shared by the fixture and every stub API it creates. Values stay here from one request to the
  // next, so a test that repeats a request sets the field to something else first.
  std::shared_ptr<stub::Calls> calls_ = std::make_shared<stub::Calls>();
  std::vector<JsonRpcServerRef> servers_;
};

// Covers an empty host, a path, schemes in mixed case, an IPv6 address and the port 0_0, which
// reads as 0. Port 0 lets the system choose a free port, so tests can run side by side; the real
// port is then taken from localAddress.
TEST_F(FrontendTest, ListenUrlsThatServe) {
  for (const std::string url : {"http://:0", "HTTP://127.0.0.1:0_0/some/path", "ws://[::1]:0", "Ws://127.0.0.1:0"}) {
    auto s = serve(url);
    ASSERT_NE(s, nullptr) << url;
    EXPECT_EQ(s->kind, (url[0] == 'W' || url[0] == 'w') ? ClientKind::WebSocket : ClientKind::Http) << url;
  }
  // An empty host means the loopback address, not all interfaces. A change here would open the
  // proxy to the network for anyone who leaves the host out.
  EXPECT_EQ(servers_[0]->localAddress().rfind("127.0.0.1:", 0), 0u);
  // The IPv6 address keeps its brackets, so the text can be put into a URL as it is.
  EXPECT_EQ(servers_[2]->localAddress().rfind("[::1]:", 0), 0u) << servers_[2]->localAddress();

  // The first server still holds this port. The clash already shows in init, which therefore binds
  // the address, and not later in start.
  auto taken = JsonRpcServer::init("http://" + servers_[0]->localAddress());
  ASSERT_TRUE(taken.isErr());
  // Just the beginning is compared, because the rest of the text depends on the reason for the
  // failure.
  EXPECT_EQ(taken.error().errMsg.rfind("Unable to create server: ", 0), 0u) << taken.error().errMsg;
}

// Compares whole response bodies as text, so the order of the members, the place of the id and the
// absence of spaces are all fixed, which a comparison of parsed JSON would not notice.
TEST_F(FrontendTest, CurlGetsExactAnswers) {
  ASSERT_NE(serve("http://127.0.0.1:0"), nullptr);
  // Makes 64 hex digits, the length of a 32-byte hash. The stub answers a sent transaction with
  // this value, and the same digits serve as a hash in later requests.
  std::string ab32;
  for (int i = 0; i < 32; ++i) ab32 += "ab";
  // The JSON quotes are part of the string, so it goes into a request without further quoting.
  const std::string addr = "\"0x" + std::string(40, '2') + "\"";
  struct Case {
    std::string request, answer;
  };
  // A refused parameter has the bare message as data, while an error from the API has its kind in
  // front, as ids 14 and 15 show for one method. Leaving params out and sending an empty list are
  // the same (ids 1 and 2). An attached error object without data gives an answer without that
  // member (id 20), and structured data stays JSON (id 21). For web3_sha3 an empty 0x is valid
  // input, while an odd digit count or a character outside hex is refused.
  const Case
      cases[] =
          {
              {R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})", R"({"jsonrpc":"2.0","result":"0x1","id":1})"},
              {R"({"jsonrpc":"2.0","method":"eth_blockNumber","params":[],"id":2})",
               R"({"jsonrpc":"2.0","result":"0x10","id":2})"},
              {R"({"jsonrpc":"2.0","method":"eth_getCode","params":[)" + addr + R"(,"latest"],"id":3})",
               R"({"jsonrpc":"2.0","result":"0x","id":3})"},
              {R"({"jsonrpc":"2.0","method":"eth_uninstallFilter","params":["0x1"],"id":4})",
               R"({"jsonrpc":"2.0","result":false,"id":4})"},
              {R"({"jsonrpc":"2.0","method":"eth_getBlockReceipts","params":["latest"],"id":5})",
               R"({"jsonrpc":"2.0","result":null,"id":5})"},
              {R"({"jsonrpc":"2.0","method":"eth_syncing","id":6})", R"({"jsonrpc":"2.0","result":false,"id":6})"},
              {R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":["0x02"],"id":7})",
               R"({"jsonrpc":"2.0","result":"0x)" + ab32 + "\",\"id\":7}"},
              {R"({"jsonrpc":"2.0","method":"eth_getProof","params":[],"id":8})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected at least 2 and maximum 3 Json parameter(s) but got 0","data":"Expected at least 2 and maximum 3 Json parameter(s) but got 0"},"id":8})"},
              {R"({"jsonrpc":"2.0","method":"eth_getCode","params":[)" + addr + R"(,"latest",1],"id":9})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected at least 1 and maximum 2 Json parameter(s) but got 3","data":"Expected at least 1 and maximum 2 Json parameter(s) but got 3"},"id":9})"},
              {R"({"jsonrpc":"2.0","method":"eth_call","params":[],"id":10})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected at least 1 and maximum 5 Json parameter(s) but got 0","data":"Expected at least 1 and maximum 5 Json parameter(s) but got 0"},"id":10})"},
              {R"({"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":[],"id":11})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected 1 JSON parameter(s) but got 0","data":"Expected 1 JSON parameter(s) but got 0"},"id":11})"},
              {R"({"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["latest","true"],"id":12})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [fullTransactions] of type 'bool' could not be decoded: boolean value expected","data":"Parameter [fullTransactions] of type 'bool' could not be decoded: boolean value expected"},"id":12})"},
              {R"({"jsonrpc":"2.0","method":"eth_getLogs","params":[[]],"id":13})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [filterOptions] of type 'FilterOptions' could not be decoded: '{' expected","data":"Parameter [filterOptions] of type 'FilterOptions' could not be decoded: '{' expected"},"id":13})"},
              {R"({"jsonrpc":"2.0","method":"eth_getFilterLogs","params":[5],"id":14})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [filterId] of type 'string' could not be decoded: string expected","data":"Parameter [filterId] of type 'string' could not be decoded: string expected"},"id":14})"},
              {R"({"jsonrpc":"2.0","method":"eth_getFilterLogs","params":["0x9"],"id":15})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Filter doesn't exist","data":"FrontendError -> Filter doesn't exist"},"id":15})"},
              {R"({"jsonrpc":"2.0","method":"eth_getTransactionByHash","params":["0x)" + std::string(64, '1') +
                   R"("],"id":16})",
               R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no execution server available: backend unreachable","data":"BackendFetchError -> backend unreachable"},"id":16})"},
              {R"({"jsonrpc":"2.0","method":"eth_chainId","params":[1],"id":17})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected 0 JSON parameter(s) but got 1","data":"Expected 0 JSON parameter(s) but got 1"},"id":17})"},
              {R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":5},"latest"],"id":18})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [tx] of type 'TransactionArgs' could not be decoded: string expected","data":"Parameter [tx] of type 'TransactionArgs' could not be decoded: string expected"},"id":18})"},
              // An error that carries an error object answers it as it stands.
              {R"({"jsonrpc":"2.0","method":"eth_estimateGas","params":[{"to":)" + addr + R"(}],"id":19})",
               R"({"jsonrpc":"2.0","error":{"code":3,"message":"execution reverted: no","data":"0x08c379a0"},"id":19})"},
              {R"({"jsonrpc":"2.0","method":"eth_getTransactionReceipt","params":["0x)" + ab32 + R"("],"id":20})",
               R"({"jsonrpc":"2.0","error":{"code":-32005,"message":"limit exceeded"},"id":20})"},
              {R"({"jsonrpc":"2.0","method":"eth_getBlockTransactionCountByHash","params":["0x)" + ab32 +
                   R"("],"id":21})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params","data":{"limit":[1,2]}},"id":21})"},
              // The methods a node answers of itself.
              {R"({"jsonrpc":"2.0","method":"net_version","params":[],"id":22})",
               R"({"jsonrpc":"2.0","result":"1","id":22})"},
              {R"({"jsonrpc":"2.0","method":"net_listening","id":23})", R"({"jsonrpc":"2.0","result":true,"id":23})"},
              {R"({"jsonrpc":"2.0","method":"eth_accounts","params":[],"id":24})",
               R"({"jsonrpc":"2.0","result":[],"id":24})"},
              {R"({"jsonrpc":"2.0","method":"web3_clientVersion","id":25})",
               R"({"jsonrpc":"2.0","result":")" + utils::versionLine() + R"(","id":25})"},
              {R"({"jsonrpc":"2.0","method":"web3_sha3","params":["0x68656c6c6f"],"id":26})",
               R"({"jsonrpc":"2.0","result":"0x1c8aff950685c2ed4bc3174f3472287b56d9517b9c948127319a09a7a36deac8","id":26})"},
              {R"({"jsonrpc":"2.0","method":"web3_sha3","params":["0x"],"id":27})",
               R"({"jsonrpc":"2.0","result":"0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470","id":27})"},
              {R"({"jsonrpc":"2.0","method":"web3_sha3","params":["0x123"],"id":28})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [data] of type 'seq[byte]' could not be decoded: hex string must have even length","data":"Parameter [data] of type 'seq[byte]' could not be decoded: hex string must have even length"},"id":28})"},
              {R"({"jsonrpc":"2.0","method":"web3_sha3","params":["0xzz"],"id":29})", R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Parameter [data] of type 'seq[byte]' could not be decoded: hex string contains invalid characters","data":"Parameter [data] of type 'seq[byte]' could not be decoded: hex string contains invalid characters"},"id":29})"},
              {R"({"jsonrpc":"2.0","method":"web3_sha3","params":[],"id":30})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected 1 JSON parameter(s) but got 0","data":"Expected 1 JSON parameter(s) but got 0"},"id":30})"},
              {R"({"jsonrpc":"2.0","method":"net_version","params":[1],"id":31})",
               R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"invalid params: Expected 0 JSON parameter(s) but got 1","data":"Expected 0 JSON parameter(s) but got 1"},"id":31})"},
          };
  for (const auto& c : cases) EXPECT_EQ(post(c.request), c.answer) << c.request;
}

// A client that keeps its connection sends request after request on it,
// pipelined or not, and gets the answers in order; one that asks to close
// gets its answer and then the close.
TEST_F(FrontendTest, KeptConnectionsAnswerInOrderUntilAskedToClose) {
  ASSERT_NE(serve("http://127.0.0.1:0"), nullptr);
  // Writes a raw request, since curl would not send the next one before it had the last answer.
  // Content-Length must be the exact size of the body: in a pipelined stream it is all that tells
  // the server where the next request begins.
  auto post = [](int id, const std::string& extraHeader) {
    const std::string body = R"({"jsonrpc":"2.0","method":"eth_blockNumber","id":)" + std::to_string(id) + "}";
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n" + extraHeader +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Strips the address by its length, which works because the server was started on 127.0.0.1.
  const std::string port = servers_.front()->localAddress().substr(std::string("127.0.0.1:").size());
  // All three requests are handed over in one piece. With --no-shutdown ncat keeps its sending
  // side open after its input ends, so it is the server that has to end the connection, after the
  // third answer.
  auto raw = httptest::runBeside({"ncat", "-w", "10", "--no-shutdown", "127.0.0.1", port},
                                 post(1, "") + post(2, "") + post(3, "Connection: close\r\n"), 20);
  EXPECT_EQ(raw.exitCode, 0);
  // Position just behind the last answer checked. Each search starts from it, so an answer that
  // arrives out of order is not found where it is expected.
  size_t at = 0;
  for (int id = 1; id <= 3; ++id) {
    const std::string answer = R"({"jsonrpc":"2.0","result":"0x10","id":)" + std::to_string(id) + "}";
    const size_t head = raw.out.find("HTTP/1.1 200 OK\r\n", at);
    ASSERT_NE(head, std::string::npos) << id << ":\n" << raw.out;
    const size_t end = raw.out.find("\r\n\r\n", head);
    ASSERT_NE(end, std::string::npos) << raw.out;
    // The search covers the header block of this one answer. The line break in front of the name
    // ties the match to the start of a header line.
    const bool closes = raw.out.substr(head, end - head).find("\r\nConnection: close") != std::string::npos;
    EXPECT_EQ(closes, id == 3) << raw.out;
    // The body begins 4 bytes after the start of the blank line, and is compared over the length
    // of the expected answer. The id in it shows which request was answered.
    EXPECT_EQ(raw.out.substr(end + 4, answer.size()), answer) << raw.out;
    at = end + 4 + answer.size();
  }
  // Nothing may follow the third answer: the walk has to end exactly where the output does.
  EXPECT_EQ(raw.out.size(), at) << raw.out;
  // curl takes the kept connection for its second URL.
  auto two = httptest::runBeside({"curl", "-sv", "-d", R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})",
                                  "http://" + servers_.front()->localAddress() + "/",
                                  "http://" + servers_.front()->localAddress() + "/"});
  // curl -v writes its remarks to stderr, and this one appears when the second URL uses the open
  // connection. The check depends on curl's own wording.
  EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;
}

TEST_F(FrontendTest, RequiredParametersAreNeverFilledWithZeros) {
  ASSERT_NE(serve("http://127.0.0.1:0"), nullptr);
  const std::string addr = "\"0x" + std::string(40, '2') + "\"";
  // The block tag may be left out (it is "latest"), the address not: null
  // is no zero address.
  const std::string counted = "Expected at least 1 and maximum 2 Json parameter(s) but got ";
  // A null address and a missing one fail differently. Null counts as a parameter and fails to
  // decode, while a missing one makes the count too small: the tag alone counts as 1, and an empty
  // object, null or no params at all count as 0.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":[null,"latest"],"id":1})",
       "Parameter [address] of type 'Address' could not be decoded: "},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":[null],"id":1})",
       "Parameter [address] of type 'Address' could not be decoded: "},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{"address":null},"id":1})",
       "Parameter [address] of type 'Address' could not be decoded: "},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{"quantityTag":"latest"},"id":2})", counted + "1"},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{},"id":3})", counted + "0"},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","id":4})", counted + "0"},
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":null,"id":5})", counted + "0"},
      // A block object that names no block is not block 0.
      {R"({"jsonrpc":"2.0","method":"eth_getBalance","params":[)" + addr + R"(,{"blockHash":null}],"id":7})",
       "Parameter [quantityTag] of type 'Opt[RtBlockIdentifier]' could not be decoded: Block identifier names no "
       "block"},
  };
  for (const auto& [request, data] : refused) {
    auto answer = nlohmann::json::parse(post(request));
    ASSERT_TRUE(answer.contains("error")) << request << " -> " << answer.dump();
    EXPECT_EQ(answer["error"]["code"], -32602) << request;
    // Compares the beginning only: most rows stop where the decoder's own reason follows.
    EXPECT_EQ(answer["error"]["data"].get<std::string>().rfind(data, 0), 0u) << answer.dump();
  }
  // No refused request may have reached the API. This has to stand before the first valid request,
  // which would raise the count.
  EXPECT_EQ(calls_->balance, 0);

  // Named parameters: exact names, the later one wins, others ignored.
  auto ok = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{"Address":"0x)" +
                                       std::string(40, '3') + R"(","address":"0x)" + std::string(40, '4') +
                                       R"(","quantityTag":"0x5","address":)" + addr + R"(},"id":6})"));
  // 0x3e8 is 1000, the balance the stub reports.
  EXPECT_EQ(ok["result"], "0x3e8") << ok.dump();
  // Three addresses were sent. A first byte of 0x33 would mean that names match without regard to
  // case, and 0x44 that the first of two equal names wins; 0x22 is the last one with the exact
  // name.
  EXPECT_EQ(calls_->balanceAddress.data[0], 0x22);
  EXPECT_EQ(calls_->balanceBlock, web3::blockId(5));

  // eth_call's third and fourth parameters are the state and block
  // override sets, as execution servers take them; the proxy's
  // optimistic-state flag comes fifth, and absent or null means true.
  const std::pair<std::string, bool> flags[] = {{"", true},
                                                {",null", true},
                                                {",{},null,false", false},
                                                {",null,{},false", false},
                                                {",{},{},true", true},
                                                {",{},null,null", true}};
  for (const auto& [rest, expected] : flags) {
    // Set to the opposite of what is expected, so a value left from the round before, or a flag
    // that was never passed on, cannot look right.
    calls_->lastOptimistic = !expected;
    auto r = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":)" + addr +
                                        R"(},"latest")" + rest + R"(],"id":7})"));
    EXPECT_EQ(r["result"], "0xdead") << rest;
    EXPECT_EQ(calls_->lastOptimistic, expected) << rest;
    // Null, an empty object and a missing parameter must all arrive as no overrides.
    EXPECT_TRUE(calls_->lastOverrides.empty()) << rest;
  }
  // The value is 63 zeros and a 5, so the 5 lands in the last of the 32 bytes, which is the byte
  // looked at below.
  const std::string slot0 = "\"0x" + std::string(64, '0') + "\"", word5 = "\"0x" + std::string(63, '0') + "5\"";
  auto r =
      nlohmann::json::parse(post(R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":)" + addr + R"(},"latest",{)" +
                                 addr + R"(:{"balance":"0x10","nonce":"0x2","code":"0x6000",)" + R"("stateDiff":{)" +
                                 slot0 + ":" + word5 + R"(}}}],"id":9})"));
  EXPECT_EQ(r["result"], "0xdead") << r.dump();
  ASSERT_EQ(calls_->lastOverrides.accounts.size(), 1u);
  // Refers into the shared record, which later eth_call requests write to, so it has to be read
  // before the next one is sent.
  const web3::AccountOverride& o = calls_->lastOverrides.accounts.begin()->second;
  EXPECT_EQ(calls_->lastOverrides.accounts.begin()->first.data[0], 0x22);
  EXPECT_EQ(o.balance, results::some(UInt256(16)));
  EXPECT_EQ(o.nonce, results::some(Quantity{2}));
  EXPECT_EQ(o.code, results::some(Bytes{0x60, 0x00}));
  // A full state and a difference are kept apart: the one that was not sent stays unset instead of
  // becoming an empty set.
  EXPECT_FALSE(o.state);
  ASSERT_TRUE(o.stateDiff);
  ASSERT_EQ(o.stateDiff->size(), 1u);
  EXPECT_EQ(o.stateDiff->begin()->second.data[31], 5);
  // Override sets execution servers refuse, and a flag where the set goes.
  const std::pair<std::string, std::string> badSets[] = {
      {"true", "state override set: object expected"},
      {"{" + addr + R"(:{"state":{},"stateDiff":{}}})",
       "state override: account 0x" + std::string(40, '2') + " has both 'state' and 'stateDiff'"},
      {"{" + addr + R"(:{"balanse":"0x1"}})", "state override: unknown field balanse"},
      {"{" + addr + R"(:{"movePrecompileToAddress":)" + addr + "}}",
       "state override: movePrecompileToAddress is not supported"},
      {R"({"0x22":{}})", "state override: an address expected"},
      {"{" + addr + R"(:{"state":{"0x00":"0x01"}}})", "state override: a 32-byte slot expected"},
  };
  // Each row checks the parameter named at the start and the reason somewhere after it. The
  // account with both state and stateDiff is refused although both are empty, so it is their
  // presence that counts and not their content.
  for (const auto& [set, why] : badSets) {
    auto bad = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":)" + addr +
                                          R"(},"latest",)" + set + R"(],"id":10})"));
    ASSERT_TRUE(bad.contains("error")) << set.substr(0, 100);
    EXPECT_EQ(bad["error"]["code"], -32602);
    const std::string data = bad["error"]["data"].get<std::string>();
    EXPECT_TRUE(data.starts_with("Parameter [stateOverrides] of type 'StateOverrideSet' could not be decoded: "))
        << data;
    EXPECT_NE(data.find(why), std::string::npos) << data;
  }
  // A block override set that would change the block is refused, not
  // ignored: the call runs on the verified header's values.
  for (const std::string set : {R"({"number":"0x1"})", "false"}) {
    auto bad = nlohmann::json::parse(post(R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":)" + addr +
                                          R"(},"latest",{},)" + set + R"(],"id":11})"));
    ASSERT_TRUE(bad.contains("error")) << set;
    EXPECT_EQ(bad["error"]["code"], -32602) << set;
    EXPECT_TRUE(bad["error"]["data"].get<std::string>().starts_with(
        "Parameter [blockOverrides] of type 'BlockOverrides' could not be decoded: "))
        << bad.dump();
  }
  // The block tag of the call methods and of the state reads: absent or
  // null means "latest", as wallets send eth_estimateGas with the
  // transaction alone and scripts eth_getBalance with the address alone.
  for (const std::string second : {"", ",null", R"(,"0x7")"}) {
    // The two ways of leaving the tag out must give the same block as the word latest; 0x7 shows
    // that a tag which is sent is really used.
    const RtBlockIdentifier expected = second == R"(,"0x7")" ? web3::blockId(7) : web3::blockId("latest");
    // Cleared before each request, because two rounds in a row expect latest and the second could
    // otherwise pass on the value of the first.
    calls_->lastCallBlock = {};
    auto r = nlohmann::json::parse(
        post(R"({"jsonrpc":"2.0","method":"eth_call","params":[{"to":)" + addr + "}" + second + R"(],"id":8})"));
    EXPECT_EQ(r["result"], "0xdead") << second;
    EXPECT_EQ(calls_->lastCallBlock, expected) << second;
    calls_->balanceBlock = {};
    r = nlohmann::json::parse(
        post(R"({"jsonrpc":"2.0","method":"eth_getBalance","params":[)" + addr + second + R"(],"id":8})"));
    EXPECT_EQ(r["result"], "0x3e8") << second;
    EXPECT_EQ(calls_->balanceBlock, expected) << second;
  }
  // The same rule for named parameters, where a tag can be missing or present as null.
  for (const std::string named : {"", R"(,"quantityTag":null)"}) {
    calls_->balanceBlock = {};
    auto r = nlohmann::json::parse(
        post(R"({"jsonrpc":"2.0","method":"eth_getBalance","params":{"address":)" + addr + named + R"(},"id":8})"));
    EXPECT_EQ(r["result"], "0x3e8") << named;
    EXPECT_EQ(calls_->balanceBlock, web3::blockId("latest")) << named;
  }
}

TEST_F(FrontendTest, CorsPreflightsAndOrigins) {
  ASSERT_NE(serve("http://127.0.0.1:0"), nullptr);
  const std::string url = "http://" + servers_.front()->localAddress() + "/";
  // The -i option puts the status line and headers in front of the body, so one string can be
  // searched for all of them.
  auto head = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "-i"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    std::string out = httptest::runBeside(argv).out;
    // Lower-case header names, one per line, for comparisons.
    return out;
  };
  // The line break after the text makes the match run to the end of the header line, so a longer
  // list of methods or names does not pass. Upper and lower case must match what the server sends.
  auto has = [](const std::string& text, const std::string& line) {
    return text.find(line + "\r\n") != std::string::npos;
  };

  auto preflight =
      head({"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.rfind("HTTP/1.1 204", 0), 0u) << preflight;
  EXPECT_TRUE(has(preflight, "Access-Control-Allow-Origin: *")) << preflight;
  EXPECT_TRUE(has(preflight, "Access-Control-Allow-Methods: GET, POST")) << preflight;
  EXPECT_TRUE(has(preflight, "Vary: Access-Control-Request-Method")) << preflight;
  // The browser asked for no extra headers, so none are granted.
  EXPECT_EQ(preflight.find("Access-Control-Allow-Headers"), std::string::npos) << preflight;

  auto withHeaders =
      head({"-X", "OPTIONS", "-H", "Origin: https://app.example", "-H", "Access-Control-Request-Method: POST", "-H",
            "Access-Control-Request-Headers: content-type"});
  // The header asked for is the one allowed.
  EXPECT_TRUE(has(withHeaders, "Access-Control-Allow-Headers: content-type")) << withHeaders;
  // The output holds the response alone, so this name can only come from the server. The first
  // preflight listed just the request method under Vary; here the requested headers shape the
  // answer too, and a cache has to know it.
  EXPECT_NE(withHeaders.find("Access-Control-Request-Headers"), std::string::npos) << withHeaders;

  // Origin null is what browsers send for pages without an origin of their own, such as local
  // files. It counts as an origin and gets the same wildcard. The answer is the same for every
  // origin, so it needs no Vary.
  auto post = head({"-H", "Origin: null", "-H", "content-type: application/json", "--data-binary",
                    R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})"});
  EXPECT_EQ(post.rfind("HTTP/1.1 200", 0), 0u) << post;
  EXPECT_TRUE(has(post, "Access-Control-Allow-Origin: *")) << post;
  EXPECT_EQ(post.find("Vary"), std::string::npos) << post;

  // Two Origin headers are refused with status 400, and the text names them as the reason, not the
  // empty JSON object in the body.
  auto two = head({"-H", "Origin: https://a.example", "-H", "Origin: https://b.example", "--data-binary", "{}"});
  EXPECT_EQ(two.rfind("HTTP/1.1 400", 0), 0u) << two;
  EXPECT_NE(two.find("Only a single Origin header must be specified"), std::string::npos) << two;

  // Without an Origin header the request does not come from a page on another site, and the answer
  // carries no CORS headers at all.
  auto plain = head({"--data-binary", R"({"jsonrpc":"2.0","method":"eth_chainId","id":1})"});
  EXPECT_EQ(plain.find("Access-Control"), std::string::npos) << plain;
}

TEST_F(FrontendTest, EthersAndViemReadTheStub) {
  ASSERT_NE(serve("http://127.0.0.1:0"), nullptr);
  // Started second on purpose: the script below gets the HTTP address from place 0 and the
  // WebSocket address from place 1.
  ASSERT_NE(serve("ws://127.0.0.1:0"), nullptr);
  auto r =
      httptest::runBeside({"node", (svptest::interopDir() / "frontend_clients.mjs").string(),
                           "http://" + servers_[0]->localAddress() + "/", "ws://" + servers_[1]->localAddress() + "/"},
                          "", 120);
  // Checked before the output is parsed, so a script that failed shows its own error text instead
  // of a JSON exception.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = nlohmann::json::parse(r.out);
  for (const char* client : {"ethersHttp", "ethersWs", "viemHttp", "viemWs"}) {
    ASSERT_TRUE(out.contains(client)) << r.out;
    const auto& o = out[client];
    // A client that fails reports it under its own name, so the message says which library and
    // transport went wrong.
    ASSERT_FALSE(o.contains("error")) << client << ": " << o.dump();
    // The stub's 0x10 must arrive as the number 16. The balance is compared as decimal text, since
    // JavaScript libraries hold such amounts as BigInt, which JSON cannot write as it is.
    EXPECT_EQ(o["blockNumber"], 16) << client;
    EXPECT_EQ(o["balance"], "1000") << client;
    EXPECT_EQ(o["blockHash"], "0x" + std::string(64, '1')) << client;
    EXPECT_EQ(o["blockNumberOfBlock"], 16) << client;
    EXPECT_EQ(o["logs"], nlohmann::json::array({"0x" + std::string(40, 'a')})) << client;
  }
}

}  // namespace
}  // namespace verified_proxy
