// Multistream-select and length-prefixed messages against the protocol's
// own JavaScript packages (multistream-select, it-length-prefixed, its TCP
// transport), run by tests/interop/p2p_peer.mjs on loopback over raw TCP
// connections of our TCP transport.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "js_peer.hpp"
#include "stream_fixture.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/transports/tcptransport.hpp"

using namespace p2ptest;
using json = nlohmann::json;

namespace {

class Interop : public StreamTest {
 protected:
  TcpTransportRef tcp = TcpTransport::create({}, orvane::makeRef<Upgrade>());
  void TearDown() override {
    await(tcp->stop());
    StreamTest::TearDown();
  }
};

const std::string kLong(1023, 'l');  // with its line feed, a 1024-byte message

TEST_F(Interop, OurInitiatorNegotiatesWithTheirResponder) {
  JsPeer js({"multistream", "--protos", "/a/1.0.0,/c/1.0.0," + kLong});
  ASSERT_TRUE(js.hello.contains("peerId")) << js.hello.dump();
  EXPECT_TRUE(js.hello["peerId"].get<std::string>().starts_with("16Uiu2"));  // a secp256k1 identity
  struct Case {
    std::vector<std::string> protos;
    std::string expected;
  };
  // The refused and header-only cases come last: their ends are events of
  // the peer that no case reads.
  for (const Case& c : std::vector<Case>{{{"/c/1.0.0"}, "/c/1.0.0"},
                                         {{"/x/1", "/y/1", "/c/1.0.0"}, "/c/1.0.0"},
                                         {{kLong}, kLong},
                                         {{"/x/1"}, ""},
                                         {{}, "/multistream/1.0.0"}}) {
    ConnectionRef conn = await(tcp->dial("", js.address()));
    EXPECT_EQ(await(MultistreamSelect::select(conn, c.protos)), c.expected);
    if (!c.expected.empty() && !c.protos.empty()) {
      EXPECT_EQ(js.next(), (json{{"event", "handled"}, {"protocol", c.expected}}));
      // The stream goes on with the chosen protocol.
      const Bytes ok = await(readLp(conn, 2048));
      EXPECT_EQ(std::string(ok.begin(), ok.end()), "ok " + c.expected);
    }
    await(conn->close());
  }
  // Their answer to "ls" (each id length-prefixed inside, then a line feed).
  ConnectionRef conn = await(tcp->dial("", js.address()));
  await(writeLp(conn, std::string_view("/multistream/1.0.0\n")));
  await(writeLp(conn, std::string_view("ls\n")));
  const Bytes header = await(readLp(conn, 1024));
  EXPECT_EQ(std::string(header.begin(), header.end()), "/multistream/1.0.0\n");
  const Bytes list = await(readLp(conn, 4096));
  const std::string text(list.begin(), list.end());
  for (const std::string& id : {std::string("/a/1.0.0\n"), std::string("/c/1.0.0\n"), kLong + "\n"})
    EXPECT_NE(text.find(id), std::string::npos) << id;
  await(conn->close());
}

// Accepts one connection and answers it as the responder over `protos`
// and a matcher of the "/pre/" prefix; the selected id, or the error.
Future<std::string> serveOne(TcpTransportRef t, std::vector<std::string> protos) {
  ConnectionRef conn = co_await t->accept();
  std::string result;
  try {
    std::vector<Matcher> matchers = {[](const std::string& p) { return p.starts_with("/pre/"); }};
    Future<std::string> handled = MultistreamSelect::handle(conn, protos, std::move(matchers));
    result = co_await handled;
    const std::string ok = "ok " + result;
    co_await writeLp(conn, std::string_view(ok));
  } catch (const LPError& e) {
    result = std::string("error: ") + e.message();
  }
  co_await conn->close();
  co_return result;
}

TEST_F(Interop, OurResponderServesTheirInitiator) {
  await(tcp->start({MultiAddress::init(std::string_view("/ip4/127.0.0.1/tcp/0")).value()}));
  const std::string at = toString(tcp->addrs[0]);
  const std::vector<std::string> protos = {"/a/1.0.0", "/c/1.0.0", kLong};
  JsPeer js({"multistream"});
  struct Case {
    std::vector<std::string> proposed;
    std::string selected;  // "" when every id is refused
  };
  for (const Case& c : std::vector<Case>{{{"/c/1.0.0"}, "/c/1.0.0"},
                                         {{"/x/1", "/y/1", "/c/1.0.0"}, "/c/1.0.0"},
                                         {{"/pre/7"}, "/pre/7"},
                                         {{kLong}, kLong},
                                         {{"/x/1"}, ""}}) {
    auto served = serveOne(tcp, protos);
    js.command({{"dial", at}, {"protos", c.proposed}});
    const json ev = js.next();
    if (c.selected.empty()) {
      EXPECT_EQ(ev["event"], "error") << ev.dump();
      EXPECT_TRUE(await(served).starts_with("error: ")) << served.value();
      continue;
    }
    EXPECT_EQ(ev, (json{{"event", "selected"}, {"protocol", c.selected}}));
    EXPECT_EQ(js.next(), (json{{"event", "message"}, {"text", "ok " + c.selected}}));
    EXPECT_EQ(await(served), c.selected);
  }
  // Our answer to "ls": every id followed by a line feed, in one message.
  auto served = serveOne(tcp, {"/a/1.0.0", "/c/1.0.0"});
  js.command({{"dial", at}, {"ls", true}});
  const json ev = js.next();
  EXPECT_EQ(ev["header"], "/multistream/1.0.0\n");
  EXPECT_EQ(ev["answer"], svptest::toHex(bytesOf("/a/1.0.0\n/c/1.0.0\n")));
  EXPECT_TRUE(await(served).starts_with("error: "));  // they closed without choosing
}

class LengthPrefixed : public Interop, public ::testing::WithParamInterface<bool> {};

TEST_P(LengthPrefixed, FramesEqualTheirsByteForByteBothWays) {
  // Lengths at each varint boundary: 1, 2, 3 and 4 prefix bytes.
  const std::vector<size_t> sizes = {0, 1, 127, 128, 129, 16383, 16384, 16385, 2097151, 2097152};
  std::string list;
  for (size_t n : sizes) list += (list.empty() ? "" : ",") + std::to_string(n);
  std::vector<std::string> args = {"lp", "--sizes", list};
  if (GetParam()) args.push_back("--ip6");
  JsPeer js(args);
  ConnectionRef conn = await(tcp->dial("", js.address()));
  // Theirs to us: readLp takes only shortest-form prefixes, so accepted
  // frames are byte for byte the ones writeLp makes.
  for (size_t n : sizes) EXPECT_EQ(await(readLp(conn, 4 << 20)), payload(n)) << n;
  for (size_t n : sizes) await(writeLp(conn, payload(n)));
  const json ev = js.next();
  EXPECT_EQ(ev["event"], "lp") << ev.dump();
  EXPECT_TRUE(ev["bytesEqual"].get<bool>()) << ev.dump();
  EXPECT_TRUE(ev["payloadsEqual"].get<bool>()) << ev.dump();
  EXPECT_EQ(ev["decoded"].get<std::vector<size_t>>(), sizes);
  await(conn->close());
}

INSTANTIATE_TEST_SUITE_P(Loopback, LengthPrefixed, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "IPv6" : "IPv4"); });

}  // namespace
