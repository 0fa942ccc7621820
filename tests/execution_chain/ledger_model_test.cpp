// The ledger against a naive model that copies the whole state at every
// save point: random sequences of writes, reads, nested save points,
// commits and rollbacks must give the same values, original storage values,
// witness keys (in order), access lists, self-destruct sets and committed
// CREATE2 code, for thousands of seeds.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "ledger_fixture.hpp"

namespace ec = execution_chain;
namespace lf = ledger_fixture;
using eth::Address;
using eth::Hash32;
using uint256::UInt256;

namespace {

// An account as the model sees it. A current slot value is the overlay entry if there is one,
// otherwise whatever Model::committed gives. Setting cleared hides the stored slots but leaves the
// overlay alone.
struct MAcc {
  uint64_t nonce = 0;
  UInt256 balance;
  std::vector<uint8_t> code;
  std::map<UInt256, UInt256> overlay;
  bool cleared = false;
  bool isNew = false;
};

// Journal of one save point depth. A commit folds these sets into the level below and a rollback
// drops them whole, so nothing here needs undoing entry by entry.
struct Level {
  std::set<Address> addresses;
  std::set<std::pair<Address, UInt256>> slots;
  std::set<Address> selfDestruct;
  // Hashes of code set at this depth; reading such code does not flag a witness key.
  std::set<Hash32> written;
  std::set<Hash32> pending;
};

Hash32 codeHashOf(const std::vector<uint8_t>& code) {
  return code.empty() ? eth::EMPTY_KECCAK256_DIGEST : eth::keccak256(code);
}

// Reference state for the comparison. Account data is undone by restoring a full copy, the
// per-depth sets by dropping a level, while witness and lru survive rollbacks.
class Model {
 public:
  std::map<Address, MAcc> accs;
  // Filled during set-up and not changed afterwards, so it needs no snapshot.
  std::map<Address, std::map<UInt256, UInt256>> stored;  // committed slots of stored accounts
  std::vector<std::map<Address, MAcc>> snapshots;
  // Starts with one base level that is never popped, so levels stays one longer than snapshots and
  // levels.back() is valid with no save point open.
  std::vector<Level> levels{1};
  // A vector, not a map, because the final check compares the keys in order of first use. The bool
  // tells whether the account's code was read.
  std::vector<std::pair<ec::WitnessKey, bool>> witness;
  std::set<Hash32> lru;

  void wAcc(const Address& a) { addIfAbsent({a, results::none()}); }
  void wSlot(const Address& a, const UInt256& s) { addIfAbsent({a, results::ok(s)}); }
  // Sets the code flag on the account's key unless a live level wrote that hash. Once a rollback
  // drops the writing level, the same read counts again. The key must already exist, so wAcc has
  // to run first.
  void wCode(const Address& a, const Hash32& h) {
    for (const Level& l : levels)
      if (l.written.contains(h)) return;
    for (auto& [k, v] : witness)
      if (k == ec::WitnessKey{a, results::none()}) v = true;
  }
  void wAbsentCode(const Address& a) {
    for (auto& [k, v] : witness)
      if (k == ec::WitnessKey{a, results::none()}) v = true;
  }
  // A repeated key keeps its first position and its flag.
  void addIfAbsent(const ec::WitnessKey& k) {
    for (const auto& [kk, v] : witness)
      if (kk == k) return;
    witness.emplace_back(k, false);
  }
  MAcc* find(const Address& a) {
    auto it = accs.find(a);
    return it == accs.end() ? nullptr : &it->second;
  }
  // Used by operations that create a missing account. isNew makes all its committed slots read as
  // zero; plain reads go through find, so they create nothing.
  MAcc& take(const Address& a) {
    auto [it, added] = accs.try_emplace(a);
    if (added) it->second.isNew = true;
    return it->second;
  }
  // Value of a slot before any overlay write. New or cleared accounts give zero without looking at
  // stored.
  UInt256 committed(const Address& a, const MAcc& m, const UInt256& s) {
    if (m.isNew || m.cleared) return 0;
    auto it = stored.find(a);
    if (it == stored.end()) return 0;
    auto v = it->second.find(s);
    return v == it->second.end() ? UInt256{} : v->second;
  }
  bool inAl(const Address& a) const {
    for (const Level& l : levels)
      if (l.addresses.contains(a)) return true;
    return false;
  }
  // Slots are tracked apart from addresses: warming a slot does not make its address warm in the
  // model.
  bool inAl(const Address& a, const UInt256& s) const {
    for (const Level& l : levels)
      if (l.slots.contains({a, s})) return true;
    return false;
  }
};

template <class T>
void merge(std::set<T>& into, std::set<T>& from) {
  into.insert(from.begin(), from.end());
  from.clear();
}

class LedgerModel : public ::testing::TestWithParam<int> {};

// Plays one random sequence on a ledger and a model side by side, comparing results as it goes.
// All choices come from rng, so a seed replays the same steps. It returns void because the ASSERT
// macros require that.
void runSequence(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  // Static, so the search runs once and not for each seed. Distinct first nibbles are what
  // lf::store demands.
  static const std::vector<uint64_t> addrNums = lf::distinctAddresses(6);
  static const std::vector<uint64_t> slotNums = lf::distinctSlots(4);
  std::vector<Address> addrs;
  for (uint64_t n : addrNums) addrs.push_back(lf::addressOf(n));
  const std::vector<std::vector<uint8_t>> codes = {
      {}, {0x60, 0x00}, {0x60, 0x01, 0x60, 0x02, 0x01}, std::vector<uint8_t>(100, 0x5b), {0xfe, 0xfe, 0x01}};
  const std::vector<UInt256> values = {0, 1, 2, UInt256(1) << 200, ~UInt256{}};
  std::vector<Hash32> initHashes;
  for (uint8_t i = 0; i < 3; ++i) initHashes.push_back(eth::keccak256(std::vector<uint8_t>{0xf0, i}));

  // Three stored accounts, the first two with slots, the first with code.
  auto db = ec::newCoreDbRef();
  std::vector<lf::StoredAccount> storedAccs(3);
  Model m;
  // Account 0 gets nonce 1, balance 1000 and slot values 7 and 1; account 1 gets 2, 2000, 8 and 1;
  // account 2 has no slots. The remaining three addresses start absent.
  for (size_t i = 0; i < 3; ++i) {
    auto& sa = storedAccs[i];
    sa.address = addrs[i];
    sa.nonce = i + 1;
    sa.balance = 1000 * (i + 1);
    if (i == 0) sa.code = codes[4];
    if (i < 2) {
      sa.slots[slotNums[0]] = 7 + i;
      sa.slots[slotNums[1]] = 1;
    }
    MAcc acc;
    acc.nonce = sa.nonce;
    acc.balance = sa.balance;
    acc.code = sa.code;
    m.accs[sa.address] = acc;
    for (auto [s, v] : sa.slots) m.stored[sa.address][s] = v;
  }
  lf::store(db, storedAccs);
  auto l = lf::ledgerOver(db);
  std::vector<ec::LedgerSpRef> sps;

  auto slotOf = [&]() { return UInt256(slotNums[pick(slotNums.size())]); };
  // Between 60 and 179 steps.
  const int steps = 60 + static_cast<int>(pick(120));
  for (int step = 0; step < steps; ++step) {
    const Address a = addrs[pick(addrs.size())];
    const int op = static_cast<int>(pick(22));
    SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step << " op " << op);
    switch (op) {
      case 0: {  // setBalance
        const UInt256 v = values[pick(values.size())];
        l->setBalance(a, v);
        m.wAcc(a);
        m.take(a).balance = v;
        break;
      }
      case 1: {  // addBalance
        const UInt256 d = values[pick(3)];
        const bool touch = rng() & 1;
        l->addBalance(a, d, touch);
        m.wAcc(a);
        // A zero amount creates the account only when touch is set, yet the witness key is
        // recorded either way.
        if (!uint256::isZero(d)) m.take(a).balance += d;
        else if (touch) (void)m.take(a);
        break;
      }
      case 2: {  // subBalance (wraps below zero)
        const UInt256 d = values[pick(3)];
        l->subBalance(a, d);
        // Unlike addBalance, a zero amount leaves no trace at all, not even a witness key.
        if (!uint256::isZero(d)) {
          m.wAcc(a);
          m.take(a).balance -= d;
        }
        break;
      }
      case 3: {
        const uint64_t n = pick(3);
        l->setNonce(a, n);
        m.wAcc(a);
        m.take(a).nonce = n;
        break;
      }
      case 4:
        l->incNonce(a);
        m.wAcc(a);
        m.take(a).nonce += 1;
        break;
      case 5: {  // setCode
        const auto& code = codes[pick(codes.size())];
        l->setCode(a, code);
        m.wAcc(a);
        MAcc& acc = m.take(a);
        // Setting the code an account already has is not a write, so a later read of it still
        // flags the witness key.
        if (codeHashOf(acc.code) != codeHashOf(code)) {
          acc.code = code;
          if (!code.empty()) m.levels.back().written.insert(codeHashOf(code));
        }
        break;
      }
      case 6:
      case 7: {  // setStorage
        const UInt256 s = slotOf();
        const UInt256 v = values[pick(3)];
        l->setStorage(a, s, v);
        m.wAcc(a);
        m.wSlot(a, s);
        // A write of the value the slot already has leaves no overlay entry,
        // so a later clearStorage makes it read as zero.
        MAcc& acc = m.take(a);
        auto it = acc.overlay.find(s);
        const UInt256 current = it != acc.overlay.end() ? it->second : m.committed(a, acc, s);
        // Say a stored slot holds 1. Writing 1 adds nothing, and after clearStorage it reads 0.
        // Writing 2 and then 1 leaves an overlay entry of 1, which still reads 1 after the clear.
        if (current != v) acc.overlay[s] = v;
        break;
      }
      case 8: {  // getStorage
        const UInt256 s = slotOf();
        const UInt256 got = l->getStorage(a, s);
        m.wAcc(a);
        m.wSlot(a, s);
        UInt256 want;
        // An absent account reads as zero and stays absent, though both witness keys are recorded.
        if (MAcc* acc = m.find(a)) {
          auto it = acc->overlay.find(s);
          want = it != acc->overlay.end() ? it->second : m.committed(a, *acc, s);
        }
        ASSERT_EQ(got, want);
        break;
      }
      case 9: {  // getCommittedStorage
        const UInt256 s = slotOf();
        const UInt256 got = l->getCommittedStorage(a, s);
        m.wAcc(a);
        m.wSlot(a, s);
        MAcc* acc = m.find(a);
        ASSERT_EQ(got, acc ? m.committed(a, *acc, s) : UInt256{});
        break;
      }
      case 10: {  // reads of the account record
        ASSERT_EQ(l->getBalance(a), m.find(a) ? m.find(a)->balance : UInt256{});
        ASSERT_EQ(l->getNonce(a), m.find(a) ? m.find(a)->nonce : 0u);
        ASSERT_EQ(l->accountExists(a), m.find(a) != nullptr);
        ASSERT_EQ(l->getCodeHash(a), m.find(a) ? codeHashOf(m.find(a)->code) : eth::EMPTY_KECCAK256_DIGEST);
        m.wAcc(a);
        break;
      }
      case 11: {  // getCode / getCodeSize
        const bool size = rng() & 1;
        MAcc* acc = m.find(a);
        const std::vector<uint8_t> want = acc ? acc->code : std::vector<uint8_t>{};
        if (size) ASSERT_EQ(l->getCodeSize(a), static_cast<int64_t>(want.size()));
        else ASSERT_EQ(l->getCode(a)->bytes, want);
        m.wAcc(a);
        // Runs after wAcc, since wCode only flags a key that is already there.
        if (!want.empty()) m.wCode(a, codeHashOf(want));
        if (!acc && !size) m.wAbsentCode(a);  // the code of an account the state lacks is read too
        break;
      }
      case 12:
        l->clearStorage(a);
        m.wAcc(a);
        m.take(a).cleared = true;
        break;
      case 13:
        l->selfDestruct(a);
        m.wAcc(a);
        // An absent account is not created here, but its address still joins the self-destruct
        // set.
        if (MAcc* acc = m.find(a)) acc->balance = 0;
        m.levels.back().selfDestruct.insert(a);
        break;
      case 14:
        if (rng() & 1) {
          l->accessList(a);
          m.levels.back().addresses.insert(a);
        } else {
          // The check-and-warm that SLOAD and SSTORE use tells whether the slot was cold.
          const UInt256 s = slotOf();
          // Must be checked before the insert below, which makes the slot warm in the model.
          ASSERT_EQ(l->warmAccess(a, s), !m.inAl(a, s));
          m.levels.back().slots.insert({a, s});
        }
        break;
      case 15: {
        ASSERT_EQ(l->inAccessList(a), m.inAl(a));
        const UInt256 s = slotOf();
        ASSERT_EQ(l->inAccessList(a, s), m.inAl(a, s));
        // Only the innermost level counts: right after a new save point the length is 0, whatever
        // the outer levels hold.
        ASSERT_EQ(l->selfDestructLen(), m.levels.back().selfDestruct.size());
        for (const Hash32& h : initHashes) ASSERT_EQ(l->peekCode(h).isSome(), m.lru.contains(h));
        break;
      }
      case 16:
      case 17:  // begin
        // Nesting is capped at six. The ledger's save point, the model's copy and the new level
        // are pushed together and must be popped together.
        if (sps.size() < 6) {
          sps.push_back(l->beginSavePoint());
          m.snapshots.push_back(m.accs);
          m.levels.emplace_back();
        }
        break;
      case 18:  // commit
        if (!sps.empty()) {
          l->commit(sps.back());
          sps.pop_back();
          // The snapshot is discarded, not restored: m.accs already holds the state being kept.
          m.snapshots.pop_back();
          Level top = std::move(m.levels.back());
          m.levels.pop_back();
          Level& into = m.levels.back();
          merge(into.addresses, top.addresses);
          merge(into.slots, top.slots);
          merge(into.selfDestruct, top.selfDestruct);
          merge(into.written, top.written);
          // Size 1 after the pop means the outermost save point was committed. With three open,
          // pending code needs three commits to reach lru; a rollback on the way loses it.
          if (m.levels.size() == 1) merge(m.lru, top.pending);
          else merge(into.pending, top.pending);
        }
        break;
      case 19:
      case 20:  // rollback
        if (!sps.empty()) {
          l->rollback(sps.back());
          sps.pop_back();
          // Only accounts and the top level go back. Witness keys gathered since the save point
          // stay.
          m.accs = std::move(m.snapshots.back());
          m.snapshots.pop_back();
          m.levels.pop_back();
        }
        break;
      case 21:  // CREATE2 init code kept until it reaches the root
        // Pending code is added only under an open save point, so the base level's pending set
        // stays empty.
        if (!sps.empty()) {
          const Hash32 h = initHashes[pick(initHashes.size())];
          l->cacheCodeOnCommit(h, std::make_shared<ec::CodeBytes>());
          m.levels.back().pending.insert(h);
        }
        break;
    }
  }
  // Final sweep: every account's record and slots, then the witness keys.
  for (const Address& a : addrs) {
    // Save points still open are left open, so this compares the state as the last step left it.
    MAcc* acc = m.find(a);
    ASSERT_EQ(l->getBalance(a), acc ? acc->balance : UInt256{}) << "seed " << seed;
    ASSERT_EQ(l->getNonce(a), acc ? acc->nonce : 0u) << "seed " << seed;
    m.wAcc(a);
    for (uint64_t sn : slotNums) {
      const UInt256 s = sn;
      const UInt256 want = acc ? m.committed(a, *acc, s) : UInt256{};
      ASSERT_EQ(l->getCommittedStorage(a, s), want) << "seed " << seed;
      m.wSlot(a, s);
    }
  }
  // Compared last because the sweep itself adds keys, in the same order on both sides.
  const auto& got = l->witnessKeys().items();
  ASSERT_EQ(got.size(), m.witness.size()) << "seed " << seed;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].first == m.witness[i].first) << "seed " << seed << " key " << i;
    ASSERT_EQ(got[i].second, m.witness[i].second) << "seed " << seed << " key " << i;
  }
}

TEST_P(LedgerModel, AgreesOnSeededSequences) {
  const uint64_t first = static_cast<uint64_t>(GetParam()) * 1000;
  for (uint64_t seed = first; seed < first + 1000; ++seed) {
    runSequence(seed);
    // A failed ASSERT only leaves runSequence, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

// Range excludes its end: parameters 0 to 3 cover seeds 0 to 3999, a thousand per test.
INSTANTIATE_TEST_SUITE_P(Seeds, LedgerModel, ::testing::Range(0, 4));

}  // namespace
