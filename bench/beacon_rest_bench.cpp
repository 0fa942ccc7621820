// Decoding the light-client updates list of a beacon REST answer: N electra
// updates as the chunked SSZ list and as the JSON list, both made by
// bench/beacon_rest_lodestar.mjs with @lodestar/types. That script with
// --time gives @lodestar/types' own time for the same JSON text:
//   node bench/beacon_rest_lodestar.mjs /tmp 128 --time
// BM_DecodeUpdatesList_Json_PeakMemory reads a JSON list just under the
// 16 MiB cap in a child process and reports the growth of its peak RSS.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "beacon_chain/networking/network_metadata.hpp"
#include "beacon_chain/spec/eth2_apis/eth2_rest_serialization.hpp"
#include "beacon_chain/spec/eth2_apis/rest_light_client_calls.hpp"

namespace {

using namespace beacon_chain;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// {json, ssz} bodies of `n` updates, made once per size.
const std::pair<std::string, std::string>& inputs(int n) {
  static std::map<int, std::pair<std::string, std::string>> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const auto dir = std::filesystem::temp_directory_path() / ("beacon_rest_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cmd = std::string("node ") + SVP_SOURCE_DIR + "/bench/beacon_rest_lodestar.mjs " + dir.string() +
                          " " + std::to_string(n);
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "could not run: %s\n", cmd.c_str());
    std::exit(1);
  }
  auto& v = cache[n];
  v.first = readFile(dir / ("updates" + std::to_string(n) + ".json"));
  v.second = readFile(dir / ("updates" + std::to_string(n) + ".ssz"));
  std::filesystem::remove_all(dir);
  return v;
}

const RuntimeConfig& cfg() {
  static const RuntimeConfig c = builtinNetworkMetadata(Eth1Network::mainnet).cfg;
  return c;
}
const ForkDigests& digests() {
  static const auto d = ForkDigests::init(cfg(), builtinGenesis(Eth1Network::mainnet).genesisValidatorsRoot);
  return *d;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void BM_DecodeUpdatesList_Ssz(benchmark::State& st) {
  const auto& body = inputs(static_cast<int>(st.range(0))).second;
  for (auto _ : st) {
    auto list = decodeSszLightClientObjects(bytesOf(body), cfg(), digests());
    benchmark::DoNotOptimize(list.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeUpdatesList_Ssz)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_DecodeUpdatesList_Json(benchmark::State& st) {
  const auto& body = inputs(static_cast<int>(st.range(0))).first;
  for (auto _ : st) {
    auto list = decodeBytes(std::type_identity<std::vector<ForkedLightClientUpdate>>{}, bytesOf(body), results::none());
    if (!list) st.SkipWithError("the JSON list did not decode");
    benchmark::DoNotOptimize(list);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_DecodeUpdatesList_Json)->Arg(128)->Unit(benchmark::kMillisecond);

// The JSON list of the largest size under the 16 MiB cap (about 57 KB per
// update), decoded once in a child; counters in MiB.
void BM_DecodeUpdatesList_Json_PeakMemory(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto& body = inputs(n).first;
  for (auto _ : st) {
    int fds[2];
    if (::pipe(fds) != 0) st.SkipWithError("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      auto list =
          decodeBytes(std::type_identity<std::vector<ForkedLightClientUpdate>>{}, bytesOf(body), results::none());
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      const long grown[2] = {after.ru_maxrss - before.ru_maxrss, list ? static_cast<long>(list.value().size()) : -1};
      (void)!::write(fds[1], grown, sizeof(grown));
      ::_exit(0);
    }
    long grown[2] = {0, 0};
    (void)!::read(fds[0], grown, sizeof(grown));
    ::close(fds[0]);
    ::close(fds[1]);
    ::waitpid(pid, nullptr, 0);
    if (grown[1] != n) st.SkipWithError("the JSON list did not decode");
    st.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
    st.counters["peak_growth_MiB"] = static_cast<double>(grown[0]) / 1024;
  }
}
BENCHMARK(BM_DecodeUpdatesList_Json_PeakMemory)->Arg(290)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
