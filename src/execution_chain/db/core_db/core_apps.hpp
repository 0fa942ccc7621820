#pragma once
// Chain look-ups on the key-value table: block hashes by number, scores by
// block hash, contract code by code hash.

#include <string>

#include "eth/rlp/record_codec.hpp"
#include "execution_chain/db/core_db/base.hpp"

namespace execution_chain {

// Why a chain look-up failed: the table refused (the key is missing, or the
// store failed), or the stored value does not read as what was stored.
enum class CoreLookup : uint8_t { blockHash, code, codeLen };
enum class CoreLookupErrorKind : uint8_t {
  store,           // the table's error, in `store`
  malformedValue,  // the stored bytes are not the value's RLP; the reader's error in `value`
};
std::string_view enumName(CoreLookupErrorKind k) noexcept;

struct CoreLookupError {
  CoreLookup lookup;
  CoreLookupErrorKind kind;
  CoreDbError store{};
  eth::RlpDecodeError value{};
};
// The text logs show: the table's text, behind the look-up's name for code
// ("getCodeByHash: KvtNotFound(Kvt, ctx=, error=GetNotFound)"), or
// "getBlockHash(): <reader's text>".
void appendText(std::string& out, const CoreLookupError& e);

// The frame's blockHashFn first, then the block-number cache, then the
// table (an RLP byte string of 32 bytes). Only a good hash is cached.
Result<Hash32, CoreLookupError> getBlockHash(const CoreDbTxRef& tx, uint64_t n);
// None when missing (silently) or unreadable (with a WARN line).
Opt<UInt256> getScore(const CoreDbTxRef& tx, const Hash32& blockHash);
Result<Bytes, CoreLookupError> getCodeByHash(const CoreDbTxRef& tx, const Hash32& codeHash);
// The stored code's length, without loading the code.
Result<int64_t, CoreLookupError> getCodeLenByHash(const CoreDbTxRef& tx, const Hash32& codeHash);

}  // namespace execution_chain
