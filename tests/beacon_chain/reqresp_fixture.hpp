#pragma once
// Request/response test helpers: framing chunks by hand, feeding a stream,
// a node with its peers and a peer id per number.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "beacon_chain/networking/eth2_network.hpp"
#include "snappy/snappy.hpp"
#include "zeze2r/stream_fixture.hpp"

namespace rrtest {

using namespace beacon_chain;
using Bytes = std::vector<uint8_t>;
using p2ptest::await;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes streamId() { return Bytes(snappy::framingHeader, snappy::framingHeader + 10); }
// One framing chunk: type, 3-byte length, data.
inline Bytes frame(uint8_t type, const Bytes& data) {
  Bytes out{type, uint8_t(data.size()), uint8_t(data.size() >> 8), uint8_t(data.size() >> 16)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes crcOf(const Bytes& b) {
  uint32_t c = snappy::maskedCrc(b);
  return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
}
inline Bytes uncompressedChunk(const Bytes& b) { return frame(0x01, cat({crcOf(b), b})); }
inline Bytes compressedChunk(const Bytes& b) { return frame(0x00, cat({crcOf(b), snappy::encode(b)})); }
inline Bytes leb(uint64_t v) {
  auto l = toLeb128(v);
  return Bytes(l.view().begin(), l.view().end());
}
// A request chunk: size prefix and framed payload.
inline Bytes request(const Bytes& payload) { return encodeChunk(std::nullopt, payload); }

inline zeze2r::PeerId peerIdOf(uint32_t n) {
  zeze2r::PeerId p;
  p.data = {0x00, 0x04, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  return p;
}

// Pushes `data` (then the end of the stream, when asked) in one chunk.
// A push still waiting when the test closes the stream just ends.
inline orvane::Future<void> feed(zeze2r::BufferStreamRef s, Bytes data, bool eof) {
  try {
    if (!data.empty()) co_await s->pushData(std::move(data));
    if (eof) co_await s->pushEof();
  } catch (const results::CatchableError&) {
  }
}

// A stream holding `data`, then its end unless `open`.
inline zeze2r::BufferStreamRef streamOf(const Bytes& data, bool open = false) {
  auto s = zeze2r::BufferStream::create();
  feed(s, data, !open);
  return s;
}

class ReqRespTest : public p2ptest::StreamTest {
 protected:
  ReqRespTest() = default;
  // A node of these parts; the default one has none.
  explicit ReqRespTest(Eth2NodeParts parts) : node(std::move(parts)) {}
  ~ReqRespTest() override {
    // Records hold the node by pointer: drop them with it.
    for (auto& [id, p] : node.peerRecords()) p->network = nullptr;
  }
  PeerRef newPeer(uint32_t n = 1) { return getPeer(node, peerIdOf(n)); }
  Eth2Node node;
};

}  // namespace rrtest
