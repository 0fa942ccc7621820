// Rendezvous messages: the reader's rules on hand-made bytes (one input,
// one outcome a row), the encodings the protocol's examples fix, and
// protobufjs over the public rendezvous schema as the oracle for the bytes
// of random messages (tests/interop/rendezvous_oracle.mjs).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/support.hpp"
#include "zeze2r/protocols/rendezvous/protobuf.hpp"

using namespace zeze2r;
using namespace zeze2r::rendezvous;
using json = nlohmann::json;
using svptest::fromHex;
using svptest::toHex;

namespace {

// Checks the rendezvous codec from three sides: hand-made bytes against exact outcomes, fixed
// examples against exact encodings, and generated messages against a JavaScript encoder. The
// random part builds messages and cookies from one seeded generator, sends them as JSON lines to a
// Node process and compares the returned hex, line by line, with the local encoding. It then
// decodes the local bytes again and expects the same value. The order of cases is shared state
// between the input and the answers, since they are matched by position.
const std::string kMsgErr = "failed to decode Message from protobuf bytes. ";

// Reduces a decode to one string, so a table row can state success and the exact error text in the
// same column.
std::string outcomeOf(const std::string& hex) {
  auto r = Message::decode(fromHex(hex));
  return r ? "ok" : r.error().message;
}

TEST(RendezvousMessages, DecodeFaultsAndEdges) {
  struct Case {
    // A tag byte is field number times 8 plus wire type: 38 is 56, field 7 as a varint, and 3b is
    // the same field with wire type 3. Unknown fields are skipped for wire types 0, 1, 2 and 5,
    // while 3, 4 and 6 are errors.
    const char* hex;
    // The braces list the zero-based positions of missing required fields, so {1, 0} means fields
    // 1 and 2. The number after "Missing bytes" is the declared length, not the shortfall:
    // 120a0a0161 declares 10, has 3, and reports 10.
    std::string expected;
  };
  // Required fields are checked per occurrence of a body: the row with two register bodies fails
  // on the second, which has just a ttl, although the first was complete. A zero-length body skips
  // that check, so 08043200 decodes. Unknown enum values are dropped and then count as absent. The
  // key c0a309 is 152000, or 19000 * 8, which lies in the range protobuf reserves; 80e209 is
  // 160000, field 20000, and is merely skipped.
  const Case cases[] = {
      {"", kMsgErr + "Message didn't encode a required field: {0}"},
      {"0805", kMsgErr + "Message didn't encode a required field: {0}"},  // type 5 dropped
      {"0a00", kMsgErr + "Message didn't encode a required field: {0}"},  // field 1 length-delimited
      {"08011a021805", kMsgErr + "Message didn't encode a required field: {0}"},
      {"0800120218"
       "05",
       kMsgErr + "Message didn't encode a required field: {1, 0}"},
      {"08001205"
       "0a0161"
       "1200"
       "12021805",
       kMsgErr + "Message didn't encode a required field: {1, 0}"},
      {"0800120a0a0161", kMsgErr + "Missing bytes: 10"},
      {"0800"
       "c0a30900",
       kMsgErr + "Invalid field number: 19000"},  // field 19000, varint
      {"0800"
       "2a04c0a30900",
       kMsgErr + "Invalid field number: 19000"},  // inside the discover body
      {"0800"
       "80e20900",
       "ok"},  // field 20000 skipped
      {"0800"
       "3800",
       "ok"},
      {"0800"
       "390102030405060708",
       "ok"},
      {"0800"
       "3a0161",
       "ok"},
      {"0800"
       "3d01020304",
       "ok"},
      {"0800"
       "3b",
       kMsgErr + "Unsupported wire type 3"},
      {"0800"
       "3c",
       kMsgErr + "Unsupported wire type 4"},
      {"0800"
       "3e",
       kMsgErr + "Invalid wire type 6"},
      {"0800"
       "3d0102",
       kMsgErr + "Not enough bytes"},
      {"0800"
       "2a020a",
       kMsgErr + "Missing bytes: 2"},
      {"0800"
       "2a030a7f00",
       kMsgErr + "Missing bytes: 127"},  // inner length past the body
      {"0800"
       "2a030a01ff",
       kMsgErr + "String not valid UTF-8"},
      {"08ffffffffffffffffffff01", kMsgErr + "Cannot read varint from stream"},
      {"0800"
       "2a"
       "ffffffff0f",
       kMsgErr + "Invalid length"},
      {"0804"
       "3200",
       "ok"},
      {"0804"
       "32021868",
       kMsgErr + "Message didn't encode a required field: {2}"},  // status 104 dropped
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.hex), c.expected) << c.hex;
}

TEST(RendezvousMessages, DecodedValues) {
  // Type 0 with no body: the reader does not demand the body that belongs to the type.
  auto m = Message::decode(fromHex("0800")).value();
  EXPECT_EQ(m.msgType, MessageType::Register);
  EXPECT_FALSE(m.registerMsg || m.registerResponse || m.unregister || m.discover || m.discoverResponse);

  // A zero-length body is present with defaults, its required field unchecked.
  m = Message::decode(fromHex("08011a00")).value();
  ASSERT_TRUE(m.registerResponse);
  EXPECT_EQ(*m.registerResponse, RegisterResponse{});

  // A later occurrence merges: fields it carries replace, registrations append.
  m = Message::decode(fromHex("0804"
                              "320a"
                              "0a050a01781200"
                              "189003"
                              "3209"
                              "0a050a01791200"
                              "1800"))
          .value();
  ASSERT_TRUE(m.discoverResponse);
  // The first body carries status 400 (9003 is 16 + 3 * 128) and the second 0, so the later one
  // wins, while both registrations are kept in order.
  EXPECT_EQ(m.discoverResponse->status, ResponseStatus::Ok);
  ASSERT_EQ(m.discoverResponse->registrations.size(), 2u);
  EXPECT_EQ(m.discoverResponse->registrations[0].ns, "x");
  EXPECT_EQ(m.discoverResponse->registrations[1].ns, "y");

  // A status whose low 32 bits are 200.
  m = Message::decode(fromHex("0801"
                              "1a06"
                              "08c881808010"))
          .value();
  // The varint is 2^32 + 200. The reader keeps the low half and finds a known status, instead of
  // dropping the value as unknown.
  EXPECT_EQ(m.registerResponse->status, ResponseStatus::NotAuthorized);

  // A zero-length registration occurrence appends an empty one.
  m = Message::decode(fromHex("0804"
                              "3204"
                              "0a00"
                              "1800"))
          .value();
  ASSERT_EQ(m.discoverResponse->registrations.size(), 1u);
  // The registration has neither of its required fields, yet it is accepted, because its length is
  // zero.
  EXPECT_EQ(m.discoverResponse->registrations[0], Register{});

  auto c = Cookie::decode(fromHex("08051200")).value();
  // 1200 is a namespace that is present with length zero, which must stay distinct from an absent
  // one.
  EXPECT_EQ(c, (Cookie{5, std::string()}));
  EXPECT_EQ(
      Cookie::decode({}).error(),
      (PbDecodeError{PbDecodeErrorKind::Malformed,
                     "failed to decode Cookie from protobuf bytes. Message didn't encode a required field: {0}"}));
}

TEST(RendezvousMessages, EncodingExamples) {
  Message discover;
  discover.msgType = MessageType::Discover;
  // A body with no fields set is still written, as its tag and a zero length: 2a00.
  discover.discover = Discover{};
  EXPECT_EQ(toHex(encode(discover)), "08032a00");

  Message granted;
  granted.msgType = MessageType::RegisterResponse;
  granted.registerResponse = RegisterResponse{ResponseStatus::Ok, std::nullopt, 7200};
  // The status is written although it is 0, because it is required. 7200 becomes a038: 0x20 + 0x38
  // * 128 = 32 + 7168.
  EXPECT_EQ(toHex(encode(granted)), "08011a05080018a038");

  Message unavailable;
  unavailable.msgType = MessageType::DiscoverResponse;
  unavailable.discoverResponse = DiscoverResponse{};
  unavailable.discoverResponse->status = ResponseStatus::Unavailable;
  EXPECT_EQ(toHex(encode(unavailable)),
            "0804320318"
            "9003");

  // A zero offset is written too, while an absent namespace leaves no bytes.
  EXPECT_EQ(toHex(encode(Cookie{0, std::nullopt})), "0800");
  // 300 becomes ac02: 44 + 2 * 128.
  EXPECT_EQ(toHex(encode(Cookie{300, std::string("a")})), "08ac02120161");
}

// ---- against protobufjs ----

// xorshift32, so a failing case can be rebuilt from the seed.
struct Gen {
  // Generator state, which must not be zero: shifts and xors of zero stay zero. Every helper below
  // draws from it, so adding or removing a draw changes all later cases.
  uint32_t x;
  uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
  bool coin() { return next() & 1; }
  // Mixes sizes on purpose: one-byte varints, values up to 32 bits, values up to 64 bits, and the
  // three largest values, which need the full ten bytes.
  uint64_t u64() {
    switch (next() % 4) {
      case 0: return next() % 128;
      case 1: return next();
      case 2: return (uint64_t{next()} << 32) | next();
      default: return UINT64_MAX - next() % 3;
    }
  }
  std::string text() {
    // Each fragment is complete UTF-8, so any joining of them stays valid; the decoder rejects
    // strings that are not. Some are multi-byte, which makes byte length differ from character
    // count.
    static const char* fragments[] = {"a", "ns", "é", "名", "🙂", "/x", " ", ""};
    std::string s;
    for (uint32_t i = next() % 6; i > 0; --i) s += fragments[next() % 8];
    return s;
  }
  std::vector<uint8_t> bytes() {
    // Lengths are 0 to 3 or 0 to 299. The short range often gives empty arrays, and the long one
    // passes 127, where the length prefix grows to two bytes.
    std::vector<uint8_t> b(next() % (coin() ? 4 : 300));
    for (auto& v : b) v = static_cast<uint8_t>(next());
    return b;
  }
  // Draws from named statuses, since the decoder drops unknown ones and such a message could not
  // round-trip.
  ResponseStatus status() {
    static const ResponseStatus all[] = {ResponseStatus::Ok,
                                         ResponseStatus::InvalidNamespace,
                                         ResponseStatus::InvalidSignedPeerRecord,
                                         ResponseStatus::InvalidTTL,
                                         ResponseStatus::InvalidCookie,
                                         ResponseStatus::NotAuthorized,
                                         ResponseStatus::InternalError,
                                         ResponseStatus::Unavailable};
    return all[next() % 8];
  }
  Register reg() { return {text(), bytes(), coin() ? std::optional(u64()) : std::nullopt}; }
  // Calls f only when the coin allows it, so an absent field draws nothing further from the
  // generator.
  template <class T, class F>
  std::optional<T> maybe(F f) {
    return coin() ? std::optional<T>(f()) : std::nullopt;
  }
  Message message() {
    Message m;
    // Stays within the five known types, 0 to 4. The bodies below are chosen independently of the
    // type, so a message may carry several, or none that fits; the codec has to handle each by
    // presence alone.
    m.msgType = static_cast<MessageType>(next() % 5);
    if (coin()) m.registerMsg = reg();
    if (coin())
      m.registerResponse = RegisterResponse{status(), maybe<std::string>([&] { return text(); }),
                                            maybe<uint64_t>([&] { return u64(); })};
    if (coin()) m.unregister = Unregister{text()};
    if (coin())
      m.discover = Discover{maybe<std::string>([&] { return text(); }), maybe<uint64_t>([&] { return u64(); }),
                            maybe<std::vector<uint8_t>>([&] { return bytes(); })};
    if (coin()) {
      DiscoverResponse d;
      for (uint32_t i = next() % 4; i > 0; --i) d.registrations.push_back(reg());
      d.cookie = maybe<std::vector<uint8_t>>([&] { return bytes(); });
      d.status = status();
      d.text = maybe<std::string>([&] { return text(); });
      m.discoverResponse = d;
    }
    return m;
  }
};

// Bytes travel as hex and 64-bit numbers as decimal text, because a JavaScript number is exact
// only up to 2^53. An absent ttl gets no key, which keeps it distinct from 0.
json toJson(const Register& r) {
  json j = {{"ns", r.ns}, {"signedPeerRecord", toHex(r.signedPeerRecord)}};
  if (r.ttl) j["ttl"] = std::to_string(*r.ttl);
  return j;
}

json toJson(const Message& m) {
  json j = {{"msgType", static_cast<int>(m.msgType)}};
  if (m.registerMsg) j["register"] = toJson(*m.registerMsg);
  if (m.registerResponse) {
    json r = {{"status", static_cast<int>(m.registerResponse->status)}};
    if (m.registerResponse->text) r["text"] = *m.registerResponse->text;
    if (m.registerResponse->ttl) r["ttl"] = std::to_string(*m.registerResponse->ttl);
    j["registerResponse"] = r;
  }
  if (m.unregister) j["unregister"] = {{"ns", m.unregister->ns}};
  if (m.discover) {
    // Starts as an object, since a default json value is null; a discover body without fields must
    // still arrive as a present, empty body.
    json d = json::object();
    if (m.discover->ns) d["ns"] = *m.discover->ns;
    if (m.discover->limit) d["limit"] = std::to_string(*m.discover->limit);
    if (m.discover->cookie) d["cookie"] = toHex(*m.discover->cookie);
    j["discover"] = d;
  }
  if (m.discoverResponse) {
    // The registrations key is there even for an empty list, and the status is a plain number
    // because it is small.
    json d = {{"registrations", json::array()}, {"status", static_cast<int>(m.discoverResponse->status)}};
    for (const auto& r : m.discoverResponse->registrations) d["registrations"].push_back(toJson(r));
    if (m.discoverResponse->cookie) d["cookie"] = toHex(*m.discoverResponse->cookie);
    if (m.discoverResponse->text) d["text"] = *m.discoverResponse->text;
    j["discoverResponse"] = d;
  }
  return j;
}

// Gives an empty encoding a visible mark, so it still occupies a line of its own in the
// comparison.
std::string hexOrDash(const std::vector<uint8_t>& b) { return b.empty() ? "-" : toHex(b); }

TEST(RendezvousMessages, BytesEqualProtobufjs) {
  const uint32_t seed = 0x5eed1234u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen g{seed};
  std::vector<Message> messages;
  // The examples first, then random ones.
  Message granted;
  granted.msgType = MessageType::RegisterResponse;
  granted.registerResponse = RegisterResponse{ResponseStatus::Ok, std::nullopt, 7200};
  // The two examples must stay at positions 0 and 1, in this order, because the last checks look
  // up their lines by index.
  messages.push_back(granted);
  Message discover;
  discover.msgType = MessageType::Discover;
  discover.discover = Discover{};
  messages.push_back(discover);
  for (int i = 0; i < 300; ++i) messages.push_back(g.message());
  std::vector<Cookie> cookies = {{0, std::nullopt}, {300, std::string("a")}};
  // With the examples this makes 302 messages and 52 cookies, so 354 answers are expected.
  for (int i = 0; i < 50; ++i) cookies.push_back({g.u64(), g.maybe<std::string>([&] { return g.text(); })});

  std::string input;
  // One JSON object per line; dump escapes line breaks inside strings, so a case cannot spill
  // over. Messages come first and cookies after them.
  for (const auto& m : messages) input += json{{"type", "Message"}, {"value", toJson(m)}}.dump() + "\n";
  for (const auto& c : cookies) {
    json v = {{"offset", std::to_string(c.offset)}};
    if (c.ns) v["ns"] = *c.ns;
    input += json{{"type", "Cookie"}, {"value", v}}.dump() + "\n";
  }
  auto res = svptest::runNode("rendezvous_oracle.mjs", {}, input);
  ASSERT_EQ(res.exitCode, 0) << res.err;
  std::vector<std::string> lines;
  std::istringstream in(res.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Must hold before the loops below, which index lines without a bounds check; a failed ASSERT
  // leaves the test here.
  ASSERT_EQ(lines.size(), messages.size() + cookies.size()) << "the oracle answered every case";

  size_t equal = 0, roundTrips = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto ours = encode(messages[i]);
    EXPECT_EQ(hexOrDash(ours), lines[i]) << toJson(messages[i]).dump();
    equal += hexOrDash(ours) == lines[i];
    auto back = Message::decode(ours);
    // Decoding our own bytes must give back an equal message, which catches a field lost by the
    // decoder even when the encoding matches.
    roundTrips += back && back.value() == messages[i];
  }
  for (size_t i = 0; i < cookies.size(); ++i) {
    const auto ours = encode(cookies[i]);
    // Cookie answers follow the messages, so cookie i is at messages.size() + i.
    EXPECT_EQ(hexOrDash(ours), lines[messages.size() + i]);
    equal += hexOrDash(ours) == lines[messages.size() + i];
    auto back = Cookie::decode(ours);
    roundTrips += back && back.value() == cookies[i];
  }
  EXPECT_EQ(equal, messages.size() + cookies.size());
  EXPECT_EQ(roundTrips, messages.size() + cookies.size());
  // These compare the oracle's output, not ours, with the fixed bytes, so an encoder and an oracle
  // that were wrong in the same way would still be noticed.
  EXPECT_EQ(lines[0], "08011a05080018a038");
  EXPECT_EQ(lines[1], "08032a00");
}

}  // namespace
