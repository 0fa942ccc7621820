#pragma once
// Roots of the tries that a block header commits to (transactions, receipts,
// withdrawals): item i is stored under the key RLP(i) with its encoding as
// the value. No trie is built: because every key is known from the item
// count alone, each item becomes its finished leaf reference as it arrives,
// and the branch and extension nodes are computed afterwards by one walk
// over the keys in sorted order.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/eth_rlp.hpp"
#include "eth/rlp/hash_writer.hpp"
#include "eth/rlp/writer.hpp"

namespace eth {

// Root of the empty trie: keccak256(0x80).
inline constexpr Hash32 emptyRoot{{0x56, 0xe8, 0x1f, 0x17, 0x1b, 0xcc, 0x55, 0xa6, 0xff, 0x83, 0x45,
                                   0xe6, 0x92, 0xc0, 0xf8, 0x6e, 0x5b, 0x48, 0xe0, 0x1b, 0x99, 0x6c,
                                   0xad, 0xc0, 0x01, 0x62, 0x2f, 0xb5, 0xe3, 0x63, 0xb4, 0x21}};

// A node reference: the encoding of a node shorter than 32 bytes, or the
// digest of a longer one, or nothing (an empty branch slot).
using ShortHash = ArrayBuf<32>;
using TrieKey = ArrayBuf<9>;

// One writer serves every node of a root computation.
struct TrieRlpWriter {
  DynamicRlpLengthTracker tracker;
  RlpTwoPassWriter twoPassWriter;
  RlpHashWriter hashWriter;

  void clear() {
    tracker.clear();
    twoPassWriter.clear();
    hashWriter.clear();
  }
};

namespace ordered_trie {
size_t nibbles(const TrieKey& k) noexcept;
uint8_t nibble(const TrieKey& k, size_t i) noexcept;
size_t sharedPrefixLen(const TrieKey& a, const TrieKey& b) noexcept;
ArrayBuf<10> hexPrefixEncode(const TrieKey& k, size_t ibegin, size_t iend, bool isLeaf) noexcept;

// Writes a child reference: embedded nodes (2 to 31 bytes) as raw items,
// anything else as a blob.
template <class W>
void appendRef(W& w, const ShortHash& ref) {
  if (ref.n >= 2 && ref.n <= 31) w.appendRawBytes(ref.data());
  else w.writeBlob(ref.data());
}

// Encodes one node with a length pass and a write pass: an embedded node
// when its encoding is at most 31 bytes, its digest otherwise.
template <class F>
ShortHash encodeNode(TrieRlpWriter& tw, F&& calls) {
  tw.clear();
  calls(tw.tracker);
  ShortHash r;
  if (tw.tracker.totalLength <= 31) {
    tw.twoPassWriter.reInit(tw.tracker);
    calls(tw.twoPassWriter);
    std::vector<uint8_t>& out = tw.twoPassWriter.output;
    std::memcpy(r.buf.data(), out.data(), out.size());
    r.n = static_cast<uint8_t>(out.size());
  } else {
    tw.hashWriter.reInit(tw.tracker);
    calls(tw.hashWriter);
    const Hash32 h = tw.hashWriter.finish();
    std::memcpy(r.buf.data(), h.data.data(), 32);
    r.n = 32;
  }
  return r;
}

ShortHash encodeBranch(TrieRlpWriter& tw, const std::array<ShortHash, 16>& slots);
ShortHash encodeExtension(TrieRlpWriter& tw, const ArrayBuf<10>& path, const ShortHash& child);
}  // namespace ordered_trie

class OrderedTrieRootBuilder {
 public:
  explicit OrderedTrieRootBuilder(size_t n) : leaves_(n) {}

  TrieKey keyAtIndex(size_t p) const noexcept;
  size_t keyToIndex(uint64_t i) const noexcept;

  template <class T>
  void add(TrieRlpWriter& tw, std::span<const T> items) {
    for (const T& item : items) {
      updateHash(tw, static_cast<uint64_t>(items_), item);
      ++items_;
    }
  }

  template <class T>
  void updateHash(TrieRlpWriter& tw, uint64_t index, const T& item) {
    const size_t p = keyToIndex(index);
    SVP_ASSERT(p < leaves_.size(), "index out of bounds");
    const TrieKey key = encodeInt(index);
    const size_t n = leaves_.size();
    size_t depth = 0;
    if (n > 1) {
      size_t shared = 0;
      if (p >= 1) shared = ordered_trie::sharedPrefixLen(key, keyAtIndex(p - 1));
      if (p + 1 < n) shared = std::max(shared, ordered_trie::sharedPrefixLen(key, keyAtIndex(p + 1)));
      depth = shared + 1;
    }
    const ArrayBuf<10> path = ordered_trie::hexPrefixEncode(key, depth, ordered_trie::nibbles(key), true);
    leaves_[p] = ordered_trie::encodeNode(tw, [&](auto& w) {
      w.startList(2);
      w.writeBlob(path.data());
      w.wrapEncoding(1);
      rlpAppend(w, item);
    });
  }

  Hash32 rootHash(TrieRlpWriter& tw);

 private:
  ShortHash computeKey(TrieRlpWriter& tw, size_t a, size_t z, size_t depth);

  std::vector<ShortHash> leaves_;
  size_t items_ = 0;
};

namespace ordered_trie {
template <class T>
Hash32 rootOf(std::span<const T> items) {
  OrderedTrieRootBuilder b(items.size());
  TrieRlpWriter tw;
  b.add(tw, items);
  return b.rootHash(tw);
}
}  // namespace ordered_trie

// The standard trie root of the list in the given order.
Hash32 orderedTrieRoot(std::span<const Withdrawal> items);
// A transaction or receipt of type 5 (or unknown) has no encoding: error.
results::Result<Hash32, RlpEncodeError> orderedTrieRoot(std::span<const Transaction> items);
results::Result<Hash32, RlpEncodeError> orderedTrieRoot(std::span<const Receipt> items);

}  // namespace eth
