/*
 * Looks up accounts and storage slots in the trie and deletes whole storage subtrees. A lookup
 * asks the frame layers first, then the descriptor's shared leaf cache and only then the trie,
 * since changes held in frames must win over cached data. In the trie it can jump straight to a
 * vertex whose ID follows from the path, then walks the rest step by step. Leaves found and proven
 * absences go into the shared cache, while unresolved edges and read errors do not. Account
 * lookups also feed the counters that tune where the jump begins.
 */
#include "execution_chain/db/zivovi/zivovi_fetch.hpp"

#include "execution_chain/db/zivovi/zivovi_layers.hpp"
#include "results/try.hpp"

namespace execution_chain {

namespace {

CachedAccLeaf toCached(const AccLeafVertex& leaf) {
  CachedAccLeaf c;
  c.account = leaf.account;
  c.stoVid = leaf.stoID.vid;
  c.stoValid = leaf.stoID.isValid;
  c.stoHint = leaf.stoHint;
  c.pfxLen = static_cast<uint8_t>(leaf.pfx.len());
  return c;
}

// These four say that the path leads nowhere. Other errors, such as an unresolved edge, leave the
// question open and must not be turned into an absence.
bool isAbsentPath(ZivoviError e) noexcept {
  return e == ZivoviError::HikeBranchMissingEdge || e == ZivoviError::HikeBranchTailEmpty ||
         e == ZivoviError::HikeLeafUnexpected || e == ZivoviError::HikeNoLegs;
}

// Whether `br` has a child at nibble n; its ID in `next`.
bool childOf(const BranchVertex& br, uint8_t n, VertexID& next) noexcept {
  // `next` is set even when the answer is no, so use it only on true. With startVid 0x20 and
  // nibble 5 it is 0x25.
  next = br.startVid + n;
  return (br.used >> n & 1) != 0 && next != 0;
}

// The outcome of a static jump: a leaf found, an absence, a boundary, or a
// place to walk on from.
enum class Jump { Leaf, Absent, Unresolved, Walk };
struct JumpResult {
  Jump kind = Jump::Walk;
  VertexRef leaf;
  VertexID next = 0;  // Walk: where to start (0: the root)
  NibblesBuf rest;    // Walk: the path left
  int64_t level = 0;  // the level that answered (0: none)
};

// Tries levels `top` down to 1 of the trie `root` for the vertex on `path`.
JumpResult staticJump(const ZivoviTxRef& db, VertexID root, const NibblesBuf& path, int64_t top) {
  // The deepest level comes first, and the first vertex found decides. A failed read of whatever
  // kind just moves on to the next shallower level.
  for (int64_t l = top; l >= 1; --l) {
    auto rc = getVtxRc(db, RootedVertexID{root, staticVid(path, l)});
    if (rc.isErr()) continue;
    const VertexRef& v = rc.value().first;
    // A vertex at level l has l nibbles of the path behind it: for a plain branch at level 3,
    // path[3] picks the child and the rest starts at nibble 4.
    const size_t at = static_cast<size_t>(l);
    JumpResult r;
    r.level = l;
    switch (v->vType) {
      case VertexType::Branch: {
        VertexID next;
        if (!childOf(static_cast<const BranchVertex&>(*v), path[at], next)) {
          r.kind = Jump::Absent;
          return r;
        }
        r.next = next;
        r.rest = path.slice(at + 1);
        return r;
      }
      case VertexType::ExtBranch: {
        const auto& br = static_cast<const ExtBranchVertex&>(*v);
        const size_t e = br.pfx.len();
        VertexID next;
        // The length test must come first, as it keeps path[at + e] in range. At level 2 with a
        // 3-nibble prefix, nibbles 2 to 4 must match, nibble 5 picks the child and the rest starts
        // at 6.
        if (at + e >= path.len() || path.slice(at, static_cast<ptrdiff_t>(at + e)) != br.pfx ||
            !childOf(br, path[at + e], next)) {
          r.kind = Jump::Absent;
          return r;
        }
        r.next = next;
        r.rest = path.slice(at + e + 1);
        return r;
      }
      case VertexType::AccLeaf:
      case VertexType::StoLeaf:
        r.kind = static_cast<const LeafVertex&>(*v).pfx == path.slice(at) ? Jump::Leaf : Jump::Absent;
        r.leaf = v;
        return r;
      case VertexType::BoundaryNode: {
        const auto& bn = static_cast<const BoundaryNodeVertex&>(*v);
        // A path that leaves the boundary's prefix is proven absent; one that covers it leads into
        // the unloaded subtree, where nothing can be said.
        r.kind = path.slice(at).sharedPrefixLen(bn.pfx) < bn.pfx.len() ? Jump::Absent : Jump::Unresolved;
        return r;
      }
    }
  }
  JumpResult none;
  none.rest = path;
  return none;
}

}  // namespace

Result<VertexRef, ZivoviError> retrieveLeaf(const ZivoviTxRef& db, VertexID root, const NibblesBuf& pathArg,
                                            VertexID next) {
  NibblesBuf path = pathArg;
  VertexID v = next != 0 ? next : root;
  while (true) {
    auto st = step(path, RootedVertexID{root, v}, db);
    if (st.isErr()) {
      if (isAbsentPath(st.error())) return results::err(ZivoviError::FetchPathNotFound);
      return results::err(st.error());
    }
    const StepResult& r = st.value();
    if (r.vtx->isLeaf()) return results::ok(r.vtx);
    // Without progress the loop would never end.
    if (r.consumed == 0) return results::err(ZivoviError::FetchPathNotFound);
    path = path.slice(r.consumed);
    v = r.next;
  }
}

int64_t getStaticLevel(ZivoviDbObj& db) noexcept {
  const int64_t lower = db.lookupsLower.load(std::memory_order_relaxed);
  const int64_t hits = db.lookupsHits.load(std::memory_order_relaxed);
  const int64_t higher = db.lookupsHigher.load(std::memory_order_relaxed);
  int64_t s = db.staticLevel.load(std::memory_order_relaxed);
  // Adjusts after 1024 counted lookups, then starts a new count. With lower 600, hits 300 and
  // higher 124, 424 < 600 reduces the level by one; with 100, 200 and 724, 300 < 724 raises it by
  // one, up to 8.
  if (lower + hits + higher > 1023) {
    if (hits + higher < lower) {
      if (s > 1) --s;
    } else if (lower + hits < higher) {
      if (s < 8) ++s;
    }
    db.lookupsLower.store(0, std::memory_order_relaxed);
    db.lookupsHits.store(0, std::memory_order_relaxed);
    db.lookupsHigher.store(0, std::memory_order_relaxed);
  }
  if (s == 0) s = 1;
  db.staticLevel.store(s, std::memory_order_relaxed);
  return s;
}

Result<CachedAccLeaf, ZivoviError> retrieveAccLeaf(const ZivoviTxRef& db, const Hash32& accPath) {
  if (auto layered = layersGetAccLeaf(db, accPath); layered.isSome()) {
    if (!layered.value()) return results::err(ZivoviError::FetchPathNotFound);
    return results::ok(toCached(*layered.value()));
  }
  ZivoviDbObj& d = *db->db;
  if (auto hit = d.accLeaves.get(accPath); hit.isSome()) {
    if (hit.value().empty) return results::err(ZivoviError::FetchPathNotFound);
    return results::ok(hit.value());
  }
  const int64_t s = getStaticLevel(d);
  const NibblesBuf path = NibblesBuf::fromBytes(accPath.span());
  auto count = [&](int64_t l) { (l == s ? d.lookupsHits : d.lookupsLower).fetch_add(1, std::memory_order_relaxed); };
  auto absent = [&]() -> Result<CachedAccLeaf, ZivoviError> {
    d.accLeaves.put(accPath, emptyCachedAccLeaf());
    return results::err(ZivoviError::FetchPathNotFound);
  };
  auto found = [&](const VertexRef& leaf) -> Result<CachedAccLeaf, ZivoviError> {
    if (leaf->vType != VertexType::AccLeaf) return results::err(ZivoviError::FetchAccPathWithoutLeaf);
    CachedAccLeaf c = toCached(static_cast<const AccLeafVertex&>(*leaf));
    d.accLeaves.put(accPath, c);
    return results::ok(c);
  };

  JumpResult j = staticJump(db, STATE_ROOT_VID, path, s);
  switch (j.kind) {
    case Jump::Leaf: count(j.level); return found(j.leaf);
    case Jump::Absent: count(j.level); return absent();
    case Jump::Unresolved: count(j.level); return results::err(ZivoviError::HikeBranchUnresolvedEdge);
    case Jump::Walk: break;
  }
  auto leaf = retrieveLeaf(db, STATE_ROOT_VID, j.rest, j.next);
  if (leaf.isOk()) {
    d.lookupsHigher.fetch_add(1, std::memory_order_relaxed);
    return found(leaf.value());
  }
  if (leaf.error() == ZivoviError::FetchPathNotFound) {
    // An absence found by the walk counts as a hit, which weighs against moving the level either
    // way.
    d.lookupsHits.fetch_add(1, std::memory_order_relaxed);
    return absent();
  }
  return results::err(leaf.error());
}

// A missing slot reads as zero, not as an error. A missing account is passed on as
// FetchPathNotFound when neither the layers nor the cache know the slot.
Result<UInt256, ZivoviError> fetchSlot(const ZivoviTxRef& db, const Hash32& accPath, const Hash32& stoPath) {
  const Hash32 key = stoLeafKey(accPath, stoPath);
  if (auto layered = layersGetStoLeaf(db, key); layered.isSome()) {
    return results::ok(layered.value() ? layered.value()->stoData : UInt256{});
  }
  ZivoviDbObj& d = *db->db;
  if (auto hit = d.stoLeaves.get(key); hit.isSome()) return results::ok(hit.value().stoData);

  auto info = retrieveAccLeaf(db, accPath);
  SVP_TRY(info);
  const CachedAccLeaf& acc = info.value();
  if (!acc.stoValid || acc.stoVid == 0) {
    d.stoLeaves.put(key, emptyCachedStoLeaf);
    return results::ok(UInt256{});
  }
  const VertexID r = acc.stoVid;
  const NibblesBuf path = NibblesBuf::fromBytes(stoPath.span());
  NibblesBuf rest = path;
  VertexID next = 0;
  // Undoes the + 1 of the hint: 5 gives level 4, and 0 means no hint. Below level 2 the walk
  // simply starts at the root.
  const int64_t m = acc.stoHint != 0 ? acc.stoHint - 1 : 0;
  if (d.stoStatic && m >= 2) {
    JumpResult j = staticJump(db, r, path, m);
    switch (j.kind) {
      case Jump::Leaf: {
        if (j.leaf->vType != VertexType::StoLeaf) return results::err(ZivoviError::FetchPathNotFound);
        const auto& leaf = static_cast<const StoLeafVertex&>(*j.leaf);
        d.stoLeaves.put(key, CachedStoLeaf{leaf.stoData, static_cast<uint8_t>(leaf.pfx.len())});
        return results::ok(leaf.stoData);
      }
      case Jump::Absent: d.stoLeaves.put(key, emptyCachedStoLeaf); return results::ok(UInt256{});
      case Jump::Unresolved: return results::err(ZivoviError::HikeBranchUnresolvedEdge);
      case Jump::Walk:
        rest = j.rest;
        next = j.next;
        break;
    }
  }
  auto leaf = retrieveLeaf(db, r, rest, next);
  if (leaf.isErr()) {
    if (leaf.error() != ZivoviError::FetchPathNotFound) return results::err(leaf.error());
    d.stoLeaves.put(key, emptyCachedStoLeaf);
    return results::ok(UInt256{});
  }
  if (leaf.value()->vType != VertexType::StoLeaf) return results::err(ZivoviError::FetchPathNotFound);
  const auto& sl = static_cast<const StoLeafVertex&>(*leaf.value());
  d.stoLeaves.put(key, CachedStoLeaf{sl.stoData, static_cast<uint8_t>(sl.pfx.len())});
  return results::ok(sl.stoData);
}

// Answers without a trie walk. None means unknown, while a nil leaf means known to be absent.
Opt<AccLeafRef> cachedAccLeaf(const ZivoviTxRef& db, const Hash32& accPath) {
  if (auto layered = layersGetAccLeaf(db, accPath); layered.isSome()) return layered;
  if (auto hit = db->db->accLeaves.get(accPath); hit.isSome()) {
    if (hit.value().empty) return results::ok(AccLeafRef{});
    return results::ok(toLeaf(hit.value(), NibblesBuf::fromBytes(accPath.span())));
  }
  return results::none();
}

// Deletes children before their parent, recording everything in the frame `db`. `stoPath` is the
// path to the vertex without its own prefix. If a child fails, the deletions already recorded
// remain.
Result<void, ZivoviError> deleteStoTree(const ZivoviTxRef& db, RootedVertexID rvid, const Hash32& accPath,
                                        const NibblesBuf& stoPath) {
  auto rc = getVtxRc(db, rvid);
  if (rc.isErr()) {
    // A vertex that is not found ends this branch without an error, but if a key is still visible
    // for it, a nil vertex is put.
    if (rc.error() != ZivoviError::GetVtxNotFound) return results::err(rc.error());
    if (layersGetKeyOrVoid(db, rvid).isValid()) layersPutVtx(db, rvid, nullptr);
    return results::ok();
  }
  const VertexRef vtx = rc.value().first;
  switch (vtx->vType) {
    case VertexType::Branch:
    case VertexType::ExtBranch:
    case VertexType::BoundaryNode: {
      // With 3 nibbles in stoPath and a 2-nibble prefix, a child gets a path of 3 + 2 + 1 = 6
      // nibbles.
      const NibblesBuf base = stoPath & vertexPfx(*vtx);
      if (vtx->vType != VertexType::BoundaryNode) {
        const auto& br = static_cast<const BranchVertex&>(*vtx);
        for (uint8_t i = 0; i < 16; ++i) {
          if ((br.used >> i & 1) == 0) continue;
          auto sub =
              deleteStoTree(db, RootedVertexID{rvid.root, br.startVid + i}, accPath, base & NibblesBuf::nibble(i));
          if (sub.isErr()) return sub;
        }
      }
      break;
    }
    case VertexType::AccLeaf: results::raiseAssertionDefect("Removing storage leaves only!");
    case VertexType::StoLeaf: {
      // Leaves hold only the end of their path, so the full slot path is rebuilt to get the key
      // that fetchSlot looks up. The nil entry then hides any value in the shared cache.
      const NibblesBuf full = stoPath & static_cast<const LeafVertex&>(*vtx).pfx;
      Hash32 slotPath;
      slotPath.data = full.getBytes();
      const Hash32 key = stoLeafKey(accPath, slotPath);
      db->stoLeaves[key] = nullptr;
      // Lookups end in a snapshot whose level is set, so it must record the deletion too.
      if (db->snapshot.level.isSome()) db->snapshot.sto[key] = {nullptr, db->level};
      break;
    }
  }
  // Nil marks the vertex as deleted; merely erasing the entry would let an older version below
  // this frame show through.
  db->sTab[rvid] = nullptr;
  db->kMap.erase(rvid);
  if (db->snapshot.level.isSome()) db->snapshot.vtx[rvid] = VtxSnapshot{nullptr, HashKey{}, db->level};
  return results::ok();
}

}  // namespace execution_chain
