// Outside input of the peer streams: the bytes a peer sends to either role
// of multistream-select and to the length-prefixed reads after it. The
// first byte picks the role (bit 0: initiator; bit 1: a responder that
// skips the header), the second the size of the pieces the bytes arrive
// in; the rest is what the peer sends.

#include <cstdint>
#include <string>
#include <vector>

#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/multistream.hpp"

using namespace zeze2r;

namespace {

// The peer's bytes come in through pushData; what this side writes is
// dropped.
struct Peer final : BufferStream {
  static Ref<Peer> create() {
    Ref<Peer> p(new Peer());
    p->initStream();
    return p;
  }
  Future<void> write(std::vector<uint8_t>) override {
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
};

Future<void> feed(Ref<Peer> s, std::vector<uint8_t> data, size_t step) {
  try {
    for (size_t at = 0; at < data.size(); at += step) {
      const size_t n = std::min(step, data.size() - at);
      co_await s->pushData(std::vector<uint8_t>(data.begin() + at, data.begin() + at + n));
    }
    co_await s->pushEof();
  } catch (const LPStreamError&) {
  }
}

Future<void> negotiate(Ref<Peer> s, uint8_t mode) {
  try {
    if (mode & 1) {
      std::vector<std::string> protos = {"/a/1.0.0", "/b/1.0.0"};
      Future<std::string> selected = MultistreamSelect::select(ConnectionRef(s), std::move(protos));
      (void)co_await selected;
    } else {
      std::vector<Matcher> matchers = {[](const std::string& p) { return p.starts_with("/pre/"); }};
      std::vector<std::string> protos = {"/a/1.0.0"};
      Future<std::string> handled =
          MultistreamSelect::handle(ConnectionRef(s), std::move(protos), std::move(matchers), (mode & 2) != 0);
      const std::string got = co_await handled;
      if (got.empty()) co_return;
    }
    for (;;) {
      Future<std::vector<uint8_t>> msg = readLp(ConnectionRef(s), 4096);
      (void)co_await msg;
    }
  } catch (const LPError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool metricsReady = (metrics::initMetrics(), true);
  (void)metricsReady;
  if (size < 2) return 0;
  auto s = Peer::create();
  const size_t step = size_t(data[1] % 64) + 1;
  auto fed = feed(s, std::vector<uint8_t>(data + 2, data + size), step);
  auto done = negotiate(s, data[0]);
  orvane::pollFor(done);
  orvane::pollFor(s->close());
  orvane::pollFor(fed);
  for (int i = 0; i < 16 && orvane::getThreadDispatcher().callbacks.size() > 1; ++i) orvane::poll();
  return 0;
}
