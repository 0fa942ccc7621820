// The ledger's edge cases: what is journaled and marked dirty, what reaches
// the witness keys, save-point nesting, code and storage caches, and what
// a missing or garbled piece of state gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "execution_chain/db/core_db/core_apps.hpp"
#include "execution_chain/evm/types/types.hpp"
#include "ledger_fixture.hpp"
#include "support/support.hpp"

namespace ec = execution_chain;
namespace lf = ledger_fixture;
using ec::AccountFlag;
using ec::JournalKind;
using eth::Address;
using eth::Hash32;
using uint256::UInt256;

namespace {

const ec::WitnessKey accKey(const Address& a) { return {a, results::none()}; }

struct Fresh {
  ec::CoreDbRef db = ec::newCoreDbRef();
  ec::LedgerRef l = lf::ledgerOver(db);
};

}  // namespace

TEST(Ledger, AbsentAccountReadAndCreate) {
  Fresh f;
  const Address a = lf::addressOf(1);
  EXPECT_EQ(f.l->getAccount(a, false), nullptr);
  EXPECT_EQ(f.l->witnessKeys().get(accKey(a)).value(), false);
  EXPECT_EQ(f.l->journalLen(), 0u);
  EXPECT_FALSE(f.l->isCached(a));

  auto sp = f.l->beginSavePoint();
  auto acc = f.l->getAccount(a, true);
  ASSERT_NE(acc, nullptr);
  EXPECT_TRUE(acc->flags.has(AccountFlag::IsNew));
  EXPECT_EQ(acc->statement.codeHash, eth::EMPTY_KECCAK256_DIGEST);
  EXPECT_EQ(f.l->journal().back().kind, JournalKind::Create);
  f.l->rollback(sp);
  EXPECT_FALSE(f.l->isCached(a));
  EXPECT_EQ(f.l->journalLen(), 0u);
}

TEST(Ledger, UnchangedValuesAreNotJournaled) {
  Fresh f;
  const Address a = lf::addressOf(1);
  f.l->setBalance(a, 5);
  f.l->setNonce(a, 2);
  f.l->setStorage(a, 1, 9);
  f.l->setCode(a, std::vector<uint8_t>{0x60, 0});
  const size_t n = f.l->journalLen();
  f.l->setBalance(a, 5);
  f.l->setNonce(a, 2);
  f.l->setStorage(a, 1, 9);
  f.l->setCode(a, std::vector<uint8_t>{0x60, 0});
  f.l->subBalance(a, 0);
  f.l->addBalance(a, 0, false);
  f.l->addBalance(a, 0, true);  // not empty: no touch
  EXPECT_EQ(f.l->journalLen(), n);

  // A clean account stays clean when the value is unchanged, and the slot
  // read is still recorded.
  const Address b = lf::addressOf(2);
  f.l->setStorage(b, 3, 0);
  EXPECT_FALSE(f.l->isDirty(b));
  EXPECT_TRUE(f.l->witnessKeys().contains({b, results::ok(UInt256(3))}));
  f.l->setBalance(b, 0);
  f.l->setNonce(b, 0);
  EXPECT_FALSE(f.l->isDirty(b));

  // A zero credit before Paris touches an empty account: one Flags entry.
  const size_t m = f.l->journalLen();
  f.l->addBalance(b, 0, true);
  ASSERT_EQ(f.l->journalLen(), m + 1);
  EXPECT_EQ(f.l->journal().back().kind, JournalKind::Flags);
  EXPECT_TRUE(f.l->isDirty(b));
}

TEST(Ledger, NestedSavePoints) {
  Fresh f;
  const Address a = lf::addressOf(1), b = lf::addressOf(2);
  f.l->setBalance(a, 1);  // dirty before the save points
  auto outer = f.l->beginSavePoint();
  f.l->setNonce(a, 7);
  auto inner = f.l->beginSavePoint();
  f.l->setBalance(a, 100);
  f.l->setBalance(b, 3);  // b enters the cache and becomes dirty here
  f.l->rollback(inner);
  EXPECT_EQ(f.l->getBalance(a), 1u);
  EXPECT_EQ(f.l->getNonce(a), 7u);
  EXPECT_EQ(f.l->savePoint(), outer);
  EXPECT_FALSE(f.l->isCached(b));
  EXPECT_FALSE(f.l->isDirty(b));
  EXPECT_TRUE(f.l->isDirty(a));  // dirty before: stays
  f.l->rollback(outer);
  EXPECT_EQ(f.l->getNonce(a), 0u);
  EXPECT_EQ(f.l->getBalance(a), 1u);

  // Only the current save point can end, and never the root.
  auto sp1 = f.l->beginSavePoint();
  auto sp2 = f.l->beginSavePoint();
  EXPECT_DEATH(f.l->commit(sp1), "ledger.savePoint == savePoint and not savePoint.parentSavePoint.isNil");
  EXPECT_DEATH(f.l->rollback(sp1), "ledger.savePoint == savePoint");
  f.l->commit(sp2);
  f.l->commit(sp1);
  EXPECT_DEATH(f.l->commit(f.l->savePoint()), "not savePoint.parentSavePoint.isNil");
  EXPECT_DEATH(f.l->cacheCodeOnCommit(Hash32{}, nullptr), "not ledger.savePoint.parentSavePoint.isNil");
}

TEST(Ledger, PendingCodeReachesTheCacheAtTheRoot) {
  Fresh f;
  const Hash32 h = eth::keccak256(std::vector<uint8_t>{1, 2, 3});
  auto code = std::make_shared<ec::CodeBytes>(std::vector<uint8_t>{1, 2, 3}, false);
  auto outer = f.l->beginSavePoint();
  auto inner = f.l->beginSavePoint();
  f.l->cacheCodeOnCommit(h, code);
  f.l->commit(inner);
  EXPECT_TRUE(f.l->peekCode(h).isNone());  // kept pending in the non-root parent
  EXPECT_EQ(outer->pendingCode.size(), 1u);
  f.l->commit(outer);
  ASSERT_TRUE(f.l->peekCode(h).isSome());
  EXPECT_EQ(f.l->peekCode(h).value(), code);

  // A rolled-back creation leaves nothing behind.
  auto sp = f.l->beginSavePoint();
  const Hash32 h2 = eth::keccak256(std::vector<uint8_t>{4});
  f.l->cacheCodeOnCommit(h2, code);
  f.l->rollback(sp);
  EXPECT_TRUE(f.l->peekCode(h2).isNone());
}

TEST(Ledger, CodeCacheHoldsAtMost16384Entries) {
  Fresh f;
  EXPECT_EQ(f.l->codeCache().capacity(), 16384);
  auto sp = f.l->beginSavePoint();
  auto code = std::make_shared<ec::CodeBytes>();
  auto hashOf = [](uint32_t i) {
    Hash32 h;
    std::memcpy(h.data.data(), &i, 4);
    return h;
  };
  for (uint32_t i = 0; i <= 16384; ++i) f.l->cacheCodeOnCommit(hashOf(i), code);
  f.l->commit(sp);
  EXPECT_EQ(f.l->codeCache().len(), 16384);
  EXPECT_EQ(f.l->peekCode(hashOf(0)).isSome() + f.l->peekCode(hashOf(16384)).isSome(), 1);
}

TEST(Ledger, SelfDestructAndRecreationInOneTransaction) {
  Fresh f;
  const Address a = lf::addressOf(1);
  // Created in this transaction (the create handler clears storage first).
  auto create = f.l->beginSavePoint();
  f.l->clearStorage(a);
  f.l->incNonce(a);
  f.l->setCode(a, std::vector<uint8_t>{0x60, 0x01});
  f.l->setStorage(a, 1, 5);
  f.l->addBalance(a, 50, false);
  f.l->commit(create);
  EXPECT_TRUE(f.l->getAccount(a)->flags.has(AccountFlag::NewlyCreated));

  auto call = f.l->beginSavePoint();
  f.l->selfDestruct6780(a);
  EXPECT_EQ(f.l->getBalance(a), 0u);
  EXPECT_TRUE(f.l->getAccount(a)->flags.has(AccountFlag::SelfDestructed));
  EXPECT_EQ(f.l->selfDestructLen(), 1u);
  f.l->commit(call);
  EXPECT_EQ(f.l->selfDestructLen(), 1u);  // merged into the parent

  // Created again at the same address: cleared storage, new code and value.
  auto again = f.l->beginSavePoint();
  f.l->clearStorage(a);
  EXPECT_EQ(f.l->getCommittedStorage(a, 1), 0u);
  f.l->setStorage(a, 1, 0);
  f.l->setCode(a, std::vector<uint8_t>{0x60, 0x02});
  f.l->addBalance(a, 7, false);
  EXPECT_EQ(f.l->getStorage(a, 1), 0u);
  EXPECT_EQ(f.l->getCode(a)->bytes, (std::vector<uint8_t>{0x60, 0x02}));
  EXPECT_EQ(f.l->getBalance(a), 7u);
  f.l->rollback(again);
  EXPECT_EQ(f.l->getStorage(a, 1), 5u);
  EXPECT_EQ(f.l->getCode(a)->bytes, (std::vector<uint8_t>{0x60, 0x01}));
  EXPECT_EQ(f.l->selfDestructLen(), 1u);

  // Only an account created in this transaction is destroyed by the 6780 rule.
  const Address old = lf::addressOf(2);
  f.l->setBalance(old, 9);
  f.l->selfDestruct6780(old);
  f.l->selfDestruct8246(old);
  EXPECT_EQ(f.l->getBalance(old), 9u);
  EXPECT_EQ(f.l->selfDestructLen(), 1u);
  f.l->selfDestruct8246(a);
  EXPECT_TRUE(f.l->getAccount(a)->flags.has(AccountFlag::SelfDestructed8246));
}

TEST(Ledger, CodeWitnessesAndStoredCode) {
  const auto nums = lf::distinctAddresses(2);
  const Address stored = lf::addressOf(nums[0]), other = lf::addressOf(nums[1]);
  const std::vector<uint8_t> code = {0x60, 0x00, 0x56};
  auto db = ec::newCoreDbRef();
  lf::store(db, {{stored, 1, 10, code, {}}});
  auto l = lf::ledgerOver(db);

  // Code from the database is a witness; it is shared through the cache.
  EXPECT_EQ(l->getCodeSize(stored), 3);
  EXPECT_EQ(l->witnessKeys().get(accKey(stored)).value(), true);
  auto c = l->getCode(stored);
  EXPECT_EQ(c->bytes, code);
  EXPECT_TRUE(c->persisted);
  EXPECT_EQ(l->getOriginalCode(stored), c);

  // Code written by this execution is not.
  l->setCode(other, code);
  EXPECT_EQ(l->getCode(other)->bytes, code);
  EXPECT_EQ(l->witnessKeys().get(accKey(other)).value(), false);
  const auto fresh = std::vector<uint8_t>{0x5b};
  l->setCode(other, fresh);
  EXPECT_FALSE(l->getCode(other)->persisted);
  EXPECT_EQ(l->witnessKeys().get(accKey(other)).value(), false);

  // Setting no code gives the empty code hash and drops the code object.
  l->setCode(other, {});
  EXPECT_EQ(l->getCodeHash(other), eth::EMPTY_KECCAK256_DIGEST);
  EXPECT_EQ(l->getAccount(other)->code, nullptr);
  EXPECT_FALSE(l->getAccount(other)->flags.has(AccountFlag::CodeChanged));
  EXPECT_EQ(l->getCodeHash(lf::addressOf(999)), eth::EMPTY_KECCAK256_DIGEST);
}

TEST(Ledger, MissingCodeIsLoggedAndEmpty) {
  // An account whose code hash names code the database does not have.
  const auto nums = lf::distinctAddresses(1);
  const Address a = lf::addressOf(nums[0]);
  auto db = ec::newCoreDbRef();
  lf::store(db, {{a, 1, 10, {0x01}, {}}});
  (void)db->kvt->delKvpFn(ec::contractHashKey(eth::keccak256(std::vector<uint8_t>{0x01})).bytes());
  auto l = lf::ledgerOver(db);
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] {
    EXPECT_EQ(l->getCodeSize(a), 0);
    EXPECT_TRUE(l->getCode(a)->bytes.empty());
  });
  EXPECT_NE(out.find("getCodeLenByHash failed"), std::string::npos) << out;
  EXPECT_NE(out.find("getCodeByHash failed"), std::string::npos) << out;
  EXPECT_NE(out.find("KvtNotFound(Kvt, ctx=, error=GetNotFound)"), std::string::npos) << out;
}

TEST(Ledger, StoredStorageClearingAndMissingNodes) {
  const auto nums = lf::distinctAddresses(1);
  const auto slots = lf::distinctSlots(2);
  const Address a = lf::addressOf(nums[0]);
  auto db = ec::newCoreDbRef();
  lf::store(db, {{a, 1, 10, {}, {{slots[0], 42}}}});
  auto l = lf::ledgerOver(db);
  EXPECT_EQ(l->getCommittedStorage(a, slots[0]), 42u);
  EXPECT_TRUE(l->contractCollision(a));  // a nonce, and storage
  auto sp = l->beginSavePoint();
  l->clearStorage(a);
  EXPECT_EQ(l->getCommittedStorage(a, slots[0]), 0u);
  l->rollback(sp);
  EXPECT_EQ(l->getCommittedStorage(a, slots[0]), 42u);

  // The slot's trie node is missing: a warning and 0; the answer is kept for
  // the account's lifetime in the cache, so the trie is asked once.
  auto& mpt = *db->mpt;
  const uint8_t sn = lf::firstNibble(lf::slotPath(slots[1]));
  auto hdl = mpt.putBegFn().value();
  auto root = std::make_shared<ec::BranchVertex>();
  root->startVid = 2;
  root->used = static_cast<uint16_t>(1u << lf::firstNibble(lf::slotPath(slots[0])) | 1u << sn);
  mpt.putVtxFn(hdl, {1000, 1000}, root, {});
  ASSERT_TRUE(mpt.putEndFn(hdl).isOk());
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] { EXPECT_EQ(l->getStorage(a, slots[1]), 0u); });
  EXPECT_NE(out.find("fetchSlot failed"), std::string::npos) << out;
  EXPECT_NE(out.find("HikeDanglingEdge"), std::string::npos) << out;
  hdl = mpt.putBegFn().value();
  auto leaf = std::make_shared<ec::StoLeafVertex>();
  leaf->pfx = eth::NibblesBuf::fromBytes(lf::slotPath(slots[1]).span()).slice(1);
  leaf->stoData = 5;
  mpt.putVtxFn(hdl, {1000, 2u + sn}, leaf, {});
  ASSERT_TRUE(mpt.putEndFn(hdl).isOk());
  EXPECT_EQ(l->getStorage(a, slots[1]), 0u);
  EXPECT_EQ(lf::ledgerOver(db)->getStorage(a, slots[1]), 5u);  // a new ledger asks again
}

TEST(Ledger, MissingAccountNodeCountsAsAbsent) {
  const auto nums = lf::distinctAddresses(2);
  const Address a = lf::addressOf(nums[0]), b = lf::addressOf(nums[1]);
  auto db = ec::newCoreDbRef();
  lf::store(db, {{a, 1, 10, {}, {}}});
  // The root names a child for b's first nibble that is not stored.
  auto hdl = db->mpt->putBegFn().value();
  auto root = std::make_shared<ec::BranchVertex>();
  root->startVid = 2;
  root->used = static_cast<uint16_t>(1u << lf::firstNibble(eth::keccak256(a.span())) |
                                     1u << lf::firstNibble(eth::keccak256(b.span())));
  db->mpt->putVtxFn(hdl, {1, 1}, root, {});
  ASSERT_TRUE(db->mpt->putEndFn(hdl).isOk());
  db->mpt->staticLevel = 2;  // skip the static shortcut: the walk meets the dangling edge
  auto l = lf::ledgerOver(db);
  std::string out = svptest::captureFd(STDOUT_FILENO, [&] { EXPECT_FALSE(l->accountExists(b)); });
  EXPECT_NE(out.find("Witness missing an internal trie node required to resolve account"), std::string::npos) << out;
  EXPECT_TRUE(l->accountExists(a));
  EXPECT_TRUE(l->witnessKeys().contains(accKey(b)));
}

TEST(Ledger, AccessListAcrossFrames) {
  Fresh f;
  const Address a = lf::addressOf(1), b = lf::addressOf(2);
  f.l->accessList(a);
  f.l->accessList(a, 7);
  auto child = f.l->beginSavePoint();
  EXPECT_TRUE(f.l->inAccessList(a));
  EXPECT_TRUE(f.l->inAccessList(a, 7));
  f.l->accessList(b);
  f.l->accessList(b, 1);
  EXPECT_TRUE(f.l->inAccessList(b, 1));
  f.l->rollback(child);
  EXPECT_FALSE(f.l->inAccessList(b));
  EXPECT_FALSE(f.l->inAccessList(b, 1));
  auto kept = f.l->beginSavePoint();
  f.l->accessList(b, 2);  // a slot does not warm its address
  f.l->commit(kept);
  EXPECT_FALSE(f.l->inAccessList(b));
  EXPECT_TRUE(f.l->inAccessList(b, 2));

  const auto list = f.l->accessListPairs();
  ASSERT_EQ(list.size(), 2u);  // a with its slot, b with its slot; no key-less record
  for (const auto& p : list) EXPECT_EQ(p.storageKeys.size(), 1u);

  // A frame ended without commit or rollback takes back what it warmed, and
  // only that; a key already warm outside stays warm.
  auto dropped = f.l->beginSavePoint();
  EXPECT_FALSE(f.l->warmAccess(a, 7));
  EXPECT_TRUE(f.l->warmAccess(b, 3));
  EXPECT_TRUE(f.l->warmAccess(b));
  f.l->dispose(dropped);
  EXPECT_TRUE(f.l->inAccessList(a, 7));
  EXPECT_TRUE(f.l->inAccessList(b, 2));
  EXPECT_FALSE(f.l->inAccessList(b, 3));
  EXPECT_FALSE(f.l->inAccessList(b));
}

TEST(Ledger, BlockHashesAreCachedEvenWhenMissing) {
  Fresh f;
  bool known = false;
  f.l->txFrame()->blockHashFn = [&](uint64_t n) -> results::Opt<Hash32> {
    if (!known) return results::none();
    Hash32 h;
    h[0] = static_cast<uint8_t>(n);
    return results::ok(h);
  };
  EXPECT_EQ(f.l->getBlockHash(5), Hash32{});
  known = true;
  EXPECT_EQ(f.l->getBlockHash(5), Hash32{});  // the zero hash stays
  f.l->clearBlockHashesCache();
  EXPECT_EQ(f.l->getBlockHash(5)[0], 5);
}

TEST(Ledger, DisposeAndBalanceArithmetic) {
  Fresh f;
  const Address a = lf::addressOf(1);
  auto sp = f.l->beginSavePoint();
  f.l->setBalance(a, 3);
  f.l->dispose(sp);
  EXPECT_EQ(f.l->journalLen(), 0u);
  EXPECT_FALSE(f.l->isCached(a));
  EXPECT_TRUE(f.l->witnessKeys().contains(accKey(a)));

  // The balance arithmetic wraps: callers that move value check funds first.
  f.l->setBalance(a, 3);
  f.l->subBalance(a, 5);
  EXPECT_EQ(f.l->getBalance(a), ~UInt256{} - 1);
  f.l->setNonce(a, UINT64_MAX);
  f.l->incNonce(a);
  EXPECT_EQ(f.l->getNonce(a), 0u);

  // The RIPEMD-160 touch marks an existing empty account only.
  f.l->addBalance(ec::ripemdAddress(), 0, true);
  const size_t n = f.l->journalLen();
  f.l->ripemdSpecial();
  EXPECT_EQ(f.l->journalLen(), n + 1);
}

// State fetched from elsewhere is the committed state: fetched code is the
// original code and changes nothing, and a fetched non-zero slot makes a
// CREATE to the account collide (storage without nonce or code).
TEST(Ledger, FetchedCodeAndStorageAreCommitted) {
  Fresh f;
  const Address withSlot = lf::addressOf(1), withZeroSlot = lf::addressOf(2), withCode = lf::addressOf(3);
  f.l->setFetchedAccount(withSlot, 0, UInt256{});
  f.l->setFetchedStorage(withSlot, UInt256{7}, UInt256{1});
  f.l->setFetchedAccount(withZeroSlot, 0, UInt256{5});
  f.l->setFetchedStorage(withZeroSlot, UInt256{7}, UInt256{});
  const std::vector<uint8_t> code = {0x60, 0x00, 0x00};
  f.l->setFetchedCode(withCode, code);

  EXPECT_TRUE(f.l->contractCollision(withSlot));
  EXPECT_FALSE(f.l->contractCollision(withZeroSlot));
  EXPECT_TRUE(f.l->contractCollision(withCode));
  EXPECT_EQ(f.l->getCode(withCode)->bytes, code);
  EXPECT_EQ(f.l->getOriginalCode(withCode)->bytes, code);
  EXPECT_EQ(f.l->getCodeHash(withCode), eth::keccak256(code));
  EXPECT_TRUE(f.l->dirtyAccounts().empty());
  EXPECT_EQ(f.l->journalLen(), 3u);  // the three accounts' creation in the cache, no change

  f.l->setNonce(withCode, 4);
  ASSERT_EQ(f.l->dirtyAccounts().size(), 1u);
  EXPECT_TRUE(f.l->dirtyAccounts().contains(withCode));
}

// Contract code picks its slots. Under a fixed hash it can pick thousands
// that hash alike (here: the last limb cancels the state of the first
// three, so every slot gives the same plain uint256 hash); the ledger's slot
// tables and warm set must still spread them, or each look-up walks them all.
std::vector<UInt256> slotsOfOnePlainHash() {
  constexpr uint64_t K = 0x9e3779b97f4a7c15ULL;
  std::vector<UInt256> slots;
  for (uint64_t i = 0; i < 4096; ++i) {
    UInt256 s;
    s.limbs = {i * 0x100000001ULL, ~i, i << 7, 0};
    uint64_t h = 0x243f6a8885a308d3ULL;
    for (size_t j = 0; j < 3; ++j) {
      h ^= s.limbs[j];
      h *= K;
      h ^= h >> 29;
    }
    s.limbs[3] = h ^ 0x1234;  // the state after the last limb is 0x1234 for every slot
    slots.push_back(s);
  }
  return slots;
}

TEST(Ledger, ChosenSlotsDoNotShareABucketRun) {
  const std::vector<UInt256> slots = slotsOfOnePlainHash();
  ASSERT_EQ(uint256::hashOf(slots[0]), uint256::hashOf(slots[4095]));  // the fixture collides as meant

  const Address a = lf::addressOf(1);
  std::unordered_set<uint32_t> slotFrags, warmFrags;
  for (const UInt256& s : slots) {
    const uint64_t h = ec::SlotHash{}(s);
    slotFrags.insert(static_cast<uint32_t>(h >> 32));
    warmFrags.insert(static_cast<uint32_t>(ec::WarmSlotHash{}(ec::WarmSlotKey{a, s}) >> 32));
    ASSERT_EQ(ec::Ledger::slotHash(s), h);
  }
  // 32-bit fragments of 4096 random hashes: a handful of collisions at most.
  EXPECT_GT(slotFrags.size(), 4080u);
  EXPECT_GT(warmFrags.size(), 4080u);

  // And the ledger still answers for each of them.
  Fresh f;
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_TRUE(f.l->warmAccess(a, slots[i]));
    f.l->setStorage(a, slots[i], UInt256{i + 1});
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    ASSERT_FALSE(f.l->warmAccess(a, slots[i]));
    ASSERT_EQ(f.l->getStorage(a, slots[i]), UInt256{i + 1});
  }
}

// The other slot tables a contract or a caller fills: transient storage
// (TSTORE) and the slot sets of an access list. Under the plain hash every
// slot of the fixture lands in one bucket.
TEST(Ledger, ChosenSlotsSpreadOverTransientAndAccessListBuckets) {
  const std::vector<UInt256> slots = slotsOfOnePlainHash();
  ec::TransientStorageTable transient;
  ec::AccessList list;
  const Address a = lf::addressOf(1);
  for (size_t i = 0; i < slots.size(); ++i) {
    transient.map[slots[i]] = UInt256{i + 1};
    list.add(a, slots[i]);
  }
  auto largestBucket = [](const auto& table) {
    size_t most = 0;
    for (size_t b = 0; b < table.bucket_count(); ++b) most = std::max(most, table.bucket_size(b));
    return most;
  };
  EXPECT_LE(largestBucket(transient.map), 16u);
  EXPECT_LE(largestBucket(list.storageKeys.at(a)), 16u);
  for (size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(transient.map.at(slots[i]), UInt256{i + 1});
}
