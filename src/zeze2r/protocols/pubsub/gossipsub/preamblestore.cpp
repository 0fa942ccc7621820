#include "zeze2r/protocols/pubsub/gossipsub/preamblestore.hpp"

#include <algorithm>

#include "results/errors.hpp"

namespace zeze2r::pubsub {

namespace {
// std::push_heap keeps the greatest on top; this order puts the earliest
// deadline there.
bool laterDeadline(const PreambleInfoRef& a, const PreambleInfoRef& b) { return a->expiresAt > b->expiresAt; }
}  // namespace

PreambleInfoRef PreambleInfo::init(const Preamble& preamble, const PeerId& sender, orvane::Moment startsAt,
                                   orvane::Moment expiresAt) {
  SVP_ASSERT(preamble.messageID.has_value() && preamble.topicID.has_value(), "preamble without id or topic");
  auto info = std::make_shared<PreambleInfo>();
  info->messageId = *preamble.messageID;
  info->messageLength = preamble.messageLength.value_or(0);
  info->topicId = *preamble.topicID;
  info->sender = sender;
  info->startsAt = startsAt;
  info->expiresAt = expiresAt;
  return info;
}

std::vector<PeerId> possiblePeersToQuery(const PreambleInfo& info) { return info.peerSet.order; }

void PreambleStore::insert(PreambleInfoRef info) {
  auto [it, fresh] = byId_.try_emplace(info->messageId, info);
  if (!fresh) {
    it->second->deleted = true;
    it->second = info;
  }
  heap_.push_back(std::move(info));
  std::push_heap(heap_.begin(), heap_.end(), laterDeadline);
  compact();
}

void PreambleStore::del(const MessageId& msgId) {
  auto it = byId_.find(msgId);
  if (it == byId_.end()) return;
  it->second->deleted = true;
  byId_.erase(it);
  compact();
}

// Marked entries would otherwise wait for their deadline, which a peer
// chooses through the length it announces; once they outnumber the live
// ones the heap is rebuilt without them, so it never holds more than about
// twice the live entries.
void PreambleStore::compact() {
  constexpr size_t kSlack = 16;
  if (heap_.size() <= 2 * byId_.size() + kSlack) return;
  std::erase_if(heap_, [](const PreambleInfoRef& e) { return e->deleted; });
  std::make_heap(heap_.begin(), heap_.end(), laterDeadline);
}

PreambleInfoRef PreambleStore::get(const MessageId& msgId) const {
  auto it = byId_.find(msgId);
  return it == byId_.end() ? nullptr : it->second;
}

void PreambleStore::addPossiblePeerToQuery(const MessageId& msgId, const PeerId& peer) {
  auto it = byId_.find(msgId);
  if (it == byId_.end()) return;
  PeerSet& set = it->second->peerSet;
  if (set.peers.contains(peer)) return;
  if (set.order.size() >= PeerSet::capacity) {
    set.peers.erase(set.order.front());
    set.order.erase(set.order.begin());
  }
  set.order.push_back(peer);
  set.peers.insert(peer);
}

std::optional<PreambleInfoRef> PreambleStore::popExpired(orvane::Moment now) {
  while (!heap_.empty()) {
    PreambleInfoRef top = heap_.front();
    if (!top->deleted && top->expiresAt > now) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), laterDeadline);
    heap_.pop_back();
    if (top->deleted) continue;
    byId_.erase(top->messageId);
    return top;
  }
  return std::nullopt;
}

}  // namespace zeze2r::pubsub
