/*
 * Entries come in through insert, from record for a live relay and from keepIn for a journal's
 * rows, and leave by time-out, by eviction or because the verified nonce passed them. Drops gather
 * in dropped_ and reach the journal before the public call returns. nextNonce changes the table
 * too: it prunes the sender's entries before it counts. The table has no lock of its own, so calls
 * on one object must not overlap.
 */
#include "verified_proxy/engine/pending_nonces.hpp"

#include <algorithm>
#include <limits>

namespace verified_proxy {

PendingNonces::PendingNonces(PendingNoncesConf conf, Clock now) : conf_(conf), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  // A bound of zero would send makeRoom to the oldest of no senders, and insert to the highest of
  // no nonces; one is the least that both can work with.
  conf_.maxSenders = std::max<size_t>(conf_.maxSenders, 1);
  conf_.maxPerSender = std::max<size_t>(conf_.maxPerSender, 1);
}

void PendingNonces::noteDropped(const Address& sender, uint64_t nonce) {
  if (journal_) dropped_.push_back({sender, nonce});
}

void PendingNonces::flushDropped() {
  if (journal_ && !dropped_.empty()) journal_->dropped(dropped_);
  dropped_.clear();
}

bool PendingNonces::expire(const Address& sender, Sent& s, TimePoint now) {
  std::erase_if(s.nonces, [&](const auto& entry) {
    // An entry exactly as old as the time-out goes: at 900 seconds, one aged 899 stays and one
    // aged 900 is dropped. keepIn draws the same line.
    if (now - entry.second < conf_.timeout) return false;
    noteDropped(sender, entry.first);
    return true;
  });
  return !s.nonces.empty();
}

void PendingNonces::makeRoom(TimePoint now) {
  for (auto it = senders_.begin(); it != senders_.end();)
    it = expire(it->first, it->second, now) ? std::next(it) : senders_.erase(it);
  if (senders_.size() < conf_.maxSenders) return;
  auto oldest = std::min_element(senders_.begin(), senders_.end(),
                                 [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  for (const auto& entry : oldest->second.nonces) noteDropped(oldest->first, entry.first);
  senders_.erase(oldest);
}

bool PendingNonces::insert(const Address& sender, uint64_t nonce, TimePoint at, TimePoint now) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= conf_.maxSenders) makeRoom(now);
    it = senders_.emplace(sender, Sent{}).first;
  }
  Sent& s = it->second;
  s.last = std::max(s.last, at);
  // A nonce held already needs no room and only gets a new time. With a full list of 5, 6 and 7, a
  // new 9 is refused while a new 4 pushes out 7.
  if (!s.nonces.contains(nonce) && s.nonces.size() >= conf_.maxPerSender) {
    expire(sender, s, now);
    if (s.nonces.size() >= conf_.maxPerSender) {
      const auto highest = std::prev(s.nonces.end());
      if (nonce > highest->first) return false;
      noteDropped(sender, highest->first);
      s.nonces.erase(highest);
    }
  }
  s.nonces.insert_or_assign(nonce, at);
  return true;
}

void PendingNonces::record(const Address& sender, uint64_t nonce) {
  const TimePoint now = now_();
  const bool taken = insert(sender, nonce, now, now);
  if (journal_ && taken) {
    journal_->relayed({sender, nonce}, dropped_);
    dropped_.clear();
  }
  flushDropped();
}

uint64_t PendingNonces::nextNonce(const Address& sender, uint64_t verifiedNonce) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) return verifiedNonce;
  Sent& s = it->second;
  // Every nonce below the verified one is in a verified block.
  const auto passed = s.nonces.lower_bound(verifiedNonce);
  for (auto e = s.nonces.begin(); e != passed; ++e) noteDropped(sender, e->first);
  s.nonces.erase(s.nonces.begin(), passed);
  const bool left = expire(sender, s, now_());
  flushDropped();
  if (!left) {
    senders_.erase(it);
    return verifiedNonce;
  }
  // With 5 verified and 5, 6 and 8 held, the walk stops at 7, and 8 stays for later.
  uint64_t next = verifiedNonce;
  for (auto e = s.nonces.begin(); e != s.nonces.end() && e->first == next; ++e) {
    // Stops at the largest nonce, where one more step would wrap to zero.
    if (next == std::numeric_limits<uint64_t>::max()) break;
    ++next;
  }
  return next;
}

void PendingNonces::keepIn(std::shared_ptr<PendingNoncesJournal> journal) {
  const TimePoint now = now_();
  const bool whole = journal->load([&](const KeptNonce& k) {
    if (k.age >= conf_.timeout) return;
    // A relay the wall clock puts in the future counts from now.
    insert(k.sender, k.nonce, now - std::max(k.age, std::chrono::milliseconds{0}), now);
  });
  dropped_.clear();
  if (whole) {
    std::vector<KeptNonce> held;
    for (const auto& [sender, s] : senders_)
      for (const auto& [nonce, at] : s.nonces)
        held.push_back({sender, nonce, std::chrono::duration_cast<std::chrono::milliseconds>(now - at)});
    journal->replace(held);
  }
  // Set last: while it is null, noteDropped records nothing, so a first journal gets no single
  // drops for rows the bounds turned away during its own load.
  journal_ = std::move(journal);
}

size_t PendingNonces::entryCount(const Address& sender) const {
  auto it = senders_.find(sender);
  return it == senders_.end() ? 0 : it->second.nonces.size();
}

}  // namespace verified_proxy
