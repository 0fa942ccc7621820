// The RPC codec and message signatures against independent implementations
// (tests/interop/pubsub_oracle.mjs): protobufjs over the public RPC schema
// encodes our random RPCs to our bytes, the protocol's JavaScript gossipsub
// package's RPCs decode here to what it encoded, and signatures made on
// either side verify on the other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"
#include "zeze2r/protocols/pubsub/rpc/protobuf.hpp"
#include "zeze2r/stream/lpstream.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using nlohmann::json;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Binary fields travel as hex because nlohmann's dump() throws on a string that is not valid
// UTF-8. Topics go in as they are, so they have to be valid UTF-8.
std::string hex(const Bytes& b) { return toHex(b); }

// Mirrors what the encoder writes: an empty field is left out, but the topic is set even when
// empty, as a default Message encodes to 2200 (field 4, length 0). The result is both the oracle's
// input and one side of a comparison, so a key added or dropped here changes both.
json toJson(const Message& m) {
  json j = json::object();
  if (!m.fromPeer.data.empty()) j["fromPeer"] = hex(m.fromPeer.data);
  if (!m.data.empty()) j["data"] = hex(m.data.toBytes());
  if (!m.seqno.empty()) j["seqno"] = hex(m.seqno);
  j["topic"] = m.topic;
  if (!m.signature.empty()) j["signature"] = hex(m.signature);
  if (!m.key.empty()) j["key"] = hex(m.key);
  return j;
}

// An empty id stays in the list as "", since the codec writes it as an entry of length 0; dropping
// it would change the count.
json idsJson(const std::vector<MessageId>& ids) {
  json a = json::array();
  for (const auto& id : ids) a.push_back(hex(id));
  return a;
}

// Leaves the key out for an empty list, because a repeated field without entries has no bytes on
// the wire. The allocator type is deduced too, so a list with an allocator of its own is accepted.
template <class T, class A, class F>
void listInto(json& j, const char* name, const std::vector<T, A>& list, F each) {
  if (list.empty()) return;
  json a = json::array();
  for (const auto& e : list) a.push_back(each(e));
  j[name] = a;
}

// Topics and the backoff are plain values here, so "" and 0 mean not written. A prune with neither
// becomes {}, matching its empty entry 2200 inside the control block.
json toJson(const ControlMessage& c) {
  json j = json::object();
  listInto(j, "ihave", c.ihave, [](const ControlIHave& e) {
    json o = json::object();
    if (!e.topicID.empty()) o["topicID"] = e.topicID;
    if (!e.messageIDs.empty()) o["messageIDs"] = idsJson(e.messageIDs);
    return o;
  });
  auto iwant = [](const ControlIWant& e) {
    json o = json::object();
    if (!e.messageIDs.empty()) o["messageIDs"] = idsJson(e.messageIDs);
    return o;
  };
  listInto(j, "iwant", c.iwant, iwant);
  listInto(j, "graft", c.graft, [](const ControlGraft& e) {
    json o = json::object();
    if (!e.topicID.empty()) o["topicID"] = e.topicID;
    return o;
  });
  listInto(j, "prune", c.prune, [](const ControlPrune& e) {
    json o = json::object();
    if (!e.topicID.empty()) o["topicID"] = e.topicID;
    listInto(o, "peers", e.peers, [](const PeerInfoMsg& p) {
      json q = json::object();
      if (p.peerId) q["peerId"] = hex(p.peerId->data);
      if (p.signedPeerRecord) q["signedPeerRecord"] = hex(*p.signedPeerRecord);
      return q;
    });
    if (e.backoff != 0) o["backoff"] = e.backoff;
    return o;
  });
  listInto(j, "idontwant", c.idontwant, iwant);
  // These flags are optionals: one set to false is written (partialMessageExtension as 5000) and
  // must appear as false, while an unset one has no key. A block with no flag set still gives an
  // empty object.
  if (c.extensions) {
    json x = json::object();
    const auto& e = *c.extensions;
    if (e.partialMessageExtension) x["partialMessageExtension"] = *e.partialMessageExtension;
    if (e.testExtension) x["testExtension"] = *e.testExtension;
    if (e.pingpongExtension) x["pingpongExtension"] = *e.pingpongExtension;
    if (e.preambleExtension) x["preambleExtension"] = *e.preambleExtension;
    j["extensions"] = x;
  }
  return j;
}

// Optional parts are tested for presence, not content: a groupID set to no bytes becomes "", an
// unset one gets no key. Testing for emptiness instead would hide the difference between a
// zero-length field and none.
json toJson(const RPCMsg& m) {
  json j = json::object();
  listInto(j, "subscriptions", m.subscriptions, [](const SubOpts& s) {
    json o = json::object();
    if (s.subscribe) o["subscribe"] = *s.subscribe;
    if (s.topic) o["topic"] = *s.topic;
    if (s.requestsPartial) o["requestsPartial"] = *s.requestsPartial;
    if (s.supportsSendingPartial) o["supportsSendingPartial"] = *s.supportsSendingPartial;
    return o;
  });
  // The lambda picks the Message overload; the bare name toJson is overloaded and could not be
  // deduced as the template's argument.
  listInto(j, "messages", m.messages, [](const Message& x) { return toJson(x); });
  if (m.control) j["control"] = toJson(*m.control);
  if (m.partialMessageExtension) {
    json o = json::object();
    const auto& e = *m.partialMessageExtension;
    if (e.topicID) o["topicID"] = *e.topicID;
    if (e.groupID) o["groupID"] = hex(*e.groupID);
    if (e.partialMessage) o["partialMessage"] = hex(*e.partialMessage);
    if (e.partsMetadata) o["partsMetadata"] = hex(*e.partsMetadata);
    j["partialMessageExtension"] = o;
  }
  if (m.testExtension) j["testExtension"] = json::object();
  if (m.pingpongExtension) {
    json o = json::object();
    if (m.pingpongExtension->ping) o["ping"] = hex(*m.pingpongExtension->ping);
    if (m.pingpongExtension->pong) o["pong"] = hex(*m.pingpongExtension->pong);
    j["pingpongExtension"] = o;
  }
  if (m.preambleExtension) {
    json o = json::object();
    listInto(o, "preamble", m.preambleExtension->preamble, [](const Preamble& p) {
      json q = json::object();
      if (p.topicID) q["topicID"] = *p.topicID;
      if (p.messageID) q["messageID"] = hex(*p.messageID);
      if (p.messageLength) q["messageLength"] = *p.messageLength;
      return q;
    });
    listInto(o, "imreceiving", m.preambleExtension->imreceiving, [](const IMReceiving& p) {
      json q = json::object();
      if (p.messageID) q["messageID"] = hex(*p.messageID);
      if (p.messageLength) q["messageLength"] = *p.messageLength;
      return q;
    });
    j["preambleExtension"] = o;
  }
  return j;
}

// Random RPCs over every record, with empty and set-but-empty values.
struct RandomRpc {
  std::mt19937 gen;
  std::vector<PeerId> peers;
  // The same seed yields the same RPCs: mt19937's output is fixed by the standard, and the braced
  // initialisers below evaluate their draws from left to right. Parenthesised calls would leave
  // that order to the compiler.
  explicit RandomRpc(uint32_t seed) : gen(seed) {
    for (uint8_t k = 1; k <= 3; ++k) peers.push_back(pubsubtest::peerOf(pubsubtest::fixedKey(k)));
  }
  // Gives 0 to n - 1, so n must not be 0. A plain remainder is used; the results of the standard
  // distributions differ between library implementations, and a seed would then not carry over.
  uint32_t pick(uint32_t n) { return static_cast<uint32_t>(gen() % n); }
  bool maybe() { return pick(2) == 0; }
  // The length runs from 0 to max inclusive, so bytes(8) may give an empty value as well as eight
  // bytes.
  Bytes bytes(uint32_t max) {
    Bytes b(pick(max + 1));
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
  }
  std::string topic() {
    // The empty text exercises the set-but-empty case, and the last topic takes two bytes in UTF-8
    // for one character, so a length counted in characters would show.
    static const char* topics[] = {"", "t", "/eth2/00000000/beacon_block/ssz_snappy", "ü"};
    return topics[pick(4)];
  }
  // The first draw decides whether the flag is set, the second its value: about half are unset, a
  // quarter true and a quarter false.
  std::optional<bool> optBool() { return maybe() ? std::optional<bool>(maybe()) : std::nullopt; }
  std::optional<Bytes> optBytes() { return maybe() ? std::optional<Bytes>(bytes(8)) : std::nullopt; }
  std::optional<std::string> optTopic() { return maybe() ? std::optional<std::string>(topic()) : std::nullopt; }
  std::vector<MessageId> ids() {
    std::vector<MessageId> v(pick(3));
    for (auto& id : v) id = bytes(12);
    return v;
  }
  // Zero to two entries, each from its own call of f. Calls nest, as for the peers of a prune, and
  // all draw from the one generator, so adding or moving a draw changes every RPC that follows for
  // a given seed.
  template <class F>
  auto some(F f) {
    std::vector<decltype(f())> v(pick(3));
    for (auto& e : v) e = f();
    return v;
  }

  RPCMsg next() {
    RPCMsg m;
    m.subscriptions = some([&] { return SubOpts{optBool(), optTopic(), optBool(), optBool()}; });
    for (auto& msg : some([&] {
           // A sender is one of the prepared peers or none: the reader refuses a sender that does
           // not parse as a PeerId, so random bytes would spoil the decode check.
           return Message{maybe() ? peers[pick(3)] : PeerId{}, bytes(30), bytes(8), topic(), bytes(70), bytes(37)};
         }))
      m.messages.push_back(std::move(msg));
    if (maybe()) {
      ControlMessage c;
      c.ihave = some([&] { return ControlIHave{topic(), ids()}; });
      c.iwant = some([&] { return ControlIWant{ids()}; });
      c.graft = some([&] { return ControlGraft{topic()}; });
      c.prune = some([&] {
        auto infos = some([&] {
          return PeerInfoMsg{maybe() ? std::optional<PeerId>(peers[pick(3)]) : std::nullopt, optBytes()};
        });
        // The generator gives 32 bits, so the product stays below 2^44: wide enough for long
        // varints, yet under 2^53, up to which a JavaScript number holds every integer exactly.
        return ControlPrune{topic(), infos, maybe() ? 0 : uint64_t{gen()} * 4096};
      });
      c.idontwant = some([&] { return ControlIWant{ids()}; });
      if (maybe()) c.extensions = ControlExtensions{optBool(), optBool(), optBool(), optBool()};
      m.control = c;
    }
    if (pick(3) == 0)
      m.partialMessageExtension = PartialMessageExtensionRPC{optTopic(), optBytes(), optBytes(), optBytes()};
    if (pick(3) == 0) m.testExtension = TestExtensionRPC{};
    if (pick(3) == 0) m.pingpongExtension = PingPongExtensionRPC{optBytes(), optBytes()};
    if (pick(3) == 0) {
      PreambleExtensionRPC p;
      p.preamble = some([&] {
        return Preamble{optTopic(), optBytes(), maybe() ? std::optional<uint32_t>(gen()) : std::nullopt};
      });
      p.imreceiving = some([&] {
        return IMReceiving{optBytes(), maybe() ? std::optional<uint32_t>(gen()) : std::nullopt};
      });
      m.preambleExtension = p;
    }
    return m;
  }
};

// Blank lines are dropped, so an answer of zero bytes has to be written as "-"; as an empty line
// it would vanish and shift the answers after it to the wrong RPC.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The test extension is written after the other extensions here (the order
// of the record's declaration), protobufjs writes fields by number: both
// orders decode alike, so such RPCs are compared field by field.
bool extensionOrderDiffers(const RPCMsg& m) {
  // Presence counts, not the value: a testExtension flag set to false is still written and so
  // still has a place in the order.
  bool rpcLevel = m.testExtension && (m.pingpongExtension || m.preambleExtension);
  bool control = false;
  if (m.control && m.control->extensions) {
    const auto& e = *m.control->extensions;
    control = e.testExtension && (e.pingpongExtension || e.preambleExtension);
  }
  return rpcLevel || control;
}

}  // namespace

TEST(PubSubInterop, ProtobufjsEncodesOurRandomRpcsToOurBytes) {
  // Each run draws a new seed, and the trace prints it with a failure; putting that number here
  // repeats the run.
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RandomRpc random(seed);
  const int count = 300;
  std::vector<RPCMsg> rpcs;
  std::string input;
  for (int i = 0; i < count; ++i) {
    rpcs.push_back(random.next());
    // dump() without indentation stays on one line and escapes line breaks inside strings, so one
    // line is one RPC and answer i belongs to rpcs[i].
    input += toJson(rpcs.back()).dump() + "\n";
  }
  auto r = svptest::runNode("pubsub_oracle.mjs", {"pbjs-encode"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), rpcs.size()) << "the oracle answered " << out.size() << " of " << count;
  int exact = 0, reordered = 0;
  std::string ours;
  Bytes frame;  // one buffer for every framed form, as a router reuses it
  for (int i = 0; i < count; ++i) {
    std::string mine = toHex(encode(rpcs[i], false));
    encodeFrameInto(frame, rpcs[i], false);
    EXPECT_EQ(toHex(frame), toHex(lpFrame(encode(rpcs[i], false)))) << i;
    // The same messages without the rest of the RPC, as such RPCs are written by a separate path.
    // Sharing the buffer with the full frame just before also shows that no bytes of a longer
    // frame are left behind.
    const RPCMsg messagesOnly = withMessages(std::vector<Message>(rpcs[i].messages.begin(), rpcs[i].messages.end()));
    encodeFrameInto(frame, messagesOnly, false);
    EXPECT_EQ(toHex(frame), toHex(lpFrame(encode(messagesOnly, false)))) << i;
    std::string theirs = out[i] == "-" ? "" : out[i];
    if (extensionOrderDiffers(rpcs[i])) {
      ++reordered;
      ours += (mine.empty() ? "-" : mine) + "\n";
      // The same fields in another order take the same number of bytes. The contents are compared
      // after the loop, through the second oracle run.
      EXPECT_EQ(mine.size(), theirs.size()) << i;
    } else {
      ++exact;
      EXPECT_EQ(mine, theirs) << i << " " << toJson(rpcs[i]).dump();
    }
    // Whatever protobufjs wrote decodes here to the same record.
    auto back = decodeRpc(fromHex(theirs));
    // The records are compared where every message has a non-empty topic and every subscription
    // has one set. decodeRpc refuses a subscription without a topic (0a00), and optTopic() leaves
    // it unset about half the time; a set but empty one (0a021200) is accepted.
    if (rpcs[i].messages.empty() || std::all_of(rpcs[i].messages.begin(), rpcs[i].messages.end(),
                                                [](const Message& m) { return !m.topic.empty(); })) {
      bool subsOk = std::all_of(rpcs[i].subscriptions.begin(), rpcs[i].subscriptions.end(),
                                [](const SubOpts& s) { return s.topic.has_value(); });
      if (subsOk) {
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value(), rpcs[i]) << i;
      }
    }
  }
  // Guards against a run that compares little. About 5 in 27 RPCs differ in order at the top level
  // and 3 in 32 in the control block, together some 26%: near 78 of 300 reordered and 222 exact.
  EXPECT_GT(exact, count / 2);
  ASSERT_GT(reordered, 0);
  // The reordered ones: protobufjs reads our bytes back to its own bytes.
  auto again = svptest::runNode("pubsub_oracle.mjs", {"pbjs-roundtrip"}, ours);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto re = lines(again.out);
  ASSERT_EQ(static_cast<int>(re.size()), reordered);
  // The second answer list holds just the reordered RPCs, so it has its own index. It stays in
  // step because the same predicate chose what went into the input.
  int k = 0;
  for (int i = 0; i < count; ++i)
    if (extensionOrderDiffers(rpcs[i])) {
      EXPECT_EQ(re[k++], out[i]) << i;
    }
}

TEST(PubSubInterop, GossipsubPackageRpcsDecodeHere) {
  const uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The seed goes to the oracle, which makes the RPCs in this test, so a failure is repeated by
  // passing it the printed number.
  auto r = svptest::runNode("pubsub_oracle.mjs", {"gs-random", std::to_string(seed), "200"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 200u);
  int withMessages = 0, withControl = 0, valid = 0, refused = 0;
  for (const auto& line : out) {
    // A line is the hex, a space and the JSON. Hex holds no space, so the first one is the
    // separator and later ones belong to the JSON.
    auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    auto hexText = line.substr(0, space);
    auto expected = json::parse(line.substr(space + 1));
    auto rpc = decodeRpc(fromHex(hexText == "-" ? "" : hexText));
    bool emptyTopic = false;
    // The default array covers an RPC without messages. Each entry must carry a "topic" key, even
    // if empty: m is const, and nlohmann's const operator[] does not allow a missing key.
    for (const auto& m : expected.value("messages", json::array()))
      if (m["topic"] == "") emptyTopic = true;
    if (emptyTopic) {
      // The package leaves an empty topic out, and a message body without
      // its topic is refused; an empty body parses and fails the check.
      EXPECT_FALSE(rpc);
      // EXPECT_FALSE lets the test go on, so error() is read only when there is one. Body 1200
      // gives the first text, 12020a00 the second.
      if (!rpc) {
        EXPECT_TRUE(rpc.error() == (RpcDecodeError{RpcDecodeErrorKind::MissingTopic, "Message topic must be set"}) ||
                    rpc.error() == (RpcDecodeError{RpcDecodeErrorKind::Malformed,
                                                   "failed to decode RPCMsg from protobuf bytes. Message didn't "
                                                   "encode a required field: {3}"}))
            << rpc.error();
      }
      ++refused;
      continue;
    }
    ASSERT_TRUE(rpc) << rpc.error() << " " << line;
    // Holds only while toJson leaves out the same keys as the oracle. Key order does not matter,
    // as json objects compare by key.
    EXPECT_EQ(toJson(rpc.value()), expected) << line;
    EXPECT_EQ(toHex(encode(rpc.value(), false)), hexText == "-" ? "" : hexText);
    ++valid;
    withMessages += !rpc.value().messages.empty();
    withControl += rpc.value().control.has_value();
  }
  // Lower bounds on the mix, so that the test cannot pass with nearly all RPCs refused or without
  // messages or control blocks to compare.
  EXPECT_GT(valid, 50);
  EXPECT_GT(withMessages, 10);
  EXPECT_GT(withControl, 10);
  EXPECT_GT(refused, 5);
}

TEST(PubSubInterop, SignaturesVerifyBothWays) {
  // Signed by the gossipsub package: verify here; altered, they do not.
  auto r = svptest::runNode("pubsub_oracle.mjs", {"gs-sign", "6"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 6u);
  for (const auto& line : out) {
    auto rpc = decodeRpc(fromHex(line));
    ASSERT_TRUE(rpc) << rpc.error();
    ASSERT_EQ(rpc.value().messages.size(), 1u);
    Message m = rpc.value().messages[0];
    EXPECT_TRUE(verify(m));
    EXPECT_TRUE(defaultMsgIdProvider(m));
    Message altered = m;
    // toBytes() gives a buffer of its own, so m keeps its data and can serve again below, where
    // the topic is then the sole difference.
    Bytes longer = m.data.toBytes();
    longer.push_back(0);
    altered.data = std::move(longer);
    EXPECT_FALSE(verify(altered));
    Message otherTopic = m;
    otherTopic.topic = otherTopic.topic.str() + "x";
    EXPECT_FALSE(verify(otherTopic));
  }
  // Signed here: the gossipsub package accepts ours and refuses the altered.
  std::string input;
  std::vector<std::string> expected;
  for (uint8_t k = 1; k <= 4; ++k) {
    auto key = pubsubtest::fixedKey(k);
    Message m{pubsubtest::peerOf(key), Bytes(k * 5, k), {0, 0, 0, 0, 0, 0, 0, k}, "t" + std::to_string(k), {}, {}};
    // The last argument alternates, true for k = 2 and 4, so both forms of signing are covered.
    pubsubtest::signMessage(m, key, k % 2 == 0);
    // Sent as a bare message, not wrapped in an RPC as the lines read above are. The false
    // matters: anonymised encoding drops sender, sequence number, signature and key, leaving
    // nothing to verify.
    input += toHex(encode(m, false)) + "\n";
    expected.push_back("1");
    Message bad = m;
    // Changed after signing, so the old signature stays on new content. Flipping the lowest bit
    // always alters the byte: 3 becomes 2, 2 becomes 3.
    bad.seqno[7] ^= 1;
    input += toHex(encode(bad, false)) + "\n";
    expected.push_back("0");
  }
  auto v = svptest::runNode("pubsub_oracle.mjs", {"gs-verify"}, input);
  ASSERT_EQ(v.exitCode, 0) << v.err;
  // Comparing whole lists checks order and count too: eight answers, 1 and 0 in turn.
  EXPECT_EQ(lines(v.out), expected);
}
