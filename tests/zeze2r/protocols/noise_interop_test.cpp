// The Noise channel against the protocol's own JavaScript Noise package
// over loopback TCP after multistream "/noise" (tests/interop/p2p_peer.mjs,
// scenario "noise"): our side as initiator and as responder, the peer with
// a secp256k1 identity and a payload extension field we do not read, and a
// 1 MiB echo across the 65487-byte chunk boundary.

#include <gtest/gtest.h>

#include "../js_peer.hpp"
#include "noise_fixture.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/transports/tcptransport.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

// 1 MiB is 1,048,576 bytes, which is 16 full chunks of 65487 bytes plus 784 bytes, so one echo
// covers both full frames and a short last one.
constexpr size_t kEcho = size_t(1) << 20;

class NoiseInterop : public SecureTest {
 protected:
  TcpTransportRef tcp = TcpTransport::create({}, orvane::makeRef<Upgrade>());
  NoiseRef noise = noiseFor(11);
  // Derived from `noise`, so it must stay declared after it: members are initialised in
  // declaration order.
  PeerId ourId = PeerId::init(getPublicKey(noise->localPrivateKey).value()).value();
  void TearDown() override {
    await(tcp->stop());
    SecureTest::TearDown();
  }
};

PeerId idOf(const json& hello) { return PeerId::init(std::string_view(hello["peerId"].get<std::string>())).value(); }

// Echoes `total` bytes back as they come.
Future<void> echo(ConnectionRef s, size_t total) {
  // 65536 bytes is more than the largest plaintext of one frame (65487), so a single read can take
  // a whole message.
  Bytes buf(1 << 16);
  size_t seen = 0;
  while (seen < total) {
    Future<int> r = s->readOnce(buf.data(), static_cast<int>(buf.size()));
    const int n = co_await r;
    // A zero-length read ends the loop early, so the echo may return fewer than `total` bytes
    // without an error.
    if (n == 0) break;
    seen += static_cast<size_t>(n);
    // Only the `n` bytes just read are copied into the write, which leaves `buf` free for the next
    // read.
    Future<void> w = s->write(Bytes(buf.begin(), buf.begin() + n));
    co_await w;
  }
}

TEST_F(NoiseInterop, OurInitiatorWithTheirResponder) {
  JsPeer js({"noise"});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  const PeerId theirs = idOf(js.hello);
  ConnectionRef conn = await(tcp->dial("", js.address()));
  EXPECT_EQ(await(MultistreamSelect::select(conn, std::vector<std::string>{"/noise"})), "/noise");
  ConnectionRef sconn = await(noise->secure(conn, theirs));
  EXPECT_EQ(sconn->peerId, theirs);
  EXPECT_EQ(js.next(), (json{{"event", "secured"}, {"remotePeer", toString(ourId)}}));
  const Bytes m = payload(kEcho);
  // The write is started but not awaited until the echo has been read. Waiting for it first could
  // stall both ends once the buffers between them fill with unread data.
  auto sent = sconn->write(m);
  Bytes back(kEcho);
  await(readExactly(sconn, back.data(), static_cast<int64_t>(back.size())));
  await(sent);
  EXPECT_EQ(back, m);
  auto* nc = static_cast<NoiseConnection*>(sconn.get());
  // The nonce counter goes up by one per sealed frame, so the rounded-up division gives the frame
  // count: 17 for 1 MiB.
  EXPECT_EQ(nc->writeCs.n, (kEcho + MaxPlainSize - 1) / MaxPlainSize);
  await(sconn->close());
  EXPECT_TRUE(conn->closed());
  // Closing wipes both keys to zeros; `nc` is still valid here because `sconn` keeps the
  // connection alive.
  EXPECT_EQ(nc->writeCs.k, NoiseKey{});
  EXPECT_EQ(nc->readCs.k, NoiseKey{});
}

TEST_F(NoiseInterop, OurResponderWithTheirInitiator) {
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  JsPeer js({"noise"});
  const PeerId theirs = idOf(js.hello);
  auto accepted = tcp->accept();
  // Listening on port 0 lets the system choose the port, so the address to dial is read from
  // `addrs` after the start.
  js.command({{"dial", toString(tcp->addrs[0])}, {"peer", toString(ourId)}, {"echo", kEcho}});
  ConnectionRef conn = await(accepted);
  EXPECT_EQ(await(MultistreamSelect::handle(conn, std::vector<std::string>{"/noise"})), "/noise");
  // With no expected peer, the remote id comes from the handshake itself and is compared with the
  // peer's own hello below.
  ConnectionRef sconn = await(noise->secure(conn, std::nullopt));
  EXPECT_EQ(sconn->peerId, theirs);
  EXPECT_EQ(js.next(), (json{{"event", "secured"}, {"remotePeer", toString(ourId)}}));
  await(echo(sconn, kEcho));
  EXPECT_EQ(js.next(), (json{{"event", "echoed"}, {"equal", true}}));
  await(sconn->close());
}

TEST_F(NoiseInterop, AnEd25519IdentityIsRefused) {
  JsPeer js({"noise", "--key", "ed25519"});
  ConnectionRef conn = await(tcp->dial("", js.address()));
  EXPECT_EQ(await(MultistreamSelect::select(conn, std::vector<std::string>{"/noise"})), "/noise");
  // No peer id is expected here either, so the refusal comes from decoding the key and not from an
  // id mismatch.
  EXPECT_EQ(outcome(noise->secure(conn, std::nullopt)),
            "NoiseHandshakeError: Failed to decode remote public key. (initiator: true)");
  await(conn->close());
}

TEST_F(NoiseInterop, TheirInitiatorExpectingAnotherPeerFails) {
  // They dial expecting another identity: their side refuses after our
  // message 2; ours sees the connection end.
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  JsPeer js({"noise"});
  // Seed 12 gives a valid identity that differs from the fixture's, which uses seed 11.
  const PeerId other = PeerId::init(getPublicKey(noiseFor(12)->localPrivateKey).value()).value();
  auto accepted = tcp->accept();
  js.command({{"dial", toString(tcp->addrs[0])}, {"peer", toString(other)}, {"echo", 1}});
  ConnectionRef conn = await(accepted);
  EXPECT_EQ(await(MultistreamSelect::handle(conn, std::vector<std::string>{"/noise"})), "/noise");
  const std::string o = outcome(noise->secure(conn, std::nullopt));
  // Matching the prefix accepts whichever stream error reports the end, such as LPStreamEOFError
  // or LPStreamClosedError.
  EXPECT_TRUE(o.starts_with("LPStream")) << o;
  EXPECT_EQ(js.next()["event"], "error");
  await(conn->close());
}

}  // namespace
