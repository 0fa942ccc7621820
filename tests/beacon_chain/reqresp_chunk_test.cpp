// The chunk codec: the bytes of written chunks, the framed-payload reader's
// limits and error kinds, and payload reads over a stream.
#include "beacon_chain/networking/chunk_codec.hpp"

#include <algorithm>
#include <cstring>

#include "beacon_chain/networking/peer_protocol_records.hpp"
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

using Kind = Eth2NetworkingErrorKind;

TEST(ChunkCodec, WrittenChunkBytes) {
  // A status answer: Success, size 92, the stream identifier, no context.
  StatusMsgV2 status;
  status.headSlot = 7;
  const Bytes statusPayload = ssz_serialization::encode(status);
  ASSERT_EQ(statusPayload.size(), 92u);
  const Bytes chunk = encodeChunk(ResponseCode::Success, statusPayload);
  const Bytes head{0x00, 0x5c, 0xff, 0x06, 0x00, 0x00, 0x73, 0x4e, 0x61, 0x50, 0x70, 0x59};
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 12), head);

  // An altair bootstrap (24896 bytes): Success, the 4 context bytes, c0 c2 01.
  const Bytes bootstrap(24896, 0);
  const Bytes ctx{0xaa, 0xbb, 0xcc, 0xdd};
  const Bytes lc = encodeChunk(ResponseCode::Success, bootstrap, ctx);
  EXPECT_EQ(Bytes(lc.begin(), lc.begin() + 8), (Bytes{0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xc0, 0xc2, 0x01}));

  // Empty payload: size 0 and the stream identifier alone.
  EXPECT_EQ(encodeChunk(std::nullopt, {}), cat({{0x00}, streamId()}));
  // 16 bytes always go out stored.
  const Bytes sixteen(16, 0x41);
  EXPECT_EQ(encodeChunk(std::nullopt, sixteen), cat({{0x10}, streamId(), uncompressedChunk(sixteen)}));
  // 65537 bytes: two data chunks, of 65536 and of 1 byte.
  const Bytes big = p2ptest::payload(65537);
  const Bytes two = encodeChunk(std::nullopt, big);
  auto read = readFramedPayload(std::span(two).subspan(3), big.size());
  ASSERT_TRUE(read) << enumName(read.error());
  EXPECT_EQ(read.value().payload, big);
  EXPECT_EQ(Bytes(two.end() - 9, two.end()), uncompressedChunk(Bytes{big.back()}));

  EXPECT_EQ(errorMsgLogText(p2ptest::bytesOf("abc")), "abc");
  EXPECT_EQ(errorMsgLogText(p2ptest::bytesOf("ab\n")), "61620a");
}

// Framings of a payload and what the reader makes of them.
TEST(ChunkCodec, FramedReaderCases) {
  const Bytes p92 = p2ptest::payload(92);
  const Bytes half1(p92.begin(), p92.begin() + 40), half2(p92.begin() + 40, p92.end());
  Bytes badCrc = uncompressedChunk(p92);
  badCrc[4] ^= 1;
  const Bytes bigPiece = p2ptest::payload(65537);
  const Bytes id = streamId();
  struct Case {
    const char* name;
    Bytes framed;
    uint64_t size;
    std::optional<FramedError> want;  // none for success
  };
  const std::vector<Case> cases = {
      {"split over both chunk types", cat({streamId(), compressedChunk(half1), uncompressedChunk(half2)}), 92,
       std::nullopt},
      {"padding and a repeated identifier",
       cat({streamId(), frame(0xfe, Bytes(3, 0)), compressedChunk(half1), streamId(), uncompressedChunk(half2)}), 92,
       std::nullopt},
      {"one stored chunk at the budget's edge", cat({streamId(), uncompressedChunk(p92)}), 92, std::nullopt},
      {"padding past the budget", cat({streamId(), frame(0xfe, Bytes(126, 0)), uncompressedChunk(p92)}), 92,
       FramedError::ExceedsMaxCompressed},
      // Budget 33 for one byte: the sixth empty chunk passes it (10 + 6 * 4).
      {"empty chunks use the budget",
       cat({streamId(), frame(0xfe, {}), frame(0xfe, {}), frame(0xfe, {}), frame(0xfe, {}), frame(0xfe, {}),
            frame(0xfe, {})}),
       1, FramedError::ExceedsMaxCompressed},
      {"reserved chunk type", cat({streamId(), frame(0x02, Bytes(4, 0))}), 92, FramedError::InvalidChunkType},
      {"bad checksum", cat({streamId(), badCrc}), 92, FramedError::CrcMismatch},
      {"wrong identifier", cat({Bytes(10, 0xff), uncompressedChunk(p92)}), 92, FramedError::IncorrectHeader},
      {"compressed past the size", cat({streamId(), compressedChunk(p92)}), 91, FramedError::DecompressFailed},
      {"stored past the size", cat({streamId(), uncompressedChunk(p92)}), 91, FramedError::TooMuchData},
      {"stored chunk of 65537 bytes", cat({streamId(), uncompressedChunk(bigPiece)}), 100000,
       FramedError::StoredTooLarge},
      {"chunk data over 76494", cat({streamId(), frame(0x00, Bytes(76495, 0))}), 1000000, FramedError::FrameTooBig},
      {"compressed chunk of 5", cat({streamId(), frame(0x00, Bytes(5, 0))}), 92, FramedError::CompressedTooSmall},
      {"stored chunk of 4", cat({streamId(), frame(0x01, Bytes(4, 0))}), 92, FramedError::UncompressedTooSmall},
      {"cut identifier", Bytes(id.begin(), id.begin() + 5), 92, FramedError::EofBeforeHeader},
      {"cut chunk header", cat({streamId(), {0x01, 0x10}}), 92, FramedError::EofBeforeFrameHeader},
      {"cut chunk data", cat({streamId(), {0x01, 0x60, 0x00, 0x00, 1, 2}}), 92, FramedError::EofInFrame},
  };
  for (const auto& c : cases) {
    auto r = readFramedPayload(c.framed, c.size);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << enumName(r.error());
      EXPECT_EQ(r.value().payload, p92) << c.name;
      EXPECT_EQ(r.value().consumed, c.framed.size()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(enumName(r.error()), enumName(*c.want)) << c.name;
    }
  }
  // The logs' texts: a stream failure carries the stream's own text.
  EXPECT_EQ(errorText(FramedReadError{FramedError::ReadFailedInFrame, "Stream EOF!"}),
            "Unexpected error reading frame data: Stream EOF!");
  EXPECT_EQ(errorText(FramedReadError{FramedError::EofBeforeFrameHeader, {}}), "Snappy frame header missing");
  // What follows the completing chunk is not read.
  const Bytes framed = cat({streamId(), uncompressedChunk(p92)});
  auto r = readFramedPayload(cat({framed, {0x00, 0x01}}), 92);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().consumed, framed.size());
}

// A size prefix of 10 MiB followed by a header only holds no 10 MiB: the
// output grows with the chunks that arrive, at most sixteenfold at a time.
TEST(ChunkCodec, FramedReaderGrowsWithTheData) {
  FramedPayloadReader r(MAX_PAYLOAD_SIZE);
  std::memcpy(r.buffer(), snappy::framingHeader, r.need());
  ASSERT_FALSE(r.step());
  const Bytes header = {0x01, 0x04, 0x00, 0x01};  // a stored chunk of 65536 + 4 bytes
  std::memcpy(r.buffer(), header.data(), header.size());
  ASSERT_FALSE(r.step());
  EXPECT_LE(r.outputCapacity(), snappy::maxBlockLen);

  // The whole payload still reads, in stored chunks of 64 KiB: the output
  // held stays within sixteen times the bytes that arrived.
  const Bytes big = p2ptest::payload(3 << 20);
  Bytes framed = streamId();
  size_t largest = 0;
  FramedPayloadReader whole(big.size());
  for (size_t off = 0; off < big.size(); off += snappy::maxBlockLen) {
    const Bytes piece(big.begin() + off, big.begin() + std::min(big.size(), off + snappy::maxBlockLen));
    framed = cat({framed, uncompressedChunk(piece)});
  }
  size_t pos = 0;
  while (!whole.done()) {
    std::memcpy(whole.buffer(), framed.data() + pos, whole.need());
    pos += whole.need();
    ASSERT_FALSE(whole.step());
    largest = std::max(largest, whole.outputCapacity());
    EXPECT_LE(whole.outputCapacity(), std::max<size_t>(16 * pos, snappy::maxBlockLen)) << pos;
  }
  EXPECT_EQ(largest, big.size());
  EXPECT_EQ(whole.take(), big);
}

class ChunkStream : public ReqRespTest {};

TEST_F(ChunkStream, PayloadReadsAndErrors) {
  StatusMsgV2 status;
  status.finalizedEpoch = 3;
  const Bytes good = ssz_serialization::encode(status);
  const Bytes framed91 = cat({streamId(), uncompressedChunk(Bytes(good.begin(), good.end() - 1))});
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Kind> want;  // none: the status
    size_t leftUnread = 0;
  };
  const std::vector<Case> cases = {
      {"status", request(good), std::nullopt},
      {"closed before the prefix", {}, Kind::UnexpectedEOF},
      {"prefix cut", {0x80}, Kind::UnexpectedEOF},
      {"prefix not shortest", {0x80, 0x00}, Kind::InvalidSizePrefix},
      {"prefix of ten continuation bytes", Bytes(10, 0xff), Kind::InvalidSizePrefix},
      {"prefix 0", cat({{0x00}, framed91}), Kind::ZeroSizePrefix, framed91.size()},
      {"prefix 93", cat({{93}, framed91}), Kind::SizePrefixOverflow, framed91.size()},
      {"91 valid bytes", cat({{91}, framed91}), Kind::InvalidSszBytes},
      {"payload cut", cat({{92}, Bytes(framed91.begin(), framed91.end() - 3)}), Kind::InvalidSnappyBytes},
  };
  for (const auto& c : cases) {
    auto s = streamOf(c.bytes, /*open=*/c.leftUnread > 0);
    auto peer = newPeer();
    const uint64_t samples = peer->netThroughput.count;
    auto res = await(readChunkPayload<StatusMsgV2>(s, peer, ProtoTopic::PeerProto));
    if (!c.want) {
      ASSERT_TRUE(res) << c.name << toString(res.error());
      EXPECT_EQ(res.value(), status);
      EXPECT_EQ(peer->netThroughput.count, samples + 1);
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().kind, *c.want) << c.name;
      // A payload that was read counts, decodable or not.
      const bool payloadRead = *c.want == Kind::InvalidSszBytes;
      EXPECT_EQ(peer->netThroughput.count, samples + (payloadRead ? 1 : 0)) << c.name;
    }
    if (c.leftUnread > 0) {
      EXPECT_EQ(s->len(), int64_t(c.leftUnread)) << c.name;
    }
    await(s->close());
  }
}

TEST_F(ChunkStream, ThroughputSamples) {
  auto peer = newPeer();
  addThroughputSample(*peer, 32, orvane::milliseconds(1));
  EXPECT_EQ(peer->netThroughput.count, 1u);
  EXPECT_DOUBLE_EQ(peer->netThroughput.average, 42000.0);
  addThroughputSample(*peer, 32, orvane::Duration(0));  // within one nanosecond
  EXPECT_EQ(peer->netThroughput.count, 2u);
  EXPECT_DOUBLE_EQ(peer->netThroughput.average, 21000.0);
}

// The readers share one framing step with the buffer decoder.
TEST(SnappyFramedChunk, StepAgreesWithBufferDecoder) {
  const Bytes data = p2ptest::payload(300);
  Bytes out(300);
  const Bytes chunk = compressedChunk(data);
  auto step = snappy::decodeFramedChunk(0x00, Bytes(chunk.begin() + 4, chunk.end()), out);
  ASSERT_TRUE(step);
  EXPECT_EQ(step.value(), 300u);
  EXPECT_EQ(out, data);
  Bytes small(10);
  EXPECT_EQ(snappy::decodeFramedChunk(0x01, cat({crcOf(data), data}), small).error(), snappy::ChunkFault::noRoom);
  EXPECT_EQ(snappy::decodeFramedChunk(0x7f, {}, small).error(), snappy::ChunkFault::reservedType);
  EXPECT_EQ(snappy::decodeFramedChunk(0x80, Bytes(5, 1), small).value(), 0u);
}

}  // namespace
}  // namespace rrtest
