// AutoNAT v1 and v2 messages against protobufjs over the public schemas
// (tests/interop/autonat_oracle.mjs): random messages built from the
// oracle's description encode to its bytes, and its bytes decode to them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/support.hpp"
#include "zeze2r/protocols/connectivity/autonat/types.hpp"
#include "zeze2r/protocols/connectivity/autonatv2/types.hpp"

using namespace zeze2r;
using json = nlohmann::json;

namespace {

namespace v1 = zeze2r::autonat;
namespace v2 = zeze2r::autonatv2;

// Runs a Node script once and takes one case from each line: version, hex bytes and a JSON
// description. The description is turned into one of our messages without looking at the bytes;
// that message must encode to the bytes, and the bytes must decode to an equal message. A mistake
// shared by our encoder and decoder therefore still shows. Counters at the end check that the
// random cases covered enough shapes.
MultiAddress addrOf(const json& hex) {
  MultiAddress ma;
  // Stored without the checks of MultiAddress::init. The bytes must still form a valid address,
  // since decoding drops or rejects a bad one and the messages would then differ.
  ma.data = initVBuffer(svptest::fromHex(hex.get<std::string>()));
  return ma;
}

std::vector<MultiAddress> addrsOf(const json& list) {
  std::vector<MultiAddress> out;
  for (const auto& a : list) out.push_back(addrOf(a));
  return out;
}

// A key missing from the description leaves the optional field unset, which is not the same as
// zero: a set zero is written to the wire.
v1::AutonatMsg v1From(const json& d) {
  v1::AutonatMsg m;
  if (d.contains("msgType")) m.msgType = static_cast<v1::MsgType>(d["msgType"].get<int>());
  if (d.contains("dial")) {
    // Makes the dial present even without peer info, so an empty dial record can be compared too.
    m.dial.emplace();
    if (d["dial"].contains("peerInfo")) {
      const json& p = d["dial"]["peerInfo"];
      v1::AutonatPeerInfo info;
      // Read without a contains check, so the description must carry "addrs" whenever it has peer
      // info, even for an empty list.
      info.addrs = addrsOf(p["addrs"]);
      if (p.contains("id")) {
        PeerId id;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns
        // a message.
        EXPECT_TRUE(init(id, svptest::fromHex(p["id"].get<std::string>())));
        info.id = id;
      }
      m.dial->peerInfo = info;
    }
  }
  if (d.contains("response")) {
    const json& r = d["response"];
    v1::AutonatDialResponse resp;
    if (r.contains("status")) resp.status = static_cast<v1::ResponseStatus>(r["status"].get<int>());
    if (r.contains("text")) resp.text = r["text"].get<std::string>();
    if (r.contains("ma")) resp.ma = addrOf(r["ma"]);
    m.response = resp;
  }
  return m;
}

v2::AutonatV2Msg v2From(const json& d) {
  switch (d["kind"].get<int>()) {
    case 1:
      // The nonce comes as a decimal string, since a JavaScript number is exact only up to 2^53
      // and the field has 64 bits.
      return v2::AutonatV2Msg::of(v2::DialRequest{addrsOf(d["addrs"]), std::stoull(d["nonce"].get<std::string>())});
    case 2: {
      v2::DialResponse r;
      r.status = static_cast<v2::ResponseStatus>(d["status"].get<int>());
      if (d.contains("addrIdx")) r.addrIdx = d["addrIdx"].get<uint32_t>();
      if (d.contains("dialStatus")) r.dialStatus = static_cast<v2::DialStatus>(d["dialStatus"].get<int>());
      return v2::AutonatV2Msg::of(r);
    }
    case 3:
      return v2::AutonatV2Msg::of(
          v2::DialDataRequest{d["addrIdx"].get<uint32_t>(), std::stoull(d["numBytes"].get<std::string>())});
    case 4: return v2::AutonatV2Msg::of(v2::DialDataResponse{svptest::fromHex(d["data"].get<std::string>())});
    // Other kinds give a message with no body, which encodes to no bytes.
    default: return v2::AutonatV2Msg{};
  }
}

TEST(AutonatOracle, RandomMessagesEncodeAsProtobufjsAndDecodeBack) {
  constexpr int kCount = 300;
  // A fixed seed repeats the same request to the script on each run, and the trace shows it on
  // failure.
  const unsigned seed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto r = svptest::runNode("autonat_oracle.mjs", {std::to_string(seed), std::to_string(kCount)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int v1Cases = 0, v2Cases = 0, withDial = 0, withResponse = 0;
  int kinds[5] = {};
  while (std::getline(lines, line)) {
    std::istringstream parts(line);
    std::string version, hex, desc;
    parts >> version >> hex;
    std::getline(parts, desc);
    // "-" stands for an empty encoding; an empty column would make the whitespace split take the
    // description as the hex.
    if (hex == "-") hex.clear();
    const json d = json::parse(desc);
    const auto bytes = svptest::fromHex(hex);
    if (version == "v1") {
      ++v1Cases;
      const v1::AutonatMsg m = v1From(d);
      withDial += m.dial.has_value();
      withResponse += m.response.has_value();
      EXPECT_EQ(svptest::toHex(v1::encode(m)), hex) << line;
      auto back = v1::AutonatMsg::decode(bytes);
      // ASSERT, because value() on the next line needs a successful decode.
      ASSERT_TRUE(back) << back.error() << " " << line;
      EXPECT_TRUE(back.value() == m) << line;
    } else {
      ++v2Cases;
      const v2::AutonatV2Msg m = v2From(d);
      // Slot 0 counts messages without a body, slots 1 to 4 the bodies.
      ++kinds[static_cast<int>(m.kind)];
      EXPECT_EQ(svptest::toHex(v2::encode(m)), hex) << line;
      auto back = v2::AutonatV2Msg::decode(bytes);
      ASSERT_TRUE(back) << back.error() << " " << line;
      EXPECT_TRUE(back.value() == m) << line;
    }
  }
  // The script must deliver kCount cases for each version, so output cut short fails here.
  EXPECT_EQ(v1Cases, kCount);
  EXPECT_EQ(v2Cases, kCount);
  EXPECT_GT(withDial, kCount / 4);
  EXPECT_GT(withResponse, kCount / 4);
  // With 300 cases each kind has to appear more than 30 times, and dials and responses more than
  // 75 times.
  for (int k : kinds) EXPECT_GT(k, kCount / 10);
}

}  // namespace
