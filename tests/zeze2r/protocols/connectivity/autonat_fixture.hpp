#pragma once
// Switches on loopback TCP for the AutoNAT tests: a server node (with the
// v1 and v2 servers the test asks for), a client node with the v2
// dial-back protocol mounted, helpers for one raw exchange on a stream, and
// a closed port. Every test ends with the trackers balanced and no
// descriptor leaked.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../switch_fixture.hpp"
#include "zeze2r/protocols/connectivity/autonat/client.hpp"
#include "zeze2r/protocols/connectivity/autonat/server.hpp"
#include "zeze2r/protocols/connectivity/autonat/service.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/client.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/server.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/service.hpp"

namespace p2ptest {

namespace v1 = zeze2r::autonat;
namespace v2 = zeze2r::autonatv2;

// A loopback port nothing listens on (bound, then released).
inline uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline v2::AutonatV2Config testV2Config(uint64_t dialDataSize = 4096) {
  return {orvane::seconds(10), dialDataSize, orvane::seconds(10), true};
}

class AutonatFixture : public httptest::LeakCheck {
 protected:
  AutonatFixture() : LeakCheck(switchTrackerNames()) {}
  static void SetUpTestSuite() {
    metrics::initMetrics();
    (void)orvane::getThreadDispatcher();
  }
  std::vector<SwitchRef> started;

  SwitchRef node(uint8_t seed, std::vector<MultiAddress> addrs = {ma("/ip4/127.0.0.1/tcp/0")}, bool autonatV1 = false,
                 std::optional<v2::AutonatV2Config> v2server = std::nullopt) {
    auto b = nodeBuilder(seed, 160, "autonat-test/1.0", std::move(addrs));
    b->withWildcardResolver(false);
    if (autonatV1) b->withAutonat();
    if (v2server) b->withAutonatV2Server(*v2server);
    return b->build();
  }
  void start(const SwitchRef& sw) {
    await(sw->start());
    started.push_back(sw);
  }
  // `from` holds a connection to `to`.
  void connect(const SwitchRef& from, const SwitchRef& to) {
    await(from->connect(to->peerInfo()->peerId, to->peerInfo()->addrs, false, true, Direction::Out));
  }
  void TearDown() override {
    for (auto it = started.rbegin(); it != started.rend(); ++it) await((*it)->stop());
    started.clear();
    LeakCheck::TearDown();
  }
};

// One frame written on a fresh stream of `proto` and the frames answered
// until the server closes it.
inline std::vector<Bytes> exchangeFrames(const SwitchRef& from, const SwitchRef& to, const std::string& proto,
                                         const Bytes& payload, int64_t maxFrame = 1 << 16) {
  ConnectionRef s = await(from->dial(to->peerInfo()->peerId, proto));
  await(writeLp(s, payload));
  std::vector<Bytes> frames;
  for (;;) {
    auto f = readLp(s, maxFrame);
    if (outcome(f) != "ok") break;
    frames.push_back(f.read());
  }
  await(s->close());
  return frames;
}

}  // namespace p2ptest

namespace p2ptest {

// What a scripted v2 server answers a DialRequest with.
enum class LiarMode {
  OkWithoutDialBack,  // Ok / index 0 / dial Ok, nothing dialled
  OkWithoutIndex,     // Ok / no index / dial Ok
  Empty,              // an empty frame (kind notSet)
  TwoDataRequests,    // a DialDataRequest, then another after the data
  TooMuchData,        // a DialDataRequest for 102401 bytes
  Silent,             // reads the request, never answers
};

struct Liar {
  LiarMode mode;
  int requests = 0;
  Future<void> release = orvane::newFuture<void>();  // ends a silent answer
};

inline Future<void> liarServe(Liar* liar, ConnectionRef conn) {
  co_await orvane::raises<orvane::CancelledError>();
  try {
    std::vector<uint8_t> frame = co_await readLp(conn, 1024);
    ++liar->requests;
    auto okResp = [](std::optional<uint32_t> idx) {
      return v2::encode(v2::AutonatV2Msg::of(v2::DialResponse{v2::ResponseStatus::Ok, idx, v2::DialStatus::Ok}));
    };
    switch (liar->mode) {
      case LiarMode::OkWithoutDialBack: co_await writeLp(conn, okResp(0u)); break;
      case LiarMode::OkWithoutIndex: co_await writeLp(conn, okResp(std::nullopt)); break;
      case LiarMode::Empty: co_await writeLp(conn, Bytes{}); break;
      case LiarMode::TwoDataRequests: {
        auto req = v2::encode(v2::AutonatV2Msg::of(v2::DialDataRequest{0, 2048}));
        co_await writeLp(conn, req);
        for (int i = 0; i < 2; ++i) (void)co_await readLp(conn, 5000);
        co_await writeLp(conn, req);
        break;
      }
      case LiarMode::TooMuchData:
        co_await writeLp(conn, v2::encode(v2::AutonatV2Msg::of(v2::DialDataRequest{0, 102401})));
        break;
      case LiarMode::Silent: co_await liar->release; break;
    }
  } catch (const results::CatchableError&) {
  }
  co_await conn->close();
}

inline LPProtocolRef liarProtocol(Liar* liar) {
  return LPProtocol::create({v2::DialRequestCodec},
                            [liar](ConnectionRef conn, std::string) { return liarServe(liar, std::move(conn)); });
}

}  // namespace p2ptest
