#pragma once
// The stored muxers of a connection manager, by remote peer: every key has
// at least one muxer, each list in the order its muxers were added.

#include <unordered_map>
#include <vector>

#include "zeze2r/muxers/muxer.hpp"
#include "zeze2r/peerid.hpp"

namespace zeze2r {

class MuxerStore {
 public:
  using Map = std::unordered_map<PeerId, std::vector<MuxerRef>>;
  Map muxed;

  // False when this very muxer is already held.
  bool add(const MuxerRef& muxer);
  // False when the muxer is not held; a peer left without muxers goes.
  bool remove(const MuxerRef& muxer);
  // The peer's list (empty if absent); the peer goes.
  std::vector<MuxerRef> remove(const PeerId& peerId);
  bool contains(const PeerId& peerId) const { return muxed.contains(peerId); }
  bool contains(const MuxerRef& muxer) const;
  int64_t count(const PeerId& peerId) const;
  int64_t countPeers() const { return static_cast<int64_t>(muxed.size()); }
  // The first muxer of the peer whose connection has that direction, or nil.
  MuxerRef selectMuxer(const PeerId& peerId, Direction dir) const;
  std::vector<PeerId> getPeers() const;
  std::vector<PeerId> getPeers(Direction dir) const;
  Map getAll() const { return muxed; }
  void clear() { muxed.clear(); }
};

}  // namespace zeze2r
