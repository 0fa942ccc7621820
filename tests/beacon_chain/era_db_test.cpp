// The era database over era files written by an independent writer
// (tests/interop/era_writer.mjs: @lodestar/types blocks framed by
// @chainsafe/snappy-stream), and over damaged files built here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "beacon_chain/era_db.hpp"
#include "beacon_db_support.hpp"
#include "snappy/snappy.hpp"
#include "ssz_serialization/ssz_serialization.hpp"
#include "support/support.hpp"

namespace beacon_chain {
namespace {

using namespace dbtest;

// The path is built from the process id and the running test's name, so it exists only inside a
// test body, and test processes running side by side don't share files. Two of these in one test
// would get the same path, and the second would delete the first one's files.
struct EraDir {
  fs::path dir;
  EraDir() {
    dir = fs::temp_directory_path() / ("svp_era_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~EraDir() { fs::remove_all(dir); }
};

std::string hexOf(const Eth2Digest& d) { return svptest::toHex(Bytes(d.data.begin(), d.data.end())); }

// Byte 1 differs from its neighbours, so the four bytes that go into a file name are not all
// alike: tagged(0x10) reads 10111010.
Eth2Digest tagged(uint8_t b) {
  Eth2Digest d;
  d.data.fill(b);
  d.data[1] = uint8_t(b + 1);
  return d;
}

struct Written {
  Slot slot;
  ConsensusFork fork;
  Bytes ssz;
  Eth2Digest root;
};
// The script writes the files into the directory named in the JSON; what comes back here is one
// entry per block, in the order printed. A failing script is only a non-fatal failure and may
// leave the vector short, so callers that index it assert its size first.
std::vector<Written> writeEras(const fs::path& dir, const std::string& json) {
  auto r = svptest::runNode("era_writer.mjs", {}, json);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Written> out;
  std::istringstream in(r.out);
  std::string slot, fork, bytes, root;
  while (in >> slot >> fork >> bytes >> root)
    out.push_back({std::stoull(slot), forkNamed(fork), svptest::fromHex(bytes), digestFromHex(root)});
  (void)dir;
  return out;
}

// Era 1 takes its root from roots[0]; the eras after the last root take the tree hash of a
// summary, so era 2 uses summaries[0] and era 3 summaries[1].
struct History {
  std::vector<Eth2Digest> roots;
  std::vector<capella::HistoricalSummary> summaries;
};

TEST(EraDb, ReadsEveryBlockOfEveryFork) {
  EraDir d;
  History h;
  h.roots = {tagged(0x10)};
  h.summaries.resize(2);
  // Each summary gets a different non-zero field, so the two hash differently and eras 2 and 3 get
  // different file names.
  h.summaries[0].block_summary_root = tagged(0x20);
  h.summaries[1].state_summary_root = tagged(0x30);
  const auto gvr = tagged(0x01);
  const auto r2 = ssz::hashTreeRoot(h.summaries[0]);
  const auto r3 = ssz::hashTreeRoot(h.summaries[1]);
  std::ostringstream json;
  json << R"({"dir":")" << d.dir.string() << R"(","config":"CONFIG","seed":5,"eras":[)"
       << R"({"era":0,"root":")" << hexOf(gvr) << R"("},)"
       << R"({"era":1,"root":")" << hexOf(h.roots[0])
       << R"(","blocks":[[0,"phase0"],[5,"altair"],[8191,"bellatrix"]]},)"
       << R"({"era":2,"root":")" << hexOf(r2) << R"(","blocks":[[8192,"capella"],[9000,"deneb"],[16383,"electra"]]},)"
       << R"({"era":3,"root":")" << hexOf(r3) << R"(","blocks":[[16384,"fulu"],[16390,"gloas"],[20000,"heze"]]}]})";
  const auto blocks = writeEras(d.dir, json.str());
  ASSERT_EQ(blocks.size(), 9u);
  EraDB db{"CONFIG", d.dir.string(), gvr, {}};
  for (const auto& b : blocks) {
    // The fork known at run time becomes the constant f(), which getBlock needs as its template
    // argument. A failed ASSERT leaves only this lambda, and the loop goes on with the next block.
    withConsensusFork(b.fork, [&](auto f) {
      auto got = getBlock<f()>(db, h.roots, h.summaries, b.slot, b.root);
      ASSERT_TRUE(got) << b.slot;
      EXPECT_EQ(ssz::encode(got.value()), b.ssz) << b.slot;
      EXPECT_EQ(got.value().root, b.root);
      // Without the expected root, the message's own.
      auto computed = getBlock<f()>(db, h.roots, h.summaries, b.slot, std::nullopt);
      ASSERT_TRUE(computed);
      EXPECT_EQ(computed.value().root, b.root);
    });
  }
  // A slot without a block: empty bytes, and no block.
  Bytes bytes{1};
  // The buffer starts with one byte in it, so finding it empty shows that the lookup cleared it.
  ASSERT_TRUE(getBlockSSZ(db, h.roots, h.summaries, 6, bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(getBlock<ConsensusFork::altair>(db, h.roots, h.summaries, 6, std::nullopt));
  // The wrong fork's decoder fails as a plain error.
  EXPECT_FALSE(getBlock<ConsensusFork::electra>(db, h.roots, h.summaries, 5, std::nullopt));
  // Era 0 (state slot 0) opens without a block index.
  auto e0 = getEraFile(db, h.roots, h.summaries, 0);
  ASSERT_TRUE(e0) << toString(e0.error());
  EXPECT_TRUE(e0.value()->blockIdx.offsets.empty());
  // One era beyond the last summary.
  auto e4 = getBlockSSZ(db, h.roots, h.summaries, 3 * 8192 + 1, bytes);
  // Slot 24577 lies in era 24577 / 8192 + 1 = 4, while one root and two summaries cover eras 1 to
  // 3.
  ASSERT_FALSE(e4);
  EXPECT_EQ(e4.error().kind, EraErrorKind::OutsideHistory);
  EXPECT_EQ(toString(e4.error()), "Era outside of known history");
  // The largest slot's era wraps to 0, whose file has no block index.
  EXPECT_FALSE(getBlockSSZ(db, h.roots, h.summaries, UINT64_MAX, bytes));
}

// Both blocks are altair, so each still decodes when it turns up at the other's slot. Only the
// comparison with the expected root rejects it, with one warning per lookup.
TEST(EraDb, SwappedBlocksFailTheRootCheck) {
  EraDir d;
  const std::vector<Eth2Digest> roots = {tagged(0x44)};
  std::ostringstream json;
  json << R"({"dir":")" << d.dir.string() << R"(","config":"mainnet","seed":9,"eras":[)"
       << R"({"era":1,"root":")" << hexOf(roots[0]) << R"(","blocks":[[5,"altair"],[77,"altair"]],"swap":[5,77]}]})";
  const auto blocks = writeEras(d.dir, json.str());
  ASSERT_EQ(blocks.size(), 2u);
  EraDB db{"mainnet", d.dir.string(), tagged(1), {}};
  std::string log = logOf([&] {
    EXPECT_FALSE(getBlock<ConsensusFork::altair>(db, roots, {}, 5, blocks[0].root));
    EXPECT_FALSE(getBlock<ConsensusFork::altair>(db, roots, {}, 77, blocks[1].root));
  });
  EXPECT_EQ(countOf(log, "Era block root mismatch"), 2u) << log;
  EXPECT_NE(log.find("WRN"), std::string::npos) << log;
}

// The era number is padded to five digits but never cut, the root gives its first four bytes, and
// an empty config name falls back to mainnet.
TEST(EraDb, FileNames) {
  Eth2Digest root;
  root.data = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  EXPECT_EQ(eraFileName("CONFIG", 7, root), "CONFIG-00007-deadbeef.era");
  EXPECT_EQ(eraFileName("CONFIG", 3, root), "CONFIG-00003-deadbeef.era");
  EXPECT_EQ(eraFileName("CONFIG", 123456, root), "CONFIG-123456-deadbeef.era");
  EXPECT_EQ(eraFileName("", 1, root), "mainnet-00001-deadbeef.era");
  EraDir d;
  const std::vector<Eth2Digest> roots = {root};
  EraDB db{"", d.dir.string(), tagged(1), {}};
  Bytes bytes;
  // Slot 3 belongs to era 3 / 8192 + 1 = 1, so the file looked for is mainnet-00001-deadbeef.era,
  // which is not in the fresh directory.
  auto r = getBlockSSZ(db, roots, {}, 3, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EraErrorKind::NoSuchFile);
  EXPECT_EQ(toString(r.error()), "No such era file");
  // On Linux a directory can be opened for reading, so a successful open alone does not prove that
  // there is a file.
  fs::create_directories(d.dir / "mainnet-00001-deadbeef.era");  // a directory of that name
  r = getBlockSSZ(db, roots, {}, 3, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EraErrorKind::NoSuchFile);
  EXPECT_EQ(toString(r.error()), "No such era file");
}

TEST(EraDb, OpenFileSetKeepsSeventeen) {
  EraDir d;
  std::vector<Eth2Digest> roots;
  std::ostringstream json;
  json << R"({"dir":")" << d.dir.string() << R"(","config":"mainnet","eras":[)";
  for (int e = 1; e <= 18; ++e) {
    roots.push_back(tagged(uint8_t(0x40 + e)));
    json << (e > 1 ? "," : "") << R"({"era":)" << e << R"(,"root":")" << hexOf(roots.back()) << R"("})";
  }
  json << "]}";
  writeEras(d.dir, json.str());
  EraDB db{"mainnet", d.dir.string(), tagged(1), {}};
  // These references keep a file's object alive after the set has dropped it, so that its closed
  // handle can be checked.
  std::vector<EraFileRef> opened;
  for (int e = 1; e <= 18; ++e) {
    auto f = getEraFile(db, roots, {}, uint64_t(e));
    ASSERT_TRUE(f) << e << ": " << toString(f.error());
    opened.push_back(f.value());
  }
  ASSERT_EQ(db.files.size(), 17u);
  EXPECT_FALSE(opened[0]->handle.has_value());  // the first opened was closed
  EXPECT_EQ(eraOf(db.files.front()->stateIdx.startSlot), 2u);
  // A lookup does not make a file younger; the first era reopens and the
  // second goes.
  ASSERT_TRUE(getEraFile(db, roots, {}, 3));
  // The set holds eras 2 to 18, already 17 files, so opening era 1 again pushes out era 2. Had the
  // lookup of era 3 moved it to the back, the front would now be era 4.
  ASSERT_TRUE(getEraFile(db, roots, {}, 1));
  EXPECT_FALSE(opened[1]->handle.has_value());
  EXPECT_EQ(eraOf(db.files.front()->stateIdx.startSlot), 3u);
  EXPECT_EQ(eraOf(db.files.back()->stateIdx.startSlot), 1u);
}

// The first file's state index has two offsets. The second, for era 2, names slot 8192, which is
// era 1. Both must fail on opening and leave nothing in the set.
TEST(EraDb, BadIndicesAreNotKept) {
  EraDir d;
  const std::vector<Eth2Digest> roots = {tagged(0x51), tagged(0x52)};
  std::ostringstream json;
  json << R"({"dir":")" << d.dir.string() << R"(","config":"mainnet","eras":[)"
       << R"({"era":1,"root":")" << hexOf(roots[0]) << R"(","stateOffsets":2},)"
       << R"({"era":2,"root":")" << hexOf(roots[1]) << R"(","stateSlot":8192}]})";
  writeEras(d.dir, json.str());
  EraDB db{"mainnet", d.dir.string(), tagged(1), {}};
  std::string err1, err2;
  const auto log = logOf([&] {
    err1 = toString(getEraFile(db, roots, {}, 1).error());
    err2 = toString(getEraFile(db, roots, {}, 2).error());
  });
  EXPECT_EQ(err1, "State index length invalid");
  EXPECT_EQ(err2, "State index does not match era");
  EXPECT_EQ(countOf(log, "Failed to open era file"), 2u) << log;
  EXPECT_TRUE(db.files.empty());
}

// ---- damaged block records, in files built here ----

void putLe(Bytes& b, uint64_t v, int n) {
  // Lowest byte first; n may be at most 8, the width of the value. A negative offset cast to
  // uint64_t keeps its two's complement form in 8 bytes.
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// An 8-byte header comes before the data: two type bytes, the length in four bytes, two zero
// bytes. The length does not count the header.
Bytes rec(uint8_t t0, uint8_t t1, const Bytes& data) {
  Bytes b = {t0, t1};
  putLe(b, data.size(), 4);
  putLe(b, 0, 2);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// An era-1 file with one block record of `data` at slot 3.
Bytes eraWithBlock(const Bytes& data, uint8_t t0 = 0x01, uint8_t t1 = 0x00) {
  // This empty record takes 8 bytes, so the block record starts at offset 8; DamagedBlockRecords
  // relies on that when it edits the length.
  Bytes f = rec(0x65, 0x32, {});
  const int64_t blockPos = int64_t(f.size());
  const Bytes b = rec(t0, t1, data);
  f.insert(f.end(), b.begin(), b.end());
  const int64_t statePos = int64_t(f.size());
  const Bytes s = rec(0x02, 0x00, {0});
  f.insert(f.end(), s.begin(), s.end());
  const int64_t idxPos = int64_t(f.size());
  Bytes idx;
  putLe(idx, 0, 8);
  // Offsets count from the start of the index record, hence the negative values: with an empty
  // block the record is at 8 and the index at 25, giving -17. Zero marks a slot without a block.
  for (int i = 0; i < 8192; ++i) putLe(idx, i == 3 ? uint64_t(blockPos - idxPos) : 0, 8);
  putLe(idx, 8192, 8);
  const Bytes ib = rec(0x69, 0x32, idx);
  f.insert(f.end(), ib.begin(), ib.end());
  const int64_t sidxPos = int64_t(f.size());
  Bytes sidx;
  // The start slot must be 8192 times the era number, here era 1, or the file is refused on
  // opening.
  putLe(sidx, 8192, 8);
  putLe(sidx, uint64_t(statePos - sidxPos), 8);
  putLe(sidx, 1, 8);
  const Bytes sb = rec(0x69, 0x32, sidx);
  f.insert(f.end(), sb.begin(), sb.end());
  return f;
}

// A compressed chunk whose block is `raw` (varint and elements), with the
// given checksum.
Bytes chunk(const Bytes& raw, uint32_t crc) {
  Bytes c = {0x00};
  // The chunk length includes the four checksum bytes: a block of three bytes is written as 7.
  putLe(c, raw.size() + 4, 3);
  putLe(c, crc, 4);
  c.insert(c.end(), raw.begin(), raw.end());
  return c;
}
Bytes streamOf(const std::vector<Bytes>& chunks) {
  Bytes s(snappy::framingHeader, snappy::framingHeader + 10);
  for (const auto& c : chunks) s.insert(s.end(), c.begin(), c.end());
  return s;
}

// The temporary stream closes at the end of its statement, so the file is complete before it is
// read. Each call replaces the previous file and uses a new EraDB, so no open file is carried
// over.
std::string readSlot3(const fs::path& dir, const Bytes& file) {
  const Eth2Digest root = tagged(0x61);
  std::ofstream(dir / eraFileName("mainnet", 1, root), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  EraDB db{"mainnet", dir.string(), tagged(1), {}};
  Bytes bytes;
  const std::vector<Eth2Digest> roots = {root};
  auto r = getBlockSSZ(db, roots, {}, 3, bytes);
  return r ? "ok " + std::to_string(bytes.size()) : toString(r.error());
}

std::vector<std::pair<const char*, Bytes>> damagedRecords() {
  const Bytes payload(100, 0x5A);
  auto good = snappy::encodeFramed(payload);
  auto badCrc = good;
  // Ten bytes of stream header and four of chunk header come first, so byte 14 is the first of the
  // checksum. The lengths stay valid and only the decompression fails.
  badCrc[14] ^= 0xFF;
  // 2^62 announced by one chunk's varint.
  const Bytes huge = streamOf({chunk({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0}, 0)});
  // 161 chunks of 65536 announced bytes each (over the 10 MiB limit), each
  // three bytes of block.
  std::vector<Bytes> many(161, chunk({0x80, 0x80, 0x04}, 0));
  // The varint 80 80 04 is 4 << 14 = 65536. One such chunk passes the size limit and fails in
  // decompression; 161 of them announce 10551296 bytes, over the limit of 10485760, which 160
  // would just meet.
  return {{"good", good},
          {"wrong checksum", badCrc},
          {"chunk announcing 2^62 bytes", huge},
          {"stream announcing more than a block can be", streamOf(many)},
          {"chunk announcing more than its bytes hold", streamOf({chunk({0x80, 0x80, 0x04}, 0)})}};
}

TEST(EraDb, DamagedBlockRecords) {
  EraDir d;
  const std::map<std::string, std::string> expected = {
      {"good", "ok 100"},
      {"wrong checksum", "Block failed to decompress, era file corrupt?"},
      {"chunk announcing 2^62 bytes", "Cannot read uncompressed length, era file corrupt?"},
      {"stream announcing more than a block can be", "Invalid uncompressed size"},
      {"chunk announcing more than its bytes hold", "Block failed to decompress, era file corrupt?"},
  };
  for (const auto& [name, data] : damagedRecords())
    EXPECT_EQ(readSlot3(d.dir, eraWithBlock(data)), expected.at(name)) << name;
  // The bytes {1, 2} are no framed stream either, so this message shows that the record type is
  // checked before the data is decompressed.
  EXPECT_EQ(readSlot3(d.dir, eraWithBlock({1, 2}, 0x00, 0x01)),
            "Invalid era file: didn't find block at index position");
  // A record length past the end of the file.
  Bytes cut = eraWithBlock({});
  // The length field of the block record is at bytes 10 to 13. Setting the lowest and highest byte
  // gives 0x7F0000FF, about 2 GiB in a file of 65617 bytes.
  cut[8 + 2] = 0xFF;
  cut[8 + 5] = 0x7F;
  EXPECT_EQ(readSlot3(d.dir, cut), "Record extends past end of file");
}

TEST(EraDb, ForgedLengthsWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space beyond any limit set here";
#else
  EraDir d;
  // With 512 MiB of address space, a reader that allocated what a forged length announces would
  // fail here instead of returning an error. The child reports a count because its own test
  // failures would not reach this process.
  const int result = svptest::failuresUnderAddressSpaceLimit(512u << 20, [&] {
    int failures = 0;
    // The undamaged record is left out because it is meant to read as "ok"; any other result
    // starting with "ok" counts as a failure.
    for (const auto& [name, data] : damagedRecords())
      if (std::string(name) != "good") failures += readSlot3(d.dir, eraWithBlock(data)).rfind("ok", 0) == 0;
    return failures;
  });
  ASSERT_NE(result, -1) << "the child died: an allocation beyond the limit?";
  EXPECT_EQ(result, 0);
#endif
}

}  // namespace
}  // namespace beacon_chain
