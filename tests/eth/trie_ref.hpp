#pragma once
// A plain Merkle-Patricia trie builder for tests: the root (and every node)
// of a key/value map, computed the straightforward recursive way. It serves
// as an independent check of the ordered-trie builder and as the source of
// hand-made proofs.

#include <map>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/writer.hpp"

namespace trieref {

using Bytes = std::vector<uint8_t>;

inline uint8_t nib(const Bytes& k, size_t i) { return i % 2 == 0 ? k[i / 2] >> 4 : k[i / 2] & 15; }

inline Bytes hexPrefix(const Bytes& key, size_t from, size_t to, bool leaf) {
  Bytes out;
  const size_t len = to - from;
  uint8_t first = static_cast<uint8_t>((leaf ? 0x20 : 0) | (len % 2 ? 0x10 : 0));
  size_t i = from;
  if (len % 2) first |= nib(key, i++);
  out.push_back(first);
  for (; i < to; i += 2) out.push_back(static_cast<uint8_t>(nib(key, i) << 4 | nib(key, i + 1)));
  return out;
}

class Trie {
 public:
  std::map<Bytes, Bytes> items;
  std::vector<Bytes> hashedNodes;  // every node of 32 bytes or more

  eth::Hash32 root() {
    hashedNodes.clear();
    if (items.empty()) return eth::keccak256Xkcp(Bytes{0x80});
    std::vector<const std::pair<const Bytes, Bytes>*> all;
    for (auto& kv : items) all.push_back(&kv);
    Bytes enc = node(all, 0);
    hashedNodes.push_back(enc);
    return eth::keccak256Xkcp(enc);
  }

 private:
  using Entry = const std::pair<const Bytes, Bytes>*;

  // Writes a child reference into `w`.
  void ref(eth::RlpDefaultWriter& w, const Bytes& enc) {
    if (enc.size() < 32) {
      w.appendRawBytes(enc);
    } else {
      hashedNodes.push_back(enc);
      const eth::Hash32 h = eth::keccak256Xkcp(enc);
      w.writeBlob(h.span());
    }
  }

  Bytes node(const std::vector<Entry>& es, size_t depth) {
    eth::RlpDefaultWriter w;
    if (es.size() == 1) {
      const Bytes& k = es[0]->first;
      w.startList(2);
      w.writeBlob(hexPrefix(k, depth, 2 * k.size(), true));
      w.writeBlob(es[0]->second);
      return w.finish();
    }
    // Common prefix beyond depth.
    size_t minLen = SIZE_MAX;
    for (Entry e : es) minLen = std::min(minLen, 2 * e->first.size());
    size_t p = depth;
    while (p < minLen) {
      const uint8_t v = nib(es[0]->first, p);
      bool same = true;
      for (Entry e : es) same = same && nib(e->first, p) == v;
      if (!same) break;
      ++p;
    }
    if (p > depth) {
      w.startList(2);
      w.writeBlob(hexPrefix(es[0]->first, depth, p, false));
      ref(w, node(es, p));
      return w.finish();
    }
    w.startList(17);
    const Bytes* value = nullptr;
    std::vector<Entry> groups[16];
    for (Entry e : es) {
      if (2 * e->first.size() == depth) value = &e->second;
      else groups[nib(e->first, depth)].push_back(e);
    }
    for (auto& g : groups) {
      if (g.empty()) w.writeBlob({});
      else ref(w, node(g, depth + 1));
    }
    w.writeBlob(value ? *value : Bytes{});
    return w.finish();
  }
};

}  // namespace trieref
