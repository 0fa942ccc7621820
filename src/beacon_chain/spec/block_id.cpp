/*
 * Builds slot-qualified block ids and their log text, each shortLog overload extending the text of
 * the one it calls.
 */
#include "beacon_chain/spec/block_id.hpp"

#include "results/errors.hpp"

namespace beacon_chain {

std::string shortLog(const Eth2Digest& d) { return utils::toHex(std::span<const uint8_t>(d.data).first(4)); }

BlockSlotId BlockSlotId::init(const BlockId& bid, Slot slot) {
  if (!(bid.slot <= slot)) results::raiseAssertionDefect("bid.slot <= slot");
  return BlockSlotId{bid, slot};
}

std::string shortLog(const BlockId& bid) { return shortLog(bid.root) + ":" + std::to_string(bid.slot); }

std::string shortLog(const BlockSlotId& bsi) {
  // With a block at slot 123, slot 123 gives "0a1b2c3d:123" and slot 125 gives "0a1b2c3d:123@125".
  if (bsi.slot == bsi.bid.slot) return shortLog(bsi.bid);
  return shortLog(bsi.bid) + "@" + std::to_string(bsi.slot);
}

}  // namespace beacon_chain
