/*
 * Sets up the in-memory stores, manages transaction frames and routes reads through them. A
 * CoreDbTxObj pairs a trie-store frame with the shared key-value table; children link to their
 * parent's trie frame and inherit the rest. Reads translate each store's own error into a
 * CoreDbError that keeps the original code. Since disposal clears the frame's pointers, reads need
 * a live frame.
 */
#include "execution_chain/db/core_db/base.hpp"

#include <array>

#include "execution_chain/db/kvt/kvt_init/memory_db.hpp"
#include "execution_chain/db/zivovi/zivovi_fetch.hpp"
#include "execution_chain/db/zivovi/zivovi_init/memory_db.hpp"

namespace execution_chain {

std::string_view enumName(CoreDbErrorCode e) noexcept {
  // The order must follow the numeric values of CoreDbErrorCode, which index this table; a value
  // beyond it yields an empty name.
  static constexpr std::array<std::string_view, 7> kNames = {"Unset",       "Unspecified", "AccNotFound", "KvtNotFound",
                                                             "ProofCreate", "ProofVerify", "StoNotFound"};
  const auto i = static_cast<size_t>(e);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

CoreDbError toError(KvtError e, std::string ctx, CoreDbErrorCode code) {
  CoreDbError r;
  r.error = code;
  r.ctx = std::move(ctx);
  // This flag tells toText which of the two error fields to read; the other keeps its default.
  r.isZivovi = false;
  r.kErr = e;
  return r;
}

CoreDbError toError(ZivoviError e, std::string ctx, CoreDbErrorCode code) {
  CoreDbError r;
  r.error = code;
  r.ctx = std::move(ctx);
  r.isZivovi = true;
  r.aErr = e;
  return r;
}

std::string toText(const CoreDbError& e) {
  std::string s(enumName(e.error));
  s += e.isZivovi ? "(Zivovi" : "(Kvt";
  s += ", ctx=";
  s += e.ctx;
  s += ", error=";
  s += e.isZivovi ? enumName(e.aErr) : enumName(e.kErr);
  s += ")";
  return s;
}

std::span<const uint8_t> DbKey::bytes() const {
  SVP_ASSERT(dataEndPos <= 32, "index out of bounds");
  // `dataEndPos` is the index of the last byte, not a length, so one is added; a default key is
  // therefore one byte long.
  return {data.data(), static_cast<size_t>(dataEndPos) + 1};
}

DbKey blockNumberToHashKey(uint64_t n) noexcept {
  DbKey k;
  k.data[0] = 0x01;
  // Lowest byte first: n = 258 (0x0102) gives 01 02 01 followed by six zero bytes, nine bytes in
  // total.
  for (size_t i = 0; i < 8; ++i) k.data[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  k.dataEndPos = 8;
  return k;
}

namespace {
DbKey hashKey(uint8_t prefix, const Hash32& h) noexcept {
  DbKey k;
  k.data[0] = prefix;
  std::copy(h.begin(), h.end(), k.data.begin() + 1);
  // One prefix byte and 32 hash bytes fill the array, so this is the largest end position that
  // bytes() accepts.
  k.dataEndPos = 32;
  return k;
}
}  // namespace

DbKey blockHashToScoreKey(const Hash32& h) noexcept { return hashKey(0x02, h); }
DbKey contractHashKey(const Hash32& h) noexcept { return hashKey(0x06, h); }

void appendText(std::string& out, const DbKey& k) { out += eth::to0xHex(k.bytes()); }

CoreDbRef newCoreDbRef() {
  auto mpt = std::make_shared<ZivoviDbObj>();
  installMemoryBackend(*mpt, memoryBackend());
  // The backend has to be installed before this, as the base frame takes its `vTop` from the saved
  // state.
  auto lst = mpt->getLstFn();
  const SavedState saved = lst.value();  // the memory backend never fails
  mpt->stoStatic = true;
  auto base = std::make_shared<ZivoviTxObj>();
  // A plain pointer: the store owns the base frame through `txRef`, and an owning pointer back
  // would keep both alive forever.
  base->db = mpt.get();
  base->vTop = saved.vTop;
  base->level = 0;
  base->snapshot.level = results::ok(int64_t{0});
  mpt->txRef = base;
  const int64_t bits = lru::defaultShardBits();
  mpt->accLeaves.init(0, true, bits, 0);
  mpt->stoLeaves.init(0, true, bits, 0);
  mpt->maxSnapshots = 5;
  mpt->parallelStateRootComputation = true;
  auto kvt = newKvtMemoryDb();
  kvt->blockHashes.init(0, true, bits, 0);
  auto db = std::make_shared<CoreDb>();
  db->mpt = mpt;
  db->kvt = kvt;
  return db;
}

CoreDbTxRef baseTxFrame(const CoreDbRef& db) {
  auto tx = std::make_shared<CoreDbTxObj>();
  // Repeated calls give separate records over the same base frame object. `blockHashFn` stays
  // empty until the caller sets it, and children copy it when they begin.
  tx->aTx = db->mpt->txRef;
  tx->mpt = db->mpt;
  tx->kvt = db->kvt;
  return tx;
}

CoreDbTxRef txFrameBegin(const CoreDbTxRef& parent) {
  const ZivoviTxRef& p = parent->aTx;
  // The null test catches a record that was itself disposed; isDisposed() catches a trie frame
  // ended through another record.
  SVP_ASSERT(p && !p->isDisposed(), "not parent.isDisposed()");
  SVP_ASSERT(p->level != INT64_MAX, "over- or underflow");
  auto child = std::make_shared<ZivoviTxObj>();
  child->db = p->db;
  // Owning the parent keeps the whole chain of frames alive for as long as the child exists.
  child->parent = p;
  child->vTop = p->vTop;
  child->level = p->level + 1;
  auto tx = std::make_shared<CoreDbTxObj>();
  tx->aTx = child;
  tx->mpt = parent->mpt;
  tx->kvt = parent->kvt;
  tx->blockHashFn = parent->blockHashFn;
  return tx;
}

void dispose(const CoreDbTxRef& tx) {
  if (ZivoviTxObj* a = tx->aTx.get(); a != nullptr) {
    // This must precede the reset, which wipes the `db` pointer it needs.
    if (a->db) removeSnapshot(*a->db, a);
    *a = ZivoviTxObj{};
    // Set after the reset, which would overwrite it. Other holders of this trie frame can then
    // still see that it has ended.
    a->level = disposedLevel;
  }
  // With `aTx` null, a second dispose skips the block above and changes nothing.
  tx->aTx = nullptr;
  tx->mpt = nullptr;
  tx->kvt = nullptr;
  tx->blockHashFn = nullptr;
}

Result<ZivoviAccount, CoreDbError> fetchAccount(const CoreDbTxRef& tx, const Hash32& accPath) {
  auto rc = retrieveAccLeaf(tx->aTx, accPath);
  if (rc.isOk()) return results::ok(rc.value().account);
  // Only a missing path means that the account is absent; other failures stay distinguishable as
  // Unspecified.
  if (rc.error() == ZivoviError::FetchPathNotFound)
    return results::err(toError(rc.error(), "", CoreDbErrorCode::AccNotFound));
  return results::err(toError(rc.error(), "", CoreDbErrorCode::Unspecified));
}

Result<UInt256, CoreDbError> fetchSlot(const CoreDbTxRef& tx, const Hash32& accPath, const Hash32& stoPath) {
  // The type of `aTx` selects the trie store's overload, so this is not a recursive call.
  auto rc = execution_chain::fetchSlot(tx->aTx, accPath, stoPath);
  if (rc.isOk()) return results::ok(rc.value());
  return results::err(toError(rc.error(), "", CoreDbErrorCode::Unspecified));
}

namespace {
CoreDbError kvtError(KvtError e) {
  return toError(e, "", e == KvtError::GetNotFound ? CoreDbErrorCode::KvtNotFound : CoreDbErrorCode::Unspecified);
}
}  // namespace

Result<Bytes, CoreDbError> get(const CoreDbTxRef& tx, std::span<const uint8_t> key) {
  auto rc = tx->kvt->getKvpFn(key);
  if (rc.isOk()) return results::ok(std::move(rc).value());
  return results::err(kvtError(rc.error()));
}

Result<int64_t, CoreDbError> len(const CoreDbTxRef& tx, std::span<const uint8_t> key) {
  auto rc = tx->kvt->lenKvpFn(key);
  if (rc.isOk()) return results::ok(rc.value());
  return results::err(kvtError(rc.error()));
}

bool slotStorageExists(const CoreDbTxRef& tx, const Hash32& accPath) {
  auto rc = retrieveAccLeaf(tx->aTx, accPath);
  // A failed lookup also gives false, so callers can't tell an error from an account without
  // storage.
  return rc.isOk() && rc.value().stoValid && rc.value().stoVid != 0;
}

}  // namespace execution_chain
