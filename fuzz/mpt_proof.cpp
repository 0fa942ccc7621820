// Proof verification never throws or crashes: the input is split into a
// key, a root, an expected value and proof nodes. The first node's hash is
// also tried as the root so that the walk gets past the first lookup.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "eth/keccak/keccak.hpp"
#include "eth/trie/mpt_proof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 34) return 0;
  const std::span<const uint8_t> key(data, 32);
  const size_t valueLen = data[32] % 16;
  size_t at = 33;
  if (size < at + valueLen) return 0;
  const std::span<const uint8_t> value(data + at, valueLen);
  at += valueLen;
  std::vector<std::vector<uint8_t>> nodes;
  // Nodes: a length byte pair, then that many bytes.
  while (at + 2 <= size) {
    const size_t n = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 600;
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    nodes.emplace_back(data + at, data + at + take);
    at += take;
  }
  eth::Hash32 root;
  std::memcpy(root.data.data(), data, 32);
  (void)eth::verifyMptProof(nodes, root, key, value);
  if (!nodes.empty()) (void)eth::verifyMptProof(nodes, eth::keccak256(nodes[0]), key, value);
  return 0;
}
