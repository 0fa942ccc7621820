#pragma once
// The key-value table's in-memory backend: byte strings by byte-string key,
// written at once, empty at start.

#include <map>

#include "execution_chain/db/kvt/kvt_desc.hpp"

namespace execution_chain {

struct KvtMemBackend {
  uint64_t txGen = 0;  // not used by the memory backend
  uint64_t txId = 0;
  // Ordered by unsigned bytes, so a range delete is one scan.
  std::map<Bytes, Bytes> tab;
};
using KvtMemBackendRef = std::shared_ptr<KvtMemBackend>;

// A new table over a fresh memory backend (the block-number cache is left
// for the caller to initialise).
KvtDbRef newKvtMemoryDb();

}  // namespace execution_chain
