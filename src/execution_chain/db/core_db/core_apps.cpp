/*
 * Reads single values from the key-value table and turns a failure into either a typed error or an
 * empty result. getBlockHash calls the table's closure directly and converts its error codes
 * itself, while the score and code look-ups go through get and len, whose errors are passed on as
 * CoreDbError. Of these look-ups, only getBlockHash caches what it read for later calls.
 */
#include "execution_chain/db/core_db/core_apps.hpp"

#include "eth/rlp/rlp.hpp"
#include "strelko/log.hpp"

namespace execution_chain {

std::string_view enumName(CoreLookupErrorKind k) noexcept {
  switch (k) {
    case CoreLookupErrorKind::store: return "store";
    case CoreLookupErrorKind::malformedValue: return "malformedValue";
  }
  return "?";
}

void appendText(std::string& out, const CoreLookupError& e) {
  switch (e.lookup) {
    case CoreLookup::blockHash:
      // A store error of a block hash gets no prefix, while the two code look-ups put their name
      // before either kind.
      if (e.kind == CoreLookupErrorKind::malformedValue) out += "getBlockHash(): ";
      break;
    case CoreLookup::code: out += "getCodeByHash: "; break;
    case CoreLookup::codeLen: out += "getCodeLenByHash: "; break;
  }
  if (e.kind == CoreLookupErrorKind::store) appendText(out, e.store);
  else eth::appendText(out, e.value);
}

namespace {
CoreLookupError storeError(CoreLookup lookup, CoreDbError e) {
  return CoreLookupError{lookup, CoreLookupErrorKind::store, std::move(e), {}};
}
}  // namespace

Result<Hash32, CoreLookupError> getBlockHash(const CoreDbTxRef& tx, uint64_t n) {
  if (tx->blockHashFn) {
    // A hash found here is returned without entering the cache; none falls through to the cache
    // and then the table.
    if (auto h = tx->blockHashFn(n); h.isSome()) return results::ok(h.value());
  }
  if (auto hit = tx->kvt->blockHashes.get(n); hit.isSome()) return results::ok(hit.value());
  const DbKey key = blockNumberToHashKey(n);
  auto rc = tx->kvt->getKvpFn(key.bytes());
  if (rc.isErr()) {
    // A missing key is an ordinary answer, so it returns its error without the warning that other
    // store errors log.
    if (rc.error() == KvtError::GetNotFound)
      return results::err(
          storeError(CoreLookup::blockHash, toError(KvtError::GetNotFound, "", CoreDbErrorCode::KvtNotFound)));
    CoreDbError e = toError(rc.error(), "", CoreDbErrorCode::Unspecified);
    const std::string text = toText(e);
    std::string keyText;
    appendText(keyText, key);
    SVP_WARN("getBlockHash()", topics = "core_db", ("key", keyText), ("error", text));
    return results::err(storeError(CoreLookup::blockHash, std::move(e)));
  }
  Hash32 h;
  try {
    eth::Rlp r(rc.value());
    h = r.readFixed<32>();
  } catch (const eth::RlpError& e) {
    return results::err(
        CoreLookupError{CoreLookup::blockHash, CoreLookupErrorKind::malformedValue, {}, eth::rlpDecodeError(e)});
  }
  // Reached only after a good decode, so a failed look-up leaves no entry and the next call tries
  // the table again.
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
    // Both cases end in none, so a caller cannot tell a missing score from a failed read.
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

Result<Bytes, CoreLookupError> getCodeByHash(const CoreDbTxRef& tx, const Hash32& codeHash) {
  auto rc = get(tx, contractHashKey(codeHash).bytes());
  if (rc.isErr()) return results::err(storeError(CoreLookup::code, std::move(rc).error()));
  // Moved out of the result, so large code is not copied again.
  return results::ok(std::move(rc).value());
}

Result<int64_t, CoreLookupError> getCodeLenByHash(const CoreDbTxRef& tx, const Hash32& codeHash) {
  auto rc = len(tx, contractHashKey(codeHash).bytes());
  if (rc.isErr()) return results::err(storeError(CoreLookup::codeLen, std::move(rc).error()));
  return results::ok(rc.value());
}

}  // namespace execution_chain
