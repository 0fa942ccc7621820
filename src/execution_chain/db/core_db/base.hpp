#pragma once
// The state database: the trie store (accounts, storage slots) and the
// key-value table (code, block hashes, scores) behind one facade. Every read
// goes through a transaction frame; reads return values, never raise.
//
// Here the database lives in memory and is never written, so every account
// and slot read misses and code reads fail with not-found; block hashes come
// from the frame's blockHashFn.

#include <functional>
#include <memory>
#include <string>

#include "execution_chain/db/kvt/kvt_desc.hpp"
#include "execution_chain/db/zivovi/zivovi_desc.hpp"

namespace execution_chain {

enum class CoreDbErrorCode : uint8_t {
  Unset = 0,
  Unspecified = 1,
  AccNotFound = 2,
  KvtNotFound = 3,
  ProofCreate = 4,
  ProofVerify = 5,
  StoNotFound = 6,
};
std::string_view enumName(CoreDbErrorCode e) noexcept;

struct CoreDbError {
  CoreDbErrorCode error = CoreDbErrorCode::Unset;
  std::string ctx;
  bool isZivovi = false;
  ZivoviError aErr = ZivoviError::NothingSerious;  // when isZivovi
  KvtError kErr = KvtError::NothingSerious;        // otherwise
};

CoreDbError toError(KvtError e, std::string ctx, CoreDbErrorCode code);
CoreDbError toError(ZivoviError e, std::string ctx, CoreDbErrorCode code);
// "KvtNotFound(Kvt, ctx=, error=GetNotFound)".
std::string toText(const CoreDbError& e);
inline void appendText(std::string& out, const CoreDbError& e) { out += toText(e); }

// A key of the key-value table: data[0 ..= dataEndPos].
struct DbKey {
  std::array<uint8_t, 33> data{};
  uint8_t dataEndPos = 0;
  std::span<const uint8_t> bytes() const;  // REQUIRES: dataEndPos <= 32
};
// 0x01, then the number's 8 bytes little-endian.
DbKey blockNumberToHashKey(uint64_t n) noexcept;
// 0x02, then the block hash.
DbKey blockHashToScoreKey(const Hash32& h) noexcept;
// 0x06, then the code hash.
DbKey contractHashKey(const Hash32& h) noexcept;
void appendText(std::string& out, const DbKey& k);

using BlockHashFn = std::function<Opt<Hash32>(uint64_t)>;

struct CoreDb {
  ZivoviDbRef mpt;
  KvtDbRef kvt;
};
using CoreDbRef = std::shared_ptr<CoreDb>;

struct CoreDbTxObj {
  ZivoviTxRef aTx;
  ZivoviDbRef mpt;  // keeps the trie store alive while the frame is in use
  KvtDbRef kvt;     // shared by every frame of one database
  BlockHashFn blockHashFn;
};
using CoreDbTxRef = std::shared_ptr<CoreDbTxObj>;

// An empty in-memory database.
CoreDbRef newCoreDbRef();
// A new frame record over the trie store's base frame.
CoreDbTxRef baseTxFrame(const CoreDbRef& db);
// A child frame; kvt and blockHashFn come from the parent. Beginning a child
// of a disposed frame is a defect.
CoreDbTxRef txFrameBegin(const CoreDbTxRef& parent);
// Ends a frame; it must not be used again.
void dispose(const CoreDbTxRef& tx);

Result<ZivoviAccount, CoreDbError> fetchAccount(const CoreDbTxRef& tx, const Hash32& accPath);
Result<UInt256, CoreDbError> fetchSlot(const CoreDbTxRef& tx, const Hash32& accPath, const Hash32& stoPath);
Result<Bytes, CoreDbError> get(const CoreDbTxRef& tx, std::span<const uint8_t> key);
Result<int64_t, CoreDbError> len(const CoreDbTxRef& tx, std::span<const uint8_t> key);
// Whether the frames or the trie know a storage tree for the account.
bool slotStorageExists(const CoreDbTxRef& tx, const Hash32& accPath);

}  // namespace execution_chain
