// The DNS message codec on hand-made bytes: the query layout (the worked
// example, label and name limits), and every refusal of a reply with its
// exact text. Replies from an independent encoder are in dns_test.cpp.

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "zeze2r/nameresolving/dnsmessage.hpp"

namespace {

using namespace zeze2r;
using Bytes = std::vector<uint8_t>;

// Builds DNS messages byte by byte and checks both directions of the codec against them. The
// helpers nest: rr makes one record, cat joins several, reply puts the header and question in
// front, and outcome turns the decoded result into one string for a case to compare. Offsets
// matter throughout: the question name sits at byte 12 and the first answer at byte 22, and the
// pointers and patched bytes below count on that layout.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A reply to id 0x1234 with one question "a.bc" A and the given answers.
Bytes reply(uint16_t ancount, Bytes answers, uint16_t flags = 0x8180, uint16_t qdcount = 1) {
  // The question fills bytes 12 to 21, and it stays there even when qdcount is 0. Only the low
  // byte of ancount is written, so a count above 255 would be cut.
  return cat({{0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), uint8_t(qdcount >> 8), uint8_t(qdcount), 0,
               uint8_t(ancount), 0, 0, 0, 0},
              {1, 'a', 2, 'b', 'c', 0, 0, 1, 0, 1},
              answers});
}
// One record: owner bytes, type, class IN, TTL 60, then RDATA.
Bytes rr(Bytes owner, uint16_t type, Bytes rdata) {
  // Ten fixed bytes stand between owner and data, so an A record under a two-byte pointer takes 2
  // + 10 + 4 = 16 bytes and a reply holding just that record 38.
  return cat({owner,
              {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, uint8_t(rdata.size() >> 8), uint8_t(rdata.size())},
              rdata});
}
// The top two bits mark a compression pointer; the other bits give offset 12, where the question
// name starts.
const Bytes kPtr = {0xc0, 0x0c};

std::string outcome(const DnsResult& r) {
  // A reply that decodes to no records gives an empty string, which no expected error text can be
  // mistaken for.
  if (!r) return errorText(r.error());
  std::string s;
  for (const auto& a : r.value()) s += std::string(enumName(a.kind)) + " " + a.value + ";";
  return s;
}

TEST(DnsMessage, QueryOfTheWorkedExample) {
  auto q = encodeQuery(0x1234, "a.bc", DnsRecordKind::A);
  ASSERT_TRUE(q) << enumName(q.error());
  // 12 header bytes, 6 for the name and 4 for type and class make 22.
  EXPECT_EQ(svptest::toHex(q.value()),
            "123401000001000000000000"
            "016102626300"
            "00010001");
  EXPECT_EQ(q.value().capacity(), 22u);  // allocated once, at its final size
  auto txt = encodeQuery(7, "_dnsaddr.Example.ORG", DnsRecordKind::TXT);
  ASSERT_TRUE(txt);
  // The name keeps the case it was given in; only the comparison of a reply ignores case.
  EXPECT_EQ(svptest::toHex(txt.value()),
            "000701000001000000000000"
            "085f646e736164647207"
            "4578616d706c6503"
            "4f524700"
            "00100001");
}

TEST(DnsMessage, NameLimits) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // Four labels of 63 bytes: 4 * 64 + 1 = 257; three of 63 and one of 61: 255.
  const std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // One byte more in the last label: 3 * 64 + 63 + 1 = 256, although each label alone is legal.
  const std::string n256 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b');
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a.bc", ""},
      {l63 + ".x", ""},
      {n255, ""},
      {"example.org.", "example.org. is not a legal name (empty label)"},
      {"", " is not a legal name (empty label)"},
      {"a..b", "a..b is not a legal name (empty label)"},
      {".a", ".a is not a legal name (empty label)"},
      {l64 + ".x", l64 + ".x is not a legal name (label too long)"},
      {n256, n256 + " is not a legal name (encoded name too long)"},
  };
  for (const auto& c : cases) {
    auto q = encodeQuery(1, c.name, DnsRecordKind::AAAA);
    // Success maps to the empty string, so one comparison covers accepted and refused names.
    EXPECT_EQ(q ? std::string() : illegalNameText(c.name, q.error()), c.error) << c.name.size();
    if (q) {
      // Each dot turns into a length byte, so the name grows by two: the first length and the
      // closing zero. With 12 header and 4 trailing bytes that is 18; "a.bc" gives 4 + 18 = 22.
      EXPECT_EQ(q.value().size(), c.name.size() + 18);
    }
  }
}

TEST(DnsMessage, Replies) {
  const Bytes ip6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes cname = {3, 'w', 'w', 'w', 0xc0, 0x0c};
  const Bytes owner = {1, 'a', 2, 'b', 'c', 0};
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  } cases[] = {
      {"A under a pointer", reply(1, rr(kPtr, 1, {192, 0, 2, 7})), "A 192.0.2.7;"},
      {"AAAA, owner written out", reply(1, rr(owner, 28, ip6)), "AAAA 2001:db8::1;"},
      {"CNAME before A", reply(2, cat({rr(kPtr, 5, cname), rr({0xc0, 0x1c}, 1, {10, 0, 0, 1})})), "A 10.0.0.1;"},
      {"two strings, two records", reply(2, cat({rr(kPtr, 16, {2, 'a', 'b', 2, 'c', 'd'}), rr(kPtr, 16, {})})),
       "TXT abcd;TXT ;"},
      {"truncation bit", reply(1, rr(kPtr, 1, {1, 2, 3, 4}), 0x8380), "A 1.2.3.4;"},
      {"error code, no answers", reply(0, {}, 0x8183), ""},
      {"trailing bytes", cat({reply(1, rr(kPtr, 1, {1, 2, 3, 4})), {0xff, 0xff}}), "A 1.2.3.4;"},
      {"short", Bytes(11, 0), "DNS response shorter than header"},
      {"header only", cat({{0x12, 0x34, 0x80, 0, 0, 1}, Bytes(6, 0)}), "Truncated DNS message"},
      {"another id", [] { auto r = reply(0, {}); r[1] ^= 1; return r; }(), "DNS response id does not match the query"},
      {"a query", reply(0, {}, 0x0100), "DNS message is not a response"},
      {"no question", reply(0, {}, 0x8180, 0), "DNS response has no question"},
      {"A of 5 bytes", reply(2, cat({rr(kPtr, 1, {1, 2, 3, 4}), rr(kPtr, 1, {1, 2, 3, 4, 5})})), "Invalid A record"},
      {"AAAA of 4 bytes", reply(1, rr(kPtr, 28, {1, 2, 3, 4})), "Invalid AAAA record"},
      {"TXT past its data", reply(1, rr(kPtr, 16, {3, 'a', 'b'})), "Invalid TXT record"},
      {"cut inside a record", [] { auto r = reply(1, rr(kPtr, 1, {1, 2, 3, 4})); r.pop_back(); return r; }(),
       "Truncated DNS message"},
      {"pointer without its second byte", reply(1, {0xc0}), "Truncated DNS message"},
      {"reserved label 0x40", reply(1, rr({0x40, 0}, 1, {1, 2, 3, 4})), "Reserved DNS label type"},
      {"reserved label 0xbf", reply(1, rr({0xbf, 0}, 1, {1, 2, 3, 4})), "Reserved DNS label type"},
  };
  // One bad record fails the whole reply: in the five-byte case the good A before it is not
  // returned. The truncation bit and an error code are no failures here, and a CNAME adds nothing
  // to the outcome.
  for (const auto& c : cases) EXPECT_EQ(outcome(parseAnswers(c.data, 0x1234)), c.want) << c.name;
}

TEST(DnsMessage, SizeAndNameLengthBounds) {
  // Exactly 512 bytes decode (padding after the answers is not read), 513 fail.
  Bytes r = reply(1, rr(kPtr, 1, {1, 2, 3, 4}));
  // The 38-byte reply is padded with zeros, so the size limit is the only thing that changes
  // between the two checks.
  r.resize(512);
  EXPECT_EQ(outcome(parseAnswers(r, 0x1234)), "A 1.2.3.4;");
  r.push_back(0);
  EXPECT_EQ(outcome(parseAnswers(r, 0x1234)), "DNS response exceeds 512 bytes");
  // Labels summing to 255 (each length plus one) pass, 256 do not.
  auto owner = [](size_t last) {
    // Three full labels count 3 * 64 = 192. A last label of 62 adds 63 and reaches 255, one of 63
    // reaches 256; the closing zero is not in the sum.
    Bytes o;
    for (int i = 0; i < 3; ++i) {
      o.push_back(63);
      o.insert(o.end(), 63, 'a');
    }
    o.push_back(uint8_t(last));
    o.insert(o.end(), last, 'b');
    o.push_back(0);
    return o;
  };
  EXPECT_EQ(outcome(parseAnswers(reply(1, rr(owner(62), 1, {1, 2, 3, 4})), 0x1234)), "A 1.2.3.4;");
  EXPECT_EQ(outcome(parseAnswers(reply(1, rr(owner(63), 1, {1, 2, 3, 4})), 0x1234)), "DNS name too long");
}

TEST(DnsMessage, ReaderAndTxt) {
  const Bytes data = {0xab, 0x01, 0x02, 0x03};
  DnsReader r{data, 0};
  EXPECT_EQ(readByte(r).value(), 0xab);
  EXPECT_EQ(readShort(r).value(), 0x0102);
  // One byte is left after the first three. The two failed reads must not move the position, or
  // the one-byte read that follows them would fail too.
  EXPECT_EQ(readShort(r).error(), DnsReplyError::Truncated);
  EXPECT_EQ(readBytes(r, 2).error(), DnsReplyError::Truncated);
  EXPECT_EQ(readBytes(r, 1).value().size(), 1u);
  EXPECT_EQ(readByte(r).error(), DnsReplyError::Truncated);
  EXPECT_EQ(parseTxt(Bytes{}).value(), "");
  EXPECT_EQ(parseTxt(Bytes{0}).value(), "");
  // The second string claims two bytes and has one, so the whole value is refused and "x" is not
  // returned.
  EXPECT_EQ(parseTxt(Bytes{1, 'x', 2, 'y'}).error(), DnsReplyError::InvalidTxt);
}

TEST(DnsMessage, WhatCountsAsTheReply) {
  const Bytes query = encodeQuery(0x1234, "a.bc", DnsRecordKind::A).value();
  const Bytes good = reply(1, rr(kPtr, 1, {1, 2, 3, 4}));
  EXPECT_TRUE(answersQuery(good, query));
  Bytes upper = good;
  upper[13] = 'A';  // the name's case may differ
  EXPECT_TRUE(answersQuery(upper, query));
  Bytes otherId = good;
  otherId[1] ^= 1;
  EXPECT_FALSE(answersQuery(otherId, query));
  Bytes otherName = good;
  // Byte 16 is the "c" of the name, so the reply is now about a.bx.
  otherName[16] = 'x';
  EXPECT_FALSE(answersQuery(otherName, query));
  Bytes otherType = good;
  // The low byte of the question type: A becomes AAAA while the name still matches.
  otherType[19] = 28;
  EXPECT_FALSE(answersQuery(otherType, query));
  // The question bytes still match; the zero count alone makes this no reply.
  EXPECT_FALSE(answersQuery(reply(0, {}, 0x8180, 0), query));
  // Cut after the question type, just before the two class bytes.
  EXPECT_FALSE(answersQuery(Bytes(good.begin(), good.begin() + 20), query));
}

}  // namespace
