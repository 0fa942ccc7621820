// Extension negotiation and permessage-deflate, with the RFC 7692 examples.

#include <zlib.h>

#include <random>

#include "support/support.hpp"
#include "vesmar/ws_extensions.hpp"
#include "vesmar/ws_frame.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vesmar;
using namespace wstest;
using svptest::fromHex;
using svptest::toHex;

// Tests how extension headers are parsed and negotiated, then how permessage-deflate behaves
// inside sessions. items flattens a parse result into one string such as `a | b;c=d`, so a table
// row can state the whole result. The session tests build a DeflatePair and compare either raw
// bytes on one side or the message recvMsg returns. SessionPair's client and server hide the
// streams of the same names, so raw access has to spell out StreamPair::client or
// StreamPair::server.
std::string items(const std::vector<AppExt>& v) {
  std::string s;
  for (const auto& e : v) {
    s += (s.empty() ? "" : " | ") + e.name;
    for (const auto& p : e.params) s += ";" + p.name + "=" + p.value;
  }
  return s;
}

// A parameter without a value parses to an empty one, which items prints as a trailing `=`. The
// extension name is lowered while parameter names keep their case. Blank input is valid and yields
// nothing, but a trailing comma or semicolon, an empty value after `=` or an unclosed quote is
// refused.
TEST(WsExtensions, ParsesHeaderValues) {
  struct Case {
    std::string value;
    bool ok;
    std::string parsed;
  } cases[] = {
      {"permessage-deflate; client_max_window_bits", true, "permessage-deflate;client_max_window_bits="},
      {"PerMessage-Deflate; Server_No_Context_Takeover", true, "permessage-deflate;Server_No_Context_Takeover="},
      {"x; p=\"a\\\"b\"", true, "x;p=a\"b"},
      {"a b", true, "a | b"},
      {"a,b;c=d", true, "a | b;c=d"},
      {"", true, ""},
      {" \t ", true, ""},
      {"x; p=\"open", false, ""},
      {"x,", false, ""},
      {"x;", false, ""},
      {"x; p=", false, ""},
      {"x; p=;", false, ""},
      {"x; p=\"q\" y", false, ""},
      {"a; p b", false, ""},
      {"ab/c", false, ""},
      {"'a", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<AppExt> out;
    EXPECT_EQ(extutils::parseExt(c.value, out), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(items(out), c.parsed) << c.value;
    }
  }
}

// Each string in offers is one header value and may hold several offers. The first acceptable one
// wins: the offer with 7 window bits is passed over for the plain one behind it. An 8 is answered
// with 9, as zlib's raw deflate has no 256-byte window. A client_max_window_bits without a value
// is accepted but not repeated in the answer.
TEST(WsExtensions, NegotiatesAgainstFactories) {
  struct Case {
    std::vector<std::string> offers;
    std::string answer;
    size_t created;
  } cases[] = {
      {{"permessage-deflate; client_max_window_bits, permessage-deflate"}, "permessage-deflate", 1},
      {{"x-unknown, permessage-deflate"}, "permessage-deflate", 1},
      {{"permessage-deflate; server_max_window_bits=7, permessage-deflate"}, "permessage-deflate", 1},
      {{"permessage-deflate; server_max_window_bits=10"}, "permessage-deflate; server_max_window_bits=10", 1},
      {{"permessage-deflate; server_max_window_bits=8"}, "permessage-deflate; server_max_window_bits=9", 1},
      {{"permessage-deflate; client_max_window_bits; server_no_context_takeover"},
       "permessage-deflate; server_no_context_takeover",
       1},
      {{"x-unknown", "permessage-deflate; server_no_context_takeover"},
       "permessage-deflate; server_no_context_takeover",
       1},
      {{"permessage-deflate; Server_No_Context_Takeover"}, "", 0},
      {{}, "", 0},
  };
  std::vector<ExtFactory> factories{deflateFactory()};
  for (const auto& c : cases) {
    std::vector<ExtRef> exts;
    EXPECT_EQ(selectExt(true, exts, factories, c.offers), c.answer) << c.offers.size();
    EXPECT_EQ(exts.size(), c.created);
  }
  std::vector<ExtRef> none;
  EXPECT_EQ(selectExt(true, none, {}, {"permessage-deflate"}), "");
  EXPECT_TRUE(none.empty());
  try {
    // A syntax error throws, unlike an unknown name, which is merely declined. The first value,
    // `ok`, is well formed, so the message quotes the second.
    selectExt(true, none, factories, {"ok", "permessage-deflate;"});
    FAIL();
  } catch (const WSExtError& e) {
    EXPECT_STREQ(e.what(), "extension syntax error: permessage-deflate;");
  }
}

// The rows tell the kinds of error apart: `100` is reported for its three bytes and not for its
// range, `1a` for its letter, and `16` is well formed but too large. Parameter names are compared
// with case, so a capitalised one is unknown.
TEST(WsExtensions, DeflateParameterErrors) {
  using K = ExtParamErrorKind;
  struct Case {
    std::string name, value;
    K kind;
    std::string error;
  } cases[] = {
      {"server_max_window_bits", "7", K::WindowBitsRange, "window bits should between 8-15, got 7"},
      {"server_max_window_bits", "16", K::WindowBitsRange, "window bits should between 8-15, got 16"},
      {"client_max_window_bits", "100", K::WindowBitsLength, "window bits expect 2 bytes, got 3"},
      {"server_max_window_bits", "1a", K::WindowBitsChar, "window bits value contains illegal char: a"},
      {"server_no_context_takeover", "1", K::UnexpectedValue, "'server_no_context_takeover' should have no param"},
      {"client_no_context_takeover", "x", K::UnexpectedValue, "'client_no_context_takeover' should have no param"},
      {"Server_No_Context_Takeover", "", K::UnknownParam, "unrecognized param: Server_No_Context_Takeover"},
      {"server_max_window_bits", "09", K::UnknownParam, ""},
  };
  auto f = deflateFactory();
  EXPECT_EQ(f.clientOffer, "permessage-deflate; client_max_window_bits=15");
  for (const auto& c : cases) {
    auto r = f.factory(true, {{c.name, c.value}});
    // An empty error marks a value that must be accepted, so the kind in that row is only a
    // filler. `09` passes as 9, since a leading zero is allowed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.isOk()) << c.name << "=" << c.value;
    } else {
      ASSERT_TRUE(r.isErr()) << c.name << "=" << c.value;
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(toString(r.error()), c.error);
    }
  }
}

// --- the extension in sessions

ExtRef makeDeflate(bool isServer, std::vector<ExtParam> params = {}, DeflateSettings s = {}) {
  return deflateFactory(s).factory(isServer, params).value();
}

// Both ends get the same parameters and settings, as if already negotiated, but through separate
// factory calls, so each session has its own extension.
struct DeflatePair : SessionPair {
  explicit DeflatePair(DeflateSettings s = {}, std::vector<ExtParam> params = {}, int64_t frameSize = 1048576)
      : SessionPair(frameSize, {makeDeflate(false, params, s)}, {makeDeflate(true, params, s)}) {}
};

class WsDeflate : public WsTest {};

// RFC 7692 section 7.2.3: compressed server-to-client frames, decoded by a
// client session.
TEST_F(WsDeflate, Rfc7692ExamplesDecode) {
  // In 0xc1 the bits are FIN, RSV1 and the text opcode; the next byte is the length, with no mask
  // bit because a server is sending. In the fragmented case 0x41 carries RSV1 without FIN, and
  // 0x80 ends the message with RSV1 clear, since only a message's first frame bears the
  // compression mark.
  struct Case {
    const char* name;
    std::vector<std::string> frames;
  } cases[] = {
      {"shared window", {"c107f248cdc9c90700", "c105f200110000"}},
      {"no compression block", {"c10b000500faff48656c6c6f00"}},
      {"BFINAL set", {"c108f348cdc9c907000000"}},
      {"two blocks", {"c10df24805000000ffffcac9c90700"}},
      {"fragmented", {"4103f248cd", "8004c9c90700"}},
  };
  for (const auto& c : cases) {
    DeflatePair p;
    // Written to the server's stream directly, past its session, so the client decodes exactly
    // these bytes.
    for (const auto& hex : c.frames) writeRaw(p.StreamPair::server, fromHex(hex));
    // The second frame of the shared window case is only a reference back to the first `Hello`. It
    // decodes only if the client keeps its inflate window between messages.
    size_t messages = std::string(c.name) == "shared window" ? 2 : 1;
    for (size_t i = 0; i < messages; ++i) EXPECT_EQ(text(await(recvMsg(p.client, 100))), "Hello") << c.name;
  }
}

TEST_F(WsDeflate, Rfc7692ExamplesEncode) {
  DeflateSettings s;
  // With the default threshold of 1024, five bytes would go out uncompressed.
  s.threshold = 0;
  DeflatePair p(s);
  await(send(p.server, std::string("Hello"), Opcode::Text));
  await(send(p.server, std::string("Hello"), Opcode::Text));
  // Nine bytes are a 2-byte header and 7 of payload. The second frame needs only 5 of payload
  // because it points back into the window left by the first.
  EXPECT_EQ(toHex(readRaw(p.StreamPair::client, 9)), "c107f248cdc9c90700");
  EXPECT_EQ(toHex(readRaw(p.StreamPair::client, 7)), "c105f200110000");
}

TEST_F(WsDeflate, ThresholdAndContextTakeover) {
  DeflatePair p;  // threshold 1024
  await(send(p.server, std::vector<uint8_t>(1023, 'a'), Opcode::Text));
  // 1023 does not fit the 7-bit length, so the header is 4 bytes: 81 7e 03 ff. The body is then
  // drained to leave the stream at the next frame.
  auto head = readRaw(p.StreamPair::client, 4);
  EXPECT_EQ(head[0], 0x81) << "compressed below the threshold";
  readRaw(p.StreamPair::client, 1023);
  await(send(p.server, std::vector<uint8_t>(1024, 'a'), Opcode::Text));
  // The threshold is inclusive: exactly 1024 bytes are compressed, which adds RSV1 (0x40) to 0x81.
  EXPECT_EQ(readRaw(p.StreamPair::client, 1)[0], 0xC1);

  // With server_no_context_takeover two equal messages give equal bytes.
  DeflateSettings s;
  s.threshold = 0;
  DeflatePair q(s, {{"server_no_context_takeover", ""}});
  std::string msg(300, 'z');
  for (int i = 0; i < 2; ++i) await(send(q.server, msg, Opcode::Text));
  auto first = readRaw(q.StreamPair::client, 2);
  // 300 equal letters deflate to fewer than 126 bytes and a server does not mask, so the second
  // header byte is the whole length.
  auto firstBody = readRaw(q.StreamPair::client, first[1]);
  auto second = readRaw(q.StreamPair::client, 2);
  auto secondBody = readRaw(q.StreamPair::client, second[1]);
  EXPECT_EQ(firstBody, secondBody);
}

TEST_F(WsDeflate, FragmentedCompressedMessagesRoundTrip) {
  DeflateSettings s;
  s.threshold = 0;
  // The message is 17,390 bytes long, far above the frame size of 700.
  DeflatePair p(s, {}, 700);
  std::string msg;
  for (int i = 0; i < 500; ++i) msg += "line " + std::to_string(i) + " of a compressible message\n";
  await(send(p.client, msg, Opcode::Text));
  // With threshold 0 even an empty message goes through the extension. It must still arrive as a
  // message of its own and decode to nothing, although the window already holds the first one.
  await(send(p.client, std::string(), Opcode::Text));
  EXPECT_EQ(text(await(recvMsg(p.server, 1 << 20))), msg);
  EXPECT_TRUE(await(recvMsg(p.server, 1 << 20)).empty());
}

// The compressed flag of a message being sent survives a message arriving
// between two of its frames.
TEST_F(WsDeflate, SendAndReceiveFlagsAreKeptApart) {
  DeflateSettings s;
  // 100 lies between the two messages: the 16 MiB one is compressed and the 5-byte `short` is not.
  // One flag shared by both directions would therefore be changed midway through the large send.
  s.threshold = 100;
  DeflatePair p(s, {}, 65536);
  std::mt19937 rng(3);
  // Random bytes hardly shrink, so with nobody reading, this much data fills the socket buffers
  // and holds the send open. The assertions on sending.finished() check that it really is pending;
  // otherwise the test would prove nothing.
  std::vector<uint8_t> big(16 * 1024 * 1024);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  auto sending = send(p.client, big, Opcode::Binary);
  ASSERT_FALSE(sending.finished());
  // A short uncompressed message arrives while frames are still going out.
  await(send(p.server, std::string("short"), Opcode::Text));
  EXPECT_EQ(text(await(recvMsg(p.client, 100))), "short");
  ASSERT_FALSE(sending.finished());
  // Reading starts only here, which drains the server side and lets the pending send run to its
  // end.
  auto got = recvMsg(p.server, 20 * 1024 * 1024);
  settle(got, 120000);
  await(sending);
  ASSERT_TRUE(got.completed()) << errorText(got);
  EXPECT_TRUE(got.value() == big);
}

// Produces a payload as permessage-deflate puts it on the wire. Window bits of -15 mean raw
// deflate, without zlib header or checksum, and a sync flush ends on an empty stored block whose
// last four bytes RFC 7692 leaves out.
std::vector<uint8_t> rawDeflate(const std::vector<uint8_t>& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound reckons with a finished stream, so the 16 spare bytes make room for the extra
  // block of the sync flush.
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out - 4);  // without 00 00 ff ff
  deflateEnd(&z);
  return out;
}

// Builds a client frame that gets past the server's header checks: masked, and with RSV1 set, so
// the payload reaches the inflater.
std::vector<uint8_t> compressedFrame(const std::vector<uint8_t>& payload) {
  Frame f;
  f.fin = true;
  f.rsv1 = true;
  f.opcode = Opcode::Binary;
  f.mask = true;
  f.maskKey = {1, 2, 3, 4};
  f.data = payload;
  return encodeFrame(f);
}

TEST_F(WsDeflate, BadCompressedInputEndsTheSession) {
  // 11 MiB of zeros pack into roughly 11 KB, so the bomb shows its size only while inflating. In
  // the other payload the first byte, 0xff, selects block type 3, which deflate reserves, so zlib
  // fails at once.
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::string error;
  } cases[] = {
      {"inflate bomb", rawDeflate(std::vector<uint8_t>(11 * 1024 * 1024, 0)), "decompression exceeds allowed limit"},
      {"random bytes", fromHex("ffffffffffffffff0123456789"), "decompression error Z_DATA_ERROR"},
  };
  for (const auto& c : cases) {
    DeflatePair p;
    writeRaw(p.StreamPair::client, compressedFrame(c.payload));
    // The 32 MiB allowed here is well above the 11 MiB of the bomb, so it is the extension's own
    // limit that trips.
    auto f = recvMsg(p.server, 32 * 1024 * 1024);
    settle(f);
    EXPECT_EQ(errorText(f), c.error) << c.name << " (" << c.payload.size() << " bytes)";
    EXPECT_EQ(p.server->readyState, ReadyState::Closed) << c.name;
  }
  // A frame inflating to 1 MiB stays under the 10 MiB limit.
  DeflatePair p;
  writeRaw(p.StreamPair::client, compressedFrame(rawDeflate(std::vector<uint8_t>(1 << 20, 'q'))));
  EXPECT_EQ(await(recvMsg(p.server, 2 << 20)).size(), size_t(1) << 20);
}

TEST_F(WsDeflate, ControlFramesPassUnchanged) {
  DeflateSettings s;
  // Threshold 0 would have the ping compressed if control frames were eligible at all.
  s.threshold = 0;
  DeflatePair p(s);
  await(send(p.client, bytes("ping!"), Opcode::Ping));
  // 11 bytes are a 2-byte header, the 4-byte mask key and 5 of payload. 0x89 is FIN with the ping
  // opcode and no RSV1.
  std::vector<uint8_t> wire = readRaw(p.StreamPair::server, 11);
  EXPECT_EQ(wire[0], 0x89);
  // The read above took the ping off the wire before the server session saw it, so it is put back.
  // The server then has to deal with it before it gets to the text message.
  writeRaw(p.StreamPair::client, wire);
  await(send(p.client, std::string("x"), Opcode::Text));
  EXPECT_EQ(text(await(recvMsg(p.server, 10))), "x");
}

}  // namespace
