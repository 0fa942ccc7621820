/*
 * Keeps an in-memory table of vertex blobs behind the descriptor's function slots. Reads go
 * straight to the shared table, while writes collect in a batch handle and reach the table only
 * when the batch ends. A batch must be begun before any put and ended before the next one begins;
 * its number ties the handle to the backend. The closures share ownership of the backend, so it
 * lives as long as any of them.
 */
#include "execution_chain/db/zivovi/zivovi_init/memory_db.hpp"

#include "execution_chain/db/zivovi/zivovi_blobify.hpp"

namespace execution_chain {

namespace {

// A nil handle fails the first check, because the cast then yields nil. A handle of an ended batch
// fails too: its number is at least 1, and the backend's open number has gone back to 0 or moved
// on.
MemPutHdl& openBatch(MemBackend& be, const PutHdlRef& hdl) {
  auto* typed = dynamic_cast<TypedPutHdl*>(hdl.get());
  SVP_ASSERT(typed != nullptr && be.txId == typed->txId, "db.txId == hdl.txId");
  auto* mem = dynamic_cast<MemPutHdl*>(typed);
  SVP_ASSERT(mem != nullptr, "invalid object conversion");
  return *mem;
}

}  // namespace

MemBackendRef memoryBackend() { return std::make_shared<MemBackend>(); }

void installMemoryBackend(ZivoviDbObj& db, const MemBackendRef& be) {
  db.getVtxFn = [be](RootedVertexID rvid, GetVtxFlags) -> Result<VertexRef, ZivoviError> {
    auto it = be->sTab.find(rvid);
    if (it == be->sTab.end() || it->second.empty()) return results::err(ZivoviError::GetVtxNotFound);
    return deblobify(it->second);
  };
  // A blob that carries its Merkle key yields the key alone. Otherwise the decoded vertex comes
  // back with a void key, which leaves the caller something to compute the key from.
  db.getKeyFn = [be](RootedVertexID rvid, GetVtxFlags) -> Result<std::pair<HashKey, VertexRef>, ZivoviError> {
    auto it = be->sTab.find(rvid);
    if (it == be->sTab.end() || it->second.empty()) return results::err(ZivoviError::GetKeyNotFound);
    if (auto key = deblobifyKey(it->second); key.isSome()) return results::ok(std::make_pair(key.value(), VertexRef{}));
    auto vtx = deblobify(it->second);
    if (vtx.isErr()) return results::err(ZivoviError::GetKeyNotFound);
    return results::ok(std::make_pair(HashKey{}, vtx.value()));
  };
  db.getLstFn = [be]() -> Result<SavedState, ZivoviError> {
    if (be->lSst.isSome()) return results::ok(be->lSst.value());
    return results::ok(SavedState{});
  };
  db.putBegFn = [be]() -> Result<PutHdlRef, ZivoviError> {
    SVP_ASSERT(be->txId == 0, "db.txId == 0");
    // Numbering starts at 1 because 0 stands for no open batch.
    if (be->txGen == 0) be->txGen = 1;
    auto hdl = std::make_shared<MemPutHdl>();
    hdl->txId = be->txGen;
    be->txId = be->txGen;
    ++be->txGen;
    return results::ok(PutHdlRef(hdl));
  };
  db.putVtxFn = [be](const PutHdlRef& h, RootedVertexID rvid, const VertexRef& vtx, const HashKey& key) {
    MemPutHdl& hdl = openBatch(*be, h);
    // After an error the later puts do nothing, and the error surfaces when the batch ends.
    if (hdl.error) return;
    hdl.sTab[rvid] = vtx ? blobify(*vtx, key) : std::vector<uint8_t>{};
  };
  db.putVtxBlobFn = [be](const PutHdlRef& h, RootedVertexID rvid, std::span<const uint8_t> blob) {
    MemPutHdl& hdl = openBatch(*be, h);
    if (hdl.error) return;
    hdl.sTab[rvid] = std::vector<uint8_t>(blob.begin(), blob.end());
  };
  db.putLstFn = [be](const PutHdlRef& h, const SavedState& lst) {
    MemPutHdl& hdl = openBatch(*be, h);
    if (hdl.error) return;
    hdl.lSst = results::ok(lst);
  };
  db.putEndFn = [be](const PutHdlRef& h) -> Result<void, ZivoviError> {
    MemPutHdl& hdl = openBatch(*be, h);
    // The reset must follow openBatch, which compares this number with the handle's.
    be->txId = 0;  // closed whatever follows
    if (hdl.error) return results::err(hdl.error->code);
    for (auto& [rvid, blob] : hdl.sTab) {
      if (blob.empty()) be->sTab.erase(rvid);
      else be->sTab[rvid] = std::move(blob);
    }
    hdl.sTab.clear();
    if (hdl.lSst.isSome()) be->lSst = hdl.lSst;
    return results::ok();
  };
  db.closeFn = [](bool) {};
}

}  // namespace execution_chain
