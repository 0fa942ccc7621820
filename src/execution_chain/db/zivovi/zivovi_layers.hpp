#pragma once
// Lookups through the layered frames, the frame-level writes, one step of a
// path walk and the static vertex-ID rule.
//
// A lookup visits the given frame, then its parent and so on. A frame whose
// snapshot level is set answers from its snapshot alone and ends the walk;
// the base frame is made that way, so walks end there before the backend.

#include <tuple>

#include "execution_chain/db/zivovi/zivovi_desc.hpp"

namespace execution_chain {

// The vertex and the level of the frame it came from (-1: the backend).
Result<std::pair<VertexRef, int64_t>, ZivoviError> getVtxRc(const ZivoviTxRef& db, RootedVertexID rvid,
                                                            GetVtxFlags flags = 0);
// The Merkle key as far as the frames know it; never asks the backend.
HashKey layersGetKeyOrVoid(const ZivoviTxRef& db, RootedVertexID rvid);
// some(nil) means deleted in a frame; none: no frame knows the account.
Opt<AccLeafRef> layersGetAccLeaf(const ZivoviTxRef& db, const Hash32& accPath);
Opt<StoLeafRef> layersGetStoLeaf(const ZivoviTxRef& db, const Hash32& stoKey);

// Records a vertex in `db` (nil: deleted).
void layersPutVtx(const ZivoviTxRef& db, RootedVertexID rvid, const VertexRef& vtx);
// Makes a branch writable in `db`: the same object when `db` already holds
// it, otherwise a copy that `db` now holds.
BranchRef layersUpdate(const ZivoviTxRef& db, RootedVertexID rvid, const BranchRef& vtx);

struct StepResult {
  VertexRef vtx;
  size_t consumed = 0;  // nibbles of the path used up
  VertexID next = 0;    // the next vertex (0 after a leaf)
};
// One step of a walk along `path` (what is left of the key) at `rvid`.
Result<StepResult, ZivoviError> step(const NibblesBuf& path, RootedVertexID rvid, const ZivoviTxRef& db);

// The ID of the vertex at depth `level` on `path` in a trie numbered as a
// complete 16-ary tree, breadth first (root 1). Level <= 0 gives 1.
VertexID staticVid(const NibblesBuf& path, int64_t level) noexcept;

}  // namespace execution_chain
