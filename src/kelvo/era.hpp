#pragma once
// The era slot index: the E2Index record that maps the slots of one era to
// the file positions of their records.

#include <cstdint>
#include <vector>

#include "kelvo/e2store.hpp"

namespace kelvo::era {

struct Index {
  uint64_t startSlot = 0;
  // Absolute file positions, one per slot from startSlot on; 0: no record.
  std::vector<int64_t> offsets;
};

// Called at the first byte of an E2Index record; on success the position
// stands right after it.
e2store::E2Result<Index> readIndex(utils::IoHandle f);

}  // namespace kelvo::era
