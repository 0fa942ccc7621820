// Stored-value decoders: framed and raw snappy with their size bounds and
// checksums, and the warning of a value that does not decode.

#include <algorithm>

#include <gtest/gtest.h>
#include <unistd.h>

#include "beacon_chain/db_utils.hpp"
#include "beacon_chain/spec/datatypes/blocks.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

using Bytes = std::vector<uint8_t>;

bellatrix::TrustedSignedBeaconBlock sampleBlock() {
  bellatrix::TrustedSignedBeaconBlock b;
  b.message.slot = 12345;
  b.message.proposer_index = 7;
  b.message.parent_root.data.fill(0x11);
  b.message.body.graffiti.data.fill(0x22);
  b.message.body.execution_payload.transactions.data.resize(2);
  b.message.body.execution_payload.transactions.data[0].bytes.data.assign(70000, 0x33);  // two chunks
  b.signature.data.fill(0x44);
  return b;
}

// One framed compressed chunk (with a right checksum) around a raw block.
Bytes framedChunk(const Bytes& rawBlock, uint32_t crc) {
  const size_t len = rawBlock.size() + 4;
  Bytes out(10 + 8 + rawBlock.size());
  std::copy(snappy::framingHeader, snappy::framingHeader + 10, out.begin());
  const uint8_t head[8] = {0x00,         uint8_t(len),      uint8_t(len >> 8),  uint8_t(len >> 16),
                           uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  std::copy(head, head + 8, out.begin() + 10);
  std::copy(rawBlock.begin(), rawBlock.end(), out.begin() + 18);
  return out;
}

struct Decoded {
  bool ok;
  std::string log;
};
template <class T, class F>
Decoded run(F&& f) {
  bool ok = false;
  auto log = svptest::captureFd(STDOUT_FILENO, [&] { ok = f(); });
  return {ok, log};
}

TEST(StoredValues, FramedBlockRoundTrip) {
  const auto block = sampleBlock();
  const auto framed = snappy::encodeFramed(ssz::encode(block));
  bellatrix::TrustedSignedBeaconBlock out;
  out.root.data.fill(0x99);
  auto r = run<void>([&] { return db_utils::decodeSZSSZ(framed, out); });
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(out.message, block.message);
  EXPECT_EQ(out.signature, block.signature);
  // Nothing is hashed: the root is the caller's.
  EXPECT_EQ(out.root.data[0], 0x99);
  EXPECT_EQ(r.log, "");
}

// Each damaged value reads as absent after one warning naming the block
// type and the stored length.
TEST(StoredValues, DamagedValuesWarnAndFail) {
  const auto good = snappy::encodeFramed(ssz::encode(sampleBlock()));
  Bytes badCrc = good;
  badCrc[14] ^= 0x01;  // first chunk's checksum
  // A chunk whose block announces 2^62 bytes.
  Bytes huge = framedChunk({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x00}, 0);
  // A chunk announcing 65536 bytes with a 3-byte block: more than its bytes
  // can expand to.
  Bytes inflated = framedChunk({0x80, 0x80, 0x04}, 0);
  Bytes noIdentifier(good.begin() + 10, good.end());
  struct Case {
    const char* name;
    Bytes value;
  } cases[] = {
      {"empty", {}},
      {"not framed", {1, 2, 3, 4, 5}},
      {"wrong checksum", badCrc},
      {"chunk announcing 2^62 bytes", huge},
      {"chunk announcing more than its bytes hold", inflated},
      {"no stream identifier", noIdentifier},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    bellatrix::TrustedSignedBeaconBlock out;
    auto r = run<void>([&] { return db_utils::decodeSZSSZ(c.value, out); });
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.log.find("Unable to deserialize data, old database?"), std::string::npos) << c.name << r.log;
    EXPECT_NE(r.log.find("err=\"SSZ TrustedSignedBeaconBlock: input of insufficient size\""), std::string::npos)
        << c.name << r.log;
    EXPECT_NE(r.log.find("typ=TrustedSignedBeaconBlock"), std::string::npos) << c.name << r.log;
    EXPECT_NE(r.log.find("dataLen=" + std::to_string(c.value.size())), std::string::npos) << c.name << r.log;
    EXPECT_NE(r.log.find("topics=\"bc_db\""), std::string::npos) << c.name << r.log;
  }
}

TEST(StoredValues, SszFaultsAfterUnpacking) {
  auto bytes = ssz::encode(sampleBlock());
  bytes[0] = 101;  // the message offset
  bellatrix::TrustedSignedBeaconBlock out;
  auto r = run<void>([&] { return db_utils::decodeSZSSZ(snappy::encodeFramed(bytes), out); });
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("SSZ TrustedSignedBeaconBlock: object dynamic portion starts at invalid offset"),
            std::string::npos)
      << r.log;
}

TEST(StoredValues, RawSnappyBlocks) {
  altair::TrustedSignedBeaconBlock block;
  block.message.slot = 99;
  block.message.body.sync_aggregate.sync_committee_bits.bytes[3] = 0x10;
  const auto raw = snappy::encode(ssz::encode(block));
  altair::TrustedSignedBeaconBlock out;
  auto r = run<void>([&] { return db_utils::decodeSnappySSZ(raw, out); });
  ASSERT_TRUE(r.ok) << r.log;
  EXPECT_EQ(out.message, block.message);
  // A row announcing 4 GiB in five bytes: refused before allocating.
  const Bytes fourGiB = {0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00};
  r = run<void>([&] { return db_utils::decodeSnappySSZ(fourGiB, out); });
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.log.find("dataLen=7"), std::string::npos) << r.log;
}

// The forged lengths above fail without allocating what they announce: run
// in a child whose address space a 4 GiB buffer would exceed.
TEST(StoredValues, ForgedLengthsWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit set here";
#else
  const int result = svptest::failuresUnderAddressSpaceLimit(1024u << 20, [&] {
    int failures = 0;
    altair::TrustedSignedBeaconBlock a;
    failures += db_utils::decodeSnappySSZ(Bytes{0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, a);
    // 5 GiB-ish raw state value: only the input bound applies to states.
    altair::BeaconState s;
    failures += db_utils::decodeSnappySSZ(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, s);
    bellatrix::TrustedSignedBeaconBlock b;
    failures += db_utils::decodeSZSSZ(framedChunk({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0}, 0), b);
    return failures;
  });
  ASSERT_NE(result, -1) << "the child died: an allocation beyond the limit?";
  EXPECT_EQ(result, 0);
#endif
}

}  // namespace
}  // namespace beacon_chain
