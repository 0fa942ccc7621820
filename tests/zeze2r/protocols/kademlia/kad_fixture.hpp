#pragma once
// Switches with a mounted Kademlia DHT for the DHT tests (built as the
// switch tests build theirs, plus the builder's DHT option), scripted
// responders on "/ipfs/kad/1.0.0", and metric readers.

#include <memory>
#include <string>
#include <vector>

#include "../../switch_fixture.hpp"
#include "orvane/combinators.hpp"
#include "zeze2r/protocols/kademlia/find.hpp"
#include "zeze2r/protocols/kademlia/kademlia.hpp"
#include "zeze2r/protocols/kademlia/kademlia_metrics.hpp"
#include "zeze2r/protocols/kademlia/rpc.hpp"

namespace kadtest {

using namespace p2ptest;
using namespace zeze2r::kademlia;
using KadType = zeze2r::kademlia::MessageType;

struct KadNode {
  SwitchRef sw;
  KadDHTRef kad;
  PeerId id() const { return sw->peerInfo()->peerId; }
};

inline KadDHTConfig testConfig() {
  KadDHTConfig c = defaultKadDHTConfig();
  c.timeout = orvane::seconds(10);
  return c;
}

inline KadNode kadNode(uint8_t seed, KadDHTConfig config = testConfig(), KadMode mode = KadMode::Server,
                       std::vector<std::pair<PeerId, std::vector<MultiAddress>>> bootstrap = {}) {
  auto b = nodeBuilder(seed, 100, "svp-kad-test/1.0");
  b->withKademlia(KadInfo{std::move(config), std::move(bootstrap), mode});
  SwitchRef sw = b->build();
  return KadNode{sw, b->kadDHT};
}

inline double counter(const std::shared_ptr<metrics::Counter>& c, const std::string& label = "") {
  auto s = label.empty() ? c->series({}) : c->series({label});
  return s.empty() ? 0 : s[0].value;
}

// The sum of a histogram's samples under one label value.
inline double histogramSum(const std::shared_ptr<metrics::Histogram>& h, const std::string& label) {
  for (const auto& m : h->series({label}))
    if (m.name.ends_with("_sum")) return m.value;
  return 0;
}

// A responder that reads each request, counts it, waits for `release` and
// answers with `reply`.
struct Script {
  int requests = 0;
  orvane::Ref<orvane::AsyncEvent> release = orvane::newAsyncEvent();
  std::vector<uint8_t> reply;
};

inline orvane::Future<void> scriptedServe(std::shared_ptr<Script> s, ConnectionRef conn) {
  co_await orvane::raises<orvane::CancelledError>();
  try {
    for (;;) {
      (void)co_await readLp(conn, KadMaxMsgSize);
      s->requests += 1;
      co_await s->release->wait();
      co_await writeLp(conn, s->reply);
    }
  } catch (const results::CatchableError&) {
  }
  co_await orvane::noCancel(conn->close());
}

inline LPProtocolRef scriptedProtocol(const std::shared_ptr<Script>& s) {
  return LPProtocol::create({KadCodec}, [s](ConnectionRef conn, std::string) { return scriptedServe(s, conn); });
}

inline Message findNodeReply() {
  Message m;
  m.msgType = KadType::findNode;
  return m;
}

}  // namespace kadtest
