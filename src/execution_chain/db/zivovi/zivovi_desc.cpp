/*
 * Implements the value helpers behind the trie store's records and takes frames out of the
 * snapshot heap. The vertex helpers switch on the vType tag and cast to the matching type, so the
 * tag must always agree with the real type. The two toLeaf overloads rebuild leaves from cache
 * entries, which keep a prefix length in place of the nibbles. Only removeSnapshot changes what it
 * is given.
 */
#include "execution_chain/db/zivovi/zivovi_desc.hpp"
#include "utils/hexdigits.hpp"

#include <cstring>

namespace execution_chain {

namespace {
// rapidhash's default seed.
constexpr uint64_t kRapidSeed = 0xbdd89aa982704029ULL;
}  // namespace

const Hash32 EMPTY_ROOT_HASH{{0x56, 0xe8, 0x1f, 0x17, 0x1b, 0xcc, 0x55, 0xa6, 0xff, 0x83, 0x45,
                              0xe6, 0x92, 0xc0, 0xf8, 0x6e, 0x5b, 0x48, 0xe0, 0x1b, 0x99, 0x6c,
                              0xad, 0xc0, 0x01, 0x62, 0x2f, 0xb5, 0xe3, 0x63, 0xb4, 0x21}};

std::string vidText(VertexID vid) {
  if (vid == 0) return "$ø";
  std::string digits;
  // Takes the lowest nibble first and puts each new digit in front: 0x1a gives "a", then "1a", so
  // the result is "$1a". For 0 the loop would add no digit, hence the early return.
  for (VertexID v = vid; v != 0; v >>= 4) digits.insert(digits.begin(), utils::kHexLower[v & 15]);
  return "$" + digits;
}

uint64_t hashOf(const RootedVertexID& r) noexcept {
  uint8_t b[16];
  std::memcpy(b, &r.root, 8);
  std::memcpy(b + 8, &r.vid, 8);
  return eth::rapidhashNano(b, kRapidSeed);
}

HashKey HashKey::fromHash(const Hash32& h) {
  SVP_ASSERT(h != EMPTY_ROOT_HASH, "key.len != 32 or key.to(Hash32).isValid");
  HashKey k;
  k.buf = h.data;
  k.len = 32;
  return k;
}

std::string toString(const ZivoviAccount& a) {
  std::string s = std::to_string(a.nonce) + "," + uint256::toString(a.balance) + ",";
  if (a.codeHash != eth::EMPTY_KECCAK256_DIGEST) s += eth::to0xHex(a.codeHash.span());
  return s;
}

std::string_view enumName(VertexType t) noexcept {
  switch (t) {
    case VertexType::AccLeaf: return "AccLeaf";
    case VertexType::StoLeaf: return "StoLeaf";
    case VertexType::Branch: return "Branch";
    case VertexType::ExtBranch: return "ExtBranch";
    case VertexType::BoundaryNode: return "BoundaryNode";
  }
  return {};
}

const NibblesBuf& vertexPfx(const Vertex& v) noexcept {
  // A plain branch has no prefix to refer to, so it gets this shared empty one. The other results
  // point into the vertex and last only as long as it does.
  static const NibblesBuf kEmpty{};
  switch (v.vType) {
    case VertexType::AccLeaf:
    case VertexType::StoLeaf: return static_cast<const LeafVertex&>(v).pfx;
    case VertexType::ExtBranch: return static_cast<const ExtBranchVertex&>(v).pfx;
    case VertexType::BoundaryNode: return static_cast<const BoundaryNodeVertex&>(v).pfx;
    case VertexType::Branch: break;
  }
  return kEmpty;
}

VertexRef dupVertex(const VertexRef& v) {
  if (!v) return nullptr;
  switch (v->vType) {
    case VertexType::AccLeaf: return std::make_shared<AccLeafVertex>(static_cast<const AccLeafVertex&>(*v));
    case VertexType::StoLeaf: return std::make_shared<StoLeafVertex>(static_cast<const StoLeafVertex&>(*v));
    case VertexType::Branch: return std::make_shared<BranchVertex>(static_cast<const BranchVertex&>(*v));
    case VertexType::ExtBranch: return std::make_shared<ExtBranchVertex>(static_cast<const ExtBranchVertex&>(*v));
    case VertexType::BoundaryNode:
      return std::make_shared<BoundaryNodeVertex>(static_cast<const BoundaryNodeVertex&>(*v));
  }
  return nullptr;
}

bool sameVertex(const VertexRef& a, const VertexRef& b) noexcept {
  if (!a || !b) return !a && !b;
  if (a->vType != b->vType) return false;
  switch (a->vType) {
    case VertexType::AccLeaf: {
      const auto& x = static_cast<const AccLeafVertex&>(*a);
      const auto& y = static_cast<const AccLeafVertex&>(*b);
      return x.pfx == y.pfx && x.account == y.account && x.stoID == y.stoID && x.stoHint == y.stoHint;
    }
    case VertexType::StoLeaf: {
      const auto& x = static_cast<const StoLeafVertex&>(*a);
      const auto& y = static_cast<const StoLeafVertex&>(*b);
      return x.pfx == y.pfx && x.stoData == y.stoData;
    }
    case VertexType::Branch:
    case VertexType::ExtBranch: {
      const auto& x = static_cast<const BranchVertex&>(*a);
      const auto& y = static_cast<const BranchVertex&>(*b);
      // ExtBranchVertex derives from BranchVertex, so one cast serves both. The prefix test
      // matters for extensions alone, as two plain branches compare empty with empty.
      return x.used == y.used && x.startVid == y.startVid && vertexPfx(*a) == vertexPfx(*b);
    }
    case VertexType::BoundaryNode: {
      const auto& x = static_cast<const BoundaryNodeVertex&>(*a);
      const auto& y = static_cast<const BoundaryNodeVertex&>(*b);
      return x.pfx == y.pfx && x.childKey == y.childKey && x.unprovenCollapse == y.unprovenCollapse;
    }
  }
  return false;
}

CachedAccLeaf emptyCachedAccLeaf() noexcept {
  CachedAccLeaf c;
  c.account.codeHash = Hash32{};
  c.empty = true;
  return c;
}

AccLeafRef toLeaf(const CachedAccLeaf& c, const NibblesBuf& path) {
  auto leaf = std::make_shared<AccLeafVertex>();
  // With a 64-nibble path and pfxLen 60, the slice keeps nibbles 4 to 63. pfxLen must not exceed
  // the path length.
  leaf->pfx = path.slice(path.len() - c.pfxLen);
  leaf->account = c.account;
  leaf->stoID = StorageID{c.stoValid, c.stoVid};
  leaf->stoHint = c.stoHint;
  return leaf;
}

StoLeafRef toLeaf(const CachedStoLeaf& c, const NibblesBuf& path) {
  auto leaf = std::make_shared<StoLeafVertex>();
  leaf->pfx = path.slice(path.len() - c.pfxLen);
  leaf->stoData = c.stoData;
  return leaf;
}

Hash32 stoLeafKey(const Hash32& accPath, const Hash32& stoPath) noexcept {
  Hash32 k;
  // The cast drops the carry, so 0xf0 + 0x20 gives 0x10 and the neighbouring byte is unaffected.
  // Within one account, different slot paths give different keys.
  for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(accPath[i] + stoPath[i]);
  return k;
}

void removeSnapshot(ZivoviDbObj& db, const ZivoviTxObj* tx) {
  auto& heap = db.snapshots;
  size_t i = 0;
  while (i < heap.size() && heap[i].get() != tx) ++i;
  if (i == heap.size()) return;
  // The last frame fills the gap, which can break the heap order in one direction only. If the
  // removed frame was itself last, nothing needs moving.
  heap[i] = std::move(heap.back());
  heap.pop_back();
  if (i == heap.size()) return;
  auto lv = [&](size_t k) { return heap[k]->level; };
  // The filler can come from another subtree and be lower than its new parent. With levels
  // 1,10,2,11,12,3,4, removing 11 puts 4 below 10, and the two swap.
  if (i > 0 && lv(i) < lv((i - 1) / 2)) {
    while (i > 0 && lv(i) < lv((i - 1) / 2)) {
      std::swap(heap[i], heap[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    return;
  }
  // Otherwise the filler sinks. Swapping with the lower of the two children keeps that child in
  // order above its sibling, and the loop ends when neither child is lower.
  while (true) {
    size_t l = 2 * i + 1, r = l + 1, m = i;
    if (l < heap.size() && lv(l) < lv(m)) m = l;
    if (r < heap.size() && lv(r) < lv(m)) m = r;
    if (m == i) return;
    std::swap(heap[i], heap[m]);
    i = m;
  }
}

}  // namespace execution_chain
