// The whole upgrade against the protocol's own JavaScript node (its TCP
// transport, Noise and mplex or yamux), run by tests/interop/p2p_peer.mjs:
// multistream, Noise, multistream, then the muxer, with each side dialing.
// A hundred concurrent "/echo/1.0.0" streams each way echo their data,
// half-close ends each stream, resets reach the other side, the names of
// the peer's mplex channels arrive, and a message over 1 MiB (mplex) or
// over the 256 KiB window (yamux) crosses whole. For yamux: ping and
// GoAway from either side.

#include <gtest/gtest.h>

#include <set>

#include "js_peer.hpp"
#include "mux_fixture.hpp"
#include "protocols/noise_fixture.hpp"
#include "zeze2r/muxers/mplex/coder.hpp"
#include "zeze2r/muxers/mplex/lpchannel.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"
#include "zeze2r/transports/tcptransport.hpp"
#include "zeze2r/upgrademngrs/muxedupgrade.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";

class UpgradeInterop : public httptest::LeakCheck, public ::testing::WithParamInterface<std::string> {
 protected:
  UpgradeInterop()
      : LeakCheck([] {
          auto all = secureTrackerNames();
          all.push_back("YamuxStream");
          return all;
        }()) {}
  static void SetUpTestSuite() { metrics::initMetrics(); }
  NoiseRef noise = noiseFor(42);
  std::vector<std::string> names;  // of the channels the peer opened (mplex)
  MuxedUpgradeRef upgrader = [this] {
    MuxerProvider p = GetParam() == "yamux" ? MuxerProvider::init(
                                                  [](ConnectionRef c) {
                                                    const bool dialer = c->transportDir == Direction::Out;
                                                    return MuxerRef(Yamux::create(std::move(c), dialer).get());
                                                  },
                                                  YamuxCodec)
                                            : mplexProvider(orvane::seconds(300), orvane::seconds(300), 200);
    auto up = MuxedUpgrade::create({p}, {noise}, MultistreamSelect::create());
    up->ms->addHandler(LPProtocol::create({kEcho}, [this](ConnectionRef conn, std::string) -> Future<void> {
      if (auto* ch = dynamic_cast<LPChannel*>(conn.get())) names.push_back(ch->name);
      co_await orvane::raises<>();
      try {
        Bytes buf(64 * 1024);
        for (;;) {
          int n = co_await conn->readOnce(buf.data(), static_cast<int>(buf.size()));
          if (n == 0) break;
          co_await conn->write(Bytes(buf.begin(), buf.begin() + n));
        }
      } catch (const LPStreamError&) {
      }
    }));
    return up;
  }();
  TcpTransportRef tcp = TcpTransport::create({}, upgrader);
  PeerId ourId = PeerId::init(getPublicKey(noise->localPrivateKey).value()).value();

  void TearDown() override {
    await(tcp->stop());
    LeakCheck::TearDown();
  }
  static PeerId idOf(const JsPeer& js) {
    return PeerId::init(std::string_view(js.hello["peerId"].get<std::string>())).value();
  }
  MuxerRef dialJs(const JsPeer& js) {
    ConnectionRef raw = await(tcp->dial("", js.address()));
    return await(tcp->upgrade(raw, idOf(js)), 30000);
  }
  MuxerRef acceptJs(JsPeer& js, const json& cmd) {
    await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
    auto accepted = tcp->accept();
    json c = cmd;
    c["dial"] = toString(tcp->addrs[0]) + "/p2p/" + toString(ourId);
    js.command(c);
    ConnectionRef raw = await(accepted, 30000);
    return await(tcp->upgrade(raw, std::nullopt), 30000);
  }
  static std::string remotePeerOf(const MuxerRef& m) { return toString(m->connection->peerId); }
};

// The echo of `data` on a new "/echo/1.0.0" stream.
Future<Bytes> echoTrip(MuxerRef m, Bytes data, std::string name) {
  co_await orvane::raises<LPStreamError, MuxerError, MultiStreamError, orvane::CancelledError>();
  ConnectionRef s = co_await m->newStream(std::move(name));
  if (!co_await MultistreamSelect::select(s, std::string(kEcho))) co_return Bytes{};
  auto w = s->write(data);
  co_await s->close();
  Bytes got = co_await readToEnd(s);
  co_await w;
  co_return got;
}

TEST_P(UpgradeInterop, WeDialTheNodeAndOpenAHundredStreams) {
  JsPeer js({"node", "--muxer", GetParam()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  MuxerRef m = dialJs(js);
  EXPECT_EQ(remotePeerOf(m), js.hello["peerId"].get<std::string>());
  std::vector<Bytes> sent;
  std::vector<Future<Bytes>> trips;
  for (int i = 0; i < 100; ++i) {
    // One over 1 MiB (two mplex frames), one over the yamux window.
    const size_t n = i == 0 ? 1048577 : i == 1 ? 600 * 1024 : 100 + 37 * i;
    sent.push_back(payload(n));
    trips.push_back(echoTrip(m, sent.back(), "s" + std::to_string(i)));
  }
  size_t equal = 0;
  for (size_t i = 0; i < trips.size(); ++i) {
    const Bytes got = await(trips[i], 60000);
    EXPECT_EQ(got.size(), sent[i].size()) << i;
    equal += got == sent[i];
  }
  EXPECT_EQ(equal, 100u);
  std::multiset<size_t> echoedSizes;
  json big;
  for (int i = 0; i < 100; ++i) {
    const json e = js.next();
    if (e["event"] != "echoed") continue;
    echoedSizes.insert(e["bytes"].get<size_t>());
    if (e["bytes"] == 1048577) big = e;
  }
  EXPECT_EQ(echoedSizes.size(), 100u);
  EXPECT_EQ(echoedSizes.count(1048577), 1u);
  EXPECT_EQ(echoedSizes.count(600 * 1024), 1u);
  if (GetParam() == "mplex") {
    // Our 1 MiB + 1 message reached the peer as two frames.
    EXPECT_EQ(big["chunks"], (json{SplitChunkSize, 1048577 - SplitChunkSize})) << big.dump();
  }

  // The peer resets a stream that asks for it.
  ConnectionRef r = await(m->newStream());
  ASSERT_TRUE(await(MultistreamSelect::select(r, std::string(kEcho))));
  await(r->write(bytesOf("reset")));
  Bytes buf(8);
  std::string end = outcome(r->readOnce(buf.data(), 8));
  if (end == "ok") end = outcome(r->readOnce(buf.data(), 8));  // a 0 may come first
  EXPECT_EQ(end, "LPStreamResetError: Stream Reset!");
  await(r->close());

  // Our reset reaches the peer's reader.
  ConnectionRef q = await(m->newStream());
  ASSERT_TRUE(await(MultistreamSelect::select(q, std::string(kEcho))));
  await(q->write(bytesOf("hello")));
  Bytes five(5);
  await(readExactly(q, five.data(), 5));
  EXPECT_EQ(five, bytesOf("hello"));
  await(q->resetStream());
  EXPECT_EQ(js.next()["event"], "error");

  if (GetParam() == "yamux") {
    // The peer's ping is answered; its GoAway ends our muxer.
    js.command({{"ping", true}});
    EXPECT_EQ(js.next(), (json{{"event", "pinged"}, {"count", 1}}));
    js.command({{"hangup", true}});
    await(m->handler, 30000);
    EXPECT_TRUE(m->connection->closed());
  } else {
    await(m->close());
    await(m->handler);
  }
  EXPECT_EQ(js.next(), (json{{"event", "connection"}, {"status", "closed"}}));
}

TEST_P(UpgradeInterop, TheNodeDialsUsAndOpensAHundredStreams) {
  JsPeer js({"node", "--muxer", GetParam()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  MuxerRef m = acceptJs(js, {{"streams", 100}, {"size", 300000}});
  EXPECT_EQ(remotePeerOf(m), js.hello["peerId"].get<std::string>());
  EXPECT_EQ(js.next(), (json{{"event", "streams"}, {"count", 100}, {"equal", 100}, {"remotePeer", toString(ourId)}}));
  if (GetParam() == "mplex") {
    // The peer names each channel it opens (its own stream ids); the
    // names reach our side.
    std::set<std::string> expected;
    for (int i = 0; i < 100; ++i) expected.insert("i" + std::to_string(i));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  }
  // Our side ends the connection (yamux: GoAway); the peer sees it close.
  await(m->close());
  await(m->handler);
  EXPECT_EQ(js.next(), (json{{"event", "connection"}, {"status", "closed"}}));
}

INSTANTIATE_TEST_SUITE_P(Muxers, UpgradeInterop, ::testing::Values("mplex", "yamux"));

}  // namespace
