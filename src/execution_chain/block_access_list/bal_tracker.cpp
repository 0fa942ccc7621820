/*
 * Turns notifications from a running transaction into its net changes. A change to a balance,
 * nonce, code or slot finds or creates an entry, keeps the value from before the first change, and
 * journals the state it overwrites; a frame is just the journal length at its start. Rolling back
 * an inner frame undoes its part of the journal, while committing one leaves that part to the
 * parent. The outermost commit passes what remains to the builder and empties the transaction
 * state.
 */
#include "execution_chain/block_access_list/bal_tracker.hpp"

#include "eth/keccak/keccak.hpp"

namespace execution_chain {

uint64_t SlotKeyHash::operator()(const SlotKey& k) const noexcept {
  uint64_t h = eth::hashOf(k.address);
  for (uint64_t w : k.slot.limbs) h = utils::hashCombine(h, w);
  return utils::hashFinish(h);
}

BlockAccessListTracker::BlockAccessListTracker(ReadOnlyLedger ledger, std::shared_ptr<BlockAccessListBuilder> builder)
    : ledger_(std::move(ledger)), builder_(std::move(builder)) {
  // Tests the member, because the parameter has already been moved from.
  if (!builder_) {
    builder_ = std::make_shared<BlockAccessListBuilder>();
    builderOwner_ = true;
  }
  SVP_ASSERT(builder_ != nullptr, "not tracker.builder.isNil()");
}

void BlockAccessListTracker::requireFrame() const { SVP_ASSERT(!frames_.empty(), "tracker.hasPendingCallFrame()"); }

// Returns an index and not a reference, since adding another entry can reallocate the table. An
// inner rollback removes no entries, so an account touched in a reverted frame is still reported.
int32_t BlockAccessListTracker::accountEntry(const Address& a) {
  requireFrame();
  if (lastAccount_ >= 0 && accounts_.entries()[static_cast<size_t>(lastAccount_)].address == a) return lastAccount_;
  lastAccount_ = accounts_.getOrAdd(a, [&] {
    BalAccountEntry e;
    e.address = a;
    return e;
  });
  return lastAccount_;
}

int32_t BlockAccessListTracker::storageEntry(const Address& a, const UInt256& slot) {
  requireFrame();
  const SlotKey k{a, slot};
  if (lastStorage_ >= 0 && storage_.entries()[static_cast<size_t>(lastStorage_)].slotKey == k) return lastStorage_;
  // Guarantees that a slot entry has an account entry, whose index recordTransaction needs to work
  // out the builder id.
  const int32_t acc = accountEntry(a);
  lastStorage_ = storage_.getOrAdd(k, [&] {
    BalStorageEntry e;
    e.slotKey = k;
    e.account = acc;
    return e;
  });
  return lastStorage_;
}

// Keeps at most one undo entry per field and frame; last is the field's newest journal position.
// With frames starting at 0 and 5 and last = 3, a write in the inner frame is journaled, say at 7
// with prevLast 3, and the next one there is skipped because 7 >= 5. Callers must pass the old
// values, before they overwrite the field.
void BlockAccessListTracker::recordOnce(int32_t& last, BalJournalEntry entry) {
  requireFrame();
  if (last >= frames_.back()) return;  // already journaled in this call frame
  entry.prevLast = last;
  journal_.push_back(entry);
  last = static_cast<int32_t>(journal_.size() - 1);
}

void BlockAccessListTracker::trackAddressAccess(const Address& a) { (void)accountEntry(a); }

void BlockAccessListTracker::trackStorageRead(const Address& a, const UInt256& slot) {
  // The flag is not journaled, so a read stays on record when its frame is rolled back.
  storage_.entries()[static_cast<size_t>(storageEntry(a, slot))].read = true;
}

void BlockAccessListTracker::trackStorageWrite(const Address& a, const UInt256& slot, const UInt256& value) {
  const int32_t i = storageEntry(a, slot);
  BalStorageEntry& s = storage_.entries()[static_cast<size_t>(i)];
  // post means nothing until written is set, so a first write is never skipped here, whatever its
  // value.
  if (s.written && s.post == value) return;
  // Fetched at the first write only and kept across inner rollbacks, so reduceChanges compares
  // against the value from before the transaction's first write.
  if (!s.preKnown) {
    s.pre = ledger_.getStorage(a, slot);
    s.preKnown = true;
  }
  recordOnce(
      s.lastJournal,
      {.idx = i, .kind = BalJournalKind::jStorageWrite, .prevWritten = s.written, .prev = s.post, .prevNonce = 0});
  s.post = value;
  s.written = true;
}

void BlockAccessListTracker::trackBalanceChange(const Address& a, const UInt256& newBalance, const Opt<UInt256>& prev) {
  const int32_t i = accountEntry(a);
  BalAccountEntry& e = accounts_.entries()[static_cast<size_t>(i)];
  if (e.balanceWritten && e.postBalance == newBalance) return;
  // prev spares a ledger lookup and counts only at the first change; later calls ignore it, so
  // preBalance keeps its original value.
  if (!e.preBalanceKnown) {
    e.preBalance = prev.isSome() ? prev.value() : ledger_.getBalance(a);
    e.preBalanceKnown = true;
  }
  recordOnce(e.lastBalanceJournal, {.idx = i,
                                    .kind = BalJournalKind::jBalance,
                                    .prevWritten = e.balanceWritten,
                                    .prev = e.postBalance,
                                    .prevNonce = 0});
  e.postBalance = newBalance;
  e.balanceWritten = true;
}

void BlockAccessListTracker::trackAddBalanceChange(const Address& a, const UInt256& delta) {
  // Adding zero changes no balance but still touches the account, so the access alone is recorded.
  if (uint256::isZero(delta)) {
    trackAddressAccess(a);
    return;
  }
  const UInt256 b = ledger_.getBalance(a);
  trackBalanceChange(a, b + delta, results::ok(b));
}

void BlockAccessListTracker::trackSubBalanceChange(const Address& a, const UInt256& delta) {
  // Subtracting zero records nothing, not even an access.
  if (uint256::isZero(delta)) return;
  const UInt256 b = ledger_.getBalance(a);
  trackBalanceChange(a, b - delta, results::ok(b));
}

void BlockAccessListTracker::trackNonceChange(const Address& a, uint64_t newNonce, const Opt<uint64_t>& current) {
  const int32_t i = accountEntry(a);
  BalAccountEntry& e = accounts_.entries()[static_cast<size_t>(i)];
  if (e.nonceWritten && e.postNonce == newNonce) return;
  if (!e.preNonceKnown) {
    e.preNonce = current.isSome() ? current.value() : ledger_.getNonce(a);
    e.preNonceKnown = true;
  }
  recordOnce(
      e.lastNonceJournal,
      {.idx = i, .kind = BalJournalKind::jNonce, .prevWritten = e.nonceWritten, .prev = {}, .prevNonce = e.postNonce});
  e.postNonce = newNonce;
  e.nonceWritten = true;
}

void BlockAccessListTracker::trackIncNonceChange(const Address& a) {
  const uint64_t n = ledger_.getNonce(a);
  trackNonceChange(a, n + 1, results::ok(n));
}

void BlockAccessListTracker::trackCodeChange(const Address& a, std::span<const uint8_t> code) {
  (void)code;  // the new code is read from the ledger when the transaction is recorded
  const int32_t i = accountEntry(a);
  BalAccountEntry& e = accounts_.entries()[static_cast<size_t>(i)];
  // The hash is saved once per transaction, and preCode holds its position in codeHashes_. An
  // absent or empty account gets the digest of empty code, so giving it empty code later compares
  // as unchanged.
  if (e.preCode < 0) {
    e.preCode = static_cast<int32_t>(codeHashes_.size());
    const bool empty = !ledger_.accountExists(a) || ledger_.isAccountEmpty(a);
    codeHashes_.push_back(empty ? eth::EMPTY_KECCAK256_DIGEST : ledger_.getCodeHash(a));
  }
  recordOnce(e.lastCodeJournal,
             {.idx = i, .kind = BalJournalKind::jCode, .prevWritten = e.codeWritten, .prev = {}, .prevNonce = 0});
  e.codeWritten = true;
}

void BlockAccessListTracker::trackInTransactionSelfDestruct(const Address& a) {
  const int32_t i = accountEntry(a);
  BalAccountEntry& e = accounts_.entries()[static_cast<size_t>(i)];
  // The flag can only go from false to true, so a single journal entry without a prevLast chain is
  // enough, and undoing it simply clears the flag.
  if (e.selfDestructed) return;
  e.selfDestructed = true;
  journal_.push_back({.idx = i,
                      .prevLast = -1,
                      .kind = BalJournalKind::jSelfDestruct,
                      .prevWritten = false,
                      .prev = {},
                      .prevNonce = 0});
}

// Journal entries from this position onwards belong to the new frame, including those of inner
// frames that commit into it.
void BlockAccessListTracker::beginCallFrame() { frames_.push_back(static_cast<int32_t>(journal_.size())); }

void BlockAccessListTracker::rollbackCallFrame() {
  requireFrame();
  // Rolling back the outermost frame drops the accesses too, and nothing reaches the builder.
  if (frames_.size() == 1) {
    clearTransaction();
    return;
  }
  const int32_t start = frames_.back();
  // Newest first, because a field can have several entries once inner frames have committed. If a
  // slot went from 1 to 2 here and to 3 in an inner frame, undoing restores 2 and then 1; the
  // other order would end at 2.
  for (int32_t j = static_cast<int32_t>(journal_.size()) - 1; j >= start; --j) {
    const BalJournalEntry& je = journal_[static_cast<size_t>(j)];
    if (je.kind == BalJournalKind::jStorageWrite) {
      BalStorageEntry& s = storage_.entries()[static_cast<size_t>(je.idx)];
      s.written = je.prevWritten;
      s.post = je.prev;
      // The reverted write still accessed the slot, so it is reported as a read.
      s.read = true;
      s.lastJournal = je.prevLast;
      continue;
    }
    BalAccountEntry& e = accounts_.entries()[static_cast<size_t>(je.idx)];
    switch (je.kind) {
      case BalJournalKind::jBalance:
        e.balanceWritten = je.prevWritten;
        e.postBalance = je.prev;
        e.lastBalanceJournal = je.prevLast;
        break;
      case BalJournalKind::jNonce:
        e.nonceWritten = je.prevWritten;
        e.postNonce = je.prevNonce;
        e.lastNonceJournal = je.prevLast;
        break;
      case BalJournalKind::jCode:
        e.codeWritten = je.prevWritten;
        e.lastCodeJournal = je.prevLast;
        break;
      case BalJournalKind::jSelfDestruct: e.selfDestructed = false; break;
      case BalJournalKind::jStorageWrite: break;
    }
  }
  journal_.resize(static_cast<size_t>(start));
  frames_.pop_back();
}

void BlockAccessListTracker::commitCallFrame() {
  requireFrame();
  // Popping the start is all an inner commit needs: the entries now lie in the parent's range and
  // are undone if the parent rolls back.
  if (frames_.size() > 1) {
    frames_.pop_back();
    return;
  }
  // The order matters: reducing needs codeHashes_, recording needs the reduced flags, and clearing
  // destroys both.
  reduceChanges();
  recordTransaction();
  clearTransaction();
}

void BlockAccessListTracker::reduceChanges() {
  for (BalAccountEntry& e : accounts_.entries()) {
    // Clearing both flags first also skips the nonce and code comparisons below.
    if (e.selfDestructed) {
      e.nonceWritten = false;
      e.codeWritten = false;
    }
    if (e.balanceWritten && e.preBalance == e.postBalance) e.balanceWritten = false;
    if (e.nonceWritten && e.preNonce == e.postNonce) e.nonceWritten = false;
    // codeWritten implies that preCode was set, so the lookup is in range. The new hash comes from
    // the ledger, which must hold the final code by the time of the outermost commit.
    if (e.codeWritten && codeHashes_[static_cast<size_t>(e.preCode)] == ledger_.getCodeHash(e.address))
      e.codeWritten = false;
  }
  for (BalStorageEntry& s : storage_.entries()) {
    // A slot that went from 5 to 7 and back to 5 has no net change, but it was accessed, so it
    // becomes a read.
    if (s.written && s.post == s.pre) {
      s.written = false;
      s.read = true;
    }
  }
}

void BlockAccessListTracker::recordTransaction() {
  const int64_t index = currentBlockAccessIndex_;
  // Read before any account is added, because an index can already hold accounts from an earlier
  // commit. Entry i then gets id base + i: with 4 accounts present, a slot whose account is 2
  // belongs to id 6.
  const auto base = static_cast<LocalAccountId>(builder_->accountCount(index));
  // Drops the kept list, so the next blockAccessList call includes this transaction.
  blockAccessList_ = results::none();
  const auto& accounts = accounts_.entries();
  for (size_t i = 0; i < accounts.size(); ++i) {
    const BalAccountEntry& e = accounts[i];
    // Added even when no flag is set, which is how a plain access gets into the list.
    const LocalAccountId id = builder_->addAccount(index, e.address);
    if (e.balanceWritten) builder_->addBalanceChange(index, id, e.postBalance);
    if (e.nonceWritten) builder_->addNonceChange(index, id, e.postNonce);
    if (e.codeWritten) {
      // A null code reference is recorded as a change to empty code.
      const CodeBytesRef code = ledger_.getCode(e.address);
      if (code) builder_->addCodeChange(index, id, code->bytes);
      else builder_->addCodeChange(index, id, {});
    }
  }
  for (const BalStorageEntry& s : storage_.entries()) {
    const LocalAccountId id = base + s.account;
    // A write takes precedence, so a slot both read and written is passed on once.
    if (s.written) builder_->addStorageWrite(index, id, s.slotKey.slot, s.post);
    else if (s.read) builder_->addStorageRead(index, id, s.slotKey.slot);
  }
}

// Leaves the builder, the block access index and the kept list alone. The cached positions must be
// reset with the tables, or the next lookup would index entries that no longer exist.
void BlockAccessListTracker::clearTransaction() {
  accounts_.truncate(0);
  storage_.truncate(0);
  lastAccount_ = -1;
  lastStorage_ = -1;
  journal_.clear();
  codeHashes_.clear();
  frames_.clear();
}

// The reference stays valid until the next outermost commit, which resets the kept list.
const eth::BlockAccessList& BlockAccessListTracker::blockAccessList() {
  if (blockAccessList_.isNone()) blockAccessList_ = results::ok(builder_->build());
  return blockAccessList_.value();
}

}  // namespace execution_chain
