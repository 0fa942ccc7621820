// Frame codec, UTF-8 validation and random source.

#include <random>

#include "support/support.hpp"
#include "vesmar/ws_frame.hpp"
#include "ws_fixture.hpp"

namespace {

using namespace vesmar;
using namespace wstest;
using svptest::fromHex;
using svptest::toHex;

// Checks the frame encoder and masking on plain byte vectors, decode and read over a loopback
// StreamPair, and then UTF-8 validation and the random source. makeFrame's default key is the one
// from the RFC 6455 examples, so expected frames can be written out as hex. The decoding tests
// write to one end of the pair and decode from the other's reader with no session between, and
// pass no extensions, so a set reserved bit is an error. UTF-8 is tested by a table first and then
// against Python's strict decoder.
FrameRef makeFrame(Opcode op, std::vector<uint8_t> data, bool fin = true, bool masked = false,
                   MaskKey key = {0x37, 0xfa, 0x21, 0x3d}) {
  auto f = orvane::makeRef<Frame>();
  f->fin = fin;
  f->opcode = op;
  f->mask = masked;
  f->maskKey = key;
  f->data = std::move(data);
  return f;
}

// RFC 6455 section 5.7, byte for byte.
TEST(WsFrame, Rfc6455Examples) {
  // In the masked text row, 85 is the mask bit 0x80 plus length 5, the key 37fa213d follows, and
  // the payload starts with 7f, which is `H` (0x48) xor 0x37.
  struct Case {
    const char* name;
    FrameRef frame;
    std::string hex;
  } cases[] = {
      {"unmasked text", makeFrame(Opcode::Text, bytes("Hello")), "810548656c6c6f"},
      {"masked text", makeFrame(Opcode::Text, bytes("Hello"), true, true), "818537fa213d7f9f4d5158"},
      {"first fragment", makeFrame(Opcode::Text, bytes("Hel"), false), "010348656c"},
      {"last fragment", makeFrame(Opcode::Cont, bytes("lo")), "80026c6f"},
      {"unmasked ping", makeFrame(Opcode::Ping, bytes("Hello")), "890548656c6c6f"},
      {"masked pong", makeFrame(Opcode::Pong, bytes("Hello"), true, true), "8a8537fa213d7f9f4d5158"},
  };
  for (auto& c : cases) EXPECT_EQ(toHex(encodeFrame(*c.frame)), c.hex) << c.name;
  // The encoder leaves the caller's payload unmasked.
  auto masked = makeFrame(Opcode::Text, bytes("Hello"), true, true);
  encodeFrame(*masked);
  EXPECT_EQ(text(masked->data), "Hello");
}

// The length forms at each boundary (the 256-byte and 64 KiB examples of
// section 5.7 among them).
TEST(WsFrame, LengthForms) {
  // Lengths up to 125 sit in the second byte itself, 126 to 65535 follow a 7e in two bytes, and
  // larger ones follow a 7f in eight, high byte first. The masked empty frame still carries its
  // key.
  struct Case {
    size_t n;
    bool masked;
    std::string header;
  } cases[] = {
      {0, false, "8200"},
      {0, true, "828037fa213d"},
      {125, false, "827d"},
      {126, false, "827e007e"},
      {256, false, "827e0100"},
      {65535, false, "827effff"},
      {65536, false, "827f0000000000010000"},
  };
  for (const auto& c : cases) {
    auto out = encodeFrame(*makeFrame(Opcode::Binary, std::vector<uint8_t>(c.n, 0x5a), true, c.masked));
    size_t h = c.header.size() / 2;
    // An assertion, because the next line slices h bytes off the output. For 126 the header
    // `827e007e` is 4 bytes, so 130 are expected.
    ASSERT_EQ(out.size(), h + c.n) << c.n;
    EXPECT_EQ(toHex(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(h))), c.header) << c.n;
  }
}

TEST(WsFrame, MaskInPiecesEqualsWhole) {
  MaskKey key{1, 2, 3, 4};
  std::vector<uint8_t> whole(37);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<uint8_t>(i * 7);
  auto pieces = whole;
  mask(whole, key, 0);
  // The inner cuts are not multiples of 4, so those pieces start inside the key: the one at 6 must
  // begin with key[2]. The last argument of mask carries that offset.
  size_t cuts[] = {0, 3, 6, 17, 37};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    mask(std::span<uint8_t>(pieces.data() + cuts[i], cuts[i + 1] - cuts[i]), key, cuts[i]);
  EXPECT_EQ(pieces, whole);
}

class WsFrameIo : public WsTest {};

// Decoding checks, each in the order the header is read.
TEST_F(WsFrameIo, DecodeRulings) {
  // In the failing rows decode must report the error from the bytes given, as nothing follows
  // them. The two oversized rows end right after the length, so the size has to be refused before
  // a mask key is awaited. 2^63 would be negative as a signed number, so it also checks that the
  // length is compared as unsigned.
  struct Case {
    const char* name;
    std::string hex;
    // True for a client, which masks what it sends and so refuses masked input; false for a
    // server, which demands it.
    bool masked;  // the reading side's flag
    std::string error;
    uint64_t length = 0;
  } cases[] = {
      {"opcode 3", "83807a7a7a7a", false, "Wrong opcode!"},
      {"opcode 7", "87807a7a7a7a", false, "Wrong opcode!"},
      {"opcode B", "8b807a7a7a7a", false, "Wrong opcode!"},
      {"opcode F", "8f807a7a7a7a", false, "Wrong opcode!"},
      {"20 MiB + 1", "82ff0000000001400001", false, "Frame too big: 20971521"},
      {"2^63", "82ff8000000000000000", false, "Frame too big: 9223372036854775808"},
      {"server gets unmasked", "8200", false, "Socket mask mismatch"},
      {"client gets masked", "82807a7a7a7a", true, "Socket mask mismatch"},
      {"rsv1 without extension", "c2807a7a7a7a", false, "WebSocket rsv mismatch"},
      {"rsv3 without extension", "92807a7a7a7a", false, "WebSocket rsv mismatch"},
      {"exactly 20 MiB", "82ff00000000014000007a7a7a7a", false, "", 20971520},
      {"long form of 5", "82fe00057a7a7a7a", false, "", 5},
      {"client reads unmasked", "8a03", true, "", 3},
  };
  for (const auto& c : cases) {
    // Each row gets a new pair, so bytes left unread by a failed decode cannot leak into the next
    // one.
    StreamPair p;
    writeRaw(p.client, fromHex(c.hex));
    auto f = decode(p.server.reader, c.masked, {});
    settle(f);
    if (c.error.empty()) {
      // Only the header was sent, even for the 20 MiB row: decode finishes without waiting for
      // payload.
      ASSERT_TRUE(f.completed()) << c.name << ": " << errorText(f);
      EXPECT_EQ(f.value()->length, c.length) << c.name;
    } else {
      EXPECT_EQ(errorText(f), c.error) << c.name;
    }
  }
}

TEST_F(WsFrameIo, EndInsideHeaderIsAStreamError) {
  StreamPair p;
  // 0xfe announces a two-byte length but only one byte of it arrives before the close.
  writeRaw(p.client, fromHex("82fe00"));
  await(vesmar::closeWait(p.client));
  auto f = decode(p.server.reader, false, {});
  settle(f);
  EXPECT_TRUE(f.failed());
  EXPECT_NE(dynamic_cast<orvane::AsyncStreamError*>(f.errorObject()), nullptr) << errorName(f);
}

TEST_F(WsFrameIo, ReadUnmasksAcrossPieces) {
  StreamPair p;
  std::vector<uint8_t> payload = bytes("0123456789");
  writeRaw(p.client, encodeFrame(*makeFrame(Opcode::Binary, payload, true, true)));
  auto frame = await(decode(p.server.reader, false, {}));
  std::vector<uint8_t> got(10);
  int at = 0;
  // The later reads start at payload offsets 3 and 6, inside the 4-byte key, so unmasking must go
  // on where the last read stopped. A read may return less than asked, hence the inner loop, and
  // the assertion on r stops it from spinning on zero.
  for (int n : {3, 3, 4}) {
    const int end = at + n;
    while (at < end) {
      int r = await(read(frame, p.server.reader, got.data() + at, end - at));
      ASSERT_GT(r, 0);
      at += r;
    }
  }
  EXPECT_EQ(got, payload);
  EXPECT_EQ(frame->consumed, 10u);
}

TEST_F(WsFrameIo, ReadServesDataFirstWithoutTheStream) {
  StreamPair p;
  auto frame = makeFrame(Opcode::Binary, bytes("abcdef"));
  // makeFrame leaves length alone because the encoder tests need only data, so it is set by hand
  // here, where no decode has filled it in.
  frame->length = 6;
  std::vector<uint8_t> got(6);
  // Nothing was written: a read that touched the stream would not finish.
  EXPECT_EQ(await(read(frame, p.server.reader, got.data(), 4)), 4);
  EXPECT_EQ(await(read(frame, p.server.reader, got.data() + 4, 2)), 2);
  EXPECT_EQ(text(got), "abcdef");
  EXPECT_TRUE(frame->data.empty());
}

// --- UTF-8

TEST(WsUtf8, EdgeCases) {
  // Rejected are, among others, overlong forms (c080 for NUL), the surrogate eda080 (U+D800) and
  // f4908080, which is U+110000, one past the last code point f48fbfbf. c3 and e282 are sequences
  // cut short.
  struct Case {
    std::string hex;
    bool valid;
  } cases[] = {
      {"", true},          {"616263", true},   {"c3", false},       {"c3a9", true},
      {"c080", false},     {"eda080", false},  {"f4908080", false}, {"ff", false},
      {"f48fbfbf", true},  {"efbfbf", true},   {"ff616263", false}, {"e080af", false},
      {"f08f8080", false}, {"f0908080", true}, {"c1bf", false},     {"e282", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validateUTF8(fromHex(c.hex)), c.valid) << c.hex;
  // The word-at-a-time ASCII skip must not hide a bad byte at any position.
  for (size_t at = 0; at < 40; ++at) {
    // 40 bytes span several machine words, so the bad byte visits each position within a word.
    // 0xC0 never occurs in valid UTF-8.
    std::vector<uint8_t> v(40, 'a');
    v[at] = 0xC0;
    EXPECT_FALSE(validateUTF8(v)) << at;
  }
}

// Agreement with Python's strict decoder on random text made of valid
// sequences, broken sequences and plain noise.
TEST(WsUtf8, AgreesWithPythonStrictDecoder) {
  std::mt19937 rng(12345);
  // Borders of the valid ranges next to their broken neighbours, such as ed9fbf (U+D7FF) and
  // eda080 (U+D800). Joined pieces can change the verdict: c3 followed by 80 is a valid U+00C0.
  // That is why the expected result has to come from a decoder and not from the pieces.
  const std::vector<std::string> pieces = {"61",     "7f",     "c2a9",     "dfbf",     "e0a080",   "ed9fbf",
                                           "eda080", "edbfbf", "efbfbf",   "f0908080", "f48fbfbf", "f4908080",
                                           "c0af",   "e080af", "f08080af", "c3",       "e282",     "f09f98",
                                           "80",     "bf",     "fe",       "ff",       "f5808080", "c1bf"};
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> v;
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      if (rng() % 5 == 0) {
        v.push_back(static_cast<uint8_t>(rng()));
      } else {
        auto b = fromHex(pieces[rng() % pieces.size()]);
        v.insert(v.end(), b.begin(), b.end());
      }
      if (rng() % 4 == 0) v.insert(v.end(), 20, 'x');  // runs for the ASCII skip
    }
    inputs.push_back(v);
  }
  std::string input;
  // One line of hex per input. An empty input gives an empty line, which Python decodes to an
  // empty string and answers with 1, so lines and verdicts stay in step.
  for (const auto& v : inputs) input += toHex(v) + "\n";
  auto r = svptest::runCommand({"/usr/bin/python3", "-c",
                                "import sys\n"
                                "for line in sys.stdin:\n"
                                "    b = bytes.fromhex(line.strip())\n"
                                "    try:\n"
                                "        b.decode('utf-8', 'strict'); print(1)\n"
                                "    except UnicodeDecodeError:\n"
                                "        print(0)\n"},
                               input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<char> verdicts;
  for (char c : r.out)
    if (c == '0' || c == '1') verdicts.push_back(c);
  // The verdicts are matched to inputs by position alone, so a missing one would shift all that
  // follow.
  ASSERT_EQ(verdicts.size(), inputs.size());
  int valid = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    valid += verdicts[i] == '1';
    EXPECT_EQ(validateUTF8(inputs[i]), verdicts[i] == '1') << toHex(inputs[i]);
  }
  // The oracle saw both kinds in quantity.
  EXPECT_GT(valid, 300);
  EXPECT_LT(valid, 2700);
}

// --- random source

TEST(WsRng, Sources) {
  // A WSRng holding no function must raise the same error as a source that reports failure by
  // returning false.
  EXPECT_THROW(random<4>(WSRng{}), WSRngError);
  try {
    random<16>([](std::span<uint8_t>) { return false; });
    FAIL();
  } catch (const WSRngError& e) {
    EXPECT_STREQ(e.what(), "Failed to generate WebSocket random bytes");
  }
  auto drbg = orvane::newHmacDrbg();
  WSRng rng = bearSslRng(drbg);
  // A request for no bytes succeeds.
  EXPECT_TRUE(rng(std::span<uint8_t>()));
  // Both draws come from one generator, whose state must advance between them; two equal 16-byte
  // results by chance are out of the question.
  auto a = random<16>(rng), b = random<16>(rng);
  EXPECT_NE(a, b);
}

}  // namespace
