/*
 * Groups muxers under the peer id of their connection, in a hash map of lists. Adding, finding and
 * removing a muxer all derive the key from muxer->connection->peerId, so that id must stay the
 * same while the muxer is held. The lists keep insertion order, which makes selectMuxer prefer the
 * muxer added first among those of the wanted direction.
 */
#include "zeze2r/switch/muxer_store.hpp"

#include <algorithm>

namespace zeze2r {

bool MuxerStore::add(const MuxerRef& muxer) {
  // operator[] makes the list for a new peer. A duplicate can only turn up in a list that already
  // existed, so the early return leaves no empty list behind.
  auto& list = muxed[muxer->connection->peerId];
  if (std::find(list.begin(), list.end(), muxer) != list.end()) return false;
  list.push_back(muxer);
  return true;
}

bool MuxerStore::remove(const MuxerRef& muxer) {
  auto it = muxed.find(muxer->connection->peerId);
  if (it == muxed.end()) return false;
  auto pos = std::find(it->second.begin(), it->second.end(), muxer);
  if (pos == it->second.end()) return false;
  it->second.erase(pos);
  if (it->second.empty()) muxed.erase(it);
  return true;
}

std::vector<MuxerRef> MuxerStore::remove(const PeerId& peerId) {
  auto it = muxed.find(peerId);
  if (it == muxed.end()) return {};
  // Moved out first, because erase destroys the stored list.
  std::vector<MuxerRef> out = std::move(it->second);
  muxed.erase(it);
  return out;
}

bool MuxerStore::contains(const MuxerRef& muxer) const {
  auto it = muxed.find(muxer->connection->peerId);
  return it != muxed.end() && std::find(it->second.begin(), it->second.end(), muxer) != it->second.end();
}

int64_t MuxerStore::count(const PeerId& peerId) const {
  auto it = muxed.find(peerId);
  return it == muxed.end() ? 0 : static_cast<int64_t>(it->second.size());
}

MuxerRef MuxerStore::selectMuxer(const PeerId& peerId, Direction dir) const {
  auto it = muxed.find(peerId);
  if (it == muxed.end()) return MuxerRef();
  for (const auto& m : it->second)
    if (m->connection->dir == dir) return m;
  return MuxerRef();
}

std::vector<PeerId> MuxerStore::getPeers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, list] : muxed) out.push_back(peer);
  return out;
}

std::vector<PeerId> MuxerStore::getPeers(Direction dir) const {
  std::vector<PeerId> out;
  for (const auto& [peer, list] : muxed)
    if (std::any_of(list.begin(), list.end(), [dir](const MuxerRef& m) { return m->connection->dir == dir; }))
      out.push_back(peer);
  return out;
}

}  // namespace zeze2r
