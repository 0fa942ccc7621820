/*
 * Computes Merkle Patricia roots in one pass over a complete key set. secureTrieRoot hashes the
 * keys into 64-nibble paths and sorts them; encodeNode then splits the sorted range recursively
 * into leaf, extension and branch nodes. stateRoot uses it twice over: once for the storage of
 * each account, then for the accounts that carry those storage roots.
 */
#include "state_root.hpp"

#include <algorithm>
#include <array>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/writer.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "uint256/endians2.hpp"

namespace state_test {
namespace {

using Nibbles = std::vector<uint8_t>;

struct Leaf {
  Nibbles path;
  Bytes value;
};

// The first byte holds the leaf and odd-length flags, and for an odd count also the first nibble.
// A leaf with nibbles a, b, c gives 3a bc; an extension with 1, 2 gives 00 12.
Bytes hexPrefix(std::span<const uint8_t> nibbles, bool leaf) {
  Bytes out;
  const bool odd = nibbles.size() % 2 == 1;
  uint8_t first = static_cast<uint8_t>((leaf ? 0x20 : 0x00) | (odd ? 0x10 : 0x00));
  size_t i = 0;
  if (odd) first |= nibbles[i++];
  out.push_back(first);
  for (; i < nibbles.size(); i += 2) out.push_back(static_cast<uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  return out;
}

// A child reference: the node's encoding when shorter than 32 bytes, its
// digest otherwise.
struct Ref {
  Bytes bytes;
  bool embedded = false;
};

// A 31-byte encoding is embedded whole; one of 32 bytes is replaced by its digest.
Ref refOf(Bytes encoding) {
  if (encoding.size() < 32) return {std::move(encoding), true};
  const eth::Hash32 h = eth::keccak256(encoding);
  return {Bytes(h.data.begin(), h.data.end()), false};
}

void writeRef(eth::RlpDefaultWriter& w, const Ref& r) {
  // Embedded bytes are already RLP, and writeBlob would wrap them a second time as a string.
  if (r.embedded) w.appendRawBytes(r.bytes);
  else w.writeBlob(r.bytes);
}

// Encoding of the node holding leaves [lo, hi), all sharing their first
// `depth` nibbles. Keys have one length, so no branch carries a value.
Bytes encodeNode(const std::vector<Leaf>& leaves, size_t lo, size_t hi, size_t depth) {
  eth::RlpDefaultWriter w;
  // The range must be non-empty, sorted and free of repeated paths. A single leaf takes all the
  // nibbles that are left, possibly none.
  if (hi - lo == 1) {
    const Leaf& l = leaves[lo];
    w.startList(2);
    w.writeBlob(hexPrefix(std::span(l.path).subspan(depth), true));
    w.writeBlob(l.value);
    return w.finish();
  }
  size_t shared = 0;
  const Nibbles& a = leaves[lo].path;
  const Nibbles& z = leaves[hi - 1].path;  // sorted: the first and last bound the shared prefix
  while (depth + shared < a.size() && a[depth + shared] == z[depth + shared]) ++shared;
  if (shared > 0) {
    // The same range again, now past the shared nibbles, so this call finds none shared and yields
    // a branch.
    const Ref child = refOf(encodeNode(leaves, lo, hi, depth + shared));
    w.startList(2);
    w.writeBlob(hexPrefix(std::span(a).subspan(depth, shared), false));
    writeRef(w, child);
    return w.finish();
  }
  std::array<Ref, 16> slots{};
  std::array<bool, 16> used{};
  // Sorting puts equal nibbles side by side, so each slot is one run [i, j). The slot index stands
  // for that nibble, hence depth + 1 below.
  for (size_t i = lo; i < hi;) {
    const uint8_t nib = leaves[i].path[depth];
    size_t j = i;
    while (j < hi && leaves[j].path[depth] == nib) ++j;
    slots[nib] = refOf(encodeNode(leaves, i, j, depth + 1));
    used[nib] = true;
    i = j;
  }
  w.startList(17);
  for (size_t k = 0; k < 16; ++k) {
    if (used[k]) writeRef(w, slots[k]);
    else w.writeBlob({});
  }
  w.writeBlob({});
  return w.finish();
}

Bytes rlpOfWord(const uint256::UInt256& v) {
  eth::RlpDefaultWriter w;
  w.append(v);
  return w.finish();
}

}  // namespace

eth::Hash32 secureTrieRoot(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  if (entries.empty()) return eth::emptyRoot;
  std::vector<Leaf> leaves;
  leaves.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    const eth::Hash32 h = eth::keccak256(key);
    Nibbles path;
    for (uint8_t b : h.data) {
      path.push_back(b >> 4);
      path.push_back(b & 0x0F);
    }
    leaves.push_back({std::move(path), value});
  }
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& x, const Leaf& y) { return x.path < y.path; });
  // A repeated key keeps its last value, as an insertion into a trie would.
  std::vector<Leaf> unique;
  for (Leaf& l : leaves) {
    if (!unique.empty() && unique.back().path == l.path) unique.back() = std::move(l);
    else unique.push_back(std::move(l));
  }
  // The root is hashed even when its encoding is shorter than 32 bytes, unlike a child in refOf.
  return eth::keccak256(encodeNode(unique, 0, unique.size(), 0));
}

eth::Hash32 stateRoot(const WorldState& state) {
  std::vector<std::pair<Bytes, Bytes>> accounts;
  for (const auto& [address, acc] : state) {
    std::vector<std::pair<Bytes, Bytes>> slots;
    for (const auto& [slot, value] : acc.storage) {
      // A zero slot counts as absent; a leaf for it would change the root.
      if (uint256::isZero(value)) continue;
      const auto key = uint256::toBytesBE(slot);
      slots.emplace_back(Bytes(key.begin(), key.end()), rlpOfWord(value));
    }
    // An account without non-zero slots gets emptyRoot here.
    const eth::Hash32 storageRoot = secureTrieRoot(slots);
    const eth::Hash32 codeHash = eth::keccak256(acc.code);
    eth::RlpDefaultWriter w;
    w.startList(4);
    w.writeInt(acc.nonce);
    w.append(acc.balance);
    w.writeBlob(storageRoot.data);
    w.writeBlob(codeHash.data);
    accounts.emplace_back(Bytes(address.data.begin(), address.data.end()), w.finish());
  }
  return secureTrieRoot(accounts);
}

}  // namespace state_test
