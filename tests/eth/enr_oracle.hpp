#pragma once
// Node records as @chainsafe/enr reads them (the record commands of
// tests/interop/discv5_peer.mjs), compared field by field with ours.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "eth/enr/enr.hpp"
#include "eth/p2p/discoveryv5/node.hpp"
#include "support/support.hpp"

namespace enrtest {

// The replies to record commands ("decode <enr>", "resign <enr> <key>",
// "random <n>"), one per command; empty when the script failed.
inline std::vector<std::string> recordOracle(const std::vector<std::string>& commands) {
  std::string input;
  for (const auto& c : commands) input += "0 " + c + "\n";
  const svptest::CommandResult out = svptest::runNode("discv5_peer.mjs", {"0"}, input);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  std::vector<std::string> lines;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);)
    if (line != "ready") lines.push_back(line);
  EXPECT_EQ(lines.size(), commands.size());
  if (lines.size() != commands.size()) return {};
  return lines;
}

// The value bytes of a field as the record carries them.
inline std::string valueHex(const eth::enr::Field& v) {
  using eth::enr::FieldKind;
  switch (v.kind) {
    case FieldKind::kString: return svptest::toHex(std::vector<uint8_t>(v.str.begin(), v.str.end()));
    case FieldKind::kNum: {
      eth::RlpDefaultWriter w;
      w.writeInt(v.num);
      const std::vector<uint8_t> item = w.finish();
      return svptest::toHex(eth::Rlp(item).readBytes());
    }
    case FieldKind::kBytes:
    case FieldKind::kList: return svptest::toHex(v.bytes);
  }
  return {};
}

inline int64_t orMinus1(const nlohmann::json& j) { return j.is_null() ? -1 : j.get<int64_t>(); }

// `reply` is the answer to "decode <enr>" of `r`; `reencodes` whether the
// library's own encoder must give back the same text.
inline void expectSameFields(const eth::enr::Record& r, const std::string& reply, bool reencodes) {
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  const nlohmann::json f = nlohmann::json::parse(reply.substr(3));
  const std::string uri = eth::enr::toURI(r);
  const std::array<uint8_t, 32> id = eth::discv5::toBytes(eth::discv5::toNodeId(r.publicKey));
  EXPECT_EQ(f["seq"], std::to_string(r.seqNum)) << uri;
  EXPECT_EQ(f["nodeId"], svptest::toHex(std::vector<uint8_t>(id.begin(), id.end()))) << uri;
  if (reencodes) {
    EXPECT_EQ(f["reencoded"], uri);
  }
  EXPECT_EQ(f["kvs"].size(), r.pairs.size()) << uri;
  for (const auto& [k, v] : r.pairs)
    EXPECT_EQ(f["kvs"].value(k, std::string("missing")), valueHex(v)) << k << " of " << uri;
  const eth::enr::TypedRecord t = eth::enr::toTypedRecord(r);
  EXPECT_EQ(f["ip"].is_null() ? std::string("none") : f["ip"].get<std::string>(),
            t.ip ? eth::enr::ipText(eth::enr::ipv4(*t.ip)) : std::string("none"))
      << uri;
  EXPECT_EQ(orMinus1(f["udp"]), t.udp.value_or(-1)) << uri;
  EXPECT_EQ(orMinus1(f["tcp"]), t.tcp.value_or(-1)) << uri;
  EXPECT_EQ(orMinus1(f["udp6"]), t.udp6.value_or(-1)) << uri;
  EXPECT_EQ(orMinus1(f["tcp6"]), t.tcp6.value_or(-1)) << uri;
  EXPECT_EQ(orMinus1(f["quic"]), t.quic.value_or(-1)) << uri;
}

}  // namespace enrtest
