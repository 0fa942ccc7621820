#pragma once
// The trie store's in-memory backend: vertex blobs in a hash table, written
// in numbered batches (at most one open at a time), empty at start.

#include <unordered_map>
#include <vector>

#include "execution_chain/db/zivovi/zivovi_desc.hpp"

namespace execution_chain {

enum class StorageType : uint8_t { Oops = 0, AdmPfx = 1, VtxPfx = 2 };

struct TypedPutHdlErr {
  StorageType pfx = StorageType::Oops;
  uint64_t id = 0;
  ZivoviError code = ZivoviError::NothingSerious;
  std::string info;
};

struct TypedPutHdl : PutHdlObj {
  std::shared_ptr<TypedPutHdlErr> error;  // nil while the batch is healthy
  uint64_t txId = 0;
};

struct MemPutHdl : TypedPutHdl {
  std::unordered_map<RootedVertexID, std::vector<uint8_t>, RvidHash> sTab;  // empty blob: delete
  Opt<SavedState> lSst = results::none();
};

struct MemBackend {
  uint64_t txGen = 0;  // the last batch number handed out
  uint64_t txId = 0;   // the open batch; 0 when none
  std::unordered_map<RootedVertexID, std::vector<uint8_t>, RvidHash> sTab;
  Opt<SavedState> lSst = results::none();
};
using MemBackendRef = std::shared_ptr<MemBackend>;

MemBackendRef memoryBackend();
// Installs the backend's closures into the descriptor (getKeysFn stays nil).
void installMemoryBackend(ZivoviDbObj& db, const MemBackendRef& be);

}  // namespace execution_chain
