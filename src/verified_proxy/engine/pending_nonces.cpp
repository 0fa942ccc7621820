#include "verified_proxy/engine/pending_nonces.hpp"

#include <algorithm>
#include <limits>

namespace verified_proxy {

PendingNonces::PendingNonces(PendingNoncesConf conf, Clock now) : conf_(conf), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  conf_.maxSenders = std::max<size_t>(conf_.maxSenders, 1);
  conf_.maxPerSender = std::max<size_t>(conf_.maxPerSender, 1);
}

bool PendingNonces::expire(Sent& s, TimePoint now) const {
  std::erase_if(s.nonces, [&](const auto& entry) { return now - entry.second >= conf_.timeout; });
  return !s.nonces.empty();
}

void PendingNonces::makeRoom(TimePoint now) {
  for (auto it = senders_.begin(); it != senders_.end();)
    it = expire(it->second, now) ? std::next(it) : senders_.erase(it);
  if (senders_.size() < conf_.maxSenders) return;
  auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  senders_.erase(oldest);
}

void PendingNonces::record(const Address& sender, uint64_t nonce) {
  const TimePoint now = now_();
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= conf_.maxSenders) makeRoom(now);
    it = senders_.emplace(sender, Sent{}).first;
  }
  Sent& s = it->second;
  s.last = now;
  if (!s.nonces.contains(nonce) && s.nonces.size() >= conf_.maxPerSender) {
    expire(s, now);
    if (s.nonces.size() >= conf_.maxPerSender) {
      if (nonce > s.nonces.rbegin()->first) return;
      s.nonces.erase(std::prev(s.nonces.end()));
    }
  }
  s.nonces.insert_or_assign(nonce, now);
}

uint64_t PendingNonces::nextNonce(const Address& sender, uint64_t verifiedNonce) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) return verifiedNonce;
  Sent& s = it->second;
  // Every nonce below the verified one is in a verified block.
  s.nonces.erase(s.nonces.begin(), s.nonces.lower_bound(verifiedNonce));
  if (!expire(s, now_())) {
    senders_.erase(it);
    return verifiedNonce;
  }
  uint64_t next = verifiedNonce;
  for (auto e = s.nonces.begin(); e != s.nonces.end() && e->first == next; ++e) {
    if (next == std::numeric_limits<uint64_t>::max()) break;
    ++next;
  }
  return next;
}

size_t PendingNonces::entryCount(const Address& sender) const {
  auto it = senders_.find(sender);
  return it == senders_.end() ? 0 : it->second.nonces.size();
}

}  // namespace verified_proxy
