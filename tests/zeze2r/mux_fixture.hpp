#pragma once
// Fixtures of the muxer tests: the stream fixtures' leak check with the
// channel classes' trackers, and a raw peer that speaks frames by hand on
// one end of a bridged pair.

#include "stream_fixture.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/stream/orvanestream.hpp"

namespace p2ptest {

inline std::vector<std::string> muxTrackerNames() { return {"LPChannel", "YamuxStream"}; }

class MuxTest : public httptest::LeakCheck {
 protected:
  MuxTest()
      : LeakCheck([] {
          auto all = trackerNames();
          for (auto& n : muxTrackerNames()) all.push_back(n);
          return all;
        }()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
};

// A connected loopback TCP pair (dialled end, accepted end): socket buffers
// between the two, where a bridged pair holds one chunk.
inline std::pair<ConnectionRef, ConnectionRef> tcpPair() {
  auto srv = orvane::createStreamServer(orvane::initTAddress("127.0.0.1", 0));
  auto a = orvane::accept(srv);
  auto c = await(orvane::connect(orvane::localAddress(srv)));
  auto s = await(a);
  await(orvane::closeWait(srv));
  return {OrvaneStream::init(c, Direction::Out, orvane::ZeroDuration),
          OrvaneStream::init(s, Direction::In, orvane::ZeroDuration)};
}

// Reads `s` until the peer's end; the bytes read.
inline Future<Bytes> readToEnd(ConnectionRef s) {
  co_await orvane::raises<LPStreamError, orvane::CancelledError>();
  Bytes got;
  Bytes buf(64 * 1024);
  try {
    for (;;) {
      int n = co_await s->readOnce(buf.data(), static_cast<int>(buf.size()));
      if (n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
  } catch (const LPStreamRemoteClosedError&) {
    // The end came with the last bytes.
  }
  co_return got;
}

// A stream handler that echoes what it reads until the peer half-closes,
// then half-closes too.
inline Future<void> echoUntilEnd(ConnectionRef c) {
  co_await orvane::raises<>();
  try {
    Bytes buf(64 * 1024);
    for (;;) {
      int n = co_await c->readOnce(buf.data(), static_cast<int>(buf.size()));
      if (n == 0) break;
      co_await c->write(Bytes(buf.begin(), buf.begin() + n));
    }
  } catch (const LPStreamError&) {
  }
  co_await c->close();
}

// The bytes of hex digits written in groups with spaces between.
inline Bytes hexBytes(std::string_view hex) {
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  return utils::hexToSeqByte(digits);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace p2ptest
