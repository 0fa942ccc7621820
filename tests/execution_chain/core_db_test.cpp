// The state database facade, its key-value table and the chain look-ups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "eth/rlp/writer.hpp"
#include "execution_chain/common/common.hpp"
#include "execution_chain/db/core_db/core_apps.hpp"
#include "execution_chain/db/kvt/kvt_init/memory_db.hpp"
#include "support/support.hpp"

namespace ec = execution_chain;
using ec::KvtError;
using svptest::fromHex;
using svptest::toHex;

namespace {

eth::Hash32 filled(uint8_t b) {
  eth::Hash32 h;
  h.data.fill(b);
  return h;
}

// ASSERT_TRUE returns from this helper only, so after a failed put the calling test carries on and
// its later reads fail as well.
void store(const ec::CoreDbTxRef& tx, std::span<const uint8_t> key, const std::vector<uint8_t>& value) {
  ASSERT_TRUE(tx->kvt->putKvpFn(key, value).isOk());
}

}  // namespace

TEST(CoreDb, EmptyDatabaseAnswersNotFound) {
  auto db = ec::newCoreDbRef();
  auto tx = ec::txFrameBegin(ec::baseTxFrame(db));
  // The account and the slot both end in FetchPathNotFound, but only the account look-up turns it
  // into AccNotFound. The slot look-up, here under an account that is missing too, reports
  // Unspecified.
  auto acc = ec::fetchAccount(tx, filled(1));
  ASSERT_TRUE(acc.isErr());
  EXPECT_EQ(ec::toText(acc.error()), "AccNotFound(Zivovi, ctx=, error=FetchPathNotFound)");
  EXPECT_EQ(ec::toText(ec::fetchSlot(tx, filled(1), filled(2)).error()),
            "Unspecified(Zivovi, ctx=, error=FetchPathNotFound)");
  auto code = ec::getCodeByHash(tx, filled(3));
  EXPECT_EQ(results::textOf(code.error()), "getCodeByHash: KvtNotFound(Kvt, ctx=, error=GetNotFound)");
  EXPECT_EQ(code.error().store.error, ec::CoreDbErrorCode::KvtNotFound);
  EXPECT_EQ(results::textOf(ec::getCodeLenByHash(tx, filled(3)).error()),
            "getCodeLenByHash: KvtNotFound(Kvt, ctx=, error=GetNotFound)");
  // A plain miss must print nothing to standard output. Only a stored value that fails to decode
  // makes getScore warn there, as ScoreDecodesOrWarns checks.
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    EXPECT_TRUE(ec::getScore(tx, filled(4)).isNone());
    auto hash = ec::getBlockHash(tx, 5);
    EXPECT_EQ(results::textOf(hash.error()), "KvtNotFound(Kvt, ctx=, error=GetNotFound)");
    EXPECT_EQ(hash.error().kind, ec::CoreLookupErrorKind::store);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(ec::toText(ec::get(tx, {}).error()), "Unspecified(Kvt, ctx=, error=KeyInvalid)");
}

TEST(CoreDb, KeysOfTheKeyValueTable) {
  const ec::DbKey one = ec::blockNumberToHashKey(1);
  // A block number key is the prefix byte 01 and the number in eight bytes, lowest byte first: 1
  // gives 01 then 01 00 00 00 00 00 00 00. That is why byte 1 of the key for 0x0102030405060708 is
  // 0x08.
  EXPECT_EQ(toHex(std::vector<uint8_t>(one.bytes().begin(), one.bytes().end())), "010100000000000000");
  EXPECT_EQ(ec::blockNumberToHashKey(0x0102030405060708).bytes().size(), 9u);
  EXPECT_EQ(ec::blockNumberToHashKey(0x0102030405060708).bytes()[1], 0x08);
  EXPECT_EQ(ec::blockHashToScoreKey(filled(9)).bytes().size(), 33u);
  EXPECT_EQ(ec::blockHashToScoreKey(filled(9)).bytes()[0], 0x02);
  EXPECT_EQ(ec::contractHashKey(filled(9)).bytes()[0], 0x06);
  // The score key shows that 33 bytes are legal, yet an end position of 33 is out of bounds: the
  // field holds the index of the last byte, not a length.
  ec::DbKey bad;
  bad.dataEndPos = 33;
  EXPECT_DEATH((void)bad.bytes(), "index out of bounds");
}

TEST(CoreDb, BlockHashLookupOrder) {
  auto db = ec::newCoreDbRef();
  auto base = ec::baseTxFrame(db);
  int calls = 0;
  base->blockHashFn = [&](uint64_t n) -> results::Opt<eth::Hash32> {
    ++calls;
    if (n == 7) return results::ok(filled(7));
    return results::none();
  };
  auto tx = ec::txFrameBegin(base);  // inherits the closure
  EXPECT_EQ(ec::getBlockHash(tx, 7).value(), filled(7));
  // The closure has no answer: the table is read.
  const eth::Hash32 h = filled(0x11);
  eth::RlpDefaultWriter w;
  // The table holds the hash as an RLP blob, the byte a0 followed by the 32 bytes, not the bare
  // hash.
  w.writeBlob(h.span());
  store(tx, ec::blockNumberToHashKey(8).bytes(), w.finish());
  EXPECT_EQ(ec::getBlockHash(tx, 8).value(), h);
  // One call for block 7, which the closure answers, and one for block 8, where it returns none
  // before the table is read.
  EXPECT_EQ(calls, 2);
}

TEST(CoreDb, BlockHashValuesThatDoNotDecode) {
  using K = eth::RlpDecodeErrorKind;
  // c0 is an empty list where a blob is due. 9f announces 31 bytes (0x80 + 31) and a1 announces
  // 33, so both are well-formed blobs of the wrong size for a hash. a0 promises 32 bytes but two
  // follow, and b9 lacks the two length bytes it calls for. A null want leaves the exact message
  // open.
  struct Case {
    const char* value;
    const char* want;
    K kind;
  } cases[] = {
      {"c0", "getBlockHash(): expected blob", K::typeMismatch},
      {"9f"
       "000000000000000000000000000000000000000000000000000000000000ff",
       "getBlockHash(): Fixed-size array expected, but the source RLP contains a blob of different length",
       K::typeMismatch},
      {"a1"
       "000000000000000000000000000000000000000000000000000000000000000000",
       "getBlockHash(): Fixed-size array expected, but the source RLP contains a blob of different length",
       K::typeMismatch},
      {"a0"
       "0000",
       nullptr, K::malformed},  // truncated: the reader's malformed-RLP message
      {"b9", nullptr, K::malformed},
  };
  for (const auto& c : cases) {
    // A new database for each case, so no value or cached hash of an earlier case can answer for
    // block 3.
    auto db = ec::newCoreDbRef();
    auto tx = ec::baseTxFrame(db);
    store(tx, ec::blockNumberToHashKey(3).bytes(), fromHex(c.value));
    auto rc = ec::getBlockHash(tx, 3);
    ASSERT_TRUE(rc.isErr()) << c.value;
    const std::string text = results::textOf(rc.error());
    // The outer kind tells a value that was found but is unreadable from a failed read of the
    // store; the inner kind is the RLP reader's own.
    EXPECT_EQ(rc.error().kind, ec::CoreLookupErrorKind::malformedValue) << c.value;
    EXPECT_EQ(rc.error().value.kind, c.kind) << c.value;
    if (c.want != nullptr) EXPECT_EQ(text, c.want);
    else EXPECT_EQ(text.rfind("getBlockHash(): ", 0), 0u) << text;
    // A value that fails to decode must leave no entry in any shard of the block hash cache.
    for (int64_t i = 0; i < tx->kvt->blockHashes.shardCount(); ++i) EXPECT_EQ(tx->kvt->blockHashes.usedCount(i), 0);
  }
}

TEST(CoreDb, ScoreDecodesOrWarns) {
  auto db = ec::newCoreDbRef();
  auto tx = ec::baseTxFrame(db);
  // 82 announces two bytes, and 04 00 read highest byte first is 0x400.
  store(tx, ec::blockHashToScoreKey(filled(1)).bytes(), fromHex("820400"));
  EXPECT_EQ(ec::getScore(tx, filled(1)).value(), 0x400u);
  // 00 04 has a leading zero, which RLP forbids in an integer. The result is none, the same as for
  // a missing score, so the warning is what tells the two apart.
  store(tx, ec::blockHashToScoreKey(filled(2)).bytes(), fromHex("820004"));
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] { EXPECT_TRUE(ec::getScore(tx, filled(2)).isNone()); });
  EXPECT_NE(out.find("getScore()"), std::string::npos) << out;
  EXPECT_NE(out.find("leading zeros"), std::string::npos) << out;
}

TEST(CoreDb, ChainHolderKeepsTheDatabase) {
  auto db = ec::newCoreDbRef();
  auto conf = ec::chainConfigForNetwork(uint256::UInt256{1});
  ASSERT_TRUE(conf.isOk());
  auto com = ec::newCommonRef(db, conf.value());
  ASSERT_TRUE(com.isOk());
  // The look-up below is expected to fail, as the database is empty; it shows that a frame can be
  // begun and read through the holder.
  EXPECT_EQ(com.value()->db, db);
  // The database's frames work through the holder's reference.
  EXPECT_TRUE(ec::fetchAccount(ec::txFrameBegin(ec::baseTxFrame(com.value()->db)), filled(1)).isErr());
}

TEST(CoreDb, FramesBeginAndDispose) {
  auto db = ec::newCoreDbRef();
  auto base = ec::baseTxFrame(db);
  EXPECT_EQ(base->aTx->level, 0);
  EXPECT_EQ(ec::baseTxFrame(db)->aTx, base->aTx);  // one shared base frame
  auto tx = ec::txFrameBegin(base);
  EXPECT_EQ(tx->aTx->level, 1);
  // Parent and child share one key-value table, so a write through the child is visible to the
  // parent at once.
  EXPECT_EQ(tx->kvt, base->kvt);
  // Keeps the inner frame reachable, since dispose clears the fields of tx and the checks below
  // still need it.
  auto inner = tx->aTx;
  ec::dispose(tx);
  EXPECT_EQ(tx->aTx, nullptr);
  EXPECT_EQ(tx->kvt, nullptr);
  EXPECT_TRUE(inner->isDisposed());
  EXPECT_EQ(inner->db, nullptr);
  // A stale record of the disposed frame cannot begin a child.
  auto stale = std::make_shared<ec::CoreDbTxObj>();
  // Everything but the frame is live here, so the disposed parent alone can set off the assertion.
  stale->aTx = inner;
  stale->mpt = db->mpt;
  stale->kvt = base->kvt;
  EXPECT_DEATH((void)ec::txFrameBegin(stale), "not parent.isDisposed\\(\\)");
}

TEST(CoreDb, DisposeTakesTheFrameOutOfTheSnapshotHeap) {
  auto db = ec::newCoreDbRef();
  std::vector<ec::CoreDbTxRef> frames;
  auto parent = ec::baseTxFrame(db);
  for (int i = 0; i < 6; ++i) {
    // Each frame is the child of the one before, so frames[i] has level i + 1.
    parent = ec::txFrameBegin(parent);
    frames.push_back(parent);
  }
  auto& heap = db->mpt->snapshots;
  for (int i : {4, 1, 5, 0, 3, 2}) heap.push_back(frames[static_cast<size_t>(i)]->aTx);
  // With > as the comparator the lowest level sits on top. The is_heap check below must use the
  // same order, or it would test another heap.
  std::make_heap(heap.begin(), heap.end(), [](auto& a, auto& b) { return a->level > b->level; });
  // This frame has level 3, so it is not at the top, and taking it out must restore the heap
  // order. Its descendants at levels 4 to 6 stay in the heap, undisposed.
  ec::dispose(frames[2]);
  ASSERT_EQ(heap.size(), 5u);
  EXPECT_TRUE(std::is_heap(heap.begin(), heap.end(), [](auto& a, auto& b) { return a->level > b->level; }));
  for (const auto& f : heap) EXPECT_FALSE(f->isDisposed());
}

TEST(KvtMemoryBackend, ReadsWritesAndRanges) {
  auto kvt = ec::newKvtMemoryDb();
  const auto k = fromHex("01");
  EXPECT_EQ(kvt->getKvpFn({}).error(), KvtError::KeyInvalid);
  EXPECT_EQ(kvt->putKvpFn({}, k).error(), KvtError::KeyInvalid);
  EXPECT_EQ(kvt->getKvpFn(k).error(), KvtError::GetNotFound);
  ASSERT_TRUE(kvt->putKvpFn(k, std::vector<uint8_t>{}).isOk());
  EXPECT_EQ(kvt->getKvpFn(k).error(), KvtError::GetNotFound);  // an empty value reads as missing
  EXPECT_EQ(kvt->lenKvpFn(k).error(), KvtError::GetNotFound);
  ASSERT_TRUE(kvt->putKvpFn(k, fromHex("aabb")).isOk());
  EXPECT_EQ(kvt->getKvpFn(k).value(), fromHex("aabb"));
  EXPECT_EQ(kvt->lenKvpFn(k).value(), 2);

  // Keys compare byte by byte: 00ff < 01 < 0100 < 01ff < 02. The range includes its start and
  // excludes its end, so 02 survives.
  for (const char* key : {"0100", "01ff", "02", "00ff"}) ASSERT_TRUE(kvt->putKvpFn(fromHex(key), k).isOk());
  ASSERT_TRUE(kvt->delRangeKvpFn(fromHex("01"), fromHex("02"), false).isOk());
  for (const char* gone : {"01", "0100", "01ff"}) EXPECT_TRUE(kvt->getKvpFn(fromHex(gone)).isErr()) << gone;
  for (const char* kept : {"02", "00ff"}) EXPECT_TRUE(kvt->getKvpFn(fromHex(kept)).isOk()) << kept;
  // An empty start key is an error, not a way to say "from the first key".
  EXPECT_EQ(kvt->delRangeKvpFn({}, fromHex("02"), false).error(), KvtError::KeyInvalid);

  std::vector<std::vector<uint8_t>> keys = {fromHex("02"), {}, fromHex("00ff")};
  std::vector<results::Opt<std::vector<uint8_t>>> values(3);
  // Keys are read in order up to the first error: values[0] is already filled when the empty key
  // fails, and values[2] stays none although 00ff is stored.
  EXPECT_EQ(kvt->multiGetKvpFn(keys, values, false).error(), KvtError::KeyInvalid);
  EXPECT_TRUE(values[0].isSome());
  EXPECT_TRUE(values[2].isNone());
  EXPECT_DEATH((void)kvt->multiGetKvpFn(keys, std::span(values).subspan(0, 2), false),
               "keys.len\\(\\) == values.len\\(\\)");

  ASSERT_TRUE(kvt->delBatchKvpFn(keys).isOk());  // the empty key too, without error
  EXPECT_TRUE(kvt->getKvpFn(fromHex("02")).isErr());
}
