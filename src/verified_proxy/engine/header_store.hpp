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

// The execution payload header fields of a light-client header (Capella to
// Fulu), proved with its execution branch against the beacon block the
// light client follows. Not a full header: the payload header lacks fields
// the block hash covers (the requests hash, the uncle hash) and roots its
// transactions and withdrawals by SSZ, not by trie; so the header itself
// is still downloaded where it is needed, and these answer what they
// carry without it.
struct PayloadHeader {
  eth::Hash32 blockHash;
  eth::Hash32 parentHash;
  eth::Address feeRecipient;
  eth::Hash32 stateRoot;
  eth::Hash32 receiptsRoot;
  eth::Bloom logsBloom;
  eth::Bytes32 prevRandao;
  uint64_t number = 0;
  uint64_t gasLimit = 0;
  uint64_t gasUsed = 0;
  uint64_t timestamp = 0;
  eth::UInt256 baseFeePerGas;
  results::Opt<uint64_t> blobGasUsed;
  results::Opt<uint64_t> excessBlobGas;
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

  // Keeps the payload fields the light client proved for the block
  // `payload.blockHash` (an anchor it moves to); the last few are kept,
  // and link their parents to the head's chain as stored headers do.
  void putPayload(const PayloadHeader& payload);
  // The proved payload fields of `hash`, kept while it is one of the last
  // anchors the light client moved to.
  results::Opt<PayloadHeader> payload(const eth::Hash32& hash) const;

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
  // Enough for the last few heads (a server a few blocks behind is
  // answered at one of them), the safe and the finalized blocks, across a
  // move of the anchors.
  static constexpr int64_t kPayloads = 16;
  utils::LruCache<eth::Hash32, PayloadHeader> payloads_{kPayloads};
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
