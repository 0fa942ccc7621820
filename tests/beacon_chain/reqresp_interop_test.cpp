// The chunk codec against independent framing: payloads framed by
// @chainsafe/snappy-stream and by a snappyjs framer (mixed chunk types,
// padding, a repeated stream identifier) read here, and ours read there.
#include "reqresp_fixture.hpp"
#include "support/support.hpp"

namespace rrtest {
namespace {

// Half repetitive (compressible), half noise (stored).
Bytes mixedPayload(size_t n) {
  Bytes p = p2ptest::payload(n);
  uint32_t x = 0x12345678;
  for (size_t i = n / 2; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    p[i] = static_cast<uint8_t>(x >> 24);
  }
  return p;
}

class ChunkInterop : public ReqRespTest {};

TEST_F(ChunkInterop, FramingPeers) {
  for (size_t n : {size_t(1), size_t(92), size_t(65537), size_t(1) << 20, size_t(10) << 20}) {
    const Bytes data = mixedPayload(n);
    const std::string raw(data.begin(), data.end());
    // Ours, read there (size prefix dropped).
    const Bytes chunk = request(data);
    const std::string framed(chunk.begin() + toLeb128(n).len, chunk.end());
    for (const char* mode : {"uncompress", "unframe-snappyjs"}) {
      auto r = svptest::runNode("snappy_stream.mjs", {mode}, framed);
      ASSERT_EQ(r.exitCode, 0) << n << " " << mode << " " << r.err;
      EXPECT_TRUE(r.out == raw) << n << " " << mode;
    }
    // Theirs, read here through a stream.
    for (const char* mode : {"compress", "frame-snappyjs"}) {
      auto r = svptest::runNode("snappy_stream.mjs", {mode}, raw);
      ASSERT_EQ(r.exitCode, 0) << n << " " << mode << " " << r.err;
      auto s = streamOf(cat({leb(n), Bytes(r.out.begin(), r.out.end())}));
      auto f = readChunkBytes(s, newPeer(), MAX_PAYLOAD_SIZE, ProtoTopic::LcProto);
      ASSERT_EQ(p2ptest::outcome(f), "ok");
      const auto& res = f.read();
      ASSERT_TRUE(res) << n << " " << mode << " " << toString(res.error());
      EXPECT_TRUE(res.value().data == data) << n << " " << mode;
      await(s->close());
    }
  }
}

}  // namespace
}  // namespace rrtest
