// The publish-subscribe RPC codec: the wire examples, the reader's
// refusals with their texts, merging of repeated records, anonymisation,
// and the short log forms.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "support/support.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/lpstream.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using svptest::fromHex;
using svptest::toHex;

namespace {

std::string decodeText(const Bytes& bytes) {
  auto r = decodeRpc(bytes);
  return r ? "ok" : r.error().message;
}
std::string decodeText(const std::string& hex) { return decodeText(fromHex(hex)); }

const std::string kPrefix = "failed to decode RPCMsg from protobuf bytes. ";

}  // namespace

TEST(PubSubRpc, WireExamples) {
  EXPECT_EQ(toHex(encode(RPCMsg{}, false)), "");
  auto empty = decodeRpc({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), RPCMsg{});

  EXPECT_EQ(toHex(encode(Message{}, false)), "2200");
  EXPECT_EQ(toHex(encode(withSubscriptions({SubOpts{true, "t", {}, {}}}), false)),
            "0a0508011201"
            "74");
  RPCMsg test;
  test.testExtension = TestExtensionRPC{};
  EXPECT_EQ(toHex(encode(test, false)), "9291e21800");
  // A prune with backoff 0 and no topic is an empty entry; an empty id is
  // still written.
  EXPECT_EQ(toHex(encode(withControl(withPrune("", 0, {})), false)), "1a022200");
  ControlMessage ihave;
  ihave.ihave.push_back(ControlIHave{"", {MessageId{}}});
  EXPECT_EQ(toHex(encode(withControl(ihave), false)), "1a040a021200");
  // A set false flag is written; large field numbers take four header bytes.
  ControlExtensions ext;
  ext.partialMessageExtension = false;
  ext.preambleExtension = true;
  EXPECT_EQ(toHex(encode(withControl(withExtensions(ext)), false)),
            "1a0932075000808080"
            "1001");

  // The framed form, written into one buffer reused from a larger and a
  // smaller frame before: its length, then the same body.
  Bytes frame(300, 0xEE);
  for (const auto& [rpc, hex] : {std::pair<RPCMsg, std::string>{RPCMsg{}, "00"},
                                 {withSubscriptions({SubOpts{true, "t", {}, {}}}),
                                  "070a0508011201"
                                  "74"},
                                 {test, "059291e21800"},
                                 {withMessages(Message{{}, Bytes(200, 0x5A), {}, "x", {}, {}}), ""}}) {
    const auto body = encodeFrameInto(frame, rpc, false);
    const Bytes expected = hex.empty() ? lpFrame(encode(rpc, false)) : fromHex(hex);
    EXPECT_EQ(toHex(frame), toHex(expected));
    EXPECT_EQ(Bytes(body.begin(), body.end()), encode(rpc, false));
    EXPECT_EQ(body.data() + body.size(), frame.data() + frame.size());
  }
  EXPECT_EQ(frame.size(), 211u);  // a two-byte length
  // Messages only (written without the stream): every field long enough
  // for a three-byte length or held off line, an empty message, and two
  // messages, each beside the same messages with a subscription (the
  // stream's writer).
  Message large{{}, Bytes(70000, 0x11), Bytes(9, 0x22), std::string(130, 't'), Bytes(600, 0x33), Bytes(300, 0x44)};
  large.fromPeer.data.assign(Bytes(66, 0x55));
  for (const auto& messages : {std::vector<Message>{large}, std::vector<Message>{Message{}},
                               std::vector<Message>{large, Message{{}, {}, Bytes{1}, "", {}, Bytes{2}}}}) {
    RPCMsg rpc = withMessages(messages);
    encodeFrameInto(frame, rpc, false);
    EXPECT_EQ(frame, lpFrame(encode(rpc, false)));
    rpc.subscriptions.push_back(SubOpts{true, "s", {}, {}});
    const auto body = encodeFrameInto(frame, rpc, false);
    EXPECT_EQ(frame, lpFrame(encode(rpc, false)));
    EXPECT_EQ(Bytes(body.begin(), body.end()), encode(rpc, false));
  }
  // Anonymised like encode; the caller's record keeps its fields.
  PeerId author;
  ASSERT_TRUE(init(author, fromHex("0025080212210295ce19bbc1b1b3a06b3f3c6a8ea7d89f12ad1c01aad4ee46fbea0b93ff2b73d1")));
  const RPCMsg signedRpc = withMessages(Message{author, {1, 2}, {0, 0, 0, 1}, "x", {9}, {8}});
  encodeFrameInto(frame, signedRpc, true);
  EXPECT_EQ(toHex(frame),
            "09"
            "1207"
            "120201022201"
            "78");
  EXPECT_EQ(signedRpc.messages[0].seqno, (Bytes{0, 0, 0, 1}));

  // Decoding the test extension ignores whatever it holds.
  auto t = decodeRpc(fromHex("9291e218020801"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t.value().testExtension.has_value());
}

TEST(PubSubRpc, RoundTripOfEveryRecord) {
  RPCMsg m;
  m.subscriptions = {SubOpts{false, "", true, false}, SubOpts{{}, "topic", {}, true}};
  PeerId pid;
  ASSERT_TRUE(init(pid, fromHex("0025080212210295ce19bbc1b1b3a06b3f3c6a8ea7d89f12ad1c01aad4ee46fbea0b93ff2b73d1")));
  m.messages = {Message{pid, {1, 2}, {0, 0, 0, 1}, "x", {9}, {8}}, Message{{}, {}, {}, "y", {}, {}}};
  ControlMessage c;
  c.ihave = {ControlIHave{"a", {{1}, {}}}};
  c.iwant = {ControlIWant{{{2, 3}}}};
  c.graft = {ControlGraft{"g"}};
  c.prune = {ControlPrune{"p", {PeerInfoMsg{pid, Bytes{7}}, PeerInfoMsg{{}, Bytes{}}}, 60}};
  c.idontwant = {ControlIWant{{{4}}}};
  c.extensions = ControlExtensions{true, false, {}, true};
  m.control = c;
  m.partialMessageExtension = PartialMessageExtensionRPC{"t", Bytes{}, Bytes{1}, {}};
  m.testExtension = TestExtensionRPC{};
  m.pingpongExtension = PingPongExtensionRPC{Bytes{5}, {}};
  m.preambleExtension = PreambleExtensionRPC{{Preamble{"t", Bytes{1}, 70000}}, {IMReceiving{Bytes{2}, {}}}};
  auto bytes = encode(m, false);
  auto back = decodeRpc(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), m);

  // Anonymised: no fields 1, 3, 5, 6 in any message; the caller's record
  // keeps them.
  auto anon = decodeRpc(encode(m, true));
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon.value().messages[0], (Message{{}, {1, 2}, {}, "x", {}, {}}));
  EXPECT_EQ(m.messages[0].seqno, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(toHex(encode(m.messages[0], true)),
            "120201022201"
            "78");
}

// Short fields at and beyond the room they have inline (a sha2-512 sender,
// a 9-byte sequence number, RSA-sized signature and key) read and write
// back byte for byte.
TEST(PubSubRpc, ShortFieldsBeyondTheirInlineRoom) {
  constexpr size_t senderRoom = decltype(MessageSender::data)::inlineCapacity;
  constexpr size_t seqnoRoom = decltype(Message::seqno)::inlineCapacity;
  constexpr size_t signatureRoom = decltype(Message::signature)::inlineCapacity;
  constexpr size_t keyRoom = decltype(Message::key)::inlineCapacity;
  Bytes sha512Sender{0x13, 0x40};
  sha512Sender.resize(66, 0x42);
  Bytes identitySender{0x00, static_cast<uint8_t>(senderRoom - 2)};  // exactly the room
  identitySender.resize(senderRoom, 0x07);
  for (const Bytes& sender : {sha512Sender, identitySender}) {
    for (size_t extra : {size_t{0}, size_t{1}, size_t{200}}) {
      Message m{PeerId::init(sender).value(),       Bytes{1},
                Bytes(seqnoRoom + extra, 0x5e),     "t",
                Bytes(signatureRoom + extra, 0x51), Bytes(keyRoom + extra, 0x4b)};
      const Bytes bytes = encode(withMessages(m), false);
      auto back = decodeRpc(bytes);
      ASSERT_TRUE(back) << back.error();
      const Message& got = back.value().messages.at(0);
      EXPECT_EQ(got, m) << extra;
      EXPECT_EQ(got.fromPeer, PeerId::init(sender).value()) << extra;
      EXPECT_EQ(got.signature, Bytes(signatureRoom + extra, 0x51)) << extra;
      EXPECT_EQ(got.key, Bytes(keyRoom + extra, 0x4b)) << extra;
      EXPECT_EQ(encode(back.value(), false), bytes) << extra;
    }
  }
}

TEST(PubSubRpc, ReaderRefusalsAndSkips) {
  struct Case {
    const char* hex;
    std::string expected;
  };
  const Case cases[] = {
      {"1200", "Message topic must be set"},  // a zero-length message: no required-field check
      {"12020a00", kPrefix + "Message didn't encode a required field: {3}"},
      {"12020a01", kPrefix + "Missing bytes: 1"},
      {"0a00", "Subsciption topic must be set"},
      {"0a020801", "Subsciption topic must be set"},
      {"0a021200", "ok"},  // an empty topic is a topic
      {"0001", kPrefix + "Invalid field number: 0"},
      {"c0a30900", kPrefix + "Invalid field number: 19000"},
      {"b8a30900", "ok"},  // 18999
      {"80e20900", "ok"},  // 20000
      {"0b", kPrefix + "Unsupported wire type 3"},
      {"0c", kPrefix + "Unsupported wire type 4"},
      {"0e", kPrefix + "Invalid wire type 6"},
      {"0f", kPrefix + "Invalid wire type 7"},
      {"3801", "ok"},
      {"390102030405060708", "ok"},
      {"3a01ff", "ok"},
      {"3d01020304", "ok"},
      {"0801", "ok"},  // a known field with another wire type is skipped
      {"3a0501", kPrefix + "Not enough bytes"},
      {"3d0102", kPrefix + "Not enough bytes"},
      {"12052200", kPrefix + "Missing bytes: 5"},
      {"1203220561", kPrefix + "Missing bytes: 5"},
      {"12032201ff", kPrefix + "String not valid UTF-8"},
      {"12050a01ff2200", kPrefix + "Invalid PeerId"},
      {"128080808008", kPrefix + "Invalid length"},
      {"12", kPrefix + "Cannot read varint from stream"},
      {"ffffffffffffffffffff01", kPrefix + "Cannot read varint from stream"},
      {"1a04220218ff", kPrefix + "Cannot read varint from stream"},
      // The test extension's body is a record of unknown fields.
      {"9291e218023801", "ok"},
      {"9291e218020001", kPrefix + "Invalid field number: 0"},
      {"9291e2180500", kPrefix + "Missing bytes: 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeText(c.hex), c.expected) << c.hex;
}

TEST(PubSubRpc, RepeatedRecordsMergeAndWideVarints) {
  // Two control blocks: the lists of both, in order.
  auto r =
      decodeRpc(fromHex("1a051a030a0161"
                        "1a051a030a0162"
                        "1a0422020803"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value().control);
  const auto& c = *r.value().control;
  ASSERT_EQ(c.graft.size(), 2u);
  EXPECT_EQ(c.graft[0].topicID, "a");
  EXPECT_EQ(c.graft[1].topicID, "b");
  ASSERT_EQ(c.prune.size(), 1u);
  EXPECT_EQ(c.prune[0].backoff, 0u);  // field 1 with wire type 0 is not the topic: skipped
  // A messageLength past 32 bits keeps the low 32.
  auto p =
      decodeRpc(fromHex("82808010"
                        "08"
                        "0a06"
                        "188580808010"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p.value().preambleExtension->preamble.at(0).messageLength, 5u);
  // A repeated scalar replaces the earlier value.
  auto s = decodeRpc(fromHex("0a06120161120162"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s.value().subscriptions.at(0).topic, "b");
}

TEST(PubSubRpc, ShortLogForms) {
  EXPECT_EQ(shortLog(RPCMsg{}),
            "(subscriptions: [], messages: [], control: (ihave: [], iwant: [], graft: [], prune: [], extensions: "
            "(partialMessageExtension: <unset>, testExtension: <unset>, pingpongExtension: <unset>, "
            "preambleExtension: <unset>)), partialMessageExtension: (topicID: <unset>, groupID: <unset>, "
            "partialMessage: <unset>, partsMetadata: <unset>), testExtension: <unset>, pingpongExtension: (ping: "
            "<unset>, pong: <unset>), preambleExtension: (preamble: [], imreceiving: []))");
  ControlMessage c;
  c.iwant = {ControlIWant{{MessageId(12, 0xab), MessageId(13, 0xcd)}}};
  c.graft = {ControlGraft{"abcdefghijklm"}};
  EXPECT_EQ(shortLog(c),
            "(ihave: [], iwant: [(messageIDs: [abababababababababababab, cdcdcdcdcdcd...cdcdcdcdcdcd])], graft: "
            "[(topic: abcdef...hijklm)], prune: [], extensions: (partialMessageExtension: <unset>, testExtension: "
            "<unset>, pingpongExtension: <unset>, preambleExtension: <unset>))");
  Message m;
  m.topic = "abcdefghijklm";  // printed whole
  m.data = {1};
  EXPECT_EQ(shortLog(m), "(fromPeer: " + zeze2r::shortLog(PeerId{}) +
                             ", data: 01, seqno: , topic: abcdefghijklm, signature: , key: )");
  EXPECT_EQ(shortLog(PingPongExtensionRPC{Bytes{}, {}}), "(ping: , pong: <unset>)");  // set but empty
  RPCMsg sub = withSubscriptions({SubOpts{true, "t", {}, {}}});
  EXPECT_EQ(shortLog(sub).substr(0, 115),
            "(subscriptions: [(subscribe: ok(true), topic: ok(t), requestsPartial: none(), supportsSendingPartial: "
            "none())], mes");
}

TEST(PubSubRpc, ConstructorsAndSizes) {
  auto pre = withPreamble(std::vector<Message>{Message{{}, Bytes(7), {}, "t", {}, {}}}, {MessageId{1}});
  ASSERT_TRUE(pre.preambleExtension);
  EXPECT_EQ(pre.preambleExtension->preamble.at(0), (Preamble{"t", MessageId{1}, 7u}));
  EXPECT_EQ(withPreamble("t", {2}, (uint64_t{1} << 32) + 3).preambleExtension->preamble.at(0).messageLength, 3u);
  auto im = withIMReceiving(Preamble{"t", {}, 9u});
  EXPECT_EQ(im.preambleExtension->imreceiving.at(0), (IMReceiving{{}, 9u}));
  EXPECT_FALSE(withPong({1}).pingpongExtension->ping);
  EXPECT_EQ(withIDontWant(MessageId{1}).idontwant.at(0).messageIDs.size(), 1u);
  EXPECT_EQ(byteSize(Message{{}, Bytes(3), Bytes(2), "topic", Bytes(1), {}}), 11u);
  EXPECT_EQ(byteSize(std::vector<ControlIHave>{ControlIHave{"ab", {{1, 2}, {3}}}, ControlIHave{"", {}}}), 5u);
  EXPECT_EQ(byteSize(ControlIWant{{{1}, {}, {2, 3}}}), 3u);
}

// A frame decoded for keeping: when the payloads together make up at
// least half of it they are views into it that outlive the caller's copy;
// otherwise (small payloads beside a large unknown field) they are copied
// together into one buffer, so they do not hold the frame. Either way the
// records equal those of the copying decoder.
TEST(PubSubRpc, DecodedFrameSharesOnlyWhatPayloadsFill) {
  struct Case {
    const char* what;
    size_t payload;
    size_t count;
    size_t padding;  // bytes of an unknown field 7 after the messages
    bool shared;
  };
  for (const Case& c :
       {Case{"payload fills the frame", 1024, 1, 0, true}, Case{"many payloads fill it together", 100, 20, 0, true},
        Case{"small payload, large padding", 16, 1, 2048, false},
        Case{"many small payloads, large padding", 16, 20, 2048, false}}) {
    std::vector<Message> msgs;
    for (size_t i = 0; i < c.count; ++i)
      msgs.push_back(Message{{}, Bytes(c.payload, static_cast<uint8_t>(i)), Bytes(8, 1), "t", {}, {}});
    Bytes bytes = encode(withMessages(msgs), false);
    if (c.padding) {
      const Bytes header = fromHex(
          "3a"
          "8010");  // field 7, length 2048
      bytes.insert(bytes.end(), header.begin(), header.end());
      bytes.resize(bytes.size() + c.padding, 0x00);
    }
    auto copied = decodeRpc(bytes);
    auto frame = std::make_shared<const Bytes>(bytes);
    const uint8_t* start = frame->data();
    const uint8_t* end = start + frame->size();
    std::weak_ptr<const Bytes> watch = frame;
    auto kept = decodeRpcFrame(std::move(frame));
    ASSERT_TRUE(kept && copied) << c.what;
    ASSERT_EQ(kept.value(), copied.value()) << c.what;
    ASSERT_EQ(kept.value().messages.size(), c.count) << c.what;
    for (const auto& m : kept.value().messages) {
      const uint8_t* at = m.data.data();
      EXPECT_EQ(at >= start && at < end, c.shared) << c.what;
    }
    EXPECT_EQ(!watch.expired(), c.shared) << c.what;
    Message survivor = kept.value().messages.back();
    kept = results::err(RpcDecodeError{});
    copied = results::err(RpcDecodeError{});
    EXPECT_EQ(survivor.data, Bytes(c.payload, static_cast<uint8_t>(c.count - 1))) << c.what;
    EXPECT_EQ(!watch.expired(), c.shared) << c.what;
    survivor = Message{};
    EXPECT_TRUE(watch.expired()) << c.what;
  }
  // Refused frames answer as the copying decoder does.
  EXPECT_EQ(decodeRpcFrame(std::make_shared<const Bytes>(fromHex("1200"))).error(), decodeRpc(fromHex("1200")).error());
  EXPECT_TRUE(decodeRpcFrame(nullptr));
}

// Messages of one topic, in one frame or one after another, share its text;
// a topic is still checked unless it is the very text met before.
TEST(PubSubRpc, DecodedTopicsShareTheirText) {
  const std::string topic = "/eth2/00000000/beacon_attestation_7/ssz_snappy";
  Message m{{}, Bytes{1}, {}, topic, {}, {}};
  auto first = decodeRpc(encode(withMessages(std::vector<Message>{m, m}), false));
  ASSERT_TRUE(first) << first.error();
  const auto& msgs = first.value().messages;
  EXPECT_EQ(msgs.at(0).topic, topic);
  EXPECT_EQ(msgs.at(0).topic.data(), msgs.at(1).topic.data());
  auto later = decodeRpc(encode(withMessages(m), false));
  ASSERT_TRUE(later);
  EXPECT_EQ(later.value().messages.at(0).topic.data(), msgs.at(0).topic.data());
  // The same length, one byte not UTF-8; and one byte more.
  Bytes bad = encode(withMessages(m), false);
  const auto at = std::search(bad.begin(), bad.end(), topic.begin(), topic.end());
  ASSERT_NE(at, bad.end());
  *(at + 6) = 0xff;
  EXPECT_EQ(decodeRpc(bad).error(),
            (RpcDecodeError{RpcDecodeErrorKind::Malformed, kPrefix + "String not valid UTF-8"}));
  Message longer = m;
  longer.topic = topic + "x";
  auto other = decodeRpc(encode(withMessages(longer), false));
  ASSERT_TRUE(other);
  EXPECT_EQ(other.value().messages.at(0).topic, topic + "x");
  EXPECT_NE(other.value().messages.at(0).topic.data(), msgs.at(0).topic.data());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// In a child: limits the address space to what the process maps plus half
// a gigabyte, decodes `frame`, and exits 0 when the decode answered its
// error.
[[noreturn]] void decodeUnderAddressLimit(const Bytes& frame) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit r{};
  r.rlim_cur = r.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (512u << 20);
  if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(2);
  auto decoded = decodeRpc(frame);
  if (decoded) std::_Exit(3);
  std::_Exit(decoded.error().message.starts_with(kPrefix) ? 0 : 4);
}

}  // namespace

// A frame whose first message is cut short, followed by millions of empty
// entries, fails at its first having reserved no more than its own size can
// pay for: under the limit the decode answers its error (a list reserved
// for every entry counted would take 1.5 GB and end the process). Not under
// the sanitizers, whose shadow memory such a limit would cut.
TEST(PubSubRpcDeathTest, ManyEmptyEntriesReserveNoMoreThanTheFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes frame = {0x12, 0x02, 0x0a, 0x05};  // a sender of 5 bytes in a body of 2
  frame.reserve(12 << 20);
  while (frame.size() < (12u << 20)) {
    frame.push_back(0x12);
    frame.push_back(0x00);
  }
  EXPECT_EXIT(decodeUnderAddressLimit(frame), ::testing::ExitedWithCode(0), "");
}

// Millions of tiny entries that all decode, empty messages, messages of a
// one-letter topic and no data, or empty subscriptions, would each take a
// record of a hundred times their bytes: such a frame is refused before it
// is read, under the same limit.
TEST(PubSubRpcDeathTest, FramesOfTinyRecordsAreRefusedBeforeTheyAreRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, Bytes> entries[] = {
      {"empty messages", {0x12, 0x00}},
      {"one-letter topics", {0x12, 0x03, 0x22, 0x01, 0x61}},
      {"empty subscriptions", {0x0a, 0x00}},
  };
  for (const auto& [name, entry] : entries) {
    Bytes frame;
    frame.reserve((12u << 20) + entry.size());
    while (frame.size() < (12u << 20)) frame.insert(frame.end(), entry.begin(), entry.end());
    EXPECT_EXIT(decodeUnderAddressLimit(frame), ::testing::ExitedWithCode(0), "") << name;
  }
}
#endif

// The records of an RPC may take twice its frame, and 16 MiB whatever its
// size: a frame of tiny entries within that still decodes, one past it is
// refused with its counts.
TEST(PubSubRpc, RecordsMayTakeTwiceTheFrameAndSixteenMebibytes) {
  auto frameOf = [](size_t messages, size_t subscriptions) {
    Bytes frame;
    for (size_t i = 0; i < subscriptions; ++i) frame.insert(frame.end(), {0x0a, 0x03, 0x12, 0x01, 0x74});
    for (size_t i = 0; i < messages; ++i) frame.insert(frame.end(), {0x12, 0x03, 0x22, 0x01, 0x74});
    return frame;
  };
  const size_t most = (size_t(16) << 20) / sizeof(Message);
  auto within = decodeRpc(frameOf(most, 0));
  ASSERT_TRUE(within) << within.error();
  EXPECT_EQ(within.value().messages.size(), most);
  EXPECT_EQ(
      decodeRpc(frameOf(most + 1, 0)).error(),
      (RpcDecodeError{RpcDecodeErrorKind::TooManyRecords,
                      kPrefix + "Too many records: " + std::to_string(most + 1) + " messages and 0 subscriptions"}));
  const size_t left = ((size_t(16) << 20) - (most - 1) * sizeof(Message)) / sizeof(SubOpts);
  EXPECT_TRUE(decodeRpc(frameOf(most - 1, left)));
  EXPECT_EQ(decodeText(toHex(frameOf(most - 1, left + 1))), kPrefix + "Too many records: " + std::to_string(most - 1) +
                                                                " messages and " + std::to_string(left + 1) +
                                                                " subscriptions");
}

namespace {

// The field `number` of wire type 2 holding `body`.
Bytes delimitedField(uint32_t number, const Bytes& body) {
  Bytes out;
  for (uint64_t v : {(uint64_t(number) << 3) | 2, uint64_t(body.size())}) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
    out.push_back(static_cast<uint8_t>(v));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeated(const Bytes& entry, size_t n) {
  Bytes out;
  out.reserve(entry.size() * n);
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

// A frame of `n` tiny records nested in a control part or a preamble
// extension; `container` the record they sit in, if any (a prune of peers,
// a want of ids), counted as one more entry.
struct NestedShape {
  const char* name;
  size_t record;
  size_t container;
  std::function<Bytes(size_t)> frame;
  const char* what;
};

const NestedShape kNestedShapes[] = {
    {"empty ihave entries", sizeof(ControlIHave), 0,
     [](size_t n) {
       return delimitedField(3, repeated({0x0a, 0x00}, n));
     },
     "control"},
    {"prune peers", sizeof(PeerInfoMsg), sizeof(ControlPrune),
     [](size_t n) {
       return delimitedField(3, delimitedField(4, repeated({0x12, 0x00}, n)));
     },
     "control"},
    {"empty iwant ids", sizeof(MessageId), sizeof(ControlIWant),
     [](size_t n) {
       return delimitedField(3, delimitedField(2, repeated({0x0a, 0x00}, n)));
     },
     "control"},
    {"empty idontwant ids", sizeof(MessageId), sizeof(ControlIWant),
     [](size_t n) {
       return delimitedField(3, delimitedField(5, repeated({0x0a, 0x00}, n)));
     },
     "control"},
    {"ihave ids", sizeof(MessageId), sizeof(ControlIHave),
     [](size_t n) {
       return delimitedField(3, delimitedField(1, repeated({0x12, 0x00}, n)));
     },
     "control"},
    {"empty grafts", sizeof(ControlGraft), 0,
     [](size_t n) {
       return delimitedField(3, repeated({0x1a, 0x00}, n));
     },
     "control"},
    {"empty preambles", sizeof(Preamble), 0,
     [](size_t n) {
       return delimitedField(4194304, repeated({0x0a, 0x00}, n));
     },
     "preamble"},
    {"empty im-receivings", sizeof(IMReceiving), 0,
     [](size_t n) {
       return delimitedField(4194304, repeated({0x12, 0x00}, n));
     },
     "preamble"},
};

std::string tooManyNested(size_t n, const std::string& what) {
  return kPrefix + "Too many records: " + std::to_string(n) + " " + what + " entries";
}

}  // namespace

// The entries nested in a control part or a preamble extension, and their
// ids and peers, take records of tens of times their two bytes: a frame of
// ~10 MiB of them is refused with their count before it is read, and the
// room is that of the top level's records: 16 MiB of records decode, one
// more is refused.
TEST(PubSubRpc, NestedRecordsShareTheRoomOfTheFrame) {
  constexpr size_t kRoom = size_t(16) << 20;
  for (const auto& shape : kNestedShapes) {
    SCOPED_TRACE(shape.name);
    const size_t extra = shape.container != 0 ? 1 : 0;
    const size_t large = (size_t(10) << 20) / 2;
    const auto refused = decodeRpc(shape.frame(large));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (RpcDecodeError{RpcDecodeErrorKind::TooManyRecords, tooManyNested(large + extra, shape.what)}));

    const size_t most = (kRoom - shape.container) / shape.record;
    auto within = decodeRpc(shape.frame(most));
    ASSERT_TRUE(within) << within.error();
    EXPECT_EQ(decodeText(shape.frame(most + 1)), tooManyNested(most + 1 + extra, shape.what));
  }

  // Control and preamble records together, and beside messages: all share
  // one room, and a refusal names the nested entries when the messages
  // alone fit.
  const size_t ihaves = (kRoom / 2) / sizeof(ControlIHave);
  const size_t preambles = (kRoom - ihaves * sizeof(ControlIHave)) / sizeof(Preamble);
  auto both = [&](size_t p) { return concat(kNestedShapes[0].frame(ihaves), kNestedShapes[6].frame(p)); };
  EXPECT_TRUE(decodeRpc(both(preambles)));
  EXPECT_EQ(decodeText(both(preambles + 1)), kPrefix + "Too many records: " + std::to_string(ihaves) +
                                                 " control entries and " + std::to_string(preambles + 1) +
                                                 " preamble entries");
  const Bytes message = {0x12, 0x03, 0x22, 0x01, 0x74};
  const size_t messages = kRoom / sizeof(Message);
  const size_t left = kRoom - messages * sizeof(Message);
  const Bytes full = repeated(message, messages);
  EXPECT_TRUE(decodeRpc(concat(full, kNestedShapes[0].frame(left / sizeof(ControlIHave)))));
  EXPECT_EQ(decodeText(concat(full, kNestedShapes[0].frame(left / sizeof(ControlIHave) + 1))),
            tooManyNested(left / sizeof(ControlIHave) + 1, "control"));

  // Control parts repeated in one frame merge into one: their entries count
  // together.
  const size_t half = (kRoom / sizeof(ControlIHave)) / 2 + 1;
  EXPECT_EQ(decodeText(concat(kNestedShapes[0].frame(half), kNestedShapes[0].frame(half))),
            tooManyNested(2 * half, "control"));

  // Entries before a fault count too: the decode would read them all
  // before it reached it.
  // An id of 5 bytes with none left, after a million empty ones.
  const size_t million = size_t(1) << 20;
  EXPECT_EQ(decodeText(delimitedField(3, delimitedField(2, concat(repeated({0x0a, 0x00}, million), {0x0a, 0x05})))),
            tooManyNested(million + 1, "control"));
}

// A control part as routers send it decodes: an IHAVE at its cap of 5000
// ids and hundreds more of 20 bytes across topics, wants, grafts and prunes
// with peers.
TEST(PubSubRpc, NormalControlPartsDecode) {
  ControlMessage control;
  std::vector<MessageId> ids;
  for (uint32_t i = 0; i < 5000; ++i) ids.push_back(MessageId(20, static_cast<uint8_t>(i)));
  control.ihave.push_back(ControlIHave{"topic-a", ids});
  for (int t = 0; t < 10; ++t)
    control.ihave.push_back(
        ControlIHave{"topic-" + std::to_string(t), std::vector<MessageId>(ids.begin(), ids.begin() + 300)});
  control.iwant.push_back(ControlIWant{ids});
  control.idontwant.push_back(ControlIWant{std::vector<MessageId>(ids.begin(), ids.begin() + 500)});
  control.graft.push_back(ControlGraft{"topic-a"});
  PeerInfoMsg peer;
  peer.signedPeerRecord = Bytes(200, 0x42);
  control.prune.push_back(ControlPrune{"topic-b", std::vector<PeerInfoMsg>(16, peer), 60});
  const RPCMsg rpc = withControl(control);
  auto decoded = decodeRpc(encode(rpc, false));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded.value(), rpc);
}

// The reader remembers the last sender it accepted, so that one author's run
// of messages is checked once: a different sender of the same length right
// after it, or the same bytes with one more, is checked anew.
TEST(PubSubRpc, RememberedSenderVouchesOnlyForItsOwnBytes) {
  // A message from `sender` (hex) on the topic "t".
  auto from = [](const std::string& sender) {
    const std::string body = "0a" + toHex(Bytes{static_cast<uint8_t>(sender.size() / 2)}) + sender + "220174";
    return "12" + toHex(Bytes{static_cast<uint8_t>(body.size() / 2)}) + body;
  };
  const std::string a = "0002aabb";  // an identity multihash of two bytes
  const std::string b = "0002ccdd";
  const std::pair<std::string, std::string> sequence[] = {
      {a, "ok"}, {"0003aabb", kPrefix + "Invalid PeerId"},  // claims three bytes, has two
      {a, "ok"}, {a + "00", kPrefix + "Invalid PeerId"},    // a byte after the multihash
      {a, "ok"}, {b, "ok"},
  };
  for (const auto& [sender, expected] : sequence) EXPECT_EQ(decodeText(from(sender)), expected) << sender;
  auto decoded = decodeRpc(fromHex(from(a) + from(b)));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded.value().messages.size(), 2u);
  EXPECT_EQ(toHex(decoded.value().messages[0].fromPeer.data.toBytes()), a);
  EXPECT_EQ(toHex(decoded.value().messages[1].fromPeer.data.toBytes()), b);
}
