// Compressed answers through the HTTP JSON-RPC client: an eth_getLogs
// answer over 1000 blocks from a server that compresses it (gzip) beside
// the same answer sent as it is, on loopback and over a link paced at
// 100 Mbit/s (what a provider's server gives one connection, roughly):
// the bytes on the wire (`wire_bytes`) and the time from request to the
// decoded envelope. And a small answer from a loopback server, the path of
// a local server's reads, which asks for no coding and inflates nothing.
//
// The answer is built by a generator faithful to a busy ERC-20 token's
// Transfer logs (../shared/testdata holds no 1000-block eth_getLogs
// answer): one contract, the Transfer topic, senders and receivers drawn
// from 20000 holders of which 200 (exchanges, routers) take half the
// transfers, amounts of 6 to 12 significant digits, 4 to 20 transfers a
// block, one or two logs a transaction, random block and transaction
// hashes, log indexes with the gaps other contracts' logs leave, the
// fields in the order of the execution-apis vectors. It is compressed
// once, at zlib's default level, as a server would send it.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_rpc/clients/httpclient.hpp"
#include "orvane/http/httpserver.hpp"
#include "orvane/orvane.hpp"
#include "strelko/level_filter.hpp"
#include "utils/hexdigits.hpp"

namespace {

using namespace orvane;

// splitmix64: reproducible, so every run reads the same answer.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

void hexBytes(std::string& out, Rng& rng, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(rng.next());
    out += utils::kHexLower[b >> 4];
    out += utils::kHexLower[b & 15];
  }
}

std::string quantity(uint64_t v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), utils::kHexLower[v & 15]);
    v >>= 4;
  } while (v != 0);
  return "\"0x" + digits + "\"";
}

// A 32-byte word holding `value`'s low bytes, zero-padded on the left.
std::string word(const std::string& hexValue) { return std::string(64 - hexValue.size(), '0') + hexValue; }

std::string getLogsAnswer(int blocks) {
  Rng rng{0x5eed};
  std::vector<std::string> holders(20000);
  for (auto& h : holders) hexBytes(h, rng, 20);
  const std::string token = "dac17f958d2ee523a2206206994597c13d831ec7";
  const std::string transfer = "ddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef";
  auto holder = [&]() -> const std::string& {
    return holders[rng.below(2) == 0 ? rng.below(200) : rng.below(holders.size())];
  };
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":[";
  bool first = true;
  const uint64_t firstBlock = 21000000;
  for (int b = 0; b < blocks; ++b) {
    std::string blockHash;
    hexBytes(blockHash, rng, 32);
    const uint64_t number = firstBlock + static_cast<uint64_t>(b);
    const uint64_t timestamp = 1730000000 + 12 * static_cast<uint64_t>(b);
    const uint64_t transfers = 4 + rng.below(17);
    uint64_t txIndex = rng.below(8);
    uint64_t logIndex = rng.below(10);
    for (uint64_t t = 0; t < transfers;) {
      std::string txHash;
      hexBytes(txHash, rng, 32);
      const uint64_t logs = std::min<uint64_t>(1 + rng.below(2), transfers - t);
      for (uint64_t l = 0; l < logs; ++l, ++t) {
        std::string amount;
        const int digits = 6 + static_cast<int>(rng.below(7));
        uint64_t v = 1 + rng.below(9);
        for (int d = 1; d < digits; ++d) v = v * 10 + rng.below(10);
        char hex[24];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(v));
        out += first ? "" : ",";
        first = false;
        out += "{\"address\":\"0x" + token + "\",\"topics\":[\"0x" + transfer + "\",\"0x" + word(holder()) + "\",\"0x" +
               word(holder()) + "\"],\"data\":\"0x" + word(hex) + "\",\"blockNumber\":" + quantity(number) +
               ",\"transactionHash\":\"0x" + txHash + "\",\"transactionIndex\":" + quantity(txIndex) +
               ",\"blockHash\":\"0x" + blockHash + "\",\"blockTimestamp\":" + quantity(timestamp) +
               ",\"logIndex\":" + quantity(logIndex) + ",\"removed\":false}";
        logIndex += 1 + (rng.below(3) == 0 ? rng.below(6) : 0);
      }
      txIndex += 1 + rng.below(6);
    }
  }
  return out + "]}";
}

std::string gzipOf(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Answers {
  std::string logs = getLogsAnswer(1000);
  std::string logsGzip = gzipOf(logs);
  std::string small = R"({"jsonrpc":"2.0","id":1,"result":"0x1bc16d674ec80000"})";
};
const Answers& answers() {
  static const Answers a;
  return a;
}

// Bytes a second of the paced link: 100 Mbit/s.
constexpr int64_t kLinkRate = 100'000'000 / 8;
constexpr size_t kPacedPiece = 16384;

// Answers by path: /logs, /logs-gzip, /small; "?paced" sends at kLinkRate.
Future<HttpResponseRef> answerHandler(RequestFence fence) {
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  HttpRequestRef request = fence.value();
  auto reading = getBody(request);
  co_await reading;
  const std::string path = request->uri.path;
  const Answers& a = answers();
  const bool gzip = path == "/logs-gzip";
  const std::string& body = path == "/small" ? a.small : gzip ? a.logsGzip : a.logs;
  auto resp = getResponse(request);
  addHeader(resp, "Content-Type", "application/json");
  if (gzip) addHeader(resp, "Content-Encoding", "gzip");
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  if (request->uri.query != "paced") {
    co_await sendBody(resp, p, body.size());
    co_return resp;
  }
  addHeader(resp, "Content-Length", std::to_string(body.size()));
  co_await prepare(resp);
  const Moment start = Moment::now();
  for (size_t off = 0; off < body.size(); off += kPacedPiece) {
    const Moment due = start + nanoseconds(static_cast<int64_t>(off) * 1'000'000'000 / kLinkRate);
    if (const Moment now = Moment::now(); due > now) co_await sleepAsync(due - now);
    co_await send(resp, p + off, std::min(kPacedPiece, body.size() - off));
  }
  co_await finish(resp);
  co_return resp;
}

template <class T>
T run(Future<T> f) {
  while (!f.finished()) poll();
  return f.read();
}

const std::string kLogsCall =
    R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[{"address":"0xdac17f958d2ee523a2206206994597c13d831ec7","fromBlock":"0x1406f40","toBlock":"0x1407327"}]})";

// One answer a turn, the client and the server on this thread's loop.
void readAnswers(benchmark::State& state, const std::string& target, size_t wireBody) {
  strelko::updateLogLevel("INFO");
  HttpServerSettings settings;
  settings.maxRequestBodySize = 1 << 20;
  auto server = newHttpServer(initTAddress("127.0.0.1", 0), answerHandler, settings).value();
  start(server);
  auto client = json_rpc::newRpcHttpClient();
  run(json_rpc::connect(client, "http://127.0.0.1:" + std::to_string(server->address.port) + target));
  size_t answerBytes = 0;
  for (auto _ : state) {
    json_rpc::ResponseBatchRx answer = run(client->request(1, kLogsCall, 0));
    answerBytes = answer.single.result.text.size();
    benchmark::DoNotOptimize(answer);
  }
  if (answerBytes == 0) state.SkipWithError("no result was read");
  state.counters["wire_bytes"] = static_cast<double>(wireBody);
  state.counters["result_bytes"] = static_cast<double>(answerBytes);
  run(client->close());
  run(closeWait(server));
}

void BM_GetLogs1000Blocks_Plain(benchmark::State& state) { readAnswers(state, "/logs", answers().logs.size()); }
void BM_GetLogs1000Blocks_Gzip(benchmark::State& state) { readAnswers(state, "/logs-gzip", answers().logsGzip.size()); }
void BM_GetLogs1000Blocks_Plain_100Mbit(benchmark::State& state) {
  readAnswers(state, "/logs?paced", answers().logs.size());
}
void BM_GetLogs1000Blocks_Gzip_100Mbit(benchmark::State& state) {
  readAnswers(state, "/logs-gzip?paced", answers().logsGzip.size());
}
void BM_LocalSmallAnswer(benchmark::State& state) { readAnswers(state, "/small", answers().small.size()); }

BENCHMARK(BM_GetLogs1000Blocks_Plain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetLogs1000Blocks_Gzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetLogs1000Blocks_Plain_100Mbit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GetLogs1000Blocks_Gzip_100Mbit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LocalSmallAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
