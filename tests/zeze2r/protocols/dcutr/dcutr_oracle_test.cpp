// Hole-punch messages against protobufjs over the public DCUtR schema
// (tests/interop/dcutr_oracle.mjs): random messages encode to the same
// bytes, and each side decodes the other's.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "../../peer_fixture.hpp"
#include "support/support.hpp"
#include "zeze2r/protocols/connectivity/dcutr/core.hpp"

namespace {

using namespace p2ptest;
namespace dc = zeze2r::dcutr;
namespace rl = zeze2r::relay;
using json = nlohmann::json;

TEST(DcutrOracle, RandomMessagesMatchProtobufjs) {
  const std::vector<MultiAddress> pool = {
      ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip6/2001:db8::1/udp/4001/quic-v1"), ma("/dns4/a.example/tcp/443/ws"),
      ma("/ip4/127.0.0.1/tcp/1/p2p/" + toString(newPeer())), ma("/ip4/10.0.0.1/udp/9/quic-v1")};
  // The fixed seed and the bare modulo draws, with no library distribution between, repeat the
  // same choice of types and pool entries on every run, so a failing index can be reproduced.
  std::mt19937 rng(60);
  std::vector<dc::DcutrMsg> msgs;
  for (int i = 0; i < 80; ++i) {
    dc::DcutrMsg m{rng() % 2 ? dc::MsgType::Connect : dc::MsgType::Sync, {}};
    // Zero to four addresses, drawn with replacement: the empty list and repeated addresses are
    // both covered, and order matters in the comparison.
    for (unsigned n = rng() % 5; n > 0; --n) m.addrs.push_back(pool[rng() % pool.size()]);
    msgs.push_back(std::move(m));
  }
  std::string input;
  for (const auto& m : msgs) {
    json addrs = json::array();
    for (const auto& a : m.addrs) addrs.push_back(svptest::toHex(a.data.buffer));
    // One case per line: dump() without an indent puts no line break inside the object. The type
    // travels as its wire number, 100 for Connect or 300 for Sync.
    input +=
        json{{"type", static_cast<int>(m.msgType)}, {"addrs", addrs}, {"ours", svptest::toHex(rl::encode(m))}}.dump() +
        "\n";
  }
  auto res = svptest::runNode("dcutr_oracle.mjs", {}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::vector<std::string> lines;
  std::istringstream in(res.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Fatal, because the loop below indexes lines by message number.
  ASSERT_EQ(lines.size(), msgs.size()) << "the oracle answered every case";
  for (size_t i = 0; i < msgs.size(); ++i) {
    const std::string ours = svptest::toHex(rl::encode(msgs[i]));
    // Text before the first space is the oracle's own encoding; the rest of the line must equal
    // our bytes too. Both are compared as text, so hex case counts.
    const std::string theirs = lines[i].substr(0, lines[i].find(' '));
    EXPECT_EQ(ours, theirs) << i;
    EXPECT_EQ(ours, lines[i].substr(lines[i].find(' ') + 1)) << i;
    auto back = dc::DcutrMsg::decode(svptest::fromHex(theirs));
    EXPECT_TRUE(back && back.value() == msgs[i]) << theirs;
  }
}

}  // namespace
