// The ledger's code, storage, access-list and block-hash operations.
#include "eth/keccak/keccak.hpp"
#include "execution_chain/db/core_db/core_apps.hpp"
#include "execution_chain/db/ledger.hpp"
#include "strelko/log.hpp"

namespace execution_chain {

namespace {
// Built anew on each call, so no two callers share one mutable object.
CodeBytesRef emptyCode() { return std::make_shared<CodeBytes>(); }
}  // namespace

// ---- code -----------------------------------------------------------------------------

void Ledger::recordCodeWitness(const Address& a, const Hash32& codeHash) {
  // Code found in writtenCode was produced during this run, so the pre-state doesn't have to
  // supply it. The lookup comes after the cheap flag test because it walks the chain of save
  // points.
  if (!collectWitness_) return;
  if (writtenCode(codeHash).isSome()) return;  // written by this execution: nothing to prove
  // The key without a slot is the account's own entry. Its value true marks a code read, whereas
  // the slot entries made by recordSlotWitness carry false.
  witnessKeys_.set(WitnessKey{a, results::none()}, true);
}

// A read of the code of an account the state lacks is a code read all the
// same: a caller that fetches the state a run touched (the proxy's EVM,
// over an empty database) asks such an account's code with it, not only
// once its proof names some: the target of a call, not a balance read.
// Its size alone (EXTCODESIZE, most often asked of accounts without code)
// is not.
void Ledger::recordAbsentCodeWitness(const Address& a) {
  if (collectWitness_) witnessKeys_.set(WitnessKey{a, results::none()}, true);
}

// Records the code as read without loading its bytes. Unlike getCode, it records nothing for an
// account that doesn't exist.
void Ledger::witnessCode(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc != nullptr && acc->statement.codeHash != eth::EMPTY_KECCAK256_DIGEST)
    recordCodeWitness(a, acc->statement.codeHash);
}

// Walks from the current save point outwards through its parents, so the innermost entry wins.
// setCodeWithHash adds to these maps only while a witness is collected or the ledger is stateless.
Opt<CodeBytesRef> Ledger::writtenCode(const Hash32& codeHash) const {
  for (const LedgerSavePoint* sp = savePoint_.get(); sp != nullptr; sp = sp->parentSavePoint.get()) {
    if (auto it = sp->writtenCode.find(codeHash); it != sp->writtenCode.end()) return results::ok(it->second);
  }
  return results::none();
}

// Looks in code_ first and falls back to the save points, which can hold code set in this run that
// the database doesn't have yet.
Opt<CodeBytesRef> Ledger::cachedCode(const Hash32& codeHash) {
  if (auto hit = code_.get(codeHash); hit.isSome()) return hit;
  return writtenCode(codeHash);
}

// Reads code from the database and marks it persisted. A failed read is logged and answered with
// empty code, which isn't put into code_, so the failure isn't cached under that hash.
CodeBytesRef Ledger::loadCode(const Hash32& codeHash) {
  auto rc = getCodeByHash(txFrame_, codeHash);
  if (rc.isErr()) {
    const std::string hash = eth::to0xHex(codeHash.span());
    const std::string err = results::textOf(rc.error());
    SVP_WARN("getCodeByHash failed", topics = "ledger", ("codeHash", hash), ("error", err));
    return emptyCode();
  }
  auto code = std::make_shared<CodeBytes>(std::move(rc).value(), true);
  code_.put(codeHash, code);
  return code;
}

// Resolves code in three steps: the object kept on the account, then cachedCode, then the
// database. The result is kept in acc->code for the next call.
CodeBytesRef Ledger::getCode(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc == nullptr) recordAbsentCodeWitness(a);
  if (acc == nullptr || acc->statement.codeHash == eth::EMPTY_KECCAK256_DIGEST) return emptyCode();
  // Stands before the early return below so that a read served from acc->code is recorded too.
  recordCodeWitness(a, acc->statement.codeHash);
  if (acc->code) return acc->code;
  if (auto hit = cachedCode(acc->statement.codeHash); hit.isSome()) acc->code = hit.value();
  else acc->code = loadCode(acc->statement.codeHash);
  return acc->code;
}

// Same steps as getCode, but on originalStatement and with its own originalCode field.
// setCodeWithHash replaces statement.codeHash and code while leaving these two alone, so the
// earlier code stays readable after a change.
CodeBytesRef Ledger::getOriginalCode(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc == nullptr) recordAbsentCodeWitness(a);
  if (acc == nullptr || acc->originalStatement.codeHash == eth::EMPTY_KECCAK256_DIGEST) return emptyCode();
  recordCodeWitness(a, acc->originalStatement.codeHash);
  if (acc->originalCode) return acc->originalCode;
  if (auto hit = cachedCode(acc->originalStatement.codeHash); hit.isSome()) acc->originalCode = hit.value();
  else acc->originalCode = loadCode(acc->originalStatement.codeHash);
  return acc->originalCode;
}

// Avoids loading the code when nothing is cached: the length is then queried by hash and acc->code
// stays unset, so a later getCode still loads the bytes. An absent account gives 0 and leaves no
// witness entry.
int64_t Ledger::getCodeSize(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc == nullptr || acc->statement.codeHash == eth::EMPTY_KECCAK256_DIGEST) return 0;
  recordCodeWitness(a, acc->statement.codeHash);
  if (acc->code) return static_cast<int64_t>(acc->code->bytes.size());
  if (auto hit = cachedCode(acc->statement.codeHash); hit.isSome()) {
    acc->code = hit.value();
    return static_cast<int64_t>(acc->code->bytes.size());
  }
  auto rc = getCodeLenByHash(txFrame_, acc->statement.codeHash);
  if (rc.isErr()) {
    const std::string hash = eth::to0xHex(acc->statement.codeHash.span());
    const std::string err = results::textOf(rc.error());
    SVP_WARN("getCodeLenByHash failed", topics = "ledger", ("codeHash", hash), ("error", err));
    return 0;
  }
  return rc.value();
}

// An absent account and one without code both give the digest of empty input, so callers can't
// tell them apart by this result. No witness entry is made.
Hash32 Ledger::getCodeHash(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  return acc == nullptr ? eth::EMPTY_KECCAK256_DIGEST : acc->statement.codeHash;
}

// The span is copied inside the lambda, which setCodeWithHash calls only when the hash is new to
// the account and no cached object exists. Empty code takes the fixed digest and never reaches the
// copy.
void Ledger::setCode(const Address& a, std::span<const uint8_t> code) {
  const Hash32 hash = code.empty() ? eth::EMPTY_KECCAK256_DIGEST : eth::keccak256(code);
  setCodeWithHash(a, hash,
                  [&] { return std::make_shared<CodeBytes>(std::vector<uint8_t>(code.begin(), code.end()), false); });
}

// The hash must be the Keccak-256 digest of the code, since it is used as the cache key without
// being computed again. If an object with that hash is already cached, that one is used and the
// argument is dropped.
void Ledger::setCode(const Address& a, CodeBytesRef code, const Hash32& hash) {
  SVP_ASSERT(code && !code->bytes.empty(), "code non-empty");
  setCodeWithHash(a, hash, [&] { return std::move(code); });
}

// Shared body of both setCode overloads. makeCode is called at most once, and not at all when the
// hash is unchanged, empty or cached.
template <class MakeCode>
void Ledger::setCodeWithHash(const Address& a, const Hash32& hash, MakeCode&& makeCode) {
  AccountObj* acc = accountPtr(a, true);
  if (acc->statement.codeHash == hash) return;
  // Must come before the hash, code and flags change, so that the journal is given the account in
  // its old state.
  journalSimple(a, *acc, JournalKind::Code);
  markDirty(a, *acc);
  acc->statement.codeHash = hash;
  acc->flags.incl(AccountFlag::StatementChanged);
  if (hash == eth::EMPTY_KECCAK256_DIGEST) {
    // Empty code has no bytes to store, so CodeChanged is cleared even if an earlier call set it.
    // StatementChanged stays set because the hash itself is different.
    acc->flags.excl(AccountFlag::CodeChanged);
    acc->code = nullptr;
    return;
  }
  acc->flags.incl(AccountFlag::CodeChanged);
  // Reusing the cached object lets accounts with equal code share its bytes and any jumpdests
  // already worked out.
  auto hit = cachedCode(hash);
  acc->code = hit.isSome() ? hit.value() : makeCode();
  // Lets cachedCode find the code by hash, and lets recordCodeWitness see that this run wrote it.
  if (collectWitness_ || stateless_) savePoint_->writtenCode.insert_or_assign(hash, acc->code);
}

// Parks the code in the current save point's pendingCode instead of putting it into code_. A
// nested save point must be open, as the assertion fails on the outermost one.
void Ledger::cacheCodeOnCommit(const Hash32& codeHash, CodeBytesRef code) {
  SVP_ASSERT(savePoint_->parentSavePoint != nullptr, "not ledger.savePoint.parentSavePoint.isNil");
  savePoint_->pendingCode.insert_or_assign(codeHash, std::move(code));
}

// ---- storage ------------------------------------------------------------------------------

void Ledger::recordSlotWitness(const Address& a, const UInt256& slot) {
  if (collectWitness_) witnessKeys_.addIfAbsent(WitnessKey{a, results::ok(slot)}, false);
}

UInt256 Ledger::originalStorageValue(AccountObj& acc, const Address& a, const UInt256& slot) {
  return originalStorageValue(acc, a, slot, slotHash(slot));
}

// Finds the value in balOverlay_ if there is one and it knows the slot, otherwise in the database.
// The result, zero included, is kept in txStorage. slotHash is the table hash of the slot, not the
// Keccak key used for the database.
UInt256 Ledger::loadOriginalStorage(AccountObj& acc, const Address& a, const UInt256& slot, uint64_t slotHash) {
  if (balOverlay_.isSome()) {
    if (auto v = balOverlay_.value().getStorage(a, slot); v.isSome()) {
      *acc.txStorage.tryEmplaceHashed(slot, slotHash).first = v.value();
      return v.value();
    }
  }
  const auto slotBytes = uint256::toBytesBE(slot);
  const Hash32 slotKey = eth::keccak256(slotBytes);
  UInt256 value;
  auto rc = fetchSlot(txFrame_, acc.accPath, slotKey);
  // Every failure leaves the value at zero. The two unresolved-edge errors are logged as well,
  // while other errors pass silently.
  if (rc.isOk()) {
    value = rc.value();
  } else if (rc.error().isZivovi && (rc.error().aErr == ZivoviError::HikeBranchUnresolvedEdge ||
                                     rc.error().aErr == ZivoviError::HikeDanglingEdge)) {
    const std::string err = toText(rc.error());
    SVP_WARN("fetchSlot failed", topics = "ledger", ("error", err));
  }
  *acc.txStorage.tryEmplaceHashed(slot, slotHash).first = value;
  return value;
}

UInt256 Ledger::getCommittedStorage(const Address& a, const UInt256& slot) {
  AccountObj* acc = accountPtr(a, false);
  recordSlotWitness(a, slot);
  if (acc == nullptr) return UInt256{};
  return originalStorageValue(*acc, a, slot);
}

// Returns the current value and, on request, the original one with a single account lookup. Both
// are zero for an absent account. h must be the table hash of this slot.
Ledger::SlotValues Ledger::getStorageForWrite(const Address& a, const UInt256& slot, bool withOriginal, uint64_t h) {
  AccountObj* acc = accountPtr(a, false);
  recordSlotWitness(a, slot);
  SlotValues out;
  if (acc == nullptr) return out;
  if (const UInt256* v = acc->overlayStorage.findHashed(slot, h)) {
    out.current = *v;
    if (withOriginal) out.original = originalStorageValue(*acc, a, slot, h);
  } else {
    out.current = originalStorageValue(*acc, a, slot, h);
    // Without an overlay entry the slot is unchanged, so one lookup serves for both values.
    if (withOriginal) out.original = out.current;
  }
  return out;
}

// Keeps changed slots in overlayStorage and journals each real change. With 5 committed, writing 5
// leaves no trace; writing 7 journals NoStorage; writing 9 next journals Storage with the old
// value 7.
void Ledger::setStorage(const Address& a, const UInt256& slot, const UInt256& value, uint64_t h) {
  AccountObj* acc = accountPtr(a, true);
  auto [it, fresh] = acc->overlayStorage.tryEmplaceHashed(slot, h);
  recordSlotWitness(a, slot);
  if (fresh) {
    const UInt256 current = originalStorageValue(*acc, a, slot, h);
    if (current == value) {
      // The entry was inserted above just to probe the table. It has to go again, because
      // getStorageForWrite takes an entry's presence to mean that the slot has a value of its own.
      acc->overlayStorage.erase(slot);
      return;
    }
  } else if (*it == value) {
    return;
  }
  JournalEntry e;
  e.address = a;
  // Copied before StorageChanged is set below, so the entry holds the flags from before this
  // write.
  e.flags = acc->flags;
  e.a = slot;
  if (fresh) {
    e.kind = JournalKind::NoStorage;
  } else {
    e.kind = JournalKind::Storage;
    // Read before the slot is overwritten, as this is the value an undo needs.
    e.b = *it;
  }
  journal_.pushBack(std::move(e));
  markDirty(a, *acc);
  *it = value;
  acc->flags.incl(AccountFlag::StorageChanged);
}

// Goes from cheap tests to the database query. clearStorage comes first because it overrides
// whatever the caches or the database still hold.
bool Ledger::hasStorage(const AccountObj& acc) {
  if (acc.clearStorage) return false;
  if (acc.provedStorage) return true;
  // A non-zero committed value (read or fetched) proves a storage tree.
  for (const auto& [slot, value] : acc.txStorage.entries())
    if (!uint256::isZero(value)) return true;
  return slotStorageExists(txFrame_, acc.accPath);
}

// An address is taken if it has a nonce, code or storage. Storage is tested last since it may need
// the database.
bool Ledger::contractCollision(const Address& a) {
  AccountObj* acc = accountPtr(a, false);
  if (acc == nullptr) return false;
  return acc->statement.nonce != 0 || acc->statement.codeHash != eth::EMPTY_KECCAK256_DIGEST || hasStorage(*acc);
}

// ---- block hashes --------------------------------------------------------------------------

Hash32 Ledger::getBlockHash(uint64_t number) {
  if (auto hit = blockHashes_.get(number); hit.isSome()) return hit.value();
  // The qualified name selects the free function; unqualified, it would name this member.
  auto rc = execution_chain::getBlockHash(txFrame_, number);
  const Hash32 h = rc.isOk() ? rc.value() : Hash32{};
  // A failed lookup is cached as the zero hash, so while that entry stays the database isn't asked
  // again.
  blockHashes_.put(number, h);
  return h;
}

}  // namespace execution_chain
