// Response reading and writing: each fault of a misbehaving responder gives
// its error kind (and the score change of a failed exchange); list
// responses; the writers' chunks and counters.
#include "reqresp_fixture.hpp"

namespace rrtest {
namespace {

using Kind = Eth2NetworkingErrorKind;

// StalledChunkTimesOut moves its test clock by 9 s and then 1 s, which adds up to exactly this
// value, so the two must change together.
const orvane::Duration kTimeout = orvane::seconds(10);

// The encoding is 92 bytes long, and cases below write that number by hand as the size prefix. Two
// fields are set so that the result differs from a default status.
Bytes statusBytes() {
  StatusMsgV2 s;
  s.headSlot = 12;
  s.forkDigest.data = {1, 2, 3, 4};
  return ssz_serialization::encode(s);
}
Bytes successChunk(const Bytes& payload) { return encodeChunk(ResponseCode::Success, payload); }
// The result byte is taken as a raw number, so codes such as 139 can be written too. The text is
// framed like a request: a size prefix, then the snappy stream.
Bytes errorChunk(uint8_t code, const Bytes& text) { return cat({{code}, request(text)}); }

class ReqRespReader : public ReqRespTest {};

TEST_F(ReqRespReader, ResponderFaults) {
  const Bytes status = statusBytes();
  // Stream identifier and data chunk only, without result byte and size prefix. The cases put
  // those two in front themselves, so they can get either one wrong.
  const Bytes framed = cat({streamId(), uncompressedChunk(status)});
  Bytes badCrc = framed;
  // The stream identifier takes 10 bytes, the chunk type 1 and the chunk length 3, so index 14 is
  // the first byte of the checksum. The payload itself stays intact.
  badCrc[14] ^= 0x01;
  // One byte more than the 65536 bytes of data that the snappy framing format permits in a chunk.
  const Bytes big = p2ptest::payload(65537);
  struct Case {
    const char* name;
    Bytes bytes;
    Kind want;
    int64_t scoreAfter;  // from 300, after the failed exchange's change
    std::string errorMsg = {};
    ResponseCode code = ResponseCode::Success;
  };
  // Sizes sit right at the limits: 93 is one above the 92 of a status, 257 one above the longest
  // error text, and 91 passes the size bound but is too short to decode. The cut at 30 keeps 18
  // bytes of identifier, chunk header and checksum plus 12 of the 92 payload bytes. In the cut
  // size prefix, 0x80 has the varint continuation bit set, so a further byte is expected when the
  // stream ends.
  const std::vector<Case> cases = {
      {"closed stream", {}, Kind::PotentiallyExpectedEOF, 250},
      {"result byte 4", cat({{4}, successChunk(status)}), Kind::InvalidResponseCode, -200},
      {"error chunk with text", errorChunk(3, p2ptest::bytesOf("Not found")), Kind::ReceivedErrorResponse, 250,
       "Not found", ResponseCode::ResourceUnavailable},
      {"error text with NUL and line feed", errorChunk(2, cat({p2ptest::bytesOf("Not found"), {0x00, 0x0a}})),
       Kind::ReceivedErrorResponse, 250, "Not found", ResponseCode::ServerError},
      {"error text not printable", errorChunk(1, {'a', 0xff}), Kind::ReceivedErrorResponse, 250, "61ff",
       ResponseCode::InvalidRequest},
      {"error chunk without text", errorChunk(1, {}), Kind::ZeroSizePrefix, -200},
      {"error text over 256 bytes", errorChunk(1, Bytes(257, 'x')), Kind::SizePrefixOverflow, -200},
      {"zero size prefix", cat({{0x00, 0x00}, framed}), Kind::ZeroSizePrefix, -200},
      {"size above the type's bound", cat({{0x00, 93}, framed}), Kind::SizePrefixOverflow, -200},
      {"bad checksum", cat({{0x00, 92}, badCrc}), Kind::InvalidSnappyBytes, -200},
      {"chunk type 0x02", cat({{0x00, 92}, streamId(), frame(0x02, Bytes(8, 0))}), Kind::InvalidSnappyBytes, -200},
      {"stored chunk of 65537 bytes", cat({{0x00, 92}, streamId(), uncompressedChunk(big)}), Kind::InvalidSnappyBytes,
       -200},
      {"cut inside the payload", cat({{0x00, 92}, Bytes(framed.begin(), framed.begin() + 30)}),
       Kind::InvalidSnappyBytes, -200},
      {"cut inside the size prefix", {0x00, 0x80}, Kind::UnexpectedEOF, 250},
      {"not a status", successChunk(Bytes(91, 0)), Kind::InvalidSszBytes, -200},
  };
  for (const auto& c : cases) {
    auto s = streamOf(c.bytes);
    auto peer = newPeer();
    // Starting at 300 makes the two costs easy to tell apart: a stream that ends early or an error
    // answer takes 50 points and leaves 250, while malformed data takes 500 and leaves -200.
    peer->score = 300;
    auto res = await(readResponse<StatusMsgV2>(s, peer, kTimeout, ProtoTopic::PeerProto));
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().kind, c.want) << c.name;
    if (c.want == Kind::ReceivedErrorResponse) {
      EXPECT_EQ(res.error().errorMsg, c.errorMsg) << c.name;
      EXPECT_EQ(res.error().responseCode, c.code) << c.name;
    }
    updateScore(*peer, failureScoreChange(res.error().kind));
    EXPECT_EQ(peer->score, c.scoreAfter) << c.name;
    await(s->close());
  }
}

// What clients answer a request over their quota, read off the wire: code
// 3, code 139, or code 2 or 1 whose text names a rate limit. Each is a
// refusal and costs the peer nothing; other error answers keep their cost.
TEST_F(ReqRespReader, RateLimitsAsClientsWriteThem) {
  struct Case {
    uint8_t code;
    const char* text;
    bool rateLimited;
    bool refused;
  };
  // Code 139 is a rate limit whatever its text. Code 3 is a refusal in both rows, but a rate limit
  // only when the text says so. For codes 1 and 2 the text alone decides: case is ignored, an
  // underscore may stand between the words, and the match has to begin at a word, which
  // "accelerate limits" does not.
  const Case cases[] = {
      {2, "REQUEST_ERROR_RATE_LIMITED", true, true},
      {1, "rate limited", true, true},
      {2, "Rate limited", true, true},
      {139, "Rate limited", true, true},
      {139, "x", true, true},
      {3, "rate limited", true, true},
      {3, "Not found", false, true},
      {2, "REQUEST_ERROR_SERVER_ERROR", false, false},
      {1, "accelerate limits", false, false},  // a word that only contains one
      {2, "Internal error", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    auto s = streamOf(errorChunk(c.code, p2ptest::bytesOf(c.text)));
    auto peer = newPeer();
    auto res = await(readResponse<StatusMsgV2>(s, peer, kTimeout, ProtoTopic::PeerProto));
    ASSERT_FALSE(res);
    ASSERT_EQ(res.error().kind, Kind::ReceivedErrorResponse);
    EXPECT_EQ(static_cast<int>(res.error().responseCode), c.code);
    EXPECT_EQ(res.error().errorMsg, c.text);
    EXPECT_EQ(rateLimited(res.error()), c.rateLimited);
    EXPECT_EQ(refused(res.error()), c.refused);
    // The whole error is passed here, not its kind as in ResponderFaults: the kind is the same in
    // these rows, so only code and text can tell a free refusal from a charged error.
    EXPECT_EQ(failureScoreChange(res.error()), c.refused ? 0 : PeerScorePoorRequest);
    await(s->close());
  }
}

TEST_F(ReqRespReader, ReadsOneChunkAndLeavesTheRest) {
  const Bytes first = successChunk(statusBytes());
  // These 92 bytes are never decoded; the chunk is there only so that its length can be counted
  // afterwards.
  const Bytes second = successChunk(Bytes(92, 0xee));
  // The stream stays open, so the reader has to stop because its chunk is complete and not because
  // the input ended.
  auto s = streamOf(cat({first, second}), /*open=*/true);
  auto res = await(readResponse<StatusMsgV2>(s, newPeer(), kTimeout, ProtoTopic::PeerProto));
  ASSERT_TRUE(res);
  EXPECT_EQ(ssz_serialization::encode(res.value()), statusBytes());
  // Exactly the second chunk must be left unread. A reader that buffered ahead would leave less
  // and lose data for whoever reads next.
  EXPECT_EQ(s->len(), int64_t(second.size()));
  // A result byte of 4: nothing after it is read.
  auto s4 = streamOf(cat({{4}, first}), true);
  EXPECT_EQ(await(readResponse<StatusMsgV2>(s4, newPeer(), kTimeout, ProtoTopic::PeerProto)).error().kind,
            Kind::InvalidResponseCode);
  EXPECT_EQ(s4->len(), int64_t(first.size()));
  await(s->close());
  await(s4->close());
}

TEST_F(ReqRespReader, StalledChunkTimesOut) {
  p2ptest::TestClock clock;
  const Bytes chunk = successChunk(statusBytes());
  // A partial chunk followed by silence. The stream must stay open, as a closed one would end the
  // read with an end-of-stream error before the timeout.
  auto s = streamOf(Bytes(chunk.begin(), chunk.begin() + 20), /*open=*/true);
  auto f = readResponse<StatusMsgV2>(s, newPeer(), kTimeout, ProtoTopic::PeerProto);
  // Lets the read run until it waits for more bytes before the clock is moved.
  p2ptest::drain();
  clock.advance(orvane::seconds(9));
  p2ptest::drain();
  // At 9 s the read must still be pending; the last second brings it to the limit of 10 s.
  EXPECT_FALSE(f.finished());
  clock.advance(orvane::seconds(1));
  auto res = await(f);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::ReadResponseTimeout);
  await(s->close());
}

TEST_F(ReqRespReader, ListResponses) {
  auto chunks = [](size_t n) {
    Bytes out;
    // Item i carries the value i, so finding 127 at index 127 shows that order is kept and no item
    // is lost.
    for (uint64_t i = 0; i < n; ++i) {
      const Bytes c = successChunk(ssz_serialization::encode(i));
      out.insert(out.end(), c.begin(), c.end());
    }
    return out;
  };
  auto read = [&](const Bytes& bytes, int64_t maxItems) {
    auto s = streamOf(bytes);
    // Two limits apply and the smaller one wins: 128 from the list type and maxItems from the
    // caller. So 129 chunks fail even with maxItems 1000, and 3 chunks fail with maxItems 2.
    auto res = await(readResponseList<uint64_t, 128>(s, newPeer(), maxItems, kTimeout, ProtoTopic::LcProto));
    await(s->close());
    return res;
  };
  // A stream that closes without a chunk is a valid empty list here, while the single-response
  // reader reports it as an error.
  EXPECT_TRUE(read({}, 128).value().empty());
  const auto full = read(chunks(128), 128);
  ASSERT_TRUE(full);
  ASSERT_EQ(full.value().size(), 128u);
  EXPECT_EQ(full.value()[127], 127u);
  EXPECT_EQ(read(chunks(129), 128).error().kind, Kind::ResponseChunkOverflow);
  EXPECT_EQ(read(chunks(129), 1000).error().kind, Kind::ResponseChunkOverflow);  // the list's own limit
  EXPECT_EQ(read(chunks(3), 2).error().kind, Kind::ResponseChunkOverflow);
  // An error chunk after a good one fails the whole read; the item already received is not handed
  // out.
  const auto err = read(cat({chunks(1), errorChunk(3, p2ptest::bytesOf("gone"))}), 128);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, Kind::ReceivedErrorResponse);
  EXPECT_EQ(err.error().errorMsg, "gone");
}

TEST_F(ReqRespReader, RequestsEndWithTheStream) {
  const Bytes root(32, 0x5a);
  auto s = streamOf(request(root));
  auto ok = await(readRequest<Eth2Digest>(s, newPeer(), ProtoTopic::LcProto));
  ASSERT_TRUE(ok);
  EXPECT_EQ(Bytes(ok.value().data.begin(), ok.value().data.end()), root);
  // A single byte after a complete request is enough for a refusal, unlike in responses, where the
  // rest of the stream is left alone.
  auto extra = streamOf(cat({request(root), {0x00}}));
  EXPECT_EQ(await(readRequest<Eth2Digest>(extra, newPeer(), ProtoTopic::LcProto)).error().kind, Kind::ExtraBytes);
  // 33 bytes is one more than a digest holds, so the size prefix alone condemns it.
  auto over = streamOf(request(Bytes(33, 1)));
  EXPECT_EQ(await(readRequest<Eth2Digest>(over, newPeer(), ProtoTopic::LcProto)).error().kind,
            Kind::SizePrefixOverflow);
  for (auto& st : {s, extra, over}) await(st->close());
}

class ReqRespWriter : public ReqRespTest {};

TEST_F(ReqRespWriter, SingleChunkAndErrorResponses) {
  auto capture = p2ptest::CaptureStream::create();
  StatusMsgV2 status;
  status.headSlot = 12;
  status.forkDigest.data = {1, 2, 3, 4};
  auto r = initResponse<SingleChunkResponse<StatusMsgV2>>(newPeer(), capture);
  await(sendSingleChunk(r, status));
  EXPECT_EQ(r.r->writtenChunks, 1);
  // The complete chunk must go out in one write, not in pieces for result byte, size and payload.
  ASSERT_EQ(capture->writes.size(), 1u);
  EXPECT_EQ(capture->writes[0], successChunk(statusBytes()));

  // Counted even when the write fails.
  auto [a, b] = zeze2r::bridgedConnections();
  // With the far end closed, the write on the near end fails.
  await(b->close());
  auto failing = initResponse<SingleChunkResponse<StatusMsgV2>>(newPeer(), a);
  EXPECT_NE(p2ptest::outcome(sendSingleChunk(failing, status)), "ok");
  EXPECT_EQ(failing.r->writtenChunks, 1);

  // An empty error text goes out with size 0, which readers refuse.
  await(sendErrorResponse(newPeer(), capture, ResponseCode::ServerError, ErrorMsg{}));
  ASSERT_EQ(capture->writes.size(), 2u);
  // The writer's own output is fed to the reader, which ties both halves of the protocol together.
  auto s = streamOf(capture->writes[1]);
  EXPECT_EQ(await(readResponse<StatusMsgV2>(s, newPeer(), kTimeout, ProtoTopic::PeerProto)).error().kind,
            Kind::ZeroSizePrefix);
  for (auto st : {zeze2r::ConnectionRef(s), zeze2r::ConnectionRef(capture), zeze2r::ConnectionRef(a)})
    await(st->close());
}

}  // namespace
}  // namespace rrtest
