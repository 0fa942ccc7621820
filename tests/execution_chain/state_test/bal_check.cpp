/*
 * Runs a state test case and checks the block access list recorded during it against what the
 * ledger saw. Before execution, a hook swaps in a ledger that logs its reads and attaches a
 * tracker feeding a list builder. After execution, a second hook compares the builder's lists with
 * the logged reads and with the change from pre-state to final state. Disagreements are gathered
 * as fault texts in the result, so a single run can report several.
 */
#include "bal_check.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "execution_chain/block_access_list/bal_builder.hpp"
#include "execution_chain/block_access_list/bal_tracker.hpp"
#include "execution_chain/db/ledger.hpp"
#include "state_test_exec.hpp"
#include "utils/byteutils.hpp"

namespace state_test {

namespace {

namespace ec = execution_chain;
using uint256::UInt256;

// The transaction's one block access index.
constexpr int64_t kIndex = 1;

std::string hexOf(const eth::Address& a) { return utils::to0xHex(a.data); }
std::string hexOf(const UInt256& v) { return utils::to0xHex(uint256::toBytesBE(v)); }

// What the coinbase got per gas after the transaction (the runner pays it
// outside the EVM, so the tracker never sees that payment).
UInt256 priorityFeePerGas(const eth::Transaction& tx, uint64_t baseFee) {
  // With base fee 7, a legacy price of 10 leaves 3 per gas; a cap of 10 with a tip of 5 also
  // leaves min(5, 3) = 3. The subtraction is unsigned, so the price or cap must not be below the
  // base fee.
  const UInt256 base{baseFee};
  if (tx.txType == eth::TxType::TxLegacy || tx.txType == eth::TxType::TxEip2930) return tx.gasPrice - base;
  const UInt256 headroom = tx.maxFeePerGas - base;
  return std::min(tx.maxPriorityFeePerGas, headroom);
}

// Null means the account did not exist before; callers treat that as zero balance, zero nonce, no
// code and empty storage.
const Account* preAccount(const WorldState& pre, const eth::Address& a) {
  auto it = pre.find(a);
  return it == pre.end() ? nullptr : &it->second;
}

// The first-read order of a sequence restricted to the keys of another.
template <class K>
std::vector<K> restrictTo(const std::vector<K>& order, const std::set<K>& keep) {
  // Order comes from the first argument alone: B, A, C restricted to {A, B} gives B, A.
  std::vector<K> out;
  for (const K& k : order)
    if (keep.contains(k)) out.push_back(k);
  return out;
}

struct Recorded {
  std::vector<eth::Address> accounts;                  // first-read order
  std::map<eth::Address, std::vector<UInt256>> slots;  // per account, first-read order
};

// A key without a slot is an account read, one with a slot a storage read. Both sequences inherit
// the order of the ledger's key log.
Recorded ledgerRecord(const ec::Ledger& ledger) {
  Recorded r;
  for (const auto& [key, codeRead] : ledger.witnessKeys().items()) {
    (void)codeRead;
    if (key.slot.isSome()) r.slots[key.address].push_back(key.slot.value());
    else r.accounts.push_back(key.address);
  }
  return r;
}

// Compares in two stages: first which accounts and slots were touched and in what order, then the
// listed values. It keeps going after a fault.
void compare(const StateTest& t, const eth::Transaction& tx, ec::BaseVMState& vm, const TxOutcome& outcome,
             const ec::BlockAccessListBuilder& builder, BalCheckResult& out) {
  ec::Ledger& ledger = *vm.ledger;
  auto fault = [&](std::string s) { out.faults.push_back(std::move(s)); };
  // Taken before this check reads the ledger itself.
  const Recorded seen = ledgerRecord(ledger);

  // Null means nothing was recorded at this index. The maps then stay empty, and the checks below
  // report whatever was read or changed.
  const ec::BalIndexLists* lists = builder.lists(kIndex);
  std::vector<eth::Address> listed;
  std::map<eth::Address, std::vector<std::pair<UInt256, const ec::BalSlotRec*>>> listedSlots;
  std::map<eth::Address, UInt256> balances;
  std::map<eth::Address, uint64_t> nonces;
  std::map<eth::Address, Bytes> codes;
  if (lists != nullptr) {
    // The position in this sequence is the local id used by the other lists, so listed must keep
    // its order and any duplicates.
    for (const eth::Address& a : lists->accounts) listed.push_back(a);
    auto addressOf = [&](ec::LocalAccountId id) { return listed.at(static_cast<size_t>(id)); };
    for (const auto& b : lists->balances)
      if (!balances.emplace(addressOf(b.id), b.value).second) fault("two balance changes of " + hexOf(addressOf(b.id)));
    for (const auto& n : lists->nonces)
      if (!nonces.emplace(addressOf(n.id), n.value).second) fault("two nonce changes of " + hexOf(addressOf(n.id)));
    // Code bytes share one buffer: offset 10 and len 3 select bytes 10 to 12.
    for (const auto& c : lists->codes)
      codes[addressOf(c.id)] = Bytes(lists->codeBytes.begin() + c.offset, lists->codeBytes.begin() + c.offset + c.len);
    // Keeps pointers into the builder's slot records, so the builder must not change while this
    // comparison runs.
    for (const auto& s : lists->slots) listedSlots[addressOf(s.id)].emplace_back(s.slot, &s);
  }
  out.accounts = listed.size();
  for (const auto& [a, s] : listedSlots) out.slots += s.size();

  // Accounts: the same set, in the same first-touch order.
  const std::set<eth::Address> listedSet(listed.begin(), listed.end());
  const std::set<eth::Address> seenSet(seen.accounts.begin(), seen.accounts.end());
  if (listedSet.size() != listed.size()) fault("an account is listed twice");
  const eth::Address& coinbase = vm.blockCtx.coinbase;
  // The coinbase is excused only when it is the last account read; if another account was first
  // read after it, it must be listed.
  for (const eth::Address& a : seen.accounts) {
    // The fee payment reads the coinbase last, after the tracker closed.
    const bool onlyPaid = a == coinbase && a == seen.accounts.back();
    if (!listedSet.contains(a) && !onlyPaid) fault("read but not listed: " + hexOf(a));
  }
  for (const eth::Address& a : listed)
    if (!seenSet.contains(a)) fault("listed but never read: " + hexOf(a));
  // Both sides are cut to their common accounts, so an account missing from one side, already
  // reported above, does not also cause an order fault.
  if (restrictTo(seen.accounts, listedSet) != restrictTo(listed, seenSet)) fault("accounts not in first-read order");

  // Slots: per account, the same set in the same first-touch order.
  for (const auto& [a, slots] : seen.slots) {
    std::vector<UInt256> mine;
    // Indexing the map creates an empty entry for an account with no listed slots, which is why
    // the next loop skips empty entries.
    for (const auto& [slot, rec] : listedSlots[a]) mine.push_back(slot);
    if (mine != slots) fault("slots of " + hexOf(a) + " differ from the slots read, or their order does");
  }
  for (const auto& [a, slots] : listedSlots)
    if (!slots.empty() && !seen.slots.contains(a)) fault("slots listed for " + hexOf(a) + " but none read");

  // Values against the pre-state and the ledger after the transaction.
  const UInt256 fee = UInt256{outcome.call.gasUsed} * priorityFeePerGas(tx, vm.blockCtx.baseFeePerGas);
  for (const eth::Address& a : listed) {
    const Account* before = preAccount(t.pre, a);
    const UInt256 preBalance = before ? before->balance : UInt256{};
    const uint64_t preNonce = before ? before->nonce : 0;
    const Bytes preCode = before ? before->code : Bytes{};
    UInt256 postBalance = ledger.getBalance(a);
    // Takes the runner's fee payment back out, leaving the balance as the tracker could see it: at
    // 21000 gas and 3 per gas, 63000 less.
    if (a == coinbase) postBalance -= fee;
    const uint64_t postNonce = ledger.getNonce(a);
    const ec::CodeBytesRef code = ledger.getCode(a);
    const Bytes postCode = code ? code->bytes : Bytes{};
    const bool gone = destroyedInTransaction(ledger, a);

    auto it = balances.find(a);
    // Balances are compared for self-destructed accounts too, unlike nonces and code. An entry is
    // wanted exactly when the balance at the end differs from the one at the start.
    if (preBalance != postBalance) {
      if (it == balances.end()) fault("balance change of " + hexOf(a) + " missing");
      else if (it->second != postBalance)
        fault("balance of " + hexOf(a) + " listed as " + hexOf(it->second) + ", is " + hexOf(postBalance));
    } else if (it != balances.end()) {
      fault("unchanged balance of " + hexOf(a) + " listed as a change");
    }
    auto nt = nonces.find(a);
    if (preNonce != postNonce && !gone) {
      if (nt == nonces.end()) fault("nonce change of " + hexOf(a) + " missing");
      else if (nt->second != postNonce)
        fault("nonce of " + hexOf(a) + " listed as " + std::to_string(nt->second) + ", is " +
              std::to_string(postNonce));
    } else if (nt != nonces.end()) {
      fault("nonce of " + hexOf(a) + " listed though unchanged or self-destructed");
    }
    auto ct = codes.find(a);
    if (preCode != postCode && !gone) {
      if (ct == codes.end()) fault("code change of " + hexOf(a) + " missing");
      else if (ct->second != postCode) fault("code of " + hexOf(a) + " listed wrong");
    } else if (ct != codes.end()) {
      fault("code of " + hexOf(a) + " listed though unchanged or self-destructed");
    }

    if (gone) continue;  // its slots go with it at the end of the transaction
    for (const auto& [slot, rec] : listedSlots[a]) {
      // Stays zero when the account or the slot is absent from the pre-state, as unset storage
      // reads as zero.
      UInt256 preValue;
      if (before) {
        if (auto s = before->storage.find(slot); s != before->storage.end()) preValue = s->second;
      }
      const UInt256 postValue = ledger.getStorage(a, slot);
      if (preValue != postValue) {
        // Only the net change counts: a slot going 0, 5, 0 must be listed as read, while one
        // ending at 5 must be listed as written with value 5.
        if (!rec->written) fault("slot " + hexOf(slot) + " of " + hexOf(a) + " changed but listed as read");
        else if (rec->value != postValue)
          fault("slot " + hexOf(slot) + " of " + hexOf(a) + " listed with a wrong value");
      } else if (rec->written) {
        fault("slot " + hexOf(slot) + " of " + hexOf(a) + " unchanged but listed as written");
      }
    }
  }
}

// The ledger of the pre-state, recording every account and slot it is
// asked for from here on.
ec::LedgerRef recordingLedger(const ec::Ledger& from, const WorldState& pre) {
  ec::LedgerRef l = ec::Ledger::init(from.txFrame(), false, true, false);
  for (const auto& [address, acc] : pre) {
    // Loads the pre-state as already fetched data, so execution on the new ledger starts from the
    // same accounts, code and storage.
    l->setFetchedAccount(address, acc.nonce, acc.balance);
    if (!acc.code.empty()) l->setFetchedCode(address, acc.code);
    for (const auto& [slot, value] : acc.storage) l->setFetchedStorage(address, slot, value);
  }
  // Must come after the loading: any key logged while seeding would otherwise look like a read by
  // the transaction.
  l->clearWitnessKeys();
  return l;
}

}  // namespace

// ran stays false when the transaction cannot be built or is found invalid, so an empty fault list
// means agreement only if ran is true.
BalCheckResult checkAccessList(const StateTest& t, const PostCase& c, ec::HardFork fork) {
  BalCheckResult out;
  const BuiltTx built = buildTransaction(t, c);
  if (!built.invalid.empty()) return out;
  // Shared between the tracker, which fills it during execution, and the comparison afterwards.
  auto builder = std::make_shared<ec::BlockAccessListBuilder>();
  Hooks hooks;
  hooks.beforeExecution = [&](ec::BaseVMState& vm) {
    // The ledger has to be replaced before the tracker is made, because the tracker is built on a
    // read-only view of vm.ledger.
    vm.ledger = recordingLedger(*vm.ledger, t.pre);
    vm.balTracker = std::make_shared<ec::BlockAccessListTracker>(ec::ReadOnlyLedger(vm.ledger), builder);
    vm.balTracker->setBlockAccessIndex(kIndex);
  };
  hooks.afterExecution = [&](ec::BaseVMState& vm, const TxOutcome& outcome) {
    if (!outcome.invalid.empty()) return;
    out.ran = true;
    // A call frame still pending means that its opening was not matched by a commit or rollback by
    // the end of the transaction.
    if (vm.balTracker->hasPendingCallFrame()) out.faults.push_back("the transaction left a tracker call frame open");
    compare(t, built.tx, vm, outcome, *builder, out);
  };
  (void)runCase(t, c, fork, hooks);
  return out;
}

}  // namespace state_test
