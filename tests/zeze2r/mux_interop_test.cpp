// mplex and yamux against the protocol's own JavaScript muxers, run by
// tests/interop/p2p_peer.mjs over raw loopback TCP connections of our TCP
// transport: 100 concurrent streams each way echo their data, half-close
// ends each stream, a reset reaches the other side, and a message over
// 1 MiB (mplex) or over the 256 KiB window (yamux) crosses whole.

#include <gtest/gtest.h>

#include <set>

#include "js_peer.hpp"
#include "mux_fixture.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/muxers/yamux/yamux.hpp"
#include "zeze2r/transports/tcptransport.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

class MuxInterop : public MuxTest, public ::testing::WithParamInterface<std::string> {
 protected:
  TcpTransportRef tcp = TcpTransport::create({}, orvane::makeRef<Upgrade>());
  void TearDown() override {
    await(tcp->stop());
    MuxTest::TearDown();
  }
  MuxerRef muxerOver(ConnectionRef conn, bool dialer) {
    if (GetParam() == "yamux") return Yamux::create(std::move(conn), dialer);
    return Mplex::create(std::move(conn), orvane::seconds(300), orvane::seconds(300), 200);
  }
};

// Writes `data`, half-closes, reads until the end; the bytes read.
Future<Bytes> roundTrip(MuxerRef m, Bytes data) {
  co_await orvane::raises<LPStreamError, MuxerError, orvane::CancelledError>();
  ConnectionRef s = co_await m->newStream("");
  auto w = s->write(data);
  co_await s->close();
  Bytes got = co_await readToEnd(s);
  co_await w;
  co_return got;
}

TEST_P(MuxInterop, WeDialAndOpenAHundredStreams) {
  JsPeer js({"mux", "--muxer", GetParam()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  ConnectionRef conn = await(tcp->dial("", js.address()));
  MuxerRef m = muxerOver(conn, true);
  m->streamHandler = echoUntilEnd;
  m->handler = m->handle();
  std::vector<Bytes> sent;
  std::vector<Future<Bytes>> trips;
  for (int i = 0; i < 100; ++i) {
    // One over 1 MiB (two mplex frames), one over the yamux window.
    const size_t n = i == 0 ? 1048577 : i == 1 ? 600 * 1024 : 100 + 37 * i;
    sent.push_back(payload(n));
    trips.push_back(roundTrip(m, sent.back()));
  }
  size_t equal = 0;
  for (size_t i = 0; i < trips.size(); ++i) {
    const Bytes got = await(trips[i], 60000);
    EXPECT_EQ(got.size(), sent[i].size()) << i;
    equal += got == sent[i];
  }
  EXPECT_EQ(equal, 100u);
  int echoed = 0;
  std::multiset<size_t> echoedSizes;
  for (int i = 0; i < 100; ++i) {
    const json e = js.next();
    if (e["event"] != "echoed") continue;
    ++echoed;
    echoedSizes.insert(e["bytes"].get<size_t>());
  }
  EXPECT_EQ(echoedSizes.count(1048577), 1u);
  EXPECT_EQ(echoedSizes.count(600 * 1024), 1u);
  EXPECT_EQ(echoed, 100);
  // A stream the peer resets.
  ConnectionRef r = await(m->newStream());
  await(r->write(bytesOf("reset")));
  // A read waiting when the reset comes may end with 0 first.
  Bytes buf(8);
  std::string end = outcome(r->readOnce(buf.data(), 8));
  if (end == "ok") end = outcome(r->readOnce(buf.data(), 8));
  EXPECT_EQ(end, "LPStreamResetError: Stream Reset!");
  await(r->close());
  await(m->close());
  await(m->handler);
}

TEST_P(MuxInterop, TheyDialAndOpenAHundredStreams) {
  JsPeer js({"mux", "--muxer", GetParam()});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  auto accepted = tcp->accept();
  js.command({{"dial", toString(tcp->addrs[0])}, {"streams", 100}, {"size", 300000}});
  ConnectionRef conn = await(accepted);
  MuxerRef m = muxerOver(conn, false);
  m->streamHandler = echoUntilEnd;
  m->handler = m->handle();
  EXPECT_EQ(js.next(), (json{{"event", "streams"}, {"count", 100}, {"equal", 100}}));
  await(m->close());
  await(m->handler);
}

INSTANTIATE_TEST_SUITE_P(Muxers, MuxInterop, ::testing::Values("mplex", "yamux"));

}  // namespace
