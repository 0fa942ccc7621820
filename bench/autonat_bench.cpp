// AutoNAT v2 costs beside their baselines:
//   BM_SendDialData/102400   the client's dial data, 100 frames of 1024 zero
//                            bytes over an in-memory stream pair, read at
//                            once on the other end, then the answer
//   BM_StreamWrite/102400    the same bytes in one write on the same stream
//                            kind, read at once, then the same answer
//   BM_AutonatV2Codec        encoding and decoding a DialRequest with four
//                            addresses
//   BM_GenericCodec          the generic protobuf codec on the same
//                            description

#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "orvane/loop.hpp"
#include "protobuf_serialization/message.hpp"
#include "zeze2r/protobuf.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/client.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace {

using namespace zeze2r;
using namespace zeze2r::autonatv2;
using orvane::waitFor;

const std::vector<uint8_t>& answerFrame() {
  static const auto f = encode(AutonatV2Msg::of(DialResponse{ResponseStatus::Ok, 0u, DialStatus::Ok}));
  return f;
}

void BM_SendDialData(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const uint64_t frames = (n + DialDataChunkSize - 1) / DialDataChunkSize;
  // The bytes of the frames, read at once on the other end as the baseline does.
  std::vector<uint8_t> in(
      frames * lpFrame(encode(AutonatV2Msg::of(DialDataResponse{std::vector<uint8_t>(DialDataChunkSize, 0)}))).size());
  for (auto _ : state) {
    auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
    auto answered = handleDialDataRequest(ConnectionRef(a), DialDataRequest{0, n});
    waitFor(readExactly(LPStreamRef(b.get()), in.data(), static_cast<int64_t>(in.size())));
    waitFor(writeLp(ConnectionRef(b), answerFrame()));
    benchmark::DoNotOptimize(waitFor(answered));
    waitFor(a->close());
    waitFor(b->close());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_SendDialData)->Arg(102400)->Name("BM_SendDialData/100KiB");

void BM_StreamWrite(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const uint64_t frames = (n + DialDataChunkSize - 1) / DialDataChunkSize;
  const auto one = lpFrame(encode(AutonatV2Msg::of(DialDataResponse{std::vector<uint8_t>(DialDataChunkSize, 0)})));
  std::vector<uint8_t> all;
  for (uint64_t i = 0; i < frames; ++i) all.insert(all.end(), one.begin(), one.end());
  std::vector<uint8_t> in(all.size());
  for (auto _ : state) {
    auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
    auto written = a->write(all);
    // The writer waits for the answer before it comes, as the client does.
    auto answer = readLp(ConnectionRef(a), 1024);
    waitFor(readExactly(LPStreamRef(b.get()), in.data(), static_cast<int64_t>(in.size())));
    waitFor(written);
    waitFor(writeLp(ConnectionRef(b), answerFrame()));
    benchmark::DoNotOptimize(waitFor(answer));
    waitFor(a->close());
    waitFor(b->close());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_StreamWrite)->Arg(102400)->Name("BM_StreamWrite/100KiB");

std::vector<MultiAddress> fourAddrs() {
  std::vector<MultiAddress> v;
  for (const char* s : {"/ip4/203.0.113.7/tcp/4001", "/ip4/10.0.0.5/udp/4001/quic-v1", "/ip6/2001:db8::1/tcp/4001",
                        "/dns4/node.example.org/tcp/443/wss"})
    v.push_back(MultiAddress::init(std::string_view(s)).value());
  return v;
}

void BM_AutonatV2Codec(benchmark::State& state) {
  const auto msg = AutonatV2Msg::of(DialRequest{fourAddrs(), 0x0123456789abcdefULL});
  for (auto _ : state) {
    auto bytes = encode(msg);
    auto back = AutonatV2Msg::decode(bytes);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_AutonatV2Codec);

// The same description, read and written by the generic codec alone: the
// request as the one optional body of its message.
struct GenericRequest {
  std::vector<MultiAddress> addrs;
  uint64_t nonce = 0;
};
SVP_PROTOBUF(GenericRequest, pbField<1, ::zeze2r::PbMultiAddresses>("addrs", &GenericRequest::addrs),
             pbField<2, ::zeze2r::PbNonZero<fixed64>>("nonce", &GenericRequest::nonce));
struct GenericMsg {
  std::optional<GenericRequest> dialRequest;
};
SVP_PROTOBUF(GenericMsg, pbField<1, pembedded>("dialRequest", &GenericMsg::dialRequest));

void BM_GenericCodec(benchmark::State& state) {
  GenericMsg msg;
  msg.dialRequest = GenericRequest{fourAddrs(), 0x0123456789abcdefULL};
  for (auto _ : state) {
    auto bytes = protobuf_serialization::encode(msg);
    auto s = streams::unsafeMemoryInput(bytes);
    GenericMsg back;
    try {
      protobuf_serialization::readMessageInto(s, back);
    } catch (const serialization::SerializationError&) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_GenericCodec);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksAtInfoLevel(argc, argv); }
