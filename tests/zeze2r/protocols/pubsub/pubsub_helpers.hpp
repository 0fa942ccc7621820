#pragma once
// What the tests need of a publishing node that the product has no use for:
// signing a message as its author, counter readings, and a send stream
// that keeps what is written to it.
#include <string>
#include <vector>

#include "metrics/collectors.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"
#include "zeze2r/stream/bufferstream.hpp"

namespace pubsubtest {

// A fixed secp256k1 key from one repeated byte.
inline zeze2r::PrivateKey fixedKey(uint8_t fill) {
  std::vector<uint8_t> raw(32, fill);
  return zeze2r::PrivateKey::fromRaw(raw).value();
}

inline zeze2r::PeerId peerOf(const zeze2r::PrivateKey& key) {
  return zeze2r::PeerId::init(zeze2r::getPublicKey(key).value()).value();
}

// Signs as the author; with `withKey` the key field carries the public key.
inline void signMessage(zeze2r::pubsub::Message& m, const zeze2r::PrivateKey& key, bool withKey = false) {
  m.signature = zeze2r::sign(key, zeze2r::pubsub::signedBytes(m)).value().data;
  if (withKey) m.key = zeze2r::getBytes(zeze2r::getPublicKey(key).value()).value();
}

// Registers the process's metrics once, before the first is declared.
struct MetricsOnce {
  MetricsOnce() { metrics::initMetrics(); }
};
inline const MetricsOnce metricsOnce;

inline double counterValue(const std::shared_ptr<metrics::Counter>& c, const metrics::LabelValues& labels = {}) {
  auto s = c->series(labels);
  return s.empty() ? 0.0 : s.front().value;
}

inline double gaugeValue(const std::shared_ptr<metrics::Gauge>& g, const metrics::LabelValues& labels = {}) {
  auto s = g->series(labels);
  return s.empty() ? 0.0 : s.front().value;
}

// A send stream that keeps every frame written to it; while `stalled`,
// the writes stay pending until release().
class StallStream : public zeze2r::BufferStream {
 public:
  static orvane::Ref<StallStream> create() {
    orvane::Ref<StallStream> s(new StallStream());
    s->dir = zeze2r::Direction::Out;
    s->transportDir = zeze2r::Direction::Out;
    s->initStream();
    return s;
  }
  orvane::Future<void> write(std::vector<uint8_t> msg) override {
    writes.push_back(std::move(msg));
    auto f = orvane::newFuture<void>();
    if (stalled) pending.push_back(f);
    else orvane::complete(f);
    return f;
  }
  void release() {
    stalled = false;
    for (auto& f : pending)
      if (!f.finished()) orvane::complete(f);
    pending.clear();
  }
  std::vector<std::vector<uint8_t>> writes;
  std::vector<orvane::Future<void>> pending;
  bool stalled = true;
};

// A send stream that keeps the shared buffers it is given, as a stream
// that queues them until the wire takes them would; plain writes are
// recorded as StallStream records them.
class HoldStream : public StallStream {
 public:
  static orvane::Ref<HoldStream> create() {
    orvane::Ref<HoldStream> s(new HoldStream());
    s->dir = zeze2r::Direction::Out;
    s->transportDir = zeze2r::Direction::Out;
    s->stalled = false;
    s->initStream();
    return s;
  }
  orvane::Future<void> writeShared(const zeze2r::SharedBuffer& msg) override {
    held.push_back(msg);
    auto f = orvane::newFuture<void>();
    orvane::complete(f);
    return f;
  }
  std::vector<zeze2r::SharedBuffer> held;
};

}  // namespace pubsubtest
