#pragma once
// The world state of one call: accounts loaded or created so far over one
// state-database frame, an undo journal shared by nested save points (one
// per call frame), the transaction-scoped access list and self-destruct set
// on the save points, and `witnessKeys`, the record of every account and
// slot the execution read. Nothing is ever written back to the database.
//
// Every change to an account is journaled before it is made; undo is by
// rolling a save point back. Unresolvable state never raises: reads give
// the empty value and execution goes on; the call driver learns from
// `witnessKeys` and the block-hash cache what to fetch before running again.
//
// Used from one thread; takes no locks.

#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "execution_chain/db/access_list.hpp"
#include "execution_chain/db/bal_overlay.hpp"
#include "execution_chain/db/core_db/base.hpp"
#include "execution_chain/evm/types/code_bytes.hpp"
#include "execution_chain/utils/flat_table.hpp"
#include "utils/lru_cache.hpp"

namespace execution_chain {

using Hash32Set = std::unordered_set<Hash32, Hash32Hash>;

enum class AccountFlag : uint8_t {
  IsNew = 0,
  Dirty = 1,
  CodeChanged = 2,
  StorageChanged = 3,
  StatementChanged = 4,
  NewlyCreated = 5,
  SelfDestructed = 6,
  SelfDestructed8246 = 7,
};

// A set of AccountFlag in one byte (bit number = flag value).
struct AccountFlags {
  uint8_t bits = 0;
  bool has(AccountFlag f) const noexcept { return (bits >> static_cast<unsigned>(f) & 1) != 0; }
  void incl(AccountFlag f) noexcept { bits = static_cast<uint8_t>(bits | 1u << static_cast<unsigned>(f)); }
  void excl(AccountFlag f) noexcept { bits = static_cast<uint8_t>(bits & ~(1u << static_cast<unsigned>(f))); }
  friend bool operator==(AccountFlags, AccountFlags) = default;
};

using StorageTable = FlatTable<UInt256, UInt256, SlotHash>;

struct AccountObj {
  Hash32 accPath;  // Keccak-256 of the address
  ZivoviAccount statement;
  AccountFlags flags;
  CodeBytesRef code;            // nil until loaded or set
  StorageTable overlayStorage;  // slots written in this execution
  ZivoviAccount originalStatement;
  CodeBytesRef originalCode;
  StorageTable txStorage;  // committed values already read
  bool writeStatement = false;
  bool clearStorage = false;   // the stored slots read as empty
  bool provedStorage = false;  // fetched with a storage root other than the empty trie's
};
using AccountRef = std::shared_ptr<AccountObj>;

enum class JournalKind : uint8_t {
  Create = 0,
  Balance = 1,
  Nonce = 2,
  Code = 3,
  Storage = 4,
  NoStorage = 5,
  Flags = 6
};

// One undo record. The two words hold what the kind needs: Balance the
// previous balance in `a`; Nonce the previous nonce in `a`'s low limb;
// Storage the slot in `a` and its previous overlay value in `b`; NoStorage
// the slot in `a`; Code the previous code hash in `b` (as its 32 bytes) and
// the previous code object in `code`.
struct JournalEntry {
  Address address;
  AccountFlags flags;  // before the change
  JournalKind kind = JournalKind::Create;
  UInt256 a;
  UInt256 b;
  CodeBytesRef code;

  uint64_t nonce() const noexcept { return a.limbs[0]; }
  const UInt256& slot() const noexcept { return a; }
  const UInt256& balance() const noexcept { return a; }
  const UInt256& value() const noexcept { return b; }
  Hash32 codeHash() const noexcept {
    Hash32 h;
    std::memcpy(h.data.data(), b.limbs.data(), 32);
    return h;
  }
  void setCodeHash(const Hash32& h) noexcept { std::memcpy(b.limbs.data(), h.data.data(), 32); }
};

struct LedgerSavePoint;
using LedgerSpRef = std::shared_ptr<LedgerSavePoint>;
using CodeTable = std::unordered_map<Hash32, CodeBytesRef, Hash32Hash>;

struct LedgerSavePoint {
  LedgerSpRef parentSavePoint;  // nil for the root
  size_t journalIndex = 0;      // the journal's length when it began
  size_t warmMark = 0;          // the warm set's log length when it began
  std::unordered_set<Address, AddressHash> selfDestruct;
  CodeTable pendingCode;  // CREATE2 init code, not yet in the code cache
  CodeTable writtenCode;  // code set under this save point
};

// An account key has no slot, a storage key has one.
struct WitnessKey {
  Address address;
  Opt<UInt256> slot = results::none();
  friend bool operator==(const WitnessKey&, const WitnessKey&) = default;
};
struct WitnessKeyHash {
  size_t operator()(const WitnessKey& k) const noexcept;
};

// Keys in first-read order. An account key's value is true once its code
// was read; keys are never removed (so the table's order is first-read order).
class WitnessTable {
 public:
  // Adds the key with `value` when absent; returns whether it was added.
  bool addIfAbsent(const WitnessKey& k, bool value) {
    auto [v, added] = table_.tryEmplace(k);
    if (added) *v = value;
    return added;
  }
  // Sets the value, adding the key when absent.
  void set(const WitnessKey& k, bool value) { table_.insertOrAssign(k, value); }
  Opt<bool> get(const WitnessKey& k) const {
    const bool* v = table_.find(k);
    if (v == nullptr) return results::none();
    return results::ok(*v);
  }
  bool contains(const WitnessKey& k) const { return table_.contains(k); }
  void clear() { table_.clearKeepingStorage(); }
  size_t len() const noexcept { return table_.size(); }
  const ChunkedSeq<std::pair<WitnessKey, bool>>& items() const noexcept { return table_.entries(); }

 private:
  FlatTable<WitnessKey, bool, WitnessKeyHash> table_;
};

inline constexpr int64_t codeLruSize = 16384;
inline constexpr int64_t blockHashesCacheSize = 256;

// The RIPEMD-160 precompile's address, 0x03.
Address ripemdAddress() noexcept;

class Ledger;
using LedgerRef = std::shared_ptr<Ledger>;

class Ledger {
 public:
  static LedgerRef init(CoreDbTxRef frame, bool storeSlotHash, bool collectWitness, bool stateless);

  void setTxFrame(CoreDbTxRef frame) { txFrame_ = std::move(frame); }
  const CoreDbTxRef& txFrame() const noexcept { return txFrame_; }

  // ---- save points ----
  LedgerSpRef beginSavePoint();
  // REQUIRES: sp is current and has a parent (a defect otherwise).
  void commit(const LedgerSpRef& sp);
  void rollback(const LedgerSpRef& sp);
  // Ends a frame without commit or rollback: drops `sp` and empties the
  // account cache, `dirty` and the journal.
  void dispose(const LedgerSpRef& sp);
  const LedgerSpRef& savePoint() const noexcept { return savePoint_; }

  // ---- accounts ----
  AccountRef getAccount(const Address& a, bool shouldCreate = true);
  bool accountExists(const Address& a) { return getAccount(a, false) != nullptr; }
  static bool isEmpty(const ZivoviAccount& acc) noexcept;
  bool isAccountEmpty(const Address& a);
  bool originalAccountEmpty(const Address& a);
  uint64_t getNonce(const Address& a);
  UInt256 getBalance(const Address& a);
  void setNonce(const Address& a, uint64_t nonce);
  void incNonce(const Address& a);
  void setBalance(const Address& a, const UInt256& balance);
  // `touchEmpty` is true before Paris: a zero credit then touches an empty account.
  void addBalance(const Address& a, const UInt256& delta, bool touchEmpty);
  // Wraps below zero: callers compare the balance first.
  void subBalance(const Address& a, const UInt256& delta);
  void clearStorage(const Address& a);
  void selfDestruct(const Address& a);
  void selfDestruct6780(const Address& a);
  void selfDestruct8246(const Address& a);
  size_t selfDestructLen() const { return savePoint_->selfDestruct.size(); }
  void ripemdSpecial();

  // ---- code ----
  // Reading the code of an account the state lacks marks its witness key
  // as a code read all the same (see recordAbsentCodeWitness).
  CodeBytesRef getCode(const Address& a);
  // The witness a read of `a`'s code leaves, without reading it and
  // without that mark: the code of a precompile that is called, never run.
  void witnessCode(const Address& a);
  CodeBytesRef getOriginalCode(const Address& a);
  int64_t getCodeSize(const Address& a);
  Hash32 getCodeHash(const Address& a);
  void setCode(const Address& a, std::span<const uint8_t> code);
  // The same with code whose hash the caller already knows.
  // REQUIRES: code non-empty and hash == keccak256(code->bytes).
  void setCode(const Address& a, CodeBytesRef code, const Hash32& hash);
  Opt<CodeBytesRef> cachedCode(const Hash32& codeHash);
  Opt<CodeBytesRef> writtenCode(const Hash32& codeHash) const;
  Opt<CodeBytesRef> peekCode(const Hash32& codeHash) const { return code_.peek(codeHash); }
  // REQUIRES: the current save point has a parent.
  void cacheCodeOnCommit(const Hash32& codeHash, CodeBytesRef code);

  // ---- storage ----
  UInt256 getStorage(const Address& a, const UInt256& slot) { return getStorage(a, slot, slotHash(slot)); }
  // The slot's hash for the ledger's tables, for a caller that passes one
  // slot to several calls (SLOAD: the warm check, then the read).
  static uint64_t slotHash(const UInt256& slot) noexcept { return slot_hash::ofSlot(slot); }
  // REQUIRES: hash == slotHash(slot), in every call taking one.
  // Every read records its slot: the call driver clears the witness keys
  // between runs while slots it fetched stay in `overlayStorage`.
  UInt256 getStorage(const Address& a, const UInt256& slot, uint64_t hash) {
    AccountObj* acc = accountPtr(a, false);
    if (collectWitness_) recordSlotWitness(a, slot);
    if (acc == nullptr) return UInt256{};
    if (const UInt256* v = acc->overlayStorage.findHashed(slot, hash)) return *v;
    return originalStorageValue(*acc, a, slot, hash);
  }
  UInt256 getCommittedStorage(const Address& a, const UInt256& slot);
  // getStorage and, when `withOriginal`, getCommittedStorage (else zero) in
  // one account look-up: what an SSTORE's gas depends on.
  struct SlotValues {
    UInt256 current;
    UInt256 original;
  };
  SlotValues getStorageForWrite(const Address& a, const UInt256& slot, bool withOriginal, uint64_t hash);
  void setStorage(const Address& a, const UInt256& slot, const UInt256& value) {
    setStorage(a, slot, value, slotHash(slot));
  }
  void setStorage(const Address& a, const UInt256& slot, const UInt256& value, uint64_t hash);
  UInt256 originalStorageValue(AccountObj& acc, const Address& a, const UInt256& slot);
  bool hasStorage(const AccountObj& acc);
  bool contractCollision(const Address& a);

  // ---- access list (transaction-wide; a save point's rollback cools what it warmed) ----
  void accessList(const Address& a) { (void)warm_.warm(a); }
  void accessList(const Address& a, const UInt256& slot) { (void)warm_.warm(a, slot); }
  bool inAccessList(const Address& a) const { return warm_.contains(a); }
  bool inAccessList(const Address& a, const UInt256& slot) const { return warm_.contains(a, slot); }
  // The check and the warming in one: whether the key was cold.
  bool warmAccess(const Address& a) { return warm_.warm(a); }
  bool warmAccess(const Address& a, const UInt256& slot) { return warm_.warm(a, slot); }
  bool warmAccess(const Address& a, const UInt256& slot, uint64_t hash) { return warm_.warm(a, slot, hash); }
  // The warm keys, as AccessList::getAccessList gives them.
  std::vector<eth::AccessPair> accessListPairs() const { return warm_.pairs(); }

  // ---- block hashes ----
  Hash32 getBlockHash(uint64_t number);
  void clearBlockHashesCache() { blockHashes_ = utils::LruCache<uint64_t, Hash32>(blockHashesCacheSize); }
  // The numbers and hashes held, for the call driver (most recent first not promised).
  const utils::LruCache<uint64_t, Hash32>& blockHashes() const noexcept { return blockHashes_; }

  // ---- block-access-list overlay ----
  // While set, accounts and committed slots are read as they stood just
  // before the overlay's block access index.
  void setBalOverlay(Opt<BlockAccessListOverlay> overlay) { balOverlay_ = std::move(overlay); }
  const Opt<BlockAccessListOverlay>& balOverlay() const noexcept { return balOverlay_; }

  // ---- inspection ----
  const WitnessTable& witnessKeys() const noexcept { return witnessKeys_; }
  // State fetched by the call driver becomes the account's committed state,
  // as the block's state held it: storage writes then see these values as
  // the slot's original value (SSTORE gas and refunds), and the account is
  // not new. A storage root other than the empty trie's (a zero one means
  // not known) gives the account storage, whatever of it was fetched.
  // Called outside every run's save point.
  void setFetchedAccount(const Address& a, uint64_t nonce, const UInt256& balance,
                         const Hash32& storageRoot = Hash32{});
  void setFetchedStorage(const Address& a, const UInt256& slot, const UInt256& value);
  // The same for code: it becomes the account's committed code.
  void setFetchedCode(const Address& a, std::span<const uint8_t> code);
  // Starts a new record of touched state (the call driver, before each run).
  void clearWitnessKeys() {
    witnessKeys_.clear();
    lastAccount_ = nullptr;
  }
  bool collectWitness() const noexcept { return collectWitness_; }
  size_t journalLen() const noexcept { return journal_.size(); }
  const ChunkedSeq<JournalEntry>& journal() const noexcept { return journal_; }
  bool isDirty(const Address& a) const { return dirty_.contains(a); }
  // Every account changed or touched since the ledger began, for a caller
  // that folds the run's outcome into a world state of its own.
  const std::unordered_map<Address, AccountRef, AddressHash>& dirtyAccounts() const noexcept { return dirty_; }
  bool isCached(const Address& a) const { return cache_.contains(a); }
  const utils::LruCache<Hash32, CodeBytesRef>& codeCache() const noexcept { return code_; }

 private:
  Ledger(CoreDbTxRef frame, bool storeSlotHash, bool collectWitness, bool stateless);

  // getAccount without the shared reference: the account stays owned by `cache`.
  AccountObj* accountPtr(const Address& a, bool shouldCreate) {
    if (lastAccount_ != nullptr && sameAddress(lastAddress_, a)) return lastAccount_;
    return lookUpAccount(a, shouldCreate);
  }
  AccountObj* lookUpAccount(const Address& a, bool shouldCreate);
  void markDirty(const Address& a, AccountObj& acc);
  void journalSimple(const Address& a, const AccountObj& acc, JournalKind kind);
  template <class MakeCode>
  void setCodeWithHash(const Address& a, const Hash32& hash, MakeCode&& makeCode);
  void recordCodeWitness(const Address& a, const Hash32& codeHash);
  void recordAbsentCodeWitness(const Address& a);
  void recordSlotWitness(const Address& a, const UInt256& slot);
  // originalStorageValue with the slot's table hash; the database read when
  // the committed value is not held yet.
  UInt256 originalStorageValue(AccountObj& acc, const Address& a, const UInt256& slot, uint64_t slotHash) {
    if (acc.flags.has(AccountFlag::IsNew) || acc.flags.has(AccountFlag::NewlyCreated)) return UInt256{};
    if (acc.clearStorage) return UInt256{};
    if (const UInt256* v = acc.txStorage.findHashed(slot, slotHash)) return *v;
    return loadOriginalStorage(acc, a, slot, slotHash);
  }
  UInt256 loadOriginalStorage(AccountObj& acc, const Address& a, const UInt256& slot, uint64_t slotHash);
  CodeBytesRef loadCode(const Hash32& codeHash);
  void requireCurrentChild(const LedgerSpRef& sp) const;
  // Applies the overlay's writes before its index to `acc` (creating it when
  // nil); leaves `acc` nil when the result is an empty account.
  void applyBalOverlay(const Address& a, const Hash32& accPath, AccountRef& acc);
  AccountObj& cachedAccount(const Address& a);

  // Returns a closed save point for the next beginSavePoint to take once
  // nobody else holds it (a call tree opens and closes one per frame).
  void keepSpare(const LedgerSpRef& sp);
  static void resetSavePoint(LedgerSavePoint& sp);

  CoreDbTxRef txFrame_;
  LedgerSpRef savePoint_;
  std::vector<LedgerSpRef> spareSavePoints_;  // closed and empty
  bool storeSlotHash_ = false;
  std::unordered_map<Address, AccountRef, AddressHash> cache_;
  ChunkedSeq<JournalEntry> journal_;
  std::unordered_map<Address, AccountRef, AddressHash> dirty_;
  utils::LruCache<Hash32, CodeBytesRef> code_{codeLruSize};
  bool collectWitness_ = false;
  WitnessTable witnessKeys_;
  bool stateless_ = false;
  utils::LruCache<uint64_t, Hash32> blockHashes_{blockHashesCacheSize};
  Opt<BlockAccessListOverlay> balOverlay_;
  WarmSet warm_;
  // The last account getAccount answered from `cache` (its witness key is
  // recorded): repeated reads of one account skip both look-ups. Cleared
  // whenever an account may leave `cache`.
  Address lastAddress_;
  AccountObj* lastAccount_ = nullptr;
};

// The read operations the opcode handlers may use.
class ReadOnlyLedger {
 public:
  explicit ReadOnlyLedger(LedgerRef l) : l_(std::move(l)) {}
  UInt256 getBalance(const Address& a) const { return l_->getBalance(a); }
  uint64_t getNonce(const Address& a) const { return l_->getNonce(a); }
  CodeBytesRef getCode(const Address& a) const { return l_->getCode(a); }
  Hash32 getCodeHash(const Address& a) const { return l_->getCodeHash(a); }
  int64_t getCodeSize(const Address& a) const { return l_->getCodeSize(a); }
  UInt256 getStorage(const Address& a, const UInt256& s) const { return l_->getStorage(a, s); }
  UInt256 getCommittedStorage(const Address& a, const UInt256& s) const { return l_->getCommittedStorage(a, s); }
  bool accountExists(const Address& a) const { return l_->accountExists(a); }
  bool isAccountEmpty(const Address& a) const { return l_->isAccountEmpty(a); }
  bool contractCollision(const Address& a) const { return l_->contractCollision(a); }

 private:
  LedgerRef l_;
};

}  // namespace execution_chain
