#pragma once
// The trie store's records: vertex identifiers, Merkle keys, the vertex
// family, the layered transaction frames and the store descriptor.
//
// Vertices are addressed by numeric IDs, not by hash; every trie (the
// account trie at root 1, each storage trie at its own root) shares one
// vertex table keyed by (root, vertex). Frames are used from one thread;
// the descriptor's leaf caches and counters may be shared by readers.

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eth/common/base_types.hpp"
#include "eth/keccak/keccak.hpp"
#include "eth/trie/nibbles.hpp"
#include "execution_chain/concurrency/lru.hpp"
#include "execution_chain/db/zivovi/zivovi_error.hpp"
#include "results/results.hpp"
#include "uint256/uint256.hpp"

namespace execution_chain {

using eth::Address;
using eth::Hash32;
using eth::NibblesBuf;
using uint256::UInt256;
template <class T>
using Opt = results::Opt<T>;
template <class T, class E>
using Result = results::Result<T, E>;

// ---- identifiers --------------------------------------------------------------

using VertexID = uint64_t;  // 0: none
inline constexpr VertexID STATE_ROOT_VID = 1;

// "$" and lower-case hex without leading zeros; "$ø" for 0.
std::string vidText(VertexID vid);

struct RootedVertexID {
  VertexID root = 0;
  VertexID vid = 0;
  friend bool operator==(const RootedVertexID&, const RootedVertexID&) = default;
};
// rapidhash (nano) over the two words.
uint64_t hashOf(const RootedVertexID& r) noexcept;

struct RvidHash {
  size_t operator()(const RootedVertexID& r) const noexcept { return static_cast<size_t>(hashOf(r)); }
};
// A Hash32 key is already uniformly distributed: the sum of its words.
struct Hash32Hash {
  size_t operator()(const Hash32& h) const noexcept { return static_cast<size_t>(eth::hashOf(h)); }
};

// The keccak of the empty trie's RLP.
extern const Hash32 EMPTY_ROOT_HASH;

// A vertex's Merkle key: void (len 0), an embedded node's RLP (len < 32) or
// a Keccak-256 hash (len 32).
struct HashKey {
  std::array<uint8_t, 32> buf{};
  int8_t len = 0;

  bool isValid() const noexcept { return len > 0; }
  std::span<const uint8_t> data() const noexcept { return {buf.data(), static_cast<size_t>(len < 0 ? 0 : len)}; }
  // A 32-byte key from a hash. REQUIRES: not the empty-trie root.
  static HashKey fromHash(const Hash32& h);
  friend bool operator==(const HashKey& a, const HashKey& b) noexcept {
    return a.len == b.len && std::equal(a.data().begin(), a.data().end(), b.data().begin());
  }
};
inline constexpr HashKey VOID_HASH_KEY{};

struct ZivoviAccount {
  uint64_t nonce = 0;
  UInt256 balance;
  Hash32 codeHash = eth::EMPTY_KECCAK256_DIGEST;
  friend bool operator==(const ZivoviAccount&, const ZivoviAccount&) = default;
};
// Nonce and balance in decimal, then the code hash unless it is the empty
// code's: "1,0," or "1,0,0xab..".
std::string toString(const ZivoviAccount& a);

struct StorageID {
  bool isValid = false;
  VertexID vid = 0;
  friend bool operator==(const StorageID&, const StorageID&) = default;
};

struct SavedState {
  uint64_t vTop = 0;
  uint64_t serial = 0;
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// Flags handed unchanged to the backend reads; nothing here sets one.
using GetVtxFlags = uint8_t;

// ---- vertices -------------------------------------------------------------------

enum class VertexType : uint8_t { AccLeaf = 0, StoLeaf = 1, Branch = 2, ExtBranch = 3, BoundaryNode = 4 };
std::string_view enumName(VertexType t) noexcept;

struct Vertex {
  VertexType vType;
  explicit Vertex(VertexType t) noexcept : vType(t) {}
  virtual ~Vertex() = default;
  Vertex(const Vertex&) = default;
  Vertex& operator=(const Vertex&) = default;
  bool isLeaf() const noexcept { return vType == VertexType::AccLeaf || vType == VertexType::StoLeaf; }
};
using VertexRef = std::shared_ptr<Vertex>;

struct LeafVertex : Vertex {
  NibblesBuf pfx;
  using Vertex::Vertex;
};

struct AccLeafVertex : LeafVertex {
  ZivoviAccount account;
  StorageID stoID;
  uint8_t stoHint = 0;  // 0: none; else the storage walk's static level + 1 (at most 9)
  AccLeafVertex() : LeafVertex(VertexType::AccLeaf) {}
};
using AccLeafRef = std::shared_ptr<AccLeafVertex>;

struct StoLeafVertex : LeafVertex {
  UInt256 stoData;
  StoLeafVertex() : LeafVertex(VertexType::StoLeaf) {}
};
using StoLeafRef = std::shared_ptr<StoLeafVertex>;

struct BranchVertex : Vertex {
  uint16_t used = 0;      // bit i: child nibble i exists
  VertexID startVid = 0;  // child i is startVid + i
  BranchVertex() : Vertex(VertexType::Branch) {}

 protected:
  explicit BranchVertex(VertexType t) : Vertex(t) {}
};
using BranchRef = std::shared_ptr<BranchVertex>;

struct ExtBranchVertex : BranchVertex {
  NibblesBuf pfx;  // the extension path in front of the branch
  ExtBranchVertex() : BranchVertex(VertexType::ExtBranch) {}
};
using ExtBranchRef = std::shared_ptr<ExtBranchVertex>;

// A stateless-only placeholder for an unloaded subtree; never stored.
struct BoundaryNodeVertex : Vertex {
  NibblesBuf pfx;
  HashKey childKey;
  bool unprovenCollapse = false;
  BoundaryNodeVertex() : Vertex(VertexType::BoundaryNode) {}
};
using BoundaryNodeRef = std::shared_ptr<BoundaryNodeVertex>;

// The path prefix of a leaf, extension branch or boundary node; empty for a
// plain branch.
const NibblesBuf& vertexPfx(const Vertex& v) noexcept;
// A copy of the same vertex type with every field copied.
VertexRef dupVertex(const VertexRef& v);
// Field-by-field equality of two vertices (both nil counts as equal).
bool sameVertex(const VertexRef& a, const VertexRef& b) noexcept;

// ---- leaf-cache entries ------------------------------------------------------------

struct CachedAccLeaf {
  ZivoviAccount account;
  VertexID stoVid = 0;
  bool stoValid = false;
  uint8_t stoHint = 0;
  uint8_t pfxLen = 0;
  bool empty = false;  // a cached absent account
  friend bool operator==(const CachedAccLeaf&, const CachedAccLeaf&) = default;
};
struct CachedStoLeaf {
  UInt256 stoData;
  uint8_t pfxLen = 0;
  friend bool operator==(const CachedStoLeaf&, const CachedStoLeaf&) = default;
};

CachedAccLeaf emptyCachedAccLeaf() noexcept;
inline constexpr CachedStoLeaf emptyCachedStoLeaf{};

// The leaf of a cache entry; its pfx is the last pfxLen nibbles of `path`.
AccLeafRef toLeaf(const CachedAccLeaf& c, const NibblesBuf& path);
StoLeafRef toLeaf(const CachedStoLeaf& c, const NibblesBuf& path);

// The key of a slot's storage leaf: byte-wise sum (mod 256) of the two paths.
Hash32 stoLeafKey(const Hash32& accPath, const Hash32& stoPath) noexcept;

// ---- frames and descriptor ------------------------------------------------------------

struct ZivoviDbObj;
struct ZivoviTxObj;
using ZivoviDbRef = std::shared_ptr<ZivoviDbObj>;
using ZivoviTxRef = std::shared_ptr<ZivoviTxObj>;

struct VtxSnapshot {
  VertexRef vtx;  // nil: deleted
  HashKey key;
  int64_t level = 0;
};

struct Snapshot {
  std::unordered_map<RootedVertexID, VtxSnapshot, RvidHash> vtx;
  std::unordered_map<Hash32, std::pair<AccLeafRef, int64_t>, Hash32Hash> acc;
  std::unordered_map<Hash32, std::pair<StoLeafRef, int64_t>, Hash32Hash> sto;
  Opt<int64_t> level = results::none();  // set: lookups end in this snapshot
};

struct CollapsedSibling {
  RootedVertexID sibling;
  VertexID brVid = 0;
  uint8_t brPfxLen = 0;
};

// The lowest 64-bit integer marks a disposed frame.
inline constexpr int64_t disposedLevel = INT64_MIN;

// The descriptor owns the base frame, so frames point back at it without
// owning it; whoever holds a frame holds the descriptor too.
struct ZivoviTxObj {
  ZivoviDbObj* db = nullptr;
  ZivoviTxRef parent;                                            // nil for the base frame
  std::unordered_map<RootedVertexID, VertexRef, RvidHash> sTab;  // nil: deleted
  std::unordered_map<RootedVertexID, HashKey, RvidHash> kMap;
  uint64_t vTop = 0;
  std::unordered_map<Hash32, AccLeafRef, Hash32Hash> accLeaves;  // nil: deleted
  std::unordered_map<Hash32, StoLeafRef, Hash32Hash> stoLeaves;  // nil: deleted
  Opt<uint64_t> blockNumber = results::none();
  bool collectWitness = false;
  std::vector<CollapsedSibling> collapsedSiblings;
  std::vector<RootedVertexID> unprovenCollapses;
  Snapshot snapshot;
  bool detached = false;
  int64_t level = 0;

  bool isDisposed() const noexcept { return level == disposedLevel; }
};

// The backend closures. A write batch is opaque to the store.
struct PutHdlObj {
  virtual ~PutHdlObj() = default;
};
using PutHdlRef = std::shared_ptr<PutHdlObj>;

using GetVtxFn = std::function<Result<VertexRef, ZivoviError>(RootedVertexID, GetVtxFlags)>;
using GetKeyFn = std::function<Result<std::pair<HashKey, VertexRef>, ZivoviError>(RootedVertexID, GetVtxFlags)>;
using GetLstFn = std::function<Result<SavedState, ZivoviError>()>;
using PutBegFn = std::function<Result<PutHdlRef, ZivoviError>()>;
using PutVtxFn = std::function<void(const PutHdlRef&, RootedVertexID, const VertexRef&, const HashKey&)>;
using PutVtxBlobFn = std::function<void(const PutHdlRef&, RootedVertexID, std::span<const uint8_t>)>;
using PutLstFn = std::function<void(const PutHdlRef&, const SavedState&)>;
using PutEndFn = std::function<Result<void, ZivoviError>(const PutHdlRef&)>;
using CloseFn = std::function<void(bool)>;

struct ZivoviDbObj {
  GetVtxFn getVtxFn;
  GetKeyFn getKeyFn;
  std::function<void()> getKeysFn;  // not installed by the memory backend
  GetLstFn getLstFn;
  PutBegFn putBegFn;
  PutVtxFn putVtxFn;
  PutVtxBlobFn putVtxBlobFn;
  PutLstFn putLstFn;
  PutEndFn putEndFn;
  CloseFn closeFn;

  ZivoviTxRef txRef;  // the base frame
  ConcurrentLruCache<Hash32, CachedAccLeaf> accLeaves;
  ConcurrentLruCache<Hash32, CachedStoLeaf> stoLeaves;
  std::atomic<int64_t> staticLevel{0};
  std::atomic<int64_t> lookupsLower{0};
  std::atomic<int64_t> lookupsHits{0};
  std::atomic<int64_t> lookupsHigher{0};
  std::vector<ZivoviTxRef> snapshots;  // binary heap by frame level, lowest first
  int64_t maxSnapshots = 0;
  bool parallelStateRootComputation = false;
  bool stoStatic = false;
};

// Removes a frame from the descriptor's snapshot heap when it is there.
void removeSnapshot(ZivoviDbObj& db, const ZivoviTxObj* tx);

}  // namespace execution_chain
