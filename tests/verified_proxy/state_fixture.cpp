/*
 * Encodes accounts and storage as RLP trie nodes and hashes them afresh for each root or proof
 * asked, with nothing cached. Each map becomes entries of hashed key nibbles and RLP value;
 * trieRoot sorts them, and buildNode encodes them recursively, collecting the nodes on a target
 * key's path. Roots and proofs come out of that one recursion, so they agree as long as the state
 * does not change between the two calls. The proof and code requests count the call, compute the
 * answer and then pass it to its hook, if one is set.
 */
#include "state_fixture.hpp"

#include <algorithm>

#include "eth/keccak/keccak.hpp"
#include "eth/trie/ordered_trie.hpp"
#include "uint256/endians2.hpp"

namespace state_test {

namespace {

using Buf = std::vector<uint8_t>;

// Lengths from 56 up are written big-endian after a byte that tells how many length bytes follow:
// a string of 1024 bytes (base 0x80) starts b9 04 00, as 0x80 + 55 + 2 is 0xb9.
Buf rlpHeader(size_t len, uint8_t shortBase) {
  if (len < 56) return {static_cast<uint8_t>(shortBase + len)};
  Buf n;
  for (size_t v = len; v > 0; v >>= 8) n.insert(n.begin(), static_cast<uint8_t>(v));
  Buf out{static_cast<uint8_t>(shortBase + 55 + n.size())};
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

Buf rlpBytes(std::span<const uint8_t> b) {
  if (b.size() == 1 && b[0] < 0x80) return {b[0]};
  Buf out = rlpHeader(b.size(), 0x80);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The items must be encoded already: they are joined as they stand, which lets a branch hold a
// short child node inline.
Buf rlpList(const std::vector<Buf>& items) {
  size_t len = 0;
  for (const auto& i : items) len += i.size();
  Buf out = rlpHeader(len, 0xc0);
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// Zero becomes no bytes at all, which rlpBytes then writes as 0x80; 256 becomes 01 00.
Buf minimalBytes(const UInt256& v) {
  auto be = uint256::toBytesBE(v);
  auto it = std::find_if(be.begin(), be.end(), [](uint8_t b) { return b != 0; });
  return Buf(it, be.end());
}

// High nibble first, 64 for each key. With all keys of one length none is a prefix of another, so
// buildNode never has to put a value in a branch.
Buf nibblesOf(const Hash32& key) {
  Buf n;
  for (uint8_t b : key.data) n.push_back(b >> 4), n.push_back(b & 15);
  return n;
}

// The first nibble carries the flags, 2 for a leaf and 1 for an odd length; an even path gets a
// zero nibble after it. A leaf path a, b, c gives 3a bc, an extension path 1, 2 gives 00 12.
Buf hexPrefix(std::span<const uint8_t> nibbles, bool leaf) {
  Buf out;
  const bool odd = nibbles.size() % 2 == 1;
  const uint8_t flag = static_cast<uint8_t>((leaf ? 2 : 0) + (odd ? 1 : 0));
  size_t i = 0;
  if (odd) out.push_back(static_cast<uint8_t>(flag << 4 | nibbles[i++]));
  else out.push_back(static_cast<uint8_t>(flag << 4));
  for (; i < nibbles.size(); i += 2) out.push_back(static_cast<uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  return out;
}

using Entry = std::pair<Buf, Buf>;  // key nibbles, value bytes

// The node over entries [b, e) at `depth`; the nodes on the path of
// `target` (null: none) go to `proof`, root first.
Buf buildNode(std::vector<Entry>::const_iterator b, std::vector<Entry>::const_iterator e, size_t depth,
              const Buf* target, std::vector<Buf>* proof);

// A node under 32 bytes goes into its parent as it is, not wrapped as a string; a longer one is
// replaced by its hash, a 33-byte item starting with a0.
Buf refOf(const Buf& node) {
  if (node.size() < 32) return node;
  auto h = eth::keccak256(std::span<const uint8_t>(node));
  return rlpBytes(h.data);
}

// The entries must be sorted, have distinct keys and agree in their first `depth` nibbles. One
// entry makes a leaf, several with a further shared run an extension, and otherwise a branch.
Buf buildNode(std::vector<Entry>::const_iterator b, std::vector<Entry>::const_iterator e, size_t depth,
              const Buf* target, std::vector<Buf>* proof) {
  // The place is taken before the children append theirs, which keeps the proof root first. It is
  // kept as an index because the vector may reallocate as it grows.
  const size_t slot = proof ? proof->size() : 0;
  if (proof && target) proof->emplace_back();
  Buf node;
  if (e - b == 1) {
    // The value is RLP already and is wrapped once more as a string: a stored 0x1234 is the entry
    // 82 12 34 and stands in the leaf as 83 82 12 34.
    node = rlpList({rlpBytes(hexPrefix(std::span<const uint8_t>(b->first).subspan(depth), true)), rlpBytes(b->second)});
  } else {
    // Distinct keys end this scan before the nibbles run out. Keys starting 3, 5 and 3, 7 give 1
    // at depth 0: an extension over 3 with a branch at depth 1.
    size_t common = 0;
    while (std::all_of(b, e, [&](const Entry& x) { return x.first[depth + common] == b->first[depth + common]; }))
      ++common;
    if (common > 0) {
      // A target that differs within the shared run ends its proof at this extension, which is
      // enough to show that the key is absent.
      const bool onPath = target && std::equal(b->first.begin() + static_cast<ptrdiff_t>(depth),
                                               b->first.begin() + static_cast<ptrdiff_t>(depth + common),
                                               target->begin() + static_cast<ptrdiff_t>(depth));
      Buf child = buildNode(b, e, depth + common, onPath ? target : nullptr, proof);
      node = rlpList(
          {rlpBytes(hexPrefix(std::span<const uint8_t>(b->first).subspan(depth, common), false)), refOf(child)});
    } else {
      std::vector<Buf> items;
      // Sorted entries put each nibble's keys in one unbroken run, so a single sweep of `it` hands
      // every entry to its child.
      auto it = b;
      for (uint8_t n = 0; n < 16; ++n) {
        auto end = std::find_if(it, e, [&](const Entry& x) { return x.first[depth] != n; });
        if (end == it) {
          items.push_back({0x80});
          continue;
        }
        const bool onPath = target && (*target)[depth] == n;
        items.push_back(refOf(buildNode(it, end, depth + 1, onPath ? target : nullptr, proof)));
        it = end;
      }
      // The seventeenth item, a branch's own value, is left empty.
      items.push_back({0x80});
      node = rlpList(items);
    }
  }
  if (proof && target) (*proof)[slot] = node;
  return node;
}

// Root and, for `key`, the proof of a secure trie of (keccak(key), value).
Hash32 trieRoot(std::vector<Entry> entries, const Hash32* key, std::vector<Bytes>* proof) {
  // The root of an empty trie is the hash of the empty string's encoding, and `proof` gets
  // nothing.
  if (entries.empty()) return eth::keccak256(std::span<const uint8_t>(Buf{0x80}));
  // The maps are ordered by address or slot number, not by the hashed keys the trie is built on.
  std::sort(entries.begin(), entries.end());
  std::vector<Buf> nodes;
  Buf target = key ? nibblesOf(*key) : Buf{};
  Buf root = buildNode(entries.cbegin(), entries.cend(), 0, key ? &target : nullptr, proof ? &nodes : nullptr);
  // Nodes under 32 bytes are already inside their parent and are not listed again; the root is
  // listed at any size, since it has no parent to hold it.
  if (proof)
    for (auto& n : nodes)
      if (!n.empty() && (n.size() >= 32 || &n == &nodes.front())) proof->push_back(n);
  return eth::keccak256(std::span<const uint8_t>(root));
}

// The slot is hashed as its full 32 bytes, unlike stored values, which lose their leading zeros.
Hash32 slotHash(const UInt256& slot) {
  auto be = uint256::toBytesBE(slot);
  return eth::keccak256(std::span<const uint8_t>(be));
}

std::vector<Entry> storageEntries(const FakeAccount& a) {
  std::vector<Entry> out;
  for (const auto& [k, v] : a.storage)
    if (!uint256::isZero(v)) out.emplace_back(nibblesOf(slotHash(k)), rlpBytes(minimalBytes(v)));
  return out;
}

Hash32 codeHashOf(const FakeAccount& a) { return eth::keccak256(std::span<const uint8_t>(a.code)); }

std::vector<Entry> accountEntries(const FakeState& s) {
  std::vector<Entry> out;
  for (const auto& [addr, a] : s.accounts) {
    const Hash32 sr = trieRoot(storageEntries(a), nullptr, nullptr);
    const Hash32 ch = codeHashOf(a);
    Buf acc = rlpList({rlpBytes(minimalBytes(UInt256(a.nonce))), rlpBytes(minimalBytes(a.balance)), rlpBytes(sr.data),
                       rlpBytes(ch.data)});
    out.emplace_back(nibblesOf(eth::keccak256(addr.span())), std::move(acc));
  }
  return out;
}

}  // namespace

Address addressOf(uint8_t b) {
  Address a;
  a.data.fill(b);
  return a;
}

Hash32 FakeState::stateRoot() const { return trieRoot(accountEntries(*this), nullptr, nullptr); }

Hash32 FakeState::storageRoot(const Address& a) const {
  auto it = accounts.find(a);
  return it == accounts.end() ? trieRoot({}, nullptr, nullptr) : trieRoot(storageEntries(it->second), nullptr, nullptr);
}

// An absent account still gets an account proof, the path up to where its key leaves the trie,
// along with the empty code hash and empty storage root.
ProofResponse FakeState::proof(const Address& a, const std::vector<Bytes32>& slots) const {
  ProofResponse p;
  p.address = a;
  const Hash32 key = eth::keccak256(a.span());
  trieRoot(accountEntries(*this), &key, &p.accountProof);
  auto it = accounts.find(a);
  // Stands in for an absent account, so that each slot asked of it reads as zero with an empty
  // proof.
  const FakeAccount empty;
  const FakeAccount& acc = it == accounts.end() ? empty : it->second;
  if (it != accounts.end()) {
    p.balance = acc.balance;
    p.nonce = web3::Quantity{acc.nonce};
    p.codeHash = codeHashOf(acc);
    p.storageHash = storageRoot(a);
  } else {
    p.codeHash = kEmptyCodeHash;
    p.storageHash = trieRoot({}, nullptr, nullptr);
  }
  for (const auto& s : slots) {
    web3::StorageProof sp;
    sp.key = uint256::fromBytesBE<256>(s.span());
    auto v = acc.storage.find(sp.key);
    sp.value = v == acc.storage.end() ? UInt256{} : v->second;
    const Hash32 sk = slotHash(sp.key);
    auto entries = storageEntries(acc);
    // A slot that is not stored gets value zero and a proof of its absence, unless the account
    // stores nothing, when the proof stays empty.
    if (!entries.empty()) trieRoot(entries, &sk, &sp.proof);
    p.storageProof.push_back(std::move(sp));
  }
  return p;
}

int FakeState::totalCalls() const {
  int n = 0;
  for (const auto& [m, c] : calls) n += c;
  return n;
}

EngineFuture<ProofResponse> StateBackend::eth_getProof(Address a, std::vector<Bytes32> slots, RtBlockIdentifier) {
  state->calls["eth_getProof"]++;
  state->proofSlotCounts.push_back(slots.size());
  ProofResponse p = state->proof(a, slots);
  if (state->onProof) state->onProof(p);
  co_return results::ok(std::move(p));
}
// An unknown account answers empty code, not an error; the block asked for is ignored.
EngineFuture<Bytes> StateBackend::eth_getCode(Address a, RtBlockIdentifier) {
  state->calls["eth_getCode"]++;
  auto it = state->accounts.find(a);
  Bytes code = it == state->accounts.end() ? Bytes{} : it->second.code;
  if (state->onCode) state->onCode(code);
  co_return results::ok(std::move(code));
}
EngineFuture<AccessListResult> StateBackend::eth_createAccessList(TransactionArgs, RtBlockIdentifier) {
  state->calls["eth_createAccessList"]++;
  if (!state->accessList) {
    ErrorTuple e(EngineError::BackendFetchError, "access list unavailable");
    if (state->accessListRefusal) {
      e.errType = EngineError::BackendDecodingError;
      e.setRpcError(state->accessListRefusal);
    }
    co_return results::err(std::move(e));
  }
  // The list is copied, so repeated calls get the same answer.
  co_return results::ok(*state->accessList);
}

// The state stays shared with the caller, who can change accounts or hooks and read the counts
// while the backend is in use.
ExecutionApiBackendRef makeStateBackend(FakeStateRef state) { return std::make_shared<StateBackend>(std::move(state)); }

eth::Header pragueHeader(const FakeState& state) {
  eth::Header h;
  h.number = 22431000;
  h.timestamp = 1750000000;
  h.gasLimit = 36000000;
  // Computed once here: accounts changed later no longer match this header, so fill the state
  // first.
  h.stateRoot = state.stateRoot();
  h.coinbase = addressOf(0xcb);
  h.ommersHash = eth::keccak256(std::span<const uint8_t>(Bytes{0xc0}));  // no uncles, as since the merge
  h.baseFeePerGas = results::some(UInt256(1000));
  h.withdrawalsRoot = results::some(eth::emptyRoot);  // a block without withdrawals
  h.blobGasUsed = results::some(uint64_t{0});
  h.excessBlobGas = results::some(uint64_t{0});
  h.parentBeaconBlockRoot = results::some(Hash32{});
  h.requestsHash = results::some(Hash32{});
  return h;
}

}  // namespace state_test
