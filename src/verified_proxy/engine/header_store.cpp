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
}

results::Opt<Header> HeaderStore::get(const eth::Hash32& hash, HeaderTrust trust) const {
  auto stored = headers_.peek(hash);
  if (stored && stored->trust >= trust) return results::ok(stored->header);
  return results::none();
}

results::Opt<eth::Hash32> HeaderStore::getHash(uint64_t number, HeaderTrust trust) const {
  auto it = hashes_.find(number);
  if (it == hashes_.end() || it->second == eth::Hash32{}) return results::none();
  auto stored = headers_.peek(it->second);
  if (stored && stored->trust >= trust) return results::ok(it->second);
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
  return results::ok(stored->trust);
}

void HeaderStore::setFinalized(const eth::Hash32& hash) {
  finalizedHash = results::ok(hash);
  if (!earliestFinalizedHash) earliestFinalizedHash = results::ok(hash);
}

}  // namespace verified_proxy
