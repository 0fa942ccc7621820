#include "execution_chain/db/core_db/core_apps.hpp"

#include "eth/rlp/rlp.hpp"
#include "strelko/log.hpp"

namespace execution_chain {

Result<Hash32, std::string> getBlockHash(const CoreDbTxRef& tx, uint64_t n) {
  if (tx->blockHashFn) {
    if (auto h = tx->blockHashFn(n); h.isSome()) return results::ok(h.value());
  }
  if (auto hit = tx->kvt->blockHashes.get(n); hit.isSome()) return results::ok(hit.value());
  const DbKey key = blockNumberToHashKey(n);
  auto rc = tx->kvt->getKvpFn(key.bytes());
  if (rc.isErr()) {
    if (rc.error() == KvtError::GetNotFound)
      return results::err(toText(toError(KvtError::GetNotFound, "", CoreDbErrorCode::KvtNotFound)));
    const std::string text = toText(toError(rc.error(), "", CoreDbErrorCode::Unspecified));
    std::string keyText;
    appendText(keyText, key);
    SVP_WARN("getBlockHash()", topics = "core_db", ("key", keyText), ("error", text));
    return results::err(text);
  }
  Hash32 h;
  try {
    eth::Rlp r(rc.value());
    h = r.readFixed<32>();
  } catch (const results::CatchableError& e) {
    return results::err(std::string("getBlockHash(): ") + e.what());
  }
  tx->kvt->blockHashes.put(n, h);
  return results::ok(h);
}

Opt<UInt256> getScore(const CoreDbTxRef& tx, const Hash32& blockHash) {
  auto rc = get(tx, blockHashToScoreKey(blockHash).bytes());
  if (rc.isErr()) {
    if (rc.error().error != CoreDbErrorCode::KvtNotFound) {
      const std::string text = toText(rc.error());
      const std::string hashText = eth::to0xHex(blockHash.span());
      SVP_WARN("getScore()", topics = "core_db", ("blockHash", hashText), ("error", text));
    }
    return results::none();
  }
  try {
    eth::Rlp r(rc.value());
    return results::ok(r.readUInt256());
  } catch (const results::CatchableError& e) {
    const std::string data = eth::toHex(rc.value());
    const std::string msg = e.what();
    SVP_WARN("getScore()", topics = "core_db", ("data", data), ("error", msg));
    return results::none();
  }
}

Result<Bytes, std::string> getCodeByHash(const CoreDbTxRef& tx, const Hash32& codeHash) {
  auto rc = get(tx, contractHashKey(codeHash).bytes());
  if (rc.isErr()) return results::err("getCodeByHash: " + toText(rc.error()));
  return results::ok(std::move(rc).value());
}

Result<int64_t, std::string> getCodeLenByHash(const CoreDbTxRef& tx, const Hash32& codeHash) {
  auto rc = len(tx, contractHashKey(codeHash).bytes());
  if (rc.isErr()) return results::err("getCodeLenByHash: " + toText(rc.error()));
  return results::ok(rc.value());
}

}  // namespace execution_chain
