#pragma once
// Fixtures of the stream, negotiation and transport tests: every test ends
// with the runtime's and this library's trackers balanced and no descriptor
// leaked; futures are awaited with a real-time bound; metric values are
// read back from the collectors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "metrics/runtime.hpp"
#include "orvane/orvane.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "zeze2r/stream/bridgestream.hpp"
#include "zeze2r/stream/bufferstream.hpp"
#include "zeze2r/stream/lpstream.hpp"

namespace p2ptest {

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;

// The tracker names of the peer-to-peer streams and transports.
inline std::vector<std::string> trackerNames() {
  return {"LPStream", "Connection", "BufferStream", "OrvaneStream", "zeze2r.tcptransport"};
}

class StreamTest : public httptest::LeakCheck {
 protected:
  StreamTest() : LeakCheck(trackerNames()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
};

// The value of `f`, driving the loop for at most `maxMs` of real time.
template <class T>
T await(const orvane::Future<T>& f, int maxMs = 30000) {
  httptest::loopUntil([&] { return f.finished(); }, maxMs);
  EXPECT_TRUE(f.finished()) << "still pending after " << maxMs << " ms";
  if constexpr (std::is_void_v<T>) f.read();
  else return f.read();
}

// "<ErrorName>: <message>" of a failed future, "cancelled", or "ok".
template <class T>
std::string outcome(const orvane::Future<T>& f, int maxMs = 30000) {
  httptest::loopUntil([&] { return f.finished(); }, maxMs);
  if (!f.finished()) return "pending";
  if (f.cancelled()) return "cancelled";
  if (f.failed()) return std::string(f.errorObject()->name()) + ": " + f.errorObject()->message();
  return "ok";
}

// Runs queued work without waiting for descriptors or timers.
inline void drain() {
  auto& d = orvane::getThreadDispatcher();
  for (int i = 0; i < 10000 && (d.callbacks.size() > 1 || !d.ticks.empty()); ++i) orvane::poll();
}

template <class C>
double valueOf(const C& collector, const metrics::LabelValues& labels) {
  const metrics::Series s = collector->series(labels);
  return s.empty() ? 0 : s[0].value;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Byte j of the test payload of length n: (7 j + n) mod 256, as the
// JavaScript peer makes it.
inline Bytes payload(size_t n) {
  Bytes p(n);
  for (size_t j = 0; j < n; ++j) p[j] = static_cast<uint8_t>(7 * j + n);
  return p;
}

// A read-only stream fed by the test; counts its reads.
class FedStream : public BufferStream {
 public:
  static Ref<FedStream> create() {
    Ref<FedStream> s(new FedStream());
    s->initStream();
    return s;
  }
  Future<int> readOnce(uint8_t* pbytes, int nbytes) override {
    ++reads;
    return BufferStream::readOnce(pbytes, nbytes);
  }
  int reads = 0;
};

// A stream whose writes are kept, each as one entry.
class CaptureStream : public BufferStream {
 public:
  static Ref<CaptureStream> create() {
    Ref<CaptureStream> s(new CaptureStream());
    s->initStream();
    return s;
  }
  Future<void> write(std::vector<uint8_t> msg) override {
    writes.push_back(std::move(msg));
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
  std::vector<Bytes> writes;
};

// The test clock for the span of a test body.
struct TestClock {
  TestClock() { orvane::detail::setTestClockForTesting(true); }
  ~TestClock() { orvane::detail::setTestClockForTesting(false); }
  void advance(orvane::Duration d) { orvane::detail::advanceTestClockForTesting(d); }
};

}  // namespace p2ptest
