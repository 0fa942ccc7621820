#pragma once
// Reading accounts and storage slots by path: the frames first, then the
// descriptor's leaf caches, then the trie, where a static-ID shortcut jumps
// close to the leaf before the rest of the path is walked step by step.
// Results, absences included, go back into the leaf caches.

#include "execution_chain/db/zivovi/zivovi_desc.hpp"

namespace execution_chain {

// Walks the trie of `root` from `next` (or the root when 0) along `path`.
// An absent path is FetchPathNotFound; a missing node is HikeDanglingEdge or
// HikeBranchUnresolvedEdge; backend errors come back unchanged.
Result<VertexRef, ZivoviError> retrieveLeaf(const ZivoviTxRef& db, VertexID root, const NibblesBuf& path,
                                            VertexID next);
Result<CachedAccLeaf, ZivoviError> retrieveAccLeaf(const ZivoviTxRef& db, const Hash32& accPath);
// A missing slot of an existing account is 0; a missing account is
// FetchPathNotFound.
Result<UInt256, ZivoviError> fetchSlot(const ZivoviTxRef& db, const Hash32& accPath, const Hash32& stoPath);
// From the frames or the account-leaf cache only; some(nil): known absent.
Opt<AccLeafRef> cachedAccLeaf(const ZivoviTxRef& db, const Hash32& accPath);

// The static level of account walks, moved one step after every 1024
// counted lookups towards where most accounts are found (1 to 8).
int64_t getStaticLevel(ZivoviDbObj& db) noexcept;

// Removes the storage subtree at `rvid`; `stoPath` leads from the storage
// root to it.
Result<void, ZivoviError> deleteStoTree(const ZivoviTxRef& db, RootedVertexID rvid, const Hash32& accPath,
                                        const NibblesBuf& stoPath);

}  // namespace execution_chain
