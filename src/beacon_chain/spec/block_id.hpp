#pragma once
// Blocks named by slot and root, and a block as seen at a later slot.

#include <string>

#include "beacon_chain/spec/digest.hpp"

namespace beacon_chain {

struct BlockId {
  Slot slot = 0;
  Eth2Digest root;
  bool operator==(const BlockId&) const = default;
};

// Invariant: bid.slot <= slot.
struct BlockSlotId {
  BlockId bid;
  Slot slot = 0;
  bool operator==(const BlockSlotId&) const = default;

  // A slot before the block's own is a defect ("bid.slot <= slot").
  static BlockSlotId init(const BlockId& bid, Slot slot);
};

inline BlockSlotId atSlot(const BlockId& bid) { return BlockSlotId{bid, bid.slot}; }

// "0a1b2c3d:123"; a block seen at a later slot adds "@" and that slot.
std::string shortLog(const BlockId& bid);
std::string shortLog(const BlockSlotId& bsi);

}  // namespace beacon_chain
