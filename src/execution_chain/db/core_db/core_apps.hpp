#pragma once
// Chain look-ups on the key-value table: block hashes by number, scores by
// block hash, contract code by code hash.

#include <string>

#include "execution_chain/db/core_db/base.hpp"

namespace execution_chain {

// The frame's blockHashFn first, then the block-number cache, then the
// table (an RLP byte string of 32 bytes). Only a good hash is cached.
Result<Hash32, std::string> getBlockHash(const CoreDbTxRef& tx, uint64_t n);
// None when missing (silently) or unreadable (with a WARN line).
Opt<UInt256> getScore(const CoreDbTxRef& tx, const Hash32& blockHash);
Result<Bytes, std::string> getCodeByHash(const CoreDbTxRef& tx, const Hash32& codeHash);
// The stored code's length, without loading the code.
Result<int64_t, std::string> getCodeLenByHash(const CoreDbTxRef& tx, const Hash32& codeHash);

}  // namespace execution_chain
