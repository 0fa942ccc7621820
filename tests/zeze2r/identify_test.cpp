// Identify: the message codec and its refusals, the checked IdentifyInfo,
// the protocol's two sides over an mplex pair, the peer store's identify on
// connect and its recording of answers, and address pruning.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "mux_fixture.hpp"
#include "peer_fixture.hpp"
#include "zeze2r/muxers/mplex/lpchannel.hpp"
#include "zeze2r/muxers/mplex/mplex.hpp"
#include "zeze2r/routing_record.hpp"
#include "zeze2r/stream/multistream.hpp"
#include "zeze2r/switch/identify.hpp"
#include "zeze2r/switch/peerinfo.hpp"
#include "zeze2r/switch/peerstore.hpp"

using namespace p2ptest;

namespace {

// Low seven bits first, with the top bit marking that more follow: 300 gives ac 02. Values below
// 0x80, zero included, skip the loop and take one byte.
Bytes varint(uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}
// The protobuf key: the field number shifted left by three, with the wire type in the low bits.
// Field 7 with type 2 is 0x3A. Numbers and types are not checked, so the tests can build forbidden
// ones.
Bytes header(uint64_t field, uint8_t wireType) { return varint(field << 3 | wireType); }
// Wire type 2 serves strings, bytes and nested messages alike, so calls can be nested: the inner
// result becomes the value of the outer field.
Bytes lenField(uint64_t field, const Bytes& value) { return concat({header(field, 2), varint(value.size()), value}); }
Bytes maBytes(std::string_view text) { return ma(text).data.buffer; }

// The refusal's message, or "ok" for input that decodes, so that both kinds of row share one
// comparison.
std::string decodeError(const Bytes& buf) {
  auto r = IdentifyMsg::decode(buf);
  return r ? std::string("ok") : r.error().message;
}

const std::string kPrefix = "failed to decode IdentifyMsg from protobuf bytes. ";

// ---- the message codec ----

TEST(IdentifyMessage, DecodeRefusals) {
  const Bytes tenBytes(10, 0x41);
  struct Case {
    const char* name;
    Bytes input;
    std::string error;  // after the prefix; "ok" for a message that decodes
    // Malformed covers broken wire data. The rows for the address and the key set InvalidField
    // instead: there the wire form is sound and the content is not.
    PbDecodeErrorKind kind = PbDecodeErrorKind::Malformed;
  };
  // Limits are tried from both sides where they have two. Protobuf reserves 19000 to 19999, so
  // both ends are refused and 20000 is skipped as unknown; 536870911 is 2^29 - 1, the largest
  // number. The length 80 80 80 80 08 is 8 shifted by 28 bits, 2^31. Cut input is tried in
  // headers, lengths, known fields and skipped ones.
  const std::vector<Case> cases = {
      {"field number 0", {0x02, 0x00}, "Invalid field number: 0"},
      {"field number 19000", concat({header(19000, 0), {0x01}}), "Invalid field number: 19000"},
      {"field number 19999", concat({header(19999, 2), {0x00}}), "Invalid field number: 19999"},
      {"field number 20000 is skipped", concat({header(20000, 0), {0x05}}), "ok"},
      {"largest field number is skipped", concat({header(536870911, 5), {1, 2, 3, 4}}), "ok"},
      {"wire type 3", header(1, 3), "Unsupported wire type 3"},
      {"wire type 4", header(6, 4), "Unsupported wire type 4"},
      {"wire type 6", header(2, 6), "Invalid wire type 6"},
      {"wire type 7", header(1, 7), "Invalid wire type 7"},
      {"length past the end", concat({{0x12, 100}, tenBytes}), "Missing bytes: 100"},
      {"delta length past the end", concat({{0x3A, 5}, {0x0A, 0x00}}), "Missing bytes: 5"},
      {"header cut", {0x80}, "Cannot read varint from stream"},
      {"header over 5 bytes", {0x8A, 0x80, 0x80, 0x80, 0x80, 0x00}, "Cannot read varint from stream"},
      {"length cut", {0x12, 0x80}, "Cannot read varint from stream"},
      {"length of 2^31", {0x12, 0x80, 0x80, 0x80, 0x80, 0x08}, "Invalid length"},
      {"skipped varint over 10 bytes", concat({header(30, 0), Bytes(10, 0xFF), {0x01}}),
       "Cannot read varint from stream"},
      {"skipped fixed64 past the end", concat({header(30, 1), {1, 2, 3}}), "Not enough bytes"},
      {"skipped bytes past the end", concat({header(30, 2), {0x05, 1}}), "Not enough bytes"},
      {"invalid observed address", lenField(4, {0xFF, 0xFF}), "Invalid MultiAddress", PbDecodeErrorKind::InvalidField},
      {"invalid public key", lenField(1, {0x08, 0x01}), "Invalid PublicKey", PbDecodeErrorKind::InvalidField},
      {"protocol not UTF-8", lenField(3, {0xC3}), "String not valid UTF-8"},
      {"agent not UTF-8", lenField(6, {0xFF}), "String not valid UTF-8"},
      {"nested delta entry not UTF-8", lenField(7, lenField(1, {0xE2, 0x82})), "String not valid UTF-8"},
      {"nested delta field number 0", lenField(7, {0x02, 0x00}), "Invalid field number: 0"},
  };
  for (const auto& c : cases) {
    const std::string got = decodeError(c.input);
    EXPECT_EQ(got, c.error == "ok" ? "ok" : kPrefix + c.error) << c.name;
    // The kind exists on a refusal alone, so rows that decode pass over this check.
    if (auto r = IdentifyMsg::decode(c.input); !r) {
      EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
  }
}

TEST(IdentifyMessage, DecodeKeepsDropsAndMerges) {
  // One message with many odd but legal parts. List fields collect their entries, a repeated
  // single field keeps the last value, and a repeated delta is merged. Empty values differ by
  // field: an empty key or address counts as absent, while an empty string or record is present
  // and empty.
  const Bytes buf = concat({
      lenField(2, maBytes("/ip4/1.2.3.4/tcp/1")),
      lenField(2, {0xFF, 0x01}),  // no address: dropped
      lenField(2, {}),            // empty: dropped
      lenField(2, maBytes("/ip6/::1/tcp/2")),
      header(3, 0),
      {0x07},           // a protocol sent as a varint: skipped
      lenField(3, {}),  // an empty protocol id is kept
      lenField(3, bytesOf("/a")),
      lenField(1, {}),  // empty key: stays absent
      lenField(4, {}),  // empty observed address: stays absent
      lenField(5, {}),  // empty protocol version: present and empty
      lenField(6, bytesOf("first")),
      lenField(6, bytesOf("second")),
      lenField(7, concat({lenField(1, bytesOf("x")), lenField(2, bytesOf("y")), header(9, 0), {0x01}})),
      lenField(7, {}),
      lenField(7, lenField(1, bytesOf("z"))),
      lenField(8, {}),
  });
  auto r = IdentifyMsg::decode(buf);
  ASSERT_TRUE(r) << r.error();
  const IdentifyMsg& m = r.value();
  // A listen address that cannot be read costs just that entry, unlike a bad observed address,
  // which refuses the whole message.
  EXPECT_EQ(m.listenAddrs, mas({"/ip4/1.2.3.4/tcp/1", "/ip6/::1/tcp/2"}));
  EXPECT_EQ(m.protocols, (std::vector<std::string>{"", "/a"}));
  EXPECT_FALSE(m.publicKey);
  EXPECT_FALSE(m.observedAddr);
  EXPECT_EQ(m.protoVersion, std::optional<std::string>(""));
  EXPECT_EQ(m.agentVersion, std::optional<std::string>("second"));
  ASSERT_TRUE(m.delta);
  // Three delta fields arrived: the first with x and y, an empty one, and one with z. They add up,
  // and the unknown field 9 inside the first is skipped.
  EXPECT_EQ(m.delta->addedProtocols, (std::vector<std::string>{"x", "z"}));
  EXPECT_EQ(m.delta->removedProtocols, (std::vector<std::string>{"y"}));
  EXPECT_EQ(m.signedPeerRecord, std::optional<Bytes>(Bytes{}));
}

TEST(IdentifyMessage, EncodingByHandAndBack) {
  // A message with nothing set has no bytes at all, and no bytes decode to that same message.
  EXPECT_TRUE(encode(IdentifyMsg{}).empty());
  auto empty = IdentifyMsg::decode({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(), IdentifyMsg{});

  IdentifyMsg m;
  m.publicKey = getPublicKey(newKey()).value();
  m.listenAddrs = mas({"/ip4/10.0.0.1/tcp/4001"});
  m.protocols = {"/ipfs/id/1.0.0", ""};
  m.observedAddr = ma("/ip4/1.2.3.4/tcp/5");
  m.protoVersion = "ipfs/0.1.0";
  // Set but empty, like the delta below: both must still be written, as 32 00 and 3A 00, or the
  // decoded copy would lose that they were present.
  m.agentVersion = "";
  m.delta = Delta{};
  m.signedPeerRecord = Bytes{1, 2, 3};
  const Bytes key = getBytes(*m.publicKey).value();
  // Fields go out in ascending order of their numbers. The empty protocol keeps its place as 1A
  // 00, so the list comes back with the same length.
  const Bytes expected = concat({lenField(1, key),
                                 lenField(2, maBytes("/ip4/10.0.0.1/tcp/4001")),
                                 lenField(3, bytesOf("/ipfs/id/1.0.0")),
                                 {0x1A, 0x00},
                                 lenField(4, maBytes("/ip4/1.2.3.4/tcp/5")),
                                 lenField(5, bytesOf("ipfs/0.1.0")),
                                 {0x32, 0x00},
                                 {0x3A, 0x00},
                                 {0x42, 0x03, 1, 2, 3}});
  EXPECT_EQ(svptest::toHex(encode(m)), svptest::toHex(expected));
  auto back = IdentifyMsg::decode(encode(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back.value(), m);

  // Inside a delta, too, an empty entry is written, as 0A 00, and the added names come before the
  // removed ones.
  m.delta = Delta{{"a", ""}, {"b"}};
  EXPECT_EQ(svptest::toHex(
                concat({lenField(7, concat({lenField(1, bytesOf("a")), {0x0A, 0x00}, lenField(2, bytesOf("b"))}))})),
            svptest::toHex(encode([&] {
              // A fresh message carrying the delta alone, so the expected bytes need no other
              // field.
              IdentifyMsg d;
              d.delta = m.delta;
              return d;
            }())));
}

// ---- the checked form ----

struct Signed {
  // The key has to be declared before the peer id, which is computed from it when the object is
  // built.
  PrivateKey key = newKey();
  PeerId peer = PeerId::init(getPublicKey(key).value()).value();
  // Signs with this key whatever peer is named, so a test can produce a correctly signed record
  // that speaks for somebody else.
  Bytes record(uint64_t seq, const PeerId& named) const {
    auto spr = initSignedPeerRecord(key, PeerRecord::init(named, mas({"/ip4/1.1.1.1/tcp/1"}), seq));
    return encode(spr.value());
  }
  // Goes through the encoded form and back, so the envelope is one that has passed decoding, as a
  // received one would have.
  Envelope envelope(uint64_t seq) const { return decodeSignedPeerRecord(record(seq, peer)).value().envelope; }
};

// A record is kept if it decodes, its signature verifies, and it belongs to the peer it is checked
// against. Otherwise the record alone is dropped and the other fields are taken over as they came.
TEST(IdentifyInfoCheck, TheSignedRecordIsKeptOnlyForItsPeer) {
  const Signed s;
  const PeerId other = newPeer();
  // Changing one bit of the last byte keeps the length, so the row is refused for the signature
  // and not for a cut encoding.
  Bytes badSignature = s.record(1, s.peer);
  badSignature.back() ^= 0x01;
  struct Case {
    const char* name;
    std::optional<Bytes> bytes;
    PeerId peer;
    bool kept;
  };
  // In the row where record and key disagree, the check runs against the very peer the record
  // names. Comparing names would pass, so the refusal must come from the signing key.
  const std::vector<Case> cases = {
      {"valid, its peer", s.record(1, s.peer), s.peer, true},
      {"valid, checked against another peer", s.record(1, s.peer), other, false},
      {"signature does not verify", badSignature, s.peer, false},
      {"record names another peer than its key", s.record(1, other), other, false},
      {"empty", Bytes{}, s.peer, false},
      {"absent", std::nullopt, s.peer, false},
  };
  for (const auto& c : cases) {
    IdentifyMsg m;
    m.agentVersion = "agent";
    m.protocols = {"/p"};
    m.listenAddrs = mas({"/ip4/2.2.2.2/tcp/2"});
    m.signedPeerRecord = c.bytes;
    const IdentifyInfo info = makeIdentifyInfo(c.peer, m);
    EXPECT_EQ(info.peerId, c.peer) << c.name;
    EXPECT_EQ(info.agentVersion, m.agentVersion) << c.name;
    EXPECT_EQ(info.protos, m.protocols) << c.name;
    EXPECT_EQ(info.addrs, m.listenAddrs) << c.name;
    EXPECT_EQ(info.signedPeerRecord.has_value(), c.kept) << c.name;
    if (c.kept) {
      // The kept envelope encodes to the same bytes that arrived, so it can be passed on with its
      // signature intact.
      EXPECT_EQ(encode(*info.signedPeerRecord), *c.bytes) << c.name;
    }
  }
  // A delta changes nothing, and a foreign key is the caller's to refuse.
  IdentifyMsg withDelta;
  withDelta.publicKey = getPublicKey(newKey()).value();
  withDelta.delta = Delta{{"x"}, {}};
  // A copy with the same key, so the two messages differ in the delta alone.
  IdentifyMsg without = withDelta;
  without.delta.reset();
  EXPECT_EQ(makeIdentifyInfo(other, withDelta), makeIdentifyInfo(other, without));
}

// ---- observed addresses ----

TEST(ObservedAddrManager, ListOfTenReplacesTheOldestByTheLast) {
  auto m = ObservedAddrManager::create();
  std::vector<MultiAddress> a;
  // Ten entries fill the default list exactly; the next one has to push something out.
  for (int i = 0; i < 10; ++i) a.push_back(ma("/ip4/10.0.0." + std::to_string(i) + "/tcp/1"));
  for (const auto& x : a) m->addObservation(x);
  const MultiAddress b = ma("/ip4/10.0.1.1/tcp/1");
  m->addObservation(b);
  // Once the list is full, its last entry moves into slot 0 over the oldest, and the new address
  // takes the freed last slot. The length stays ten and nothing is shifted, but from then on
  // position no longer tells age: a[9] stands in front of a[1].
  std::vector<MultiAddress> expected = {a[9], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], b};
  EXPECT_EQ(m->observedIPsAndPorts, expected);
  // With room for one, the first entry is also the last, and the new address simply takes its
  // place.
  auto one = ObservedAddrManager::create(1, 3);
  one->addObservation(a[0]);
  one->addObservation(b);
  EXPECT_EQ(one->observedIPsAndPorts, std::vector<MultiAddress>{b});
}

TEST(ObservedAddrManager, AnswersNeedThreeEqualObservations) {
  struct Case {
    const char* name;
    std::vector<std::string_view> observed;
    std::vector<MultiAddress> mostObserved;  // getMostObservedProtosAndPorts
    std::string_view listen, guessed;        // guessDialableAddr
  };
  // In the last row one address is seen four times and the other three, so both pass the threshold
  // and the count decides. No port repeats often enough, so the first answer is empty.
  const std::vector<Case> cases = {
      {"two are not enough",
       {"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/tcp/4001"},
       {},
       "/ip4/0.0.0.0/tcp/4001",
       "/ip4/0.0.0.0/tcp/4001"},
      {"three equal",
       {"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/tcp/4001"},
       mas({"/ip4/198.51.100.1/tcp/4001"}),
       "/ip4/0.0.0.0/tcp/4001",
       "/ip4/198.51.100.1/tcp/4001"},
      {"one IP on three ports counts for the IP only",
       {"/ip4/198.51.100.1/tcp/4001", "/ip4/198.51.100.1/tcp/5001", "/ip4/198.51.100.1/udp/4001/quic-v1"},
       {},
       "/ip4/0.0.0.0/tcp/4001",
       "/ip4/198.51.100.1/tcp/4001"},
      {"an IPv6 listen address ignores IPv4 observations",
       {"/ip4/198.51.100.1/tcp/1", "/ip4/198.51.100.1/tcp/1", "/ip4/198.51.100.1/tcp/1"},
       mas({"/ip4/198.51.100.1/tcp/1"}),
       "/ip6/::/tcp/4001",
       "/ip6/::/tcp/4001"},
      {"IPv4 first, then IPv6",
       {"/ip6/2001:db8::1/tcp/7", "/ip6/2001:db8::1/tcp/7", "/ip6/2001:db8::1/tcp/7", "/ip4/203.0.113.7/tcp/9",
        "/ip4/203.0.113.7/tcp/9", "/ip4/203.0.113.7/tcp/9", "/ip4/203.0.113.7/tcp/9"},
       mas({"/ip4/203.0.113.7/tcp/9", "/ip6/2001:db8::1/tcp/7"}),
       "/ip6/::/tcp/4001",
       "/ip6/2001:db8::1/tcp/4001"},
      {"the most often seen IP wins",
       {"/ip4/203.0.113.1/tcp/1", "/ip4/203.0.113.2/tcp/1", "/ip4/203.0.113.2/tcp/2", "/ip4/203.0.113.1/tcp/2",
        "/ip4/203.0.113.2/tcp/3", "/ip4/203.0.113.1/tcp/3", "/ip4/203.0.113.2/tcp/4"},
       {},
       "/ip4/0.0.0.0/tcp/4001",
       "/ip4/203.0.113.2/tcp/4001"},
  };
  for (const auto& c : cases) {
    // A new manager for each row, since counts from an earlier row would add to these.
    auto m = ObservedAddrManager::create();
    for (auto t : c.observed) m->addObservation(ma(t));
    EXPECT_EQ(m->getMostObservedProtosAndPorts(), c.mostObserved) << c.name;
    EXPECT_EQ(toString(m->guessDialableAddr(ma(c.listen))), c.guessed) << c.name;
  }
  // An address that cannot be read comes back unchanged.
  auto m = ObservedAddrManager::create();
  // Enough equal sightings for a guess, so that the unchanged result below comes from the
  // unreadable address and not from a lack of data.
  for (int i = 0; i < 3; ++i) m->addObservation(ma("/ip4/198.51.100.1/tcp/1"));
  MultiAddress junk;
  // Set directly in the data, because these bytes form no valid address.
  junk.data = initVBuffer(Bytes{0xFF, 0xFF});
  EXPECT_EQ(m->guessDialableAddr(junk), junk);
}

// ---- the protocol over an mplex pair ----

Future<void> serve(MultistreamSelectRef ms, ConnectionRef stream) {
  // A coroutine keeps its parameters in its own frame. Taking both references by value therefore
  // holds the selector and the stream while it is suspended, even after a test has replaced the
  // host's selector.
  co_await orvane::raises<>();
  try {
    Future<void> handled = MultistreamSelect::handle(ms, stream, false);
    co_await handled;
  } catch (const results::CatchableError&) {
  }
  // Reached after success and failure alike, and shielded from cancellation, so the other side
  // sees an end of stream in both cases.
  co_await orvane::noCancel(stream->closeWithEOF());
}

// Plays a peer that sends given bytes and then ends the stream. The end matters for a frame cut
// short: without it the reader would wait for the rest. A failed write is ignored, because the
// reader may give up before it has taken everything. The bytes are held by value for the time the
// write is suspended.
Future<void> writeRaw(ConnectionRef stream, Bytes bytes) {
  co_await orvane::raises<>();
  try {
    co_await stream->write(bytes);
  } catch (const LPStreamError&) {
  }
  co_await orvane::noCancel(stream->closeWithEOF());
}

// One side of the connection. The key and the protocol table exist from the start; the other
// members are null until SetUp fills them, so peerId() may not be called earlier.
struct Host {
  PrivateKey key = newKey();
  PeerInfoRef info;
  IdentifyRef id;
  MultistreamSelectRef ms = MultistreamSelect::create();
  PeerStoreRef store;
  MplexRef mux;
  PeerId peerId() const { return info->peerId; }
};

// Two complete hosts joined by an in-memory connection with an mplex muxer on each end. Each can
// ask and answer at once: identify() opens a stream through the own muxer, and the other host's
// streamHandler serves it from its protocol table.
class IdentifyProtocol : public MuxTest {
 protected:
  static void SetUpTestSuite() {
    MuxTest::SetUpTestSuite();
    (void)newKey();
    (void)orvane::getThreadDispatcher();
  }
  Host us, them;

  void SetUp() override {
    MuxTest::SetUp();
    for (Host* h : {&us, &them}) {
      h->info = PeerInfo::create(h->key, mas({"/ip4/0.0.0.0/tcp/4001"}), {"/ipfs/id/1.0.0", "/echo/1.0.0"});
      // One address that can be dialed and one that cannot, with no real IP and port 0; the
      // receiving book is expected to keep the first alone.
      h->info->addrs = mas({"/ip4/192.0.2.1/tcp/4001", "/ip4/0.0.0.0/tcp/0"});
      await(update(h->info));
      h->info->addrs = mas({"/ip4/192.0.2.1/tcp/4001", "/ip4/0.0.0.0/tcp/0"});  // as a mapper would leave them
      h->id = Identify::create(h->info, true);
      h->store = PeerStore::create(h->id);
    }
    // Both sides mount the protocol, so that identify can be started from either end.
    them.ms->addHandler(LPProtocolRef(them.id.get()));
    us.ms->addHandler(LPProtocolRef(us.id.get()));
    auto [a, b] = bridgedConnections(Direction::Out, Direction::In);
    // No secure channel runs here, so each end is told whom it talks to. Answers are checked
    // against this id.
    a->peerId = them.peerId();
    b->peerId = us.peerId();
    a->observedAddr = ma("/ip4/198.51.100.9/tcp/4001");  // them, as we see them
    b->observedAddr = ma("/ip4/203.0.113.5/tcp/5555");   // us, as they see us
    us.mux = Mplex::create(a, {}, {}, 200);
    them.mux = Mplex::create(b, {}, {}, 200);
    for (Host* h : {&us, &them}) {
      // Captures the table as it is now. Assigning another one to the host later has no effect on
      // this handler, which is why tests that swap the table install the handler again.
      h->mux->streamHandler = [ms = h->ms](ConnectionRef c) { return serve(ms, std::move(c)); };
      // Starts the read loop, after the stream handler is set so that the first stream finds one.
      // The future is kept for TearDown to await.
      h->mux->handler = h->mux->handle();
    }
  }
  void TearDown() override {
    for (Host* h : {&us, &them}) {
      // Closing comes before awaiting the loop, which runs as long as the muxer is open.
      await(h->mux->close());
      await(h->mux->handler);
    }
    MuxTest::TearDown();
  }
  // Replaces their identify answer with raw bytes.
  void answerWith(Bytes bytes) {
    // A new table instead of an added handler, so the real identify no longer answers.
    them.ms = MultistreamSelect::create();
    them.ms->addHandler(LPProtocol::create({std::string(IdentifyCodec)},
                                           [bytes](ConnectionRef c, std::string) { return writeRaw(c, bytes); }));
    // The old handler still holds the previous table, so it is replaced along with it.
    them.mux->streamHandler = [ms = them.ms](ConnectionRef c) { return serve(ms, std::move(c)); };
  }
  // Runs our side as the dialing one and turns the result into text: "ok", or the error's type and
  // message.
  std::string identifyOutcome() { return outcome(identify(us.store, MuxerRef(us.mux.get()), Direction::Out)); }
};

// Each side asks the other over the same pair of muxers, so that both directions and both sets of
// books are covered by one connection.
TEST_F(IdentifyProtocol, BothWaysTheBooksHoldTheAnswer) {
  await(identify(us.store, MuxerRef(us.mux.get()), Direction::Out));
  await(identify(them.store, MuxerRef(them.mux.get()), Direction::In));
  const PeerId t = them.peerId(), u = us.peerId();
  // Our books of them: the dialable advertised addresses, not the listen ones.
  EXPECT_EQ(us.store->book<AddressBook>()[t], mas({"/ip4/192.0.2.1/tcp/4001"}));
  EXPECT_EQ(us.store->book<AgentBook>()[t], "kru-zeze2r");
  EXPECT_EQ(us.store->book<ProtoVersionBook>()[t], "ipfs/0.1.0");
  EXPECT_EQ(us.store->book<ProtoBook>()[t], (std::vector<std::string>{"/ipfs/id/1.0.0", "/echo/1.0.0"}));
  EXPECT_EQ(us.store->book<KeyBook>()[t], them.info->publicKey);
  // The envelope stored is the one they signed, not one made anew from its contents.
  EXPECT_EQ(us.store->book<SPRBook>()[t], them.info->signedPeerRecord->envelope);
  EXPECT_EQ(us.store->book<LastSeenBook>()[t], ma("/ip4/198.51.100.9/tcp/4001"));
  EXPECT_EQ(us.store->book<LastSeenOutboundBook>()[t], ma("/ip4/198.51.100.9/tcp/4001"));
  // Over the incoming side no outbound sighting is written.
  EXPECT_EQ(them.store->book<LastSeenBook>()[u], ma("/ip4/203.0.113.5/tcp/5555"));
  EXPECT_FALSE(them.store->book<LastSeenOutboundBook>().contains(u));
  // Each initiator recorded the address the other side sees it under.
  EXPECT_EQ(us.id->observedAddrManager->observedIPsAndPorts, mas({"/ip4/203.0.113.5/tcp/5555"}));
  EXPECT_EQ(them.id->observedAddrManager->observedIPsAndPorts, mas({"/ip4/198.51.100.9/tcp/4001"}));
}

TEST_F(IdentifyProtocol, WithoutSigningOrObservedAddressTheFieldsStayOut) {
  them.id->sendSignedPeerRecord = false;
  them.info->agentVersion = "their agent";
  // The announced protocol version is fixed: a value set here does not reach the message, whereas
  // the agent version does.
  them.info->protoVersion = "ignored/9";
  // The observed address sits on the connection below the muxer. Clearing it on their end removes
  // what they could tell us about ourselves.
  static_cast<Connection*>(them.mux->connection.get())->observedAddr.reset();
  const IdentifyMsg m = makeIdentifyMsg(*them.info, std::nullopt, false);
  EXPECT_FALSE(m.signedPeerRecord);
  EXPECT_FALSE(m.observedAddr);
  EXPECT_EQ(m.protoVersion, std::optional<std::string>("ipfs/0.1.0"));
  EXPECT_EQ(m.agentVersion, std::optional<std::string>("their agent"));
  // The message carries the advertised addresses, not the ones the host listens on.
  EXPECT_EQ(m.listenAddrs, them.info->addrs);
  // Asked to sign before the host has a record: the field stays out.
  const PeerInfoRef fresh = PeerInfo::create(newKey());
  ASSERT_FALSE(fresh->signedPeerRecord);
  EXPECT_FALSE(makeIdentifyMsg(*fresh, std::nullopt, true).signedPeerRecord);
  EXPECT_EQ(identifyOutcome(), "ok");
  EXPECT_FALSE(us.store->book<SPRBook>().contains(them.peerId()));
  EXPECT_EQ(us.store->book<AgentBook>()[them.peerId()], "their agent");
  // Their answer had no observed address, so there was nothing to record.
  EXPECT_TRUE(us.id->observedAddrManager->observedIPsAndPorts.empty());
}

// A refused answer must leave no trace: no observed address, no sighting, and the books as the
// last good answer left them. The size limit is inclusive, so 65536 bytes pass and 65537 are
// refused on the length alone.
TEST_F(IdentifyProtocol, BadAnswersFailTheExchangeAndRecordNothing) {
  const Bytes theirKey = getBytes(them.info->publicKey).value();
  const Bytes foreignKey = getBytes(getPublicKey(newKey()).value()).value();
  const Bytes observed = lenField(4, maBytes("/ip4/1.2.3.4/tcp/4001"));
  // A frame of exactly 65536 bytes: one protocol id of 65532 bytes (1 + 3 + 65532).
  const Bytes big = concat({{0x1A}, varint(65532), Bytes(65532, 'p')});
  // Protects the limit test itself: with any other size the row would not stand on the edge.
  ASSERT_EQ(big.size(), 65536u);
  struct Case {
    const char* name;
    Bytes wire;
    std::string outcome;
    // True for the one accepted row that carries an observed address; the 65536-byte answer
    // succeeds without one.
    bool recordsObserved;
  };
  // The accepted rows stand last because they bring new contents for the books, while the rows
  // before them compare with the protocols of the first good answer.
  const std::vector<Case> cases = {
      {"zero-length frame", {0x00}, "IdentityInvalidMsgError: Empty message received", false},
      {"frame of 65537 bytes", varint(65537), "MaxSizeError: Message exceeds maximum length", false},
      {"undecodable", concat({varint(2), {0x02, 0x00}}),
       "IdentityInvalidMsgError: " + kPrefix + "Invalid field number: 0", false},
      {"another peer's key", concat({varint(0), {}}), "", false},  // filled below
      {"frame cut short", concat({varint(10), {0x0A}}), "LPStreamIncompleteError: Incomplete data received", false},
      {"exactly 65536 bytes", concat({varint(big.size()), big}), "ok", false},
      {"no key: taken as the connection's peer", concat({varint(observed.size()), observed}), "ok", true},
  };
  // A first, good answer; a bad one later keeps what the books have.
  EXPECT_EQ(identifyOutcome(), "ok");
  const std::vector<std::string> protos = us.store->book<ProtoBook>()[them.peerId()];
  ASSERT_FALSE(protos.empty());
  // A copy of the row, because one of them gets its bytes and expected outcome filled in here.
  for (auto c : cases) {
    if (std::string(c.name) == "another peer's key") {
      // The observed address goes along with the foreign key, to show that it is not recorded when
      // the key does not match.
      const Bytes body = concat({lenField(1, foreignKey), observed});
      c.wire = concat({varint(body.size()), body});
      c.outcome = "IdentityNoMatchError: Peer ids don't match";
    }
    answerWith(c.wire);
    // Clears what earlier rounds left, so that whatever is found afterwards stems from this
    // answer.
    us.id->observedAddrManager->observedIPsAndPorts.clear();
    us.store->book<LastSeenBook>().del(them.peerId());
    EXPECT_EQ(identifyOutcome(), c.outcome) << c.name;
    EXPECT_EQ(us.id->observedAddrManager->observedIPsAndPorts.size(), c.recordsObserved ? 1u : 0u) << c.name;
    EXPECT_EQ(us.store->book<LastSeenBook>().contains(them.peerId()), c.outcome == "ok") << c.name;
    // Holds for the accepted rows as well: their answers have no agent version, and an absent
    // value keeps the stored one.
    EXPECT_EQ(us.store->book<AgentBook>()[them.peerId()], "kru-zeze2r") << c.name;
    // An accepted answer may change the stored protocols, so they are compared after refusals
    // alone.
    if (c.outcome != "ok") {
      EXPECT_EQ(us.store->book<ProtoBook>()[them.peerId()], protos) << c.name;
    }
  }
  // Their own key passes.
  const Bytes own = lenField(1, theirKey);
  answerWith(concat({varint(own.size()), own}));
  EXPECT_EQ(identifyOutcome(), "ok");
  EXPECT_EQ(us.store->book<KeyBook>()[them.peerId()], them.info->publicKey);
}

// An address through a relay, or one that is nothing but a peer id, says nothing about where we
// can be reached directly. It is left out with a log line, and the exchange still succeeds. A
// trailing peer id behind a real address does no harm.
TEST_F(IdentifyProtocol, RelayedAndPeerAddressedObservationsAreNotRecorded) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/ip4/1.2.3.4/tcp/4001", true},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit", false},
      {"/p2p/" + toString(newPeer()), false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + toString(newPeer()), true},
  };
  for (const auto& [text, recorded] : cases) {
    const Bytes body = lenField(4, maBytes(text));
    answerWith(concat({varint(body.size()), body}));
    us.id->observedAddrManager->observedIPsAndPorts.clear();
    std::string result;
    const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] { result = identifyOutcome(); });
    EXPECT_EQ(result, "ok") << text;
    EXPECT_EQ(us.id->observedAddrManager->observedIPsAndPorts.size(), recorded ? 1u : 0u) << text;
    // Reads both ways: the log line must be missing when the address was recorded and present when
    // it was not.
    EXPECT_EQ(logged.find("Not adding address to ObservedAddrManager.") == std::string::npos, recorded) << text;
  }
}

// A table without protocols makes the negotiation fail. identify() treats that as a peer that
// lacks the protocol and ends normally.
TEST_F(IdentifyProtocol, APeerRefusingIdentifyIsNotAnError) {
  them.ms = MultistreamSelect::create();
  them.mux->streamHandler = [ms = them.ms](ConnectionRef c) { return serve(ms, std::move(c)); };
  EXPECT_EQ(identifyOutcome(), "ok");
  // Nothing may have been written: either there is no book at all yet, or it has no entry for this
  // peer.
  EXPECT_TRUE(us.store->books.empty() || !us.store->book<LastSeenBook>().contains(them.peerId()));
}

// The handler is called directly on a stream whose far end is gone. The failed write has to be
// logged and must not leave the handler as an error.
TEST_F(IdentifyProtocol, TheResponderSurvivesAResetStream) {
  auto [x, y] = bridgedConnections();
  await(x->close());  // writing to y now fails
  std::string result;
  const std::string logged = svptest::captureFd(STDOUT_FILENO, [&] {
    Future<void> h = them.id->handler()(ConnectionRef(y.get()), std::string(IdentifyCodec));
    result = outcome(h);
  });
  EXPECT_EQ(result, "ok");
  const size_t failed = logged.find("identify handler failed to write message");
  ASSERT_NE(failed, std::string::npos) << logged;
  // Searched from the failure onwards, so the order counts: the closing line has to follow the
  // failed write.
  EXPECT_NE(logged.find("exiting identify handler", failed), std::string::npos);
}

// ---- recording answers ----

class PeerStoreIdentify : public P2pTest {
 protected:
  // A store without an identify service: these tests feed it ready answers and need no connection.
  PeerStoreRef store = PeerStore::create();
  Signed s;
  // An answer of `s.peer`, shaped by `fill`.
  template <class F>
  IdentifyInfo answer(F fill) const {
    // Starts from an answer that names the peer and nothing else, so a test states just the fields
    // it is about.
    IdentifyInfo info;
    info.peerId = s.peer;
    fill(info);
    return info;
  }
};

// The steps build on each other: what one answer stores is the state the next one meets.
TEST_F(PeerStoreIdentify, AddressesVersionsAndRecords) {
  const PeerId p = s.peer;
  store->book<AddressBook>().extend(p, mas({"/ip4/9.9.9.9/tcp/9"}), AddressConfidence::High);
  // No addresses: the stored ones stay; absent values keep the books.
  updatePeerInfo(*store, answer([](IdentifyInfo& i) {
    i.agentVersion = "a1";
    i.protos = {"/x"};
  }));
  // An answer without any field must not erase what the previous one stored.
  updatePeerInfo(*store, answer([](IdentifyInfo&) {}));
  EXPECT_EQ(store->book<AddressBook>()[p], mas({"/ip4/9.9.9.9/tcp/9"}));
  EXPECT_EQ(store->book<AgentBook>()[p], "a1");
  EXPECT_EQ(store->book<ProtoBook>()[p], std::vector<std::string>{"/x"});
  EXPECT_EQ(store->book<LastSeenBook>()[p], std::nullopt);  // a push without observed address
  // Only undialable addresses: every stored one goes, High included.
  updatePeerInfo(*store, answer([](IdentifyInfo& i) { i.addrs = mas({"/ip4/0.0.0.0/tcp/1", "/ip4/1.1.1.1/tcp/0"}); }));
  // A list that is empty after dropping undialable entries differs from no list at all: it
  // replaces the stored addresses, which leaves the peer without an entry.
  EXPECT_FALSE(store->book<AddressBook>().contains(p));

  // Signed records: the first is stored, the same number is not, a higher one is.
  SPRBook& sprs = store->book<SPRBook>();
  updatePeerInfo(*store, answer([this](IdentifyInfo& i) { i.signedPeerRecord = s.envelope(5); }));
  EXPECT_EQ(decodeSignedPeerRecord(sprs[p]).value().data.seqNo, 5u);
  Envelope sameSeq = s.envelope(5);
  // The number must be strictly higher than the stored 5: 5 and 4 are refused, 6 is accepted.
  // Asking does not store, so the book stays at 5 for the checks that follow.
  EXPECT_FALSE(shouldStoreSignedPeerRecord(sprs, p, sameSeq));
  EXPECT_FALSE(shouldStoreSignedPeerRecord(sprs, p, s.envelope(4)));
  EXPECT_TRUE(shouldStoreSignedPeerRecord(sprs, p, s.envelope(6)));
  EXPECT_FALSE(shouldStoreSignedPeerRecord(sprs, newPeer(), s.envelope(6)));  // names another peer
  Envelope forged = s.envelope(7);
  // The number 7 would be new enough, so the refusal can come from nothing but the payload no
  // longer fitting its signature.
  forged.payload.back() ^= 1;
  EXPECT_FALSE(shouldStoreSignedPeerRecord(sprs, p, forged));
  // A stored record that no longer decodes gives way to any valid one.
  Envelope broken = sprs[p];
  // Written into the book behind its checks, to have a stored record that fails to decode. With no
  // readable number to compare, even 1 is enough.
  broken.signature.data.back() ^= 1;
  sprs.book[p] = broken;
  EXPECT_TRUE(shouldStoreSignedPeerRecord(sprs, p, s.envelope(1)));
}

// ---- pruning ----

TEST_F(PeerStoreIdentify, PruningIntervalAndPasses) {
  // Time moves by advance() alone, so ages can be placed exactly on a limit.
  TestClock clock;
  struct Case {
    AddressConfidenceTtls ttls;
    bool runs;
  };
  // A single lifetime above zero is enough to start the loop; with all three at zero there is
  // nothing to expire and none is started.
  for (const auto& c : std::vector<Case>{{{orvane::ZeroDuration, orvane::minutes(10), orvane::ZeroDuration}, true},
                                         {{orvane::ZeroDuration, orvane::ZeroDuration, orvane::ZeroDuration}, false}}) {
    auto st = PeerStore::create(1000, c.ttls);
    startAddressPruning(st);
    EXPECT_EQ(static_cast<bool>(st->pruneHandle), c.runs);
    // Closing clears the handle, and it may also be called on a store whose loop was never
    // started.
    close(*st);
    EXPECT_FALSE(st->pruneHandle);
  }

  // Low entries live 10 seconds and medium ones 100, so the steps below reach the end of the first
  // lifetime but not of the second.
  auto st =
      PeerStore::create(1000, AddressConfidenceTtls{orvane::seconds(10), orvane::seconds(100), orvane::ZeroDuration});
  AddressBook& book = st->book<AddressBook>();
  const PeerId connected = newPeer(), gone = newPeer(), partly = newPeer();
  std::vector<PeerId> changes;
  book.changeHandlers.push_back([&](const PeerId& p) { changes.push_back(p); });
  book.extend(connected, mas({"/ip4/1.0.0.1/tcp/1"}), AddressConfidence::Low);
  book.extend(gone, mas({"/ip4/1.0.0.2/tcp/1"}), AddressConfidence::Low);
  book.extend(partly, mas({"/ip4/1.0.0.3/tcp/1"}), AddressConfidence::Low);
  book.extend(partly, mas({"/ip4/1.0.0.4/tcp/1"}), AddressConfidence::Medium);
  // Being connected is what keeps this peer's entry, although it is as old and as low in
  // confidence as the one that goes.
  st->markPeerConnected(connected);
  clock.advance(orvane::seconds(10));  // exactly as old as its lifetime: kept
  // Empties the list after the setup, so that it shows what pruning reports.
  changes.clear();
  pruneExpired(book);
  EXPECT_TRUE(changes.empty());
  // The age is now 11 seconds, past the lifetime of 10: an entry has to be older than its lifetime
  // to go.
  clock.advance(orvane::seconds(1));
  pruneExpired(book);
  EXPECT_FALSE(book.contains(gone));
  // Expiry works on single addresses: the low one goes, the medium one of the same peer stays.
  EXPECT_EQ(book[partly], mas({"/ip4/1.0.0.4/tcp/1"}));
  EXPECT_EQ(changes.size(), 2u);  // gone and partly, once each; the connected peer is not notified
  // Pruning renewed the time of the connected peer's entry, so its lifetime counts from now. The
  // qualified call reaches the stored entries with their times; the book's own operator returns
  // plain addresses.
  EXPECT_EQ(book.PeerBook::operator[](connected)[0].lastUpdated, orvane::Moment::now());

  // The loop: its first pass one interval after the start, then every interval.
  auto looped =
      PeerStore::create(1000, AddressConfidenceTtls{orvane::seconds(10), orvane::ZeroDuration, orvane::ZeroDuration});
  // Added at the moment the loop starts, so the two passes meet it at 10 and 20 seconds of age.
  looped->book<AddressBook>().extend(gone, mas({"/ip4/1.0.0.2/tcp/1"}), AddressConfidence::Low);
  startAddressPruning(looped);
  // An own reference to the loop: it shows that the second start made no new one, and it can still
  // be examined after close() has cleared the handle.
  Future<void> first = looped->pruneHandle;
  startAddressPruning(looped);  // already running: the same loop
  EXPECT_TRUE(looped->pruneHandle == first);
  clock.advance(orvane::seconds(10));  // first pass: exactly as old as its lifetime
  EXPECT_TRUE(looped->book<AddressBook>().contains(gone));
  clock.advance(orvane::seconds(10));  // second pass: lapsed
  EXPECT_FALSE(looped->book<AddressBook>().contains(gone));
  close(*looped);
  // Lets the pending work run, so that the cancellation requested by close() has taken effect
  // before it is checked.
  drain();
  EXPECT_TRUE(first.cancelled());
}

}  // namespace
