/*
 * Loads accounts on first use, changes them in place and can take the changes back. An account
 * comes from the cache, the database frame or the overlay through lookUpAccount. The setters used
 * by execution keep one order: find the account, journal its old state, mark it dirty, then change
 * it; the setFetched methods skip the journal because they replace the committed state. Save
 * points mark positions in the shared journal and warm set, so commit folds a frame's sets into
 * its parent, while rollback undoes entries back to the mark.
 */
#include "execution_chain/db/ledger.hpp"

#include <cstring>

#include "eth/trie/ordered_trie.hpp"
#include "execution_chain/utils/mergeutils.hpp"
#include "strelko/log.hpp"

namespace execution_chain {

size_t WitnessKeyHash::operator()(const WitnessKey& k) const noexcept {
  // The 20 address bytes fill two words and half of the third, whose rest stays zero. A storage
  // key goes through one more mix, even for slot 0.
  uint64_t w[3] = {0, 0, 0};
  std::memcpy(w, k.address.data.data(), 20);
  uint64_t h = utils::mix64(w[0] ^ utils::mix64(w[1] ^ utils::mix64(w[2])));
  if (k.slot.isSome()) h = utils::mix64(h ^ uint256::hashOf(k.slot.value()));
  return static_cast<size_t>(h);
}

Address ripemdAddress() noexcept {
  Address a;
  a[19] = 3;
  return a;
}

Ledger::Ledger(CoreDbTxRef frame, bool storeSlotHash, bool collectWitness, bool stateless)
    : txFrame_(std::move(frame)),
      storeSlotHash_(storeSlotHash),
      collectWitness_(collectWitness),
      stateless_(stateless) {}

// Opens the root save point at once, so the first frame has a parent to commit into. The root has
// none and would fail requireCurrentChild.
LedgerRef Ledger::init(CoreDbTxRef frame, bool storeSlotHash, bool collectWitness, bool stateless) {
  LedgerRef l(new Ledger(std::move(frame), storeSlotHash, collectWitness, stateless));
  (void)l->beginSavePoint();
  return l;
}

// ---- save points ------------------------------------------------------------------

LedgerSpRef Ledger::beginSavePoint() {
  LedgerSpRef sp;
  while (!sp && !spareSavePoints_.empty()) {
    LedgerSpRef spare = std::move(spareSavePoints_.back());
    spareSavePoints_.pop_back();
    // A spare that somebody still holds is dropped, since refilling it would change the save point
    // under its holder.
    if (spare.use_count() == 1) sp = std::move(spare);
  }
  if (!sp) sp = std::make_shared<LedgerSavePoint>();
  sp->parentSavePoint = savePoint_;
  sp->journalIndex = journal_.size();
  sp->warmMark = warm_.mark();
  savePoint_ = sp;
  return sp;
}

void Ledger::requireCurrentChild(const LedgerSpRef& sp) const {
  SVP_ASSERT(savePoint_ == sp && sp && sp->parentSavePoint,
             "ledger.savePoint == savePoint and not savePoint.parentSavePoint.isNil");
}

// The journal and warm set keep their entries, so an outer rollback still undoes a committed
// frame: with the parent begun at journal length 3 and the child at 5, the parent's rollback cuts
// to 3 and takes the child's entries along.
void Ledger::commit(const LedgerSpRef& sp) {
  requireCurrentChild(sp);
  LedgerSavePoint& parent = *sp->parentSavePoint;
  savePoint_ = sp->parentSavePoint;
  mergeAndReset(parent.selfDestruct, sp->selfDestruct);
  mergeAndReset(parent.writtenCode, sp->writtenCode);
  // Pending code climbs one level per commit and enters the code cache only when the parent is the
  // root; a rollback on the way discards it.
  if (parent.parentSavePoint) {
    mergeAndReset(parent.pendingCode, sp->pendingCode);
  } else {
    for (auto& [hash, code] : sp->pendingCode) code_.put(hash, code);
    sp->pendingCode.clear();
  }
  sp->parentSavePoint = nullptr;
  keepSpare(sp);
}

// As a fresh save point, keeping the tables' storage (most frames leave them empty).
void Ledger::resetSavePoint(LedgerSavePoint& sp) {
  sp.parentSavePoint = nullptr;
  sp.journalIndex = 0;
  sp.warmMark = 0;
  if (!sp.selfDestruct.empty()) sp.selfDestruct.clear();
  if (!sp.pendingCode.empty()) sp.pendingCode.clear();
  if (!sp.writtenCode.empty()) sp.writtenCode.clear();
}

void Ledger::keepSpare(const LedgerSpRef& sp) {
  constexpr size_t kept = 16;
  if (spareSavePoints_.size() < kept) spareSavePoints_.push_back(sp);
}

AccountObj& Ledger::cachedAccount(const Address& a) {
  auto it = cache_.find(a);
  SVP_ASSERT(it != cache_.end() && it->second, "journal entry for an account missing from the cache");
  return *it->second;
}

void Ledger::rollback(const LedgerSpRef& sp) {
  requireCurrentChild(sp);
  // The loop below may free the account this pointer refers to.
  lastAccount_ = nullptr;
  // Newest first, so the oldest value is applied last: a balance going 5, 7, 9 left entries 5 and
  // 7, and undoing sets 7, then 5.
  while (journal_.size() > sp->journalIndex) {
    JournalEntry e = std::move(journal_.back());
    journal_.popBack();
    const bool wasDirty = e.flags.has(AccountFlag::Dirty);
    // Loads are journaled as Create too, ahead of the account's other entries. Those are undone by
    // now, so the account can leave the cache and the next look-up reads it afresh.
    if (e.kind == JournalKind::Create) {
      if (!wasDirty) dirty_.erase(e.address);
      cache_.erase(e.address);
      continue;
    }
    AccountObj& acc = cachedAccount(e.address);
    // Flags without Dirty mean this change put the account into dirty_; otherwise an earlier
    // change still needs it there.
    if (!wasDirty) dirty_.erase(e.address);
    switch (e.kind) {
      case JournalKind::Balance: acc.statement.balance = e.balance(); break;
      case JournalKind::Nonce: acc.statement.nonce = e.nonce(); break;
      case JournalKind::Code:
        acc.statement.codeHash = e.codeHash();
        acc.code = std::move(e.code);
        break;
      case JournalKind::Storage: acc.overlayStorage.insertOrAssign(e.slot(), e.value()); break;
      case JournalKind::NoStorage: acc.overlayStorage.erase(e.slot()); break;
      case JournalKind::Flags:
      case JournalKind::Create: break;
    }
    acc.flags = e.flags;
  }
  warm_.undoTo(sp->warmMark);
  savePoint_ = sp->parentSavePoint;
  resetSavePoint(*sp);
  keepSpare(sp);
}

// Undoes no account entry by entry: accounts are dropped whole and later look-ups load them from
// the frame again. Witness keys, cached code and block hashes stay.
void Ledger::dispose(const LedgerSpRef& sp) {
  warm_.undoTo(sp->warmMark);
  savePoint_ = sp->parentSavePoint;
  resetSavePoint(*sp);
  dirty_.clear();
  cache_.clear();
  journal_.clear();
  lastAccount_ = nullptr;
}

// ---- accounts -----------------------------------------------------------------------

AccountRef Ledger::getAccount(const Address& a, bool shouldCreate) {
  if (accountPtr(a, shouldCreate) == nullptr) return nullptr;
  return cache_.find(a)->second;
}

AccountObj* Ledger::lookUpAccount(const Address& a, bool shouldCreate) {
  // Recorded before the look-up, so absent accounts are witnessed too; a value already true from a
  // code read is kept.
  if (collectWitness_) witnessKeys_.addIfAbsent(WitnessKey{a, results::none()}, false);
  if (auto it = cache_.find(a); it != cache_.end() && it->second) {
    lastAddress_ = a;
    lastAccount_ = it->second.get();
    return lastAccount_;
  }
  const Hash32 accPath = eth::keccak256(a.span());
  AccountRef acc;
  auto rc = fetchAccount(txFrame_, accPath);
  // A failed fetch leaves acc nil, as for an absent account; just the two unresolved-path errors
  // also log a warning.
  if (rc.isOk()) {
    acc = std::make_shared<AccountObj>();
    acc->accPath = accPath;
    acc->statement = rc.value();
    acc->originalStatement = rc.value();
  } else if (rc.error().isZivovi && (rc.error().aErr == ZivoviError::HikeBranchUnresolvedEdge ||
                                     rc.error().aErr == ZivoviError::HikeDanglingEdge)) {
    const std::string addr = eth::to0xHex(a.span());
    const std::string err = toText(rc.error());
    SVP_WARN("Witness missing an internal trie node required to resolve account", topics = "ledger", ("address", addr),
             ("error", err));
  }
  if (balOverlay_.isSome() && balOverlay_.value().hasAccount(a)) applyBalOverlay(a, accPath, acc);
  if (!acc) {
    // Absence is not cached, so a repeated read asks the database again.
    if (!shouldCreate) return nullptr;
    acc = std::make_shared<AccountObj>();
    acc->accPath = accPath;
    acc->flags.incl(AccountFlag::IsNew);
    acc->originalStatement = acc->statement;
  }
  cache_.emplace(a, acc);
  JournalEntry e;
  e.address = a;
  e.flags = acc->flags;
  e.kind = JournalKind::Create;
  journal_.pushBack(std::move(e));
  lastAddress_ = a;
  lastAccount_ = acc.get();
  return lastAccount_;
}

void Ledger::applyBalOverlay(const Address& a, const Hash32& accPath, AccountRef& acc) {
  BalAccountView v = balOverlay_.value().getAccount(a);
  if (!acc) {
    acc = std::make_shared<AccountObj>();
    acc->accPath = accPath;
  }
  if (v.balance.isSome()) acc->statement.balance = v.balance.value();
  if (v.nonce.isSome()) acc->statement.nonce = v.nonce.value();
  if (v.code.isSome()) {
    std::vector<uint8_t>& code = v.code.value();
    // The hash must be taken before the move below empties the bytes.
    acc->statement.codeHash = code.empty() ? eth::EMPTY_KECCAK256_DIGEST : eth::keccak256(code);
    acc->code = std::make_shared<CodeBytes>(std::move(code), false);
    acc->flags.incl(AccountFlag::CodeChanged);
  }
  if (isEmpty(acc->statement)) {
    acc = nullptr;
    return;
  }
  acc->originalStatement = acc->statement;
  acc->originalCode = acc->code;
}

bool Ledger::isEmpty(const ZivoviAccount& acc) noexcept {
  // Storage plays no part: stored slots alone do not make an account non-empty.
  return acc.nonce == 0 && uint256::isZero(acc.balance) && acc.codeHash == eth::EMPTY_KECCAK256_DIGEST;
}

bool Ledger::isAccountEmpty(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  return !acc || isEmpty(acc->statement);
}

bool Ledger::originalAccountEmpty(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  return !acc || isEmpty(acc->originalStatement);
}

uint64_t Ledger::getNonce(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  return acc ? acc->statement.nonce : 0;
}

UInt256 Ledger::getBalance(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  return acc ? acc->statement.balance : UInt256{};
}

// The flag and membership in dirty_ change together. Callers journal first, because an entry that
// already carried Dirty would make rollback leave the account in dirty_.
void Ledger::markDirty(const Address& a, AccountObj& acc) {
  if (acc.flags.has(AccountFlag::Dirty)) return;
  dirty_.emplace(a, cache_.at(a));
  acc.flags.incl(AccountFlag::Dirty);
}

void Ledger::journalSimple(const Address& a, const AccountObj& acc, JournalKind kind) {
  JournalEntry e;
  e.address = a;
  e.flags = acc.flags;
  e.kind = kind;
  switch (kind) {
    case JournalKind::Balance: e.a = acc.statement.balance; break;
    case JournalKind::Nonce: e.a = acc.statement.nonce; break;
    case JournalKind::Code:
      e.setCodeHash(acc.statement.codeHash);
      e.code = acc.code;
      break;
    default: break;
  }
  journal_.pushBack(std::move(e));
}

void Ledger::setNonce(const Address& a, uint64_t nonce) {
  AccountObj* acc = accountPtr(a, true);
  // An equal nonce leaves no entry or dirty mark, though the look-up has already put an absent
  // account into the cache.
  if (acc->statement.nonce == nonce) return;
  journalSimple(a, *acc, JournalKind::Nonce);
  markDirty(a, *acc);
  acc->statement.nonce = nonce;
  acc->flags.incl(AccountFlag::StatementChanged);
}

void Ledger::incNonce(const Address& a) {
  AccountObj* acc = accountPtr(a, true);
  journalSimple(a, *acc, JournalKind::Nonce);
  markDirty(a, *acc);
  acc->flags.incl(AccountFlag::StatementChanged);
  acc->statement.nonce += 1;  // wraps to 0 after 2^64 - 1
}

void Ledger::setBalance(const Address& a, const UInt256& balance) {
  AccountObj* acc = accountPtr(a, true);
  if (acc->statement.balance == balance) return;
  journalSimple(a, *acc, JournalKind::Balance);
  markDirty(a, *acc);
  acc->flags.incl(AccountFlag::StatementChanged);
  acc->statement.balance = balance;
}

void Ledger::setFetchedAccount(const Address& a, uint64_t nonce, const UInt256& balance, const Hash32& storageRoot) {
  AccountObj* acc = accountPtr(a, true);
  acc->provedStorage = storageRoot != Hash32{} && storageRoot != eth::emptyRoot;
  acc->statement.nonce = nonce;
  acc->statement.balance = balance;
  acc->originalStatement.nonce = nonce;
  acc->originalStatement.balance = balance;
  // While IsNew is set, originalStorageValue answers zero without looking at txStorage, which
  // would hide fetched slots.
  acc->flags.excl(AccountFlag::IsNew);
}

void Ledger::setFetchedStorage(const Address& a, const UInt256& slot, const UInt256& value) {
  AccountObj* acc = accountPtr(a, true);
  // getStorage looks in overlayStorage first, so a value left there would hide the fetched one.
  acc->overlayStorage.erase(slot);
  acc->txStorage.insertOrAssign(slot, value);
}

void Ledger::setFetchedCode(const Address& a, std::span<const uint8_t> code) {
  AccountObj* acc = accountPtr(a, true);
  const Hash32 hash = code.empty() ? eth::EMPTY_KECCAK256_DIGEST : eth::keccak256(code);
  acc->statement.codeHash = hash;
  acc->originalStatement.codeHash = hash;
  acc->code =
      code.empty() ? nullptr : std::make_shared<CodeBytes>(std::vector<uint8_t>(code.begin(), code.end()), true);
  acc->originalCode = acc->code;
  acc->flags.excl(AccountFlag::IsNew);
}

void Ledger::addBalance(const Address& a, const UInt256& delta, bool touchEmpty) {
  if (!uint256::isZero(delta)) {
    AccountObj* acc = accountPtr(a, true);
    journalSimple(a, *acc, JournalKind::Balance);
    markDirty(a, *acc);
    acc->flags.incl(AccountFlag::StatementChanged);
    acc->statement.balance += delta;
    return;
  }
  if (!touchEmpty) {
    // Changes no account; the look-up is made for the witness key and the database read it causes.
    if (collectWitness_ || stateless_) (void)accountPtr(a, false);
    return;
  }
  AccountObj* acc = accountPtr(a, true);
  if (isEmpty(acc->statement)) {
    // A touch changes no value, so the entry holds only flags, enough for rollback to take the
    // dirty mark back.
    journalSimple(a, *acc, JournalKind::Flags);
    markDirty(a, *acc);
  }
}

void Ledger::subBalance(const Address& a, const UInt256& delta) {
  if (uint256::isZero(delta)) return;
  AccountObj* acc = accountPtr(a, true);
  journalSimple(a, *acc, JournalKind::Balance);
  markDirty(a, *acc);
  acc->flags.incl(AccountFlag::StatementChanged);
  acc->statement.balance -= delta;
}

// Erases no slot: NewlyCreated makes originalStorageValue answer zero for slots missing from
// overlayStorage, while overlay values stay readable. selfDestruct6780 and selfDestruct8246 test
// the same flag.
void Ledger::clearStorage(const Address& a) {
  AccountObj* acc = accountPtr(a, true);
  journalSimple(a, *acc, JournalKind::Flags);
  markDirty(a, *acc);
  acc->flags.incl(AccountFlag::NewlyCreated);
}

void Ledger::selfDestruct(const Address& a) {
  if (AccountObj* acc = accountPtr(a, false)) {
    // One Balance entry covers both changes below, since rollback restores the balance and the
    // flags from it.
    journalSimple(a, *acc, JournalKind::Balance);
    markDirty(a, *acc);
    acc->statement.balance = UInt256{};
    acc->flags.incl(AccountFlag::SelfDestructed);
  }
  // Added even when the account is absent; commit passes the set to the parent and rollback clears
  // it.
  savePoint_->selfDestruct.insert(a);
}

void Ledger::selfDestruct6780(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc && acc->flags.has(AccountFlag::NewlyCreated)) selfDestruct(a);
}

// Sets only its own flag: the balance stays, and the address does not enter the set that
// selfDestructLen counts.
void Ledger::selfDestruct8246(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (!acc || !acc->flags.has(AccountFlag::NewlyCreated)) return;
  journalSimple(a, *acc, JournalKind::Flags);
  markDirty(a, *acc);
  acc->flags.incl(AccountFlag::SelfDestructed8246);
}

// Marks address 0x03 dirty, with no value changed, if it is held as an empty account. The mark is
// journaled, so one meant to outlast a frame's rollback has to be made after it.
void Ledger::ripemdSpecial() {
  const Address a = ripemdAddress();
  AccountObj* acc = accountPtr(a, false);
  if (!acc || !isEmpty(acc->statement)) return;
  journalSimple(a, *acc, JournalKind::Flags);
  markDirty(a, *acc);
}

}  // namespace execution_chain
