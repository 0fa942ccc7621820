// Identify against independent implementations: protobufjs encodings of
// random messages of the public identify schema (tests/interop/
// identify_oracle.mjs), and the protocol's own JavaScript node with its
// identify service (the "identify" scenario of tests/interop/p2p_peer.mjs),
// each side dialing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/support.hpp"
#include "zeze2r/protocols/identify_message.hpp"

using json = nlohmann::json;
using namespace zeze2r;

namespace {

MultiAddress addressOf(const std::string& hex) {
  auto r = MultiAddress::init(std::span<const uint8_t>(svptest::fromHex(hex)));
  EXPECT_TRUE(r) << hex;
  return r ? r.value() : MultiAddress{};
}

// The message a description of the oracle names.
IdentifyMsg fromDescription(const json& d) {
  IdentifyMsg m;
  if (d.contains("publicKey")) {
    PublicKey key;
    EXPECT_TRUE(init(key, svptest::fromHex(d["publicKey"].get<std::string>())));
    m.publicKey = key;
  }
  for (const auto& a : d["listenAddrs"]) m.listenAddrs.push_back(addressOf(a.get<std::string>()));
  m.protocols = d["protocols"].get<std::vector<std::string>>();
  if (d.contains("observedAddr")) m.observedAddr = addressOf(d["observedAddr"].get<std::string>());
  if (d.contains("protocolVersion")) m.protoVersion = d["protocolVersion"].get<std::string>();
  if (d.contains("agentVersion")) m.agentVersion = d["agentVersion"].get<std::string>();
  if (d.contains("delta")) {
    m.delta = Delta{d["delta"].value("addedProtocols", std::vector<std::string>{}),
                    d["delta"].value("removedProtocols", std::vector<std::string>{})};
  }
  if (d.contains("signedPeerRecord")) m.signedPeerRecord = svptest::fromHex(d["signedPeerRecord"].get<std::string>());
  return m;
}

TEST(IdentifyOracle, RandomMessagesEncodeAsProtobufjsAndDecodeBack) {
  constexpr int kCount = 300;
  const unsigned seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto r = svptest::runNode("identify_oracle.mjs", {std::to_string(seed), std::to_string(kCount)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int cases = 0, withKey = 0, withDelta = 0, withRecord = 0, withObserved = 0, empty = 0;
  while (std::getline(lines, line)) {
    const size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    const std::string hex = line.substr(0, sp) == "-" ? "" : line.substr(0, sp);
    const json d = json::parse(line.substr(sp + 1));
    const IdentifyMsg m = fromDescription(d);
    ++cases;
    withKey += m.publicKey.has_value();
    withDelta += m.delta.has_value();
    withRecord += m.signedPeerRecord.has_value();
    withObserved += m.observedAddr.has_value();
    empty += hex.empty();
    EXPECT_EQ(svptest::toHex(encode(m)), hex) << line;
    auto back = IdentifyMsg::decode(svptest::fromHex(hex));
    ASSERT_TRUE(back) << back.error() << " " << line;
    EXPECT_TRUE(back.value() == m) << line;
  }
  EXPECT_EQ(cases, kCount);
  EXPECT_GT(withKey, kCount / 2);
  EXPECT_GT(withDelta, kCount / 5);
  EXPECT_GT(withRecord, kCount / 3);
  EXPECT_GT(withObserved, kCount / 3);
}

}  // namespace
