// The block-access-list search helpers, the overlay over a list, and the
// tracker over a ledger: what a transaction's frames leave in the list.
#include <gtest/gtest.h>

#include <algorithm>

#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/db/bal_overlay.hpp"
#include "execution_chain/db/bal_utils.hpp"
#include "ledger_fixture.hpp"

namespace ec = execution_chain;
namespace lf = ledger_fixture;
using eth::Address;
using uint256::UInt256;

namespace {

// The first byte is the same in each address built here, so the last byte alone decides how two of
// them sort.
Address addrEndingIn(uint8_t last) {
  Address a;
  a[0] = 0x11;
  a[19] = last;
  return a;
}

eth::AccountChanges accountAt(const Address& a) {
  eth::AccountChanges c;
  c.address = a;
  return c;
}

// A change at index i carries the value 100 * i, so index 3 holds 300. The order given is kept, so
// callers pass the indexes ascending.
std::vector<eth::BalanceChange> changesAt(std::initializer_list<uint32_t> idx) {
  std::vector<eth::BalanceChange> out;
  for (uint32_t i : idx) out.push_back({i, UInt256(i * 100)});
  return out;
}

// The result is a position in the change list, not a block access index, and -1 means that no
// change comes earlier. With changes at 1, 3 and 5, asking for 4 gives position 1, the change at
// index 3.
TEST(BalUtils, FindLastWriteBefore) {
  struct Case {
    std::vector<eth::BalanceChange> changes;
    int64_t idx;
    int64_t want;
  };
  const Case cases[] = {
      {{}, 0, -1},
      {{}, 5, -1},
      {changesAt({1, 3, 5}), 3, 0},  // a change at idx itself is not before it
      {changesAt({1, 3, 5}), 4, 1},
      {changesAt({1, 3, 5}), 6, 2},
      {changesAt({1, 3, 5}), 1, -1},
      {changesAt({1, 3, 5}), 0, -1},
      {changesAt({0}), 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ec::findLastWriteBefore(std::span<const eth::BalanceChange>(c.changes), c.idx), c.want) << c.idx;
  // The same search serves another change type: of the nonce changes at 2 and 4, only the first is
  // before 3, so position 0 comes back.
  const std::vector<eth::NonceChange> nonces{{2, 7}, {4, 8}};
  EXPECT_EQ(ec::findLastWriteBefore(std::span<const eth::NonceChange>(nonces), 3), 0);
}

TEST(BalUtils, FindAccountOrdersBytesUnsigned) {
  // 0x..7F sorts before 0x..80: a signed byte compare would put them the other way.
  eth::BlockAccessList list;
  // Pushed in ascending unsigned order, so each address is expected at its own place in this loop.
  for (uint8_t b : {0x01, 0x7F, 0x80, 0xFF}) list.push_back(accountAt(addrEndingIn(b)));
  EXPECT_EQ(ec::findAccountChanges(list, addrEndingIn(0x01)), 0);
  EXPECT_EQ(ec::findAccountChanges(list, addrEndingIn(0x7F)), 1);
  EXPECT_EQ(ec::findAccountChanges(list, addrEndingIn(0x80)), 2);
  EXPECT_EQ(ec::findAccountChanges(list, addrEndingIn(0xFF)), 3);
  // 0x81 would belong between 0x80 and 0xFF; a missing address must give -1 and not the place
  // where it would be inserted.
  EXPECT_EQ(ec::findAccountChanges(list, addrEndingIn(0x81)), -1);
  EXPECT_EQ(ec::findAccountChanges({}, addrEndingIn(0x01)), -1);
}

TEST(BalUtils, FindSlotComparesNumerically) {
  // 2^64 is above 0xFFFF..FF in the low limb: limb-wise byte order would misplace it.
  const UInt256 big = UInt256(1) << 64;
  // The low limb of 2^64 is zero, so a search that looked at that limb first would place it before
  // slot 1.
  std::vector<eth::SlotChanges> slots{{UInt256(1), {}}, {UInt256(~0ull), {}}, {big, {}}};
  EXPECT_EQ(ec::findSlotChanges(slots, UInt256(1)), 0);
  EXPECT_EQ(ec::findSlotChanges(slots, UInt256(~0ull)), 1);
  EXPECT_EQ(ec::findSlotChanges(slots, big), 2);
  // Slot 2 lies between two listed slots, so this miss ends inside the list and not past an end.
  EXPECT_EQ(ec::findSlotChanges(slots, UInt256(2)), -1);
}

// Two accounts in address order, with changes placed around index 3 so that an overlay at 3 and
// one at 4 see different states. The second account has a single change, at index 3, next to a
// plain read.
eth::BlockAccessList overlayList() {
  eth::AccountChanges a = accountAt(addrEndingIn(0x10));
  a.balanceChanges = {{1, UInt256(10)}, {3, UInt256(30)}};
  a.nonceChanges = {{2, 5}};
  a.codeChanges = {{3, {0x60, 0x00}, results::none()}};
  a.storageChanges = {{UInt256(7), {{2, UInt256(70)}, {4, UInt256(71)}}}};
  eth::AccountChanges b = accountAt(addrEndingIn(0x20));
  b.storageChanges = {{UInt256(1), {{3, UInt256(99)}}}};
  // A read carries no value, so it must not make the account count as present in the overlay: at
  // index 3 hasAccount is still false for it.
  b.storageReads = {UInt256(2)};
  return {a, b};
}

TEST(BalOverlay, ReadsLastWriteBeforeIndex) {
  const auto list = overlayList();
  // The overlay holds a pointer to the list, so the list has to outlive it. accIndexes starts
  // empty and is filled by lookups.
  ec::BlockAccessListOverlay ov{.bal = &list, .balIndex = 3, .accIndexes = {}};
  // Each field is optional by itself: a field with no visible write stays none, which lets the
  // caller take that field from the database.
  const auto a = ov.getAccount(addrEndingIn(0x10));
  ASSERT_TRUE(a.balance.isSome());
  EXPECT_EQ(a.balance.value(), UInt256(10));  // the write at 3 is not yet visible
  ASSERT_TRUE(a.nonce.isSome());
  EXPECT_EQ(a.nonce.value(), 5u);
  // The one code change is at index 3, the overlay's own index, so it is hidden just like the
  // balance of 30.
  EXPECT_TRUE(a.code.isNone());
  ASSERT_TRUE(ov.getStorage(addrEndingIn(0x10), UInt256(7)).isSome());
  EXPECT_EQ(ov.getStorage(addrEndingIn(0x10), UInt256(7)).value(), UInt256(70));
  // Slot 8 is nowhere in the list, and this gives the same none as a slot whose changes are all
  // too late.
  EXPECT_TRUE(ov.getStorage(addrEndingIn(0x10), UInt256(8)).isNone());
  // The only change of this slot is at balIndex itself: not part of the pre-state.
  EXPECT_TRUE(ov.getStorage(addrEndingIn(0x20), UInt256(1)).isNone());
  // Being in the list is not enough: this account has no write before index 3, so the overlay has
  // nothing to say about it.
  EXPECT_FALSE(ov.hasAccount(addrEndingIn(0x20)));
  EXPECT_TRUE(ov.hasAccount(addrEndingIn(0x10)));

  // One index further, the writes made at 3 become visible: balance 30, the code, and the slot of
  // the second account.
  ec::BlockAccessListOverlay later{.bal = &list, .balIndex = 4, .accIndexes = {}};
  EXPECT_TRUE(later.hasAccount(addrEndingIn(0x20)));  // through its slot alone
  const auto a4 = later.getAccount(addrEndingIn(0x10));
  EXPECT_EQ(a4.balance.value(), UInt256(30));
  EXPECT_EQ(a4.code.value(), (std::vector<uint8_t>{0x60, 0x00}));
}

TEST(BalOverlay, AbsentAccountIsRememberedAndNotSearchedAgain) {
  auto list = overlayList();
  // Index 10 is above every change in the list, so a miss below comes from the address and not
  // from the index.
  ec::BlockAccessListOverlay ov{.bal = &list, .balIndex = 10, .accIndexes = {}};
  // 0x15 sorts between the two listed accounts, 0x10 and 0x20, which is also why the later
  // insertion at position 1 keeps the list ordered.
  EXPECT_EQ(ov.findAccount(addrEndingIn(0x15)), -1);
  ASSERT_TRUE(ov.accIndexes.contains(addrEndingIn(0x15)));
  EXPECT_EQ(ov.accIndexes.at(addrEndingIn(0x15)), -1);
  // Slip the address into the list: the memo still answers -1, so no second search ran.
  list.insert(list.begin() + 1, accountAt(addrEndingIn(0x15)));
  EXPECT_EQ(ov.findAccount(addrEndingIn(0x15)), -1);
  // hasAccount and getAccount must answer from the same memo as findAccount, or they would find
  // the account just inserted.
  EXPECT_FALSE(ov.hasAccount(addrEndingIn(0x15)));
  EXPECT_TRUE(ov.getAccount(addrEndingIn(0x15)).balance.isNone());
}

// Three cases meet the ledger: an account in both database and list, one known only from the list,
// and one that the list empties.
TEST(BalOverlay, LedgerLoadsAccountsAndCommittedSlotsThroughIt) {
  ec::CoreDbRef db = ec::newCoreDbRef();
  const auto ns = lf::distinctAddresses(3);
  const Address stored = lf::addressOf(ns[0]), fresh = lf::addressOf(ns[1]), swept = lf::addressOf(ns[2]);
  lf::store(db, {{.address = stored, .nonce = 1, .balance = 100, .code = {}, .slots = {{5, 50}, {6, 60}}},
                 {.address = swept, .nonce = 0, .balance = 9, .code = {}, .slots = {}}});
  eth::BlockAccessList list;
  // The returned reference points into the vector and may dangle after the next push_back, so each
  // account is filled in before the next put.
  auto put = [&](const Address& x) -> eth::AccountChanges& {
    list.push_back(accountAt(x));
    return list.back();
  };
  auto& s = put(stored);
  s.balanceChanges = {{1, UInt256(150)}, {2, UInt256(999)}};  // the write at 2 is not yet visible
  s.storageChanges = {{UInt256(5), {{1, UInt256(51)}}}};
  auto& f = put(fresh);
  f.nonceChanges = {{1, 1}};
  f.codeChanges = {{1, {0x60, 0x00}, results::none()}};
  // The stored account has nonce 0, no code and a balance of 9, so setting the balance to zero
  // leaves nothing that would keep it in existence.
  put(swept).balanceChanges = {{0, UInt256(0)}};
  // Lookups need the list ordered by address, and the accounts were put in by role. After the
  // sort, s and f no longer reliably name their accounts and must not be used.
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.address.data < y.address.data; });

  auto ledger = lf::ledgerOver(db);
  // At index 2 the writes made at 0 and 1 count. The overlay points at the local list, which must
  // not change or go away while the ledger reads through it.
  ledger->setBalOverlay(results::ok(ec::BlockAccessListOverlay{.bal = &list, .balIndex = 2, .accIndexes = {}}));
  EXPECT_EQ(ledger->getBalance(stored), UInt256(150));
  EXPECT_EQ(ledger->getNonce(stored), 1u);                                  // stored, no overlay write
  EXPECT_EQ(ledger->getCommittedStorage(stored, UInt256(5)), UInt256(51));  // overlay
  EXPECT_EQ(ledger->getCommittedStorage(stored, UInt256(6)), UInt256(60));  // database
  // The database has no record of this address; the nonce and code from the list are enough to
  // make it exist.
  EXPECT_TRUE(ledger->accountExists(fresh));
  EXPECT_EQ(ledger->getNonce(fresh), 1u);
  // The hash has to agree with the code bytes taken from the list, since the database holds no
  // code for this account.
  EXPECT_EQ(ledger->getCodeHash(fresh), eth::keccak256(std::vector<uint8_t>{0x60, 0x00}));
  EXPECT_EQ(ledger->getOriginalCode(fresh)->bytes, (std::vector<uint8_t>{0x60, 0x00}));
  EXPECT_FALSE(ledger->accountExists(swept));  // emptied by the overlay: absent
}

// ---- tracker --------------------------------------------------------------

struct TrackerRig {
  // Members are destroyed in reverse order, so the tracker goes before the ledger it reads, and
  // the ledger before its database.
  ec::CoreDbRef db = ec::newCoreDbRef();
  ec::LedgerRef ledger;
  std::unique_ptr<ec::BlockAccessListTracker> tracker;
  // Both addresses are placeholders until the constructor body replaces them with the ones it
  // stores.
  Address a = lf::addressOf(1);
  Address b = lf::addressOf(2);

  TrackerRig() {
    const auto ns = lf::distinctAddresses(2);
    a = lf::addressOf(ns[0]);
    b = lf::addressOf(ns[1]);
    // The tests below measure changes against these values: a has nonce 1, balance 1000 and slot 5
    // holding 50; b has zero balance and nonce, but one byte of code.
    lf::store(db, {{.address = a, .nonce = 1, .balance = 1000, .code = {}, .slots = {{5, 50}}},
                   {.address = b, .nonce = 0, .balance = 0, .code = {0x00}, .slots = {}}});
    ledger = lf::ledgerOver(db);
    // The tracker reads the same ledger that the helpers write, so it sees each change as soon as
    // it is made there.
    tracker = std::make_unique<ec::BlockAccessListTracker>(ec::ReadOnlyLedger(ledger));
    tracker->setBlockAccessIndex(1);
  }
  // The tracker is told before the ledger changes, as the handlers do.
  void setBalance(const Address& x, uint64_t v) {
    // In the reverse order, the tracker's view of the ledger would already hold the new balance
    // and the old one could not be read from it.
    tracker->trackBalanceChange(x, UInt256(v));
    ledger->setBalance(x, UInt256(v));
  }
  void setSlot(const Address& x, uint64_t slot, uint64_t v) {
    tracker->trackStorageWrite(x, UInt256(slot), UInt256(v));
    ledger->setStorage(x, UInt256(slot), UInt256(v));
  }
  // A missing account fails the expectation and falls back to entry 0, so the test goes on to
  // report more; with an empty list, at() throws. The reference points into l and is valid only as
  // long as l is.
  const eth::AccountChanges& account(const eth::BlockAccessList& l, const Address& x) {
    const int64_t i = ec::findAccountChanges(l, x);
    EXPECT_GE(i, 0);
    return l.at(static_cast<size_t>(i < 0 ? 0 : i));
  }
};

TEST(BalTracker, TwoBalanceChangesJournalOnceAndChildRollbackRestores) {
  TrackerRig r;
  auto& t = *r.tracker;
  t.beginCallFrame();
  r.setBalance(r.a, 900);
  t.beginCallFrame();
  // Taken inside the child frame, after the outer frame's change to 900, so that only the child's
  // own entries are counted.
  const size_t before = t.journal().size();
  r.setBalance(r.a, 800);
  r.setBalance(r.a, 700);
  // The first change in a frame journals the value to return to, here 900. The second, from 800 to
  // 700, needs no entry because a rollback goes back to 900 either way.
  EXPECT_EQ(t.journal().size(), before + 1);
  t.rollbackCallFrame();
  // Rolling back the tracker does not touch the ledger, so the test puts 900 back by hand to keep
  // both in step before the commit.
  r.ledger->setBalance(r.a, UInt256(900));
  EXPECT_EQ(t.accounts().at(0).postBalance, UInt256(900));
  EXPECT_EQ(t.journal().size(), before);
  t.commitCallFrame();
  const auto list = t.blockAccessList();
  const auto& acc = r.account(list, r.a);
  // One index yields one balance change with the final value: 900 differs from the stored 1000 and
  // is listed, while 800 and 700 leave no trace.
  ASSERT_EQ(acc.balanceChanges.size(), 1u);
  EXPECT_EQ(acc.balanceChanges[0], (eth::BalanceChange{1, UInt256(900)}));
  EXPECT_FALSE(t.hasPendingCallFrame());
}

TEST(BalTracker, UnchangedWritesReduceToAccessesAndReads) {
  TrackerRig r;
  auto& t = *r.tracker;
  t.beginCallFrame();
  r.setBalance(r.a, 1);
  r.setBalance(r.a, 1000);  // back to its pre-transaction value
  // Slot 5 goes from 50 to 51 and back to 50, so no write remains, but the slot was accessed and
  // must be listed as a read.
  r.setSlot(r.a, 5, 51);
  r.setSlot(r.a, 5, 50);  // restored
  t.beginCallFrame();
  r.setSlot(r.b, 9, 1);  // written in a child frame that reverts
  t.rollbackCallFrame();
  t.commitCallFrame();
  const auto list = t.blockAccessList();
  // b appears although its only write was undone: a child's rollback takes back values, not the
  // fact that the account and slot were accessed.
  ASSERT_EQ(list.size(), 2u);
  const auto& a = r.account(list, r.a);
  EXPECT_TRUE(a.balanceChanges.empty());  // still listed, with no change
  EXPECT_TRUE(a.storageChanges.empty());
  EXPECT_EQ(a.storageReads, std::vector<UInt256>{UInt256(5)});
  const auto& b = r.account(list, r.b);
  EXPECT_TRUE(b.storageChanges.empty());
  EXPECT_EQ(b.storageReads, std::vector<UInt256>{UInt256(9)});
}

TEST(BalTracker, SelfDestructKeepsBalanceDropsNonceAndCode) {
  TrackerRig r;
  auto& t = *r.tracker;
  t.beginCallFrame();
  t.trackIncNonceChange(r.b);
  r.ledger->incNonce(r.b);
  const std::vector<uint8_t> code{0x60, 0x01};
  t.trackCodeChange(r.b, code);
  r.ledger->setCode(r.b, code);
  // The tracker is given the increment, whereas the list holds the resulting balance. Both are 5
  // here because b starts from zero.
  t.trackAddBalanceChange(r.b, UInt256(5));
  r.ledger->addBalance(r.b, UInt256(5), false);
  // Only the tracker hears of the self-destruct; the ledger keeps the new nonce and code, so their
  // absence from the list is the tracker's doing.
  t.trackInTransactionSelfDestruct(r.b);
  t.trackInTransactionSelfDestruct(r.b);  // the flag stops a second journal entry
  EXPECT_EQ(t.journal().back().kind, ec::BalJournalKind::jSelfDestruct);
  // One entry each for the nonce, the code, the balance and the first self-destruct call.
  EXPECT_EQ(t.journal().size(), 4u);
  t.commitCallFrame();
  const auto& b = r.account(t.blockAccessList(), r.b);
  EXPECT_EQ(b.balanceChanges, (std::vector<eth::BalanceChange>{{1, UInt256(5)}}));
  EXPECT_TRUE(b.nonceChanges.empty());
  EXPECT_TRUE(b.codeChanges.empty());
}

TEST(BalTracker, ChangesRecordedPerIndexInFirstTouchOrder) {
  TrackerRig r;
  auto& t = *r.tracker;
  // Index 1: a nonce bump, a code change and a slot write.
  t.beginCallFrame();
  t.trackIncNonceChange(r.a);
  r.ledger->incNonce(r.a);
  // This read sits between two changes of a, so it fixes b as the second account touched and its
  // slot as the first one recorded.
  t.trackStorageRead(r.b, UInt256(3));
  const std::vector<uint8_t> code{0x60, 0x02};
  t.trackCodeChange(r.a, code);
  r.ledger->setCode(r.a, code);
  r.setSlot(r.a, 5, 52);
  t.commitCallFrame();
  const ec::BalIndexLists* l1 = t.builder().lists(1);
  ASSERT_NE(l1, nullptr);
  ASSERT_EQ(l1->accounts.count, 2);
  EXPECT_EQ(l1->accounts[0], r.a);  // first-touch order
  EXPECT_EQ(l1->accounts[1], r.b);
  ASSERT_EQ(l1->slots.count, 2);
  // An id is a position in this index's own accounts list: 1 is b and 0 is a.
  EXPECT_EQ(l1->slots[0].id, 1);  // b's read came first, under b's id
  EXPECT_EQ(l1->slots[1].id, 0);
  EXPECT_TRUE(l1->slots[1].written);
  EXPECT_EQ(l1->slots[0].slot, UInt256(3));
  // Index 2: a transaction whose outermost frame reverts leaves nothing.
  t.setBlockAccessIndex(2);
  t.beginCallFrame();
  r.setBalance(r.b, 77);
  // Unlike a child's rollback, undoing the outermost frame drops even the accesses. The ledger
  // keeps the 77, and the balance of 1 set under index 3 still differs from it.
  t.rollbackCallFrame();
  EXPECT_EQ(t.builder().lists(2), nullptr);
  // Index 3: account ids continue from the index's count.
  t.setBlockAccessIndex(3);
  t.beginCallFrame();
  r.setBalance(r.b, 1);
  t.commitCallFrame();
  const auto& list = t.blockAccessList();
  const auto& a = r.account(list, r.a);
  // The listed value is the nonce after the bump: stored as 1, now 2.
  EXPECT_EQ(a.nonceChanges, (std::vector<eth::NonceChange>{{1, 2}}));
  ASSERT_EQ(a.codeChanges.size(), 1u);
  EXPECT_EQ(a.codeChanges[0].code, code);
  ASSERT_EQ(a.storageChanges.size(), 1u);
  EXPECT_EQ(a.storageChanges[0].changes, (std::vector<eth::StorageChange>{{1, UInt256(52)}}));
  const auto& b = r.account(list, r.b);
  EXPECT_EQ(b.balanceChanges, (std::vector<eth::BalanceChange>{{3, UInt256(1)}}));
  // The read was made under index 1 and the balance change under index 3, yet both end up in b's
  // single entry.
  EXPECT_EQ(b.storageReads, std::vector<UInt256>{UInt256(3)});
  // The list feeds the overlay: before index 3, b's balance is its stored one.
  ec::BlockAccessListOverlay ov{.bal = &list, .balIndex = 3, .accIndexes = {}};
  EXPECT_TRUE(ov.getAccount(r.b).balance.isNone());
  EXPECT_EQ(ov.getStorage(r.a, UInt256(5)).value(), UInt256(52));
}

TEST(BalTracker, PosTableGrowsAndClearsBuckets) {
  TrackerRig r;
  auto& t = *r.tracker;
  t.beginCallFrame();
  // 200 different slots of one account force the lookup table to grow while entries are already in
  // it.
  for (uint64_t i = 0; i < 200; ++i) t.trackStorageRead(r.a, UInt256(i));
  EXPECT_EQ(t.storage().size(), 200u);
  // An entry's position is its insertion order, so slot i must still be found at position i after
  // the growth.
  for (uint64_t i = 0; i < 200; ++i) EXPECT_EQ(t.storageEntry(r.a, UInt256(i)), static_cast<int32_t>(i));
  // Clearing also ends the open frame's transaction, so a new frame is begun before the next read
  // is tracked.
  t.clearTransaction();
  EXPECT_TRUE(t.storage().empty());
  t.beginCallFrame();
  t.trackStorageRead(r.a, UInt256(150));
  // A bucket left over from before would answer 150; a properly cleared table gives the first
  // position again.
  EXPECT_EQ(t.storageEntry(r.a, UInt256(150)), 0);
  EXPECT_EQ(t.storage().size(), 1u);
}

// The death checks run in a child process, so the first does not disturb the rig used by the
// second.
TEST(BalTrackerDeathTest, TrackingWithoutCallFrameIsADefect) {
  TrackerRig r;
  EXPECT_DEATH(r.tracker->trackAddressAccess(r.a), "tracker.hasPendingCallFrame");
  EXPECT_DEATH(r.tracker->commitCallFrame(), "tracker.hasPendingCallFrame");
}

}  // namespace
