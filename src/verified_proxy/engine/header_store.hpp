#pragma once
// The engine's memory of verified execution headers: a bounded set of
// headers by block hash, each with the trust it was proved with, an index
// from number to hash for finalized headers, and the anchor hashes that the
// light client (or the L2 anchoring) moves.
//
// Optimistic trust is the light client's head vouching for a header: it
// holds only while the header is on the chain of the current head (linked
// to `latestHash` by the parent hashes of stored headers, or the head's
// parent as the light client names it). A header that a
// reorg left behind, or that a proof from an earlier head stored, counts as
// trust None until the head's chain reaches it again; Safe and Finalized
// headers are below the head and keep their trust.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "eth/common/eth_types.hpp"
#include "results/results.hpp"
#include "utils/lru_cache.hpp"

namespace verified_proxy {

using eth::Header;

// Ordered: a lookup "with trust T" returns only headers stored with >= T.
enum class HeaderTrust : uint8_t { None = 0, Optimistic = 1, Safe = 2, Finalized = 3 };
const char* enumName(HeaderTrust t) noexcept;

struct CachedHeader {
  Header header;
  HeaderTrust trust = HeaderTrust::None;
};

// Told of each head the light client moves `latestHash` to, in order, at
// the moment it moves; it must not call back into the store's head.
class HeadListener {
 public:
  virtual ~HeadListener() = default;
  virtual void onNewHead(const eth::Hash32& hash) = 0;
};

class HeaderStore {
 public:
  explicit HeaderStore(int64_t capacity);

  // Stores `header` under `hash` as the most recently stored entry; the
  // trust stored for a hash never goes down.
  void put(const Header& header, const eth::Hash32& hash, HeaderTrust trust);
  // Lookups leave the recency order alone, and see Optimistic trust only on
  // the head's chain.
  results::Opt<Header> get(const eth::Hash32& hash, HeaderTrust trust) const;
  results::Opt<eth::Hash32> getHash(uint64_t number, HeaderTrust trust) const;
  results::Opt<Header> get(uint64_t number, HeaderTrust trust) const;
  // The trust `hash` counts with; none when it is not stored.
  results::Opt<HeaderTrust> trust(const eth::Hash32& hash) const;

  // Whether `hash` is known to be on the chain of `latestHash`: the head
  // itself, or linked to it by the parent hashes of stored headers.
  bool onHeadChain(const eth::Hash32& hash) const;

  // The finalized update: also sets the earliest finalized hash once.
  void setFinalized(const eth::Hash32& hash);

  int64_t size() const noexcept { return headers_.len(); }

  // Moves the light client's head to `hash` and tells the listeners still
  // alive when it moved. `parent` is the head's parent hash as the light
  // client vouches for it (its execution payload header's), when its
  // header carries one.
  void setLatest(const eth::Hash32& hash, results::Opt<eth::Hash32> parent = results::none());
  // The parent hash of `latestHash` as the light client vouches for it;
  // none when it named none, or the head was moved without it.
  results::Opt<eth::Hash32> latestParent() const;
  // Held weakly: a listener ends when its owner drops it.
  void addHeadListener(std::weak_ptr<HeadListener> listener);

  results::Opt<eth::Hash32> latestHash;
  results::Opt<eth::Hash32> safeHash;
  results::Opt<eth::Hash32> finalizedHash;
  results::Opt<eth::Hash32> earliestFinalizedHash;

 private:
  HeaderTrust trustOf(const eth::Hash32& hash, const CachedHeader& stored) const;
  void linkParents(eth::Hash32 from) const;

  std::vector<std::weak_ptr<HeadListener>> headListeners_;
  // The head setLatest was given with its parent hash; a head moved by hand
  // (`latestHash` set) has none.
  results::Opt<std::pair<eth::Hash32, eth::Hash32>> headParent_;
  utils::LruCache<eth::Hash32, CachedHeader> headers_;
  std::unordered_map<uint64_t, eth::Hash32> hashes_;
  // The hashes known to be on the chain of `latestHash`: the head and the
  // parent of every stored header on it. Built again from the stored
  // headers whenever `latestHash` is found to have moved (whoever moved
  // it), grown as headers of the chain are stored; a lookup may build it,
  // hence mutable.
  mutable results::Opt<eth::Hash32> chainHead_;
  mutable std::unordered_set<eth::Hash32, utils::KeyHash<eth::Hash32>> headChain_;
};

using HeaderStoreRef = std::shared_ptr<HeaderStore>;

}  // namespace verified_proxy
