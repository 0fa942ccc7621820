/*
 * Resolves vertices, keys and leaves through a chain of transaction frames, where the nearest
 * frame that knows an entry wins. Only the vertex lookup falls through to the backend. The write
 * functions change the given frame alone and keep its vertex table, key map and snapshot in step,
 * since lookups rely on all three agreeing. The path step builds on the vertex lookup and turns
 * what it finds into a next vertex or a specific error.
 */
#include "execution_chain/db/zivovi/zivovi_layers.hpp"

#include "results/try.hpp"

namespace execution_chain {

namespace {

// Calls visit(frame) on each frame from `db` down; visit returns true to
// stop. Returns true when a visit stopped the walk. A snapshot frame always
// ends the walk after its visit.
template <class F>
bool walkFrames(const ZivoviTxRef& db, F&& visit) {
  for (const ZivoviTxObj* tx = db.get(); tx != nullptr; tx = tx->parent.get()) {
    SVP_ASSERT(tx->level != disposedLevel,
               "`not stopAtSnapshot or tx.level != disposedLevel` read through a disposed frame");
    if (visit(*tx)) return true;
    if (tx->snapshot.level.isSome()) return false;
  }
  return false;
}

}  // namespace

Result<std::pair<VertexRef, int64_t>, ZivoviError> getVtxRc(const ZivoviTxRef& db, RootedVertexID rvid,
                                                            GetVtxFlags flags) {
  Result<std::pair<VertexRef, int64_t>, ZivoviError> found = results::err(ZivoviError::GetVtxNotFound);
  const bool hit = walkFrames(db, [&](const ZivoviTxObj& tx) {
    if (tx.snapshot.level.isSome()) {
      auto it = tx.snapshot.vtx.find(rvid);
      // A miss in a snapshot ends the walk without a hit, so the backend is asked next.
      if (it == tx.snapshot.vtx.end()) return false;
      // A nil vertex is a deletion: the walk still counts as a hit, and the not-found error set at
      // the start stands. Going on to the backend would bring the deleted vertex back.
      if (it->second.vtx) found = results::ok(std::make_pair(it->second.vtx, it->second.level));
      return true;
    }
    auto it = tx.sTab.find(rvid);
    if (it == tx.sTab.end()) return false;
    if (it->second) found = results::ok(std::make_pair(it->second, tx.level));
    return true;
  });
  if (hit) return found;
  const ZivoviDbObj& d = *db->db;
  auto rc = d.getVtxFn(rvid, flags);
  SVP_TRY(rc);
  return results::ok(std::make_pair(rc.value(), int64_t{-1}));
}

HashKey layersGetKeyOrVoid(const ZivoviTxRef& db, RootedVertexID rvid) {
  HashKey key;
  walkFrames(db, [&](const ZivoviTxObj& tx) {
    if (tx.snapshot.level.isSome()) {
      auto it = tx.snapshot.vtx.find(rvid);
      if (it != tx.snapshot.vtx.end()) key = it->second.key;
      return true;
    }
    // The key map comes before the vertex table, so a changed vertex whose key has been computed
    // again still yields that key. Without the stop on a changed vertex, a parent's outdated key
    // would be returned.
    if (auto it = tx.kMap.find(rvid); it != tx.kMap.end()) {
      key = it->second;
      return true;
    }
    return tx.sTab.contains(rvid);  // changed here: its key is not known
  });
  return key;
}

Opt<AccLeafRef> layersGetAccLeaf(const ZivoviTxRef& db, const Hash32& accPath) {
  Opt<AccLeafRef> out = results::none();
  walkFrames(db, [&](const ZivoviTxObj& tx) {
    if (tx.snapshot.level.isSome()) {
      if (auto it = tx.snapshot.acc.find(accPath); it != tx.snapshot.acc.end()) out = results::ok(it->second.first);
      return true;
    }
    if (auto it = tx.accLeaves.find(accPath); it != tx.accLeaves.end()) {
      out = results::ok(it->second);
      return true;
    }
    return false;
  });
  return out;
}

Opt<StoLeafRef> layersGetStoLeaf(const ZivoviTxRef& db, const Hash32& stoKey) {
  Opt<StoLeafRef> out = results::none();
  walkFrames(db, [&](const ZivoviTxObj& tx) {
    if (tx.snapshot.level.isSome()) {
      if (auto it = tx.snapshot.sto.find(stoKey); it != tx.snapshot.sto.end()) out = results::ok(it->second.first);
      return true;
    }
    if (auto it = tx.stoLeaves.find(stoKey); it != tx.stoLeaves.end()) {
      out = results::ok(it->second);
      return true;
    }
    return false;
  });
  return out;
}

void layersPutVtx(const ZivoviTxRef& db, RootedVertexID rvid, const VertexRef& vtx) {
  db->sTab[rvid] = vtx;
  // The old key belongs to the old content, and key lookups would find it before noticing the
  // change.
  db->kMap.erase(rvid);
  // A frame with a snapshot answers from it alone, so a write that skipped it would stay invisible
  // to lookups.
  if (db->snapshot.level.isSome()) db->snapshot.vtx[rvid] = VtxSnapshot{vtx, HashKey{}, db->level};
}

BranchRef layersUpdate(const ZivoviTxRef& db, RootedVertexID rvid, const BranchRef& vtx) {
  BranchRef held = vtx;
  // Ownership is judged by the ID, not by the object. When the frame has an entry, the passed
  // branch is returned as it is, so the caller must pass the one held there. Otherwise the copy
  // keeps later edits out of the frame or cache the branch came from.
  if (!db->sTab.contains(rvid)) {
    held = std::static_pointer_cast<BranchVertex>(dupVertex(vtx));
    db->sTab[rvid] = held;
  }
  db->kMap.erase(rvid);
  if (db->snapshot.level.isSome()) db->snapshot.vtx[rvid] = VtxSnapshot{held, HashKey{}, db->level};
  return held;
}

Result<StepResult, ZivoviError> step(const NibblesBuf& path, RootedVertexID rvid, const ZivoviTxRef& db) {
  auto rc = getVtxRc(db, rvid);
  if (rc.isErr()) {
    if (rc.error() != ZivoviError::GetVtxNotFound) return results::err(rc.error());
    // A missing root with a known key means the trie has content that cannot be reached; without a
    // key it counts as empty. Below the root a missing vertex is always dangling, because a parent
    // pointed to it.
    if (rvid.root == rvid.vid)
      return results::err(layersGetKeyOrVoid(db, rvid).isValid() ? ZivoviError::HikeDanglingEdge
                                                                 : ZivoviError::HikeNoLegs);
    return results::err(ZivoviError::HikeDanglingEdge);
  }
  const VertexRef& vtx = rc.value().first;
  auto child = [&](const BranchVertex& br, size_t at, size_t consumed) -> Result<StepResult, ZivoviError> {
    const uint8_t n = path[at];
    // Children have consecutive IDs and a bit mask tells which exist. With startVid 18 and nibble
    // 3 the child is 21, provided bit 3 of the mask is set.
    const VertexID next = br.startVid + n;
    if ((br.used >> n & 1) != 0 && next != 0) return results::ok(StepResult{vtx, consumed, next});
    return results::err(ZivoviError::HikeBranchMissingEdge);
  };
  switch (vtx->vType) {
    case VertexType::AccLeaf:
    case VertexType::StoLeaf: {
      const auto& leaf = static_cast<const LeafVertex&>(*vtx);
      // Everything left of the path has to match the leaf's prefix; otherwise the leaf belongs to
      // another key.
      if (path.sharedPrefixLen(leaf.pfx) == path.len()) return results::ok(StepResult{vtx, 0, 0});
      return results::err(ZivoviError::HikeLeafUnexpected);
    }
    case VertexType::Branch:
      if (path.len() == 0) return results::err(ZivoviError::HikeBranchTailEmpty);
      return child(static_cast<const BranchVertex&>(*vtx), 0, 1);
    case VertexType::ExtBranch: {
      const auto& br = static_cast<const ExtBranchVertex&>(*vtx);
      const size_t e = br.pfx.len();
      // One nibble beyond the prefix is needed to choose a child. With a prefix of 3 nibbles,
      // path[3] selects the child and 4 nibbles are consumed.
      if (path.len() <= e) return results::err(ZivoviError::HikeBranchTailEmpty);
      if (path.sharedPrefixLen(br.pfx) < e) return results::err(ZivoviError::HikeBranchMissingEdge);
      return child(br, e, e + 1);
    }
    case VertexType::BoundaryNode: {
      const auto& bn = static_cast<const BoundaryNodeVertex&>(*vtx);
      // A differing prefix proves the path absent. A matching one only shows that the path
      // continues below a node whose subtree cannot be followed here, hence the separate error.
      if (path.sharedPrefixLen(bn.pfx) < bn.pfx.len()) return results::err(ZivoviError::HikeBranchMissingEdge);
      return results::err(ZivoviError::HikeBranchUnresolvedEdge);
    }
  }
  return results::err(ZivoviError::HikeDanglingEdge);
}

// Adds the path's index within its level to the first ID of that level. For nibbles 3, 10 at level
// 2, base goes 1, 2, 18 and idx goes 0, 3, 58, giving 76. The path must hold at least `level`
// nibbles.
VertexID staticVid(const NibblesBuf& path, int64_t level) noexcept {
  if (level <= 0) return 1;
  VertexID base = 1, width = 1, idx = 0;
  for (int64_t i = 0; i < level; ++i) {
    base += width;
    width <<= 4;
    idx = (idx << 4) | path[static_cast<size_t>(i)];
  }
  return base + idx;
}

}  // namespace execution_chain
