/*
 * Computes the Merkle Patricia root of a list from leaf references that are already encoded.
 * keyAtIndex and keyToIndex convert between list indexes and positions in key order; computeKey
 * recurses over a range of positions, splits it by nibble and encodes a parent once its children
 * are done. rootHash asserts that the number of items added matches the list length and turns the
 * top reference into a digest.
 */
#include "eth/trie/ordered_trie.hpp"

#include <algorithm>

#include "results/try.hpp"

namespace eth {

namespace ordered_trie {

size_t nibbles(const TrieKey& k) noexcept { return 2u * k.n; }

uint8_t nibble(const TrieKey& k, size_t i) noexcept {
  const uint8_t b = k.buf[i / 2];
  return static_cast<uint8_t>(i % 2 == 0 ? b >> 4 : b & 15);
}

size_t sharedPrefixLen(const TrieKey& a, const TrieKey& b) noexcept {
  const size_t m = std::min(nibbles(a), nibbles(b));
  size_t i = 0;
  while (i < m && nibble(a, i) == nibble(b, i)) ++i;
  return i;
}

// The flag nibble is 2 for a leaf plus 1 for an odd count; an odd count puts its first nibble
// beside the flag, so the rest pairs into bytes. Key 0x8180 with range [2, 3) and no leaf gives
// the single byte 0x18.
ArrayBuf<10> hexPrefixEncode(const TrieKey& k, size_t ibegin, size_t iend, bool isLeaf) noexcept {
  ArrayBuf<10> r;
  const size_t len = iend - ibegin;
  const bool odd = (len & 1) != 0;
  r.buf[0] = static_cast<uint8_t>(((isLeaf ? 2 : 0) + (odd ? 1 : 0)) << 4);
  size_t i = ibegin;
  if (odd) r.buf[0] |= nibble(k, i++);
  size_t o = 1;
  for (; i < iend; i += 2) r.buf[o++] = static_cast<uint8_t>(nibble(k, i) << 4 | nibble(k, i + 1));
  r.n = static_cast<uint8_t>(o);
  return r;
}

ShortHash encodeBranch(TrieRlpWriter& tw, const std::array<ShortHash, 16>& slots) {
  // The lambda runs twice, to measure and then to write, so it must issue identical calls both
  // times.
  return encodeNode(tw, [&](auto& w) {
    w.startList(17);
    for (const ShortHash& s : slots) appendRef(w, s);
    // The value item stays empty: no RLP integer is a prefix of another, so no key ends at a
    // branch.
    w.writeBlob({});
  });
}

ShortHash encodeExtension(TrieRlpWriter& tw, const ArrayBuf<10>& path, const ShortHash& child) {
  return encodeNode(tw, [&](auto& w) {
    w.startList(2);
    w.writeBlob(path.data());
    appendRef(w, child);
  });
}

}  // namespace ordered_trie

// RLP(0) is 0x80, which sorts after 0x01 to 0x7f and before 0x81 0x80, so index 0 takes position
// 127, or the last one in a shorter list. With 3 items, positions 0, 1, 2 hold the keys of 1, 2,
// 0.
TrieKey OrderedTrieRootBuilder::keyAtIndex(size_t p) const noexcept {
  if (p >= 128) return encodeInt(p);
  const size_t n = leaves_.size();
  const size_t last = std::min<size_t>(n - 1, 127);
  return p == last ? encodeInt(0) : encodeInt(p + 1);
}

// Inverse of keyAtIndex. With 200 items, index 0 goes to 127, 127 to 126, and 128 stays. An index
// past the end yields a position past the end, which updateHash asserts against.
size_t OrderedTrieRootBuilder::keyToIndex(uint64_t i) const noexcept {
  const size_t n = leaves_.size();
  const uint64_t last = std::min<uint64_t>(n == 0 ? 0 : n - 1, 127);
  if (i == 0) return static_cast<size_t>(last);
  if (i <= last) return static_cast<size_t>(i - 1);
  return static_cast<size_t>(i);
}

ShortHash OrderedTrieRootBuilder::computeKey(TrieRlpWriter& tw, size_t a, size_t z, size_t depth) {
  if (z < a) {
    ShortHash r;
    r.buf[0] = 0x80;
    r.n = 1;
    return r;
  }
  const size_t m = z - a + 1;
  // updateHash started this leaf's path one nibble past the longest prefix shared with a
  // neighbour, which is exactly the depth where the walk isolates it.
  if (m == 1) return leaves_[a];
  // At depth 0 two or more items include the keys 0x01 and 0x80, which differ in their first
  // nibble, so no extension is possible there.
  if (depth > 0) {
    const TrieKey k0 = keyAtIndex(a);
    size_t prefix = SIZE_MAX;
    for (size_t i = 1; i < m; ++i) {
      prefix = std::min(prefix, ordered_trie::sharedPrefixLen(k0, keyAtIndex(a + i)));
      if (prefix == depth) break;
    }
    if (prefix > depth) {
      const ArrayBuf<10> path = ordered_trie::hexPrefixEncode(k0, depth, prefix, false);
      const ShortHash child = computeKey(tw, a, z, prefix);
      return ordered_trie::encodeExtension(tw, path, child);
    }
  }
  std::array<ShortHash, 16> slots{};
  size_t cursor = a;
  for (uint8_t v = 0; v < 16; ++v) {
    // Keys are sorted, so one forward pass of the cursor finds the run for each nibble.
    const size_t start = cursor;
    while (cursor <= z && ordered_trie::nibble(keyAtIndex(cursor), depth) == v) ++cursor;
    if (cursor > start) slots[v] = computeKey(tw, start, cursor - 1, depth + 1);
  }
  return ordered_trie::encodeBranch(tw, slots);
}

Hash32 OrderedTrieRootBuilder::rootHash(TrieRlpWriter& tw) {
  SVP_ASSERT(items_ == leaves_.size(), "Items added does not match initial length");
  const ShortHash ref = leaves_.empty() ? computeKey(tw, 1, 0, 0) : computeKey(tw, 0, leaves_.size() - 1, 0);
  if (ref.n == 32) {
    Hash32 h;
    std::memcpy(h.data.data(), ref.buf.data(), 32);
    return h;
  }
  // A short reference is still a raw encoding, and a root must be a digest. The empty list arrives
  // here as 0x80 and gives emptyRoot.
  return keccak256(ref.data());
}

Hash32 orderedTrieRoot(std::span<const Withdrawal> items) { return ordered_trie::rootOf(items); }

results::Result<Hash32, RlpEncodeError> orderedTrieRoot(std::span<const Transaction> items) {
  // All types are checked up front because rootOf returns a bare hash and cannot report an error.
  for (const Transaction& tx : items) {
    auto c = checkTxType(tx.txType);
    SVP_TRY(c);
  }
  return results::ok(ordered_trie::rootOf(items));
}

results::Result<Hash32, RlpEncodeError> orderedTrieRoot(std::span<const Receipt> items) {
  for (const Receipt& r : items) {
    auto c = checkReceiptType(r.receiptType);
    SVP_TRY(c);
  }
  return results::ok(ordered_trie::rootOf(items));
}

}  // namespace eth
