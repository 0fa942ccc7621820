// The RLP reader's checks and the three writers' byte rules.
#include <gtest/gtest.h>

#include "eth/rlp/hash_writer.hpp"
#include "eth/rlp/record_codec.hpp"
#include "eth/rlp/rlp.hpp"
#include "eth/rlp/writer.hpp"
#include "support/support.hpp"

using namespace eth;
using svptest::fromHex;
using svptest::toHex;

namespace {

// The message of the error a reader operation raises ("" when none).
template <class F>
std::string raised(F&& f) {
  // Just RlpError is caught, so another exception type escapes and fails the test. The result
  // joins the error's name and message, which lets a table row pin both the kind of fault and its
  // text.
  try {
    f();
  } catch (const RlpError& e) {
    return std::string(e.name()) + ": " + e.what();
  }
  return "";
}

// The round brackets matter: they ask for n copies of b, whereas braces would build a two-element
// vector holding n and b.
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

}  // namespace

TEST(RlpReader, HeaderChecksAndIntegerReads) {
  struct Case {
    std::string hex;
    std::string op;
    std::string want;  // "" = no error
  };
  const std::string oob = "MalformedRlpError: out-of-bounds payload access";
  const std::string nc = "MalformedRlpError: non-canonical encoding";
  // Rows pair a malformed header with its nearest valid neighbour. 0x05 is its own encoding, so
  // 8105 is refused, while 0x80 needs the 81 prefix. A 55-byte payload fits the short form, so
  // b837 is refused, and 56 bytes is the first length that may use b8. Rows also fix which fault
  // wins: b90040 has no payload at all, yet its leading zero length byte is reported first, and
  // nine zero bytes read as u64 are too wide before they are non-canonical. The bf row claims
  // 2^64-1 bytes, so a bounds check that added it to an offset would wrap.
  const std::vector<Case> cases = {
      {"8105", "skip", nc},
      {"8180", "skip", ""},
      {"b8"
       "37" +
           toHex(repeat(1, 55)),
       "skip", nc},
      {"b8"
       "38" +
           toHex(repeat(1, 56)),
       "skip", ""},
      {"b90040", "skip", nc},
      {"bfffffffffffffffff", "skip", oob},
      {"00", "u64", nc},
      {"80", "u64", ""},
      {"820001", "u64", nc},
      {"89" + toHex(repeat(0, 9)), "u64", "UnsupportedRlpError: integer out of bounds"},
      {"83010000", "u16", "UnsupportedRlpError: integer out of bounds"},
      {"c0", "u64", "RlpTypeMismatch: expected blob"},
      {"c28201", "listLen", oob},
      {"a1"
       "01" +
           toHex(repeat(1, 32)),
       "u256", "RlpTypeMismatch: Unsigned integer expected, but the source RLP has the wrong length"},
      {"8100", "u256", nc},
      {"820001", "u256", "MalformedRlpError: Unsigned integer expected, but the source RLP has leading zeros"},
      {"c0", "u256", "RlpTypeMismatch: Unsigned integer expected, but the source RLP is a list"},
      {"9f" + toHex(repeat(1, 31)), "hash",
       "RlpTypeMismatch: Fixed-size array expected, but the source RLP contains a blob of different length"},
      {"", "skip", oob},
      {"f800", "skip", nc},
      {"f90000", "skip", nc},
      {"b8", "skip", oob},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> in = fromHex(c.hex);
    Rlp r(in);
    const std::string got = raised([&] {
      // A new op needs a branch here, because a name that matches none runs nothing and yields "".
      // The casts to void drop the values, as this table judges errors alone.
      if (c.op == "skip") r.skipElem();
      else if (c.op == "u64") (void)r.readUint64();
      else if (c.op == "u16") (void)r.readUint16();
      else if (c.op == "u256") (void)r.readUInt256();
      else if (c.op == "hash") (void)r.readFixed<32>();
      else if (c.op == "listLen") (void)r.listLen();
    });
    EXPECT_EQ(got, c.want) << c.hex << " " << c.op;
    // The check is limited to failures because a successful skip or read may move the cursor.
    if (!got.empty()) {
      EXPECT_EQ(r.position, 0) << "a raised error leaves the cursor";
    }
  }
}

// The queries come before enterList on purpose: position is 1 afterwards, which shows that listLen
// and listElem left the cursor at 0 and that enterList steps over the one-byte header, not the
// whole list.
TEST(RlpReader, ListsAndCursor) {
  auto bytes = fromHex("c3010203");
  Rlp r(bytes);
  EXPECT_EQ(r.listLen(), 3u);
  EXPECT_EQ(r.listElem(2).readUint64(), 3u);
  // Elements count from zero, so index 3 of a three-item list is the first one out of range.
  EXPECT_EQ(raised([&] { (void)r.listElem(3); }), "MalformedRlpError: out-of-bounds payload access");
  EXPECT_TRUE(r.enterList());
  EXPECT_EQ(r.position, 1);
  EXPECT_EQ(r.readUint64(), 1u);

  auto empty = fromHex("c0");
  Rlp e(empty);
  EXPECT_EQ(e.listLen(), 0u);
  // Entering an empty list succeeds even though nothing follows. The cursor then stands at 1, the
  // end of the input, and a second enterList answers false there.
  EXPECT_TRUE(e.enterList());
  EXPECT_EQ(e.position, 1);
  EXPECT_FALSE(e.hasData());
  EXPECT_FALSE(e.isList());  // at the end: false, nothing raised
  EXPECT_FALSE(e.enterList());

  // A blob, a non-canonical list header and a list whose five payload bytes are absent: enterList
  // answers false to all three instead of raising, and does not move.
  for (const char* hex : {"80", "f800", "c5"}) {
    auto b = fromHex(hex);
    Rlp x(b);
    EXPECT_FALSE(x.enterList()) << hex;
    EXPECT_EQ(x.position, 0);
  }
  auto blob = fromHex("83646f67");
  Rlp s(blob);
  // On a blob listLen answers 0 without an error, whereas listElem raises. A caller that must tell
  // an empty list from a blob can't rely on the length.
  EXPECT_EQ(s.listLen(), 0u);
  EXPECT_EQ(raised([&] { (void)s.listElem(0); }), "RlpTypeMismatch: expected list");
  // toBytes reads without advancing, which is why readString can still return the same item
  // afterwards.
  EXPECT_EQ(s.toBytes(), (std::vector<uint8_t>{'d', 'o', 'g'}));
  EXPECT_EQ(s.position, 0);
  EXPECT_EQ(s.readString(), "dog");
}

TEST(RlpWriter, SinglePassByteRules) {
  // A fresh writer per call keeps the cases independent. The argument f has to write one complete
  // item, since startList announces its item count up front and nothing closes a list explicitly.
  auto enc = [](auto f) {
    RlpDefaultWriter w;
    f(w);
    return toHex(w.finish());
  };
  EXPECT_EQ(enc([](auto& w) { w.startList(0); }), "c0");
  // Each empty inner list is complete as soon as it is started and counts as one of the outer two,
  // so the outer payload is two bytes and its header is c2.
  EXPECT_EQ(enc([](auto& w) {
              w.startList(2);
              w.startList(0);
              w.startList(0);
            }),
            "c2c0c0");
  Address a;
  // The address takes 21 bytes with its 94 header and the zero integer takes one, 80. The payload
  // is 22 bytes, and 0xc0 + 22 is d6.
  EXPECT_EQ(enc([&](auto& w) {
              w.startList(2);
              w.writeBlob(a.span());
              w.writeInt(0);
            }),
            "d694" + toHex(repeat(0, 20)) + "80");
  // A payload of 55 bytes: one-byte header; of 56: two bytes, payload moved.
  EXPECT_EQ(enc([&](auto& w) {
              // The blob header b6 plus 54 bytes makes a payload of 55, the largest that fits a
              // one-byte list header: 0xc0 + 55 = f7.
              w.startList(1);
              w.writeBlob(repeat(7, 54));
            }),
            "f7b6" + toHex(repeat(7, 54)));
  // One more byte brings the payload to 56 (0x38), so the header becomes f8 38. The blob itself,
  // at 55 bytes, still has the short header b7.
  EXPECT_EQ(enc([&](auto& w) {
              w.startList(1);
              w.writeBlob(repeat(7, 55));
            }),
            "f838b7" + toHex(repeat(7, 55)));
  // 1024 is 0x0400 and needs two length bytes, hence b9 rather than b8.
  EXPECT_EQ(enc([&](auto& w) { w.writeBlob(repeat(9, 1024)); }), "b90400" + toHex(repeat(9, 1024)));
  // 0x7f is the last byte that stands for itself; 0x80 on the next line already needs a header.
  EXPECT_EQ(enc([](auto& w) { w.writeBlob(std::vector<uint8_t>{0x7f}); }), "7f");
  EXPECT_EQ(enc([](auto& w) { w.writeBlob(std::vector<uint8_t>{0x80}); }), "8180");
  EXPECT_EQ(enc([](auto& w) { w.writeBlob({}); }), "80");
  EXPECT_EQ(enc([](auto& w) { w.writeInt(1024); }), "820400");
  EXPECT_EQ(enc([](auto& w) { w.writeInt(uint64_t{1} << 32); }), "850100000000");
  // Completing an inner list completes the outer one too.
  EXPECT_EQ(enc([](auto& w) {
              w.startList(1);
              w.startList(1);
              w.writeInt(5);
            }),
            "c2c105");
  // The count n includes the header byte: zero is the single byte 80, and the largest 64-bit value
  // takes one header byte plus eight, so 9.
  const auto z = encodeInt(0);
  EXPECT_EQ(toHex(std::vector<uint8_t>(z.data().begin(), z.data().end())), "80");
  EXPECT_EQ(z.n, 1);
  const auto m = encodeInt(~uint64_t{0});
  EXPECT_EQ(m.n, 9);
  EXPECT_EQ(toHex(std::vector<uint8_t>(m.data().begin(), m.data().end())), "88ffffffffffffffff");
}

namespace {
// Runs the same calls through the length pass, the two-pass writer, the
// single-pass writer and the hash writer; all must agree.
template <class F>
std::vector<uint8_t> allPasses(F&& f, DynamicRlpLengthTracker* keep = nullptr) {
  // The length pass has to come before the writer, because a list header states a payload size
  // that is known once the items have been seen. The callable f runs several times here, so it
  // must make identical calls each time and must not consume its captures.
  DynamicRlpLengthTracker t;
  f(t);
  const uint64_t total = t.totalLength;
  if (keep) {
    f(*keep);
  }
  RlpTwoPassWriter w(t);
  f(w);
  std::vector<uint8_t> out = w.finish();
  EXPECT_EQ(out.size(), total);
  // The hash writer gets a tracker of its own, filled by another run of f, so its result doesn't
  // depend on what the two-pass writer did with the first.
  DynamicRlpLengthTracker t2;
  f(t2);
  RlpHashWriter h(t2);
  f(h);
  // The hash writer yields a digest and no bytes, so its output is checked by hashing the two-pass
  // bytes in one go.
  EXPECT_EQ(h.finish(), keccak256Xkcp(out));
  return out;
}
}  // namespace

TEST(RlpWriter, TwoPassLengthsAndWrappers) {
  Hash32 x;
  x.data.fill(0x11);
  DynamicRlpLengthTracker t;
  auto three = [&](auto& w) {
    w.startList(3);
    for (int i = 0; i < 3; ++i) w.writeBlob(x.span());
  };
  three(t);
  // Each 32-byte blob takes 33 bytes with its header, so the payload is 99 (0x63). That is above
  // 55, so the list header is f8 63 and the total is 101. The stored length is the payload without
  // the header.
  EXPECT_EQ(t.totalLength, 101u);
  EXPECT_EQ(t.lengths[0], 99u);
  EXPECT_EQ(toHex(allPasses(three)).substr(0, 6), "f863a0");

  auto nested = [](auto& w) {
    w.startList(2);
    w.startList(0);
    w.startList(1);
    w.writeInt(1);
  };
  DynamicRlpLengthTracker t2;
  nested(t2);
  EXPECT_EQ(t2.totalLength, 4u);
  // The empty list takes no length slot, so three startList calls leave two entries, in the order
  // the lists were started. The outer payload is c0 plus c101, 3 bytes, and the inner one is 1.
  EXPECT_EQ(t2.lengths.len(), 2u);
  EXPECT_EQ(t2.lengths[0], 3u);
  EXPECT_EQ(t2.lengths[1], 1u);
  EXPECT_EQ(toHex(allPasses(nested)), "c3c0c101");

  // wrapEncoding(1) turns the next item's encoding into the content of a blob. The 58-byte blob
  // has a two-byte header, giving a list payload of 60 (3c); the list's own header makes 62 (3e),
  // which is the recorded wrap length; the outer blob header then adds b8 3e.
  auto wrapped60 = [](auto& w) {
    w.wrapEncoding(1);
    w.startList(1);
    w.writeBlob(std::vector<uint8_t>(58, 3));
  };
  DynamicRlpLengthTracker t3;
  wrapped60(t3);
  EXPECT_EQ(t3.wrapLengths.at(0), 62u);
  EXPECT_EQ(toHex(allPasses(wrapped60)).substr(0, 12), "b83ef83cb83a");

  // The wrapper obeys the single-byte rule too. 0x05 encodes as 05, which wrapped is still 05,
  // while 0x85 encodes as the two bytes 8185 and gains the header 82. The inner lambda copies b,
  // as it outlives the call that made it.
  auto single = [](uint8_t b) {
    return [b](auto& w) {
      w.wrapEncoding(1);
      w.writeBlob(std::vector<uint8_t>{b});
    };
  };
  EXPECT_EQ(toHex(allPasses(single(0x05))), "05");
  EXPECT_EQ(toHex(allPasses(single(0x85))), "828185");

  // Nine lists: the ninth length spills; the bytes still agree with the
  // single-pass writer.
  auto nine = [](auto& w) {
    w.startList(9);
    for (int i = 0; i < 8; ++i) {
      w.startList(1);
      w.writeInt(static_cast<uint64_t>(i) + 1);
    }
    // This last list has 3 + 72 = 75 payload bytes, so it needs a long header, unlike the eight
    // short lists before it.
    w.startList(2);
    w.writeInt(1000);
    w.writeBlob(std::vector<uint8_t>(70, 1));
  };
  DynamicRlpLengthTracker t9;
  nine(t9);
  // The outer list, the eight one-item lists and the final two-item list give ten lengths, of
  // which eight are held inline and two spill.
  EXPECT_EQ(t9.lengths.len(), 10u);
  EXPECT_EQ(t9.lengths.spilledLen(), 2u);
  RlpDefaultWriter d;
  nine(d);
  EXPECT_EQ(allPasses(nine), d.finish());

  // Reuse after clear gives the same bytes.
  DynamicRlpLengthTracker rt;
  RlpTwoPassWriter rw;
  std::vector<uint8_t> first, second;
  for (auto* out : {&first, &second}) {
    // The order matters on reuse: clear both objects, run the length pass, then hand the filled
    // tracker to reInit before writing. Two rounds are needed, as leftover state would show in the
    // second.
    rt.clear();
    rw.clear();
    nine(rt);
    rw.reInit(rt);
    nine(rw);
    *out = rw.output;
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, allPasses(nine));
}

TEST(RlpWriter, HashWriterBlockBoundaries) {
  // Encodings around the 136-byte rate, all through the staging buffer paths.
  for (size_t n : {0u, 1u, 55u, 56u, 131u, 132u, 133u, 134u, 135u, 136u, 200u, 271u, 272u, 273u, 600u}) {
    std::vector<uint8_t> payload(n);
    // Neighbouring bytes differ, so a byte dropped or shifted at a block edge changes the digest.
    // The first byte is 1, which for n = 1 makes the blob encode as itself without a header.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    // Items before and after the payload put the block edge at different places within it. For n =
    // 131 the payload starts at offset 10 and runs to 141, across the edge at 136; for n = 600 the
    // whole encoding is 642 bytes, four full blocks and a remainder.
    auto f = [&](auto& w) {
      w.startList(4);
      w.writeInt(0x1234567890);
      w.writeBlob(payload);
      w.append(UInt256(1) << 200);
      w.writeInt(n);
    };
    // The expectations sit inside allPasses, so its returned bytes are not needed.
    allPasses(f);
  }
}

namespace {
struct Inner {
  uint64_t a = 0;
  Bytes32 b;
};
SVP_RECORD(Inner, field("a", &Inner::a), field("b", &Inner::b));
struct Outer {
  std::vector<Inner> items;
  results::Opt<Address> to;
  std::vector<uint8_t> data;
  UInt256 big;
};
SVP_RECORD(Outer, field("items", &Outer::items), field("to", &Outer::to), field("data", &Outer::data),
           field("big", &Outer::big));
}  // namespace

TEST(RlpRecordCodec, RoundTripAndRejections) {
  Outer o;
  // The values cover an absent address, a one-byte and a two-byte integer, and a 256-bit number
  // with its top bit set, which takes all 32 bytes.
  o.items.push_back({5, {}});
  o.items.push_back({300, copyFrom(fromHex("ff"))});
  o.big = UInt256(1) << 255;
  o.data = {1, 2, 3};
  const std::vector<uint8_t> enc = rlpEncode(o);
  auto back = rlpDecode<Outer>(enc);
  ASSERT_TRUE(back.isOk()) << back.error();
  // Comparing the encodings again covers every field without needing equality on the records.
  EXPECT_EQ(rlpEncode(back.value()), enc);
  EXPECT_TRUE(back.value().to.isNone());
  // Every truncation is an error value, never a crash.
  for (size_t cut = 0; cut < enc.size(); ++cut)
    EXPECT_TRUE(rlpDecode<Outer>(std::span<const uint8_t>(enc.data(), cut)).isErr()) << cut;
  std::vector<uint8_t> trailing = enc;
  // 0x80 is a valid item by itself, so the error can come only from its being left over after the
  // record.
  trailing.push_back(0x80);
  EXPECT_EQ(rlpDecode<Outer>(trailing).error(),
            (RlpDecodeError{RlpDecodeErrorKind::trailingBytes, "trailing bytes after the RLP item"}));
  // Each kind of fault is told apart by its kind, with the reader's text.
  struct Case {
    std::vector<uint8_t> input;
    RlpDecodeErrorKind kind;
    const char* message;
  };
  // In c3c28105 the bad header sits where an Inner list belongs, and the canonical check is
  // reported ahead of the type mismatch. In the last row c0 80 80 80 fills the four fields of
  // Outer, and the further 80s are the surplus items.
  const std::vector<Case> cases = {
      {{}, RlpDecodeErrorKind::malformed, "out-of-bounds payload access"},
      {fromHex("c3c28105"), RlpDecodeErrorKind::malformed, "non-canonical encoding"},
      {fromHex("80"), RlpDecodeErrorKind::typeMismatch, "expected list"},
      {fromHex("c6c0808080"
               "8080"),
       RlpDecodeErrorKind::itemCount, "list has more items than the record has fields"},
  };
  for (const Case& c : cases) {
    const auto got = rlpDecode<Outer>(c.input);
    ASSERT_TRUE(got.isErr()) << toHex(c.input);
    EXPECT_EQ(got.error(), (RlpDecodeError{c.kind, c.message})) << toHex(c.input);
  }
  // 0x010000 needs three bytes, one more than uint16_t holds. The fault arrives as an error value,
  // not as an exception.
  EXPECT_EQ(rlpDecode<uint16_t>(fromHex("83010000")).error(),
            (RlpDecodeError{RlpDecodeErrorKind::tooWide, "integer out of bounds"}));
}

// The one-pass walk over a list: each item is a reader over that item alone,
// items are bounded by their list (not by the input), and a bad header
// raises when the walk reaches it, after the good items before it.
TEST(RlpReader, ItemsWalkAListInOnePass) {
  auto bytes = fromHex(
      "c88203e8c20102c080"
      "ff");  // [1000, [1, 2], [], ""] then a stray byte
  Rlp r(bytes);
  std::vector<std::string> raw;
  // rawItem returns the item with its header, so nested and empty items show up as they were
  // encoded. The walk ends after eight payload bytes and does not yield the stray ff.
  for (Rlp item : r.items()) raw.push_back(toHex(item.rawItem()));
  EXPECT_EQ(raw, (std::vector<std::string>{"8203e8", "c20102", "c0", "80"}));
  EXPECT_EQ(r.position, 0);
  std::vector<uint64_t> inner;
  for (Rlp item : r.listElem(1).items()) inner.push_back(item.readUint64());
  EXPECT_EQ(inner, (std::vector<uint64_t>{1, 2}));

  struct Case {
    const char* hex;
    size_t before;  // items yielded before the error
    const char* want;
  };
  // In the first row the list holds 01 82 01, so the blob 82 lacks a byte inside the list although
  // the input has one more after it. The row 8101 is also non-canonical, but the walk reports that
  // it is not a list.
  for (const Case& c :
       {Case{"c301820102", 1, "MalformedRlpError: out-of-bounds payload access"},
        Case{"c3018105", 1, "MalformedRlpError: non-canonical encoding"},
        Case{"c5", 0, "MalformedRlpError: out-of-bounds payload access"},
        Case{"8101", 0, "RlpTypeMismatch: expected list"}, Case{"", 0, "RlpTypeMismatch: expected list"}}) {
    auto in = fromHex(c.hex);
    Rlp x(in);
    // The counter lives outside the lambda so that it survives the exception that ends the walk.
    size_t seen = 0;
    EXPECT_EQ(raised([&] {
                for (Rlp item : x.items()) {
                  (void)item;
                  ++seen;
                }
              }),
              c.want)
        << c.hex;
    EXPECT_EQ(seen, c.before) << c.hex;
  }
}
