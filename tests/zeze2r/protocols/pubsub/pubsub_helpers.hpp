#pragma once
// What the tests need of a publishing node that the product has no use for:
// signing a message as its author, and counter readings.
#include <string>

#include "metrics/collectors.hpp"
#include "metrics/runtime.hpp"
#include "support/support.hpp"
#include "zeze2r/crypto/crypto.hpp"
#include "zeze2r/peerid.hpp"
#include "zeze2r/protocols/pubsub/rpc/message.hpp"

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

}  // namespace pubsubtest
