#include "verified_proxy/engine/header_store.hpp"

#include <algorithm>

namespace verified_proxy {

const char* enumName(HeaderTrust t) noexcept {
  switch (t) {
    case HeaderTrust::None: return "None";
    case HeaderTrust::Optimistic: return "Optimistic";
    case HeaderTrust::Safe: return "Safe";
    case HeaderTrust::Finalized: return "Finalized";
  }
  return "?";
}

HeaderStore::HeaderStore(int64_t capacity) : headers_(capacity < 0 ? 0 : capacity) { hashes_.reserve(64); }

void HeaderStore::put(const Header& header, const eth::Hash32& hash, HeaderTrust trust) {
  if (auto stored = headers_.peek(hash)) trust = std::max(trust, stored->trust);
  headers_.put(hash, CachedHeader{header, trust}, [this](const eth::Hash32& evicted, const CachedHeader& old) {
    auto it = hashes_.find(old.header.number);
    if (it != hashes_.end() && it->second == evicted) hashes_.erase(it);
  });
  if (trust == HeaderTrust::Finalized) hashes_[header.number] = hash;
  if (onHeadChain(hash)) linkParents(hash);
  // Hashes of evicted headers stay in the chain set while they may link a
  // header stored again; past this size only the head, the stored headers
  // and their parents, and the head's named parent, are kept.
  if (headChain_.size() > 4 * static_cast<size_t>(headers_.capacity()) + 64) {
    std::unordered_set<eth::Hash32, utils::KeyHash<eth::Hash32>> kept;
    if (latestHash) kept.insert(*latestHash);
    if (auto parent = latestParent()) kept.insert(*parent);
    for (const eth::Hash32& h : headChain_) {
      if (auto stored = headers_.peek(h)) {
        kept.insert(h);
        kept.insert(stored->header.parentHash);
      }
    }
    headChain_.swap(kept);
  }
}

HeaderTrust HeaderStore::trustOf(const eth::Hash32& hash, const CachedHeader& stored) const {
  if (stored.trust == HeaderTrust::Optimistic && !onHeadChain(hash)) return HeaderTrust::None;
  return stored.trust;
}

bool HeaderStore::onHeadChain(const eth::Hash32& hash) const {
  const bool moved = chainHead_.isSome() != latestHash.isSome() || (latestHash && *chainHead_ != *latestHash);
  if (moved) {
    headChain_.clear();
    chainHead_ = latestHash;
    if (latestHash) {
      headChain_.insert(*latestHash);
      linkParents(*latestHash);
      if (auto parent = latestParent()) {
        headChain_.insert(*parent);
        linkParents(*parent);
      }
    }
  }
  return headChain_.contains(hash);
}

// Adds the parent hashes down from `from` while the headers, or the proved
// payload fields of the last heads, are stored; a parent already in the set
// has its own ancestors there.
void HeaderStore::linkParents(eth::Hash32 from) const {
  for (int64_t steps = 0; steps <= headers_.len() + kPayloads; ++steps) {
    eth::Hash32 parent;
    if (auto stored = headers_.peek(from)) parent = stored->header.parentHash;
    else if (auto fields = payloads_.peek(from)) parent = fields->parentHash;
    else return;
    if (!headChain_.insert(parent).second) return;
    from = parent;
  }
}

results::Opt<Header> HeaderStore::get(const eth::Hash32& hash, HeaderTrust trust) const {
  auto stored = headers_.peek(hash);
  if (stored && trustOf(hash, *stored) >= trust) return results::ok(stored->header);
  return results::none();
}

results::Opt<eth::Hash32> HeaderStore::getHash(uint64_t number, HeaderTrust trust) const {
  auto it = hashes_.find(number);
  if (it == hashes_.end() || it->second == eth::Hash32{}) return results::none();
  auto stored = headers_.peek(it->second);
  if (stored && trustOf(it->second, *stored) >= trust) return results::ok(it->second);
  return results::none();
}

results::Opt<Header> HeaderStore::get(uint64_t number, HeaderTrust trust) const {
  auto hash = getHash(number, trust);
  if (!hash) return results::none();
  return get(*hash, trust);
}

results::Opt<HeaderTrust> HeaderStore::trust(const eth::Hash32& hash) const {
  auto stored = headers_.peek(hash);
  if (!stored) return results::none();
  return results::ok(trustOf(hash, *stored));
}

void HeaderStore::setFinalized(const eth::Hash32& hash) {
  finalizedHash = results::ok(hash);
  if (!earliestFinalizedHash) earliestFinalizedHash = results::ok(hash);
}

void HeaderStore::putPayload(const PayloadHeader& payload) {
  payloads_.put(payload.blockHash, payload);
  // Fields of a block on the head's chain link its parent to it too.
  if (chainHead_ && headChain_.contains(payload.blockHash)) linkParents(payload.blockHash);
}

results::Opt<PayloadHeader> HeaderStore::payload(const eth::Hash32& hash) const { return payloads_.peek(hash); }

void HeaderStore::setLatest(const eth::Hash32& hash, results::Opt<eth::Hash32> parent) {
  const bool moved = !latestHash || *latestHash != hash;
  latestHash = results::some(hash);
  if (parent) headParent_ = results::some(std::make_pair(hash, *parent));
  else headParent_ = results::none();
  // The chain set is built again from the head and its parent.
  chainHead_ = results::none();
  if (!moved) return;
  std::erase_if(headListeners_, [](const std::weak_ptr<HeadListener>& w) { return w.expired(); });
  // A copy: a listener may add another meanwhile.
  auto listeners = headListeners_;
  for (const auto& w : listeners)
    if (auto l = w.lock()) l->onNewHead(hash);
}

results::Opt<eth::Hash32> HeaderStore::latestParent() const {
  if (!headParent_ || !latestHash || headParent_->first != *latestHash) return results::none();
  return results::some(headParent_->second);
}

void HeaderStore::addHeadListener(std::weak_ptr<HeadListener> listener) {
  headListeners_.push_back(std::move(listener));
}

}  // namespace verified_proxy
