/*
 * Checks the SSZ codec of the light-client types at compile time and at run time. Static
 * assertions pin the fixed sizes per fork, and the tests then encode objects, damage the bytes at
 * known positions and compare the decoder's error text. Most malformed inputs go through
 * decodeError, which turns the outcome of a decode into a string, so that a plain table of cases
 * can drive them. The positions and totals used in that table follow from the sizes asserted
 * first, so a layout change has to be carried through both. The remaining tests cover accepted
 * edge cases, stream reading and writing, error texts and bit counting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.hpp"

#include "ssz_serialization/light_client.hpp"
#include "ssz_serialization/merkleization.hpp"
#include "ssz_serialization/ssz_serialization.hpp"

namespace ssz = ssz_serialization;

// The fork-dependent object sizes (fixed parts for the variable forks).
template <class T>
constexpr size_t fixedPartOf = ssz::SszCodec<T>::fixedPart;

// Two 8-byte integers and three 32-byte roots: 16 + 96 = 112.
static_assert(ssz::SszCodec<ssz::BeaconBlockHeader>::isFixed &&
              ssz::SszCodec<ssz::BeaconBlockHeader>::fixedSize == 112);
// 512 keys of 48 bytes plus the aggregate key: 24576 + 48 = 24624.
static_assert(ssz::SszCodec<ssz::SyncCommittee>::fixedSize == 24624);
static_assert(ssz::SszCodec<ssz::SyncAggregate>::fixedSize == 160);
// The variable-length extra_data counts here as its 4-byte offset. Deneb adds two 8-byte integers,
// hence 584 below.
static_assert(fixedPartOf<ssz::capella::ExecutionPayloadHeader> == 568);
static_assert(fixedPartOf<ssz::deneb::ExecutionPayloadHeader> == 584);
// The 112-byte beacon header, a 4-byte offset for the variable payload header and four branch
// digests: 112 + 4 + 128 = 244.
static_assert(fixedPartOf<ssz::capella::LightClientHeader> == 244);
static_assert(ssz::SszCodec<ssz::altair::LightClientHeader>::fixedSize == 112);
// Gloas carries a 32-byte block hash and eleven digests in place of the payload header, so the
// header is fixed-size again: 112 + 32 + 352 = 496.
static_assert(ssz::SszCodec<ssz::gloas::LightClientHeader>::fixedSize == 496);

// Header, committee and five branch digests: 112 + 24624 + 160 = 24896.
static_assert(ssz::SszCodec<ssz::altair::LightClientBootstrap>::isFixed &&
              fixedPartOf<ssz::altair::LightClientBootstrap> == 24896);
// From capella the header is variable, so it takes a 4-byte offset in the fixed part: 4 + 24624 +
// 160 = 24788.
static_assert(!ssz::SszCodec<ssz::capella::LightClientBootstrap>::isFixed &&
              fixedPartOf<ssz::capella::LightClientBootstrap> == 24788);
static_assert(fixedPartOf<ssz::deneb::LightClientBootstrap> == 24788);
// The electra committee branch is one digest longer than the deneb one, which adds 32 bytes.
static_assert(fixedPartOf<ssz::electra::LightClientBootstrap> == 24820);
static_assert(ssz::SszCodec<ssz::gloas::LightClientBootstrap>::isFixed &&
              fixedPartOf<ssz::gloas::LightClientBootstrap> == 25472);

// Two headers, the next committee, branches of five and six digests, the 160-byte aggregate and
// the 8-byte slot: 224 + 24624 + 352 + 168 = 25368.
static_assert(fixedPartOf<ssz::altair::LightClientUpdate> == 25368);
static_assert(fixedPartOf<ssz::capella::LightClientUpdate> == 25152);
static_assert(fixedPartOf<ssz::deneb::LightClientUpdate> == 25152);
// Both branches grow by one digest against deneb: 25152 + 64 = 25216.
static_assert(fixedPartOf<ssz::electra::LightClientUpdate> == 25216);
static_assert(fixedPartOf<ssz::gloas::LightClientUpdate> == 26424);

static_assert(fixedPartOf<ssz::altair::LightClientFinalityUpdate> == 584);
static_assert(fixedPartOf<ssz::capella::LightClientFinalityUpdate> == 368);
static_assert(fixedPartOf<ssz::electra::LightClientFinalityUpdate> == 400);
// Two 496-byte headers, nine finality digests, the aggregate and the slot: 992 + 288 + 168 = 1448.
static_assert(fixedPartOf<ssz::gloas::LightClientFinalityUpdate> == 1448);

static_assert(fixedPartOf<ssz::altair::LightClientOptimisticUpdate> == 280);
static_assert(fixedPartOf<ssz::deneb::LightClientOptimisticUpdate> == 172);
static_assert(fixedPartOf<ssz::gloas::LightClientOptimisticUpdate> == 664);

// A variable object encodes to its fixed part plus its variable parts. For the electra update that
// is 25216 + 2 * (244 + 584) = 26872, as the default extra_data is empty.
TEST(SszSizes, EncodedSizesOfDefaultObjects) {
  EXPECT_EQ(ssz::encode(ssz::deneb::LightClientHeader{}).size(), 828u);
  EXPECT_EQ(ssz::encode(ssz::capella::LightClientHeader{}).size(), 812u);
  EXPECT_EQ(ssz::encode(ssz::electra::LightClientUpdate{}).size(), 26872u);
  EXPECT_EQ(ssz::encode(ssz::capella::LightClientUpdate{}).size(), 26776u);
  EXPECT_EQ(ssz::encode(ssz::electra::LightClientOptimisticUpdate{}).size(), 1000u);
  EXPECT_EQ(ssz::encode(ssz::altair::LightClientUpdate{}).size(), 25368u);
}

namespace {

using ssz::Eth2Digest;

// Decodes bytes as a T and returns the error text, or "ok" when nothing is thrown. Exceptions of
// other types pass through and fail the calling test.
template <class T>
std::string decodeError(const std::vector<uint8_t>& bytes) {
  try {
    T v{};
    ssz::readSszValue(bytes, v);
  } catch (const ssz::MalformedSszError& e) {
    return e.what();
  } catch (const ssz::SszSizeMismatchError& e) {
    // The size-mismatch error has an empty what(), so its text has to come from formatMsg. The "x"
    // is the file name that the expected strings end with.
    return e.formatMsg("x");
  }
  return "ok";
}

// Overwrites the 4 bytes at pos with v in host byte order, which matches SSZ on a little-endian
// machine. The caller keeps pos + 4 within the buffer.
void putOffset(std::vector<uint8_t>& b, size_t pos, uint32_t v) { std::memcpy(b.data() + pos, &v, 4); }

// Encodes a default electra update with extra1 bytes of extra data in the attested header and
// extra2 in the finalized one. The result is 26872 + extra1 + extra2 bytes long.
std::vector<uint8_t> electraUpdate(size_t extra1 = 0, size_t extra2 = 0) {
  ssz::electra::LightClientUpdate u;
  u.attested_header.execution.extra_data.data.assign(extra1, 0xAB);
  u.finalized_header.execution.extra_data.data.assign(extra2, 0xCD);
  return ssz::encode(u);
}

// One row of the table. The run member is a plain function pointer, so the lambdas must capture
// nothing and build their own input.
struct BadCase {
  // Label printed when the row fails.
  const char* what;
  std::string (*run)();
  // Full expected text; the comparison is by content because run returns a std::string.
  const char* error;
};

// Every malformed buffer gets its exact error.
const BadCase kBadCases[] = {
    {"fixed container, short", [] { return decodeError<ssz::SyncCommittee>(std::vector<uint8_t>(100)); },
     "SSZ SyncCommittee: incorrect size"},
    {"altair header 111", [] { return decodeError<ssz::altair::LightClientHeader>(std::vector<uint8_t>(111)); },
     "SSZ LightClientHeader: incorrect size"},
    {"altair header 113", [] { return decodeError<ssz::altair::LightClientHeader>(std::vector<uint8_t>(113)); },
     "SSZ LightClientHeader: incorrect size"},
    {"gloas update 26423", [] { return decodeError<ssz::gloas::LightClientUpdate>(std::vector<uint8_t>(26423)); },
     "SSZ LightClientUpdate: incorrect size"},
    {"truncated fixed part",
     [] {
       auto b = electraUpdate();
       // One byte less than the 25216-byte fixed part, so the offsets cannot be relied on yet.
       b.resize(25215);
       return decodeError<ssz::electra::LightClientUpdate>(b);
     },
     "SSZ LightClientUpdate: input of insufficient size"},
    {"first offset not the fixed part",
     [] {
       auto b = electraUpdate();
       // The first offset must equal the fixed part, 25216; a larger value would leave a gap of 4
       // unread bytes.
       putOffset(b, 0, 25220);
       return decodeError<ssz::electra::LightClientUpdate>(b);
     },
     "SSZ LightClientUpdate: object dynamic portion starts at invalid offset"},
    {"second offset before the first",
     [] {
       auto b = ssz::encode(ssz::capella::LightClientUpdate{});
       // The finalized header's offset sits after the first offset, the committee and its branch:
       // 4 + 24624 + 160 = 24788. The value 25151 is one below the first offset, 25152.
       putOffset(b, 24788, 25151);
       return decodeError<ssz::capella::LightClientUpdate>(b);
     },
     "SSZ LightClientUpdate: field offsets are not monotonically increasing"},
    {"second offset past the end",
     [] {
       auto b = ssz::encode(ssz::capella::LightClientUpdate{});
       // One past the end is the smallest offset this check refuses. An offset equal to the size
       // passes it and gives an empty field, as the "empty header" row shows.
       putOffset(b, 24788, static_cast<uint32_t>(b.size() + 1));
       return decodeError<ssz::capella::LightClientUpdate>(b);
     },
     "SSZ LightClientUpdate: field offset points past the end of the input"},
    {"offset near 2^32 (no wrap)",
     [] {
       auto b = ssz::encode(ssz::capella::LightClientUpdate{});
       // Adding a small number to this value in 32 bits would wrap round to a small one, so the
       // bound has to be checked without such a sum.
       putOffset(b, 24788, 0xFFFFFFFFu);
       return decodeError<ssz::capella::LightClientUpdate>(b);
     },
     "SSZ LightClientUpdate: field offset points past the end of the input"},
    {"deneb finality: 368 then 367",
     [] {
       auto b = ssz::encode(ssz::deneb::LightClientFinalityUpdate{});
       // The finality update starts with its two header offsets, so the second one is at position
       // 4. It must not be below the first, 368.
       putOffset(b, 4, 367);
       return decodeError<ssz::deneb::LightClientFinalityUpdate>(b);
     },
     "SSZ LightClientFinalityUpdate: field offsets are not monotonically increasing"},
    {"empty header",
     [] {
       auto b = ssz::encode(ssz::capella::LightClientOptimisticUpdate{});
       // The cut leaves just the fixed part. The offset 172 equals the size, which is valid for
       // the update, and the error comes from the header, which gets zero bytes.
       b.resize(172);
       return decodeError<ssz::capella::LightClientOptimisticUpdate>(b);
     },
     "SSZ LightClientHeader: input of insufficient size"},
    {"header execution offset",
     [] {
       auto b = ssz::encode(ssz::deneb::LightClientOptimisticUpdate{});
       // The header starts at 172 and its execution offset follows the 112-byte beacon header. The
       // valid value is 244, counted from the header's start.
       putOffset(b, 172 + 112, 248);
       return decodeError<ssz::deneb::LightClientOptimisticUpdate>(b);
     },
     "SSZ LightClientHeader: object dynamic portion starts at invalid offset"},
    {"payload header cut short",
     [] {
       auto b = ssz::encode(ssz::deneb::LightClientOptimisticUpdate{});
       // The payload header starts at 172 + 244 = 416, so 999 bytes leave it 583 of the 584 it
       // needs.
       b.resize(1000 - 1);
       return decodeError<ssz::deneb::LightClientOptimisticUpdate>(b);
     },
     "SSZ ExecutionPayloadHeader: input of insufficient size"},
    {"extra_data offset",
     [] {
       auto b = ssz::encode(ssz::deneb::LightClientOptimisticUpdate{});
       // Within the payload header the extra_data offset follows 436 bytes of fixed fields. It
       // must be 584, the fixed part of that header.
       putOffset(b, 172 + 244 + 436, 585);
       return decodeError<ssz::deneb::LightClientOptimisticUpdate>(b);
     },
     "SSZ ExecutionPayloadHeader: object dynamic portion starts at invalid offset"},
    {"extra_data over its limit",
     [] {
       auto b = ssz::encode(ssz::electra::LightClientOptimisticUpdate{});
       // The bytes beyond 1000 belong to extra_data, the last variable field, so 1033 makes it 33
       // bytes long against a limit of 32.
       b.resize(1033);
       return decodeError<ssz::electra::LightClientOptimisticUpdate>(b);
     },
     "SSZ ByteList[32]: length exceeds list limit"},
    {"extra_data of the attested header overruns into the finalized one",
     [] {
       auto b = electraUpdate(20, 20);
       // The correct offset is 25216 + 828 + 20. Moving it 13 bytes on stretches the attested
       // header into the finalized one, and the limit of the list catches it, as the offsets
       // themselves are in order and in range.
       putOffset(b, 24820, 25216 + 828 + 33);  // attested header 33 bytes of extra data
       return decodeError<ssz::electra::LightClientUpdate>(b);
     },
     "SSZ ByteList[32]: length exceeds list limit"},
    {"bit list: 258 bytes", [] { return decodeError<ssz::BitList<2048>>(std::vector<uint8_t>(258, 1)); },
     "SSZ MatchingListType: length exceeds list limit"},
    {"bit list: bit above the limit",
     [] {
       // 2048 bits and the terminator need 257 bytes. In the last byte 3 puts the terminator at
       // bit 1, which makes bit 0 a data bit, number 2049.
       std::vector<uint8_t> b(257, 0);
       b.back() = 3;
       return decodeError<ssz::BitList<2048>>(b);
     },
     "SSZ CommitteeValidatorsBits: incorrect size"},
    {"bit list: no terminator",
     [] {
       // The highest set bit of the last byte marks the length, so a zero last byte leaves the
       // length undefined.
       return decodeError<ssz::BitList<2048>>(std::vector<uint8_t>{0xFF, 0x00});
     },
     "SSZ CommitteeValidatorsBits: missing termination"},
    {"bit list: empty", [] { return decodeError<ssz::BitList<2048>>({}); },
     "SSZ CommitteeValidatorsBits: invalid empty value"},
    {"bit seq: empty", [] { return decodeError<ssz::BitSeq>({}); }, "SSZ BitSeq: invalid empty value"},
    {"bit seq: no terminator", [] { return decodeError<ssz::BitSeq>({0x00}); }, "SSZ BitSeq: missing termination"},
    {"syncnets high bits", [] { return decodeError<ssz::BitArray<4>>({0x10}); }, "SSZ SyncnetBits: incorrect size"},
    {"bool 2", [] { return decodeError<bool>({2}); }, "SSZ bool: invalid boolean value"},
    {"byte list over limit", [] { return decodeError<ssz::ByteList<256>>(std::vector<uint8_t>(257)); },
     "SSZ ByteList[256]: length exceeds list limit"},
    {"fixed list: partial element", [] { return decodeError<ssz::List<uint64_t, 16>>(std::vector<uint8_t>(12)); },
     "SSZ size mismatch, element 8, actual 12, type List[uint64, 16], file x"},
    {"fixed list: over limit", [] { return decodeError<ssz::List<uint64_t, 16>>(std::vector<uint8_t>(17 * 8)); },
     "SSZ List[uint64, 16]: length exceeds list limit"},
    {"var list: 2 bytes",
     [] {
       // An offset takes 4 bytes, so a non-empty input shorter than that cannot hold even the
       // first one.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({4, 0});
     },
     "SSZ List[ByteList[8], 4]: input of insufficient size"},
    {"var list: zero first offset",
     [] {
       // An empty list is encoded as zero bytes. A first offset of 0 would claim zero elements in
       // a buffer that is not empty.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({0, 0, 0, 0});
     },
     "SSZ List[ByteList[8], 4]: incorrect encoding of zero length"},
    {"var list: unaligned",
     [] {
       // The first offset divided by 4 gives the element count, so 6 fits no whole number of
       // offsets.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({6, 0, 0, 0, 0, 0, 0, 0});
     },
     "SSZ List[ByteList[8], 4]: unaligned list element offset"},
    {"var list: first offset past end",
     [] {
       // The offset 8 claims a table of two entries, but the input ends after one.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({8, 0, 0, 0});
     },
     "SSZ List[ByteList[8], 4]: list element offset points past the end of the input"},
    {"var list: over limit (20-byte offset table)",
     [] {
       // 20 / 4 = 5 elements against a limit of 4. The offsets are otherwise valid and describe
       // empty elements.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>(
           std::vector<uint8_t>{20, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0, 20, 0, 0, 0});
     },
     "SSZ List[ByteList[8], 4]: length exceeds list limit"},
    {"var list: decreasing",
     [] {
       // Three elements at 12, 14 and 13: the second would end before it starts.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({12, 0, 0, 0, 14, 0, 0, 0, 13, 0, 0, 0, 1, 2});
     },
     "SSZ List[ByteList[8], 4]: list element offsets are decreasing"},
    {"var list: second offset past end",
     [] {
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({8, 0, 0, 0, 9, 0, 0, 0});
     },
     "SSZ List[ByteList[8], 4]: list element offset points past the end of the input"},
    {"var list element over its limit",
     [] {
       // The single element runs from offset 4 to the end, which is 9 bytes for a limit of 8.
       return decodeError<ssz::List<ssz::ByteList<8>, 4>>({4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
     },
     "SSZ ByteList[8]: length exceeds list limit"},
};

TEST(SszDecode, MalformedInputsGiveTheirExactErrors) {
  for (const auto& c : kBadCases) EXPECT_EQ(c.run(), c.error) << c.what;
}

TEST(SszDecode, AcceptedEdgeCases) {
  // The largest valid bit list: 256 full bytes, then a byte with just the terminator at bit 0,
  // which gives exactly 2048 bits.
  EXPECT_EQ(decodeError<ssz::BitList<2048>>([] {
              std::vector<uint8_t> b(257, 0xFF);
              b.back() = 1;
              return b;
            }()),
            "ok");
  // The four allowed bits are set; 0x10 in the table above is the first bit outside them.
  EXPECT_EQ(decodeError<ssz::BitArray<4>>({0x0F}), "ok");
  EXPECT_EQ((decodeError<ssz::List<uint64_t, 16>>({})), "ok");
  EXPECT_EQ((decodeError<ssz::List<ssz::ByteList<8>, 4>>({})), "ok");
  EXPECT_EQ(decodeError<ssz::ByteList<256>>(std::vector<uint8_t>(256)), "ok");
  // 1000 bytes: no extra data; 1032 bytes: 32 bytes of it.
  auto b = ssz::encode(ssz::electra::LightClientOptimisticUpdate{});
  EXPECT_EQ(ssz::decode<ssz::electra::LightClientOptimisticUpdate>(b).attested_header.execution.extra_data.data.size(),
            0u);
  // No offset needs patching, because extra_data has no length field and runs to the end of the
  // input.
  b.resize(1032, 0x5A);
  EXPECT_EQ(ssz::decode<ssz::electra::LightClientOptimisticUpdate>(b).attested_header.execution.extra_data.data,
            std::vector<uint8_t>(32, 0x5A));
  // Variable-size lists of variable elements decode element by element.
  const auto l = ssz::decode<ssz::List<ssz::ByteList<8>, 4>>(std::vector<uint8_t>{8, 0, 0, 0, 9, 0, 0, 0, 7, 1, 2});
  // The first offset 8 gives 8 / 4 = 2 elements, the bytes [8, 9) and [9, 11).
  ASSERT_EQ(l.data.size(), 2u);
  EXPECT_EQ(l.data[0].data, std::vector<uint8_t>{7});
  EXPECT_EQ(l.data[1].data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ssz::encode(l), (std::vector<uint8_t>{8, 0, 0, 0, 9, 0, 0, 0, 7, 1, 2}));
}

// The one-buffer entry for fixed-size types needs at least their size and
// ignores what follows; the whole-buffer reader needs exactly their size.
TEST(SszDecode, FixedSizeEntries) {
  try {
    (void)ssz::decode<ssz::gloas::LightClientUpdate>(std::vector<uint8_t>(26423));
    // Reached if a buffer one byte short decodes without an exception.
    FAIL();
  } catch (const ssz::MalformedSszError& e) {
    EXPECT_STREQ(e.what(), "SSZ input of insufficient size");
  }
  std::vector<uint8_t> bytes(26425, 0);
  // The slot is the first field and little-endian, so this byte alone makes it 9.
  bytes[0] = 9;
  EXPECT_EQ(ssz::decode<ssz::gloas::LightClientUpdate>(bytes).attested_header.beacon.slot, 9u);

  // Through a stream: 26424 bytes are taken and one stays.
  auto in = streams::unsafeMemoryInput(std::span<const uint8_t>(bytes));
  ssz::SszReader r{in};
  ssz::gloas::LightClientUpdate u;
  ssz::readValue(r, u);
  EXPECT_EQ(u.attested_header.beacon.slot, 9u);
  // The fallback 99 makes the check fail if the stream cannot tell its length.
  EXPECT_EQ(in.len().value_or(99), 1u);
  ssz::SszReader r2{in};
  // The byte left over is too few for a second object, so the read throws.
  EXPECT_THROW(ssz::readValue(r2, u), ssz::MalformedSszError);
}

TEST(SszErrors, Texts) {
  // The constructor takes the actual size before the element size, while the message names the
  // element first.
  const ssz::SszSizeMismatchError e("HashList[base.Eth1Data, 2048'i64]", 73, 72);
  EXPECT_STREQ(e.what(), "");
  EXPECT_EQ(e.formatMsg("x"),
            "SSZ size mismatch, element 72, actual 73, type HashList[base.Eth1Data, 2048'i64], file x");
  const ssz::MalformedSszError m("SSZ bool: invalid boolean value");
  // The prefix ends in a colon with no space after it, and the exact text is compared.
  EXPECT_EQ(serialization::formatMsg(m, "f"), "Serialisation error while processing f:SSZ bool: invalid boolean value");
  EXPECT_STREQ(m.name(), "MalformedSszError");
}

// The encoded layout: offsets relative to the value's own start.
TEST(SszEncode, OffsetsOfAnElectraUpdate) {
  // Reads back a 4-byte offset, the counterpart of putOffset.
  auto rd = [](const std::vector<uint8_t>& b, size_t p) {
    uint32_t v;
    std::memcpy(&v, b.data() + p, 4);
    return v;
  };
  auto b = electraUpdate();
  EXPECT_EQ(rd(b, 0), 25216u);
  // The finalized header follows the attested one: 25216 + 828 = 26044.
  EXPECT_EQ(rd(b, 24820), 26044u);
  // Inside the attested header the offset restarts from that header's own start, hence 244 and not
  // 25460.
  EXPECT_EQ(rd(b, 25216 + 112), 244u);
  EXPECT_EQ(rd(b, 25216 + 244 + 436), 584u);
  b = electraUpdate(32, 0);
  EXPECT_EQ(b.size(), 26904u);
  // The 32 bytes of extra data in the attested header push the finalized one back: 26044 + 32 =
  // 26076.
  EXPECT_EQ(rd(b, 24820), 26076u);
  const auto opt = ssz::encode(ssz::deneb::LightClientOptimisticUpdate{});
  // 0xAC is 172, the fixed part, stored low byte first.
  EXPECT_EQ(std::vector<uint8_t>(opt.begin(), opt.begin() + 4), (std::vector<uint8_t>{0xAC, 0, 0, 0}));

  // Written into a stream that already holds bytes: the same bytes follow.
  auto out = streams::memoryOutput();
  out.write(std::vector<uint8_t>{1, 2, 3});
  ssz::SszWriter w{out};
  ssz::writeValue(w, ssz::electra::LightClientUpdate{});
  const auto all = out.getOutputBytes();
  ASSERT_EQ(all.size(), 3 + 26872u);
  // The three bytes written earlier must not be counted in the offsets, or the bytes would differ
  // from a stand-alone encoding.
  EXPECT_TRUE(std::equal(all.begin() + 3, all.end(), electraUpdate().begin()));

  // A file stream (as the dumps of rejected objects use) holds the same bytes.
  const auto path = std::filesystem::temp_directory_path() / ("ssz_writer_" + std::to_string(::getpid()) + ".ssz");
  {
    auto file = streams::fileOutput(path.string());
    ssz::SszWriter fw{file};
    ssz::writeValue(fw, ssz::electra::LightClientUpdate{});
    ssz::writeValue(fw, ssz::altair::LightClientHeader{});
    // The file is closed before it is read back below.
    file.close();
  }
  auto expected = electraUpdate();
  // A default altair header encodes to 112 zero bytes, so lengthening with zeros appends it.
  expected.resize(expected.size() + 112, 0);
  // EXPECT rather than ASSERT lets the test go on to remove the file after a mismatch.
  EXPECT_EQ(svptest::readBinaryFile(path), expected);
  std::filesystem::remove(path);
}

TEST(SszBitseqs, LengthsAndCounts) {
  namespace bs = ssz::bitseqs;
  EXPECT_EQ(bs::bitsLen(std::vector<uint8_t>{1}), 0u);
  // The terminator is bit 1 of the second byte, so 8 + 1 = 9 bits come before it.
  EXPECT_EQ(bs::bitsLen(std::vector<uint8_t>{0xFF, 0x03}), 9u);
  EXPECT_EQ(bs::bitsLen({}), 0u);
  // The terminator is not counted as a one.
  EXPECT_EQ(bs::countOnes(std::vector<uint8_t>{1}), 0u);
  EXPECT_EQ(bs::countOnes(std::vector<uint8_t>{0xFF, 0x01}), 8u);
  std::vector<uint8_t> nine(8, 0xFF);
  nine.push_back(1);
  EXPECT_EQ(bs::countOnes(nine), 64u);
  std::vector<uint8_t> eight(8, 0xFF);  // the tail is the last 8 bytes
  // The top bit of the last byte is the terminator, leaving 63 ones; with the extra byte above, 64
  // remain.
  EXPECT_EQ(bs::countOnes(eight), 63u);
  EXPECT_TRUE(bs::get(std::vector<uint8_t>{0xFF, 0x03}, 8));
  ssz::BitArray<4> a;
  // Written directly, past the decoder's check for high bits. The count still covers just the four
  // bits of the array, which has no terminator.
  a.bytes[0] = 0xFF;
  EXPECT_EQ(bs::countOnes(a), 4u);
}

}  // namespace
