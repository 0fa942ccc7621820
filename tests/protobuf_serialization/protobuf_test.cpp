#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "protobuf_serialization/message.hpp"
#include "protobuf_serialization/recycling_allocator.hpp"
#include "protobuf_serialization/shared_bytes.hpp"
#include "protobuf_serialization/shared_string.hpp"
#include "protobuf_serialization/small_bytes.hpp"
#include "strelko/values.hpp"
#include "support/support.hpp"

using namespace protobuf_serialization;
using Bytes = std::vector<uint8_t>;

namespace {

struct Addr {
  Bytes address;
  bool operator==(const Addr&) const = default;
};
SVP_PROTOBUF(Addr, pbField<1, pbytes>("address", &Addr::address));

struct Rec {
  Bytes peerId;
  uint64_t seqNo = 0;
  std::vector<Addr> addresses;
  std::optional<std::string> topic;
  std::optional<bool> flag;
  std::optional<uint32_t> f32;
  std::optional<uint64_t> f64;
  std::vector<std::string> names;
  std::optional<uint32_t> small;
  bool operator==(const Rec&) const = default;
};
SVP_PROTOBUF(Rec, pbRequired<1, pbytes>("peerId", &Rec::peerId), pbRequired<2, puint64>("seqNo", &Rec::seqNo),
             pbField<3, pmessage>("addresses", &Rec::addresses), pbField<4, pstring>("topic", &Rec::topic),
             pbField<5, pbool>("flag", &Rec::flag), pbField<6, fixed32>("f32", &Rec::f32),
             pbField<7, fixed64>("f64", &Rec::f64), pbField<8, pstring>("names", &Rec::names),
             pbField<9, puint32>("small", &Rec::small));

// A field with its own codec: a duration stored in nanoseconds, sent as
// whole seconds.
struct Seconds {
  static constexpr uint8_t wireType = Varint;
  static void read(streams::InputStream& s, uint64_t& ns) { ns = readVarint(s) * 1000000000ULL; }
  static void write(streams::OutputStream& s, uint64_t ns) { writeVarint(s, ns / 1000000000ULL); }
  static size_t size(uint64_t ns) { return varintLen(ns / 1000000000ULL); }
};
struct Ticket {
  std::optional<uint64_t> ttl;
  bool operator==(const Ticket&) const = default;
};
SVP_PROTOBUF(Ticket, pbField<4, Seconds>("ttl", &Ticket::ttl));

const char* protoText = R"(syntax = "proto2";
message Addr { required bytes address = 1; }
message Rec {
  required bytes peerId = 1;
  required uint64 seqNo = 2;
  repeated Addr addresses = 3;
  optional string topic = 4;
  optional bool flag = 5;
  optional fixed32 f32 = 6;
  optional fixed64 f64 = 7;
  repeated string names = 8;
  optional uint32 small = 9;
}
)";

std::filesystem::path protoDir() {
  auto dir = std::filesystem::temp_directory_path() / ("svp_pb_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "rec.proto") << protoText;
  return dir;
}

template <class In>
std::string readOutcome(In& s, int which) {
  try {
    switch (which) {
      case 0: return "ok " + std::to_string(readVarint(s));
      case 1: return "ok " + std::to_string(readHeader(s).value);
      case 2: return "ok " + std::to_string(readLength(s));
      case 3: return "ok " + svptest::toHex(readBytes(s));
      case 4: return "ok " + readString(s);
      case 5: return readMessage<Rec>(s) == Rec{} ? "ok empty" : "ok";
    }
  } catch (const ProtobufError& e) {
    return std::string(e.name()) + ": " + e.message();
  }
  return "?";
}

// What a read of the bytes gives, the same from a memory input stream and
// from a span cursor (values, texts and what was consumed), else both.
std::string errorOf(const Bytes& bytes, int which) {
  auto stream = streams::unsafeMemoryInput(bytes);
  SpanInput span(bytes);
  const std::string fromStream = readOutcome(stream, which), fromSpan = readOutcome(span, which);
  if (fromStream != fromSpan || (fromStream.starts_with("ok") && stream.pos() != span.pos()))
    return "stream: " + fromStream + " at " + std::to_string(stream.pos()) + ", span: " + fromSpan + " at " +
           std::to_string(span.pos());
  return fromStream.starts_with("ok") ? "ok" : fromStream;
}

}  // namespace

TEST(ProtobufCodec, Varints) {
  Bytes max = svptest::fromHex("ffffffffffffffffff01");
  auto s = streams::unsafeMemoryInput(max);
  EXPECT_EQ(readVarint(s), UINT64_MAX);
  auto out = streams::memoryOutput();
  writeVarint(out, UINT64_MAX);
  writeVarint(out, 300);
  EXPECT_EQ(svptest::toHex(out.getOutputBytes()), "ffffffffffffffffff01ac02");
  EXPECT_EQ(varintLen(0), 1u);
  EXPECT_EQ(varintLen(127), 1u);
  EXPECT_EQ(varintLen(128), 2u);
  EXPECT_EQ(varintLen(UINT64_MAX), 10u);
  Bytes big = svptest::fromHex("ffffffff07");
  auto l = streams::unsafeMemoryInput(big);
  EXPECT_EQ(readLength(l), 0x7FFFFFFFu);
  EXPECT_EQ(computeSize(1, 0), 2u);
}

TEST(ProtobufCodec, EveryErrorText) {
  using svptest::fromHex;
  const std::string cannot = "ProtobufValueError: Cannot read varint from stream";
  EXPECT_EQ(errorOf(fromHex("ffffffffffffffffff02"), 0), cannot);
  EXPECT_EQ(errorOf({}, 0), cannot);
  EXPECT_EQ(errorOf(fromHex("ff80"), 0), cannot);
  EXPECT_EQ(errorOf(fromHex("0b"), 1), "ProtobufGroupError: Unsupported wire type 3");
  EXPECT_EQ(errorOf(fromHex("0c"), 1), "ProtobufGroupError: Unsupported wire type 4");
  EXPECT_EQ(errorOf(fromHex("0e"), 1), "ProtobufValueError: Invalid wire type 6");
  EXPECT_EQ(errorOf(fromHex("0f"), 1), "ProtobufValueError: Invalid wire type 7");
  EXPECT_EQ(errorOf(fromHex("8880808010"), 1), cannot);
  EXPECT_EQ(errorOf(fromHex("8080808008"), 2), "ProtobufValueError: Invalid length");
  EXPECT_EQ(errorOf(fromHex("05010203"), 3), "ProtobufValueError: Missing bytes: 5");
  EXPECT_EQ(errorOf(fromHex("02c080"), 4), "ProtobufValueError: String not valid UTF-8");
  EXPECT_EQ(errorOf(fromHex("02e282"), 4), "ProtobufValueError: String not valid UTF-8");
  EXPECT_EQ(errorOf(fromHex("03eda080"), 4), "ok");  // surrogates are not checked
  EXPECT_EQ(errorOf(fromHex("0a0161"), 5), "ProtobufReadError: Message didn't encode a required field: {2}");
  EXPECT_EQ(errorOf(fromHex("2200"), 5), "ProtobufReadError: Message didn't encode a required field: {1, 2}");
  EXPECT_EQ(errorOf(fromHex("e0c20901"), 5), "ProtobufReadError: Invalid field number: 19500");
  EXPECT_EQ(errorOf(fromHex("0001"), 5), "ProtobufReadError: Invalid field number: 0");
  EXPECT_EQ(errorOf(fromHex("3d0102"), 5), "ProtobufValueError: Not enough bytes");  // fixed32 cut
  EXPECT_EQ(errorOf(fromHex("390102"), 5), "ProtobufValueError: Not enough bytes");  // unknown fixed64 cut
  EXPECT_EQ(errorOf(fromHex("1a05"), 5), "ProtobufValueError: Missing bytes: 5");
  EXPECT_EQ(errorOf(fromHex("2202c080"), 5), "ProtobufValueError: String not valid UTF-8");
  // A bare stream of a known message with a wrong wire type skips the value.
  EXPECT_EQ(errorOf(fromHex("0a0161100115ffffffff"), 5), "ok");  // field 2 as varint, 2 as fixed32 dropped
  // Values past the in-line paths, each read alike from both inputs.
  for (const char* hex : {"ffffffffffffffffff01", "ac02", "808001", "ffffffff07", "8a0301", "0a016110ac02"})
    for (int which : {0, 1, 2, 3, 5}) {
      const std::string outcome = errorOf(fromHex(hex), which);
      EXPECT_FALSE(outcome.starts_with("stream:")) << hex << " read as " << which << ": " << outcome;
    }
}

TEST(ProtobufCodec, UnknownFieldsAreSkipped) {
  // Field 7 with wire type 1 on Addr: eight bytes skipped.
  auto msg = decode<Addr>(svptest::fromHex("3901020304050607080a0178"));
  EXPECT_EQ(msg.address, (Bytes{0x78}));
  // A field that occurs twice: the last occurrence wins.
  EXPECT_EQ(decode<Rec>(svptest::fromHex("0a016110051007")).seqNo, 7u);
  // An empty required bytes field costs 2 bytes and is written.
  Addr empty;
  EXPECT_EQ(computeObjectSize(empty), 2u);
  EXPECT_EQ(svptest::toHex(encode(empty)), "0a00");
}

TEST(ProtobufCodec, ProtocDecodesWhatWeWrite) {
  Rec r;
  r.peerId = {1, 2, 'a', 'b', 'c'};
  r.seqNo = UINT64_MAX;
  r.addresses = {Addr{{'/', 'i', 'p', '4'}}, Addr{}};
  r.topic = "h\xC3\xA9llo";
  r.flag = true;
  r.f32 = 0xFFFFFFFF;
  r.f64 = 1;
  r.names = {"a", ""};
  r.small = 300;
  auto bytes = encode(r);
  EXPECT_EQ(bytes.size(), computeObjectSize(r));
  EXPECT_EQ(decode<Rec>(bytes), r);
  auto dir = protoDir();
  auto res = svptest::runCommand({"protoc", "--proto_path=" + dir.string(), "--decode=Rec", "rec.proto"},
                                 std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out,
            "peerId: \"\\001\\002abc\"\n"
            "seqNo: 18446744073709551615\n"
            "addresses {\n  address: \"/ip4\"\n}\n"
            "addresses {\n  address: \"\"\n}\n"
            "topic: \"h\\303\\251llo\"\n"
            "flag: true\n"
            "f32: 4294967295\n"
            "f64: 1\n"
            "names: \"a\"\n"
            "names: \"\"\n"
            "small: 300\n");
  auto raw = svptest::runCommand({"protoc", "--decode_raw"}, std::string(bytes.begin(), bytes.end()));
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_NE(raw.out.find("2: 18446744073709551615\n"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("6: 0xffffffff\n"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("9: 300\n"), std::string::npos) << raw.out;
  std::filesystem::remove_all(dir);
}

TEST(ProtobufCodec, WeReadWhatProtocEncodes) {
  auto dir = protoDir();
  std::string text =
      "peerId: \"\\377\\000x\"\n"
      "seqNo: 5\n"
      "addresses { address: \"one\" }\n"
      "topic: \"t\"\n"
      "flag: false\n"
      "f64: 18446744073709551615\n"
      "names: \"x\"\nnames: \"y\"\n"
      "small: 4294967295\n";
  auto res = svptest::runCommand({"protoc", "--proto_path=" + dir.string(), "--encode=Rec", "rec.proto"}, text);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  Rec r = decode<Rec>(Bytes(res.out.begin(), res.out.end()));
  EXPECT_EQ(r.peerId, (Bytes{0xFF, 0x00, 'x'}));
  EXPECT_EQ(r.seqNo, 5u);
  ASSERT_EQ(r.addresses.size(), 1u);
  EXPECT_EQ(r.addresses[0].address, (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(r.topic, "t");
  EXPECT_EQ(r.flag, false);
  EXPECT_FALSE(r.f32.has_value());
  EXPECT_EQ(r.f64, UINT64_MAX);
  EXPECT_EQ(r.names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.small, 4294967295u);
}

TEST(ProtobufCodec, CustomFieldCodec) {
  Ticket t{7'500'000'000ULL};
  EXPECT_EQ(computeObjectSize(t), 2u);
  EXPECT_EQ(svptest::toHex(encode(t)), "2007");
  EXPECT_EQ(decode<Ticket>(encode(t)).ttl, 7'000'000'000ULL);
  EXPECT_EQ(computeObjectSize(Ticket{}), 0u);
}

namespace {
struct Holder {
  std::vector<Ticket> tickets;
  std::vector<Addr> addrs;
  bool operator==(const Holder&) const = default;
};
SVP_PROTOBUF(Holder, pbField<1, pmessage>("tickets", &Holder::tickets), pbField<2, pembedded>("addrs", &Holder::addrs));
}  // namespace

// A message whose own fields read from memory is read from a span cursor,
// one with a codec that takes only a stream from a stream, nested either
// way round.
TEST(ProtobufCodec, EachMessageReadsFromTheInputItsFieldsTake) {
  static_assert(readsFromSpan<Holder>() && readsFromSpan<Addr>() && !readsFromSpan<Ticket>());
  const Bytes bytes = svptest::fromHex(
      "0a022007"
      "12030a0178"
      "0a022003");
  SpanInput span(bytes);
  Holder fromSpan;
  readMessageInto(span, fromSpan);
  auto stream = streams::unsafeMemoryInput(bytes);
  Holder fromStream;
  readMessageInto(stream, fromStream);
  EXPECT_EQ(fromSpan, fromStream);
  ASSERT_EQ(fromSpan.tickets.size(), 2u);
  EXPECT_EQ(fromSpan.tickets[0].ttl, 7'000'000'000ULL);
  EXPECT_EQ(fromSpan.addrs.at(0).address, Bytes{0x78});
}

TEST(ProtobufCodec, ReaderClosesItsStream) {
  Bytes bytes = svptest::fromHex("0a0161");
  auto s = streams::unsafeMemoryInput(bytes);
  ProtobufReader r{&s, true};
  EXPECT_THROW(r.readValue<Rec>(), ProtobufReadError);
  EXPECT_FALSE(s.readable());
}

namespace {
// A source that does not know its length (a pipe, a socket): it hands out
// its bytes a page at a time and records the largest read a decoder asked
// of it in one call.
struct Feed {
  Bytes bytes;
  size_t at = 0;
  size_t largestAsk = 0;
};
size_t feedRead(streams::InputStream& s, uint8_t* dst, size_t dstLen) {
  Feed& f = *static_cast<Feed*>(s.source());
  const size_t rest = f.bytes.size() - f.at;
  size_t n = 0;
  if (dst == nullptr) {
    streams::PageSpan span = s.buffers()->prepare(1);
    n = std::min(span.len(), rest);
    std::memcpy(span.startAddr, f.bytes.data() + f.at, n);
    span.startAddr += n;
    s.buffers()->commit(span);
  } else {
    f.largestAsk = std::max(f.largestAsk, dstLen);
    n = std::min(dstLen, rest);
    std::memcpy(dst, f.bytes.data() + f.at, n);
  }
  f.at += n;
  if (f.at == f.bytes.size()) s.buffers()->eofReached = true;
  return n;
}
const streams::InputStreamVTable feedVTable{feedRead, nullptr, nullptr};
streams::InputStream feedInput(Feed& f) {
  return streams::InputStream(&feedVTable, std::make_unique<streams::PageBuffers>(), &f);
}
}  // namespace

// A length prefix is the peer's claim: on a stream of unknown length the
// reader grows with the bytes that arrive instead of allocating the claim.
TEST(ProtobufCodec, UnknownLengthStreamGrowsWithTheBytes) {
  using svptest::fromHex;
  struct Case {
    const char* what;
    Bytes input;
    int which;  // 3: a bytes value; 5: a message whose field 3 is a nested message
    std::string want;
  };
  Bytes bigBytes = fromHex("8080840a");  // 20 MiB + 65,536 declared as the bytes length
  Bytes bigNested = fromHex(
      "0a0161"
      "1001"
      "1a"
      "ffffffff07");  // a nested message of 2 GiB - 1
  for (uint8_t b : {1, 2, 3}) {
    bigBytes.push_back(b);
    bigNested.push_back(b);
  }
  for (const Case& c : {Case{"bytes", bigBytes, 3, "ProtobufValueError: Missing bytes: 21037056"},
                        Case{"nested message", bigNested, 5, "ProtobufValueError: Missing bytes: 2147483647"}}) {
    Feed f{c.input};
    auto s = feedInput(f);
    ASSERT_FALSE(s.len().has_value());
    std::string got = "ok";
    try {
      if (c.which == 3) (void)readBytes(s);
      else (void)readMessage<Rec>(s);
    } catch (const ProtobufError& e) {
      got = std::string(e.name()) + ": " + e.message();
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(f.largestAsk, 64u * 1024) << c.what;
  }
  // A real value larger than one step arrives whole.
  Bytes value(200000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 31);
  Bytes framed = fromHex("c09a0c");  // 200,000
  framed.insert(framed.end(), value.begin(), value.end());
  Feed f{framed};
  auto s = feedInput(f);
  EXPECT_EQ(readBytes(s), value);
}

// A value read from memory is a view into it; from a stream of unknown
// length it is read into the spill buffer, with the reader's texts either way.
TEST(ProtobufCodec, NextBytesViewsMemoryAndSpillsStreams) {
  Bytes framed = svptest::fromHex(
      "03616263"
      "ff");
  auto s = streams::unsafeMemoryInput(framed);
  Bytes spill;
  auto view = nextBytes(s, readLength(s), spill);
  EXPECT_EQ(view.data(), framed.data() + 1);
  EXPECT_EQ(Bytes(view.begin(), view.end()), svptest::fromHex("616263"));
  EXPECT_TRUE(spill.empty());
  EXPECT_EQ(s.read(), 0xff);  // consumed exactly the value

  // A value longer than the page the source hands out at a time.
  Bytes whole = svptest::fromHex("904e");
  whole.resize(whole.size() + 10000, 0x62);
  Feed f{whole};
  auto fed = feedInput(f);
  Bytes fedSpill;
  auto fromFeed = nextBytes(fed, readLength(fed), fedSpill);
  EXPECT_EQ(fromFeed.data(), fedSpill.data());
  EXPECT_EQ(fedSpill, Bytes(10000, 0x62));

  // 10,000 bytes declared, 5,000 sent: the end shows only once they are read.
  Bytes claim = svptest::fromHex("904e");
  claim.resize(claim.size() + 5000, 0x61);
  Feed cut{claim};
  auto short_ = feedInput(cut);
  Bytes cutSpill;
  const size_t len = readLength(short_);
  EXPECT_THROW(
      {
        try {
          (void)nextBytes(short_, len, cutSpill, "not enough bytes", false);
        } catch (const ProtobufValueError& e) {
          EXPECT_EQ(e.message(), "not enough bytes");
          throw;
        }
      },
      ProtobufValueError);
}

// Views into one input get their owners as a group: when they make up at
// least half of the frame they keep it, else they are copied together into
// one buffer of just their bytes; values that do not view the input are
// left alone.
TEST(ProtobufCodec, ViewBatchSharesTheFrameOrCopiesTogether) {
  auto frame = std::make_shared<const Bytes>(Bytes(100, 0x5a));
  const std::span<const uint8_t> all(*frame);
  auto other = std::make_shared<const Bytes>(*frame);  // the same bytes elsewhere
  struct Case {
    const char* what;
    std::vector<std::span<const uint8_t>> views;
    std::shared_ptr<const Bytes> given;
    bool shared;
  };
  const Case cases[] = {
      {"two views, half of the frame", {all.subspan(0, 20), all.subspan(60, 30)}, frame, true},
      {"the whole frame", {all}, frame, true},
      {"under half", {all.subspan(0, 30), all.subspan(40, 19)}, frame, false},
      {"no frame given", {all.subspan(0, 80)}, nullptr, false},
      {"a frame that is not the input's buffer", {all.subspan(0, 80)}, other, false},
  };
  for (const Case& c : cases) {
    const long before = frame.use_count();
    std::vector<SharedBytes> values;
    for (auto v : c.views) values.emplace_back(v, nullptr);
    SharedBytes owned = SharedBytes::copyOf(all.first(3));
    const uint8_t* ownedAt = owned.data();
    values.push_back(owned);
    values.emplace_back();
    {
      ViewBatch batch(all, c.given);
      for (const auto& v : values) batch.count(v);
      for (auto& v : values) batch.settle(v);
    }
    for (size_t i = 0; i < c.views.size(); ++i) {
      EXPECT_EQ(values[i], Bytes(c.views[i].begin(), c.views[i].end())) << c.what;
      EXPECT_EQ(values[i].data() == c.views[i].data(), c.shared) << c.what;
      // Copies lie side by side in one buffer.
      if (!c.shared && i > 0) {
        EXPECT_EQ(values[i].data(), values[i - 1].data() + values[i - 1].size()) << c.what;
      }
    }
    EXPECT_EQ(values[c.views.size()].data(), ownedAt) << c.what;
    EXPECT_TRUE(values.back().empty()) << c.what;
    EXPECT_EQ(frame.use_count() - before, c.shared ? static_cast<long>(c.views.size()) : 0) << c.what;
  }
  // A view that was not counted gets a copy of its own; a shared view
  // outlives every other holder of the frame.
  {
    ViewBatch batch(all, nullptr);
    SharedBytes counted(all.first(10), nullptr), late(all.subspan(10, 5), nullptr);
    batch.count(counted);
    batch.settle(counted);
    batch.settle(late);
    EXPECT_EQ(late, Bytes(5, 0x5a));
    EXPECT_NE(late.data(), counted.data() + counted.size());
  }
  // The same after the last counted view took the frame over: the late one
  // is a copy, never a view that nothing keeps alive.
  {
    const long before = frame.use_count();
    SharedBytes counted(all.subspan(0, 80), nullptr), late(all.subspan(80, 5), nullptr);
    {
      ViewBatch batch(all, frame);
      batch.count(counted);
      batch.settle(counted);
      batch.settle(late);
    }
    EXPECT_EQ(counted.data(), all.data());
    EXPECT_EQ(late, Bytes(5, 0x5a));
    EXPECT_FALSE(late.data() >= all.data() && late.data() < all.data() + all.size());
    EXPECT_EQ(frame.use_count() - before, 1);
  }
  SharedBytes kept(all.subspan(1, 60), nullptr);
  {
    ViewBatch batch(all, std::move(frame));
    batch.count(kept);
    batch.settle(kept);
  }
  other.reset();
  EXPECT_EQ(kept, Bytes(60, 0x5a));
}

// A value about to be kept for long lets go of an owner much larger than
// itself: a small payload beside a large one in the same frame, or copied
// together with many others, takes its own copy; one that fills most of
// what it keeps alive stays a view.
TEST(ProtobufCodec, UnpinLetsGoOfMuchLargerOwners) {
  constexpr size_t kFrame = 1 << 20;
  auto frame = std::make_shared<const Bytes>(Bytes(kFrame, 0x11));
  const std::span<const uint8_t> all(*frame);
  struct Case {
    const char* what;
    size_t small;   // the value kept
    size_t beside;  // other payload bytes of the same input
    bool frameGiven;
    bool stillView;  // after unpin
  };
  const Case cases[] = {
      {"a small payload beside a large one, frame shared", 100, kFrame / 2 + 1, true, false},
      {"a small payload among many copied together", 1000, 64 * 1024, false, false},
      {"the payload that fills the frame", kFrame - 10, 0, true, true},
      {"two halves of the frame", kFrame / 2, kFrame / 2, true, true},
      {"a few small payloads copied together (within the slack)", 1000, 4000, false, true},
  };
  for (const Case& c : cases) {
    SharedBytes kept(all.subspan(0, c.small), nullptr);
    SharedBytes other(all.subspan(c.small, c.beside), nullptr);
    {
      ViewBatch batch(all, c.frameGiven ? frame : nullptr);
      batch.count(kept);
      batch.count(other);
      batch.settle(kept);
      batch.settle(other);
    }
    EXPECT_GE(kept.held(), c.small + c.beside) << c.what;
    const uint8_t* before = kept.data();
    kept.unpin();
    EXPECT_EQ(kept, Bytes(c.small, 0x11)) << c.what;
    EXPECT_EQ(kept.data() == before, c.stillView) << c.what;
    if (!c.stillView) {
      EXPECT_EQ(kept.held(), c.small) << c.what;
    }
  }
}

// Short byte strings: inline up to the room, on the heap beyond; copies,
// moves and assignments (also from the value's own bytes) keep the
// content.
TEST(ProtobufCodec, SmallBytesInlineAndOnTheHeap) {
  using Small = SmallBytes<8>;
  for (size_t n : {size_t{0}, size_t{1}, size_t{8}, size_t{9}, size_t{300}}) {
    Bytes want(n);
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(i + 1);
    Small a = want;
    EXPECT_EQ(a, want) << n;
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a.data() == reinterpret_cast<const uint8_t*>(&a), n <= 8) << n;
    Small copy = a;
    Small moved = std::move(copy);
    EXPECT_TRUE(copy.empty()) << n;  // NOLINT(bugprone-use-after-move): a moved-from value is empty
    EXPECT_EQ(moved, a) << n;
    // Assigned from its own bytes, shrinking across the inline room.
    Small self = want;
    self.assign(std::span<const uint8_t>(self.data(), self.size()).subspan(n / 2));
    EXPECT_EQ(self, Bytes(want.begin() + static_cast<ptrdiff_t>(n / 2), want.end())) << n;
    // Grown and cut back across the inline room.
    Small grown = a;
    grown.push_back(0xff);
    Bytes longer = want;
    longer.push_back(0xff);
    EXPECT_EQ(grown, longer) << n;
    grown.resize(n + 4);
    longer.resize(n + 4);
    EXPECT_EQ(grown, longer) << n;
    grown.resize(n);
    EXPECT_EQ(grown, want) << n;
    moved = Small{7};
    EXPECT_EQ(moved, (Bytes{7})) << n;
    EXPECT_EQ(std::span<const uint8_t>(a).size(), n);
    EXPECT_EQ(a.toBytes(), want);
  }
  EXPECT_EQ(Small(9, 0xee), Bytes(9, 0xee));
  EXPECT_FALSE(Small({1, 2}) == Small({1, 3}));
}

// Text checks across the eight-byte ASCII runs: a bad or cut sequence is
// found wherever it sits relative to them.
TEST(ProtobufCodec, Utf8AcrossAsciiRuns) {
  struct Case {
    const char* hex;
    bool valid;
  };
  for (const Case& c :
       {Case{"", true}, Case{"6162636465666768", true}, Case{"616263646566676869", true},
        Case{"6162636465666768c3a9", true}, Case{"61626364656667c3a9", true},
        Case{"6162636465666768"
             "6162636465666768"
             "f09f9880",
             true},
        Case{"6162636465666768ff", false}, Case{"616263646566676880", false}, Case{"61626364656667c3", false},
        Case{"6162636465666768e282", false}, Case{"c0806162636465666768", false},
        Case{"616263646566676869c3"
             "28",
             false}}) {
    EXPECT_EQ(isValidUtf8(svptest::fromHex(c.hex)), c.valid) << c.hex;
  }
}

namespace {
// A field whose codec encodes a message of its own while the outer one is
// being written: the inner encoding must not land in the outer buffer.
struct AsEncodedAddr {
  static constexpr uint8_t wireType = LengthDelim;
  static void read(streams::InputStream& s, Bytes& v) { v = readBytes(s); }
  static void write(streams::OutputStream& s, const Bytes& v) { writeLengthDelimited(s, encode(Addr{v})); }
  static size_t size(const Bytes& v) {
    const size_t inner = computeObjectSize(Addr{v});
    return varintLen(inner) + inner;
  }
};
struct Wrapper {
  Bytes inner;
  uint64_t after = 0;
};
SVP_PROTOBUF(Wrapper, pbField<1, AsEncodedAddr>("inner", &Wrapper::inner),
             pbField<2, puint64>("after", &Wrapper::after));
}  // namespace

TEST(ProtobufCodec, EncodingsAreIndependentAndNest) {
  const Bytes first = encode(Addr{Bytes{1, 2}});
  const Bytes second = encode(Addr{Bytes(300, 7)});
  EXPECT_EQ(svptest::toHex(first), "0a020102");
  EXPECT_EQ(second.size(), 303u);
  EXPECT_EQ(svptest::toHex(encode(Addr{Bytes{1, 2}})), svptest::toHex(first));
  // 0a 04 (0a 02 61 62) 10 05
  EXPECT_EQ(svptest::toHex(encode(Wrapper{Bytes{0x61, 0x62}, 5})), "0a040a0261621005");
}

// A shared text reads like the string it holds, and its copies share it.
TEST(ProtobufCodec, SharedStringReadsLikeAString) {
  SharedString none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, "");
  EXPECT_EQ(static_cast<const std::string&>(none), "");
  SharedString topic = std::string("/eth2/00000000/beacon_block/ssz_snappy");
  const SharedString copy = topic;
  EXPECT_EQ(copy.data(), topic.data());
  EXPECT_EQ(copy, topic);
  EXPECT_EQ(topic, std::string("/eth2/00000000/beacon_block/ssz_snappy"));
  EXPECT_NE(topic, "/eth2/00000000/beacon_block");
  const std::string& asString = topic;
  EXPECT_EQ(asString.size(), 38u);
  std::map<std::string, int> byTopic{{"/eth2/00000000/beacon_block/ssz_snappy", 1}};
  EXPECT_EQ(byTopic.count(topic), 1u);
  topic = "other";
  EXPECT_EQ(copy.size(), 38u);  // assigning one does not change the other
  // Log forms are those of the string: quoted and escaped where it needs it.
  const SharedString odd = std::string("a b\n\"c");
  EXPECT_EQ(strelko::topForm(odd), strelko::topForm(std::string("a b\n\"c")));
  EXPECT_EQ(strelko::topForm(std::vector<SharedString>{odd}), strelko::topForm(std::vector<std::string>{"a b\n\"c"}));
}

// Short texts are found again as the same text; long or empty ones are not
// remembered, and a text in a slot is replaced by the next one it takes.
TEST(ProtobufCodec, RecentTextsShareShortTexts) {
  const auto bytesOf = [](std::string_view t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  const std::string a = "/eth2/00000000/beacon_attestation_12/ssz_snappy";
  SharedString found;
  EXPECT_FALSE(RecentTexts::find(bytesOf(a + "x"), found));
  const SharedString added = RecentTexts::add(bytesOf(a));
  ASSERT_TRUE(RecentTexts::find(bytesOf(a), found));
  EXPECT_EQ(found.data(), added.data());
  EXPECT_EQ(found, a);
  // Many other texts in between: the first is found again only if its slot
  // was not taken, and whatever is found is equal to what was asked.
  for (int i = 0; i < 200; ++i) (void)RecentTexts::add(bytesOf(a + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    const std::string t = a + std::to_string(i);
    if (RecentTexts::find(bytesOf(t), found)) {
      EXPECT_EQ(found, t);
    }
  }
  EXPECT_TRUE(RecentTexts::find(bytesOf(a + "199"), found));  // the last one added
  const std::string tooLong(RecentTexts::kMaxLength + 1, 'x');
  EXPECT_EQ(RecentTexts::add(bytesOf(tooLong)), tooLong);
  EXPECT_FALSE(RecentTexts::find(bytesOf(tooLong), found));
  EXPECT_TRUE(RecentTexts::add(bytesOf("")).empty());
  EXPECT_FALSE(RecentTexts::find(bytesOf(""), found));
}

// Every length up to past the in-line bound, a difference at every place.
TEST(ProtobufCodec, SameBytesAtEveryLengthAndPlace) {
  for (size_t n = 0; n <= 70; ++n) {
    Bytes a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_TRUE(sameBytes(a.data(), b.data(), n)) << n;
    for (size_t at = 0; at < n; ++at) {
      b[at] ^= 0x10;
      EXPECT_FALSE(sameBytes(a.data(), b.data(), n)) << n << " " << at;
      b[at] ^= 0x10;
    }
  }
}

// Every length through the in-line chunks and past them: the bytes arrive
// and nothing beside them is written.
TEST(ProtobufCodec, CopyBytesAtEveryLength) {
  for (size_t n = 0; n <= 140; ++n) {
    Bytes from(n), to(n + 32, 0xEE);
    for (size_t i = 0; i < n; ++i) from[i] = static_cast<uint8_t>(i * 13 + 5);
    copyBytes(to.data() + 16, from.data(), n);
    EXPECT_EQ(Bytes(to.begin() + 16, to.begin() + 16 + static_cast<ptrdiff_t>(n)), from) << n;
    EXPECT_EQ(Bytes(to.begin(), to.begin() + 16), Bytes(16, 0xEE)) << n;
    EXPECT_EQ(Bytes(to.end() - 16, to.end()), Bytes(16, 0xEE)) << n;
  }
}

// Short lists take their block from the one the thread kept, long ones
// from the heap; elements stay where they are when their list is moved
// (a record read by reference is still there), and lists alive together
// never share a block.
TEST(ProtobufCodec, RecyclingAllocatorReusesShortBlocks) {
  using List = std::vector<std::string, RecyclingAllocator<std::string>>;
  const std::string text(40, 'x');  // not inline in the string
  const std::string* first;
  {
    List a{text};
    first = a.data();
  }
  List b{text, text};
  EXPECT_EQ(b.data(), first);  // the kept block, reused
  List c{text};
  EXPECT_NE(c.data(), b.data());  // both alive: another block
  const std::string* element = &b[1];
  List moved = std::move(b);
  EXPECT_EQ(&moved[1], element);
  EXPECT_EQ(moved[1], text);
  List grown;
  for (int i = 0; i < 9; ++i) grown.push_back(text + std::to_string(i));  // past the short size and back to the heap
  EXPECT_EQ(grown.size(), 9u);
  EXPECT_EQ(grown[8], text + "8");
  // Another thread keeps a block of its own, freed when it ends.
  std::thread([&] {
    const std::string* kept;
    {
      List d{text};
      kept = d.data();
    }
    List e{text};
    EXPECT_EQ(e.data(), kept);
  }).join();
}
