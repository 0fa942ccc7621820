// Message ids, salted ids, author keys and signatures, and the receive
// metrics of the base.
#include <gtest/gtest.h>

#include "hashes/sha2.hpp"
#include "utils/byteutils.hpp"
#include "zeze2r/protocols/pubsub/pubsub.hpp"
#include "zeze2r/protocols/pubsub/pubsub_helpers.hpp"

using namespace zeze2r;
using namespace zeze2r::pubsub;
using pubsubtest::counterValue;
using svptest::fromHex;

TEST(PubSubMessage, DefaultIdIsSeqnoHexThenSender) {
  PeerId sender = pubsubtest::peerOf(pubsubtest::fixedKey(1));
  Message m{sender, {1, 2, 3}, {0x00, 0xab}, "t", {}, {}};
  auto id = defaultMsgIdProvider(m);
  ASSERT_TRUE(id);
  std::string expected = "00ab" + toString(sender);
  EXPECT_EQ(std::string(id.value().begin(), id.value().end()), expected);
  Message other = m;
  other.data = {9};
  other.topic = "u";
  EXPECT_EQ(defaultMsgIdProvider(other).value(), id.value());
  Message noSeqno = m;
  noSeqno.seqno.clear();
  EXPECT_EQ(defaultMsgIdProvider(noSeqno).error(), ValidationResult::Reject);
  Message noSender = m;
  noSender.fromPeer = PeerId{};
  EXPECT_EQ(defaultMsgIdProvider(noSender).error(), ValidationResult::Reject);
  // Senders taking turns each get their own encoding.
  PeerId second = pubsubtest::peerOf(pubsubtest::fixedKey(2));
  for (const PeerId& p : {second, sender, second}) {
    Message from = m;
    from.fromPeer = p;
    auto pid = defaultMsgIdProvider(from);
    EXPECT_EQ(std::string(pid.value().begin(), pid.value().end()), "00ab" + toString(p));
  }
}

TEST(PubSubMessage, SaltedIdIsSha256OfSaltAndId) {
  SeenSalt zero{};
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(utils::toHex(salt(zero, {}).data), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  SeenSalt one{};
  one[0] = 1;
  MessageId id{1, 2};
  EXPECT_NE(salt(zero, id), salt(one, id));
  EXPECT_EQ(salt(one, id), salt(one, MessageId{1, 2}));
  // Ids of up to 215 bytes are padded and compressed directly (one to four
  // blocks), longer ones go through the context; the lengths around each
  // block limit (23, 87, 151 and 215 id bytes) agree with the context's
  // digest of the same bytes.
  SeenSalt mixed;
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t n :
       {size_t{1},   size_t{20},  size_t{22},  size_t{23},  size_t{24},  size_t{31}, size_t{32},  size_t{33},
        size_t{55},  size_t{56},  size_t{68},  size_t{86},  size_t{87},  size_t{88}, size_t{119}, size_t{120},
        size_t{151}, size_t{152}, size_t{200}, size_t{215}, size_t{216}, size_t{300}}) {
    MessageId longer(n);
    for (size_t i = 0; i < n; ++i) longer[i] = static_cast<uint8_t>(i * 7 + 1);
    hashes::sha256 ctx;
    ctx.init();
    ctx.update(mixed);
    ctx.update(longer);
    SaltedId expected;
    ctx.finish(expected.data);
    EXPECT_EQ(salt(mixed, longer), expected) << n << " id bytes";
  }
  // Independent digests (any SHA-256 tool): 32 bytes 0x00..0x1f followed
  // by the 20 bytes 0x20..0x33, and by the 24 bytes 0x20..0x37.
  SeenSalt counting;
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  MessageId twenty(20), twentyFour(24);
  for (size_t i = 0; i < twentyFour.size(); ++i) twentyFour[i] = static_cast<uint8_t>(0x20 + i);
  std::copy(twentyFour.begin(), twentyFour.begin() + 20, twenty.begin());
  EXPECT_EQ(utils::toHex(salt(counting, twenty).data),
            "c4c6540a15fc140a784056fe6d9e13566fb614ecb2d9ac0331e264c386442acd");
  EXPECT_EQ(utils::toHex(salt(counting, twentyFour).data),
            "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562");
  // And followed by 68 (the length of a default id), 215 and 216 bytes
  // counting up from 0x20.
  using Digest = std::pair<size_t, const char*>;
  for (const auto& [n, digest] : {Digest{68, "bce0aff19cf5aa6a7469a30d61d04e4376e4bbf6381052ee9e7f33925c954d52"},
                                  Digest{215, "4b96ec3b91e9f764ac0227ca7df451bd8294cd46298047b43b960ae1c0b0afc5"},
                                  Digest{216, "c6fefe1bfbe6f5364bf0e40447ffca27fde55f1cd815e1fa3bafb46a41c91749"}}) {
    MessageId counted(n);
    for (size_t i = 0; i < n; ++i) counted[i] = static_cast<uint8_t>(0x20 + i);
    EXPECT_EQ(utils::toHex(salt(counting, counted).data), digest) << n << " id bytes";
  }
}

TEST(PubSubMessage, SignaturesAndAuthorKeys) {
  const auto& sm = signatureMetrics();
  auto key = pubsubtest::fixedKey(7);
  Message m{pubsubtest::peerOf(key), {1, 2, 3}, {0, 0, 0, 0, 0, 0, 0, 1}, "topic", {}, {}};
  pubsubtest::signMessage(m, key);
  // The signed bytes: the public prefix, then the message without
  // signature and key.
  auto sb = signedBytes(m);
  EXPECT_EQ(std::string(sb.begin(), sb.begin() + 14), "libp2p-pubsub:");

  double ok0 = counterValue(sm.success), fail0 = counterValue(sm.failure);
  EXPECT_TRUE(verify(m));
  EXPECT_EQ(counterValue(sm.success), ok0 + 1);

  // An identity sender id wins over another key in the key field.
  Message withOtherKey = m;
  withOtherKey.key = getBytes(getPublicKey(pubsubtest::fixedKey(8)).value()).value();
  EXPECT_TRUE(verify(withOtherKey));

  struct Case {
    const char* name;
    Message msg;
    bool counted;
  };
  Message tampered = m;
  tampered.data = {1, 2, 4};
  Message otherTopic = m;
  otherTopic.topic = "topix";
  Message unsigned_ = m;
  unsigned_.signature.clear();
  Message notDer = m;
  notDer.signature = {1, 2, 3};
  // A sender id that is a sha2-256 multihash: the key field must match it,
  // and the key of another sender does not.
  auto pub = getBytes(getPublicKey(key).value()).value();
  auto digest = hashes::sha256::digest(pub);
  std::vector<uint8_t> mh{0x12, 0x20};
  mh.insert(mh.end(), digest.data.begin(), digest.data.end());
  Message hashedSender = m;
  hashedSender.fromPeer = PeerId::init(std::span<const uint8_t>(mh)).value();
  pubsubtest::signMessage(hashedSender, key, true);
  const Case cases[] = {
      {"tampered data", tampered, true},
      {"other topic", otherTopic, true},
      {"no signature", unsigned_, true},
      {"not DER", notDer, true},
      {"hashed sender with its own key field", hashedSender, false},
  };
  for (const auto& c : cases) {
    double before = counterValue(sm.failure);
    EXPECT_FALSE(verify(c.msg)) << c.name;
    EXPECT_EQ(counterValue(sm.failure), before + (c.counted ? 1 : 0)) << c.name;
  }
  EXPECT_FALSE(extractPublicKey(hashedSender).has_value());
  (void)fail0;
}

TEST(PubSubMetrics, ReceivedRpcCounts) {
  const auto& m = pubsubMetrics();
  std::set<std::string> known{"known"};
  EXPECT_EQ(topicLabel(known, "known"), "known");
  EXPECT_EQ(topicLabel(known, ""), "generic");
  RPCMsg rpc;
  rpc.subscriptions = {SubOpts{true, "known", {}, {}}, SubOpts{false, "other", {}, {}}, SubOpts{{}, {}, {}, {}},
                       SubOpts{true, "known", {}, {}}};
  rpc.messages = {Message{{}, {}, {}, "known", {}, {}}, Message{{}, {}, {}, "x", {}, {}}};
  ControlMessage c;
  c.iwant = {ControlIWant{{{1}, {2}}}, ControlIWant{}};
  c.ihave = {ControlIHave{"known", {}}};
  c.graft = {ControlGraft{"zz"}};
  c.prune = {ControlPrune{"known", {}, 0}, ControlPrune{"", {}, 0}};
  c.idontwant = {ControlIWant{{{1}}}};
  rpc.control = c;
  auto read = [&] {
    return std::vector<double>{
        counterValue(m.receivedSubscriptions, {"known"}),   counterValue(m.receivedUnsubscriptions, {"generic"}),
        counterValue(m.receivedUnsubscriptions, {"unset"}), counterValue(m.receivedMessages, {"known"}),
        counterValue(m.receivedMessages, {"generic"}),      counterValue(m.receivedIwant),
        counterValue(m.receivedIhave, {"known"}),           counterValue(m.receivedGraft, {"generic"}),
        counterValue(m.receivedPrune, {"known"}),           counterValue(m.receivedPrune, {"generic"})};
  };
  auto before = read();
  updateMetrics(known, 3, rpc);  // the fourth subscription is past topicsHigh
  auto after = read();
  const std::vector<double> added{1, 1, 1, 1, 1, 2, 1, 1, 1, 1};
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(after[i] - before[i], added[i]) << i;
  // A present but empty control block adds nothing.
  RPCMsg empty;
  empty.control = ControlMessage{};
  double iw = counterValue(m.receivedIwant);
  updateMetrics(known, 3, empty);
  EXPECT_EQ(counterValue(m.receivedIwant), iw);
}
