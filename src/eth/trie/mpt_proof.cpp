/*
 * Checks a Merkle-Patricia proof by walking from the root hash towards the key. verifyMptProof
 * hashes the given nodes into a MemoryDB, and verifyProof looks up one node after another by hash.
 * getNextNode consumes the part of the key that a node covers and returns the next hash, a value,
 * proof of absence or an error. The database and the decoded items view the caller's bytes, so
 * `branch` must stay unchanged during the call.
 */
#include "eth/trie/mpt_proof.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "eth/keccak/keccak.hpp"
#include "eth/rlp/rlp.hpp"
#include "eth/trie/nibbles.hpp"
#include "eth/trie/ordered_trie.hpp"

namespace eth {

// exactPath stays false in the results of these three helpers; verifyMptProof sets it once the
// walk is done.
MptProofVerificationResult validProof(std::vector<uint8_t> value) {
  return {MptProofVerificationKind::ValidProof, std::move(value), {}};
}
MptProofVerificationResult invalidProof(std::string msg) {
  return {MptProofVerificationKind::InvalidProof, {}, std::move(msg)};
}
MptProofVerificationResult missingKey() { return {MptProofVerificationKind::MissingKey, {}, {}}; }

namespace {

// The nodes of one proof by hash, viewed in place (a proof holds a few, so
// they are searched in turn), and the empty trie's root, the byte 0x80.
class MemoryDB {
 public:
  explicit MemoryDB(size_t n) { nodes_.reserve(n); }
  void put(const Hash32& k, std::span<const uint8_t> v) { nodes_.emplace_back(k, v); }
  // An empty span means not found. That is unambiguous because verifyMptProof rejects empty nodes
  // before storing them.
  std::span<const uint8_t> get(const Hash32& k) const {
    for (const auto& [hash, node] : nodes_)
      if (hash == k) return node;
    static constexpr uint8_t kEmptyRlp[1] = {0x80};
    if (k == emptyRoot) return kEmptyRlp;
    return {};
  }

 private:
  std::vector<std::pair<Hash32, std::span<const uint8_t>>> nodes_;
};

struct EmptyValue {};
// The walk continues at the node with this hash, using `rest`, the nibbles of the key not yet
// consumed.
struct HashNode {
  Hash32 hash;
  NibblesBuf rest;
};
struct ValueNode {
  std::vector<uint8_t> value;
};
struct StepError {
  std::string msg;
};
using Step = std::variant<StepError, EmptyValue, HashNode, ValueNode>;

// The items of a node, gathered in one pass: a leaf or extension has 2, a
// branch 17. Any other count (a blob counts 0) is an invalid node; the whole
// list is still walked so a malformed item anywhere raises.
struct NodeItems {
  std::array<Rlp, 17> item;
  size_t n = 0;
};
NodeItems nodeItems(const Rlp& rlp) {
  NodeItems r;
  if (!rlp.isList()) return r;
  for (Rlp it : rlp.items()) {
    // Items past the 17th are counted but not stored, so n may exceed the array's size and must be
    // checked before indexing.
    if (r.n < r.item.size()) r.item[r.n] = it;
    ++r.n;
  }
  return r;
}

std::vector<uint8_t> blobBytes(Rlp r) { return r.readBytes(); }

// Follows embedded children inside the loop and returns only when another node must be looked up
// or the outcome is known. Malformed RLP leaves as an RlpError, which verifyProof catches.
Step getNextNode(Rlp rlp, NibblesBuf path) {
  for (;;) {
    const NodeItems items = nodeItems(rlp);
    const size_t n = items.n;
    Rlp item;
    NibblesBuf rest;
    if (n == 2) {
      const Rlp item0 = items.item[0];
      Rlp tmp = item0;
      const std::span<const uint8_t> hp = tmp.readBlobView();
      const auto [isLeaf, nodePath] = NibblesBuf::fromHexPrefix(hp);
      const size_t np = nodePath.len();
      // The length test must come first: slice pads with zero nibbles past the end of the path, so
      // a path 12 would otherwise match a node path 1200.
      if (path.len() < np || !(path.slice(0, static_cast<ptrdiff_t>(np)) == nodePath)) return EmptyValue{};
      Rlp item1 = items.item[1];
      if (isLeaf) {
        // A leaf proves its value only if it uses up the whole key; a longer key diverges here and
        // is absent.
        if (path.len() == np) return ValueNode{blobBytes(item1)};
        return EmptyValue{};
      }
      item = item1;
      rest = path.slice(np);
    } else if (n == 17) {
      // The key ends at this branch, so its value is in the 17th item; items 0 to 15 are the
      // children by next nibble.
      if (path.len() == 0) {
        Rlp v = items.item[16];
        if (!v.hasData()) return StepError{"expected branch terminator"};
        if (v.isList()) return StepError{"branch value cannot be list"};
        if (v.isEmpty()) return EmptyValue{};
        return ValueNode{blobBytes(v)};
      }
      item = items.item[path[0]];
      rest = path.slice(1);
    } else {
      return StepError{"Invalid list node "};
    }
    // Resolve the child with the rest of the key.
    if (!item.hasData()) return StepError{"invalid reference"};
    // A small child is stored inside its parent instead of by hash. It is a strict part of the
    // parent's bytes, so this loop ends.
    if (item.isList()) {
      const std::span<const uint8_t> raw = item.rawItem();
      if (raw.size() > 32) return StepError{"Embedded node longer than 32 bytes"};
      rlp = Rlp(raw);
      path = rest;
      continue;
    }
    const std::vector<uint8_t> bytes = blobBytes(item);
    // An empty reference means there is no child on this path, which proves the key absent.
    if (bytes.empty()) return EmptyValue{};
    if (bytes.size() == 32) {
      HashNode h;
      std::memcpy(h.hash.data.data(), bytes.data(), 32);
      h.rest = rest;
      return h;
    }
    return StepError{"reference rlp blob should have 0 or 32 bytes"};
  }
}

// The walk from the root: an error text, or the value (none: proved absent).
// `exact` ends true when the walk read the nodes hashed `order`, in order,
// and no other.
std::variant<std::string, std::optional<std::vector<uint8_t>>> verifyProof(const MemoryDB& db, const Hash32& root,
                                                                           std::span<const uint8_t> key,
                                                                           std::span<const Hash32> order, bool& exact) {
  NibblesBuf path = NibblesBuf::fromBytes(key);
  Hash32 next = root;
  size_t read = 0;
  exact = true;
  for (;;) {
    const std::span<const uint8_t> node = db.get(next);
    if (node.empty()) return std::string("missing expected node");
    // The bounds test guards order[read], since a walk can read more nodes than were given if one
    // is repeated. Once false, `exact` stays false.
    exact = exact && read < order.size() && order[read] == next;
    ++read;
    Step s;
    try {
      s = getNextNode(Rlp(node), path);
    } catch (const RlpError& e) {
      return std::string(e.what());
    }
    if (auto* e = std::get_if<StepError>(&s)) return std::move(e->msg);
    const bool done = !std::holds_alternative<HashNode>(s);
    // Nodes left over make the path inexact without changing the outcome: with three nodes given
    // and two read, `exact` is false.
    if (done) exact = exact && read == order.size();
    if (std::holds_alternative<EmptyValue>(s)) return std::optional<std::vector<uint8_t>>();
    if (auto* v = std::get_if<ValueNode>(&s)) return std::optional<std::vector<uint8_t>>(std::move(v->value));
    const HashNode& h = std::get<HashNode>(s);
    next = h.hash;
    path = h.rest;
  }
}

}  // namespace

Hash32 NodeHashMemo::of(std::span<const uint8_t> node) {
  const std::string_view bytes(reinterpret_cast<const char*>(node.data()), node.size());
  auto [it, added] = hashes_.try_emplace(bytes);
  // Only a newly added entry is hashed; equal bytes in another buffer find the entry already
  // there.
  if (added) it->second = keccak256(node);
  return it->second;
}

MptProofVerificationResult verifyMptProof(std::span<const std::vector<uint8_t>> branch, const Hash32& rootHash,
                                          std::span<const uint8_t> key, std::span<const uint8_t> value,
                                          NodeHashMemo* hashes) noexcept {
  try {
    if (branch.empty()) return invalidProof("empty branch");
    MemoryDB db(branch.size());
    std::vector<Hash32> order;
    order.reserve(branch.size());
    for (const std::vector<uint8_t>& node : branch) {
      if (node.empty()) return invalidProof("empty mpt node in proof");
      // Order keeps the hashes as the nodes were given, for the exactPath test; lookups in db do
      // not depend on it.
      order.push_back(hashes ? hashes->of(node) : keccak256(node));
      db.put(order.back(), node);
    }
    bool exact = false;
    auto r = verifyProof(db, rootHash, key, order, exact);
    if (auto* e = std::get_if<std::string>(&r)) return invalidProof(std::move(*e));
    auto& v = std::get<std::optional<std::vector<uint8_t>>>(r);
    // Absence is reported whatever `value` the caller expected.
    if (!v) {
      auto absent = missingKey();
      absent.exactPath = exact;
      return absent;
    }
    // The sizes are compared first because this form of std::equal reads as many bytes from
    // `value` as v holds.
    if (v->size() == value.size() && std::equal(v->begin(), v->end(), value.begin())) {
      auto found = validProof(std::move(*v));
      found.exactPath = exact;
      return found;
    }
    return invalidProof("proof does not contain expected value");
  } catch (const std::bad_alloc&) {
    return invalidProof("out of memory");
  }
}

}  // namespace eth
