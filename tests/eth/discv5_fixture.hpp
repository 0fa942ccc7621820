#pragma once
// Discovery test rigs: an in-process network that carries datagrams between
// services (no sockets), a scripted peer that speaks the wire protocol by
// hand so a test decides every answer, and the guard that fails a test on
// any datagram to a non-loopback address.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "eth/p2p/discoveryv5/protocol.hpp"
#include "metrics/runtime.hpp"
#include "orvane/loop.hpp"
#include "orvane/timer.hpp"

namespace discv5test {

namespace enr = eth::enr;
using namespace eth::discv5;

inline orvane::IpAddress loopbackIp() { return enr::ipv4({127, 0, 0, 1}); }

inline enr::PrivateKey keyN(uint32_t n) {
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x33;
  b[28] = static_cast<uint8_t>(n >> 24);
  b[29] = static_cast<uint8_t>(n >> 16);
  b[30] = static_cast<uint8_t>(n >> 8);
  b[31] = static_cast<uint8_t>(n);
  return enr::PrivateKey::fromRaw(b).value();
}

template <class C>
double valueOf(const C& collector, const metrics::LabelValues& labels = {}) {
  const metrics::Series s = collector->series(labels);
  return s.empty() ? 0 : s[0].value;
}

// Drives the loop until `done` holds or `maxMs` passes.
template <class F>
void loopUntil(F done, int maxMs = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  orvane::Future<void> tick;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!tick || tick.finished()) tick = orvane::sleepAsync(orvane::milliseconds(5));
    orvane::poll();
  }
  while (tick && !tick.finished()) orvane::poll();
}

template <class T>
T await(const orvane::Future<T>& f, int maxMs = 30000) {
  loopUntil([&] { return f.finished(); }, maxMs);
  EXPECT_TRUE(f.finished());
  if constexpr (std::is_void_v<T>) f.read();
  else return f.read();
}

inline void sleepMs(int ms) { await(orvane::sleepAsync(orvane::milliseconds(ms)), ms + 30000); }

// Runs the loop until a timer armed now for `at` has fired. Expired timers
// run in the order of their deadlines, so every timer due before `at` has
// fired too.
inline void runUntil(orvane::Moment at) {
  auto fired = std::make_shared<bool>(false);
  orvane::setTimer(at, orvane::closure([fired](void*) { *fired = true; }));
  loopUntil([&] { return *fired; }, 60000);
  EXPECT_TRUE(*fired);
}

// Every address a test sends to is on the loopback range.
inline void installLoopbackGuard() {
  setSendGuard([](const Address& a) {
    const bool loop = a.ip.family == orvane::AddressFamily::IPv4
                          ? a.ip.bytes[0] == 127
                          : a.ip.bytes == std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (!loop) ADD_FAILURE() << "datagram to a non-loopback address " << toString(a);
    return loop;
  });
}

// The in-process network: 127.0.0.1 with one port per node. Like a socket
// read, one datagram is delivered per turn of the loop, so a task woken by
// one datagram runs before the next arrives.
struct MemNet {
  struct InFlight {
    Address from, to;
    std::vector<uint8_t> data;
  };
  std::map<uint16_t, std::weak_ptr<Protocol>> services;
  std::map<uint16_t, std::function<void(const Address&, std::vector<uint8_t>)>> others;
  std::deque<InFlight> inFlight;
  bool pumping = false;
  size_t datagrams = 0;
  bool dropAll = false;

  ~MemNet() { pumpOwner.reset(); }
  std::shared_ptr<MemNet*> pumpOwner = std::make_shared<MemNet*>(this);

  void post(const Address& from, const Address& to, std::vector<uint8_t> data) {
    inFlight.push_back({from, to, std::move(data)});
    if (!pumping) schedule();
  }
  void schedule() {
    pumping = true;
    std::weak_ptr<MemNet*> weak = pumpOwner;
    orvane::internalCallTick(orvane::closure([weak](void*) {
      auto owner = weak.lock();
      if (!owner) return;
      MemNet* net = *owner;
      if (net->inFlight.empty()) {
        net->pumping = false;
        return;
      }
      InFlight f = std::move(net->inFlight.front());
      net->inFlight.pop_front();
      net->deliver(f.from, f.to, std::move(f.data));
      net->schedule();
    }));
  }

  void deliver(const Address& from, const Address& to, std::vector<uint8_t> data) {
    if (dropAll) return;
    if (auto it = services.find(to.port); it != services.end()) {
      if (ProtocolRef p = it->second.lock()) receive(p, from, data);
    } else if (auto ot = others.find(to.port); ot != others.end()) {
      ot->second(from, std::move(data));
    }
  }
};

// A service can outlive the network of its test by the requests it still
// waits on; what it sends then goes nowhere.
class MemLayer : public DatagramLayer {
 public:
  MemLayer(MemNet* net, Address self) : net_(net->pumpOwner), self_(self) {}
  void send(const Address& to, std::vector<uint8_t> data) override {
    auto owner = net_.lock();
    if (!owner) return;
    MemNet* net = *owner;
    ++net->datagrams;
    net->post(self_, to, std::move(data));
  }

 private:
  std::weak_ptr<MemNet*> net_;
  Address self_;
};

// Short time-outs and no ping-backs: in-process services answer at once.
inline const DiscoveryConfig kFast = [] {
  DiscoveryConfig c = defaultDiscoveryConfig;
  c.responseTimeout = orvane::milliseconds(1000);
  c.handshakeTimeout = orvane::milliseconds(1000);
  c.pingBackMax = 0;
  return c;
}();

inline ProtocolRef makeService(MemNet& net, uint32_t seed, uint16_t port,
                               DiscoveryConfig config = defaultDiscoveryConfig, std::vector<Record> bootstrap = {},
                               Clock clock = {}) {
  NewProtocolArgs a;
  a.privKey = keyN(seed);
  a.enrIp = loopbackIp();
  a.udpPort = port;
  a.bindPort = port;
  a.bindIp = loopbackIp();
  a.config = config;
  a.rng = orvane::newHmacDrbg();
  a.bootstrapRecords = std::move(bootstrap);
  a.layer = std::make_shared<MemLayer>(&net, Address{loopbackIp(), port});
  a.clock = std::move(clock);
  ProtocolRef d = newProtocol(std::move(a));
  net.services[port] = d;
  return d;
}

// A node that speaks the wire protocol by hand: it answers undecryptable
// packets with WHOAREYOU, completes handshakes, and hands every decoded
// message to the test, which chooses the answer.
struct ScriptedPeer {
  MemNet* net;
  Codec codec;
  Address address;
  orvane::HmacDrbgContext rng = orvane::newHmacDrbg();
  struct Got {
    Address from;
    NodeId srcId;
    Message message;
  };
  std::deque<Got> messages;
  std::vector<std::vector<uint8_t>> raw;  // every datagram received
  bool challenge = true;                  // answer undecryptable packets
  bool ignorePings = false;               // drop PING requests (pings back)

  ScriptedPeer(MemNet& n, uint32_t seed, uint16_t port) : net(&n), address{loopbackIp(), port} {
    codec.privKey = keyN(seed);
    codec.localNode = localFromRecord(enr::init(1, codec.privKey, loopbackIp(), {}, port).value());
    codec.sessions = Sessions(64);
    n.others[port] = [this](const Address& from, std::vector<uint8_t> data) { onDatagram(from, std::move(data)); };
  }
  ScriptedPeer(const ScriptedPeer&) = delete;

  DiscoveryNodeRef node() const { return toNode(*codec.localNode); }

  void onDatagram(const Address& from, std::vector<uint8_t> data) {
    raw.push_back(data);
    auto p = decodePacket(codec, from, data);
    if (!p) return;
    if (p->flag == Flag::OrdinaryMessage && !p->messageOpt) {
      if (!challenge) return;
      auto w = encodeWhoareyouPacket(rng, codec, p->srcId, from, p->requestNonce, 0, std::nullopt);
      sendRaw(from, w.value());
    } else if (p->flag == Flag::OrdinaryMessage) {
      if (ignorePings && p->messageOpt->kind == MessageKind::ping) return;
      messages.push_back({from, p->srcId, *p->messageOpt});
    } else if (p->flag == Flag::HandshakeMessage) {
      messages.push_back({from, p->srcIdHs, p->message});
    }
  }
  void sendRaw(const Address& to, std::vector<uint8_t> data) { net->post(address, to, std::move(data)); }
  // Sends a message body under the session with (id, to).
  void reply(const NodeId& id, const Address& to, const std::vector<uint8_t>& body) {
    sendRaw(to, encodeMessagePacket(rng, codec, id, to, body).value().bytes);
  }
  bool waitMessage(int maxMs = 20000) {
    loopUntil([&] { return !messages.empty(); }, maxMs);
    return !messages.empty();
  }
  Got next() {
    Got g = messages.front();
    messages.pop_front();
    return g;
  }
};

inline int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

inline bool balanced(const char* name) {
  const orvane::TrackerCounter c = orvane::getTrackerCounter(name);
  return c.opened == c.closed;
}

// Metrics exist before the modules declare theirs; the loopback guard is on.
// Every test ends with no service, socket or descriptor left behind.
class Discv5Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { metrics::initMetrics(); }
  void SetUp() override {
    installLoopbackGuard();
    loopUntil([] { return false; }, 1);  // the loop's own descriptors exist from here on
    fdsBefore_ = openDescriptors();
  }
  // Requests still waiting for answers end at their time-outs; their tasks
  // hold the services until then.
  void TearDown() override {
    loopUntil([] { return balanced(protocolTracker) && balanced("datagram.transport"); }, 30000);
    for (const char* name : {protocolTracker, "datagram.transport"}) {
      const orvane::TrackerCounter c = orvane::getTrackerCounter(name);
      EXPECT_EQ(c.opened, c.closed) << "tracker " << name;
    }
    EXPECT_EQ(openDescriptors(), fdsBefore_) << "descriptors leaked";
    setSendGuard({});
  }
  int fdsBefore_ = 0;
};

}  // namespace discv5test
